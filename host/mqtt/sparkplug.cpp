/*
 * Turns register values into typed metrics and queues the node's and its devices' Sparkplug B
 * messages for sending. EdgeNode reads the settings and registers and drives a Session, in which a
 * point's index is also its metric index in several parallel vectors. Each connection attempt
 * starts with will(), which fixes the number that the will and the births share; connected()
 * follows, and flush() then sends births before any data. Between flushes, values, qualities and
 * device states are only recorded or marked dirty, save that a device going down or coming up
 * while publishing queues its message at once. Incoming commands come back as a list for the
 * caller to carry out.
 */
#include "mqtt/sparkplug.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <climits>
#include <cstdint>

#include "base/regvalues.hpp"

namespace gw::spb {

namespace {

constexpr std::string_view kNamespace = "spBv1.0";

// The multiplication wraps modulo 2^32, as FNV-1a needs, and the unsigned char keeps bytes above
// 0x7F from being sign-extended before the xor. A change here would change the aliases made from
// the names.
uint32_t fnv1a(std::string_view s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
}

// Conversion is modulo 2^64, so -1 becomes 0xFFFFFFFFFFFFFFFF; setText() casts it back for the
// signed types.
uint64_t signExtended(int64_t v) { return static_cast<uint64_t>(v); }

bool isSigned(DataType t) { return t == DataType::Int16 || t == DataType::Int32 || t == DataType::Int64; }

// A value of the host's STATE topic: the JSON object {"online":true,...}
// on spBv1.0/STATE/<host>, or ONLINE / OFFLINE on STATE/<host> of the older
// form. -1 when it says neither.
int hostStateOf(std::string_view payload) {
    if (payload == "ONLINE") return 1;
    if (payload == "OFFLINE") return 0;
    // The key is looked for as text, so other members may stand before or after it; the value is
    // what follows the next colon.
    size_t at = payload.find("\"online\"");
    if (at == std::string_view::npos) return -1;
    at = payload.find(':', at);
    if (at == std::string_view::npos) return -1;
    std::string_view rest = payload.substr(at + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // substr() clamps to what is left, so a payload cut short compares unequal and falls through
    // to -1.
    if (rest.substr(0, 4) == "true") return 1;
    if (rest.substr(0, 5) == "false") return 0;
    return -1;
}

}  // namespace

// The type follows from the settings alone, never from a reading, so births and later data agree
// on it. A scaled integer is a Double because the product can have a fraction: register 235 at
// scale 0.1 is 23.5.
DataType metricType(const MqttPoint &p) {
    if (p.scale != 1) return DataType::Double;
    switch (p.type) {
    case PointType::U16:
        return DataType::UInt16;
    case PointType::S16:
        return DataType::Int16;
    case PointType::U32:
        return DataType::UInt32;
    case PointType::S32:
        return DataType::Int32;
    case PointType::Float:
        return DataType::Float;
    case PointType::Str:
        return DataType::String;
    default:
        return DataType::Boolean;
    }
}

Value metricValue(const MqttPoint &p, const uint16_t *regs) {
    Value v;
    metricValue(p, regs, v);
    return v;
}

// A text point's characters up to the first NUL. Apart: the numbers' path
// then pays nothing for the string's handling.
static void textOf(const MqttPoint &p, const uint16_t *regs, std::string &s) {
    s.clear();
    // Registers hold two characters each. With 0x4142 the shifts 8, 0 give "AB"; with textLowFirst
    // they are 0, 8 and give "BA". regs must hold p.arg registers.
    const int first = p.textLowFirst ? 0 : 8;
    for (int i = 0; i < p.arg; ++i)
        for (int shift : {first, 8 - first}) {
            char c = static_cast<char>(regs[i] >> shift & 0xFF);
            if (c == '\0') return;
            s += c;
        }
}

// Fills a Value that callers reuse from point to point, so text left by an earlier point is
// cleared unless this one is text too, where textOf() clears it and can use the same storage
// again.
void metricValue(const MqttPoint &p, const uint16_t *regs, Value &v) {
    v.type = metricType(p);
    v.isNull = false;
    int64_t whole = 0;
    if (p.type != PointType::Str) v.s.clear();
    switch (p.type) {
    case PointType::U16:
        whole = regs[0];
        break;
    case PointType::S16:
        // The cast carries the sign into the 64-bit whole: 0xFF9C is -100 here, not 65436.
        whole = static_cast<int16_t>(regs[0]);
        break;
    case PointType::U32:
        whole = u32FromRegs(regs);
        break;
    case PointType::S32:
        whole = static_cast<int32_t>(u32FromRegs(regs));
        break;
    case PointType::Float:
        v.f = floatFromRegs(regs);
        return;
    case PointType::Str:
        return textOf(p, regs, v.s);
    default:
        v.b = (regs[0] >> p.bitInWord()) & 1;
        return;
    }
    // Only the integer types get this far. With -100 in whole, a scale of 0.5 stores -50.0 in d;
    // without a scale u holds 2^64 - 100, the sign-extended form.
    if (v.type == DataType::Double)
        v.d = static_cast<double>(whole) * p.scale;
    else
        v.u = signExtended(whole);
}

// Gives the text for a write to a point. On false, why says the reason and text is left as it was.
bool setText(const Value &v, std::string &text, std::string &why) {
    if (v.isNull) return why = "a null value is not written", false;
    char b[64];
    std::to_chars_result r{};
    switch (v.type) {
    case DataType::Boolean:
        text = v.b ? "1" : "0";
        return true;
    case DataType::String:
        text = v.s;
        return true;
    case DataType::Float:
        // to_chars() writes the shortest digits that read back as the same float, without regard
        // to the locale: 0.1f gives "0.1", where widening it to double first would show the
        // float's rounding error.
        r = std::to_chars(b, b + sizeof b, v.f);
        break;
    case DataType::Double:
        r = std::to_chars(b, b + sizeof b, v.d);
        break;
    case DataType::Int16:
    case DataType::Int32:
    case DataType::Int64:
    case DataType::UInt16:
    case DataType::UInt32:
    case DataType::UInt64:
        r = isSigned(v.type) ? std::to_chars(b, b + sizeof b, static_cast<int64_t>(v.u))
                             : std::to_chars(b, b + sizeof b, v.u);
        break;
    default:
        return why = "data type " + std::to_string(static_cast<uint32_t>(v.type)) + " is not written", false;
    }
    text.assign(b, r.ptr);
    return true;
}

// Gives -1 when the file is missing, empty, not a number or outside 0 to 255, and nextBdSeq() then
// begins at 0. Parsing stops at the newline that saveBdSeq() writes.
int loadBdSeq(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char b[16] = {};
    ssize_t n = ::read(fd, b, sizeof b - 1);
    ::close(fd);
    int v = -1;
    if (n <= 0) return -1;
    auto r = std::from_chars(b, b + n, v);
    return r.ec == std::errc() && v >= 0 && v <= 255 ? v : -1;
}

// Written aside and renamed over, so that a crash leaves the old number or
// the new, never a torn one. No fsync: it runs in the run loop before each
// connection attempt, and a sync on a busy disk can stall it for seconds; a
// power cut that loses the rename only makes the next start reuse a number,
// while each session's will and birth still agree.
bool saveBdSeq(const std::string &path, int bdSeq, std::string &why) {
    // The new file lies beside the old one, since rename() works only within one filesystem.
    std::string tmp = path + ".new", text = std::to_string(bdSeq) + "\n";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Saved before close(), which can overwrite errno.
    int e = errno;
    if (fd >= 0) ::close(fd);
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false, e = errno;
    if (!ok) why = path + ": " + std::strerror(e);
    return ok;
}

Session::Session(std::string group, std::string node, std::string primaryHost, std::vector<MetricDef> metrics,
                 std::vector<std::string> devices)
    : group_(std::move(group)),
      node_(std::move(node)),
      host_(std::move(primaryHost)),
      defs_(std::move(metrics)),
      devices_(std::move(devices)) {
    // Aliases from the names, so that a metric keeps its alias across
    // restarts and reloads; a collision moves the later one on.
    std::unordered_set<uint64_t> taken;
    // Steps on from a taken alias or from 0 until one is free, wrapping within 32 bits. Two names
    // that both hash to 7 get 7 and 8, in the order they are picked.
    auto pick = [&](std::string_view key) {
        uint64_t a = fnv1a(key);
        while (a == 0 || !taken.insert(a).second) a = (a + 1) & 0xFFFFFFFFu;
        return a;
    };
    // The two control metrics pick first, so no point's name can push them off their aliases.
    rebirthAlias_ = pick(rebirthName_);
    nextServerAlias_ = pick(nextServerName_);
    for (size_t i = 0; i < defs_.size(); ++i) alias_.push_back(pick(keyOf(i)));
    value_.resize(defs_.size());
    for (size_t i = 0; i < defs_.size(); ++i) value_[i].type = defs_[i].type;
    ts_.assign(defs_.size(), 0);
    quality_.assign(defs_.size(), kQualityGood);
    sentQuality_ = quality_;
    dirty_.assign(defs_.size(), 0);
    for (const MetricDef &d : defs_) device_.push_back(d.device);
    deviceAlive_.assign(devices_.size(), 1);
    deviceBorn_.assign(devices_.size(), 0);
    deathTopic_ = topic("NDEATH", -1);
}

// The device name is part of the key because two devices may each have a metric of the same name:
// "port1-slave3/temp" and "port1-slave5/temp" are different metrics.
std::string Session::keyOf(size_t i) const {
    const MetricDef &d = defs_[i];
    return d.device < 0 ? d.name : devices_[static_cast<size_t>(d.device)] + "/" + d.name;
}

// Carries a running session over to a new set of metrics, matched by key and not by index, since
// indexes shift when points are added or moved. born_ is cleared because the host knows only the
// old set; the next births announce the new one.
void Session::adopt(const Session &old) {
    bdSeq_ = old.bdSeq_;
    connected_ = old.connected_;
    hostOnline_ = old.hostOnline_;
    everBorn_ = old.everBorn_;
    born_ = false;
    std::unordered_map<std::string, size_t> at;
    for (size_t i = 0; i < defs_.size(); ++i) at.emplace(keyOf(i), i);
    // Maps each old index to its new one. SIZE_MAX marks a metric that is gone or has changed
    // type; its value and its kept history are left behind, as they no longer fit a metric
    // announced to the host.
    std::vector<size_t> to(old.defs_.size(), SIZE_MAX);
    for (size_t j = 0; j < old.defs_.size(); ++j) {
        auto it = at.find(old.keyOf(j));
        if (it == at.end() || defs_[it->second].type != old.defs_[j].type) continue;
        to[j] = it->second;
        value_[it->second] = old.value_[j];
        ts_[it->second] = old.ts_[j];
        quality_[it->second] = old.quality_[j];
    }
    for (const Past &p : old.history_)
        if (to[p.metric] != SIZE_MAX) history_.push_back({to[p.metric], p.v, p.tsMs});
    historyDropped_ = old.historyDropped_;
}

std::string Session::topic(const char *type, int device) const {
    std::string t = std::string(kNamespace) + "/" + group_ + "/" + type + "/" + node_;
    if (device >= 0) t += "/" + devices_[static_cast<size_t>(device)];
    return t;
}

// The number wraps from 255 to 0, and -1, no number known, also gives 0. Call it once per
// connection attempt and before death(), because births() repeats the same bdSeq_ and the host
// pairs a will with its birth by it.
int Session::nextBdSeq(int lastBdSeq) {
    bdSeq_ = lastBdSeq < 0 ? 0 : (lastBdSeq + 1) % 256;
    return bdSeq_;
}

std::vector<uint8_t> Session::death(uint64_t nowMs) const {
    Value v;
    v.type = DataType::UInt64;
    v.u = static_cast<uint64_t>(bdSeq_);
    MetricOut m;
    m.name = &bdSeqName_;
    m.hasAlias = false;
    m.tsMs = nowMs;
    m.v = &v;
    std::vector<uint8_t> out;
    // The null sequence pointer leaves the number out: the will is handed over before the
    // connection exists, so it has no place in the order that births() starts at 0.
    encode(nowMs, nullptr, &m, 1, out);
    return out;
}

std::vector<std::string> Session::subscriptions() const {
    std::vector<std::string> t = {topic("NCMD", -1), std::string(kNamespace) + "/" + group_ + "/DCMD/" + node_ + "/+"};
    if (!host_.empty()) {
        t.push_back(std::string(kNamespace) + "/STATE/" + host_);
        t.push_back("STATE/" + host_);
    }
    return t;
}

void Session::connected(uint64_t) {
    connected_ = true;
    born_ = false;
    hostOnline_ = host_.empty();  // with a primary host: once its STATE says online
}

// Values, dirty marks and history stay, to be sent on the next connection; the devices must be
// born again there.
void Session::disconnected() {
    connected_ = false;
    born_ = false;
    std::fill(deviceBorn_.begin(), deviceBorn_.end(), 0);
}

// The history is bounded: at kHistoryMax the oldest change gives way to the new one and is
// counted.
void Session::keepPast(size_t metric, const Value &v, uint64_t tsMs) {
    if (history_.size() >= kHistoryMax) {
        history_.pop_front();
        ++historyDropped_;
    }
    history_.push_back({metric, v, tsMs});
}

void Session::set(size_t metric, const Value &v, uint64_t tsMs, bool keep) {
    // A timestamp of 0 means no reading yet, so a first value goes through even when it equals the
    // default, such as 0 in a fresh metric.
    if (value_[metric] == v && ts_[metric] != 0) return;
    // Before the first birth the host has seen nothing: the birth tells all.
    if (keep && !publishing() && everBorn_) keepPast(metric, v, tsMs);
    value_[metric].assign(v);
    ts_[metric] = tsMs;
    markDirty(metric);
}

// Adds a past value without touching the current one, and without set()'s test for whether the
// session is publishing.
void Session::history(size_t metric, const Value &v, uint64_t tsMs) { keepPast(metric, v, tsMs); }

void Session::touch(size_t metric) { markDirty(metric); }

void Session::setQuality(size_t metric, int32_t quality) {
    if (quality_[metric] == quality) return;
    quality_[metric] = quality;
    markDirty(metric);
}

// The state is recorded even while not publishing, since births() reads it to decide which devices
// to announce.
void Session::setDeviceAlive(size_t device, bool alive, uint64_t nowMs) {
    if (deviceAlive_[device] == alive) return;
    deviceAlive_[device] = alive;
    if (!publishing()) return;
    if (alive) return deviceBirth(device, nowMs);
    // A death is sent only for a device whose birth went out on this connection.
    if (!deviceBorn_[device]) return;
    deviceBorn_[device] = 0;
    emit("DDEATH", static_cast<int>(device), nowMs, {});
}

// Only clears the mark, so several requests before the next flush() lead to one set of births.
void Session::rebirth(uint64_t) { born_ = false; }

// Takes the next sequence number, 0 to 255 and round again, so messages must leave out_ in the
// order they were queued. The entries of m point at values elsewhere, which must stay in place
// until encode() returns.
void Session::emit(const char *type, int device, uint64_t nowMs, const std::vector<MetricOut> &m) {
    Message &msg = out_.emplace_back();
    msg.topic = topic(type, device);
    uint64_t seq = seq_;
    seq_ = (seq_ + 1) % 256;
    encode(nowMs, &seq, m.data(), m.size(), msg.payload);
}

// A birth names every metric with its alias, type and current value; a
// metric whose quality is not good says so.
static MetricOut birthMetric(const std::string &name, uint64_t alias, uint64_t ts, const Value &v, int32_t q) {
    MetricOut m;
    m.name = &name;
    m.alias = alias;
    m.tsMs = ts;
    m.v = &v;
    m.hasQuality = q != kQualityGood;
    m.quality = q;
    return m;
}

void Session::births(uint64_t nowMs) {
    static const Value kFalse = [] {
        Value v;
        v.type = DataType::Boolean;
        return v;
    }();
    Value bd;
    bd.type = DataType::UInt64;
    bd.u = static_cast<uint64_t>(bdSeq_);
    std::vector<MetricOut> m;
    MetricOut b = birthMetric(bdSeqName_, 0, nowMs, bd, kQualityGood);
    b.hasAlias = false;
    m.push_back(b);
    m.push_back(birthMetric(rebirthName_, rebirthAlias_, nowMs, kFalse, kQualityGood));
    m.push_back(birthMetric(nextServerName_, nextServerAlias_, nowMs, kFalse, kQualityGood));
    for (size_t i = 0; i < defs_.size(); ++i) {
        if (defs_[i].device >= 0) continue;
        // A metric not read yet has timestamp 0 and is announced with the present time instead.
        m.push_back(birthMetric(defs_[i].name, alias_[i], ts_[i] ? ts_[i] : nowMs, value_[i], quality_[i]));
        sentQuality_[i] = quality_[i];
        clean(i);
    }
    // The node's birth restarts the count, so this must come before emit(). With two devices
    // alive, NBIRTH carries 0, the DBIRTHs 1 and 2, and the first data message 3.
    seq_ = 0;
    emit("NBIRTH", -1, nowMs, m);
    born_ = everBorn_ = true;
    for (size_t d = 0; d < devices_.size(); ++d) {
        // A device that is down stays unborn, and flush() then holds its metrics back.
        deviceBorn_[d] = 0;
        if (deviceAlive_[d]) deviceBirth(d, nowMs);
    }
    emitHistory();
}

// Used by births() and when a device comes back. The metrics it names become clean, so the next
// flush() does not repeat them as data.
void Session::deviceBirth(size_t d, uint64_t nowMs) {
    std::vector<MetricOut> m;
    for (size_t i = 0; i < defs_.size(); ++i) {
        if (defs_[i].device != static_cast<int>(d)) continue;
        m.push_back(birthMetric(defs_[i].name, alias_[i], ts_[i] ? ts_[i] : nowMs, value_[i], quality_[i]));
        sentQuality_[i] = quality_[i];
        clean(i);
    }
    emit("DBIRTH", static_cast<int>(d), nowMs, m);
    deviceBorn_[d] = 1;
}

// The changes kept while not publishing, oldest first, flagged historical,
// in data messages of their node or device after the births.
void Session::emitHistory() {
    constexpr size_t kPerMessage = 500;
    while (!history_.empty()) {
        std::vector<MetricOut> m;
        const int device = defs_[history_.front().metric].device;
        uint64_t last = 0;
        // A message takes a run of entries of one device and ends where the device changes, which
        // keeps the order across devices. A run of 1200 goes out as 500, 500 and 200.
        for (auto it = history_.begin(); it != history_.end() && m.size() < kPerMessage; ++it) {
            if (defs_[it->metric].device != device) break;
            MetricOut o;
            o.alias = alias_[it->metric];
            o.tsMs = last = it->tsMs;
            o.v = &it->v;
            o.historical = true;
            m.push_back(o);
        }
        const size_t n = m.size();
        if (device < 0 || deviceBorn_[static_cast<size_t>(device)])
            emit(device < 0 ? "NDATA" : "DDATA", device, last, m);
        // Erased only after emit(), because the metrics in m point into these entries.
        history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

void Session::flush(uint64_t nowMs) {
    if (!mayPublish()) return;
    // Births carry every current value of the node and its live devices, so no data message is
    // needed in the same call.
    if (!born_) return births(nowMs);
    emitHistory();
    if (dirtyCount_ == 0) return;  // a scan that found no change costs no walk over the metrics
    // One data message for the node and one per device, of what changed.
    std::vector<std::vector<MetricOut>> &per = per_;  // kept: a steady stream allocates nothing
    per.resize(devices_.size() + 1);
    for (auto &p : per) p.clear();
    for (size_t i = 0; i < defs_.size(); ++i) {
        if (!dirty_[i]) continue;
        const int d = device_[i];
        if (d >= 0 && !deviceBorn_[static_cast<size_t>(d)]) continue;  // goes out with its birth
        clean(i);
        MetricOut o;
        o.alias = alias_[i];
        o.tsMs = ts_[i] ? ts_[i] : nowMs;
        o.v = &value_[i];
        o.quality = quality_[i];
        // Quality is sent while it is not good, and once more when it returns to good; without
        // that last message the host would go on showing the old one. For good, bad, good, the
        // second and third messages carry it, the next does not.
        o.hasQuality = quality_[i] != kQualityGood || sentQuality_[i] != quality_[i];
        sentQuality_[i] = quality_[i];
        // Slot 0 is the node, whose device is -1, and slot d + 1 is device d.
        per[static_cast<size_t>(d + 1)].push_back(o);
    }
    for (size_t k = 0; k < per.size(); ++k)
        if (!per[k].empty()) emit(k == 0 ? "NDATA" : "DDATA", static_cast<int>(k) - 1, nowMs, per[k]);
}

// Turns one incoming metric into a write command. An alias, when present, decides alone and the
// name is not looked at. The value and the retained flag are passed on without being judged here.
bool Session::writeFor(int device, const MetricIn &in, bool retained, std::vector<Command> &commands,
                       std::string &err) {
    for (size_t i = 0; i < defs_.size(); ++i) {
        if (defs_[i].device != device) continue;
        if (!(in.hasAlias ? alias_[i] == in.alias : in.hasName && defs_[i].name == in.name)) continue;
        if (!defs_[i].rw) return err = "metric " + defs_[i].name + " is not writable", false;
        if (!in.hasValue) return err = "metric " + defs_[i].name + ": no value", false;
        Command c;
        c.kind = Command::Write;
        c.metric = i;
        c.v = in.v;
        c.retained = retained;
        commands.push_back(std::move(c));
        return true;
    }
    err = "no metric " + (in.hasAlias ? "with alias " + std::to_string(in.alias) : in.name);
    return false;
}

void Session::onMessage(std::string_view t, const void *payload, size_t n, bool retained, uint64_t nowMs,
                        std::vector<Command> &commands, std::string &err) {
    std::string_view text(static_cast<const char *>(payload), payload ? n : 0);
    if (!host_.empty() && (t == std::string(kNamespace) + "/STATE/" + host_ || t == "STATE/" + host_)) {
        int online = hostStateOf(text);
        if (online < 0) {
            err = "the primary host's state \"" + std::string(text.substr(0, 40)) + "\" is not understood";
            return;
        }
        // A repeated state changes nothing, so it does not set off another round of births.
        if (online == static_cast<int>(hostOnline_)) return;
        hostOnline_ = online == 1;
        if (hostOnline_) born_ = false;  // the host learns everything anew
        (void)nowMs;
        return;
    }
    int device = -2;
    std::string ncmd = topic("NCMD", -1), dcmdHead = std::string(kNamespace) + "/" + group_ + "/DCMD/" + node_ + "/";
    // Device -1 stands for the node itself, as in MetricDef; a topic that is neither a command nor
    // the host's state is ignored without an error.
    if (t == ncmd) {
        device = -1;
    } else if (t.substr(0, dcmdHead.size()) == dcmdHead) {
        auto it = std::find(devices_.begin(), devices_.end(), t.substr(dcmdHead.size()));
        if (it == devices_.end()) {
            err = "command for an unknown device " + std::string(t.substr(dcmdHead.size()));
            return;
        }
        device = static_cast<int>(it - devices_.begin());
    } else {
        return;
    }
    PayloadIn in;
    if (!decode(payload, n, in, err)) return;
    for (const MetricIn &m : in.metrics) {
        // The control metrics act only on a Boolean true; false, null or another type does
        // nothing.
        const bool on = m.hasValue && m.v.type == DataType::Boolean && m.v.b;
        auto is = [&](const std::string &name, uint64_t alias) {
            return m.hasAlias ? m.alias == alias : m.hasName && m.name == name;
        };
        if (device < 0 && is(rebirthName_, rebirthAlias_)) {
            if (on) rebirth(nowMs);
        } else if (device < 0 && is(nextServerName_, nextServerAlias_)) {
            if (on) commands.push_back({Command::NextServer, 0, {}, retained});
        } else {
            std::string why;
            // A refused metric does not stop the rest of the message; err keeps the last refusal,
            // so commands and an error can come back together.
            if (!writeFor(device, m, retained, commands, why)) err = why;
        }
    }
}

// ---- the client's edge node -------------------------------------------------

DeviceMap mapDevices(const std::vector<DataQuality> &points) {
    DeviceMap m;
    m.deviceOf.assign(points.size(), -1);
    for (size_t i = 0; i < points.size(); ++i) {
        const DataQuality &q = points[i];
        if (!q.stored || q.port < 0 || q.node < 0) continue;
        auto same = [&](const DeviceMap::Device &d) { return d.port == q.port && d.node == q.node; };
        auto it = std::find_if(m.devices.begin(), m.devices.end(), same);
        if (it == m.devices.end())
            it = m.devices.insert(
                m.devices.end(), {"port" + std::to_string(q.port) + "-slave" + std::to_string(q.node), q.port, q.node});
        m.deviceOf[i] = static_cast<int>(it - m.devices.begin());
    }
    return m;
}

int32_t qualityOf(BlockState s) {
    return s == BlockState::Good ? kQualityGood : s == BlockState::Stale ? kQualityStale : kQualityBad;
}

// The codec is loaded first, so a failure leaves no session behind. The session must exist before
// the other calls here, which use it without a check.
bool EdgeNode::start(const MqttSettings &s, std::string &err) {
    if (!codecLoad(err)) return false;
    s_ = s;
    lastBdSeq_ = s.bdSeqFile.empty() ? -1 : loadBdSeq(s.bdSeqFile);
    layout();
    return true;
}

void EdgeNode::update(const MqttSettings &s) {
    s_ = s;
    layout();
}

// Builds a new session whose metric i is point i, which scanned() and history() rely on. When the
// number of points has changed, the old map no longer fits, and all points belong to the node
// until follow() supplies a map.
void EdgeNode::layout() {
    if (map_.deviceOf.size() != s_.points.size())
        map_ = DeviceMap{std::vector<DeviceMap::Device>{}, std::vector<int>(s_.points.size(), -1)};
    std::vector<MetricDef> defs;
    for (size_t i = 0; i < s_.points.size(); ++i) {
        const MqttPoint &p = s_.points[i];
        defs.push_back({p.topic, map_.deviceOf[i], metricType(p), p.rw});
    }
    std::vector<std::string> names;
    for (const DeviceMap::Device &d : map_.devices) names.push_back(d.name);
    auto next = std::make_unique<Session>(s_.groupId, s_.edgeNodeId, s_.primaryHostId, std::move(defs), names);
    if (session_) next->adopt(*session_);
    session_ = std::move(next);
}

// Call before each connection attempt. A failed save fills err, yet the will is still returned, so
// the connection can go ahead.
Message EdgeNode::will(uint64_t nowMs, std::string &err) {
    err.clear();
    lastBdSeq_ = session_->nextBdSeq(lastBdSeq_);
    if (!s_.bdSeqFile.empty()) saveBdSeq(s_.bdSeqFile, lastBdSeq_, err);
    return death(nowMs);
}

void EdgeNode::scanned(size_t point, const MqttPoint &p, const uint16_t *regs, uint64_t tsMs, bool period, bool keep) {
    metricValue(p, regs, scratch_);
    session_->set(point, scratch_, tsMs, keep);
    // Comes after set(), which skips an unchanged value; touch() marks it all the same, so the
    // periodic message includes it.
    if (period) session_->touch(point);
}

void EdgeNode::history(size_t point, const uint16_t *regs, uint64_t tsMs) {
    metricValue(s_.points[point], regs, scratch_);
    session_->history(point, scratch_, tsMs);
}

// Brings devices and qualities in line with the database. A list of another length belongs to
// other settings and is passed over. A changed map is laid out first, because the device indexes
// below must be those of the new session.
void EdgeNode::follow(const std::vector<DataQuality> &points, const Quality &q, uint64_t nowMs) {
    if (points.size() != s_.points.size()) return;
    if (DeviceMap m = mapDevices(points); !(m == map_)) {
        map_ = std::move(m);
        layout();
    }
    for (size_t d = 0; d < map_.devices.size(); ++d) {
        const DeviceMap::Device &dev = map_.devices[d];
        // A port that the quality data does not know gives a negative index, and its devices then
        // count as alive.
        const int port = q.indexOf(dev.port);
        const bool down = port >= 0 && q.device(static_cast<size_t>(port), dev.node) == Quality::Device::Down;
        session_->setDeviceAlive(d, !down, nowMs);
    }
    for (size_t i = 0; i < points.size(); ++i)
        if (points[i].stored) session_->setQuality(i, qualityOf(points[i].state));
}

}  // namespace gw::spb
