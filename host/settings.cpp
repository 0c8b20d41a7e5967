/*
 * Turns the text of a configuration into a Settings value and gathers what is wrong with it as
 * Problem entries, so one bad value does not stop the rest from being read. parseSettings starts
 * from defaults and runs one reader per part of the settings; each returns without a problem when
 * its section is missing. Single keys go through Reader, which writes a field only once the value
 * has been accepted. Command lines and map rules are taken as blocks of lines and are not
 * interpreted here. The two functions at the end turn TCP settings left open into numbers that
 * suit the processor count.
 */
#include "settings.hpp"

#include <algorithm>
#include <cstdio>

namespace gw {
namespace {

// Holds references only, so it must not outlive the configuration, the section or the problem list
// it was built with. The field passed to each method must already hold its default, because a
// missing or empty key leaves it untouched.
struct Reader {
    const ConfigText &cfg;
    const ConfigText::Section &sec;
    std::vector<Problem> &problems;

    void bad(std::string_view key, std::string_view value, std::string_view why) {
        problems.push_back({sec.name, "\"" + std::string(key) + "\" = \"" + std::string(value) + "\": " +
                                          std::string(why) + "; default kept"});
    }

    // Both limits are inclusive. They are checked on the parsed number before the cast, so the
    // value cannot be cut down to an int that happens to fit.
    void integer(std::string_view key, int &field, int64_t lo, int64_t hi, bool octal = false) {
        auto v = cfg.value(sec, key);
        if (!v || v->empty()) return;
        auto n = parseNumber(*v, octal);
        if (!n || *n < lo || *n > hi) {
            char why[64];
            std::snprintf(why, sizeof why, "not a number from %lld to %lld", static_cast<long long>(lo),
                          static_cast<long long>(hi));
            bad(key, *v, why);
            return;
        }
        field = static_cast<int>(*n);
    }

    void yesNo(std::string_view key, bool &field) {
        auto v = cfg.value(sec, key);
        if (!v || v->empty()) return;
        auto b = parseYesNo(*v);
        if (!b) return bad(key, *v, "not Y or N");
        field = *b;
    }

    void text(std::string_view key, std::string &field) {
        auto v = cfg.value(sec, key);
        if (v && !v->empty()) field = std::string(*v);
    }
};

// "MODBUS PORT <n>" and "MODBUS PORT <n> COMMANDS": the port number, or -1.
int portNumberOf(std::string_view name, bool &commands) {
    // "MODBUS PORT 12 COMMANDS" leaves "12 COMMANDS" after the head: two digits give port 12 and
    // the tail sets the flag. The blank required after the head turns away names such as "MODBUS
    // PORTS". The flag is true only together with a valid number.
    constexpr std::string_view head = "MODBUS PORT";
    commands = false;
    if (!startsWithNoCase(name, head)) return -1;
    std::string_view rest = name.substr(head.size());
    if (rest.empty() || (rest.front() != ' ' && rest.front() != '\t')) return -1;
    rest = trim(rest);
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // At most four digits reach parseNumber, whose result is dereferenced below without a check.
    // Numbers too high for a port still come back, so that readPorts can report them.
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
    r.integer("Registers", out.db.registers, 1, 32000);
    r.yesNo("Shared Memory", out.db.shared);
    r.integer("Mode", out.db.mode, 0, 0777, true);
    r.integer("Key", out.db.key, 1, 0x7FFFFFFF);
    r.text("Semaphore", out.db.semName);
    r.yesNo("Clear At Start", out.db.clear);
    // A reference to the field, not a copy: the problem has to be written before the default is
    // put back, or it would quote the default instead of the refused name.
    const std::string &n = out.db.semName;
    if (n.size() < 2 || n.size() > 250 || n.front() != '/' || n.find('/', 1) != std::string::npos) {
        out.problems.push_back({sec->name, "\"Semaphore\" = \"" + n +
                                               "\": a name is '/' and up to 250 characters without '/'; "
                                               "default kept"});
        out.db.semName = DatabaseSettings{}.semName;
    }
}

void readTcp(const ConfigText &cfg, Settings &out) {
    const auto *sec = cfg.find("MODBUS TCP SERVER");
    if (!sec) return;
    // The section's presence alone switches the server on; "Enabled" can then switch it off again.
    out.tcp.enabled = true;
    Reader r{cfg, *sec, out.problems};
    r.yesNo("Enabled", out.tcp.enabled);
    // Read into a copy, so that an address that does not parse never reaches the settings.
    std::string addr = out.tcp.address;
    r.text("Listen Address", addr);
    uint32_t ip;
    if (parseIPv4(addr, ip)) out.tcp.address = addr;
    else r.bad("Listen Address", addr, "not an IPv4 address");
    r.integer("Port", out.tcp.port, 0, 65535);
    r.integer("Unit ID", out.tcp.unitId, 0, 255);
    r.integer("Maximum Clients", out.tcp.maxClients, 1, 256);
    r.integer("Idle Timeout", out.tcp.idleTimeoutS, 0, 86400);
    r.integer("Threads", out.tcp.threads, 0, 16);
    r.integer("Busy Poll", out.tcp.busyPollUs, 0, 1000);
    if (auto v = cfg.value(*sec, "Allow"); v && !v->empty()) {
        std::string err;
        if (!out.tcp.allow.parse(*v, err)) r.bad("Allow", *v, err);
    }
}

void readTiming(const ConfigText &cfg, Settings &out) {
    const auto *sec = cfg.find("GATEWAY");
    if (!sec) return;
    Reader r{cfg, *sec, out.problems};
    r.integer("Tick Period", out.timing.tickMs, 1, 60000);
    r.integer("Map Period", out.timing.mapMs, 1, 60000);
}

void readPorts(const ConfigText &cfg, Settings &out) {
    // Two passes, so a COMMANDS section may stand before the section of its port. In both passes
    // the first section for a number wins and later ones are reported.
    for (const auto &sec : cfg.sections()) {
        bool commands;
        int n = portNumberOf(sec.name, commands);
        if (n < 0 || commands) continue;
        if (n >= kMaxSerialPorts) {
            out.problems.push_back({sec.name, "port numbers run from 0 to 63; section ignored"});
            continue;
        }
        if (std::any_of(out.ports.begin(), out.ports.end(), [n](const PortSettings &p) { return p.number == n; })) {
            out.problems.push_back({sec.name, "a second section for this port; ignored"});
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
        out.ports.push_back(std::move(p));
    }
    // Sorted before the second pass, which keeps iterators into the list but adds and moves
    // nothing.
    std::sort(out.ports.begin(), out.ports.end(),
              [](const PortSettings &a, const PortSettings &b) { return a.number < b.number; });

    for (const auto &sec : cfg.sections()) {
        bool commands;
        int n = portNumberOf(sec.name, commands);
        if (n < 0 || !commands) continue;
        auto it = std::find_if(out.ports.begin(), out.ports.end(), [n](const PortSettings &p) { return p.number == n; });
        if (it == out.ports.end()) {
            out.problems.push_back({sec.name, "no [MODBUS PORT " + std::to_string(n) + "] section; ignored"});
            continue;
        }
        if (it->hasCommands) {
            out.problems.push_back({sec.name, "a second command section for this port; ignored"});
            continue;
        }
        bool started = false;
        it->hasCommands = true;
        it->commands = cfg.block(sec, &started);
        if (!started)
            out.problems.push_back({sec.name, "no START line: the command lines go between START and END"});
        if (it->commands.size() > static_cast<size_t>(kMaxCommands)) {
            // The entry at index kMaxCommands is the first one dropped, so its line number has to
            // be read before the resize removes it.
            out.problems.push_back({sec.name, "more than 100 command lines; the lines from line " +
                                                  std::to_string(it->commands[kMaxCommands].number) +
                                                  " on are ignored"});
            it->commands.resize(kMaxCommands);
        }
    }
}

void readDataMap(const ConfigText &cfg, Settings &out) {
    // The library finds the section by its head in the first column; the
    // host lists the rules so that each can be checked on its own.
    const auto *sec = cfg.find("DATA MAP");
    if (!sec) return;
    out.hasDataMap = true;
    out.mapRules = cfg.block(*sec, &out.mapHasStart);
    if (!out.mapHasStart)
        out.problems.push_back({sec->name, "no START line: the rules go between START and END"});
    // Covers every line below the section's head, also those outside START and END. The index
    // counts from 0, hence the 1 added for the message.
    for (int i = sec->head + 1; i < sec->end; ++i)
        if (size_t n = cfg.line(i).size(); n > static_cast<size_t>(kMapReaderLine))
            out.problems.push_back({sec->name, "line " + std::to_string(i + 1) + " has " + std::to_string(n) +
                                                   " characters; the reader takes " +
                                                   std::to_string(kMapReaderLine) +
                                                   " at a time and reads the rest as a line of its own"});
}

}  // namespace

void parseSettings(const ConfigText &cfg, Settings &out) {
    // Clears the earlier contents, problems included, so a Settings object can be used again
    // without old ports or messages staying in it.
    out = Settings{};
    readDatabase(cfg, out);
    readTcp(cfg, out);
    readTiming(cfg, out);
    readPorts(cfg, out);
    readDataMap(cfg, out);
}

// A positive setting wins; 0 means half the processors, held between 1 and 4: 1 processor gives 1
// thread, 6 give 3 and 16 give 4.
int tcpThreadsFor(const TcpSettings &tcp, long cpus) {
    if (tcp.threads > 0) return tcp.threads;
    return static_cast<int>(std::clamp<long>(cpus / 2, 1, 4));
}

// Here 0 is a real setting, and only a negative value means "not set". The file cannot supply one,
// since readTcp accepts 0 to 1000. Unset, a single processor gets 0 and more than one gets 50.
int tcpBusyPollFor(const TcpSettings &tcp, long cpus) {
    if (tcp.busyPollUs >= 0) return tcp.busyPollUs;
    return cpus > 1 ? 50 : 0;
}

}  // namespace gw
