// Sparkplug B for the MQTT client: the points as the metrics of one edge
// node and its devices, the session's rules (birth and death certificates,
// bdSeq, seq, rebirth, the primary host's state, historical values) and the
// payload codec. Nothing here talks to a broker or the database: the client
// feeds values and the clock in and sends the messages handed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/mqttcfg.hpp"
#include "state/quality.hpp"

namespace gw::spb {

// The data types used, by their numbers in the payload.
enum class DataType : uint32_t {
    Int16 = 2,
    Int32 = 3,
    Int64 = 4,
    UInt16 = 6,
    UInt32 = 7,
    UInt64 = 8,
    Float = 9,
    Double = 10,
    Boolean = 11,
    String = 12,
};

// A metric's value. Integers keep their bits in u: signed ones sign
// extended to 64 bits, so that the codec can put them in the 32-bit or the
// 64-bit field as the type asks.
struct Value {
    DataType type = DataType::UInt16;
    bool isNull = false;
    uint64_t u = 0;
    double d = 0;
    float f = 0;
    bool b = false;
    std::string s;
    // By the field the type uses: a number never compares or copies text.
    bool operator==(const Value &o) const {
        if (type != o.type || isNull != o.isNull) return false;
        switch (type) {
        case DataType::Float:
            return f == o.f;
        case DataType::Double:
            return d == o.d;
        case DataType::Boolean:
            return b == o.b;
        case DataType::String:
            return s == o.s;
        default:
            return u == o.u;
        }
    }
    void assign(const Value &o) {
        type = o.type, isNull = o.isNull, u = o.u, d = o.d, f = o.f, b = o.b;
        if (type == DataType::String || !s.empty()) s = o.s;
    }
};

// The metric's "Quality" property.
constexpr int32_t kQualityBad = 0, kQualityGood = 192, kQualityStale = 500;

// A point's metric type: the integers as they are, a scaled integer as a
// double, float, bits as booleans, text as a string.
DataType metricType(const MqttPoint &p);
// regs: the point's words() registers in the database's order, swap code applied.
Value metricValue(const MqttPoint &p, const uint16_t *regs);
void metricValue(const MqttPoint &p, const uint16_t *regs, Value &out);
// A written value as the text a set topic takes, so that the same checks
// apply to it (parseSetPayload); false with the reason for a null or a
// value of no scalar type.
bool setText(const Value &v, std::string &text, std::string &why);

// ---- codec ----------------------------------------------------------------

// The flags after the words: a data message's thousand of them are walked
// twice (built, then encoded).
struct MetricOut {
    const std::string *name = nullptr;  // births only
    uint64_t alias = 0;
    uint64_t tsMs = 0;
    const Value *v = nullptr;
    int32_t quality = kQualityGood;
    bool hasAlias = true;
    bool historical = false;
    bool hasQuality = false;
};

struct MetricIn {
    std::string name;
    bool hasName = false;
    uint64_t alias = 0;
    bool hasAlias = false;
    bool hasValue = false;
    Value v;
    uint64_t tsMs = 0;
    bool historical = false;
    bool hasQuality = false;
    int32_t quality = kQualityGood;
};

struct PayloadIn {
    uint64_t tsMs = 0;
    bool hasSeq = false;
    uint64_t seq = 0;
    std::vector<MetricIn> metrics;
};

// Opens the protobuf library, the first time; false with the reason.
bool codecLoad(std::string &err);
// seq: nullptr for a payload without one (the death certificates).
bool encode(uint64_t tsMs, const uint64_t *seq, const MetricOut *m, size_t n, std::vector<uint8_t> &out);
bool decode(const void *data, size_t n, PayloadIn &out, std::string &why);
// Whether this build has the codec (MBGATEWAY_SPARKPLUG).
bool builtIn();

// ---- session ---------------------------------------------------------------

struct MetricDef {
    std::string name;
    int device = -1;  // index into the devices; -1: the node's own
    DataType type = DataType::UInt16;
    bool rw = false;
};

struct Message {
    std::string topic;
    std::vector<uint8_t> payload;
};

// What a command from the host asks of the client.
struct Command {
    enum Kind { Write, NextServer } kind = Write;
    size_t metric = 0;
    Value v;
    bool retained = false;
};

// bdSeq of the last connection, kept in a file so that a restarted gateway
// goes on from it; -1 when there is none (or no file).
int loadBdSeq(const std::string &path);
bool saveBdSeq(const std::string &path, int bdSeq, std::string &why);

class Session {
public:
    static constexpr size_t kHistoryMax = 100000;  // changes kept while not publishing

    Session(std::string group, std::string node, std::string primaryHost, std::vector<MetricDef> metrics,
            std::vector<std::string> devices);

    // The metrics' aliases: stable while their names stay.
    uint64_t alias(size_t metric) const { return alias_[metric]; }
    size_t metricCount() const { return defs_.size(); }

    // Before every connection attempt: the next bdSeq (lastBdSeq + 1, mod
    // 256) and the will, NDEATH with it.
    int nextBdSeq(int lastBdSeq);
    int bdSeq() const { return bdSeq_; }
    const std::string &deathTopic() const { return deathTopic_; }
    std::vector<uint8_t> death(uint64_t nowMs) const;
    // The topics to subscribe to once connected.
    std::vector<std::string> subscriptions() const;

    void connected(uint64_t nowMs);
    void disconnected();
    // A message from the broker; commands for the client are appended.
    void onMessage(std::string_view topic, const void *payload, size_t n, bool retained, uint64_t nowMs,
                   std::vector<Command> &commands, std::string &err);

    // The latest value of a metric and when it changed. A change while the
    // session cannot publish is kept as a historical value unless keep is
    // false (the client's buffer keeps it).
    void set(size_t metric, const Value &v, uint64_t tsMs, bool keep = true);
    // A value of the past (from the client's buffer), sent as historical
    // after the births.
    void history(size_t metric, const Value &v, uint64_t tsMs);
    // Published at the next flush even when equal (a period's publish).
    void touch(size_t metric);
    void setQuality(size_t metric, int32_t quality);
    void setDeviceAlive(size_t device, bool alive, uint64_t nowMs);
    void rebirth(uint64_t nowMs);
    // Takes over a session of other metrics (a new layout): bdSeq, the
    // connection and the host's state, and the values and kept changes of
    // the metrics of the same name; births follow at the next flush.
    void adopt(const Session &old);

    // Births when due, the changes since the last flush, deaths of devices.
    void flush(uint64_t nowMs);
    std::vector<Message> &out() { return out_; }

    bool publishing() const { return connected_ && hostOnline_ && born_; }
    bool hostOnline() const { return hostOnline_; }
    unsigned long historyDropped() const { return historyDropped_; }
    size_t historyDepth() const { return history_.size(); }

private:
    struct Past {
        size_t metric;
        Value v;
        uint64_t tsMs;
    };
    std::string topic(const char *type, int device) const;
    std::string keyOf(size_t metric) const;
    void births(uint64_t nowMs);
    void deviceBirth(size_t d, uint64_t nowMs);
    void emit(const char *type, int device, uint64_t nowMs, const std::vector<MetricOut> &m);
    void emitHistory();
    bool mayPublish() const { return connected_ && hostOnline_; }
    void keepPast(size_t metric, const Value &v, uint64_t tsMs);
    bool writeFor(int device, const MetricIn &in, bool retained, std::vector<Command> &commands, std::string &err);

    std::string group_, node_, host_;
    std::vector<MetricDef> defs_;
    std::vector<int> device_;  // defs_[i].device, for the walk of each flush
    std::vector<std::string> devices_;
    std::vector<uint64_t> alias_;
    std::vector<Value> value_;
    std::vector<uint64_t> ts_;
    std::vector<int32_t> quality_, sentQuality_;  // now, and as the host last heard it
    std::vector<char> dirty_;
    size_t dirtyCount_ = 0;
    void markDirty(size_t i) { dirtyCount_ += !dirty_[i], dirty_[i] = 1; }
    void clean(size_t i) { dirtyCount_ -= dirty_[i], dirty_[i] = 0; }
    std::vector<char> deviceAlive_, deviceBorn_;
    std::deque<Past> history_;
    unsigned long historyDropped_ = 0;
    std::string deathTopic_;
    std::string rebirthName_ = "Node Control/Rebirth", nextServerName_ = "Node Control/Next Server";
    std::string bdSeqName_ = "bdSeq";
    uint64_t rebirthAlias_ = 0, nextServerAlias_ = 0;
    int bdSeq_ = 0;
    uint64_t seq_ = 0;
    bool connected_ = false, hostOnline_ = true, born_ = false, everBorn_ = false;
    std::vector<Message> out_;
    std::vector<std::vector<MetricOut>> per_;  // flush's data messages, node's first
};

// ---- the client's edge node -------------------------------------------------

// Which device each point belongs to: the slave whose master command
// stores the point's registers or bits (as the data quality tells), or the
// node itself (-1).
struct DeviceMap {
    struct Device {
        std::string name;  // "port<N>-slave<A>"
        int port = 0, node = 0;
        bool operator==(const Device &) const = default;
    };
    std::vector<Device> devices;
    std::vector<int> deviceOf;  // per point
    bool operator==(const DeviceMap &) const = default;
};
DeviceMap mapDevices(const std::vector<DataQuality> &points);

// A block's state as the metric's Quality property: good, stale, or bad
// while it was never read.
int32_t qualityOf(BlockState s);

// The session fed from the client's scan and the master ports' records;
// what it hands out goes to the broker as it is.
class EdgeNode {
public:
    // Opens the codec and lays the metrics out; false with the reason.
    bool start(const MqttSettings &s, std::string &err);
    // Each point's data quality and its slave's state: the devices, their
    // births and deaths, the metrics' quality. A change of the devices lays
    // the metrics out again.
    void follow(const std::vector<DataQuality> &points, const Quality &q, uint64_t nowMs);
    // New points while connected: a new layout and a rebirth.
    void update(const MqttSettings &s);

    // Before each connection attempt: the will with the next bdSeq, which
    // is kept in the bdSeq file. err: why it could not be kept ("" when it was).
    Message will(uint64_t nowMs, std::string &err);
    Message death(uint64_t nowMs) const { return {session_->deathTopic(), session_->death(nowMs)}; }
    std::vector<std::string> subscriptions() const { return session_->subscriptions(); }
    void connected(uint64_t nowMs) { session_->connected(nowMs); }
    void disconnected() { session_->disconnected(); }

    // p: the point (the client's, whose lines the scan has at hand); regs:
    // its registers, swap code applied. period: a period's publish, sent
    // even when the value is the same. keep: see Session::set.
    void scanned(size_t point, const MqttPoint &p, const uint16_t *regs, uint64_t tsMs, bool period, bool keep = true);
    void history(size_t point, const uint16_t *regs, uint64_t tsMs);
    // Births when due, then what changed.
    void flush(uint64_t nowMs) { session_->flush(nowMs); }
    std::vector<Message> &out() { return session_->out(); }
    void onMessage(std::string_view topic, const void *payload, size_t n, bool retained, uint64_t nowMs,
                   std::vector<Command> &commands, std::string &err) {
        session_->onMessage(topic, payload, n, retained, nowMs, commands, err);
    }
    bool publishing() const { return session_->publishing(); }
    const Session &session() const { return *session_; }

private:
    void layout();

    MqttSettings s_;
    DeviceMap map_;
    std::unique_ptr<Session> session_;
    int lastBdSeq_ = -1;
    Value scratch_;  // the scan's value, reused
};

}  // namespace gw::spb
