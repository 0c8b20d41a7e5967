// The HTTP transport: libmicrohttpd in external mode on its epoll
// descriptor, which sits with its listening socket in an epoll set of ours,
// so the run loop polls one descriptor and runs the server when it is
// readable or a timeout falls due. The bounds on clients are kept here: a
// whole request's time, connections per address and in all, and which
// Host headers are answered.
#include "http/httpserver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <ctime>

#include <microhttpd.h>

#include "base/dynlib.hpp"
#include "base/log.hpp"
#include "config/netacl.hpp"
#include "http/httpauth.hpp"

namespace gw {

namespace {

constexpr unsigned kConnectionLimit = 128;  // connections at once, from every address
// libmicrohttpd's own limit lies above ours: a connection cut to make room
// still counts there until the next run closes it.
constexpr unsigned kCutSpare = 32;
constexpr unsigned kBackstopS = 2;          // libmicrohttpd's idle close comes this much after ours
constexpr int64_t kEvictAfterUs = 1000000;  // a request slower than this may give its place to a new one
constexpr int64_t kPauseUs = 100000;        // connections wait that are not being accepted: look again after this
constexpr uint32_t kMhdEvents = 0, kListenEvents = 1;

// What the server calls in libmicrohttpd, typed from its header; filled
// when the HTTP server opens.
// clang-format off
#define MBGW_MHD_CALLS(X) \
    X(add_response_header) \
    X(create_response_from_buffer) \
    X(destroy_response) \
    X(get_connection_info) \
    X(get_daemon_info) \
    X(get_timeout) \
    X(is_feature_supported) \
    X(lookup_connection_value) \
    X(queue_response) \
    X(resume_connection) \
    X(run) \
    X(start_daemon) \
    X(stop_daemon) \
    X(suspend_connection)
// clang-format on

struct MhdApi {
#define X(name) decltype(&MHD_##name) name = nullptr;
    MBGW_MHD_CALLS(X)
#undef X
};
MhdApi mhd;

bool loadMhd(std::string &err) {
    static DynLib lib(MBGATEWAY_MHD_SONAME);
    return lib.load(
        [](DynLib &l) {
#define X(name) l.bind(mhd.name, "MHD_" #name);
            MBGW_MHD_CALLS(X)
#undef X
        },
        err);
}

// What one request gathered across the handler's calls.
struct Pending {
    bool admitted = false;
    bool tooLarge = false;
    std::string body;
    std::unique_ptr<HttpReply> reloaded;  // a reload's answer, once the run loop has reloaded
};

// One TCP connection, from libmicrohttpd's start to its close.
struct Conn {
    int fd = -1;
    uint32_t addr = 0;       // the client's IPv4 address, host byte order
    int64_t sinceUs = 0;     // opened, or its last answer went out: its request's time counts from here
    bool answering = false;  // an answer is queued: not cut to make room for another
    bool answered = false;   // an answer went out before: now at most idle between requests
    bool cut = false;        // shut down; closes when libmicrohttpd next runs
    bool spoke = false;      // a request line arrived on it at least once
};

std::string peerText(uint32_t addr) {
    in_addr a{htonl(addr)};
    char buf[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

long long contentLengthOf(MHD_Connection *c) {
    const char *v = mhd.lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (!v) return -1;
    char *end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    return end && !*end && n >= 0 ? n : LLONG_MAX;
}

std::string lowerCase(std::string_view s) {
    std::string out(s);
    for (char &ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

// Which Host headers are answered. A page that rebinds a name of its own to
// this gateway's address sends that name, so what is answered is what such
// a page cannot send: an address, localhost, this host's own name, and the
// names the operator lists (Host Names).
class HostRule {
public:
    void set(const HttpSettings &cfg) {
        any_ = cfg.anyHost;
        names_ = cfg.hostNames;
        names_.push_back("localhost");
        char host[256] = "";
        if (gethostname(host, sizeof host - 1) == 0 && host[0]) {
            std::string own = lowerCase(host);
            names_.push_back(own);
            if (size_t dot = own.find('.'); dot != std::string::npos) names_.push_back(own.substr(0, dot));
        }
    }

    // header: the Host header's value; null when the request has none,
    // which a browser never sends, so no page can have it sent.
    bool answers(const char *header) const {
        if (any_ || !header) return true;
        std::string_view h = header;
        if (h.starts_with('[')) {  // an IPv6 address, with or without a port
            size_t close = h.find(']');
            if (close == std::string_view::npos || !portOrNothing(h.substr(close + 1))) return false;
            std::string literal(h.substr(1, close - 1));
            in6_addr a6;
            return inet_pton(AF_INET6, literal.c_str(), &a6) == 1;
        }
        size_t colon = h.find(':');
        if (colon != std::string_view::npos && !portOrNothing(h.substr(colon))) return false;
        std::string name = lowerCase(h.substr(0, colon));
        if (name.size() > 1 && name.back() == '.') name.pop_back();
        uint32_t v4;
        if (parseIPv4(name, v4)) return true;
        return std::find(names_.begin(), names_.end(), name) != names_.end();
    }

private:
    // "" or ":digits"
    static bool portOrNothing(std::string_view rest) {
        if (rest.empty()) return true;
        return rest.size() > 1 && rest.size() <= 6 && rest[0] == ':' &&
               rest.find_first_not_of("0123456789", 1) == std::string_view::npos;
    }

    bool any_ = false;
    std::vector<std::string> names_;
};

}  // namespace

struct HttpServer::State {
    State(const HttpSource &src, std::string token) : api(src, std::move(token)) {}
    HttpApi api;
    std::string cert, key;  // HTTPS: the files' text, held while the daemon runs
    AllowList allow;
    HostRule hosts;
    int64_t requestUs = 0;
    unsigned perAddress = 0;
    struct MHD_Daemon *daemon = nullptr;
    int mhdFd = -1;             // libmicrohttpd's epoll descriptor
    int listenFd = -1;          // its listening socket
    int pollFd = -1;            // ours, holding both: the one the run loop polls
    int64_t pausedUntilUs = 0;  // not polled until then (0: polled)
    std::vector<std::unique_ptr<Conn>> conns;
    int64_t nowUs = 0;         // the run loop's time while libmicrohttpd runs
    uint64_t acceptCalls = 0;  // connections libmicrohttpd accepted and asked about
    // Requests for a reload, suspended until the run loop has done it.
    std::vector<std::pair<MHD_Connection *, Pending *>> reloadWaiting;
    bool reloadAsked = false;  // since the loop last looked
    bool resumed = false;      // answers wait for the next run

    // Every waiting request resumed with the answer (none: the server stops).
    void resumeReloads(const HttpReply *answer) {
        for (auto [c, p] : reloadWaiting) {
            if (answer) p->reloaded = std::make_unique<HttpReply>(*answer);
            mhd.resume_connection(c);
        }
        resumed = resumed || !reloadWaiting.empty();
        reloadWaiting.clear();
    }

    Conn *connOf(MHD_Connection *c) const {
        const MHD_ConnectionInfo *i = mhd.get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return i ? static_cast<Conn *>(i->socket_context) : nullptr;
    }

    static void cut(Conn &c) {
        // libmicrohttpd sees the end of the stream and closes the
        // connection itself; the descriptor stays its own until then.
        ::shutdown(c.fd, SHUT_RDWR);
        c.cut = true;
    }

    // Room for one more connection among those that match, limit at most:
    // true when there is, or when the slowest request without an answer
    // under way, begun kEvictAfterUs ago or more, was cut to make it.
    template <class Match>
    bool makeRoom(Match match, unsigned limit) {
        unsigned live = 0;
        Conn *slowest = nullptr;
        for (const auto &c : conns) {
            if (c->cut || !match(*c)) continue;
            ++live;
            if (!c->answering && nowUs - c->sinceUs >= kEvictAfterUs && (!slowest || c->sinceUs < slowest->sinceUs))
                slowest = c.get();
        }
        if (live < limit) return true;
        if (!slowest) return false;
        cut(*slowest);
        return true;
    }

    // Cuts every connection whose request outlived its time; true when any was.
    bool cutOverdue() {
        bool any = false;
        for (const auto &c : conns) {
            if (c->cut || nowUs < c->sinceUs + requestUs) continue;
            // A kept-alive connection that goes quiet after its answers, or
            // one that never sent a request line (a browser opens spares),
            // ends as usual.
            logLine(c->answered || !c->spoke ? LogLevel::Debug : LogLevel::Notice,
                    "HTTP client %s cut: no request and answer within %lld s", peerText(c->addr).c_str(),
                    static_cast<long long>(requestUs / 1000000));
            cut(*c);
            any = true;
        }
        return any;
    }

    int64_t nextCutUs() const {
        int64_t next = INT64_MAX;
        for (const auto &c : conns)
            if (!c->cut) next = std::min(next, c->sinceUs + requestUs);
        return next;
    }
};

namespace {

MHD_Result send(HttpServer::State &st, MHD_Connection *c, const HttpReply &r) {
    MHD_Response *resp =
        mhd.create_response_from_buffer(r.body.size(), const_cast<char *>(r.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!resp) return MHD_NO;
    mhd.add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, r.contentType.c_str());
    mhd.add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    mhd.add_response_header(resp, "X-Content-Type-Options", "nosniff");
    if (r.contentType.starts_with("text/html"))
        mhd.add_response_header(resp, "Content-Security-Policy",
                                "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                                "connect-src 'self'; img-src data:");
    if (r.challenge) mhd.add_response_header(resp, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
    MHD_Result ret = mhd.queue_response(c, static_cast<unsigned>(r.status), resp);
    mhd.destroy_response(resp);
    if (Conn *conn = st.connOf(c); conn && ret == MHD_YES) conn->answering = true;
    return ret;
}

// Called for every connection libmicrohttpd accepted, before it is served:
// the allow-list, then room among its address's connections and among all.
MHD_Result acceptPolicy(void *cls, const sockaddr *addr, socklen_t len) {
    auto &st = *static_cast<HttpServer::State *>(cls);
    ++st.acceptCalls;
    if (!addr || addr->sa_family != AF_INET || len < static_cast<socklen_t>(sizeof(sockaddr_in))) return MHD_NO;
    const uint32_t from = ntohl(reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr);
    if (!st.allow.allows(from)) return MHD_NO;
    if (!st.makeRoom([from](const Conn &c) { return c.addr == from; }, st.perAddress)) {
        logLine(LogLevel::Warning, "HTTP client %s refused: %u connections from its address already",
                peerText(from).c_str(), st.perAddress);
        return MHD_NO;
    }
    if (!st.makeRoom([](const Conn &) { return true; }, kConnectionLimit)) {
        logLine(LogLevel::Warning, "HTTP client %s refused: %u clients already connected", peerText(from).c_str(),
                kConnectionLimit);
        return MHD_NO;
    }
    return MHD_YES;
}

void onConnection(void *cls, MHD_Connection *c, void **socketCtx, MHD_ConnectionNotificationCode what) {
    auto &st = *static_cast<HttpServer::State *>(cls);
    if (what == MHD_CONNECTION_NOTIFY_STARTED) {
        auto conn = std::make_unique<Conn>();
        conn->sinceUs = st.nowUs;
        if (const MHD_ConnectionInfo *i = mhd.get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
            conn->fd = i->connect_fd;
        const MHD_ConnectionInfo *a = mhd.get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        if (a && a->client_addr && a->client_addr->sa_family == AF_INET)
            conn->addr = ntohl(reinterpret_cast<const sockaddr_in *>(a->client_addr)->sin_addr.s_addr);
        *socketCtx = conn.get();
        st.conns.push_back(std::move(conn));
        return;
    }
    auto *conn = static_cast<Conn *>(*socketCtx);
    std::erase_if(st.conns, [conn](const auto &p) { return p.get() == conn; });
    *socketCtx = nullptr;
}

MHD_Result onRequest(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                     const char *upload, size_t *uploadSize, void **conCls) {
    auto &st = *static_cast<HttpServer::State *>(cls);
    auto *pending = static_cast<Pending *>(*conCls);
    HttpRequest rq;
    rq.method = method;
    rq.path = url;
    rq.authorization = mhd.lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    if (!pending) {
        // The head: refuse what may not go on before any body is read.
        if (!st.hosts.answers(mhd.lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST)))
            return send(st, c,
                        jsonError(421,
                                  "this gateway answers only its addresses, localhost, its host name and "
                                  "[HTTP SERVER] Host Names; the Host header named none of them"));
        HttpReply early = st.api.admit(rq, contentLengthOf(c));
        if (early.status != 0) return send(st, c, early);
        *conCls = new Pending{true, false, {}, nullptr};
        return MHD_YES;
    }
    if (*uploadSize) {
        if (pending->body.size() + *uploadSize > kMaxBodyBytes)
            pending->tooLarge = true;
        else
            pending->body.append(upload, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
    }
    if (pending->tooLarge) return send(st, c, jsonError(413, "the request body is over 64 KiB"));
    rq.body = pending->body;
    rq.start = mhd.lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "start");
    rq.count = mhd.lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "count");
    rq.format = mhd.lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "format");
    rq.reg = mhd.lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "register");
    rq.point = mhd.lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "point");
    rq.port = mhd.lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "port");
    rq.slave = mhd.lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "slave");
    rq.since = mhd.lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "since");
    rq.after = mhd.lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "after");
    if (st.api.asksReload(rq)) {
        // Not from inside this callback: the run loop reloads between two
        // rounds, then resumes the request to answer it.
        if (pending->reloaded) {
            ++st.api.served;
            return send(st, c, *pending->reloaded);
        }
        mhd.suspend_connection(c);
        st.reloadWaiting.push_back({c, pending});
        st.reloadAsked = true;
        return MHD_YES;
    }
    // Nothing a request brings about may end the gateway.
    try {
        return send(st, c, st.api.answer(rq));
    } catch (const std::exception &e) {
        logLine(LogLevel::Error, "HTTP %s %s: %s", method, url, e.what());
        return send(st, c, jsonError(500, "the answer could not be made; the gateway's log says why"));
    }
}

// A request line has arrived: the connection is a client's, not a spare.
// Returns the request's context, which the head's handling sets itself.
void *onRequestLine(void *cls, const char *, MHD_Connection *c) {
    if (Conn *conn = static_cast<HttpServer::State *>(cls)->connOf(c)) conn->spoke = true;
    return nullptr;
}

// A request is over (answered, or its connection went): the next one on
// the connection has its full time, counted from now.
void onCompleted(void *cls, MHD_Connection *c, void **conCls, MHD_RequestTerminationCode) {
    auto &st = *static_cast<HttpServer::State *>(cls);
    delete static_cast<Pending *>(*conCls);
    *conCls = nullptr;
    if (Conn *conn = st.connOf(c)) {
        conn->answered = conn->answered || conn->answering;
        conn->answering = false;
        conn->sinceUs = st.nowUs;
    }
}

// libmicrohttpd's own complaints, as the gateway's events.
void onMhdLog(void *, const char *fmt, va_list ap) {
    char line[256];
    std::vsnprintf(line, sizeof line, fmt, ap);
    size_t n = std::strlen(line);
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    // A client's failed handshake is the client's matter, told in words of
    // what usually causes it rather than the TLS library's.
    if (std::strstr(line, "andshake"))
        logLine(LogLevel::Notice,
                "HTTPS: a client's TLS handshake failed (plain HTTP sent to the HTTPS port, a client that does not "
                "trust the certificate, or one that gave up); libmicrohttpd said: %s",
                line);
    else
        logLine(LogLevel::Warning, "HTTP: %s", line);
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

}  // namespace

HttpServer::HttpServer() = default;
HttpServer::~HttpServer() { close(); }

bool HttpServer::replaceToken(const std::string &token) {
    if (!st_) return false;
    hasToken_ = !token.empty();
    return st_->api.replaceToken(token);
}

bool HttpServer::open(const HttpSettings &cfg, const HttpSource &src, std::string &err) {
    if (!loadMhd(err)) return false;
    std::string token;
    if (!readToken(cfg, token, err)) {
        err = "[HTTP SERVER] " + err;
        return false;
    }
    std::string cert, key;
    if (cfg.tls() && !readHttpsFiles(cfg, cert, key, err)) {
        err = "[HTTP SERVER] " + err;
        return false;
    }
    if (cfg.tls() && mhd.is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
        err = "[HTTP SERVER] TLS Cert File is set, but this system's libmicrohttpd has no TLS";
        return false;
    }
    hasToken_ = !token.empty();
    st_ = std::make_unique<State>(src, std::move(token));
    State &st = *st_;
    st.cert = std::move(cert);
    st.key = std::move(key);
    st.allow = cfg.allow;
    st.hosts.set(cfg);
    st.requestUs = cfg.requestTimeoutS * 1000000LL;
    st.perAddress = static_cast<unsigned>(cfg.clientsPerAddress);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(cfg.port));
    inet_pton(AF_INET, cfg.address.c_str(), &addr.sin_addr);
    // Its inactivity timeout is only a backstop, a little longer than
    // Request Timeout: every request is cut at Request Timeout from its
    // start (State::cutOverdue), which tells a slow client; at the same
    // length libmicrohttpd's own close could come first, untold. With HTTPS the
    // certificate and key go in as text, read by readTlsFiles' rules.
    const bool tls = cfg.tls();
    st.daemon = mhd.start_daemon(
        MHD_USE_EPOLL | MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME | (tls ? MHD_USE_TLS : 0),
        static_cast<uint16_t>(cfg.port), acceptPolicy, &st, onRequest, &st, MHD_OPTION_EXTERNAL_LOGGER, onMhdLog,
        nullptr,  // first, or the options before it log to stderr
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&addr), MHD_OPTION_CONNECTION_LIMIT,
        kConnectionLimit + kCutSpare, MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(cfg.requestTimeoutS) + kBackstopS, MHD_OPTION_NOTIFY_COMPLETED, onCompleted, &st,
        MHD_OPTION_NOTIFY_CONNECTION, onConnection, &st, MHD_OPTION_URI_LOG_CALLBACK, onRequestLine, &st,
        tls ? MHD_OPTION_HTTPS_MEM_KEY : MHD_OPTION_END, st.key.c_str(), MHD_OPTION_HTTPS_MEM_CERT, st.cert.c_str(),
        MHD_OPTION_END);
    if (!st.daemon) {
        err = tls ? "cannot serve HTTPS on " + cfg.address + ":" + std::to_string(cfg.port) +
                        " (the port in use or not an address here, or TLS Cert File and TLS Key File not a PEM "
                        "certificate and its key)"
                  : "cannot listen on " + cfg.address + ":" + std::to_string(cfg.port) +
                        " (in use, or not an address here)";
        st_.reset();
        return false;
    }
    tls_ = tls;
    const MHD_DaemonInfo *fd = mhd.get_daemon_info(st.daemon, MHD_DAEMON_INFO_EPOLL_FD);
    const MHD_DaemonInfo *listen = mhd.get_daemon_info(st.daemon, MHD_DAEMON_INFO_LISTEN_FD);
    const MHD_DaemonInfo *port = mhd.get_daemon_info(st.daemon, MHD_DAEMON_INFO_BIND_PORT);
    st.mhdFd = fd ? fd->epoll_fd : -1;
    st.listenFd = listen ? listen->listen_fd : -1;
    port_ = port ? port->port : cfg.port;
    st.pollFd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{EPOLLIN, {}};
    ev.data.u32 = kMhdEvents;
    if (st.mhdFd < 0 || st.listenFd < 0 || st.pollFd < 0 || epoll_ctl(st.pollFd, EPOLL_CTL_ADD, st.mhdFd, &ev) != 0) {
        err = "the HTTP server has no descriptor to poll";
        close();
        return false;
    }
    ev.data.u32 = kListenEvents;
    if (epoll_ctl(st.pollFd, EPOLL_CTL_ADD, st.listenFd, &ev) != 0) {
        err = std::string("the HTTP server cannot watch its listening socket: ") + std::strerror(errno);
        close();
        return false;
    }
    return true;
}

void HttpServer::close() {
    if (st_) st_->resumeReloads(nullptr);  // a suspended connection must not outlive the daemon
    if (st_ && st_->daemon) mhd.stop_daemon(st_->daemon);
    if (st_ && st_->pollFd >= 0) ::close(st_->pollFd);
    st_.reset();
}

bool HttpServer::isOpen() const { return st_ != nullptr; }

size_t HttpServer::addPollFds(pollfd *fds, size_t room, const LoopRound &) {
    if (!st_ || room == 0 || st_->pausedUntilUs) return 0;
    fds[0] = {st_->pollFd, POLLIN, 0};
    return 1;
}

// libmicrohttpd runs when its descriptor is readable, a timeout of its own
// fell due, or a request outlived its time. Its listening socket is watched
// here as well: at its connection limit, or out of descriptors, it takes
// the socket out of its set and puts it back only when it next runs, which
// nothing would bring about once its last connection has gone.
unsigned HttpServer::onPoll(const pollfd *fds, size_t n, const LoopRound &r) {
    if (!st_) return kLoopNothing;
    serve(fds, n, r.nowUs);
    unsigned news = st_->api.takeWritten() ? kLoopWrote : kLoopNothing;
    if (std::exchange(st_->reloadAsked, false)) news |= kLoopReload;
    return news;
}

void HttpServer::reloaded(const ReloadResult &r) {
    if (!st_ || st_->reloadWaiting.empty()) return;
    const HttpReply answer = HttpApi::reloadReply(r);
    st_->resumeReloads(&answer);
}

void HttpServer::serve(const pollfd *fds, size_t n, int64_t nowUs) {
    State &st = *st_;
    st.nowUs = nowUs;
    if (nowUs >= st.api.nextTickUs()) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        st.api.tick(nowUs, ts.tv_sec * 1000000LL + ts.tv_nsec / 1000);
    }
    bool due = std::exchange(st.resumed, false) || st.cutOverdue() || mhdDeadlineUs(nowUs) <= nowUs;
    bool listenReady = false;
    if (n && (fds[0].revents & POLLIN)) {
        epoll_event ev[2];
        int got = epoll_wait(st.pollFd, ev, 2, 0);
        for (int i = 0; i < got; ++i) {
            if (ev[i].data.u32 == kListenEvents)
                listenReady = true;
            else
                due = true;
        }
    }
    if (st.pausedUntilUs && nowUs >= st.pausedUntilUs) {
        st.pausedUntilUs = 0;
        listenReady = due = true;
    }
    if (!due && !listenReady) return;
    const uint64_t asked = st.acceptCalls;
    mhd.run(st.daemon);
    if (!listenReady || st.acceptCalls != asked || !readable(st.listenFd)) return;
    mhd.run(st.daemon);  // the run that puts the socket back, and accepts
    if (st.acceptCalls != asked || !readable(st.listenFd)) return;
    // Still not accepting: its connections' ends (or descriptors freed)
    // will let it; until then look again now and then rather than spin.
    st.pausedUntilUs = nowUs + kPauseUs;
}

int64_t HttpServer::mhdDeadlineUs(int64_t nowUs) const {
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (!st_ || mhd.get_timeout(st_->daemon, &ms) != MHD_YES) return INT64_MAX;
    return nowUs + static_cast<int64_t>(std::min<MHD_UNSIGNED_LONG_LONG>(ms, INT32_MAX)) * 1000;
}

int64_t HttpServer::nextDeadlineUs(int64_t nowUs) const {
    if (!st_) return INT64_MAX;
    if (st_->resumed) return nowUs;
    int64_t next = std::min({mhdDeadlineUs(nowUs), st_->nextCutUs(), st_->api.nextTickUs()});
    return st_->pausedUntilUs ? std::min(next, st_->pausedUntilUs) : next;
}

}  // namespace gw
