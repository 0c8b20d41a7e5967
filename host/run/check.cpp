// The --check report: every port's settings in the library's words, then
// each configuration error and rejected line named; and the same findings
// at a normal start.
#include "run/check.hpp"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log.hpp"
#include "config/access.hpp"
#include "config/slavekeys.hpp"
#include "http/httpauth.hpp"
#include "http/httpserver.hpp"
#include "listeners/listeners.hpp"
#include "listeners/router.hpp"
#include "listeners/tls.hpp"
#include "mqtt/mqtt.hpp"
#include "ports/names.hpp"
#include "ports/netline.hpp"
#include "vornutil.h"

namespace gw {
namespace {

// The braces fill SlaveKeys by position, so this order has to match the order in which it declares
// its members; two offsets swapped here would go unnoticed by the compiler.
SlaveKeys keysOf(const MBPort &p) {
    return {p.floatFlag, p.floatStart, p.floatOffset, p.outputOffset, p.bitInOffset, p.wordInOffset, p.holdingOffset};
}

// --check: the rights block of the report; returns its warnings.
std::vector<Problem> printAccessRights(const Loaded &ld) {
    // Stays empty when no access rules are loaded or the file has no such section, so the caller
    // can append the result without a test of its own.
    std::vector<Problem> warnings;
    const Settings &s = ld.settings;
    if (!s.access || !ld.cfg.find("MODBUS ACCESS")) return warnings;
    // The entries of listeners keep pointers into this array, so it must outlive the
    // describeRights call and must not move; a vector that grew in the loop could leave earlier
    // pointers dangling. It is indexed by listener id, so slots of disabled listeners stay unused.
    SlaveKeys keys[kListenerCount];
    std::vector<AccessListener> listeners;
    for (ListenerId id : kShownOrder) {
        if (!listenSettings(s, id).enabled) continue;
        keys[id] = keysOf(listenerKeys(ld, id));
        listeners.push_back({kListenerInfo[id].name, &keys[id], kListenerInfo[id].byRole});
    }
    std::vector<std::string> lines;
    s.access->describeRights(listeners, lines, warnings);
    // Warnings are handed back even when there are no rights to list; the heading alone is left
    // out.
    if (lines.empty()) return warnings;
    std::printf("\n[MODBUS ACCESS] rights in the database, after each listener's offsets and float range\n");
    for (const std::string &line : lines) std::printf("  %s\n", line.c_str());
    return warnings;
}

// The library's segment holds this many registers beyond the table.
constexpr int kSegmentSpareRegisters = 8;

// Registers a command or a rule writes into, first to last.
struct Span {
    // Both ends are inclusive: a span of one register has first equal to last.
    int first, last;
    // The line number in the configuration file, for the messages.
    int line;
    // Points into ld.settings.ports, so a span must not outlive the Loaded it was made from, nor a
    // change to that vector.
    const PortSettings *port;  // nullptr: a data map rule
};

// Two inclusive ranges meet when each starts no later than the other ends: 10 to 19 and 19 to 25
// share register 19, while 10 to 19 and 20 to 25 fail on 20 <= 19.
bool overlap(const Span &a, const Span &b) { return a.first <= b.last && b.first <= a.last; }

// Names the shared part of two spans, from the later start to the earlier end: 10 to 19 and 15 to
// 30 give "registers 15 to 19". It makes sense only after overlap() has said yes, since otherwise
// first would be past last.
std::string registers(const Span &a, const Span &b) {
    int first = std::max(a.first, b.first), last = std::min(a.last, b.last);
    return first == last ? "register " + std::to_string(first)
                         : "registers " + std::to_string(first) + " to " + std::to_string(last);
}

// Takes the port's number from its section, not its index in ld.records, because loadCommands
// stores ps.number in each reject.
bool rejected(const Loaded &ld, int port, int slot) {
    return std::any_of(ld.rejects.begin(), ld.rejects.end(),
                       [&](const CommandReject &r) { return r.port == port && r.slot == slot; });
}

// Where the read commands of the master ports store what they poll (bits
// for 1 and 2, registers for 3 and 4, a byte for 7).
std::vector<Span> commandSpans(const Loaded &ld) {
    std::vector<Span> spans;
    for (size_t i = 0; i < ld.records.size(); ++i) {
        const MBPort &p = ld.records[i];
        // records, runs and settings.ports run in parallel: loadLibrarySide sizes the first two
        // from the third, so one index serves them all.
        const PortSettings &ps = ld.settings.ports[i];
        if (p.type != 0) continue;
        // loadCommands gives every command line a slot, rejected ones included, so the slot is
        // also the index into ps.commands. Both bounds are tested because the two counts are kept
        // in different places.
        for (int slot = 0; slot < p.cmdCount && slot < static_cast<int>(ps.commands.size()); ++slot) {
            const MBCmd &c = p.cmds[slot];
            // Disabled and rejected slots store nothing worth a warning. A count of 0 has to go as
            // well, because count - 1 would put the end before the start: address 100 would give
            // 100 to 99.
            if (c.enable == 0 || c.count == 0 || rejected(ld, ps.number, slot)) continue;
            int first, last;
            switch (c.func) {
            case 1:
            case 2:
                // For bit reads dbAddr counts bits, 16 to a register. Address 30 with 4 bits
                // covers bits 30 to 33, so registers 1 and 2 are touched, although 4 bits would
                // fit into one.
                first = c.dbAddr / 16, last = (c.dbAddr + c.count - 1) / 16;
                break;
            case 3:
            case 4:
                first = c.dbAddr, last = c.dbAddr + c.count - 1;
                break;
            case 7:
                // Here dbAddr counts bytes, two to a register: byte 5 lies in register 2.
                first = last = c.dbAddr / 2;
                break;
            default:
                // This continues the slot loop, not the switch, so a command with another function
                // code, such as a write, yields no span.
                continue;
            }
            // The reference ps is bound to the element inside ld.settings.ports, so its address
            // stays good after this loop turn.
            spans.push_back({first, last, ps.commands[slot].number, &ps});
        }
    }
    return spans;
}

std::string commandName(const Span &s) { return "command line " + std::to_string(s.line); }

// Which of the two ways of sending a frame the port's line takes.
void printRtsControl(const MBPort &p) {
    if (p.lineFlags & MB_LINE_NO_RTS)
        std::printf(
            "  RTS control: N: RTS is neither raised nor dropped and RTS On and Off are not waited; "
            "each frame goes out at once%s\n",
            p.useCts == 'Y' ? " (once CTS is asserted)" : "");
    else
        std::printf("  RTS control: Y: RTS raised %u ms before and dropped %u ms after each frame\n", p.rtsOn,
                    p.rtsOff);
}

// Adds to rejectedCount one for each configuration error and each rejected command line it prints;
// the caller's total, and with it the verdict at the end of the report, depends on that.
void printPort(const Loaded &ld, size_t i, int &rejectedCount) {
    // Static to keep 8 KB off the stack. The buffer is shared by all calls, so two must not run at
    // once; each call writes it out before it returns.
    static char text[8192];
    const Settings &s = ld.settings;
    const MBPort &p = ld.records[i];
    const PortRun &run = ld.runs[i];
    std::printf("\n[%s] device %s\n", s.ports[i].section.c_str(), run.device.c_str());
    {
        // lineNotes adds nothing for a serial device, yet fputs still reads this buffer, so it
        // relies on TextBuf keeping the text terminated from the moment it is constructed.
        char notes[512];
        TextBuf t(notes);
        lineNotes(run.device, s.ports[i], t);
        std::fputs(notes, stdout);
    }
    // The result may be larger than the buffer, so the length written is capped: a result of 9000
    // writes 8191 bytes, leaving out the terminator. Zero or less prints nothing.
    int n = ediag_mport_cfg(&p, run.number, text, sizeof text);
    if (n > 0) std::fwrite(text, 1, static_cast<size_t>(n) < sizeof text ? n : sizeof text - 1, stdout);
    // A TCP connection has no RTS line, so there is nothing to report for a network device.
    if (!isNetworkDevice(run.device)) printRtsControl(p);
    // cfgErr is a set of bits from the library; cfgErrMessages turns it into messages with the
    // help of the section's own text, and each message counts as one rejection.
    if (const auto *sec = ld.cfg.find(s.ports[i].section))
        for (const std::string &m : cfgErrMessages(ld.cfg, *sec, p.cfgErr, MB_GetMax())) {
            std::printf("  %s\n", m.c_str());
            ++rejectedCount;
        }
    for (const CommandReject &r : ld.rejects) {
        if (r.port != run.number) continue;
        // The code goes through uint16_t before it is widened, so a negative one shows four hex
        // digits: -1 prints as 0XFFFF rather than 0XFFFFFFFF. The error text is passed with its
        // length because it is not taken to be terminated.
        std::printf("  command line %d (slot %d) rejected: %d (0X%04X) %.*s: %s\n", r.line, r.slot, r.code,
                    static_cast<unsigned>(static_cast<uint16_t>(r.code)),
                    static_cast<int>(commandErrorText(r.code).size()), commandErrorText(r.code).data(), r.text.c_str());
        ++rejectedCount;
    }
    // cmdCount includes the rejected lines, as loadCommands advances the slot either way: 5 lines
    // with 2 bad ones print as 5 and 2, not 3 and 2.
    if (p.type == 0)
        std::printf("  %d command line(s), %d rejected\n", p.cmdCount,
                    static_cast<int>(std::count_if(ld.rejects.begin(), ld.rejects.end(),
                                                   [&](const CommandReject &r) { return r.port == run.number; })));
}

// An enabled port's device that cannot be opened now. The open neither
// waits for carrier nor takes the terminal, and an exclusive user makes it
// fail (EBUSY) without being disturbed.
void deviceWarnings(const Loaded &ld, std::vector<Problem> &out) {
    for (size_t i = 0; i < ld.records.size(); ++i) {
        // A port that is not enabled may well name a device that is absent, so it gets no warning.
        if (ld.records[i].enabled != 'Y') continue;
        const PortSettings &ps = ld.settings.ports[i];
        const std::string &dev = ld.runs[i].device;
        if (isNetworkDevice(dev)) continue;  // connected without waiting at the start
        int fd = ::open(dev.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            // The descriptor was wanted only as proof that the open works; nothing is read,
            // written or set on it.
            continue;
        }
        // Taken before the configuration lookups below, since any later call may overwrite errno.
        std::string why = std::strerror(errno);
        const auto *sec = ld.cfg.find(ps.section);
        // Without a "Device" key the name is the /dev/ttyS default that loadLibrarySide built from
        // the port number; the message then says so instead of citing a line that does not exist.
        auto e = sec ? ld.cfg.entry(*sec, "Device") : std::nullopt;
        std::string what = e ? "\"Device\" = \"" + dev + "\" (line " + std::to_string(e->line) + ")"
                             : "device " + dev + " (no \"Device\" given)";
        // A warning, so it does not count as a rejection: the device may be plugged in after the
        // check.
        out.push_back({ps.section, what + ": cannot be opened: " + why, 0, Severity::Warning});
    }
}

// The library's default for "Enabled" is N: a port section without the key
// would stay off without a word.
void portOffWarnings(const Loaded &ld, std::vector<Problem> &out) {
    // Tests whether the key is present, not its value: a port with "Enabled : N" written out was
    // switched off on purpose and gets no warning.
    for (const PortSettings &ps : ld.settings.ports)
        if (const auto *sec = ld.cfg.find(ps.section); sec && !ld.cfg.entry(*sec, "Enabled"))
            out.push_back({ps.section,
                           std::string("\"Enabled\" is not given: the port is off (N is the default)") +
                               (ps.hasCommands ? " and its commands are unused" : "") +
                               "; write \"Enabled : Y\" to run it",
                           0, Severity::Warning});
}

void printMqtt(const MqttSettings &m) {
    if (!m.configured) return;
    // Several arguments take c_str() of a string built on the spot. These temporaries live until
    // the whole printf statement ends, so the pointers are good here, but they must not be stored
    // in variables first.
    std::printf(
        "MQTT: broker %s%s%s as %s, base topic %s, keep alive %d s, QoS %d, %s session, %s payload%s%s%s\n",
        m.brokerList().c_str(), m.tls() ? " (TLS)" : "", m.brokerIsName() ? " (a name, resolved at each connect)" : "",
        m.clientId.c_str(), m.baseTopic.c_str(), m.keepAliveS, m.qos, m.cleanSession ? "clean" : "persistent",
        m.sparkplug ? "sparkplug"
        : m.json    ? "json"
                    : "text",
        m.username.empty() ? "" : (", user " + m.username + (m.passwordFile.empty() ? "" : " (password file)")).c_str(),
        m.discovery ? ", Home Assistant discovery" : "", m.acceptRetainedSet ? ", retained set messages taken" : "");
    std::printf("  %s\n", mqttBufferLine(m).c_str());
    if (m.sparkplug)
        std::printf("  Sparkplug B edge node %s/%s%s%s, bdSeq %s\n", m.groupId.c_str(), m.edgeNodeId.c_str(),
                    m.primaryHostId.empty() ? "" : ", primary host ", m.primaryHostId.c_str(),
                    m.bdSeqFile.empty() ? "from 0 at each start (no bdSeq File)" : ("kept in " + m.bdSeqFile).c_str());
    for (const MqttPoint &p : m.points) std::printf("  point line %d: %s\n", p.line, describePoint(p).c_str());
    std::printf("  %s\n", mqttStatusLine(m, m.brokerList(), {}, false).c_str());
}

void printListener(const char *name, const TcpSettings &l) {
    // Unit id 0 means that the listener answers to any id, so it is shown as "any" and not as a
    // number.
    std::printf("%s: %s:%d, unit id %s, at most %d clients, idle timeout %d s, allow %s\n", name, l.address.c_str(),
                l.port, l.unitId ? std::to_string(l.unitId).c_str() : "any", l.maxClients, l.idleTimeoutS,
                l.allow.describe().c_str());
}

void printHttp(const HttpSettings &h) {
    if (!h.enabled) {
        std::printf("HTTP: off\n");
        return;
    }
    std::printf("HTTP: %s:%d, allow %s, %s\n", h.address.c_str(), h.port, h.allow.describe().c_str(),
                h.tokenFile.empty() ? "no Token File (nothing that changes state is served)"
                                    : ("Token File " + h.tokenFile).c_str());
    // The Host names accepted without being configured, then those from the file. The list is
    // built even when any Host is accepted, in which case the print below passes over it.
    std::string hosts = "addresses, localhost, this host's name";
    for (const std::string &n : h.hostNames) hosts += ", " + n;
    std::printf("HTTP: a request is cut after %d s, %d connections per address, Host %s\n", h.requestTimeoutS,
                h.clientsPerAddress, h.anyHost ? "any" : hosts.c_str());
}

void printSettings(const Settings &s) {
    const DatabaseSettings &db = s.db;
    // The key is shown in decimal, as a number in the file would be, and in hex, as ipcs lists it,
    // so that the segment can be found there: key 5000 appears as 0x00001388.
    if (db.shared)
        std::printf(
            "database: %d registers in shared memory (key %d = 0x%08x as ipcs shows it, mode %04o, "
            "semaphore %s)%s\n",
            db.registers, db.key, static_cast<unsigned>(db.key), db.mode, db.semName.c_str(),
            db.clear ? ", cleared at start" : "");
    else
        std::printf("database: %d registers in process memory\n", db.registers);
    // A disabled listener is passed over in silence, except the plain TCP one, which is reported
    // as off.
    for (ListenerId id : kShownOrder) {
        const TcpSettings &l = listenSettings(s, id);
        if (l.enabled)
            printListener(kListenerInfo[id].name, l);
        else if (id == kTcpListener)
            std::printf("Modbus TCP: off\n");
        // Printed right after the plain TCP listener's line, whether that listener is on or off.
        if (id == kTcpListener && s.access) std::printf("access: %s\n", s.access->describe().c_str());
    }
    if (!s.tcp.route.routes.empty())
        std::printf("routes: %zu line(s), taken on every listener\n", s.tcp.route.routes.size());
    printHttp(s.http);
    std::printf("timing: command tick %d ms, data map run %d ms\n", s.timing.tickMs, s.timing.mapMs);
    printMqtt(s.mqtt);
}

// Numbers in decimal (a mode in octal), Y or N; the rest as written.
std::string shownValue(const ConfigText &cfg, const ConfigText::Section &sec, const std::string &name,
                       const KeyRow &row) {
    std::string v = effectiveValue(cfg, name, row);
    if (row.form == KeyForm::Octal) {
        // A value that does not parse as a number falls through to the last return and is shown as
        // written. One that does is padded to four octal digits: 432 prints as 0660.
        if (auto n = parseNumber(v)) {
            char octal[16];
            std::snprintf(octal, sizeof octal, "%04llo", static_cast<unsigned long long>(*n));
            return octal;
        }
    }
    if (row.form == KeyForm::Integer || row.form == KeyForm::YesNo) return v;
    // printGivenKeys has already checked that the key is in the file, so the empty fallback only
    // covers a call without that check.
    return std::string(cfg.value(sec, row.key).value_or(""));
}

// Every key of the configuration table that the file writes, with the
// value it is taken as, section by section (a port's in each port's
// section; the library's own port keys are in its listing of the port): a
// key added to the table is listed without a word here.
void printGivenKeys(const Loaded &ld) {
    std::vector<std::string> lines;
    // The table row's heading and the section's real name are separate arguments because one set
    // of port rows is applied to every port section, each under its own name.
    auto section = [&](const SectionRows &rows, const std::string &name) {
        const ConfigText::Section *sec = ld.cfg.find(name);
        if (!sec) return;
        std::string line;
        for (const KeyRow &row : rows.keys) {
            // Three kinds are left out: the library's keys, shown in its own port listing, keys
            // that stand for whole lines, and keys the file does not give.
            if (row.form == KeyForm::Library || row.form == KeyForm::Lines || !ld.cfg.entry(*sec, row.key)) continue;
            line += (line.empty() ? "" : "; ") + std::string(row.key) + " " + shownValue(ld.cfg, *sec, name, row);
        }
        if (!line.empty()) lines.push_back("[" + name + "] " + line);
    };
    for (const SectionRows &rows : sectionRows()) {
        // A head containing " n" with a small n stands for numbered sections, so it cannot be
        // looked up as it is: its rows are tried on each port's section instead. Numbered heads
        // ending in COMMANDS are skipped, as they hold command lines rather than keys.
        if (rows.head.find(" n") == std::string_view::npos)
            section(rows, std::string(rows.head));
        else if (!rows.head.ends_with("COMMANDS"))
            for (const PortSettings &ps : ld.settings.ports) section(rows, ps.section);
    }
    if (lines.empty()) return;
    std::printf("keys the file gives, as they are taken (every other key has its default):\n");
    for (const std::string &l : lines) std::printf("  %s\n", l.c_str());
}

// Every rule the library took, by the line it came from.
void printMapTable(const std::vector<MapTaken> &table) {
    for (size_t i = 0; i < table.size(); ++i) {
        const MapDataEntry &e = table[i].entry;
        char from[24] = "no rule line";
        if (table[i].line) std::snprintf(from, sizeof from, "line %d", table[i].line);
        std::printf("  rule %zu (%s): from %u to %u, %u register(s), swap %u, delay %u\n", i + 1, from,
                    unsigned{e.fromAddr}, unsigned{e.toAddr}, unsigned{e.regCount}, unsigned{e.swapCode},
                    unsigned{e.delayPreset});
    }
}

// What the library found wrong in a plain listener's slave keys (the TLS
// listener's are not read through it).
std::vector<std::string> listenerCfgErr(const Loaded &ld, ListenerId id) {
    const auto *sec = ld.cfg.find(kListenerInfo[id].section);
    // The TLS listener is left out because loadLibrarySide has already put its key errors into
    // settings.problems; giving them here too would report and count each one twice.
    if (kListenerInfo[id].tls || !listenSettings(ld.settings, id).enabled || !sec) return {};
    // Any plain listener other than TCP gets the RTU listener's error bits, so a further plain
    // listener would need its own case here. Both sets were cut down at loading to the float and
    // offset bits.
    return cfgErrMessages(ld.cfg, *sec, id == kTcpListener ? ld.tcpCfgErr : ld.rtuCfgErr, MB_GetMax());
}

// Each listener's configuration errors, "[SECTION] what", in the order shown.
std::vector<std::string> listenerCfgErrs(const Loaded &ld) {
    std::vector<std::string> out;
    for (ListenerId id : kShownOrder)
        for (const std::string &m : listenerCfgErr(ld, id))
            out.push_back("[" + std::string(kListenerInfo[id].section) + "] " + m);
    return out;
}

// A plain listener's offsets and float range, then its errors; returns how
// many were rejected.
int printListenerKeys(const Loaded &ld, ListenerId id) {
    const MBPort &t = listenerKeys(ld, id);
    std::printf("\n[%s] offsets BitIn=%d WordIn=%d Output=%d Holding=%d, float %c start %d offset %d\n",
                kListenerInfo[id].section, t.bitInOffset, t.wordInOffset, t.outputOffset, t.holdingOffset, t.floatFlag,
                t.floatStart, t.floatOffset);
    // Within this body the name hides the function rejected() above.
    int rejected = 0;
    for (const std::string &m : listenerCfgErr(ld, id)) {
        std::printf("  %s\n", m.c_str());
        ++rejected;
    }
    return rejected;
}

void printTlsListener(const Settings &s, int &rejectedCount) {
    std::printf("\n[MODBUS TLS SERVER] on %s:%d, certificate %s, CA %s, handshake within %d s\n",
                s.tls.listen.address.c_str(), s.tls.listen.port, s.tls.files.certFile.c_str(),
                s.tls.files.caFile.c_str(), s.tls.handshakeTimeoutS);
    // A context is built from the files and dropped at once: the point is to learn now whether
    // they load, with the same call checkErrors uses. A failure counts as one rejection however
    // many files are at fault.
    if (std::string err; !TlsContext::make(s.tls.files, err)) {
        std::printf("  %s\n", err.c_str());
        ++rejectedCount;
    }
}

// A start takes the default for a bad value; a reload takes nothing.
void refusedNotDefault(std::string &line) {
    // Rewrites the line in place, and only where one of these phrases is its very end; other lines
    // pass unchanged. The phrases have to match the wording of the messages letter by letter, so a
    // change to the text there must be repeated here.
    for (std::string_view tail : {"; default kept", "; default used"})
        if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
            // Tells a missing key from a bad value, which need different words: a line ending in
            // "not given; default used" after a quoted key becomes "not given; the file is refused
            // without it".
            const bool absent = line.find("\" not given") != std::string::npos;
            line.replace(line.size() - tail.size(), tail.size(),
                         absent ? "; the file is refused without it" : "; the value is refused");
            return;
        }
}

}  // namespace

std::vector<Problem> overlapWarnings(const Loaded &ld) {
    std::vector<Problem> out;
    std::vector<Span> rules;
    for (const MapTaken &t : ld.mapTaken)
        if (t.line) rules.push_back({t.entry.toAddr, t.entry.toAddr + t.entry.regCount - 1, t.line, nullptr});
    // Starting b after a compares each pair once and never a rule with itself.
    for (size_t a = 0; a < rules.size(); ++a)
        for (size_t b = a + 1; b < rules.size(); ++b)
            if (overlap(rules[a], rules[b]))
                out.push_back({"DATA MAP",
                               "rule lines " + std::to_string(rules[a].line) + " and " + std::to_string(rules[b].line) +
                                   " both write " + registers(rules[a], rules[b]),
                               0, Severity::Warning});
    // These spans carry a port pointer that is not null, which the messages below rely on; the
    // rule spans above carry nullptr, so the two kinds are kept in separate vectors.
    std::vector<Span> cmds = commandSpans(ld);
    for (const Span &r : rules)
        for (const Span &c : cmds)
            if (overlap(r, c))
                out.push_back({"DATA MAP",
                               "rule line " + std::to_string(r.line) + " writes " + registers(r, c) + ", where " +
                                   commandName(c) + " of [" + c.port->section +
                                   " COMMANDS] stores what it polls: the map overwrites the polled values",
                               0, Severity::Warning});
    // Two polls that store into the same registers, on one port or on two. Bit reads are compared
    // by whole registers, so commands filling different bits of one register are reported too.
    for (size_t a = 0; a < cmds.size(); ++a)
        for (size_t b = a + 1; b < cmds.size(); ++b) {
            if (!overlap(cmds[a], cmds[b])) continue;
            std::string second = commandName(cmds[b]);
            // Ports are told apart by the address of their settings. The second section is named
            // only when it differs, since the problem is already filed under the first.
            if (cmds[b].port != cmds[a].port) second += " of [" + cmds[b].port->section + " COMMANDS]";
            out.push_back({cmds[a].port->section + " COMMANDS",
                           commandName(cmds[a]) + " and " + second + " both store into " + registers(cmds[a], cmds[b]),
                           0, Severity::Warning});
        }
    return out;
}

// Repeats the checks in a fixed order and returns the first that fails, so a rule with several
// faults shows one reason. Callers pass rules the library has already turned down; the text would
// be misleading for an accepted one.
std::string mapRuleReason(const std::string &rule, int regs) {
    // The fields as the library reads them: low 16 bits of each.
    const char *f = rule.c_str();
    while (*f == ' ' || *f == '\t') ++f;
    unsigned v[4];
    for (int i = 0; i < 4; ++i) {
        // skiptonext moves f on to the next field and gives null when there is none, so f must be
        // tested before Record_getval reads from it.
        if (i > 0 && !(f = skiptonext(f))) return "fewer than five fields; expected FROM TO COUNT SWAP DELAY";
        // Keeping the low 16 bits makes the message show the number that is really judged: 65537
        // in the file is treated, and reported, as 1.
        v[i] = static_cast<uint16_t>(Record_getval(f));
    }
    // The fifth field only has to exist; its value is not checked here.
    if (!skiptonext(f)) return "fewer than five fields; expected FROM TO COUNT SWAP DELAY";
    const unsigned from = v[0], to = v[1], count = v[2], swap = v[3];
    const std::string db = "the database has registers 0 to " + std::to_string(regs - 1);
    if (swap > 3) return "SWAP " + std::to_string(swap) + ": accepted values are 0 to 3";
    if (count < 1 || count > 500) return "COUNT " + std::to_string(count) + ": accepted values are 1 to 500";
    // The sum is one past the last register written, so reaching regs is still fine: with 1000
    // registers, TO 990 and COUNT 10 end at 999 and pass, COUNT 11 does not. Both terms are small
    // by now, so the unsigned sum cannot wrap.
    if (to + count > static_cast<unsigned>(regs))
        return "TO " + std::to_string(to) + " and COUNT " + std::to_string(count) + " run past the database (" + db +
               ")";
    // A source beyond the database is not wrong in itself, as loadLibrarySide may give the library
    // extra regions to read from; hence the talk of one region here, and of the database alone for
    // TO.
    if (from + count > static_cast<unsigned>(regs))
        return "FROM " + std::to_string(from) + " and COUNT " + std::to_string(count) + " are not inside one region (" +
               db + ")";
    // Reached when none of the checks above explains the refusal.
    return "not taken by the library";
}

std::string leftoverSegment(const DatabaseSettings &db) {
    // With size 0 and no flags this only looks up an existing segment; none is created for the
    // report.
    int id = shmget(db.key, 0, 0);
    shmid_ds ds{};
    // The tests run left to right, so shmctl sees only a valid id. A segment that is absent or
    // cannot be examined gives an empty string, which callers read as nothing to report.
    if (!db.shared || id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return "";
    // Two bytes for each register, the spare ones included: 10000 registers need (10000 + 8) * 2 =
    // 20016 bytes.
    const size_t need = static_cast<size_t>(db.registers + kSegmentSpareRegisters) * 2;
    // A larger segment can hold the database, so only one that is too small is reported.
    if (ds.shm_segsz >= need) return "";
    char msg[320];
    std::snprintf(msg, sizeof msg,
                  "the shared memory segment of key %d (0x%08x) is %zu bytes, left by a database of "
                  "another size; %d registers need %zu bytes. %lu process(es) attached. Remove it with: "
                  "ipcrm -M 0x%08x",
                  db.key, static_cast<unsigned>(db.key), static_cast<size_t>(ds.shm_segsz), db.registers, need,
                  static_cast<unsigned long>(ds.shm_nattch), static_cast<unsigned>(db.key));
    return msg;
}

// Returns the number of rejections, 0 meaning accepted; warnings are counted apart and do not
// change the result. Listings are printed as they are made, while general problems are gathered
// and printed together at the end.
int printCheckReport(const Options &opt, const Loaded &ld) {
    const Settings &s = ld.settings;
    int rejectedCount = 0;
    std::printf("\nconfiguration %s\n", opt.config.c_str());
    printSettings(s);
    printGivenKeys(ld);

    for (size_t i = 0; i < ld.records.size(); ++i) printPort(ld, i, rejectedCount);
    // Goes through the listeners by id, while printSettings uses the order of kShownOrder.
    for (size_t k = 0; k < kListenerCount; ++k) {
        const auto id = static_cast<ListenerId>(k);
        if (!listenSettings(s, id).enabled) continue;
        if (kListenerInfo[id].tls)
            printTlsListener(s, rejectedCount);
        else
            rejectedCount += printListenerKeys(ld, id);
    }
    // Rules may have been taken even though no such section was recognised, so the table itself is
    // looked at as well.
    if (s.hasDataMap || !ld.mapTaken.empty()) {
        std::printf("\n[DATA MAP] %zu rule(s) accepted\n", ld.mapTaken.size());
        printMapTable(ld.mapTaken);
        for (const CfgLine &r : ld.mapRejected) {
            std::printf("  rule line %d rejected: %.*s: %s\n", r.number, static_cast<int>(r.text.size()), r.text.data(),
                        mapRuleReason(r.text, MB_GetMax()).c_str());
            ++rejectedCount;
        }
    }
    // A copy, because ld is const and the findings made only for this report are added to it.
    std::vector<Problem> found = s.problems;
    if (std::string m = leftoverSegment(s.db); !m.empty()) found.push_back({"MODBUS DATABASE", m});
    for (Problem &w : overlapWarnings(ld)) found.push_back(std::move(w));
    // This call prints the rights block at once and returns only its warnings, so its place here
    // decides where the block appears: after the data map and before the list of problems.
    for (Problem &w : printAccessRights(ld)) found.push_back(std::move(w));
    for (Problem &r : routeProblems(s, ld.records)) found.push_back(std::move(r));
    deviceWarnings(ld, found);
    portOffWarnings(ld, found);
    // The token is read just to see whether it can be; only the error is used, and the value is
    // never printed.
    if (std::string token, err; !readToken(s.http, token, err)) found.push_back({"HTTP SERVER", err});
    if (std::string cert, key, err; !readHttpsFiles(s.http, cert, key, err)) found.push_back({"HTTP SERVER", err});
    if (!found.empty() || !ld.portNotes.empty()) std::printf("\n");
    int warnings = 0;
    for (const Problem &p : found) {
        // The statement after this picks the counter by severity and raises it: anything but a
        // warning adds to rejectedCount.
        std::printf("%s\n", describe(p, opt.config).c_str());
        (p.severity == Severity::Warning ? warnings : rejectedCount)++;
    }
    for (const std::string &note : ld.portNotes) std::printf("note: %s\n", note.c_str());
    std::string warned = warnings ? " (" + std::to_string(warnings) + " warning(s))" : "";
    if (rejectedCount)
        std::printf("\n%d setting(s) or line(s) rejected%s\n", rejectedCount, warned.c_str());
    else
        std::printf("\nconfiguration accepted%s\n", warned.c_str());
    return rejectedCount;
}

// Collects as text what makes a file unacceptable. It prints nothing, and leaves out the overlap,
// device and port-off warnings, which do not stop a file from being taken.
std::vector<std::string> checkErrors(const Options &opt, const Loaded &ld) {
    std::vector<std::string> out;
    for (const Problem &p : ld.settings.problems)
        if (p.severity != Severity::Warning) out.push_back(describe(p, opt.config));
    for (size_t i = 0; i < ld.records.size(); ++i)
        if (const auto *sec = ld.cfg.find(ld.settings.ports[i].section))
            for (const std::string &m : cfgErrMessages(ld.cfg, *sec, ld.records[i].cfgErr, MB_GetMax()))
                out.push_back("[" + sec->name + "] " + m);
    for (std::string &m : listenerCfgErrs(ld)) out.push_back(std::move(m));
    for (const CommandReject &r : ld.rejects)
        out.push_back("port " + std::to_string(r.port) + ": command line " + std::to_string(r.line) + " rejected: " +
                      std::to_string(r.code) + " (" + std::string(commandErrorText(r.code)) + "): " + r.text);
    for (const CfgLine &r : ld.mapRejected)
        out.push_back("[DATA MAP] rule line " + std::to_string(r.number) + " rejected: " + r.text + ": " +
                      mapRuleReason(r.text, MB_GetMax()));
    for (const Problem &r : routeProblems(ld.settings, ld.records)) out.push_back(describe(r, opt.config));
    // Set by matchMapTable when the library took rules that no rule line accounts for, or when the
    // section has no START.
    if (ld.mapRefused) out.push_back("[DATA MAP] the library's table is not what the section shows");
    // The files as the listener would read them; nothing of their content is said.
    if (std::string err; ld.settings.tls.listen.enabled && !TlsContext::make(ld.settings.tls.files, err))
        out.push_back("[MODBUS TLS SERVER] " + err);
    if (std::string token, err; !readToken(ld.settings.http, token, err)) out.push_back("[HTTP SERVER] " + err);
    if (std::string cert, key, err; !readHttpsFiles(ld.settings.http, cert, key, err))
        out.push_back("[HTTP SERVER] " + err);
    // Nothing of a file with errors is taken: no default stands in for a bad value.
    for (std::string &line : out) refusedNotDefault(line);
    return out;
}

// What the start says of its file is said whole, however alike its lines.
bool sayFatal(const Options &opt, const Settings &s) {
    // Must be a named object: its effect lasts as long as it lives, and an unnamed temporary would
    // be gone before the first line is logged.
    const LogUnfolded whole;
    for (const Problem &p : s.problems)
        if (p.severity == Severity::Fatal) logLine(LogLevel::Error, "%s", describe(p, opt.config).c_str());
    // The answer comes from the problems themselves, not from what was logged, so it holds at any
    // log level.
    return anyFatal(s.problems);
}

void printStartProblems(const Options &opt, const Loaded &ld) {
    const LogUnfolded whole;
    // The text goes in as an argument to "%s", never as the format, because it quotes the file and
    // a percent sign there would otherwise be read as a conversion.
    auto say = [](const std::string &line, LogLevel level = LogLevel::Error) { logLine(level, "%s", line.c_str()); };
    auto sayProblem = [&](const Problem &p) {
        say(describe(p, opt.config), p.severity == Severity::Warning ? LogLevel::Warning : LogLevel::Error);
    };
    // Logs every severity, unlike checkErrors, which passes over warnings. Devices are not tried
    // here, nor are the token and certificate files read.
    for (const Problem &p : ld.settings.problems) sayProblem(p);
    for (size_t i = 0; i < ld.records.size(); ++i)
        if (const auto *sec = ld.cfg.find(ld.settings.ports[i].section))
            for (const std::string &m : cfgErrMessages(ld.cfg, *sec, ld.records[i].cfgErr, MB_GetMax()))
                say("[" + sec->name + "] " + m);
    for (const std::string &m : listenerCfgErrs(ld)) say(m);
    for (const CommandReject &r : ld.rejects)
        logLine(LogLevel::Error, "port %d: command line %d rejected: %d (%.*s)", r.port, r.line, r.code,
                static_cast<int>(commandErrorText(r.code).size()), commandErrorText(r.code).data());
    for (const CfgLine &r : ld.mapRejected)
        say("[DATA MAP] rule line " + std::to_string(r.number) + " rejected: " + r.text + ": " +
            mapRuleReason(r.text, MB_GetMax()));
    for (const Problem &w : overlapWarnings(ld)) sayProblem(w);
    // portOffWarnings appends to a vector it is given, and ld is const, so its findings need a
    // place of their own.
    std::vector<Problem> off;
    portOffWarnings(ld, off);
    for (const Problem &w : off) sayProblem(w);
    for (const Problem &r : routeProblems(ld.settings, ld.records)) sayProblem(r);
    // Notes are remarks, such as command lines ignored on a slave port, so they go out at a lower
    // level than the errors and warnings.
    for (const std::string &note : ld.portNotes) say(note, LogLevel::Notice);
}

}  // namespace gw
