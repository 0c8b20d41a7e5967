/*
 * Builds the gateway's settings from the configuration text and keeps the tables that describe
 * each section's keys. parseSettings resets the output, checks the layout for stray, unknown and
 * repeated lines, then lets one reader per section fill its part; mistakes are appended to one
 * problem list instead of stopping the run. The rows behind kSections feed the readers' bounds and
 * defaults, the spelling hints and effectiveValue, which reduces a value to a comparable form. The
 * database is read first, since its register count is passed to later readers, and ports come
 * before their command sections, which attach to a port already listed.
 */
#include "config/settings.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <span>

#include "config/access.hpp"
#include "mbserial.h"

namespace gw {
namespace {

// Identity settings: another value than the one meant would join another
// gateway's database, so there is no default to fall back to.
constexpr std::string_view kNotStarting =
    "; the gateway does not start on it (the default would join another gateway's database)";

std::string quotedValue(std::string_view key, std::string_view value, int line) {
    std::string s = "\"" + std::string(key) + "\" = \"" + std::string(value) + "\"";
    if (line > 0) s += " (line " + std::to_string(line) + ")";
    return s;
}

// ---- one row a key: form, bounds, default, live ------------------------------

constexpr Change kLive = Change::Live, kRestart = Change::Restart;

constexpr KeyRow num(std::string_view key, int64_t lo, int64_t hi, std::string_view dflt, Change live,
                     std::string_view label = {}) {
    return KeyRow{key, KeyForm::Integer, lo, hi, dflt, live, label};
}
constexpr KeyRow octal(std::string_view key, int64_t lo, int64_t hi, std::string_view dflt, Change live) {
    return KeyRow{key, KeyForm::Octal, lo, hi, dflt, live, {}};
}
constexpr KeyRow yn(std::string_view key, std::string_view dflt, Change live, std::string_view label = {}) {
    return KeyRow{key, KeyForm::YesNo, 0, 0, dflt, live, label};
}
constexpr KeyRow txt(std::string_view key, std::string_view dflt, Change live, std::string_view label = {}) {
    return KeyRow{key, KeyForm::Text, 0, 0, dflt, live, label};
}
constexpr KeyRow form(std::string_view key, KeyForm f, std::string_view dflt, Change live) {
    return KeyRow{key, f, 0, 0, dflt, live, {}};
}
// Makes a key known to keysOf, so that the layout check accepts it, while no reader here fetches
// its value: the library reads it on its own. Hence neither default nor bounds.
constexpr KeyRow lib(std::string_view key) { return KeyRow{key, KeyForm::Library, 0, 0, {}, kLive, {}}; }

// Copies a and then b into one table at compile time, so the 13 own rows and 7 slave rows of the
// TCP listener give 20. rowIn takes the first match, so a key present in both would be governed by
// the row from a.
template <size_t A, size_t B>
constexpr std::array<KeyRow, A + B> join(const KeyRow (&a)[A], const KeyRow (&b)[B]) {
    std::array<KeyRow, A + B> out{};
    for (size_t i = 0; i < A; ++i) out[i] = a[i];
    for (size_t i = 0; i < B; ++i) out[A + i] = b[i];
    return out;
}

// Defaults are kept as text and parsed like a written value, in the base of the row's form: "0660"
// in the octal row becomes 432. The bounds beside it are plain integers, so 0777 is 511.
constexpr KeyRow kDatabaseRows[] = {
    num("Registers", 1, 32000, "10000", kRestart, "Registers (the database size)"),
    yn("Shared Memory", "Y", kRestart),
    octal("Mode", 0, 0777, "0660", kRestart),
    num("Key", 1, 0x7FFFFFFF, "48404840", kRestart),
    txt("Semaphore", "/mb_semaphore", kRestart),
    yn("Clear At Start", "N", Change::NextStart),
};

// The slave keys the library reads for a listener; a reload replaces them.
constexpr KeyRow kSlaveRows[] = {
    lib("Bit Input Offset"), lib("Word Input Offset"), lib("Output Offset"), lib("Holding Register Offset"),
    lib("Float Flag"),       lib("Float Start"),       lib("Float Offset"),
};

// Busy Poll's default of -1 lies outside its own bounds. Reader::integer does not test defaults,
// so -1 reaches the settings as the mark for "not chosen" and tcpBusyPollFor replaces it, while a
// -1 written in the section is refused. Threads uses 0 the same way, but inside its bounds, so it
// may be written too.
constexpr KeyRow kTcpOwnRows[] = {
    yn("Enabled", "Y", kRestart, "Enabled"),
    txt("Listen Address", "127.0.0.1", kRestart, "Listen Address and Port"),
    num("Port", 0, 65535, "1502", kRestart, "Listen Address and Port"),
    num("Unit ID", 0, 255, "0", kRestart),
    num("Maximum Clients", 1, 256, "8", kRestart),
    num("Idle Timeout", 0, 86400, "60", kRestart),
    num("Threads", 0, 16, "0", kRestart, "threads and busy poll"),
    num("Busy Poll", 0, 1000, "-1", kRestart, "threads and busy poll"),
    form("Allow", KeyForm::Nets, "127.0.0.0/8", kLive),
    form("Route", KeyForm::Lines, {}, kLive),
    yn("Route Broadcast", "N", kLive),
    num("Route Burst", 1, 100, "4", kLive),
    num("Route Queue", 1, 256, "32", kRestart, "the routed queue's size"),
};
// Needs a name and static storage: kSections keeps only a span into this array, which would dangle
// if join's result were a temporary.
constexpr auto kTcpRows = join(kTcpOwnRows, kSlaveRows);

// The TLS and RTU listeners refuse their fixed keys in one line each.
constexpr std::string_view kTlsFixed = "Enabled, Listen Address, Port, Unit ID, Maximum Clients, Idle Timeout, threads";
// The first eight keys repeat the TCP listener's because readListener serves both sections and
// Reader::row looks in the table of the section being read. A key read there without a row here
// would add a fatal problem.
constexpr KeyRow kTlsOwnRows[] = {
    yn("Enabled", "Y", kRestart, kTlsFixed),
    txt("Listen Address", "127.0.0.1", kRestart, kTlsFixed),
    num("Port", 0, 65535, "802", kRestart, kTlsFixed),
    num("Unit ID", 0, 255, "0", kRestart, kTlsFixed),
    num("Maximum Clients", 1, 256, "8", kRestart, kTlsFixed),
    num("Idle Timeout", 0, 86400, "60", kRestart, kTlsFixed),
    num("Threads", 0, 16, "0", kRestart, kTlsFixed),
    num("Busy Poll", 0, 1000, "-1", kRestart, kTlsFixed),
    // The files are read again at every reload, whatever the file says of them.
    form("Allow", KeyForm::Nets, "127.0.0.0/8", kLive),
    txt("Certificate File", "", kLive),
    txt("Key File", "", kLive),
    txt("CA File", "", kLive),
    num("Handshake Timeout", 1, 300, "5", kLive),
};
constexpr auto kTlsRows = join(kTlsOwnRows, kSlaveRows);

// No Route keys: routed unit ids are the Modbus TCP listener's.
constexpr std::string_view kRtuFixed = "(but for Allow and the slave keys)";
constexpr KeyRow kRtuOwnRows[] = {
    yn("Enabled", "Y", kRestart, kRtuFixed),
    txt("Listen Address", "127.0.0.1", kRestart, kRtuFixed),
    num("Port", 0, 65535, "1503", kRestart, kRtuFixed),
    num("Unit ID", 0, 255, "0", kRestart, kRtuFixed),
    num("Maximum Clients", 1, 256, "8", kRestart, kRtuFixed),
    num("Idle Timeout", 0, 86400, "60", kRestart, kRtuFixed),
    num("Threads", 0, 16, "0", kRestart, kRtuFixed),
    num("Busy Poll", 0, 1000, "-1", kRestart, kRtuFixed),
    form("Allow", KeyForm::Nets, "127.0.0.0/8", kLive),
};
constexpr auto kRtuRows = join(kRtuOwnRows, kSlaveRows);

constexpr KeyRow kHttpRows[] = {
    yn("Enabled", "N", kRestart),
    txt("Listen Address", "127.0.0.1", kRestart),
    num("Port", 0, 65535, "8080", kRestart),
    form("Allow", KeyForm::Nets, "127.0.0.0/8", kRestart),
    txt("Token File", "", kRestart),
    num("Request Timeout", 1, 3600, "10", kRestart),
    form("Host Names", KeyForm::Names, "", kRestart),
    num("Clients Per Address", 1, 128, "32", kRestart),
    txt("TLS Cert File", "", kRestart),
    txt("TLS Key File", "", kRestart),
};

constexpr KeyRow kGatewayRows[] = {
    num("Tick Period", 1, 60000, "100", kLive),
    num("Map Period", 1, 60000, "100", kLive),
};

// Besides the library's keys (kPortKeys); a port whose keys change is reopened.
constexpr KeyRow kPortRows[] = {
    txt("Device", "", kLive),
    num("Frame Gap", 1, 1000, "5", kLive),
    // A master's reads of blocks whose command failed: the last values, or
    // exception 0x0B (the gateway's target did not answer).
    txt("Stale Answer", "last", kLive),
    // On-change writes go out again when their slave answers after it was down.
    yn("Reassert", "Y", kLive),
};

// Read by the MQTT settings' reader; a change is taken in place or restarts
// the client (sameMqttConnection tells which).
constexpr KeyRow kMqttRows[] = {
    txt("Broker", "127.0.0.1", kLive), num("Port", 1, 65535, "", kLive),  // none: 1883, or 8883 with TLS
    txt("Client Id", "", kLive), txt("Base Topic", "", kLive), num("Keep Alive", 5, 65535, "30", kLive),
    num("QoS", 0, 2, "1", kLive), txt("Username", "", kLive), txt("Password File", "", kLive),
    txt("TLS CA File", "", kLive), txt("TLS Cert File", "", kLive), txt("TLS Key File", "", kLive),
    yn("Clean Session", "Y", kLive), txt("Payload", "", kLive), yn("Home Assistant Discovery", "N", kLive),
    num("Scan Period", 1, 60000, "100", kLive), yn("Accept Retained Set", "N", kLive),
    num("Reconnect Max", 1, 3600, "10", kLive),
    // none by default, but under a service manager's state directory
    txt("Buffer File", "", kLive), num("Buffer Size", 100, 100000000, "1000000", kLive),
    num("Buffer Sync", 1, 3600, "1", kLive), num("Replay Rate", 100, 1000000, "30000", kLive),
    txt("Group Id", "", kLive),      // Payload : sparkplug
    txt("Edge Node Id", "", kLive),  // none: the host name
    txt("Primary Host Id", "", kLive),
    txt("bdSeq File", "", kLive),  // none: $STATE_DIRECTORY/sparkplug-bdseq, when set
};

const KeyRow *rowIn(std::span<const KeyRow> rows, std::string_view key) {
    for (const KeyRow &r : rows)
        if (equalsNoCase(r.key, key)) return &r;
    return nullptr;
}

int portNumberOf(std::string_view name, bool &commands);

// The rows of a section as written ("MODBUS PORT 3" is "MODBUS PORT n").
std::span<const KeyRow> rowsOfSection(std::string_view name) {
    // Left unset because portNumberOf writes it on every path, also when it returns -1. "MODBUS
    // PORT 3" is then looked up as "MODBUS PORT n", and a name that is no port keeps its own
    // spelling; an unknown one gives an empty span.
    bool commands;
    const int port = portNumberOf(name, commands);
    const SectionRows *s = sectionRowsOf(port < 0 ? name : commands ? "MODBUS PORT n COMMANDS" : "MODBUS PORT n");
    return s ? s->keys : std::span<const KeyRow>{};
}

// Moves the keys of one section into settings fields. An absent or empty key writes the row's
// default, an accepted value is stored, and a refused number or yes/no leaves the field as it was
// and adds a problem. The words "default kept" therefore hold only while the field still has its
// initial value, which parseSettings ensures by resetting the settings first. The members are
// references, so the text, the section and the list must outlive the reader.
struct Reader {
    const ConfigText &cfg;
    const ConfigText::Section &sec;
    std::vector<Problem> &problems;

    // "Key" = "value" (line n): accepted values are ...; default kept
    void bad(std::string_view key, std::string_view value, std::string_view accepted,
             Severity severity = Severity::Rejected) {
        auto e = cfg.entry(sec, key);
        problems.push_back({sec.name,
                            quotedValue(key, value, e ? e->line : 0) + ": " + std::string(accepted) +
                                (severity == Severity::Fatal ? std::string(kNotStarting) : "; default kept"),
                            0, severity});
    }

    // The key's row in this section. A key read without one is a fault of
    // this build, said rather than read with no bounds.
    const KeyRow &row(std::string_view key) const {
        static constexpr KeyRow kNone{};
        if (const KeyRow *r = rowIn(rowsOfSection(sec.name), key)) return *r;
        problems.push_back({sec.name, "\"" + std::string(key) + "\" is read but has no row in the section's table", 0,
                            Severity::Fatal});
        return kNone;
    }

    // Within the row's bounds; absent or empty: the row's default.
    void integer(std::string_view key, int &field, Severity severity = Severity::Rejected) {
        const KeyRow &k = row(key);
        const bool octal = k.form == KeyForm::Octal;
        const int64_t lo = k.lo, hi = k.hi;
        auto v = cfg.value(sec, key);
        if (!v || v->empty()) {
            if (auto d = parseNumber(k.dflt, octal)) field = static_cast<int>(*d);
            return;
        }
        // The bounds are compared on a set value: optimised code may compare
        // before it looks whether there is one, which memcheck reports.
        const std::optional<int64_t> n = parseNumber(*v, octal);
        // An unreadable value becomes lo - 1, for a port -1, which fails the lower bound by
        // itself, so the outcome does not hang on which of the tests runs first.
        const int64_t got = n.value_or(lo - 1);
        if (!n || got < lo || got > hi) {
            char why[96];
            std::snprintf(why, sizeof why,
                          octal ? "accepted values are %llo to %llo (octal)" : "accepted values are %lld to %lld",
                          static_cast<long long>(lo), static_cast<long long>(hi));
            std::string accepted = why;
            if (!octal) accepted += ", decimal or hexadecimal with 0x";
            bad(key, *v, accepted, severity);
            return;
        }
        field = static_cast<int>(got);
    }

    void yesNo(std::string_view key, bool &field) {
        auto v = cfg.value(sec, key);
        if (!v || v->empty()) {
            if (auto d = parseYesNo(row(key).dflt)) field = *d;
            return;
        }
        auto b = parseYesNo(*v);
        if (!b) return bad(key, *v, "accepted values are Y or N");
        field = *b;
    }

    // Takes the text as it stands and cannot fail. Callers with a restricted form, such as the
    // semaphore name or a listen address, check the field afterwards and call bad themselves.
    void text(std::string_view key, std::string &field) {
        auto v = cfg.value(sec, key);
        field = std::string(v && !v->empty() ? *v : row(key).dflt);
    }
};

// "MODBUS PORT <n>" and "MODBUS PORT <n> COMMANDS": the port number, or -1.
int portNumberOf(std::string_view name, bool &commands) {
    // A blank has to follow the head, so "MODBUS PORTS 1" is no port, and "MODBUS PORT 3 COMMANDS"
    // gives 3 with commands set. Numbers above the port limit are returned all the same, up to
    // 9999, so that readPorts can name the reason; five digits give -1 and the section counts as
    // unknown.
    constexpr std::string_view head = "MODBUS PORT";
    commands = false;
    if (!startsWithNoCase(name, head)) return -1;
    std::string_view rest = name.substr(head.size());
    if (rest.empty() || (rest.front() != ' ' && rest.front() != '\t')) return -1;
    rest = trim(rest);
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits > 4) return -1;
    std::string_view tail = trim(rest.substr(digits));
    if (!tail.empty()) {
        if (!equalsNoCase(tail, "COMMANDS")) return -1;
        commands = true;
    }
    return static_cast<int>(*parseNumber(rest.substr(0, digits)));
}

void readDatabase(const ConfigText &cfg, Settings &out) {
    const auto *sec = cfg.find("MODBUS DATABASE");
    if (!sec) return;
    Reader r{cfg, *sec, out.problems};
    r.integer("Registers", out.db.registers);
    // Has to come before Key and Semaphore, whose severity depends on it: with a private database
    // a bad key is only rejected, with a shared one it keeps the gateway from starting.
    r.yesNo("Shared Memory", out.db.shared);
    r.integer("Mode", out.db.mode);
    // Only a shared database has an identity to lose.
    const Severity identity = out.db.shared ? Severity::Fatal : Severity::Rejected;
    r.integer("Key", out.db.key, identity);
    r.text("Semaphore", out.db.semName);
    r.yesNo("Clear At Start", out.db.clear);
    // A reference to the stored name, so the problem must be written before the default replaces
    // it; the other way round the message would quote the default.
    const std::string &n = out.db.semName;
    if (n.size() < 2 || n.size() > 250 || n.front() != '/' || n.find('/', 1) != std::string::npos) {
        r.bad("Semaphore", n, "accepted values are '/' and a name of up to 250 characters without '/'", identity);
        out.db.semName = DatabaseSettings{}.semName;
    }
}

void readRoutes(const ConfigText &cfg, const ConfigText::Section &sec, Reader &r, Settings &out);

}  // namespace

// The keys every Modbus listener section shares; false when the section is absent.
bool readListener(const ConfigText &cfg, const char *section, TcpSettings &tcp, std::vector<Problem> &problems) {
    const auto *sec = cfg.find(section);
    if (!sec) return false;
    // Presence of the section switches the listener on. A refused "Enabled" value leaves it on
    // too, since yesNo does not touch the field; only a readable N turns it off.
    tcp.enabled = true;
    Reader r{cfg, *sec, problems};
    r.yesNo("Enabled", tcp.enabled);
    std::string addr = tcp.address;
    r.text("Listen Address", addr);
    uint32_t ip;
    if (parseIPv4(addr, ip))
        tcp.address = addr;
    else
        r.bad("Listen Address", addr, "accepted values are an IPv4 address (a.b.c.d)");
    r.integer("Port", tcp.port);
    r.integer("Unit ID", tcp.unitId);
    r.integer("Maximum Clients", tcp.maxClients);
    r.integer("Idle Timeout", tcp.idleTimeoutS);
    r.integer("Threads", tcp.threads);
    r.integer("Busy Poll", tcp.busyPollUs);
    // Read without its table row: an absent or empty key leaves the list that tcp came with, and
    // parse changes nothing when it fails, so a mistyped entry neither widens nor empties the
    // list.
    if (auto v = cfg.value(*sec, "Allow"); v && !v->empty()) {
        std::string err;
        if (!tcp.allow.parse(*v, err))
            r.bad("Allow", *v, err + "; accepted values are networks a.b.c.d/n, addresses a.b.c.d or any");
    }
    return true;
}

namespace {

void readTcp(const ConfigText &cfg, Settings &out) {
    // A false result means there is no such section, so past this line find cannot give null. The
    // routes are read even with the listener off, and a bad one is then still fatal.
    if (!readListener(cfg, "MODBUS TCP SERVER", out.tcp, out.problems)) return;
    const auto *sec = cfg.find("MODBUS TCP SERVER");
    Reader r{cfg, *sec, out.problems};
    readRoutes(cfg, *sec, r, out);
}

// The TLS listener: the shared keys, then its files (each required, a
// listener without them cannot start) and the handshake's bound.
void readTls(const ConfigText &cfg, Settings &out) {
    TlsListenerSettings &t = out.tls;
    if (!readListener(cfg, "MODBUS TLS SERVER", t.listen, out.problems)) return;
    Reader r{cfg, *cfg.find("MODBUS TLS SERVER"), out.problems};
    r.text("Certificate File", t.files.certFile);
    r.text("Key File", t.files.keyFile);
    r.text("CA File", t.files.caFile);
    r.integer("Handshake Timeout", t.handshakeTimeoutS);
    if (!t.listen.enabled) return;
    for (const char *key : {"Certificate File", "Key File", "CA File"})
        if (auto v = cfg.value(r.sec, key); !v || v->empty())
            out.problems.push_back({r.sec.name,
                                    std::string("\"") + key +
                                        "\" is not set: the listener needs its certificate, its key and the CA "
                                        "its clients' certificates are issued by" +
                                        std::string(kNotStarting),
                                    0, Severity::Fatal});
}

// "a" or "a-b", each a unit number.
bool parseUnits(std::string_view t, int &first, int &last) {
    // "7" has no dash and gives 7 to 7, "1-5" gives 1 to 5. The ceiling of 65535 only keeps the
    // conversion to int exact; order and the real unit limit are left to parseRoute, which has a
    // reason for each. A range must be written without blanks, because words has already cut the
    // value at them.
    const size_t dash = t.find('-');
    auto a = parseNumber(trim(t.substr(0, dash)));
    auto b = dash == std::string_view::npos ? a : parseNumber(trim(t.substr(dash + 1)));
    if (!a || !b || *a < 0 || *b < 0 || *a > 65535 || *b > 65535) return false;
    first = static_cast<int>(*a);
    last = static_cast<int>(*b);
    return true;
}

// The pieces are views into v and valid only as long as its text. Runs of blanks give no empty
// piece, and blanks at the end leave j equal to i, so nothing is added.
std::vector<std::string_view> words(std::string_view v) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < v.size()) {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
        size_t j = i;
        while (j < v.size() && v[j] != ' ' && v[j] != '\t') ++j;
        if (j > i) out.push_back(v.substr(i, j - i));
        i = j;
    }
    return out;
}

// What is wrong with a route line's value, or "" when it reads.
std::string parseRoute(std::string_view value, Route &r) {
    // "1-5 2" sends units 1 to 5 to port 2, and "7 2 1" sends unit 7 to port 2 with slave address
    // 1. r is filled piece by piece and may be half set when a reason comes back, so the caller
    // has to drop it then.
    const auto w = words(value);
    if (w.size() < 2 || w.size() > 3) return "expected UNITS PORT [SLAVE], e.g. \"1-5 2\" or \"7 2 1\"";
    if (!parseUnits(w[0], r.first, r.last)) return "units are a unit id or a range a-b";
    // Tested before the limits: once first is not above last, looking at the two ends covers every
    // unit between them.
    if (r.first > r.last) return "the range runs backwards";
    if (r.first < 1 || r.last > kMaxRoutedUnit)
        return "units are 1 to " + std::to_string(kMaxRoutedUnit) +
               " (unit 0 is the broadcast: \"Route Broadcast : Y\")";
    auto port = parseNumber(w[1]);
    if (!port || *port < 0 || *port >= kMaxSerialPorts)
        return "the port is the number of a master port, 0 to " + std::to_string(kMaxSerialPorts - 1);
    r.port = static_cast<int>(*port);
    if (w.size() == 3) {
        auto slave = parseNumber(w[2]);
        if (!slave || *slave < 1 || *slave > kMaxRoutedUnit)
            return "the slave address is 1 to " + std::to_string(kMaxRoutedUnit);
        if (r.first != r.last) return "a slave address goes with a single unit, not a range";
        r.slave = static_cast<int>(*slave);
    }
    return "";
}

// Every "Route" line of the section (the key repeats, one route a line).
void readRoutes(const ConfigText &cfg, const ConfigText::Section &sec, Reader &r, Settings &out) {
    RouteSettings &rs = out.tcp.route;
    r.yesNo("Route Broadcast", rs.broadcast);
    r.integer("Route Burst", rs.burst);
    r.integer("Route Queue", rs.queue);
    // Walks the lines itself, since a lookup by key returns the first line only. Lines that do not
    // split into key and value are passed over in silence, as naming them is the layout check's
    // job.
    for (int i = sec.head + 1; i < sec.end; ++i) {
        std::string_view t = trim(cfg.line(i)), key, value;
        if (t.empty() || isCommentLine(t) || !splitKeyLine(t, key, value) || !equalsNoCase(key, "Route")) continue;
        // "7 2 1 # boiler" becomes "7 2 1"; without the cut the comment's words would count as
        // fields and the route would be refused.
        if (size_t hash = value.find(" #"); hash != std::string_view::npos) value = trim(value.substr(0, hash));
        Route route;
        route.line = i + 1;
        if (std::string why = parseRoute(value, route); !why.empty()) {
            out.problems.push_back(
                {sec.name, quotedValue("Route", value, i + 1) + ": " + why + "; the gateway does not start on it", 0,
                 Severity::Fatal});
            continue;
        }
        rs.routes.push_back(route);
    }
}

// "Host Names": names (letters, digits, '-' and '.') and addresses, or
// "any"; lower case and without a final dot, as a Host header is compared.
bool readHostNames(std::string_view text, HttpSettings &http, std::string &bad) {
    // Names gather in a local list and are moved out only at the end, so one bad name leaves http
    // unchanged. "Gateway.Local., any" stores "gateway.local" and sets anyHost; the names are kept
    // beside "any".
    std::vector<std::string> names;
    bool any = false;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = std::min(text.find_first_of(" \t,", pos), text.size());
        std::string name(text.substr(pos, end - pos));
        pos = end + 1;
        if (name.empty()) continue;
        for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A lone "." keeps its dot: without the size test it would become empty and front() below
        // would be undefined. It is refused by the test for a leading dot instead.
        if (name.size() > 1 && name.back() == '.') name.pop_back();
        const bool legal = name.size() <= 253 && name.front() != '.' && name.front() != '-' &&
                           name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") == std::string::npos;
        if (name == "any") {
            any = true;
        } else if (!legal) {
            bad = name;
            return false;
        } else {
            names.push_back(name);
        }
    }
    http.hostNames = std::move(names);
    http.anyHost = any;
    return true;
}

// A key line other than "Enabled": the section was meant to do something.
bool setsMoreThanEnabled(const ConfigText &cfg, const ConfigText::Section &sec) {
    for (int i = sec.head + 1; i < sec.end; ++i) {
        std::string_view t = trim(cfg.line(i)), key, value;
        if (!isCommentLine(t) && splitKeyLine(t, key, value) && !equalsNoCase(key, "Enabled")) return true;
    }
    return false;
}

void readHttp(const ConfigText &cfg, Settings &out) {
    const auto *sec = cfg.find("HTTP SERVER");
    if (!sec) return;
    Reader r{cfg, *sec, out.problems};
    r.yesNo("Enabled", out.http.enabled);
    // Off unless asked for, unlike the Modbus listeners: settings without
    // "Enabled : Y" are said, not left off in silence.
    if (!out.http.enabled && setsMoreThanEnabled(cfg, *sec)) {
        auto e = cfg.entry(*sec, "Enabled");
        out.problems.push_back(
            {sec->name,
             std::string(e ? "\"Enabled\" is N (line " + std::to_string(e->line) + ")" : "\"Enabled\" is not given") +
                 ": the HTTP server is off and its other settings are unused; write "
                 "\"Enabled : Y\" to serve HTTP",
             0, Severity::Warning});
    }
    std::string addr = out.http.address;
    r.text("Listen Address", addr);
    uint32_t ip;
    if (parseIPv4(addr, ip))
        out.http.address = addr;
    else
        r.bad("Listen Address", addr, "accepted values are an IPv4 address (a.b.c.d)");
    r.integer("Port", out.http.port);
    if (auto v = cfg.value(*sec, "Allow"); v && !v->empty()) {
        std::string err;
        if (!out.http.allow.parse(*v, err))
            r.bad("Allow", *v, err + "; accepted values are networks a.b.c.d/n, addresses a.b.c.d or any");
    }
    r.text("Token File", out.http.tokenFile);
    r.text("TLS Cert File", out.http.certFile);
    r.text("TLS Key File", out.http.keyFile);
    // True when exactly one of the two is set; both or neither pass.
    if (out.http.certFile.empty() != out.http.keyFile.empty())
        out.problems.push_back({sec->name,
                                "HTTPS needs both \"TLS Cert File\" and \"TLS Key File\"; only " +
                                    std::string(out.http.certFile.empty() ? "TLS Key File" : "TLS Cert File") +
                                    " is given; the gateway does not start on it",
                                0, Severity::Fatal});
    r.integer("Request Timeout", out.http.requestTimeoutS);
    r.integer("Clients Per Address", out.http.clientsPerAddress);
    if (auto v = cfg.value(*sec, "Host Names"); v && !v->empty()) {
        std::string bad;
        if (!readHostNames(*v, out.http, bad))
            r.bad("Host Names", *v,
                  "\"" + bad + "\" is not a host name; accepted values are names and addresses, or any");
    }
}

void readTiming(const ConfigText &cfg, Settings &out) {
    const auto *sec = cfg.find("GATEWAY");
    if (!sec) return;
    Reader r{cfg, *sec, out.problems};
    r.integer("Tick Period", out.timing.tickMs);
    r.integer("Map Period", out.timing.mapMs);
}

void readQualityKeys(Reader &r, PortSettings &p) {
    std::string stale;
    r.text("Stale Answer", stale);
    if (equalsNoCase(stale, "exception"))
        p.staleException = true;
    else if (!equalsNoCase(stale, "last"))
        r.bad("Stale Answer", stale, "accepted values are last or exception");
    r.yesNo("Reassert", p.reassert);
    // Records that a key was written, not that its value was taken: a refused "Stale Answer"
    // counts too.
    p.qualityKeysGiven = r.cfg.value(r.sec, "Stale Answer") || r.cfg.value(r.sec, "Reassert");
}

void readPorts(const ConfigText &cfg, Settings &out) {
    // Two passes over the sections: ports first, then commands, so that a command section may
    // stand above the port it belongs to. The first section for a port number wins in both passes.
    for (const auto &sec : cfg.sections()) {
        bool commands;
        int n = portNumberOf(sec.name, commands);
        if (n < 0 || commands) continue;
        if (n >= kMaxSerialPorts) {
            out.problems.push_back({sec.name, "port numbers run from 0 to 63; section ignored"});
            continue;
        }
        if (std::any_of(out.ports.begin(), out.ports.end(), [n](const PortSettings &p) { return p.number == n; })) {
            out.problems.push_back(
                {sec.name, "a second section for this port (line " + std::to_string(sec.head + 1) + "); ignored"});
            continue;
        }
        PortSettings p;
        p.number = n;
        p.section = sec.name;
        if (auto dev = cfg.value(sec, "Device"); dev && !dev->empty()) p.device = std::string(*dev);
        if (p.device.size() >= 255) {
            out.problems.push_back({sec.name, "\"Device\" is longer than 254 characters; default node kept"});
            p.device.clear();
        }
        Reader r{cfg, sec, out.problems};
        r.integer("Frame Gap", p.frameGapMs);
        readQualityKeys(r, p);
        out.ports.push_back(std::move(p));
    }
    // Sorted between the passes, so the list is in number order whatever the order in the file;
    // the iterators taken in the second pass stay valid because the list no longer changes its
    // length.
    std::sort(out.ports.begin(), out.ports.end(),
              [](const PortSettings &a, const PortSettings &b) { return a.number < b.number; });

    for (const auto &sec : cfg.sections()) {
        bool commands;
        int n = portNumberOf(sec.name, commands);
        if (n < 0 || !commands) continue;
        auto it =
            std::find_if(out.ports.begin(), out.ports.end(), [n](const PortSettings &p) { return p.number == n; });
        if (it == out.ports.end()) {
            out.problems.push_back({sec.name, "no [MODBUS PORT " + std::to_string(n) + "] section; ignored"});
            continue;
        }
        if (it->hasCommands) {
            out.problems.push_back({sec.name, "a second command section for this port (line " +
                                                  std::to_string(sec.head + 1) + "); ignored"});
            continue;
        }
        bool started = false;
        // Set before the lines are looked at: a section without START or without records still
        // claims the port, and another command section for it is refused.
        it->hasCommands = true;
        it->commands = cfg.block(sec, &started);
        if (!started) out.problems.push_back({sec.name, "no START line: the command lines go between START and END"});
        if (it->commands.size() > static_cast<size_t>(kMaxCommands)) {
            // The first surplus line sits at index kMaxCommands and exists because the size is
            // above the limit; its number has to be taken before resize drops it.
            out.problems.push_back({sec.name, "more than 100 command lines; the lines from line " +
                                                  std::to_string(it->commands[kMaxCommands].number) +
                                                  " on are ignored"});
            it->commands.resize(kMaxCommands);
        }
    }
}

// ---- the file's layout: sections, keys and lines -------------------------------

// A port key the library reads, its cfgErr bit (0: none) and what it takes;
// "%L" stands for the database's last register. The bits and the keys they
// name are the library's (MB_CONFIG_ERRORS); a unit test holds the two
// lists together.
struct KeyRule {
    std::string_view key;
    // Keys may share a bit: the three float keys do, as do the four offsets, and cfgErrMessages
    // then reports them in one message. A bit of 0 matches none, so the accepted text of such a
    // row is not printed.
    uint16_t bit;
    // May hold "%L" once, since only the first one is replaced; with 10000 registers it becomes
    // 9999.
    std::string_view accepted;
};

constexpr KeyRule kPortKeys[] = {
    {"Enabled", MB_CFGERR_ENABLED, "Y or N"},
    {"RS Interface", MB_CFGERR_INTERFACE, "0 (RS-232), 1 (RS-485) or 2 (RS-422)"},
    {"Enable Reg", 0, "-1 (none) or 0 to %L"},
    {"Type", MB_CFGERR_TYPE, "S (slave) or M (master)"},
    {"Protocol", MB_CFGERR_PROTOCOL, "R (RTU) or A (ASCII)"},
    {"Baud Rate", MB_CFGERR_BAUD,
     "110, 150, 300, 600, 1200|12, 2400|24, 4800|48, 9600|96, 19200|192|19, 28800|288|28, 38400|384|38, "
     "57600|576|57, 115200|1152|115"},
    {"Parity", MB_CFGERR_PARITY, "N, O, E, M or S"},
    {"Data Bits", MB_CFGERR_DATA_BITS, "5, 6, 7 or 8"},
    {"Stop Bits", MB_CFGERR_STOP_BITS, "1 or 2"},
    {"RTS On", 0, ""},
    {"RTS Off", 0, ""},
    {"Minimum Response Delay", 0, ""},
    {"Use CTS Line", MB_CFGERR_CTS, "Y or N"},
    {"RTS Control", MB_CFGERR_RTS_CONTROL,
     "Y (RTS raised and dropped around each frame) or N (the line switches itself)"},
    {"Response Timeout", 0, ""},
    {"Retry Count", MB_CFGERR_RETRY, "0 to 10"},
    {"Function 99 offset", 0, ""},
    {"Float Flag", MB_CFGERR_FLOAT, "Y or N"},
    {"Float Start", MB_CFGERR_FLOAT, "0 to 32767 (read with Float Flag Y)"},
    {"Float Offset", MB_CFGERR_FLOAT, "0 to %L (read with Float Flag Y)"},
    {"End of Message Delay", 0, ""},
    {"Internal Slave ID", MB_CFGERR_SLAVE_ID, "1 to 255 (slave ports)"},
    {"Bit Input Offset", MB_CFGERR_OFFSET, "0 to %L (slave ports)"},
    {"Word Input Offset", MB_CFGERR_OFFSET, "0 to %L (slave ports)"},
    {"Output Offset", MB_CFGERR_OFFSET, "0 to %L (slave ports)"},
    {"Holding Register Offset", MB_CFGERR_OFFSET, "0 to %L (slave ports)"},
    {"Minimum Command Delay", 0, ""},
    {"Error Delay Counter", 0, ""},
    {"Command Control Reg", MB_CFGERR_CMD_CONTROL, "-1 (none) or 0 to %L less 100 (master ports)"},
};

enum class SectionKind {
    Unknown,
    Database,
    Tcp,
    Http,
    Gateway,
    Port,
    Commands,
    DataMap,
    Mqtt,
    MqttPublish,
    Tls,
    Access,
    Rtu,
    RegisterNames
};

// Every section the gateway reads, in the order the messages list them:
// what a section is, its key hints, the unknown-section message and
// reload's refusals all come from here.
struct SectionRule {
    // A numbered head has to contain " n": unknownSection puts the written number in its place,
    // and replace would throw if the search found nothing. Other heads are compared whole, letter
    // case aside.
    std::string_view head;
    SectionKind kind;
    std::span<const KeyRow> keys;  // empty: records or rules, not keys
};

constexpr SectionRule kSections[] = {
    {"MODBUS PORT n", SectionKind::Port, kPortRows},  // and the library's port keys
    {"MODBUS PORT n COMMANDS", SectionKind::Commands, {}},
    {"MODBUS DATABASE", SectionKind::Database, kDatabaseRows},
    {"MODBUS TCP SERVER", SectionKind::Tcp, kTcpRows},
    {"MODBUS TLS SERVER", SectionKind::Tls, kTlsRows},
    {"RTU OVER TCP SERVER", SectionKind::Rtu, kRtuRows},
    {"MODBUS ACCESS", SectionKind::Access, {}},
    {"HTTP SERVER", SectionKind::Http, kHttpRows},
    {"GATEWAY", SectionKind::Gateway, kGatewayRows},
    {"DATA MAP", SectionKind::DataMap, {}},
    {"MQTT", SectionKind::Mqtt, kMqttRows},
    {"MQTT PUBLISH", SectionKind::MqttPublish, {}},
    {"REGISTER NAMES", SectionKind::RegisterNames, {}},
};

bool numbered(const SectionRule &r) { return r.kind == SectionKind::Port || r.kind == SectionKind::Commands; }

SectionKind kindOf(std::string_view name) {
    // Numbered sections are recognised by their number alone and their rows skipped in the search,
    // so a head left as "MODBUS PORT n" is unknown rather than a port.
    bool commands;
    if (portNumberOf(name, commands) >= 0) return commands ? SectionKind::Commands : SectionKind::Port;
    for (const SectionRule &r : kSections)
        if (!numbered(r) && equalsNoCase(name, r.head)) return r.kind;
    return SectionKind::Unknown;
}

// A port's keys come from two tables, the library's and then the gateway's own. Sections that hold
// records or rules give an empty list, as does Unknown, which no row carries.
std::vector<std::string_view> keysOf(SectionKind k) {
    std::vector<std::string_view> keys;
    if (k == SectionKind::Port)
        for (const KeyRule &r : kPortKeys) keys.push_back(r.key);
    for (const SectionRule &r : kSections)
        if (r.kind == k)
            for (const KeyRow &row : r.keys) keys.push_back(row.key);
    return keys;
}

// Edit distance, letter case ignored.
size_t distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is saved before it is overwritten: it is the diagonal neighbour of
            // the next column.
            size_t up = row[j];
            bool same = equalsNoCase(a.substr(i - 1, 1), b.substr(j - 1, 1));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// The candidate a typo most likely meant, or "".
std::string_view nearest(std::string_view given, const std::vector<std::string_view> &candidates) {
    // The allowance grows with the longer of the two names: 1 below 5 characters, 2 below 12, 3
    // from there on. "Buad Rate" is 2 away from "Baud Rate" at length 9 and gets the hint; "Prot"
    // is 2 away from "Port" at length 4 and does not. On a tie the earlier candidate stays, and
    // with no candidates the result is empty.
    size_t best = SIZE_MAX;
    std::string_view pick;
    for (std::string_view c : candidates)
        if (size_t d = distance(given, c); d < best) {
            best = d;
            pick = c;
        }
    size_t n = std::max(given.size(), pick.size());
    size_t limit = n < 5 ? 1 : n < 12 ? 2 : 3;
    return best <= limit ? pick : std::string_view{};
}

std::string quotedList(const std::vector<std::string_view> &names) {
    std::string s;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) s += i + 1 == names.size() ? " or " : ", ";
        s += "\"" + std::string(names[i]) + "\"";
    }
    return s;
}

std::string excerpt(std::string_view t) {
    constexpr size_t kMax = 60;
    return "\"" + std::string(t.substr(0, kMax)) + (t.size() > kMax ? "...\"" : "\"");
}

// Looks at the form of the file, not at values: stray lines, unknown or repeated sections and
// keys, text outside START and END. It changes no setting and only adds problems, with an empty
// section name so that describe prints path and line. The readers run afterwards whatever it
// found, and rely on it to speak for the lines they skip. Both members are references, so their
// targets must outlive the object.
class Layout {
public:
    Layout(const ConfigText &cfg, std::vector<Problem> &problems) : cfg_(cfg), problems_(problems) {}

    void check() {
        // A control character ends the check after one message; going on could add a complaint for
        // line after line of something that is no text.
        if (!text()) return;
        bool content = false;
        for (int i = 0; i < cfg_.lineCount(); ++i) {
            std::string_view t = trim(cfg_.line(i));
            if (!t.empty() && !isCommentLine(t)) content = true;
        }
        if (!content) {
            add(0, "the file is empty; expected [MODBUS PORT n] sections and the others of the example gateway.cfg");
            return;
        }
        int first = cfg_.sections().empty() ? cfg_.lineCount() : cfg_.sections().front().head;
        for (int i = 0; i < first; ++i) stray(i, "before the first section; expected a [SECTION] head or a comment");
        for (size_t k = 0; k < cfg_.sections().size(); ++k) section(k);
    }

private:
    void add(int line, std::string what, Severity severity = Severity::Rejected) {
        problems_.push_back({"", std::move(what), line, severity});
    }

    // A NUL or another control character: the file is not a configuration text.
    bool text() {
        // The loop variable is unsigned, so UTF-8 bytes from 0x80 up are not taken for negative
        // values below 0x20. Tab, carriage return, form feed and vertical tab pass. The first bad
        // byte ends the search.
        for (int i = 0; i < cfg_.lineCount(); ++i)
            for (unsigned char c : cfg_.line(i))
                if (c < 0x20 && c != '\t' && c != '\r' && c != '\f' && c != '\v') {
                    char what[96];
                    std::snprintf(what, sizeof what, "not a text file (byte 0x%02X); expected lines of text", c);
                    add(i + 1, what);
                    return false;
                }
        return true;
    }

    void stray(int i, std::string_view expected) {
        std::string_view t = trim(cfg_.line(i));
        if (t.empty() || isCommentLine(t)) return;
        if (t.front() == '[')
            return add(i + 1, excerpt(t) + " is not a section head; expected a name between '[' and ']'");
        add(i + 1, excerpt(t) + " " + std::string(expected));
    }

    void section(size_t k) {
        const ConfigText::Section &sec = cfg_.sections()[k];
        SectionKind kind = kindOf(sec.name);
        if (kind == SectionKind::Unknown) return unknownSection(sec);
        // Every line is checked where the rules or names are read.
        if (kind == SectionKind::Access || kind == SectionKind::RegisterNames) return;
        // A repeated section gets one message and its lines are not looked at, since they are
        // ignored anyway.
        if (kind != SectionKind::Port && kind != SectionKind::Commands) {
            // Ports are checked for a second section where they are read.
            for (size_t j = 0; j < k; ++j)
                if (equalsNoCase(cfg_.sections()[j].name, sec.name))
                    return add(sec.head + 1, "a second [" + sec.name + "] section (the first is at line " +
                                                 std::to_string(cfg_.sections()[j].head + 1) + "); it is ignored");
        }
        if (kind == SectionKind::Commands || kind == SectionKind::DataMap || kind == SectionKind::MqttPublish)
            return records(sec);
        keys(sec, keysOf(kind));
    }

    void unknownSection(const ConfigText::Section &sec) {
        // Candidates carry the number the name was written with.
        std::string digits;
        for (char c : sec.name)
            if (c >= '0' && c <= '9')
                digits += c;
            else if (!digits.empty())
                break;
        if (digits.empty() || digits.size() > 4) digits = "n";
        std::vector<std::string> heads;
        for (const SectionRule &r : kSections) {
            std::string h(r.head);
            if (numbered(r)) h.replace(h.find(" n"), 2, " " + digits);
            heads.push_back(std::move(h));
        }
        std::string_view near = nearest(sec.name, {heads.begin(), heads.end()});
        std::string what = "unknown section [" + sec.name + "]";
        if (!near.empty()) {
            what += "; did you mean [" + std::string(near) + "]?";
        } else {
            what += "; expected ";
            for (size_t i = 0; i < std::size(kSections); ++i)
                what += (i == 0                          ? "["
                         : i + 1 == std::size(kSections) ? " or ["
                                                         : ", [") +
                        std::string(kSections[i].head) + "]";
            what += ".";
        }
        add(sec.head + 1, what + " Its lines are ignored.");
    }

    // Keys written once a line per item.
    static bool repeats(std::string_view key) { return equalsNoCase(key, "Route"); }

    void keys(const ConfigText::Section &sec, const std::vector<std::string_view> &known) {
        for (int i = sec.head + 1; i < sec.end; ++i) {
            std::string_view t = trim(cfg_.line(i)), key, value;
            if (t.empty() || isCommentLine(t)) continue;
            if (!splitKeyLine(t, key, value)) {
                stray(i, "in [" + sec.name + "] is not a key line; expected \"Key : value\"");
                continue;
            }
            if (std::any_of(known.begin(), known.end(), [&](std::string_view k) { return equalsNoCase(k, key); })) {
                // Every lookup takes the first line of a key.
                if (auto first = cfg_.entry(sec, key); first && first->line != i + 1 && !repeats(key))
                    add(i + 1, "a second \"" + std::string(key) + "\" in [" + sec.name + "] (the first is at line " +
                                   std::to_string(first->line) + "); it is ignored");
                continue;
            }
            std::string what = "unknown key \"" + std::string(key) + "\" in [" + sec.name + "]";
            if (std::string_view near = nearest(key, known); !near.empty())
                what += "; did you mean \"" + std::string(near) + "\"?";
            else
                what += "; expected " + quotedList(known);
            add(i + 1, what);
        }
    }

    // START, records, END. A section without START is reported where it is read.
    void records(const ConfigText::Section &sec) {
        int start = -1, end = -1;
        for (int i = sec.head + 1; i < sec.end; ++i) {
            std::string_view t = trim(cfg_.line(i));
            if (start < 0 && startsWithNoCase(t, "START"))
                start = i;
            else if (start >= 0 && startsWithNoCase(t, "END")) {
                end = i;
                break;
            }
        }
        if (start < 0) return;
        for (int i = sec.head + 1; i < start; ++i)
            stray(i, "in [" + sec.name + "] before START; expected START, then one record a line");
        if (end < 0) {
            add(start + 1, "[" + sec.name + "] has no END after its START; the records run to the end of the section",
                Severity::Warning);
            return;
        }
        for (int i = end + 1; i < sec.end; ++i)
            stray(i, "in [" + sec.name + "] after END; expected a comment or the next section");
    }

    const ConfigText &cfg_;
    std::vector<Problem> &problems_;
};

void readDataMap(const ConfigText &cfg, Settings &out) {
    // The library finds the section by its head in the first column; the
    // host lists the rules so that each can be checked on its own.
    const auto *sec = cfg.find("DATA MAP");
    if (!sec) return;
    out.hasDataMap = true;
    out.mapRules = cfg.block(*sec, &out.mapHasStart);
    if (!out.mapHasStart) out.problems.push_back({sec->name, "no START line: the rules go between START and END"});
    // Every line of the section is measured, comments and lines outside START and END too: the
    // tail of a long comment would be read as a line of its own just the same. Nothing is
    // shortened here; the problem is only reported.
    for (int i = sec->head + 1; i < sec->end; ++i)
        if (size_t n = cfg.line(i).size(); n > static_cast<size_t>(kMapReaderLine))
            out.problems.push_back({sec->name, "line " + std::to_string(i + 1) + " has " + std::to_string(n) +
                                                   " characters; the reader takes " + std::to_string(kMapReaderLine) +
                                                   " at a time and reads the rest as a line of its own"});
}

}  // namespace

std::span<const SectionRows> sectionRows() {
    // Built on the first call and kept for the life of the program. sectionRowsOf returns pointers
    // into it, so the list must not be rebuilt or grown later.
    static const std::vector<SectionRows> all = [] {
        std::vector<SectionRows> v;
        for (const SectionRule &r : kSections) v.push_back({r.head, r.keys});
        return v;
    }();
    return all;
}

const SectionRows *sectionRowsOf(std::string_view head) {
    // Finds a numbered section only by its table head, "MODBUS PORT n"; a caller with "MODBUS PORT
    // 3" converts it first, as rowsOfSection does. An unknown head gives null.
    for (const SectionRows &s : sectionRows())
        if (equalsNoCase(s.head, head)) return &s;
    return nullptr;
}

std::vector<std::string_view> sectionKeys(std::string_view name) { return keysOf(kindOf(name)); }

namespace {

std::string netsText(const AllowList &l) {
    std::string s;
    for (const AllowList::Net &n : l.nets()) s += std::to_string(n.addr) + "/" + std::to_string(n.mask) + " ";
    return s;
}

std::string namesText(std::string_view v) {
    std::string s;
    for (std::string_view w : words(v)) {
        std::string n(w);
        for (char &c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (n.size() > 1 && n.back() == '.') n.pop_back();
        s += n + " ";
    }
    return s;
}

}  // namespace

// Brings a key to one spelling, so that two texts can be compared by meaning: for a port "0x5DE"
// and "1502" both give "1502", an octal mode of "0660" gives "432", and leaving a key out equals
// writing its default. Bounds are not tested. Text, lines and library keys come back as written,
// as does a number, yes/no or network list that does not parse.
std::string effectiveValue(const ConfigText &cfg, std::string_view head, const KeyRow &row) {
    const ConfigText::Section *sec = cfg.find(head);
    // Comes before the default is applied, because a Modbus listener's row says Y: that holds once
    // the section is there, not when it is missing.
    if (!sec && equalsNoCase(row.key, "Enabled")) return "N";  // no section, no listener
    std::optional<std::string_view> given = sec ? cfg.value(*sec, row.key) : std::nullopt;
    const std::string_view v = given && !given->empty() ? *given : row.dflt;
    switch (row.form) {
    case KeyForm::Integer:
    case KeyForm::Octal:
        if (auto n = parseNumber(v, row.form == KeyForm::Octal)) return std::to_string(*n);
        break;
    case KeyForm::YesNo:
        if (auto b = parseYesNo(v)) return *b ? "Y" : "N";
        break;
    case KeyForm::Nets: {
        AllowList l;
        if (std::string err; l.parse(v, err)) return netsText(l);
        break;
    }
    case KeyForm::Names:
        return namesText(v);
    default:
        break;
    }
    return std::string(v);  // as written: a value not read refuses the file anyway
}

void parseSettings(const ConfigText &cfg, Settings &out) {
    // The readers leave a field alone when its value is refused, so without this reset a value
    // from an earlier call would survive under the words "default kept".
    out = Settings{};
    Layout(cfg, out.problems).check();
    readDatabase(cfg, out);
    readTcp(cfg, out);
    readTls(cfg, out);
    readHttp(cfg, out);
    readTiming(cfg, out);
    readPorts(cfg, out);
    readDataMap(cfg, out);
    readMqtt(cfg, out.db.registers, out.mqtt, out.problems);
    out.access = AccessPolicy::read(cfg, out.problems);
    readListener(cfg, "RTU OVER TCP SERVER", out.rtu, out.problems);
    readRegisterNames(cfg, out.db.registers, out.registerNames, out.problems);
}

int tcpThreadsFor(const TcpSettings &tcp, long cpus) {
    // A written count is taken as it is. Otherwise half the CPUs, held between 1 and 4: 1 CPU
    // gives 1, 6 give 3 and 16 give 4.
    if (tcp.threads > 0) return tcp.threads;
    return static_cast<int>(std::clamp<long>(cpus / 2, 1, 4));
}

int tlsThreadsFor(const TcpSettings &tcp, long cpus) {
    if (tcp.threads > 0) return tcp.threads;
    // Twice the automatic TCP count, but not more than the CPUs: 1 CPU gives 1, 4 give 4 and 16
    // give 8. cpus must be at least 1, as clamp is undefined with its upper bound below the lower;
    // usableCpus keeps to that.
    return static_cast<int>(std::clamp<long>(2L * tcpThreadsFor(tcp, cpus), 1, cpus));
}

int tcpBusyPollFor(const TcpSettings &tcp, long cpus) {
    // 0 counts as a chosen value, and only a negative one such as the default -1 leads on. With
    // one CPU the answer is then 0, because spinning there would take the CPU from the work being
    // waited for.
    if (tcp.busyPollUs >= 0) return tcp.busyPollUs;
    return cpus > 1 ? 50 : 0;
}

long usableCpus() {
    // The mask of the calling thread is counted, not the machine, so a process confined to 2 of 16
    // CPUs gets 2 and the thread counts follow.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    // A mask wider than cpu_set_t (over 1024 CPUs): the machine's count.
    return std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace gw

namespace gw {

std::vector<std::string> cfgErrMessages(const ConfigText &cfg, const ConfigText::Section &sec, uint16_t bits,
                                        int registers) {
    std::vector<std::string> out;
    // Runs from 0x0001 to 0x8000 and ends when the shift pushes the bit out. The cast is needed:
    // the shift is done in int, where 0x8000 becomes 0x10000 and not 0.
    for (uint16_t bit = 1; bit != 0; bit = static_cast<uint16_t>(bit << 1)) {
        if (!(bits & bit)) continue;
        std::vector<const KeyRule *> rules;
        for (const KeyRule &r : kPortKeys)
            if (r.bit == bit) rules.push_back(&r);
        std::string given, accepted;
        for (const KeyRule *r : rules) {
            std::string forms(r->accepted);
            if (size_t at = forms.find("%L"); at != std::string::npos)
                forms.replace(at, 2, std::to_string(registers - 1));
            // For a bit with one key, a missing key is said to be not given. For a shared bit
            // missing keys are passed over, and only when all are missing does the count appear,
            // as in "none of 4 keys given" for the offsets.
            if (auto e = cfg.entry(sec, r->key))
                given += (given.empty() ? "" : ", ") + quotedValue(r->key, e->value, e->line);
            else if (rules.size() == 1)
                given = "\"" + std::string(r->key) + "\" not given";
            accepted += (accepted.empty() ? "" : "; ") +
                        (rules.size() == 1 ? forms : "\"" + std::string(r->key) + "\" " + forms);
        }
        if (given.empty()) given = "none of " + std::to_string(rules.size()) + " keys given";
        char head[24];
        std::snprintf(head, sizeof head, "Cfg Err 0x%04X: ", bit);
        out.push_back(std::string(head) + given + ": accepted values are " + accepted + "; default used");
    }
    return out;
}

}  // namespace gw
