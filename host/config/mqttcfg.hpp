// The MQTT client's settings and its points: the [MQTT] keys, the
// [MQTT PUBLISH] lines, and how a point's registers become payload text and a
// payload becomes registers. Nothing here talks to a broker or the database:
// registers come in and go out in the database's own order (the client
// applies a point's swap code on the way).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

struct Problem;
class ConfigText;

enum class PointType { U16, S16, U32, S32, Float, Bit, Coil, Str };
enum class PublishMode { Change, Period, Both };

// The longest payload a write may carry, and so the longest text point.
constexpr size_t kMaxSetPayload = 64;
constexpr int kMaxTextRegisters = static_cast<int>(kMaxSetPayload / 2);

// What the scan reads of every point each round comes first: a cache line
// a point, the topic after it.
struct MqttPoint {
    int reg = 0;  // register; for a coil the bit number of the bit table
    PointType type = PointType::U16;
    int swap = 0;  // 32-bit types: the library's swap code 0..3
    // str.N: Modbus text holds its first character in a register's high
    // byte; str.N:swap is for devices that store the low byte first.
    bool textLowFirst = false;
    int arg = 0;  // bit.N: N; str.N: N
    double scale = 1;
    PublishMode mode = PublishMode::Change;
    int periodMs = 1000;
    int decimals = 0;  // of the scale, for the published text
    bool rw = false;
    int line = 0;
    std::string topic;  // below the base topic

    // Registers the point reads, starting at firstRegister(). Inline: the
    // scan asks each point every round.
    int words() const {
        return type == PointType::U32 || type == PointType::S32 || type == PointType::Float ? 2
               : type == PointType::Str                                                     ? arg
                                                                                            : 1;
    }
    int firstRegister() const { return type == PointType::Coil ? reg / 16 : reg; }
    // The bit a bit point uses in its register; -1 for the others.
    int bitInWord() const { return type == PointType::Bit ? arg : type == PointType::Coil ? reg % 16 : -1; }
};

// One entry of `Broker : a, b:1884, [::1]`.
struct MqttBroker {
    std::string host;
    int port = 0;  // 0: the Port key's
    bool operator==(const MqttBroker &) const = default;
};

// The buffer's bounds, the rows' and the reader's.
constexpr int64_t kBufferValuesDefault = 1000000, kBufferValuesMin = 100, kBufferValuesMax = 100000000;
constexpr int kReconnectMaxDefault = 10;

struct MqttSettings {
    bool configured = false;                            // an [MQTT] section is there
    std::string broker = "127.0.0.1";                   // the first of brokers
    int port = 0;                                       // 0: 1883, or 8883 with TLS
    std::vector<MqttBroker> brokers{{"127.0.0.1", 0}};  // tried in turn
    // Store and forward: "" keeps nothing while the broker is away. By
    // default a file under the service's state directory when the service
    // manager names one ($STATE_DIRECTORY).
    std::string bufferFile;
    int64_t bufferValues = kBufferValuesDefault;  // values kept at most; the oldest go first
    int bufferSyncS = 1;                          // seconds between writes to the disk
    int reconnectMaxS = kReconnectMaxDefault;     // the longest wait between attempts
    int replayRate = 30000;                       // kept values sent a second at most, after the live ones
    std::string clientId;                         // default mbgateway-<hostname>
    std::string baseTopic;                        // default mbgateway/<hostname>
    int keepAliveS = 30;
    int qos = 1;
    std::string username;
    std::string passwordFile;
    std::string password;  // read from passwordFile; never printed
    std::string caFile, certFile, keyFile;
    // What the TLS files held when read: a reload that finds them replaced
    // restarts the client, as a change of the section does.
    uint64_t tlsFilesStamp = 0;
    bool cleanSession = true;
    bool json = false;       // Payload : json
    bool discovery = false;  // Home Assistant Discovery
    int scanMs = 100;        // how often the database is compared without a hint
    // A retained set message comes again at every (re)connect; taken only
    // when asked for.
    bool acceptRetainedSet = false;
    std::vector<MqttPoint> points;
    // Payload : sparkplug: the points as the metrics of a Sparkplug B edge
    // node (mqtt/sparkplug.hpp). bdSeqFile keeps the death certificate's
    // number across restarts ("": starts from 0 at each start).
    bool sparkplug = false;
    std::string groupId, edgeNodeId, primaryHostId, bdSeqFile;

    bool tls() const { return !caFile.empty(); }
    int brokerPort() const { return brokerPort(brokers.empty() ? MqttBroker{} : brokers[0]); }
    int brokerPort(const MqttBroker &b) const { return b.port ? b.port : port ? port : tls() ? 8883 : 1883; }
    // Some broker is given by name: looked up before each connection attempt.
    bool brokerIsName() const;
    // "a:1883, b:1884, [::1]:1883"
    std::string brokerList() const;
};

// The Broker key's text: entries separated by commas, each a host name, an
// IPv4 address or an IPv6 address (in brackets when a port follows), with an
// optional :port. False with the reason.
bool parseBrokerList(std::string_view text, std::vector<MqttBroker> &out, std::string &why);

// Whether this build keeps changes while the broker is away (MBGATEWAY_SQLITE).
bool mqttBufferBuiltIn();

// What is kept while the broker is away and how long a reconnect waits, in
// one line for --check and the start.
std::string mqttBufferLine(const MqttSettings &s);

// What the connection is made with: a change of any of it restarts the
// client; the rest (points, payload form, discovery, scan period, retained
// sets) changes in place.
bool sameMqttConnection(const MqttSettings &a, const MqttSettings &b);

// An IPv4 or IPv6 address in numbers.
bool isNumericHost(std::string_view text);

// Whether this build has the MQTT client (MBGATEWAY_MQTT).
bool mqttBuiltIn();
// Whether it speaks Sparkplug B (MBGATEWAY_SPARKPLUG).
bool sparkplugBuiltIn();

// Reads [MQTT] and [MQTT PUBLISH]; registers is the database size. Problems
// are appended; a point line in error is left out.
void readMqtt(const ConfigText &cfg, int registers, MqttSettings &out, std::vector<Problem> &problems);

// One [MQTT PUBLISH] line; false with the reason in why.
bool parsePoint(std::string_view line, int registers, MqttPoint &out, std::string &why);

// A topic level text that may stand in a published topic: not empty, no
// wildcard, no NUL, no leading or trailing '/'.
bool topicUsable(std::string_view topic, std::string &why);

// Reads the password file, refusing one that others may read; false with
// the reason in why (which never holds the password).
bool readPasswordFile(const std::string &path, std::string &password, std::string &why);
// A fingerprint of what the files hold (each path, empty ones too).
uint64_t filesStamp(std::initializer_list<std::string_view> paths);

// The point's value as payload text ("23.5", "1", "text"), or with json the
// object {"value":...,"ts":ms}. regs holds words() registers in the
// database's order, swap code already applied. Returns the length.
// quality, when given, goes into the json object ("good", "stale",
// "never_read").
size_t formatValue(const MqttPoint &p, const uint16_t *regs, bool json, int64_t unixMs, char *out, size_t size,
                   const char *quality = nullptr);

// What a write payload comes to: the registers to store (in the database's
// order, before the swap code), or for bit types the bit's new state.
struct SetValue {
    uint16_t regs[kMaxTextRegisters] = {};
    int count = 0;
    bool bit = false;
};

// s as a JSON string, quotes included.
std::string jsonString(std::string_view s);

// Parses and range-checks a write; false with one line saying why.
bool parseSetPayload(const MqttPoint &p, std::string_view payload, SetValue &out, std::string &why);

// Home Assistant discovery of a point: what it is announced as ("sensor";
// "number", "switch" or "text" for a point that takes writes;
// "binary_sensor" for a bit read only) and its retained config.
struct DiscoveryContext {
    std::string_view node;         // the client's object id
    std::string_view id;           // the point's object id
    std::string_view stateTopic;   // the point's full topic; writes go to <it>/set
    std::string_view statusTopic;  // the gateway's online/offline
    std::string_view deviceTopic;  // the availability of the slave feeding it ("": none)
    bool json = false;
};
std::string_view discoveryComponent(const MqttPoint &p);
std::string discoveryConfig(const MqttPoint &p, const DiscoveryContext &c);

// Text for the settings print and the console.
std::string describePoint(const MqttPoint &p);

}  // namespace gw
