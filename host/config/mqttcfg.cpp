/*
 * Turns the [MQTT] and [MQTT PUBLISH] sections into settings and points, and converts point values
 * between registers and message text. readMqtt is the way in: it has mqttKeys fill the settings,
 * then runs parsePoint over the record lines; whatever is refused becomes a Problem, and reading
 * goes on. At run time formatValue turns registers into a payload and parseSetPayload turns a
 * payload back into registers, so the two must agree on byte order, scale and bit words.
 * discoveryConfig describes a point to Home Assistant in terms that match both.
 */
#include "config/mqttcfg.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <tuple>

#include "base/regvalues.hpp"
#include "base/textbuf.hpp"
#include "config/cfgtext.hpp"
#include "config/problems.hpp"
#include "config/secretfile.hpp"

namespace gw {

bool isNumericHost(std::string_view text) {
    // inet_pton needs a terminated string, which a view does not promise. The buffer is sized for
    // IPv6, so it holds either result.
    std::string s(text);
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Makes the build switch a run-time answer, so that readMqtt can report a section this build
// cannot serve instead of failing to compile.
bool mqttBuiltIn() {
#ifdef MBGATEWAY_HAVE_MQTT
    return true;
#else
    return false;
#endif
}

bool sparkplugBuiltIn() {
#ifdef MBGATEWAY_HAVE_SPARKPLUG
    return true;
#else
    return false;
#endif
}

bool mqttBufferBuiltIn() {
#ifdef MBGATEWAY_HAVE_SQLITE
    return true;
#else
    return false;
#endif
}

bool MqttSettings::brokerIsName() const {
    // One name among numeric addresses is enough; an empty list gives false.
    return std::any_of(brokers.begin(), brokers.end(), [](const MqttBroker &b) { return !isNumericHost(b.host); });
}

std::string MqttSettings::brokerList() const {
    std::string out;
    for (const MqttBroker &b : brokers) {
        if (!out.empty()) out += ", ";
        // Ports are kept apart from hosts, so a colon inside the host can only mean IPv6. The
        // brackets then keep the address and the port added here apart: ::1 with port 1884 shows
        // as [::1]:1884.
        bool v6 = b.host.find(':') != std::string::npos;
        out += (v6 ? "[" + b.host + "]" : b.host) + ":" + std::to_string(brokerPort(b));
    }
    return out;
}

std::string mqttBufferLine(const MqttSettings &s) {
    std::string wait = "; reconnect waits at most " + std::to_string(s.reconnectMaxS) + " s";
    if (s.bufferFile.empty())
        return "changes while the broker is away: not kept (latest values only; set \"Buffer File\")" + wait;
    return "changes while the broker is away: kept in " + s.bufferFile + ", at most " + std::to_string(s.bufferValues) +
           " values, written every " + std::to_string(s.bufferSyncS) + " s, sent again at up to " +
           std::to_string(s.replayRate) + " a second" + wait;
}

bool sameMqttConnection(const MqttSettings &a, const MqttSettings &b) {
    // The tuples hold references, so nothing is copied, and comparison stops at the first
    // difference. Settings left out, such as the points, scanMs, json, replayRate and
    // reconnectMaxS, do not count as a changed connection. A new setting that the connection
    // depends on must be added here. The password is compared by content, and tlsFilesStamp does
    // the same for certificate files rewritten under the same name.
    auto key = [](const MqttSettings &s) {
        return std::tie(s.configured, s.brokers, s.port, s.clientId, s.baseTopic, s.keepAliveS, s.qos, s.username,
                        s.password, s.caFile, s.certFile, s.keyFile, s.tlsFilesStamp, s.cleanSession, s.bufferFile,
                        s.bufferValues, s.bufferSyncS, s.sparkplug, s.groupId, s.edgeNodeId, s.primaryHostId,
                        s.bdSeqFile);
    };
    return key(a) == key(b);
}

namespace {

struct TypeName {
    std::string_view name;
    PointType type;
};
constexpr TypeName kTypes[] = {{"u16", PointType::U16},   {"s16", PointType::S16},     {"u32", PointType::U32},
                               {"s32", PointType::S32},   {"float", PointType::Float}, {"bit", PointType::Bit},
                               {"coil", PointType::Coil}, {"str", PointType::Str}};

struct ModeName {
    std::string_view name;
    PublishMode mode;
};
constexpr ModeName kModes[] = {
    {"change", PublishMode::Change}, {"period", PublishMode::Period}, {"both", PublishMode::Both}};

// The integer types' ranges, for the range check and its message.
struct IntRange {
    PointType type;
    double lo, hi;
};
// A type missing from this table counts as not an integer: intRange then gives null, and
// parsePoint, formatValue and numberLimits branch on that.
constexpr IntRange kIntRanges[] = {{PointType::U16, 0, 65535},
                                   {PointType::S16, -32768, 32767},
                                   {PointType::U32, 0, 4294967295.0},
                                   {PointType::S32, -2147483648.0, 2147483647}};

const IntRange *intRange(PointType t) {
    for (const IntRange &r : kIntRanges)
        if (r.type == t) return &r;
    return nullptr;
}

std::string_view typeName(PointType t) {
    for (const TypeName &n : kTypes)
        if (n.type == t) return n.name;
    return "?";
}

// The types that take a swap code after a colon.
bool is32(PointType t) { return t == PointType::U32 || t == PointType::S32 || t == PointType::Float; }

// Fields are separated by blanks, tabs or commas; '#' starts a comment.
std::vector<std::string_view> fieldsOf(std::string_view line) {
    // The fields are views into line, so line must outlive them. Runs of separators give no empty
    // fields: "a,,b" is two.
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        // The inner loop below stops at '#' too, so "10#x" gives the field "10" and then ends
        // here.
        if (c == '#') break;
        if (c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != ',' && line[j] != '#' &&
               line[j] != '\r' && line[j] != '\n')
            ++j;
        out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// A whole text as a finite or infinite double (one leading '+' allowed).
bool toDouble(std::string_view s, double &v) {
    // from_chars takes no leading '+', so it is removed first. It does take "inf" and "nan", which
    // is why callers test for them.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // Reaching the end of the text is part of the test: "1.5x" parses as 1.5 but leaves the x, and
    // is refused.
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Digits after the point that the scale's products need (0.1: 1, 0.25: 2).
int decimalsOf(double scale) {
    // Multiplies by ten until the value is whole: 0.25, 2.5, 25 gives 2. The tolerance absorbs
    // binary rounding, and a scale that never comes out whole, such as a third, ends at 9.
    double m = std::fabs(scale);
    for (int d = 0; d < 9; ++d, m *= 10)
        if (std::fabs(m - std::round(m)) <= 1e-9 * std::max(1.0, m)) return d;
    return 9;
}

bool parseType(std::string_view f, MqttPoint &p, std::string &why) {
    auto unknown = [&] {
        why = "type \"" + std::string(f) +
              "\": accepted are u16, s16, u32, s32, float (the 32-bit ones with :0 to :3 for the swap code), "
              "bit.N, coil, str.N (str.N:swap for text stored low byte first)";
        return false;
    };
    // Splits at whichever mark comes first. "u32:1" gives head u32 and tail 1; "str.8:swap" gives
    // head str and tail 8:swap, which is split again further down.
    size_t at = f.find_first_of(":.");
    std::string_view head = f.substr(0, at);
    auto t = std::find_if(std::begin(kTypes), std::end(kTypes),
                          [&](const TypeName &n) { return equalsNoCase(n.name, head); });
    if (t == std::end(kTypes)) return unknown();
    p.type = t->type;
    bool needsArg = p.type == PointType::Bit || p.type == PointType::Str;
    // Without a mark there is no tail. bit and str cannot do without their number; the other types
    // are complete as they stand.
    if (at == std::string_view::npos) return needsArg ? unknown() : true;
    std::string_view tail = f.substr(at + 1);
    auto n = parseNumber(tail);
    if (f[at] == ':' && is32(p.type)) {
        // The comma operator sets why and makes the whole expression false, so one return does
        // both. The same form is used for refusals in the rest of the file.
        if (!n || *n < 0 || *n > 3) return why = "swap code \"" + std::string(tail) + "\": accepted are 0 to 3", false;
        p.swap = static_cast<int>(*n);
        return true;
    }
    // Catches what is left over: a swap code on a 16-bit type (u16:1), a number on a type that
    // takes none (u32.1), and a colon where a point belongs (bit:3).
    if (f[at] != '.' || !needsArg) return unknown();
    if (p.type == PointType::Str) {
        if (size_t colon = tail.find(':'); colon != std::string_view::npos) {
            if (!equalsNoCase(tail.substr(colon + 1), "swap"))
                return why = "type \"" + std::string(f) + "\": str.N takes :swap only (low byte first)", false;
            p.textLowFirst = true;
            tail = tail.substr(0, colon);
            // The first parse saw "8:swap" and failed, so the number is read again without the
            // suffix.
            n = parseNumber(tail);
        }
    }
    // A bit is counted within its 16-bit register, from 0; a text is counted in registers and
    // needs at least one.
    int hi = p.type == PointType::Bit ? 15 : kMaxTextRegisters, lo = p.type == PointType::Bit ? 0 : 1;
    if (!n || *n < lo || *n > hi)
        return why = std::string(head) + "." + std::string(tail) + ": accepted are " + std::to_string(lo) + " to " +
                     std::to_string(hi),
               false;
    p.arg = static_cast<int>(*n);
    return true;
}

}  // namespace

bool topicUsable(std::string_view t, std::string &why) {
    // Must come first, since front and back below need a character to look at.
    if (t.empty()) return why = "an empty topic", false;
    if (t.size() > 200) return why = "a topic of more than 200 characters", false;
    if (t.front() == '/' || t.back() == '/')
        return why = "topic \"" + std::string(t) + "\" starts or ends with '/'", false;
    // Compared as unsigned bytes, so the bytes of UTF-8 letters, all 0x80 and above, pass. An
    // inner empty level as in "a//b" passes too.
    for (unsigned char c : t)
        if (c == '+' || c == '#' || c < 0x20 || c == 0x7F)
            return why = "topic \"" + std::string(t) + "\" holds a wildcard or a control character", false;
    return true;
}

bool parsePoint(std::string_view line, int registers, MqttPoint &p, std::string &why) {
    std::vector<std::string_view> f = fieldsOf(line);
    p = MqttPoint{};
    // "rw" is taken off before anything is counted, so the optional fields keep their places
    // whether or not it is there. The limit of six below is therefore seven as written.
    if (!f.empty() && equalsNoCase(f.back(), "rw")) {
        p.rw = true;
        f.pop_back();
    }
    if (f.size() < 3)
        return why = "fewer than three fields; expected TOPIC REGISTER TYPE [SCALE] [MODE] [PERIOD] [rw]", false;
    if (f.size() > 6)
        return why = "more than seven fields; expected TOPIC REGISTER TYPE [SCALE] [MODE] [PERIOD] [rw]", false;
    // The last field has already been removed, so an "rw" found here is either out of place or a
    // second one.
    for (size_t i = 0; i < f.size(); ++i)
        if (equalsNoCase(f[i], "rw")) return why = "\"rw\" must be the last field", false;
    p.topic = std::string(f[0]);
    if (!topicUsable(p.topic, why)) return false;
    // The type is read before the register because the register's limit depends on it.
    if (!parseType(f[2], p, why)) return false;
    auto reg = parseNumber(f[1]);
    // A coil is addressed by bit, 16 to a register: with 100 registers a coil may be 0 to 1599,
    // any other type 0 to 99.
    int64_t limit = p.type == PointType::Coil ? int64_t{registers} * 16 : registers;
    if (!reg || *reg < 0 || *reg >= limit)
        return why = "register \"" + std::string(f[1]) + "\": accepted are 0 to " + std::to_string(limit - 1), false;
    p.reg = static_cast<int>(*reg);
    // Tested once type, arg and reg are all in p. A point of two words whose first register is 99
    // needs 99 + 2 = 101 registers, so it is refused in a database of 100.
    if (p.firstRegister() + p.words() > registers)
        return why = "the point's registers run past the database's last register " + std::to_string(registers - 1),
               false;
    auto modeOf = [](std::string_view w) {
        return std::find_if(std::begin(kModes), std::end(kModes),
                            [&](const ModeName &n) { return equalsNoCase(n.name, w); });
    };
    // A mode word is never a number, so the scale may be left out before
    // one ("flow 30 float:1 both 1000").
    size_t at = 3;
    if (at < f.size() && modeOf(f[at]) == std::end(kModes)) {
        // Zero is refused because parseSetPayload divides by the scale, and an infinite one would
        // leave no usable value in either direction.
        if (!toDouble(f[at], p.scale) || !std::isfinite(p.scale) || p.scale == 0)
            return why = "scale \"" + std::string(f[at]) + "\": accepted is a number other than 0 (0.1, 10)", false;
        // A scale of 1 changes nothing, so it is let through for the other types; it can serve to
        // fill the place before the mode.
        if (!intRange(p.type) && p.scale != 1) return why = "a scale applies to u16, s16, u32 and s32 only", false;
        p.decimals = decimalsOf(p.scale);
        ++at;
    }
    if (at < f.size()) {
        auto m = modeOf(f[at]);
        if (m == std::end(kModes))
            return why = "mode \"" + std::string(f[at]) + "\": accepted are change, period, both", false;
        p.mode = m->mode;
        ++at;
    }
    // A period is reached only past a mode word. In "t 1 u16 1000" the 1000 is taken as the scale,
    // and in "t 1 u16 1 1000" it is refused as a mode.
    if (at < f.size()) {
        auto ms = parseNumber(f[at]);
        // The upper limit is one day: 24 * 3600 * 1000 ms.
        if (!ms || *ms < 10 || *ms > 86400000)
            return why = "period \"" + std::string(f[at]) + "\": accepted are 10 to 86400000 ms", false;
        if (p.mode == PublishMode::Change) return why = "a period is given, but the mode is change", false;
        p.periodMs = static_cast<int>(*ms);
        ++at;
    }
    // The count above does not catch this: "t 1 u16 both 1000 5" has six fields, but with the
    // scale left out the 5 has no place.
    if (at < f.size())
        return why = "\"" + std::string(f[at]) +
                     "\" after the period; expected TOPIC REGISTER TYPE [SCALE] [MODE] "
                     "[PERIOD] [rw]",
               false;
    return true;
}

// A fingerprint (FNV-1a) of what the files hold, their names included; a
// file that cannot be read counts as empty (the checks say why).
uint64_t filesStamp(std::initializer_list<std::string_view> paths) {
    uint64_t h = 14695981039346656037ull;
    auto mix = [&h](const char *p, size_t n) {
        // The cast keeps bytes of 0x80 and above from being sign-extended before they are mixed
        // in.
        for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
    };
    for (std::string_view path : paths) {
        mix(path.data(), path.size());
        // One separator byte after each name keeps name and contents apart; without it the name
        // "ab" with contents "c" would give the same stamp as "a" with "bc". An empty path adds it
        // as well, so a file moved from one setting to another changes the stamp.
        mix("", 1);
        if (path.empty()) continue;
        // O_NONBLOCK keeps the open from waiting when the path is a pipe that nobody writes to,
        // and O_NOCTTY keeps a terminal from becoming the controlling one.
        int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) continue;
        char buf[4096];
        // Bounded: a certificate bundle is a few hundred kB at most.
        for (int rounds = 0; rounds < 4096; ++rounds) {
            // 4096 rounds of at most 4096 bytes end at 16 MiB, so a device that never reports its
            // end cannot hold the caller. A read error ends the file like its end does.
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            mix(buf, static_cast<size_t>(n));
        }
        ::close(fd);
    }
    return h;
}

// Each why is worded to follow "the file ", which mqttKeys puts in front of it. password is
// written only on success.
bool readPasswordFile(const std::string &path, std::string &password, std::string &why) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return why = "cannot be opened: " + std::string(std::strerror(errno)), false;
    struct stat st {};
    // Asked of the open descriptor, not of the path, so the file checked is the file read even if
    // the path is replaced in between.
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return why = "is not a regular file", false;
    }
    // Any right for others refuses the file, while group rights do not matter here: 0640 passes,
    // 0644 is refused.
    if (st.st_mode & S_IRWXO) {
        ::close(fd);
        char mode[8];
        // The mask drops the file type bits, so the message shows the mode as chmod takes it.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return why = std::string("has mode ") + mode + ", which lets others read it; refused (chmod o-rwx)", false;
    }
    // One byte more than is accepted, so that a full buffer shows the file is too long. The limit
    // covers the whole file, line end and further lines included.
    char buf[257];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n < 0) return why = "cannot be read: " + std::string(std::strerror(errno)), false;
    if (n == static_cast<ssize_t>(sizeof buf))
        return why = "holds more than 256 bytes; expected one line, the password", false;
    std::string_view t(buf, static_cast<size_t>(n));
    // Only the first line counts. Blanks within or after the password stay, since they may belong
    // to it.
    if (size_t eol = t.find_first_of("\r\n"); eol != std::string_view::npos) t = t.substr(0, eol);
    if (t.empty()) return why = "is empty; expected the password on its first line", false;
    if (t.find('\0') != std::string_view::npos) return why = "holds a NUL byte", false;
    password.assign(t);
    std::memset(buf, 0, sizeof buf);
    return true;
}

namespace {

std::string hostName() {
    char h[256] = {};
    // gethostname need not terminate a name it had to cut. Passing one byte less than the zeroed
    // buffer holds leaves a terminator in place.
    if (gethostname(h, sizeof h - 1) != 0 || !h[0]) return "gateway";
    return h;
}

// Declared ahead because readMqtt calls it and its definition comes after helpers further down.
void mqttKeys(const ConfigText &cfg, const ConfigText::Section &sec, int registers, MqttSettings &out,
              std::vector<Problem> &problems);

}  // namespace

void readMqtt(const ConfigText &cfg, int registers, MqttSettings &out, std::vector<Problem> &problems) {
    const auto *sec = cfg.find("MQTT");
    const auto *pub = cfg.find("MQTT PUBLISH");
    // Neither section is there: out keeps the values it came with, and that is not a problem.
    if (!sec && !pub) return;
    if (!mqttBuiltIn()) {
        problems.push_back({sec ? sec->name : pub->name,
                            "this mbgateway is built without MQTT (MBGATEWAY_MQTT OFF); the section is ignored"});
        return;
    }
    if (!sec) {
        problems.push_back({pub->name, "no [MQTT] section: the points are not published"});
        return;
    }
    // Set before the keys are read, so it stays true even when some of them are refused; a fatal
    // one is told by its Problem's severity.
    out.configured = true;
    mqttKeys(cfg, *sec, registers, out, problems);
    if (!pub) return;
    bool started = false;
    for (const CfgLine &l : cfg.block(*pub, &started)) {
        MqttPoint p;
        std::string why;
        if (parsePoint(l.text, registers, p, why)) {
            // Compared only with points already accepted, so the line named in the message is the
            // one that holds the topic. Letter case counts here, as it does in MQTT.
            auto same = std::find_if(out.points.begin(), out.points.end(),
                                     [&](const MqttPoint &q) { return q.topic == p.topic; });
            // Only the last level matters: "pump/set" is refused, "set/pump" is not. A topic with
            // a single level is compared whole.
            std::string_view last = p.topic;
            if (size_t at = last.rfind('/'); at != std::string_view::npos) last = last.substr(at + 1);
            if (same != out.points.end())
                why = "topic \"" + p.topic + "\" is already used by line " + std::to_string(same->line);
            else if (p.topic == "status")
                why = "topic \"status\" is the gateway's own status";
            else if (last == "set" || last == "error")
                why = "a topic ending in set or error would be taken for another point's write or error topic";
        } else {
            // Whether the line is taken is decided below by why alone, so a refusal must never
            // leave it empty.
            why = why.empty() ? "not a point" : why;
        }
        if (why.empty()) {
            p.line = l.number;
            // p is moved from here, so its line number has to be set before.
            out.points.push_back(std::move(p));
        } else {
            problems.push_back(
                {pub->name, "line " + std::to_string(l.number) + " \"" + l.text.substr(0, 60) + "\" rejected: " + why});
        }
    }
    if (!started) problems.push_back({pub->name, "no START line: the points go between START and END"});
}

namespace {

// A host name: dot-separated labels of letters, digits and inner hyphens,
// the last not all digits (so that a mistyped address is not looked up).
bool isHostName(std::string_view s) {
    // 253 characters for a name and 63 for a label are the limits of DNS.
    if (s.empty() || s.size() > 253) return false;
    // One final dot, the root, is allowed. For "." alone nothing is left, the loop does not run,
    // and the last test is true for the empty label, so the name is refused.
    if (s.back() == '.') s.remove_suffix(1);
    std::string_view label;
    while (!s.empty()) {
        size_t dot = s.find('.');
        label = s.substr(0, dot);
        s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        // The final dot is already gone, so a dot with nothing after it means there were two, as
        // in "a..".
        if (dot != std::string_view::npos && s.empty()) return false;
    }
    return !std::all_of(label.begin(), label.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Sparkplug B's identities stand in topics: one level each, no wildcard.
template <class Bad>
void sparkplugKeys(const ConfigText &cfg, const ConfigText::Section &sec, MqttSettings &out, const std::string &host,
                   Bad &bad) {
    // An absent or empty key keeps the field's default. A wrong one is fatal even with another
    // payload, as these run before out.sparkplug is tested.
    auto id = [&](std::string_view key, std::string &field) {
        auto v = cfg.value(sec, key);
        if (!v || v->empty()) return;
        std::string why;
        if (!topicUsable(*v, why) || v->find('/') != std::string_view::npos)
            return bad(key, *v, "accepted is one topic level: no '/', '+', '#' or control character", Severity::Fatal);
        field = std::string(*v);
    };
    out.edgeNodeId = host;
    id("Group Id", out.groupId);
    id("Edge Node Id", out.edgeNodeId);
    id("Primary Host Id", out.primaryHostId);
    // The file named in the configuration comes first, then the state directory, but only when
    // that variable names a single one: a colon separates several.
    if (auto v = cfg.value(sec, "bdSeq File"); v && !v->empty())
        out.bdSeqFile = std::string(*v);
    else if (const char *dir = std::getenv("STATE_DIRECTORY"); dir && *dir && !std::strchr(dir, ':'))
        out.bdSeqFile = std::string(dir) + "/sparkplug-bdseq";
    if (!out.sparkplug) return;
    // Looks at the key and not at out.groupId, so a Group Id already refused above does not bring
    // a second complaint about a missing one.
    if (auto v = cfg.value(sec, "Group Id"); !v || v->empty())
        bad("Group Id", "", "Payload : sparkplug needs a Group Id", Severity::Fatal);
    if (out.discovery) bad("Home Assistant Discovery", "Y", "not with Payload : sparkplug", Severity::Fatal);
}

// The buffer's file when none is named: under the state directory the
// service manager made for the gateway (the first, when it names several).
std::string defaultBufferFile() {
    const char *dir = std::getenv("STATE_DIRECTORY");
    if (!dir || !*dir) return {};
    std::string_view d(dir);
    // The variable separates several directories with colons: "/var/lib/a:/var/lib/b" leads to
    // /var/lib/a/mqtt-buffer.sqlite.
    d = d.substr(0, d.find(':'));
    // A relative directory would depend on where the process was started, so it counts as none.
    if (d.empty() || d.front() != '/') return {};
    return std::string(d) + "/mqtt-buffer.sqlite";
}

// A file the buffer can open: in a directory the gateway may write, and
// either new or a SQLite database. "" when so.
std::string bufferFileProblem(const std::string &path) {
    if (path.empty() || path.back() == '/') return "a file name is needed";
    size_t slash = path.rfind('/');
    // "x.db" gives ".", "/x.db" gives "/", and "/a/x.db" gives "/a". The root needs its own case
    // because the part before its slash is empty.
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // Write access to the directory is needed even when the file exists, since SQLite creates its
    // journal beside the database.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return "its directory " + dir + " cannot be written: " + std::strerror(errno);
    // With O_NOFOLLOW a symbolic link as the last part of the path fails to open and is reported,
    // not followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // A missing file is fine: it will be a new database.
    if (fd < 0) return errno == ENOENT ? "" : std::string("the file cannot be opened: ") + std::strerror(errno);
    char head[16] = {};
    ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    // The 16 bytes compared are the 15 characters and the literal's own terminator, which ends the
    // SQLite header text. An empty file passes, as SQLite takes it for a new database; 1 to 15
    // bytes cannot hold the header and are refused.
    if (n > 0 && (n < 16 || std::memcmp(head, "SQLite format 3", 16) != 0))
        return "the file is there and is not the gateway's buffer (a SQLite database)";
    if (::access(path.c_str(), W_OK) != 0) return std::string("the file cannot be written: ") + std::strerror(errno);
    return {};
}

// Three cases: "none" or "off" turns the buffer off, a named file must work or is fatal, and
// without the key a default is tried quietly. std::function carries no default arguments, so each
// call of bad here names its severity.
void bufferKeys(const ConfigText &cfg, const ConfigText::Section &sec, MqttSettings &out,
                const std::function<void(std::string_view, std::string_view, std::string_view, Severity)> &bad) {
    auto v = cfg.value(sec, "Buffer File");
    const bool given = v && !v->empty();
    if (given && (equalsNoCase(*v, "none") || equalsNoCase(*v, "off"))) {
        out.bufferFile.clear();
    } else if (given) {
        out.bufferFile = std::string(*v);
        if (!mqttBufferBuiltIn())
            return bad("Buffer File", *v, "this mbgateway is built without SQLite, which the buffer needs",
                       Severity::Fatal);
        if (std::string why = bufferFileProblem(out.bufferFile); !why.empty())
            bad("Buffer File", *v, why, Severity::Fatal);
    } else if (mqttBufferBuiltIn()) {
        // Under the service manager the buffer is on unless turned off: a
        // historian's gateway should not lose changes by default.
        out.bufferFile = defaultBufferFile();
        // Nobody asked for this file, so if it cannot be used the buffer is left off without a
        // problem. mqttBufferLine then says that changes are not kept.
        if (!out.bufferFile.empty() && !bufferFileProblem(out.bufferFile).empty()) out.bufferFile.clear();
    }
}

// Defaults from the host name come first, then the keys, then the checks that span several keys.
// sparkplugKeys must follow Payload and Home Assistant Discovery, whose results it tests, and the
// password and certificate checks need their file names read.
void mqttKeys(const ConfigText &cfg, const ConfigText::Section &sec, int, MqttSettings &out,
              std::vector<Problem> &problems) {
    // The message for an ordinary refusal says the default is kept, so a caller must leave its
    // field alone when it reports one. The line number is looked up again from the key and left
    // out when the key is absent, as for a missing Group Id.
    auto bad = [&](std::string_view key, std::string_view value, std::string_view accepted,
                   Severity sev = Severity::Rejected) {
        auto e = cfg.entry(sec, key);
        std::string at = e ? " (line " + std::to_string(e->line) + ")" : "";
        problems.push_back({sec.name,
                            "\"" + std::string(key) + "\" = \"" + std::string(value) + "\"" + at + ": " +
                                std::string(accepted) +
                                (sev == Severity::Fatal ? "; the gateway does not start on it" : "; default kept"),
                            0, sev});
    };
    auto text = [&](std::string_view key, std::string &field) {
        if (auto v = cfg.value(sec, key); v && !v->empty()) field = std::string(*v);
    };
    auto integer = [&](std::string_view key, int &field, int64_t lo, int64_t hi) {
        auto v = cfg.value(sec, key);
        if (!v || v->empty()) return;
        auto n = parseNumber(*v);
        // The range is tested on the 64-bit number, before it is narrowed to int: parseNumber can
        // return values up to 4294967295.
        if (!n || *n < lo || *n > hi)
            return bad(key, *v, "accepted values are " + std::to_string(lo) + " to " + std::to_string(hi));
        field = static_cast<int>(*n);
    };
    auto yesNo = [&](std::string_view key, bool &field) {
        auto v = cfg.value(sec, key);
        if (!v || v->empty()) return;
        auto b = parseYesNo(*v);
        if (!b) return bad(key, *v, "accepted values are Y or N");
        field = *b;
    };

    std::string host = hostName();
    out.clientId = "mbgateway-" + host;
    out.baseTopic = "mbgateway/" + host;
    if (auto v = cfg.value(sec, "Broker"); v && !v->empty()) {
        std::vector<MqttBroker> list;
        std::string why;
        // Parsed into a local list, so a refused one leaves out.brokers as it was. Success means
        // at least one entry, which makes brokers[0] below valid.
        if (parseBrokerList(*v, list, why)) {
            out.brokers = std::move(list);
            out.broker = out.brokers[0].host;
        } else {
            bad("Broker", *v, why, Severity::Fatal);
        }
    }
    integer("Port", out.port, 1, 65535);
    integer("Reconnect Max", out.reconnectMaxS, 1, 3600);
    integer("Buffer Sync", out.bufferSyncS, 1, 3600);
    integer("Replay Rate", out.replayRate, 100, 1000000);
    if (auto v = cfg.value(sec, "Buffer Size"); v && !v->empty()) {
        auto n = parseNumber(*v);
        if (!n || *n < kBufferValuesMin || *n > kBufferValuesMax)
            bad("Buffer Size", *v,
                "accepted values are " + std::to_string(kBufferValuesMin) + " to " + std::to_string(kBufferValuesMax) +
                    " (values kept)");
        else
            out.bufferValues = *n;
    }
    bufferKeys(cfg, sec, out, bad);
    // Works on a copy that starts as the default, so a refused Client Id leaves the one made from
    // the host name in place. Base Topic below does the same.
    std::string id = out.clientId;
    text("Client Id", id);
    // 0x21 is the first character after the blank, so blanks and control characters are refused
    // together, while bytes of 0x80 and above pass.
    if (id.size() > 200 || std::any_of(id.begin(), id.end(), [](unsigned char c) { return c < 0x21 || c == 0x7F; }))
        bad("Client Id", id, "accepted are up to 200 characters without blanks or control characters");
    else
        out.clientId = id;
    std::string base = out.baseTopic, why;
    text("Base Topic", base);
    if (topicUsable(base, why))
        out.baseTopic = base;
    else
        bad("Base Topic", base, why);
    // MQTT carries the keep-alive in 16 bits, hence the upper limit.
    integer("Keep Alive", out.keepAliveS, 5, 65535);
    integer("QoS", out.qos, 0, 2);
    integer("Scan Period", out.scanMs, 1, 60000);
    text("Username", out.username);
    text("Password File", out.passwordFile);
    text("TLS CA File", out.caFile);
    text("TLS Cert File", out.certFile);
    text("TLS Key File", out.keyFile);
    yesNo("Clean Session", out.cleanSession);
    yesNo("Home Assistant Discovery", out.discovery);
    yesNo("Accept Retained Set", out.acceptRetainedSet);
    // "text" sets neither flag and so is accepted without doing anything. "sparkplug" is tested
    // twice, so that a build without it gives its own, fatal message.
    if (auto v = cfg.value(sec, "Payload"); v && !v->empty()) {
        if (equalsNoCase(*v, "json"))
            out.json = true;
        else if (equalsNoCase(*v, "sparkplug") && sparkplugBuiltIn())
            out.sparkplug = true;
        else if (equalsNoCase(*v, "sparkplug"))
            bad("Payload", *v, "this mbgateway is built without Sparkplug B", Severity::Fatal);
        else if (!equalsNoCase(*v, "text"))
            bad("Payload", *v, "accepted values are text, json or sparkplug");
    }
    sparkplugKeys(cfg, sec, out, host, bad);
    if (!out.passwordFile.empty()) {
        // The user name is tested first, so the password file is not opened when there is nobody
        // to log in as.
        if (out.username.empty())
            bad("Password File", out.passwordFile, "a password needs a \"Username\"", Severity::Fatal);
        else if (!readPasswordFile(out.passwordFile, out.password, why))
            bad("Password File", out.passwordFile, "the file " + why, Severity::Fatal);
    }
    // True when exactly one of the two is set. The message then names the key that was given,
    // since that one has a line to point at.
    if (out.certFile.empty() != out.keyFile.empty())
        bad(out.certFile.empty() ? "TLS Key File" : "TLS Cert File", out.certFile.empty() ? out.keyFile : out.certFile,
            "a client certificate needs both its cert and key file", Severity::Fatal);
    if (!out.certFile.empty() && out.caFile.empty())
        bad("TLS Cert File", out.certFile, "TLS is on only with a \"TLS CA File\"", Severity::Fatal);
    for (std::string_view key : {"TLS CA File", "TLS Cert File", "TLS Key File"})
        if (auto v = cfg.value(sec, key); v && !v->empty() && ::access(std::string(*v).c_str(), R_OK) != 0)
            bad(key, *v, "the file cannot be read: " + std::string(std::strerror(errno)), Severity::Fatal);
    // The client's private key is a secret like the listener's.
    if (std::string why = out.keyFile.empty() ? "" : secretFileProblem(out.keyFile); !why.empty())
        bad("TLS Key File", out.keyFile, why, Severity::Fatal);
    // Taken last, once the file names are final. sameMqttConnection compares it, so a certificate
    // renewed in place counts as a change.
    out.tlsFilesStamp = filesStamp({out.caFile, out.certFile, out.keyFile});
}

}  // namespace

// ---- values ----------------------------------------------------------------------

std::string jsonString(std::string_view s) {
    std::string out = "\"";
    // Unsigned, so that UTF-8 bytes are not mistaken for control characters; they are copied
    // unchanged.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char e[8];
            std::snprintf(e, sizeof e, "\\u%04x", c);
            out += e;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// regs must hold all the registers of the point: p.arg of them for a text, p.words() for an
// integer. p.swap is not looked at, so 32-bit values must already be in the order u32FromRegs
// takes.
size_t formatValue(const MqttPoint &p, const uint16_t *regs, bool json, int64_t unixMs, char *out, size_t size,
                   const char *quality) {
    TextBuf t({out, size});
    if (json) t.put("{\"value\":");
    if (intRange(p.type)) {
        int64_t v = 0;
        // The second register is read only for types that have one.
        const uint32_t u32 = p.words() == 2 ? u32FromRegs(regs) : 0;
        switch (p.type) {
        case PointType::U16:
            v = regs[0];
            break;
        case PointType::S16:
            // The cast gives the sign back: 0xFFFF becomes -1.
            v = static_cast<int16_t>(regs[0]);
            break;
        case PointType::U32:
            v = u32;
            break;
        default:
            v = static_cast<int32_t>(u32);
            break;
        }
        // Without a scale the integer is printed exactly. With one, the decimals found by
        // parsePoint fix the digits: 235 at scale 0.1 gives 23.5.
        if (p.scale == 1)
            t.printf("%lld", static_cast<long long>(v));
        else
            t.printf("%.*f", p.decimals, static_cast<double>(v) * p.scale);
    } else if (p.type == PointType::Float) {
        const float f = floatFromRegs(regs);
        if (!std::isfinite(f)) {
            // JSON has no word for NaN or infinity, so it gets null; plain text can tell the three
            // cases apart.
            t.put(json ? "null" : std::isnan(f) ? "nan" : f > 0 ? "inf" : "-inf");
        } else {
            char num[48];
            // The shortest text that reads back as the same float: 0.1 stays 0.1 and does not
            // become 0.100000001.
            auto r = std::to_chars(num, num + sizeof num, f);
            t.put({num, static_cast<size_t>(r.ptr - num)});
        }
    } else if (p.type == PointType::Str) {
        char s[2 * kMaxTextRegisters];
        size_t n = 0;
        // The shift that brings out the first character: 8 takes the high byte first, 0 the low
        // one. The second character uses 8 - first. A register of 0x4142 reads "AB", or "BA" with
        // textLowFirst.
        const int first = p.textLowFirst ? 0 : 8;
        for (int i = 0; i < p.arg; ++i) {
            s[n++] = static_cast<char>(regs[i] >> first & 0xFF);
            s[n++] = static_cast<char>(regs[i] >> (8 - first) & 0xFF);
        }
        // The text ends at the first NUL, or fills all the registers when there is none; s has no
        // terminator, so the length bounds the search.
        std::string_view text(s, strnlen(s, n));
        if (json)
            t.put(jsonString(text));
        else
            t.put(text);
    } else {
        t.put((regs[0] >> p.bitInWord()) & 1 ? "1" : "0");
    }
    if (json) {
        t.printf(",\"ts\":%lld", static_cast<long long>(unixMs));
        // quality goes in as it stands, so it must hold nothing that JSON would need escaped. Null
        // leaves the member out.
        if (quality) t.printf(",\"quality\":\"%s\"", quality);
        t.put("}");
    }
    return t.size();
}

std::string_view discoveryComponent(const MqttPoint &p) {
    // Asked first, so that single-bit points never reach the tests for text and number.
    if (p.bitInWord() >= 0) return p.rw ? "switch" : "binary_sensor";
    if (!p.rw) return "sensor";
    return p.type == PointType::Str ? "text" : "number";
}

namespace {

// "%.*g" that reads back as the same number, without a trailing ".0".
std::string jsonNumber(double v) {
    char b[40];
    // Ten significant digits are enough to write 4294967295, the largest unscaled integer limit,
    // in full.
    std::snprintf(b, sizeof b, "%.10g", v);
    return b;
}

// What a write may carry, as Home Assistant's number entity bounds it: the
// type's range times the scale, in steps of the scale (Home Assistant takes
// no step below 0.001; a multiple of the scale is still a value taken).
std::string numberLimits(const MqttPoint &p) {
    double lo = -FLT_MAX, hi = FLT_MAX, step = 0.001;
    if (const IntRange *r = intRange(p.type)) {
        // A negative scale turns the range round.
        lo = std::min(r->lo * p.scale, r->hi * p.scale);
        // s16 at scale -0.1 turns -32768 into 3276.8 and 32767 into -3276.7, so the limits are
        // -3276.7 and 3276.8.
        hi = std::max(r->lo * p.scale, r->hi * p.scale);
        // The sign is dropped because a step must be positive. A scale of 0.0005 is raised to
        // 0.005, ten of its units.
        step = std::fabs(p.scale);
        while (step < 0.001) step *= 10;
    }
    return ",\"min\":" + jsonNumber(lo) + ",\"max\":" + jsonNumber(hi) + ",\"step\":" + jsonNumber(step) +
           ",\"mode\":\"box\"";
}

}  // namespace

std::string discoveryConfig(const MqttPoint &p, const DiscoveryContext &c) {
    const std::string_view component = discoveryComponent(p);
    std::string cfg = "{\"name\":" + jsonString(c.id) +
                      ",\"unique_id\":" + jsonString(std::string(c.node) + "_" + std::string(c.id)) +
                      ",\"state_topic\":" + jsonString(c.stateTopic);
    // A point fed by a slave is available while the gateway is online and
    // the slave answers.
    if (c.deviceTopic.empty())
        cfg += ",\"availability_topic\":" + jsonString(c.statusTopic);
    else
        cfg += ",\"availability\":[{\"topic\":" + jsonString(c.statusTopic) +
               "},{\"topic\":" + jsonString(c.deviceTopic) + "}],\"availability_mode\":\"all\"";
    cfg += ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\"";
    // Picks out the member that formatValue writes when json is set.
    if (c.json) cfg += ",\"value_template\":\"{{ value_json.value }}\"";
    // The write topic is the state topic with "/set" added, which is why readMqtt refuses points
    // whose own topic ends that way.
    if (p.rw) cfg += ",\"command_topic\":" + jsonString(std::string(c.stateTopic) + "/set");
    if (component == "switch" || component == "binary_sensor") {
        // The same "1" and "0" that formatValue writes for a bit and parseSetPayload accepts.
        cfg += ",\"payload_on\":\"1\",\"payload_off\":\"0\"";
        if (p.rw) cfg += ",\"state_on\":\"1\",\"state_off\":\"0\"";
    } else if (component == "number") {
        cfg += numberLimits(p);
    } else if (component == "text") {
        // Two characters to a register, the same bound parseSetPayload applies: str.8 takes 16.
        cfg += ",\"min\":0,\"max\":" + std::to_string(2 * p.arg);
    }
    // Points with the same node share this identifier, so Home Assistant groups them under one
    // device.
    cfg += ",\"device\":{\"identifiers\":[" + jsonString(c.node) + "],\"name\":" + jsonString(c.node) + "}}";
    return cfg;
}

namespace {

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// For quoting a received payload in a message: at most 24 bytes, and a dot for whatever is not
// printable ASCII, so that it cannot break the line it is printed on.
std::string shown(std::string_view s) {
    std::string out;
    for (unsigned char c : s.substr(0, 24)) out += c < 0x20 || c >= 0x7F ? '.' : static_cast<char>(c);
    return "\"" + out + (s.size() > 24 ? "...\"" : "\"");
}

std::string number(double v, int decimals) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

}  // namespace

// The way back from formatValue. out is reset first and filled only after the checks of its type,
// so a false return leaves it blank.
bool parseSetPayload(const MqttPoint &p, std::string_view payload, SetValue &out, std::string &why) {
    out = SetValue{};
    if (payload.size() > kMaxSetPayload)
        return why = "payload of " + std::to_string(payload.size()) + " bytes; at most " +
                     std::to_string(kMaxSetPayload) + " are taken",
               false;
    if (p.type == PointType::Str) {
        // formatValue ends a text at the first NUL, so what follows one could be written but never
        // read back.
        if (payload.find('\0') != std::string_view::npos) return why = "text holds a NUL byte", false;
        if (payload.size() > static_cast<size_t>(2 * p.arg))
            return why = "text of " + std::to_string(payload.size()) + " bytes; the point holds " +
                         std::to_string(2 * p.arg),
                   false;
        const int first = p.textLowFirst ? 0 : 8;
        // Relies on the reset registers being zero, as each byte is only or-ed in. "ABC" into
        // str.2 gives 0x4142 and 0x4300; with textLowFirst it gives 0x4241 and 0x0043.
        for (size_t i = 0; i < payload.size(); ++i)
            out.regs[i / 2] |=
                static_cast<uint16_t>(static_cast<unsigned char>(payload[i]) << (i % 2 ? 8 - first : first));
        // All the point's registers are written, not just those the text fills, so nothing of a
        // longer earlier text remains.
        out.count = p.arg;
        return true;
    }
    // Only numbers and bit words are trimmed; in a text the blanks belong to the value.
    std::string_view t = trimBlanks(payload);
    if (p.bitInWord() >= 0) {
        static constexpr std::string_view on[] = {"1", "true", "on"}, off[] = {"0", "false", "off"};
        auto in = [&](auto &list) {
            return std::any_of(std::begin(list), std::end(list),
                               [&](std::string_view w) { return equalsNoCase(w, t); });
        };
        // The off words need no assignment, as out.bit is already false after the reset.
        if (in(on))
            out.bit = true;
        else if (!in(off))
            return why = shown(t) + " is not a bit value; accepted are 1, 0, true, false, on, off", false;
        out.count = 1;
        return true;
    }
    double x;
    if (!toDouble(t, x)) return why = shown(t) + " is not a number", false;
    // Has to be refused before the range check: every comparison with NaN is false, so it would
    // pass there.
    if (std::isnan(x)) return why = "NaN is not a value", false;
    if (std::isinf(x)) return why = "an infinite value is not taken", false;
    if (p.type == PointType::Float) {
        // Converting a double beyond the float range is undefined, so it is tested before the
        // cast.
        if (std::fabs(x) > FLT_MAX) return why = shown(t) + " is out of range for float", false;
        floatToRegs(static_cast<float>(x), out.regs);
        out.count = 2;
        return true;
    }
    // Texts, bits and floats have returned by now, so the type is in kIntRanges. A new type must
    // get an entry there or its own branch above, else this is a null pointer.
    const IntRange &r = *intRange(p.type);
    // Undoes the scale: at 0.1 the payload 23.5 gives 235, while 23.55 gives 235.5 and is refused.
    // The tolerance forgives the rounding of the division.
    double q = x / p.scale, whole = std::round(q);
    if (std::fabs(q - whole) > 1e-9 * std::max(1.0, std::fabs(q)))
        return why = shown(t) + " is not a multiple of the scale " + number(p.scale, p.decimals), false;
    if (whole < r.lo || whole > r.hi) {
        // A negative scale swaps the ends, so the message sorts them.
        double a = r.lo * p.scale, b = r.hi * p.scale;
        return why = shown(t) + " is out of range for " + std::string(typeName(p.type)) +
                     (p.scale == 1 ? "" : " times " + number(p.scale, p.decimals)) + " (" +
                     number(std::min(a, b), p.decimals) + " to " + number(std::max(a, b), p.decimals) + ")",
               false;
    }
    if (p.words() == 1) {
        // By way of a signed integer, since converting a negative double straight to an unsigned
        // type is undefined: -1 becomes 0xFFFF.
        out.regs[0] = static_cast<uint16_t>(static_cast<int64_t>(whole));
        out.count = 1;
    } else {
        u32ToRegs(static_cast<uint32_t>(static_cast<int64_t>(whole)), out.regs);
        out.count = 2;
    }
    return true;
}

// Gives a line such as "flow register 30 float:1 on change and every 1000 ms". The swap code is
// shown for each 32-bit type, even when the line did not give one.
std::string describePoint(const MqttPoint &p) {
    std::string type(typeName(p.type));
    if (is32(p.type)) type += ":" + std::to_string(p.swap);
    if (p.type == PointType::Bit || p.type == PointType::Str) type += "." + std::to_string(p.arg);
    if (p.textLowFirst) type += ":swap";
    std::string s =
        p.topic + " " + (p.type == PointType::Coil ? "bit " : "register ") + std::to_string(p.reg) + " " + type;
    if (p.scale != 1) s += " x" + number(p.scale, p.decimals);
    s += p.mode == PublishMode::Change   ? " on change"
         : p.mode == PublishMode::Period ? " every " + std::to_string(p.periodMs) + " ms"
                                         : " on change and every " + std::to_string(p.periodMs) + " ms";
    if (p.rw) s += ", writable";
    return s;
}

// On failure out may hold the entries read before the bad one, so callers should pass a list they
// can throw away.
bool parseBrokerList(std::string_view text, std::vector<MqttBroker> &out, std::string &why) {
    out.clear();
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view e = text.substr(0, comma);
        // A comma at the very end leaves no text, and the loop stops: "a," is one broker, while
        // "a,,b" has an empty entry and is refused.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
        while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
        if (e.empty()) return why = "an empty entry in the list", false;
        MqttBroker b;
        std::string_view host = e, port;
        if (e.front() == '[') {
            size_t close = e.find(']');
            if (close == std::string_view::npos) return why = "\"" + std::string(e) + "\": no closing ]", false;
            host = e.substr(1, close - 1);
            std::string_view rest = e.substr(close + 1);
            if (!rest.empty() && rest.front() != ':')
                return why = "\"" + std::string(e) + "\": after ] only :port may follow", false;
            if (!rest.empty()) port = rest.substr(1);
            // A name or an IPv4 address in brackets is refused, even if it would be accepted
            // without them.
            if (host.find(':') == std::string_view::npos || !isNumericHost(host))
                return why = "\"" + std::string(e) + "\": brackets hold an IPv6 address", false;
        } else if (size_t colon = e.find(':'); colon != std::string_view::npos && e.find(':', colon + 1) == e.npos) {
            // Exactly one colon means host:port. With two or more, e stays whole and must be a
            // bare IPv6 address such as ::1, which cannot carry a port.
            host = e.substr(0, colon);
            port = e.substr(colon + 1);
        }
        if (!isNumericHost(host) && !isHostName(host))
            return why = "\"" + std::string(host) +
                         "\": accepted is an IPv4 or IPv6 address or a host name, each with an optional :port (an "
                         "IPv6 address with a port in brackets: [::1]:1884)",
                   false;
        // The second half catches a colon with no port after it, as in "host:" or "[::1]:". A bare
        // address like fe80:: also ends in a colon, but there host is the whole entry, so it
        // passes.
        if (!port.empty() || (host != e && e.back() == ':')) {
            auto n = parseNumber(port);
            if (!n || *n < 1 || *n > 65535)
                return why = "\"" + std::string(e) + "\": the port must be 1 to 65535", false;
            b.port = static_cast<int>(*n);
        }
        b.host = std::string(host);
        out.push_back(std::move(b));
    }
    if (out.empty()) return why = "no broker", false;
    if (out.size() > 16) return why = "more than 16 brokers", false;
    return true;
}

}  // namespace gw
