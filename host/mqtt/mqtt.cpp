// The MQTT client on libmosquitto, stepped from the run loop: loop_read and
// loop_write when poll says so, loop_misc once a second for the keep-alive,
// and connection attempts that never wait (connect_async).
#include "mqtt/mqtt.hpp"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <unordered_map>
#include <vector>

#include "base/dynlib.hpp"
#include "base/log.hpp"
#include "base/resolver.hpp"
#include "base/textbuf.hpp"
#include "mbserial.h"
#include "mqtt/buffer.hpp"
#include "mqtt/sparkplug.hpp"

namespace gw {

namespace {

constexpr int64_t kSecondUs = 1000000;
constexpr int64_t kFirstBackoffUs = kSecondUs;       // the first retry after a loss
constexpr int64_t kLastedUs = 30 * kSecondUs;        // a connection this old resets the back-off
constexpr int64_t kConnectBoundUs = 10 * kSecondUs;  // an attempt without CONNACK by then has failed
constexpr int kSubscribeChunk = 100;                 // topics per SUBSCRIBE
constexpr int kStopRounds = 20;                      // flush rounds at stop, 25 ms each
constexpr size_t kPayloadRoom = 512;                 // the longest text point as escaped JSON
// A TCP connection not up by Reconnect Max (2 s at least, the bound above at
// most) is given up for a new one: the kernel sends its SYNs further and
// further apart, and a broker back meanwhile would wait for the next one.
constexpr int64_t kReachFloorUs = 2 * kSecondUs;
// Replay of kept values: read in rounds after the live changes of the
// round, with at most a window of replayed messages unacknowledged (at QoS 0:
// unwritten), so that a live change waits behind at most that many.
constexpr size_t kReplayBatch = 256;
constexpr size_t kReplayWindow = 512;
constexpr size_t kSendMaximum = 256;

// What the client calls in libmosquitto, typed from its header; filled
// when MQTT starts.
// clang-format off
#define MBGW_MOSQUITTO_CALLS(X) \
    X(connack_string) \
    X(connect_async) \
    X(connect_callback_set) \
    X(destroy) \
    X(disconnect) \
    X(disconnect_callback_set) \
    X(int_option) \
    X(lib_cleanup) \
    X(lib_init) \
    X(loop_misc) \
    X(loop_read) \
    X(loop_write) \
    X(log_callback_set) \
    X(message_callback_set) \
    X(publish) \
    X(publish_callback_set) \
    X(socket) \
    X(strerror) \
    X(subscribe_multiple) \
    X(unsubscribe_multiple) \
    X(tls_insecure_set) \
    X(tls_opts_set) \
    X(tls_set) \
    X(username_pw_set) \
    X(void_option) \
    X(want_write) \
    X(will_set)
// clang-format on

struct MosquittoApi {
#define X(name) decltype(&mosquitto_##name) name = nullptr;
    MBGW_MOSQUITTO_CALLS(X)
#undef X
    decltype(&mosquitto_new) new_client = nullptr;  // "new" is taken
};
MosquittoApi mq;

bool loadMosquitto(std::string &err) {
    static DynLib lib(MBGATEWAY_MOSQUITTO_SONAME);
    return lib.load(
        [](DynLib &l) {
#define X(name) l.bind(mq.name, "mosquitto_" #name);
            MBGW_MOSQUITTO_CALLS(X)
#undef X
            l.bind(mq.new_client, "mosquitto_new");
        },
        err);
}

// A broker given by name is connected to by the address looked up, so that
// libmosquitto never resolves in the loop; its own certificate check would
// then compare the address. Instead the client brings a TLS context of its
// own, without libmosquitto's defaults, in which OpenSSL checks the chain
// and the name (or the address as written), and the name goes out in SNI.
// The context's verify callback keeps OpenSSL's reason for a refused
// certificate, which libmosquitto reports only as "a TLS error".
// clang-format off
#define MBGW_SSL_CALLS(X) \
    X(TLS_client_method) \
    X(SSL_CTX_new) \
    X(SSL_CTX_free) \
    X(SSL_CTX_ctrl) \
    X(SSL_CTX_load_verify_locations) \
    X(SSL_CTX_use_certificate_chain_file) \
    X(SSL_CTX_use_PrivateKey_file) \
    X(SSL_CTX_check_private_key) \
    X(SSL_CTX_set_verify) \
    X(SSL_CTX_get0_param) \
    X(SSL_CTX_set_info_callback) \
    X(SSL_get0_param) \
    X(SSL_ctrl) \
    X(X509_VERIFY_PARAM_set1_host) \
    X(X509_VERIFY_PARAM_set1_ip_asc) \
    X(X509_VERIFY_PARAM_set1_ip) \
    X(X509_VERIFY_PARAM_get0_host) \
    X(X509_STORE_CTX_get_error) \
    X(X509_verify_cert_error_string)
// clang-format on

struct SslApi {
#define X(name) decltype(&::name) name##_ = nullptr;
    MBGW_SSL_CALLS(X)
#undef X
};
SslApi ssl;

bool loadSsl(std::string &err) {
    static DynLib lib(MBGATEWAY_MQTT_SSL_SONAME);
    return lib.load(
        [](DynLib &l) {
#define X(name) l.bind(ssl.name##_, #name);
            MBGW_SSL_CALLS(X)
#undef X
        },
        err);
}

// libmosquitto names the address in SNI; the name goes there instead, just
// before the hello is written.
void sniFromHostCheck(const SSL *constSsl, int where, int) {
    if (!(where & SSL_CB_HANDSHAKE_START)) return;
    SSL *s = const_cast<SSL *>(constSsl);
    if (char *name = ssl.X509_VERIFY_PARAM_get0_host_(ssl.SSL_get0_param_(s), 0))
        ssl.SSL_ctrl_(s, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name);
}

// The reason OpenSSL refused the broker's certificate in the attempt under
// way; 0 while none. One client per process, on the run loop's thread.
int g_verifyError = 0;

int keepVerifyError(int ok, X509_STORE_CTX *x) {
    if (!ok && g_verifyError == 0) g_verifyError = ssl.X509_STORE_CTX_get_error_(x);
    return ok;
}

// Errors of a TCP connection that never came up.
bool connectFailure(int e) {
    return e == ECONNREFUSED || e == ECONNRESET || e == ETIMEDOUT || e == ENETUNREACH || e == EHOSTUNREACH ||
           e == ENETDOWN || e == EHOSTDOWN || e == ECONNABORTED;
}

int64_t unixMs() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv.tv_sec * 1000LL + tv.tv_usec / 1000;
}

// The library's texts end in a full stop; they stand inside a line here.
std::string errorText(int rc) {
    std::string t = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mq.strerror(rc);
    while (!t.empty() && (t.back() == '.' || t.back() == ' ')) t.pop_back();
    return t;
}

// What the broker's silence or a reason code comes to in words.
std::string reasonOf(int rc, int64_t silentUs) {
    if (rc == MOSQ_ERR_KEEPALIVE)
        return "no answer from the broker for " + std::to_string((silentUs + kSecondUs / 2) / kSecondUs) + " s";
    return rc == MOSQ_ERR_SUCCESS ? "disconnected" : errorText(rc);
}

// A point's identity in the buffer: what its registers mean, not how it is
// published. A value kept for a point redefined since is not replayed.
std::string pointKey(const MqttPoint &p) {
    MqttPoint q = p;
    q.mode = PublishMode::Change;
    q.rw = false;
    return describePoint(q);
}

// Home Assistant wants [a-zA-Z0-9_-] in its object ids.
std::string objectId(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '_';
    return out;
}

}  // namespace

std::string mqttStatusLine(const MqttSettings &s, const std::string &broker, const MqttCounters &c, bool connected) {
    char line[768];
    TextBuf t(line);
    t.printf("MQTT %s%s %s, %lu connect(s), %lu message(s) out, %lu in, %lu rejected write(s), last error: %s",
             broker.c_str(), s.tls() ? " (TLS)" : "", connected ? "connected" : "not connected", c.connects,
             c.messagesOut, c.messagesIn, c.rejected, c.lastError.empty() ? "none" : c.lastError.c_str());
    return std::string(t.view());
}

struct Mqtt::Impl {
    MqttSettings s;
    mosquitto *mosq = nullptr;
    SSL_CTX *tlsCtx = nullptr;  // with TLS: the context checking the broker's certificate
    int connectErrno = 0;       // what the attempt's first write met, when the connection failed at once
    std::string tlsDetail;      // libmosquitto's logged OpenSSL error of the attempt
    Resolver resolver;
    bool resolving = false;
    std::string address;     // what the broker's name resolved to last
    size_t addressTurn = 0;  // failed attempts since the last connect: the next address is tried
    // The lookup's other addresses, not tried yet: each at once after a
    // failure, before the next broker or the back-off.
    std::vector<std::string> untried;
    std::string lookupError;  // the lookup failure last logged; "" once the name resolves
    size_t brokerAt = 0;      // the broker of the list tried now
    // Brokers of the list failed one after the other; a connection that
    // ended young counts as failed, so that brokers which all drop their
    // clients soon after the CONNACK still get the back-off between rounds.
    size_t failedInRound = 0;
    bool libInit = false;
    bool connected = false, connecting = false;
    bool stale = false;  // the client has been connected: the next attempt makes a new one
    bool fresh = false;  // just connected: the whole state goes out
    bool wrote = false;
    int polledFd = -1;
    int64_t now = 0;
    int64_t backoffUs = kFirstBackoffUs, retryAtUs = 0, connectByUs = 0, nextMiscUs = 0, nextScanUs = 0;
    int64_t attemptAtUs = 0;        // when the attempt under way (or the last) started
    int64_t reachByUs = INT64_MAX;  // its TCP connection is up by then, or it is given up
    int64_t nextPeriodUs = INT64_MAX;
    int64_t connectedAtUs = 0, lastInUs = 0;
    int64_t awaySinceUs = -1;  // the outage's start, -1 while connected
    std::string awayReason;    // the reason last logged in this outage
    unsigned long long bufferedAtLoss = 0;
    MqttCounters c;
    std::string statusTopic;
    std::vector<std::string> topics;  // each point's full topic
    std::unordered_map<std::string, size_t> setTopics;
    int lo = 0, span = 0;  // the registers the points read
    std::vector<uint16_t> snap, shadow;
    std::vector<size_t> shadowAt;
    std::vector<int64_t> dueAt;
    std::vector<char> force;        // a point new or changed by a reload: published at the next scan
    std::vector<std::string> keys;  // each point's key in the buffer
    std::unordered_map<std::string, size_t> pointByKey;
    // Data quality: each point's state as last published and the slave that
    // feeds it; each such slave's availability topic and what it last said.
    struct Feed {
        int port, node;
        std::string topic;
        int said = -1;  // 1 online, 0 offline, -1 nothing yet
    };
    const Quality *quality = nullptr;
    uint64_t qualityGen = UINT64_MAX, qualityLayout = 0;
    std::vector<DataQuality> pointQuality;
    std::vector<int> pointFeed;  // index into feeds, -1: none
    std::vector<Feed> feeds;
    void followQuality();
    void layoutFeeds();
    const char *qualityOf(size_t i) const;
    std::minstd_rand rng{std::random_device{}()};

    // Store and forward. A value published is kept in memory until the
    // broker has it; at a loss those still open go into the buffer with
    // their time, and the client is made anew, so that libmosquitto never
    // sends them again ahead of the replay as stale messages without a time.
    MqttBuffer buf;
    struct Open {
        size_t point;
        int64_t ms, seq;  // seq: a replayed value's; -1 for a live one
        uint64_t order;
        uint16_t regs[kMaxTextRegisters];  // in the database's order
    };
    std::unordered_map<int, Open> open;
    uint64_t sentOrder = 0;
    int earlyAck = -1;                              // a message acknowledged inside publish (QoS 0 is written at once)
    std::deque<std::pair<int64_t, bool>> inFlight;  // replayed values in order: acknowledged yet
    int64_t replayNext = 0;
    // Replay pace: a bucket of Replay Rate values a second, 50 ms of them
    // at most at once, taken after the live changes of each round.
    double replayTokens = 0;
    int64_t replayRefillUs = 0;
    int64_t replayStartUs = -1;  // the first replayed value of this connection
    unsigned long long replayedAtStart = 0;
    std::vector<BufferedValue> batch;
    // Payload : sparkplug (mqtt/sparkplug.hpp): the session, and the data
    // messages of kept values not yet acknowledged (mid, the seq after them).
    std::unique_ptr<spb::EdgeNode> node;
    std::deque<std::pair<int, int64_t>> spbReplayed;
    // Live values of data messages the broker has not acknowledged (QoS 1
    // and 2): at a loss they go into the buffer, as publishValue's do.
    struct SpbOpen {
        std::vector<int> mids;
        std::vector<Open> values;
    };
    std::deque<SpbOpen> spbOpen;
    std::vector<Open> spbLive;  // scanned for the data messages of this round
    int offlineMid = -1;
    bool offlineDone = false;

    ~Impl() {
        if (mosq) mq.destroy(mosq);
        if (tlsCtx) ssl.SSL_CTX_free_(tlsCtx);
        if (libInit) mq.lib_cleanup();
    }

    bool setup(std::string &err);
    bool makeClient(std::string &err);
    bool setupTls(std::string &err);
    bool checkNameFor(const MqttBroker &b);
    const MqttBroker &cur() const { return s.brokers[brokerAt % s.brokers.size()]; }
    std::string failureOf(int rc) const;
    bool connectFailed(short rev);
    int64_t reachBoundUs() const;
    void checkReached();
    void attempt();
    static void onLog(mosquitto *, void *o, int level, const char *text) {
        Impl *m = static_cast<Impl *>(o);
        static constexpr std::string_view kHead = "OpenSSL Error";
        std::string_view t = text ? text : "";
        if (level == MOSQ_LOG_ERR && m->tlsDetail.empty() && t.substr(0, kHead.size()) == kHead) {
            size_t colon = t.find(": ");
            m->tlsDetail = std::string(colon == std::string_view::npos ? t : t.substr(colon + 2));
        }
    }
    void connectTo(const std::string &host);
    void collectLookup();
    void lookupFailed(const std::string &why);
    bool live() const { return (connected || connecting) && !resolving; }
    std::string brokerText() const;
    void lost(const std::string &why, bool log = true);
    void onConnect(int rc);
    void onMessage(const mosquitto_message *m);
    void check(int rc, const char *what);
    void openBuffer();
    void scan(bool hint);
    // The one place a point's value becomes a message: live, or replayed
    // from the buffer (historical: not retained, the live value stays the
    // retained one). raw: the point's registers in the database's order.
    // The message id, or -1.
    int publishValue(size_t i, const uint16_t *raw, int64_t ms, bool historical, int64_t seq = -1);
    void onPublish(int mid);
    void keepOpenValues();
    void markReplayed(int64_t seq);
    void release();
    void replay();
    bool replayReady() const;
    int64_t replayDueUs() const;
    void replayDone();
    void scheduleRetry(bool was);
    void logFailure(bool was, const std::string &broker, const std::string &why, int64_t delay, bool log);
    void publishDiscovery(const std::vector<char> *only = nullptr);
    void subscribe();
    void subscribeTo(std::vector<char *> &names, bool on);
    void layout(const std::vector<MqttPoint> *before);
    void update(const MqttSettings &next);
    bool send(const std::string &topic, std::string_view payload, bool retain);
    bool write(size_t point, std::string_view payload, bool retained, std::string &why);
    // Sparkplug B: the will before each attempt, the host's commands, what
    // the session hands out, the kept values as historical metrics.
    void sparkplugWill();
    void sparkplugScanned(size_t i, const uint16_t *raw, int64_t ms, bool due, bool keep);
    void sparkplugMessage(const mosquitto_message *m);
    int sparkplugSend();
    bool sparkplugReplayReady() const;
    void sparkplugReplay();
};

bool Mqtt::Impl::setup(std::string &err) {
    mq.lib_init();
    libInit = true;
    statusTopic = s.baseTopic + "/status";
    if (s.sparkplug) {
        node = std::make_unique<spb::EdgeNode>();
        if (!node->start(s, err)) return false;
    }
    if (s.tls() && !setupTls(err)) return false;
    if (!makeClient(err)) return false;
    layout(nullptr);
    return true;
}

// A client for one connection: options, will, credentials, callbacks.
bool Mqtt::Impl::makeClient(std::string &err) {
    if (mosq) mq.destroy(mosq);
    stale = false;
    mosq = mq.new_client(s.clientId.c_str(), s.cleanSession, this);
    if (!mosq) return err = std::string("cannot make the client: ") + std::strerror(errno), false;
    mq.int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Messages on the wire unacknowledged at QoS 1 and 2 (libmosquitto's 20
    // makes every acknowledgement's round trip a pause): a replay runs at
    // the broker's pace, and a live value waits behind fewer queued ones.
    mq.int_option(mosq, MOSQ_OPT_SEND_MAXIMUM, static_cast<int>(kSendMaximum));
    // Sparkplug's will (NDEATH) is set before each attempt, with its bdSeq.
    int rc = node ? MOSQ_ERR_SUCCESS : mq.will_set(mosq, statusTopic.c_str(), 7, "offline", s.qos, true);
    if (rc == MOSQ_ERR_SUCCESS && !s.username.empty())
        rc = mq.username_pw_set(mosq, s.username.c_str(), s.password.empty() ? nullptr : s.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && s.tls()) {
        rc = mq.tls_set(mosq, s.caFile.c_str(), nullptr, s.certFile.empty() ? nullptr : s.certFile.c_str(),
                        s.keyFile.empty() ? nullptr : s.keyFile.c_str(), nullptr);
        // The broker's certificate is checked against the CA and its name
        // against the host connected to.
        if (rc == MOSQ_ERR_SUCCESS) rc = mq.tls_opts_set(mosq, 1, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mq.tls_insecure_set(mosq, false);
        if (rc == MOSQ_ERR_SUCCESS) rc = mq.int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
        if (rc == MOSQ_ERR_SUCCESS) rc = mq.void_option(mosq, MOSQ_OPT_SSL_CTX, tlsCtx);
    }
    if (rc != MOSQ_ERR_SUCCESS) return err = "cannot set the client up: " + errorText(rc), false;
    mq.connect_callback_set(mosq, [](mosquitto *, void *o, int rc) { static_cast<Impl *>(o)->onConnect(rc); });
    mq.disconnect_callback_set(mosq, [](mosquitto *, void *o, int rc) {
        Impl *m = static_cast<Impl *>(o);
        m->lost(reasonOf(rc, m->now - m->lastInUs));
    });
    mq.message_callback_set(
        mosq, [](mosquitto *, void *o, const mosquitto_message *m) { static_cast<Impl *>(o)->onMessage(m); });
    mq.publish_callback_set(mosq, [](mosquitto *, void *o, int mid) { static_cast<Impl *>(o)->onPublish(mid); });
    return true;
}

// The points' tables. After a reload (before: the points until then) a
// point defined as before keeps what was last published and its period's
// rhythm; a new or changed one is published at the next scan.
void Mqtt::Impl::layout(const std::vector<MqttPoint> *before) {
    std::unordered_map<std::string, size_t> old;
    if (before)
        for (size_t i = 0; i < before->size(); ++i) old.emplace(describePoint((*before)[i]), i);
    std::vector<uint16_t> oldShadow = std::move(shadow);
    std::vector<size_t> oldAt = std::move(shadowAt);
    std::vector<int64_t> oldDue = std::move(dueAt);
    int first = INT_MAX, last = -1;
    for (const MqttPoint &p : s.points) {
        first = std::min(first, p.firstRegister());
        last = std::max(last, p.firstRegister() + p.words() - 1);
    }
    lo = last < 0 ? 0 : first;
    span = last < 0 ? 0 : last - first + 1;
    snap.assign(static_cast<size_t>(span), 0);
    topics.clear();
    setTopics.clear();
    shadow.clear();
    shadowAt.clear();
    dueAt.clear();
    force.clear();
    keys.clear();
    pointByKey.clear();
    for (size_t i = 0; i < s.points.size(); ++i) {
        const MqttPoint &p = s.points[i];
        const size_t words = static_cast<size_t>(p.words());
        topics.push_back(s.baseTopic + "/" + p.topic);
        shadowAt.push_back(shadow.size());
        auto same = before ? old.find(describePoint(p)) : old.end();
        if (same != old.end()) {
            const uint16_t *was = &oldShadow[oldAt[same->second]];
            shadow.insert(shadow.end(), was, was + words);
            dueAt.push_back(oldDue[same->second]);
        } else {
            shadow.resize(shadow.size() + words);
            dueAt.push_back(0);
        }
        force.push_back(before && same == old.end());
        keys.push_back(pointKey(p));
        pointByKey.emplace(keys.back(), i);
        if (p.rw) setTopics.emplace(topics.back() + "/set", i);
    }
}

// Points, payload form, discovery and the scan period change while the
// connection stays: subscribers see no offline, and only what is new.
void Mqtt::Impl::update(const MqttSettings &next) {
    std::unordered_map<std::string, size_t> oldSets = std::move(setTopics);
    std::vector<MqttPoint> before = std::move(s.points);
    const bool hadDiscovery = s.discovery, hadJson = s.json;
    const std::vector<std::string> oldKeys = std::move(keys);
    s = next;
    // A lower Reconnect Max holds for the wait under way too.
    const int64_t most = static_cast<int64_t>(s.reconnectMaxS) * kSecondUs;
    backoffUs = std::min(backoffUs, most);
    if (!connected && !connecting) retryAtUs = std::min(retryAtUs, now + most);
    layout(s.json == hadJson ? &before : nullptr);
    if (node) {  // a rebirth at the next scan, after the points' devices are looked up again
        nextScanUs = 0;
        qualityGen = UINT64_MAX;
        for (SpbOpen &g : spbOpen)  // open values follow their point, as below
            std::erase_if(g.values, [&](Open &o) {
                auto to = o.point < oldKeys.size() ? pointByKey.find(oldKeys[o.point]) : pointByKey.end();
                if (to == pointByKey.end()) return true;
                o.point = to->second;
                return false;
            });
        return node->update(s);
    }
    // Values still unacknowledged follow their point to its new place.
    for (auto it = open.begin(); it != open.end();) {
        auto to = it->second.point < oldKeys.size() ? pointByKey.find(oldKeys[it->second.point]) : pointByKey.end();
        if (to == pointByKey.end()) {
            if (it->second.seq >= 0) markReplayed(it->second.seq);
            it = open.erase(it);
            continue;
        }
        it->second.point = to->second;
        ++it;
    }
    if (s.json != hadJson) std::fill(force.begin(), force.end(), 1);
    nextScanUs = 0;
    qualityGen = UINT64_MAX;  // the points' feeds are looked up again
    if (!connected) return;
    std::vector<char *> gone, added;
    for (auto &[topic, i] : oldSets)
        if (!setTopics.count(topic)) gone.push_back(const_cast<char *>(topic.c_str()));
    for (auto &[topic, i] : setTopics)
        if (!oldSets.count(topic)) added.push_back(const_cast<char *>(topic.c_str()));
    subscribeTo(gone, false);
    subscribeTo(added, true);
    // A point taken away, or announced as another kind now, leaves no
    // entity behind in Home Assistant.
    if (hadDiscovery) {
        std::string node = objectId(s.clientId);
        for (const MqttPoint &p : before)
            if (!s.discovery || std::none_of(s.points.begin(), s.points.end(), [&](const MqttPoint &q) {
                    return q.topic == p.topic && discoveryComponent(q) == discoveryComponent(p);
                }))
                send("homeassistant/" + std::string(discoveryComponent(p)) + "/" + node + "/" + objectId(p.topic) +
                         "/config",
                     "", true);
    }
    followQuality();
    if (s.discovery) publishDiscovery(hadDiscovery ? &force : nullptr);
}

// The context checks what libmosquitto's would, against the name: the
// broker's chain to the CA file (TLS 1.2 at least) and its host name; the
// client certificate and key go along when given.
bool Mqtt::Impl::setupTls(std::string &err) {
    if (!loadSsl(err)) return false;
    SSL_CTX *ctx = tlsCtx = ssl.SSL_CTX_new_(ssl.TLS_client_method_());
    const char *why = nullptr;
    if (!ctx)
        why = "no TLS context";
    else if (ssl.SSL_CTX_ctrl_(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1)
        why = "TLS 1.2 not available";
    else if (ssl.SSL_CTX_load_verify_locations_(ctx, s.caFile.c_str(), nullptr) != 1)
        why = "the CA file cannot be loaded";
    else if (!s.certFile.empty() && (ssl.SSL_CTX_use_certificate_chain_file_(ctx, s.certFile.c_str()) != 1 ||
                                     ssl.SSL_CTX_use_PrivateKey_file_(ctx, s.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
                                     ssl.SSL_CTX_check_private_key_(ctx) != 1))
        why = "the client certificate or key cannot be loaded";
    if (why) return err = "cannot set the client up: " + std::string(why), false;
    ssl.SSL_CTX_set_verify_(ctx, SSL_VERIFY_PEER, keepVerifyError);
    ssl.SSL_CTX_set_info_callback_(ctx, sniFromHostCheck);
    return true;
}

// The certificate is checked against the broker of the attempt: its name,
// or its address as written.
bool Mqtt::Impl::checkNameFor(const MqttBroker &b) {
    X509_VERIFY_PARAM *param = ssl.SSL_CTX_get0_param_(tlsCtx);
    if (isNumericHost(b.host))
        return ssl.X509_VERIFY_PARAM_set1_host_(param, nullptr, 0) == 1 &&
               ssl.X509_VERIFY_PARAM_set1_ip_asc_(param, b.host.c_str()) == 1;
    return ssl.X509_VERIFY_PARAM_set1_ip_(param, nullptr, 0) == 1 &&
           ssl.X509_VERIFY_PARAM_set1_host_(param, b.host.c_str(), 0) == 1;
}

std::string Mqtt::Impl::brokerText() const {
    const MqttBroker &b = cur();
    const bool v6 = b.host.find(':') != std::string::npos;
    std::string t = (v6 ? "[" + b.host + "]" : b.host) + ":" + std::to_string(s.brokerPort(b));
    if (!isNumericHost(b.host) && !address.empty()) t += " (" + address + ")";
    return t;
}

// A broker by name is looked up first, every attempt, so that a changed
// entry is followed; the attempt's bound covers the lookup too.
void Mqtt::Impl::attempt() {
    connecting = true;
    g_verifyError = connectErrno = 0;
    tlsDetail.clear();
    // libmosquitto logs OpenSSL's reason for a failed handshake; the first of
    // an attempt goes with the failure. With a log callback set it formats
    // every line it logs, one each publish too: so only while a TLS attempt
    // is under way.
    connectByUs = now + kConnectBoundUs;
    attemptAtUs = now;
    reachByUs = INT64_MAX;  // from the connect on, after any lookup
    nextMiscUs = now + kSecondUs;
    std::string next;
    if (!untried.empty()) {
        next = std::move(untried.front());
        untried.erase(untried.begin());
    }
    std::string err;
    if (stale && !makeClient(err)) return lost(err);
    if (node) sparkplugWill();
    if (s.tls()) mq.log_callback_set(mosq, onLog);
    const MqttBroker &b = cur();
    if (s.tls() && !checkNameFor(b)) return lost("the broker's name cannot be set for the certificate check");
    if (isNumericHost(b.host)) return connectTo(b.host);
    if (!next.empty()) return connectTo(address = next);
    resolving = resolver.start(b.host, s.brokerPort(b), AF_UNSPEC, err);
    if (!resolving) lookupFailed(err);
}

void Mqtt::Impl::connectTo(const std::string &host) {
    errno = 0;
    stale = true;
    reachByUs = now + reachBoundUs();
    int rc = mq.connect_async(mosq, host.c_str(), s.brokerPort(cur()), s.keepAliveS);
    // With TLS the hello is written at once; a refusal that came back that
    // fast is known only from errno, the socket has given it up.
    if (rc == MOSQ_ERR_SUCCESS && connectFailure(errno)) connectErrno = errno;
    if (rc != MOSQ_ERR_SUCCESS) lost(errorText(rc));
}

void Mqtt::Impl::collectLookup() {
    Resolver::State st = resolver.poll();
    if (st == Resolver::State::Running) return;
    resolving = false;
    if (st == Resolver::State::Failed) return lookupFailed(resolver.error());
    if (st != Resolver::State::Done) return;
    const auto &all = resolver.addresses();
    const size_t first = addressTurn % all.size();
    address = all[first];
    untried.clear();
    for (size_t i = 1; i < all.size(); ++i) untried.push_back(all[(first + i) % all.size()]);
    if (!lookupError.empty())
        logLine(LogLevel::Info, "MQTT broker %s resolves again, to %s", cur().host.c_str(), address.c_str());
    lookupError.clear();
    connectTo(address);
}

// Logged when the reason changes, not at every retry of a name that stays
// unknown; counted as the last error and retried on the back-off.
void Mqtt::Impl::lookupFailed(const std::string &why) {
    bool news = why != lookupError;
    lookupError = why;
    lost(why, news);
}

void Mqtt::Impl::lost(const std::string &why, bool log) {
    if (!connected && !connecting) return;
    bool was = connected;
    if (!was) ++addressTurn;
    connected = connecting = false;
    if (resolving) resolver.cancel();
    resolving = false;
    fresh = false;
    c.lastError = why;
    if (node) node->disconnected();
    spbReplayed.clear();  // sent again from the buffer at the next connection
    if (was) keepOpenValues();
    const std::string failed = brokerText();
    scheduleRetry(was);
    logFailure(was, failed, why, retryAtUs - now, log);
}

// The next address of a name, or else the next broker of the list, at once;
// after the whole list has failed, the back-off. It grows while connections
// fail or end young, and starts again only after one has lasted: brokers
// that drop every client soon after its CONNACK are not hammered.
void Mqtt::Impl::scheduleRetry(bool was) {
    const int64_t most = static_cast<int64_t>(s.reconnectMaxS) * kSecondUs;
    if (was) untried.clear();
    if (!untried.empty()) {  // a dead address of a name costs no back-off either
        retryAtUs = now;
        return;
    }
    if (was && now - connectedAtUs >= kLastedUs) {
        backoffUs = kFirstBackoffUs;
        failedInRound = 0;
    }
    backoffUs = std::min(backoffUs, most);
    brokerAt = (brokerAt + 1) % s.brokers.size();
    if (s.brokers.size() > 1) address.clear();
    if (++failedInRound < s.brokers.size()) {
        retryAtUs = now;
        return;
    }
    failedInRound = 0;
    // Equal jitter: half the back-off fixed, half drawn, so that a fleet
    // that lost its broker together does not come back in step. After a
    // failed attempt the wait runs from its start, not from when it was
    // given up: attempts that hang until their bound do not add to it.
    int64_t half = backoffUs / 2;
    const int64_t from = was ? now : attemptAtUs;
    retryAtUs = std::max(now, from + half + static_cast<int64_t>(rng() % static_cast<uint64_t>(half + 1)));
    backoffUs = std::min(backoffUs * 2, most);
}

// An outage is told once, with its reason; a later attempt only when its
// reason is another (and in debug); the reconnect says how long it took.
void Mqtt::Impl::logFailure(bool was, const std::string &broker, const std::string &why, int64_t delay, bool log) {
    const bool first = awaySinceUs < 0;
    if (first) {
        awaySinceUs = now;
        bufferedAtLoss = buf.counters().buffered;
    }
    const LogLevel level = first ? LogLevel::Warning : why != awayReason && log ? LogLevel::Info : LogLevel::Debug;
    awayReason = why;
    if (!log && !first) return;
    logLine(level, "MQTT %s %s: %s; next attempt in %lld ms%s", was ? "lost" : "cannot connect to", broker.c_str(),
            why.c_str(), static_cast<long long>(delay / 1000),
            first && buf.isOpen() ? "; changes are kept until it is back" : "");
}

void Mqtt::Impl::onConnect(int rc) {
    if (rc != 0) {
        lost(std::string("refused: ") + mq.connack_string(rc));
        return;
    }
    connected = true;
    connecting = false;
    mq.log_callback_set(mosq, nullptr);
    addressTurn = 0;
    untried.clear();
    ++c.connects;
    connectedAtUs = lastInUs = now;
    fresh = true;
    replayNext = buf.firstSeq();
    inFlight.clear();
    replayStartUs = -1;
    replayTokens = 0;
    replayRefillUs = now;
    if (awaySinceUs < 0) {
        logLine(LogLevel::Notice, "MQTT connected to %s as %s", brokerText().c_str(), s.clientId.c_str());
    } else {
        char kept[96] = "";
        if (buf.isOpen())
            std::snprintf(kept, sizeof kept, " (%llu change(s) kept meanwhile, %lld to send)",
                          buf.counters().buffered - bufferedAtLoss, static_cast<long long>(buf.counters().depth));
        logLine(LogLevel::Notice, "MQTT connected to %s as %s, back after %.1f s%s", brokerText().c_str(),
                s.clientId.c_str(), static_cast<double>(now - awaySinceUs) / kSecondUs, kept);
    }
    awaySinceUs = -1;
    awayReason.clear();
    if (node) {
        std::vector<std::string> spbTopics = node->subscriptions();
        std::vector<char *> names;
        for (std::string &t : spbTopics) names.push_back(t.data());
        subscribeTo(names, true);
        node->connected(static_cast<uint64_t>(unixMs()));
        return;
    }
    send(statusTopic, "online", true);
    subscribe();
}

void Mqtt::Impl::subscribe() {
    std::vector<char *> names;
    for (auto &[topic, i] : setTopics) names.push_back(const_cast<char *>(topic.c_str()));
    subscribeTo(names, true);
}

void Mqtt::Impl::subscribeTo(std::vector<char *> &names, bool on) {
    for (size_t at = 0; at < names.size(); at += kSubscribeChunk) {
        int n = static_cast<int>(std::min<size_t>(kSubscribeChunk, names.size() - at));
        int rc = on ? mq.subscribe_multiple(mosq, nullptr, n, names.data() + at, s.qos, 0, nullptr)
                    : mq.unsubscribe_multiple(mosq, nullptr, n, names.data() + at, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) c.lastError = (on ? "subscribe: " : "unsubscribe: ") + errorText(rc);
    }
}

bool Mqtt::Impl::send(const std::string &topic, std::string_view payload, bool retain) {
    int rc = mq.publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), s.qos, retain);
    if (rc == MOSQ_ERR_SUCCESS) {
        ++c.messagesOut;
        return true;
    }
    c.lastError = "publish " + topic + ": " + errorText(rc);
    return false;
}

void Mqtt::Impl::onMessage(const mosquitto_message *m) {
    ++c.messagesIn;
    if (node) return sparkplugMessage(m);
    auto it = setTopics.find(m->topic ? m->topic : "");
    if (it == setTopics.end()) return;
    std::string_view payload(static_cast<const char *>(m->payload),
                             m->payload ? static_cast<size_t>(m->payloadlen) : 0);
    std::string why;
    if (!write(it->second, payload, m->retain, why)) send(topics[it->second] + "/error", why, false);
}

// A write from the broker, with every check: false with the reason, which
// is counted.
bool Mqtt::Impl::write(size_t point, std::string_view payload, bool retained, std::string &why) {
    const MqttPoint &p = s.points[point];
    SetValue v;
    int rc = 0;
    if (retained && !s.acceptRetainedSet) {
        why =
            "a retained set message is not taken (the broker hands it out again at every connect); publish "
            "set-points without retain, or set \"Accept Retained Set : Y\"";
    } else if (parseSetPayload(p, payload, v, why)) {
        if (p.bitInWord() >= 0) {
            int k = p.type == PointType::Coil ? p.reg : p.reg * 16 + p.arg;
            rc = v.bit ? MB_SetBit(k) : MB_ClearBit(k);
        } else {
            if (p.words() == 2) MB_ReorderRegs(v.regs, 2, p.swap);
            unsigned char bytes[sizeof v.regs];
            std::memcpy(bytes, v.regs, sizeof bytes);
            rc = MB_SetRegs(p.reg, v.count, bytes);  // one write under the database lock
        }
        if (rc == 0) {
            wrote = true;
            ++c.taken;
            return true;
        }
        why = "the database refused the write (" + std::to_string(rc) + ")";
    }
    ++c.rejected;
    c.lastError = "write to " + p.topic + " rejected: " + why;
    return false;
}

// ---- Sparkplug B ----
void Mqtt::Impl::sparkplugWill() {
    std::string err;
    spb::Message w = node->will(static_cast<uint64_t>(unixMs()), err);
    if (!err.empty()) c.lastError = "bdSeq not kept: " + err;
    int rc = mq.will_set(mosq, w.topic.c_str(), static_cast<int>(w.payload.size()), w.payload.data(), 1, false);
    if (rc != MOSQ_ERR_SUCCESS) c.lastError = "will: " + errorText(rc);
}

// The host's commands: writes take the set topics' way and checks; Next
// Server leaves this broker with a death certificate of its own, and the
// next attempt goes to the next broker of the list.
void Mqtt::Impl::sparkplugMessage(const mosquitto_message *m) {
    std::vector<spb::Command> cmds;
    std::string err;
    node->onMessage(m->topic ? m->topic : "", m->payload, m->payload ? static_cast<size_t>(m->payloadlen) : 0,
                    m->retain, static_cast<uint64_t>(unixMs()), cmds, err);
    if (!err.empty()) {
        ++c.rejected;
        c.lastError = "command rejected: " + err;
    }
    for (const spb::Command &cmd : cmds) {
        if (cmd.kind == spb::Command::NextServer) {
            spb::Message d = node->death(static_cast<uint64_t>(unixMs()));
            send(d.topic, {reinterpret_cast<const char *>(d.payload.data()), d.payload.size()}, false);
            mq.disconnect(mosq);
            return;
        }
        std::string text, why;
        if (!spb::setText(cmd.v, text, why)) {
            ++c.rejected;
            c.lastError = "write to " + s.points[cmd.metric].topic + " rejected: " + why;
            continue;
        }
        write(cmd.metric, text, cmd.retained, why);
    }
    sparkplugSend();
}

// raw: the point's registers in the database's order.
void Mqtt::Impl::sparkplugScanned(size_t i, const uint16_t *raw, int64_t ms, bool due, bool keep) {
    const MqttPoint &p = s.points[i];
    // Only a 32-bit pair is reordered; the other points are read in place.
    uint16_t pair[2];
    if (p.words() == 2) {
        pair[0] = raw[0], pair[1] = raw[1];
        MB_ReorderRegs(pair, 2, p.swap);
        raw = pair;
    }
    node->scanned(i, p, raw, static_cast<uint64_t>(ms), due, keep);
}

// What the session has due goes out; the mid of the last message, or -1.
int Mqtt::Impl::sparkplugSend() {
    node->flush(static_cast<uint64_t>(unixMs()));
    int last = -1;
    std::vector<int> mids;
    bool failed = false;
    for (const spb::Message &msg : node->out()) {
        int mid = -1;
        int rc = mq.publish(mosq, &mid, msg.topic.c_str(), static_cast<int>(msg.payload.size()), msg.payload.data(),
                            s.qos, false);
        if (rc == MOSQ_ERR_SUCCESS) {
            ++c.messagesOut;
            last = mid;
            mids.push_back(mid);
        } else {
            failed = true;
            c.lastError = "publish " + msg.topic + ": " + errorText(rc);
        }
    }
    node->out().clear();
    // The round's live values are open until the broker has all its
    // messages; a message not taken at all leaves them to the buffer now.
    if (failed)
        for (const Open &o : spbLive) buf.append(keys[o.point], o.ms, o.regs, s.points[o.point].words());
    else if (!spbLive.empty() && !mids.empty())
        spbOpen.push_back({std::move(mids), std::move(spbLive)});
    spbLive.clear();
    return last;
}

bool Mqtt::Impl::sparkplugReplayReady() const {
    return connected && node->publishing() && buf.isOpen() && spbReplayed.size() < 4 &&
           std::max(replayNext, buf.firstSeq()) < buf.writtenSeq();
}

// Kept values after the birth, oldest first, as historical metrics with the
// time of their change, a batch a round; they leave the buffer once the
// broker has their message (at QoS 0 once it is written).
void Mqtt::Impl::sparkplugReplay() {
    if (!sparkplugReplayReady()) return;
    replayNext = std::max(replayNext, buf.firstSeq());
    batch.clear();
    buf.read(replayNext, kReplayBatch, batch);
    for (const BufferedValue &v : batch) {
        replayNext = v.seq + 1;
        auto it = pointByKey.find(v.key);
        if (it == pointByKey.end() || v.words != s.points[it->second].words()) {
            ++c.dropped;
            continue;
        }
        uint16_t regs[kMaxTextRegisters];
        std::memcpy(regs, v.regs, static_cast<size_t>(v.words) * 2);
        if (v.words == 2) MB_ReorderRegs(regs, 2, s.points[it->second].swap);
        node->history(it->second, regs, static_cast<uint64_t>(v.unixMs));
        ++c.replayed;
    }
    const int mid = sparkplugSend();
    if (s.qos == 0 || mid < 0)
        buf.releaseBefore(replayNext);
    else
        spbReplayed.emplace_back(mid, replayNext);
}
// ---- end of Sparkplug B ----

// A TLS failure says OpenSSL's reason: the certificate's, or what
// libmosquitto logged.
std::string Mqtt::Impl::failureOf(int rc) const {
    if (rc != MOSQ_ERR_TLS) return errorText(rc);
    if (g_verifyError)
        return "the broker's certificate is refused: " + std::string(ssl.X509_verify_cert_error_string_(g_verifyError));
    if (!tlsDetail.empty()) return "TLS: " + tlsDetail;
    return errorText(rc);
}

void Mqtt::Impl::check(int rc, const char *what) {
    if (rc == MOSQ_ERR_SUCCESS) return;
    if (rc == MOSQ_ERR_KEEPALIVE) return lost(reasonOf(rc, now - lastInUs));
    lost(rc == MOSQ_ERR_TLS ? failureOf(rc) : std::string(what) + ": " + errorText(rc));
}

// A buffer that cannot be opened leaves the client as it was without one:
// said once, at the error level, since changes will be lost.
void Mqtt::Impl::openBuffer() {
    if (s.bufferFile.empty()) {
        logLine(LogLevel::Info, "MQTT %s", mqttBufferLine(s).c_str());
        return;
    }
    std::string err;
    if (!buf.open(s.bufferFile, s.bufferValues, s.bufferSyncS, err)) {
        logLine(LogLevel::Error, "MQTT buffer: %s; changes while the broker is away are not kept", err.c_str());
        return;
    }
    replayNext = buf.firstSeq();
    const long long kept = buf.counters().depth;
    logLine(LogLevel::Info, "MQTT %s%s", mqttBufferLine(s).c_str(),
            kept ? (", " + std::to_string(kept) + " value(s) kept from before").c_str() : "");
}

// A hang-up while the attempt is under way on a socket that never
// connected: the connection failed. libmosquitto would go on retrying its
// TLS handshake on the dead socket until the attempt's bound, with the
// socket ready all the while.
bool Mqtt::Impl::connectFailed(short rev) {
    if (!connecting || !(rev & (POLLHUP | POLLERR))) return false;
    int fd = mq.socket(mosq), e = 0;
    socklen_t len = sizeof e;
    if (fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) == 0 && e != 0) return lost(std::strerror(e)), true;
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLen) == 0 || errno != ENOTCONN)
        return false;
    lost(connectErrno ? std::strerror(connectErrno) : "the connection failed before the broker answered");
    return true;
}

int64_t Mqtt::Impl::reachBoundUs() const {
    return std::clamp(static_cast<int64_t>(s.reconnectMaxS) * kSecondUs, kReachFloorUs, kConnectBoundUs);
}

// At the reach bound: a connection that is up has the rest of the attempt's
// bound for the broker's answer; one still waiting for the SYN's answer (a
// host away, a filter dropping it, a listener whose queue is full) is given
// up, and the next attempt sends a SYN of its own at once.
void Mqtt::Impl::checkReached() {
    reachByUs = INT64_MAX;
    int fd = mq.socket(mosq);
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    if (fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLen) == 0) return;
    // No more SYNs from it: a handshake completed later would be nobody's.
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    lost("no TCP connection within " + std::to_string(reachBoundUs() / kSecondUs) + " s");
}

int Mqtt::Impl::publishValue(size_t i, const uint16_t *raw, int64_t ms, bool historical, int64_t seq) {
    const MqttPoint &p = s.points[i];
    const size_t words = static_cast<size_t>(p.words());
    uint16_t regs[kMaxTextRegisters];
    std::memcpy(regs, raw, words * 2);
    if (words == 2) MB_ReorderRegs(regs, 2, p.swap);
    char payload[kPayloadRoom];
    // A replayed value's quality then is not known: it goes without one.
    size_t n = formatValue(p, regs, s.json, ms, payload, sizeof payload, historical ? nullptr : qualityOf(i));
    int mid = -1;
    earlyAck = -1;
    int rc = mq.publish(mosq, &mid, topics[i].c_str(), static_cast<int>(n), payload, s.qos, !historical);
    if (rc != MOSQ_ERR_SUCCESS) {
        c.lastError = "publish " + topics[i] + ": " + errorText(rc);
        return -1;
    }
    ++c.messagesOut;
    if (!buf.isOpen()) return mid;
    if (earlyAck == mid) {
        if (historical) ++c.replayed;
        return mid;
    }
    Open &o = open[mid];
    o.point = i;
    o.ms = ms;
    o.seq = seq;
    o.order = sentOrder++;
    std::memcpy(o.regs, raw, words * 2);
    return mid;
}

void Mqtt::Impl::onPublish(int mid) {
    if (mid == offlineMid) offlineDone = true;
    for (auto g = spbOpen.begin(); g != spbOpen.end(); ++g)
        if (auto at = std::find(g->mids.begin(), g->mids.end(), mid); at != g->mids.end()) {
            g->mids.erase(at);
            if (g->mids.empty()) spbOpen.erase(g);
            break;
        }
    for (auto at = spbReplayed.begin(); at != spbReplayed.end(); ++at)
        if (at->first == mid) {
            buf.releaseBefore(at->second);
            spbReplayed.erase(spbReplayed.begin(), at + 1);
            return;
        }
    auto it = open.find(mid);
    if (it == open.end()) {
        earlyAck = mid;
        return;
    }
    if (int64_t seq = it->second.seq; seq >= 0) {
        ++c.replayed;
        markReplayed(seq);
    }
    open.erase(it);
    release();
    replayDone();
}

void Mqtt::Impl::markReplayed(int64_t seq) {
    auto at = std::lower_bound(inFlight.begin(), inFlight.end(), std::make_pair(seq, false));
    if (at != inFlight.end() && at->first == seq) at->second = true;
}

// The kept values delivered in one run from the oldest leave the buffer.
void Mqtt::Impl::release() {
    while (!inFlight.empty() && inFlight.front().second) inFlight.pop_front();
    buf.releaseBefore(inFlight.empty() ? replayNext : inFlight.front().first);
}

// At a loss or a stop: live values the broker has not acknowledged go into
// the buffer with their own time, in the order they were sent; replayed
// ones are still there and go again from the first unacknowledged.
void Mqtt::Impl::keepOpenValues() {
    for (const SpbOpen &g : spbOpen)
        for (const Open &o : g.values)
            if (o.point < keys.size()) buf.append(keys[o.point], o.ms, o.regs, s.points[o.point].words());
    spbOpen.clear();
    spbLive.clear();
    std::vector<const Open *> live;
    for (auto &[mid, o] : open)
        if (o.seq < 0 && o.point < keys.size()) live.push_back(&o);
    std::sort(live.begin(), live.end(), [](const Open *a, const Open *b) { return a->order < b->order; });
    for (const Open *o : live) buf.append(keys[o->point], o->ms, o->regs, s.points[o->point].words());
    open.clear();
    inFlight.clear();
    replayNext = buf.firstSeq();
    replayStartUs = -1;
}

bool Mqtt::Impl::replayReady() const {
    return connected && !fresh && buf.isOpen() && inFlight.size() < kReplayWindow &&
           std::max(replayNext, buf.firstSeq()) < buf.writtenSeq();
}

// When the next round of the replay may go: at once, or once the bucket
// holds a few values again.
int64_t Mqtt::Impl::replayDueUs() const {
    if (!replayReady()) return INT64_MAX;
    const double want = std::min(16.0, s.replayRate * 0.05) - replayTokens;
    return want <= 0 ? now : replayRefillUs + static_cast<int64_t>(want * kSecondUs / s.replayRate) + 1;
}

void Mqtt::Impl::replayDone() {
    if (replayStartUs < 0 || buf.firstSeq() < buf.endSeq()) return;
    const double secs = static_cast<double>(now - replayStartUs) / kSecondUs;
    const unsigned long long n = c.replayed - replayedAtStart;
    logLine(LogLevel::Info, "MQTT sent the %llu value(s) kept while away in %.1f s (%.0f a second)", n, secs,
            secs > 0 ? static_cast<double>(n) / secs : 0.0);
    replayStartUs = -1;
}

// Kept values, oldest first, each with the time of its change, after the
// live changes of the round; a value whose point is gone or redefined is
// dropped.
void Mqtt::Impl::replay() {
    replayTokens = std::min(replayTokens + static_cast<double>(now - replayRefillUs) * s.replayRate / kSecondUs,
                            std::max(1.0, s.replayRate * 0.05));
    replayRefillUs = now;
    if (!replayReady() || replayTokens < 1) return;
    if (replayStartUs < 0) {
        replayStartUs = now;
        replayedAtStart = c.replayed;
    }
    replayNext = std::max(replayNext, buf.firstSeq());
    batch.clear();
    const size_t room = std::min({kReplayBatch, kReplayWindow - inFlight.size(), static_cast<size_t>(replayTokens)});
    buf.read(replayNext, room, batch);
    replayTokens -= static_cast<double>(batch.size());
    for (const BufferedValue &v : batch) {
        auto it = pointByKey.find(v.key);
        if (it == pointByKey.end() || v.words != s.points[it->second].words()) {
            ++c.dropped;
            inFlight.emplace_back(v.seq, true);
            replayNext = v.seq + 1;
            continue;
        }
        int mid = publishValue(it->second, v.regs, v.unixMs, true, v.seq);
        if (mid < 0) break;
        inFlight.emplace_back(v.seq, !open.count(mid));
        replayNext = v.seq + 1;
    }
    release();
}

// only: the points to announce; all when null.
void Mqtt::Impl::publishDiscovery(const std::vector<char> *only) {
    std::string node = objectId(s.clientId);
    for (size_t i = 0; i < s.points.size(); ++i) {
        if (only && !(*only)[i]) continue;
        const MqttPoint &p = s.points[i];
        std::string id = objectId(p.topic);
        const int feed = i < pointFeed.size() ? pointFeed[i] : -1;
        const DiscoveryContext c{
            node,
            id,
            topics[i],
            statusTopic,
            feed >= 0 ? std::string_view(feeds[static_cast<size_t>(feed)].topic) : std::string_view(),
            s.json};
        send("homeassistant/" + std::string(discoveryComponent(p)) + "/" + node + "/" + id + "/config",
             discoveryConfig(p, c), true);
    }
}

// ---- data quality ----
// Each point's state and the slave that feeds it, looked at again when the
// quality changed; a json payload whose state changed goes out again, and
// each slave's availability topic says online or offline once it is known.
void Mqtt::Impl::followQuality() {
    if (!quality || (!fresh && quality->generation() == qualityGen)) return;
    // The commands that feed the points change at a reload even where the
    // points do not.
    const bool relayout =
        qualityGen == UINT64_MAX || quality->layout() != qualityLayout || pointQuality.size() != s.points.size();
    qualityGen = quality->generation();
    qualityLayout = quality->layout();
    if (relayout) pointQuality.assign(s.points.size(), DataQuality{});
    for (size_t i = 0; i < s.points.size(); ++i) {
        const DataQuality q = quality->ofPoint(s.points[i]);
        if (s.json && q.stored && q.state != pointQuality[i].state) force[i] = 1;
        pointQuality[i] = q;
    }
    // Sparkplug says it with its devices' births and deaths and the metrics' quality.
    if (node) return node->follow(pointQuality, *quality, static_cast<uint64_t>(unixMs()));
    if (relayout) layoutFeeds();
    if (!connected) return;  // said again at the reconnect (fresh)
    for (Feed &f : feeds) {
        const Quality::Device d = quality->device(static_cast<size_t>(quality->indexOf(f.port)), f.node);
        const int say = d == Quality::Device::Answering ? 1 : d == Quality::Device::Down ? 0 : -1;
        if (say < 0 || (say == f.said && !fresh)) continue;
        if (send(f.topic, say ? "online" : "offline", true)) f.said = say;
    }
}

// The slave feeding each point and its availability topic. A slave that
// feeds none any more has its retained topic cleared; a point now fed by
// another is announced again with it.
void Mqtt::Impl::layoutFeeds() {
    std::vector<Feed> before = std::move(feeds);
    std::vector<int> beforeFeed = std::move(pointFeed);
    feeds.clear();
    pointFeed.assign(s.points.size(), -1);
    std::vector<char> moved(s.points.size(), 0);
    for (size_t i = 0; i < s.points.size(); ++i) {
        const DataQuality &q = pointQuality[i];
        auto same = [&](const Feed &f) { return f.port == q.port && f.node == q.node; };
        if (q.stored) {
            auto at = std::find_if(feeds.begin(), feeds.end(), same);
            if (at == feeds.end()) {
                auto was = std::find_if(before.begin(), before.end(), same);
                at = feeds.insert(feeds.end(), was != before.end()
                                                   ? *was
                                                   : Feed{q.port, q.node,
                                                          statusTopic + "/port" + std::to_string(q.port) + "/slave" +
                                                              std::to_string(q.node)});
            }
            pointFeed[i] = static_cast<int>(at - feeds.begin());
        }
        const int old = i < beforeFeed.size() ? beforeFeed[i] : -1;
        const std::string_view was = old >= 0 ? std::string_view(before[static_cast<size_t>(old)].topic) : "";
        const std::string_view is =
            pointFeed[i] >= 0 ? std::string_view(feeds[static_cast<size_t>(pointFeed[i])].topic) : "";
        moved[i] = !beforeFeed.empty() && was != is;
    }
    if (!connected) return;
    for (const Feed &f : before)
        if (f.said >= 0 && std::none_of(feeds.begin(), feeds.end(), [&](const Feed &g) { return g.topic == f.topic; }))
            send(f.topic, "", true);
    if (s.discovery && std::find(moved.begin(), moved.end(), 1) != moved.end()) publishDiscovery(&moved);
}

const char *Mqtt::Impl::qualityOf(size_t i) const {
    return i < pointQuality.size() && pointQuality[i].stored ? blockStateName(pointQuality[i].state) : nullptr;
}
// ---- end of data quality ----

// Compares the points' registers with what was last published and sends
// what changed and what is due; after a (re)connect everything. While the
// broker is away the changes go into the buffer instead (a period point's
// at its period, and only when it changed): nothing for a point that stands.
void Mqtt::Impl::scan(bool hint) {
    bool compare = fresh || hint || now >= nextScanUs;
    if (!compare && now < nextPeriodUs) return;
    if (span > 0 && !MB_GetRegs(lo, span, reinterpret_cast<unsigned char *>(snap.data()))) return;
    followQuality();
    if (fresh && s.discovery && !node) publishDiscovery();
    const bool away = !connected;
    const int64_t ms = unixMs();
    nextPeriodUs = INT64_MAX;
    for (size_t i = 0; i < s.points.size(); ++i) {
        const MqttPoint &p = s.points[i];
        const uint16_t *raw = &snap[static_cast<size_t>(p.firstRegister() - lo)];
        uint16_t *sent = &shadow[shadowAt[i]];
        const size_t words = static_cast<size_t>(p.words());
        bool due = false;
        if (p.mode != PublishMode::Change) {
            if (now >= dueAt[i]) {
                due = true;
                dueAt[i] = now + p.periodMs * 1000LL;
            }
            nextPeriodUs = std::min(nextPeriodUs, dueAt[i]);
        }
        auto changed = [&] {
            int bit = p.bitInWord();
            // One register compared in place: a call per point was most of an idle scan.
            return bit >= 0     ? ((raw[0] ^ sent[0]) >> bit & 1) != 0
                   : words == 1 ? raw[0] != sent[0]
                                : std::memcmp(raw, sent, words * 2) != 0;
        };
        if (away) {
            if (!(p.mode == PublishMode::Period ? due : compare) || !changed()) continue;
            std::memcpy(sent, raw, words * 2);
            if (buf.isOpen()) buf.append(keys[i], ms, raw, static_cast<int>(words));
            // Sparkplug's birth says the latest values; the session keeps the
            // changes itself only where no buffer does.
            if (node) sparkplugScanned(i, raw, ms, false, !buf.isOpen());
            continue;
        }
        bool go = fresh || force[i] || due || (compare && p.mode != PublishMode::Period && changed());
        force[i] = 0;
        if (!go) continue;
        if (words == 1)
            sent[0] = raw[0];
        else
            std::memcpy(sent, raw, words * 2);
        if (node) {
            sparkplugScanned(i, raw, ms, due, true);
            if (buf.isOpen() && s.qos > 0 && !fresh && node->publishing()) {
                Open &o = spbLive.emplace_back();
                o.point = i;
                o.ms = ms;
                o.seq = -1;
                std::memcpy(o.regs, raw, words * 2);
            }
        } else
            publishValue(i, raw, ms, false);
    }
    if (node && !away) sparkplugSend();
    if (away && buf.droppingNews())
        logLine(LogLevel::Warning, "MQTT buffer full (%lld values): the oldest changes are dropped",
                static_cast<long long>(s.bufferValues));
    if (!away) fresh = false;
    if (compare) nextScanUs = now + s.scanMs * 1000LL;
}

Mqtt::Mqtt() = default;
Mqtt::~Mqtt() = default;

bool Mqtt::start(const MqttSettings &s, int64_t nowUs, std::string &err) {
    if (!loadMosquitto(err)) return false;
    auto impl = std::make_unique<Impl>();
    impl->s = s;
    impl->now = nowUs;
    impl->quality = quality_;
    if (!impl->setup(err)) return false;
    impl_ = std::move(impl);
    logLine(LogLevel::Info, "MQTT broker %s%s, %zu point(s) %s %s", s.brokerList().c_str(), s.tls() ? " (TLS)" : "",
            s.points.size(), s.sparkplug ? "as the metrics of Sparkplug B edge node" : "under",
            s.sparkplug ? (s.groupId + "/" + s.edgeNodeId).c_str() : s.baseTopic.c_str());
    impl_->openBuffer();
    impl_->attempt();
    return true;
}

bool Mqtt::on() const { return impl_ != nullptr; }

size_t Mqtt::addPollFds(pollfd *fds, size_t room, const LoopRound &) {
    Impl *m = impl_.get();
    if (!m) return 0;
    m->polledFd = -1;
    if (room == 0 || (!m->connected && !m->connecting)) return 0;
    if (m->resolving) {
        fds[0] = {m->resolver.fd(), POLLIN, 0};
        return 1;
    }
    int fd = mq.socket(m->mosq);
    if (fd < 0) return 0;
    m->polledFd = fd;
    fds[0] = {fd, static_cast<short>(POLLIN | (mq.want_write(m->mosq) ? POLLOUT : 0)), 0};
    return 1;
}

unsigned Mqtt::onPoll(const pollfd *fds, size_t n, const LoopRound &r) {
    Impl *m = impl_.get();
    if (!m) return kLoopNothing;
    const int64_t nowUs = r.nowUs;
    m->now = nowUs;
    m->wrote = false;
    if (m->resolving) m->collectLookup();
    // What poll saw belongs to the socket it was asked about.
    short rev =
        n > 0 && m->polledFd >= 0 && fds[0].fd == m->polledFd && mq.socket(m->mosq) == m->polledFd ? fds[0].revents : 0;
    if (m->live() && m->connectFailed(rev)) rev = 0;
    if ((rev & POLLIN) && m->connected) m->lastInUs = nowUs;
    if ((rev & (POLLIN | POLLHUP | POLLERR)) && m->live()) m->check(mq.loop_read(m->mosq, 1), "read");
    if ((rev & POLLOUT) && m->live()) m->check(mq.loop_write(m->mosq, 1), "write");
    if (m->live() && nowUs >= m->nextMiscUs) {
        m->nextMiscUs = nowUs + kSecondUs;
        m->check(mq.loop_misc(m->mosq), "keep-alive");
    }
    if (m->resolving && nowUs >= m->connectByUs)
        m->lookupFailed("cannot resolve " + m->cur().host + ": no answer within 10 s");
    if (m->connecting && !m->resolving && nowUs >= m->reachByUs) m->checkReached();
    if (m->connecting && nowUs >= m->connectByUs) m->lost("no answer from the broker within 10 s");
    if (!m->connected && !m->connecting && nowUs >= m->retryAtUs) m->attempt();
    return m->wrote ? kLoopWrote : kLoopNothing;
}

unsigned Mqtt::afterPorts(const LoopRound &r) {
    Impl *m = impl_.get();
    // While away the changes go into the buffer, when there is one.
    // Sparkplug's session follows the values while away too.
    if (!m || (!m->connected && !m->buf.isOpen() && !m->node)) return kLoopNothing;
    m->now = r.nowUs;
    m->scan(r.dbChanged || m->wrote);
    if (m->connected && m->node)
        m->sparkplugReplay();
    else if (m->connected)
        m->replay();
    // Whatever the scan queued goes out now, not after the next poll.
    if (m->connected && mq.want_write(m->mosq)) m->check(mq.loop_write(m->mosq, 1), "write");
    return kLoopNothing;
}

int64_t Mqtt::nextDeadlineUs(int64_t nowUs) const {
    const Impl *m = impl_.get();
    if (!m) return INT64_MAX;
    // While away the buffer takes the changes on the scan's rhythm.
    const int64_t scan =
        m->connected || m->buf.isOpen() || m->node ? std::min(m->nextScanUs, m->nextPeriodUs) : INT64_MAX;
    if (!m->connected && !m->connecting) return std::min(m->retryAtUs, scan);
    int64_t next = std::min(m->nextMiscUs, scan);
    if (m->connecting) return std::min({next, m->connectByUs, m->reachByUs});
    if (m->node) return m->sparkplugReplayReady() ? nowUs : next;
    return std::min(next, std::max(nowUs, m->replayDueUs()));
}

void Mqtt::stop() {
    Impl *m = impl_.get();
    if (!m) return;
    if (m->connected) {
        // A clean disconnect suppresses the will: the status is set here,
        // and at QoS 1 and 2 the disconnect waits for the broker to have it
        // (a QoS 2 message the broker has not been released is dropped).
        m->offlineDone = false;
        int rc = MOSQ_ERR_SUCCESS;
        if (m->node) {  // its death certificate, which the will would have been
            spb::Message d = m->node->death(static_cast<uint64_t>(unixMs()));
            rc = mq.publish(m->mosq, &m->offlineMid, d.topic.c_str(), static_cast<int>(d.payload.size()),
                            d.payload.data(), m->s.qos, false);
        } else {
            rc = mq.publish(m->mosq, &m->offlineMid, m->statusTopic.c_str(), 7, "offline", m->s.qos, true);
        }
        for (int i = 0; i < kStopRounds && rc == MOSQ_ERR_SUCCESS && m->connected; ++i) {
            if (m->s.qos == 0 ? !mq.want_write(m->mosq) : m->offlineDone) break;
            pollfd p{mq.socket(m->mosq), static_cast<short>(POLLIN | (mq.want_write(m->mosq) ? POLLOUT : 0)), 0};
            if (p.fd < 0 || poll(&p, 1, 25) < 0) break;
            if ((p.revents & POLLOUT) && mq.loop_write(m->mosq, 1) != MOSQ_ERR_SUCCESS) break;
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && mq.loop_read(m->mosq, 1) != MOSQ_ERR_SUCCESS) break;
        }
        if (m->connected) {
            m->connected = false;
            mq.disconnect(m->mosq);
            for (int i = 0; i < kStopRounds && mq.want_write(m->mosq); ++i) {
                pollfd p{mq.socket(m->mosq), POLLOUT, 0};
                if (p.fd < 0 || poll(&p, 1, 25) < 0) break;
                if (mq.loop_write(m->mosq, 1) != MOSQ_ERR_SUCCESS) break;
            }
        }
    }
    m->connected = m->connecting = false;
    m->keepOpenValues();
    m->buf.close();
    impl_.reset();
}

bool Mqtt::update(const MqttSettings &s) {
    if (!impl_ || !s.configured || !sameMqttConnection(impl_->s, s)) return false;
    impl_->update(s);  // the reload says so
    return true;
}

std::string Mqtt::statusLine() const {
    if (!impl_) return {};
    return mqttStatusLine(impl_->s, impl_->brokerText(), impl_->c, impl_->connected);
}

const char *mqttStateName(MqttState s) {
    switch (s) {
    case MqttState::Resolving:
        return "resolving";
    case MqttState::Connecting:
        return "connecting";
    case MqttState::Connected:
        return "connected";
    case MqttState::Waiting:
        return "waiting";
    default:
        return "off";
    }
}

MqttSnapshot Mqtt::snapshot() const {
    MqttSnapshot out;
    const Impl *m = impl_.get();
    if (!m) return out;
    out.on = true;
    out.state = m->connected    ? MqttState::Connected
                : m->resolving  ? MqttState::Resolving
                : m->connecting ? MqttState::Connecting
                                : MqttState::Waiting;
    out.broker = m->brokerText();
    out.tls = m->s.tls();
    out.counters = m->c;
    if (m->buf.isOpen()) {
        out.bufferFile = m->s.bufferFile;
        BufferCounters b = m->buf.counters();
        out.counters.buffered = b.buffered;
        out.counters.dropped += b.dropped;
        out.counters.depth = b.depth;
    }
    return out;
}

}  // namespace gw
