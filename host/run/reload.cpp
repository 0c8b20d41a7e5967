/*
 * Compares the running configuration with a newly loaded one and works out what a reload has to
 * touch. planReload first gathers the changes that need a restart; if there are any, the plan
 * carries those refusals alone. Otherwise it lists the ports to reopen, the ports where just the
 * commands changed, and flags for the other parts, which ReloadPlan::describe turns into lines of
 * text. commandTable and takeCommands carry a command list with its errors out of one port record
 * and into another.
 */
#include "run/reload.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace gw {
namespace {

// Every field MBP_ReadConfig sets, the run-time state and counters apart.
auto portKeys(const MBPort &p) {
    // Compared as one tuple, so a setting missing from it could change in the file without the
    // port being reopened. A new port setting has to be added here.
    return std::tuple(p.enabled, p.type, p.rsInterface, p.cmdControlReg, p.enableReg, p.slaveId, p.bitInOffset,
                      p.wordInOffset, p.outputOffset, p.holdingOffset, p.floatFlag, p.floatStart, p.floatOffset,
                      p.func99Offset, p.protocol, p.baudIndex, p.parityIndex, p.dataBitsCode, p.stopBitsCode,
                      p.minRespDelay, p.rtsOn, p.rtsOff, p.useCts, p.lineFlags, p.interMsgTimeout, p.eomDelay,
                      p.minCmdDelay, p.respTimeout, p.retryCount, p.errDelay);
}

auto slaveKeys(const MBPort &p) {
    return std::tuple(p.floatFlag, p.floatStart, p.floatOffset, p.outputOffset, p.bitInOffset, p.wordInOffset,
                      p.holdingOffset);
}

// Order counts: the same networks listed in another order are a change. Lists of different length
// are unequal, as std::equal gets both ends of each.
bool sameNets(const AllowList &a, const AllowList &b) {
    return std::equal(
        a.nets().begin(), a.nets().end(), b.nets().begin(), b.nets().end(),
        [](const AllowList::Net &x, const AllowList::Net &y) { return x.addr == y.addr && x.mask == y.mask; });
}

bool sameRoutes(const RouteSettings &a, const RouteSettings &b) {
    auto key = [](const Route &r) { return std::tuple(r.first, r.last, r.port, r.slave); };
    return a.broadcast == b.broadcast && a.burst == b.burst &&
           std::equal(a.routes.begin(), a.routes.end(), b.routes.begin(), b.routes.end(),
                      [&](const Route &x, const Route &y) { return key(x) == key(y); });
}

bool sameRule(const MapDataEntry &a, const MapDataEntry &b) {
    return a.fromAddr == b.fromAddr && a.toAddr == b.toAddr && a.regCount == b.regCount && a.swapCode == b.swapCode &&
           a.delayPreset == b.delayPreset && a.fromPtr == b.fromPtr;
}

// The text of the named section, its lines as written.
std::vector<std::string_view> sectionLines(const ConfigText &cfg, std::string_view name) {
    // Views into the text of cfg, not copies, so the result must not outlive it. A section not
    // found gives an empty list, so one missing from both files compares as unchanged.
    std::vector<std::string_view> out;
    if (const ConfigText::Section *s = cfg.find(name))
        for (int i = s->head; i < s->end; ++i) out.push_back(cfg.line(i));
    return out;
}

// Compared as text, so a line respelled to the same meaning still counts as a change.
bool sameSections(const Loaded &a, const Loaded &b, std::string_view name) {
    return sectionLines(a.cfg, name) == sectionLines(b.cfg, name);
}

// What needs the database, the listeners or the ports to be made anew: the
// keys whose rows are not live, compared as the readers take them (a key
// left out and one written at its default are the same); one line a label.
void fixedChanges(const Loaded &now, const Loaded &next, std::vector<std::string> &out) {
    for (const SectionRows &sec : sectionRows()) {
        std::vector<std::string_view> said;
        for (const KeyRow &row : sec.keys) {
            if (row.live != Change::Restart) continue;
            const std::string_view what = row.label.empty() ? row.key : row.label;
            // Keys that share a label are reported once per section: if two of them change, the
            // first adds the line and the second is skipped here.
            if (std::find(said.begin(), said.end(), what) != said.end()) continue;
            if (effectiveValue(now.cfg, sec.head, row) == effectiveValue(next.cfg, sec.head, row)) continue;
            said.push_back(what);
            out.push_back("[" + std::string(sec.head) + "] " + std::string(what) +
                          " cannot change while the gateway runs (restart it)");
        }
    }
    const Settings &a = now.settings, &b = next.settings;
    // Port numbers have to agree position by position. planReload relies on this when it pairs the
    // ports of both configurations by index.
    const bool samePorts =
        a.ports.size() == b.ports.size() &&
        std::equal(a.ports.begin(), a.ports.end(), b.ports.begin(),
                   [](const PortSettings &x, const PortSettings &y) { return x.number == y.number; });
    if (!samePorts)
        out.push_back("The set of [MODBUS PORT n] sections cannot change while the gateway runs (restart it)");
}

// Keys read at start alone whose value the new file changes.
std::vector<std::string> startOnlyChanges(const Loaded &now, const Loaded &next) {
    std::vector<std::string> out;
    for (const SectionRows &sec : sectionRows())
        for (const KeyRow &row : sec.keys)
            if (row.live == Change::NextStart &&
                effectiveValue(now.cfg, sec.head, row) != effectiveValue(next.cfg, sec.head, row))
                out.push_back("[" + std::string(sec.head) + "] " + std::string(row.key) + " is read at start: " +
                              effectiveValue(next.cfg, sec.head, row) + " holds from the next start");
    return out;
}

}  // namespace

bool samePortSettings(const MBPort &a, const MBPort &b) { return portKeys(a) == portKeys(b); }

// Compares every slot of the table, the ones past cmdCount included, and leaves the error list out
// of the comparison.
bool sameCommands(const MBPort &a, const MBPort &b) {
    auto key = [](const MBCmd &c) {
        return std::tuple(c.enable, c.dbAddr, c.node, c.func, c.slaveAddr, c.count, c.swapCode, c.pollInterval);
    };
    return a.cmdCount == b.cmdCount &&
           std::equal(a.cmds, a.cmds + MB_MAX_CMDS, b.cmds, [&](auto &x, auto &y) { return key(x) == key(y); });
}

ReloadPlan planReload(const Loaded &now, const Loaded &next) {
    ReloadPlan plan;
    fixedChanges(now, next, plan.refused);
    // Leaves before the rest of the plan is worked out, so a file is refused whole even if just
    // one of its changes needs a restart. The loop below depends on it too, since it indexes next
    // by positions from now.
    if (!plan.refused.empty()) return plan;
    for (size_t i = 0; i < now.records.size(); ++i) {
        // A port lands in at most one of the two lists. With both a new baud rate and a new
        // command it goes to reopen alone; with just the command changed it goes to commands,
        // provided its type is 0.
        if (!samePortSettings(now.records[i], next.records[i]) || now.runs[i].device != next.runs[i].device)
            plan.reopen.push_back(i);
        else if (now.records[i].type == 0 && !sameCommands(now.records[i], next.records[i]))
            plan.commands.push_back(i);
    }
    const Settings &a = now.settings, &b = next.settings;
    plan.routes = !sameRoutes(a.tcp.route, b.tcp.route);
    plan.allow = !sameNets(a.tcp.allow, b.tcp.allow);
    plan.tcpKeys = slaveKeys(now.tcpKeys) != slaveKeys(next.tcpKeys);
    plan.tlsKeys = slaveKeys(now.tlsKeys) != slaveKeys(next.tlsKeys);
    plan.rtuKeys = slaveKeys(now.rtuKeys) != slaveKeys(next.rtuKeys);
    plan.rtuAllow = !sameNets(a.rtu.allow, b.rtu.allow);
    // The files the section names count too: a new password or certificate
    // under the same names is a change of the connection.
    plan.mqtt = !sameSections(now, next, "MQTT") || !sameSections(now, next, "MQTT PUBLISH") ||
                !sameMqttConnection(a.mqtt, b.mqtt);
    // A changed publish line alone sets mqtt but not this; a changed connection sets both.
    plan.mqttRestart = plan.mqtt && !sameMqttConnection(a.mqtt, b.mqtt);
    // Works on the rules as taken, in their order, so a line respelled to the same rule is no
    // change here, while two rules swapped are one.
    plan.map = !std::equal(now.mapTaken.begin(), now.mapTaken.end(), next.mapTaken.begin(), next.mapTaken.end(),
                           [](const MapTaken &x, const MapTaken &y) { return sameRule(x.entry, y.entry); });
    plan.access = !sameSections(now, next, "MODBUS ACCESS");
    plan.names = !sameSections(now, next, "REGISTER NAMES");
    plan.timing = a.timing.tickMs != b.timing.tickMs || a.timing.mapMs != b.timing.mapMs;
    plan.nextStart = startOnlyChanges(now, next);
    return plan;
}

// next must be the configuration planReload was given, since reopen and commands hold indexes into
// its ports and records. Refusals are not part of the text.
std::vector<std::string> ReloadPlan::describe(const Loaded &next) const {
    std::vector<std::string> out;
    for (size_t i : reopen) out.push_back("[" + next.settings.ports[i].section + "] reopened on its new settings");
    for (size_t i : commands)
        out.push_back("[" + next.settings.ports[i].section + "] " + std::to_string(next.records[i].cmdCount) +
                      " command line(s) taken");
    if (routes) out.push_back("[MODBUS TCP SERVER] routes replaced");
    if (allow) out.push_back("[MODBUS TCP SERVER] allow-list replaced (for connections accepted from now on)");
    if (access) out.push_back("[MODBUS ACCESS] rules replaced (for connections accepted from now on)");
    if (tcpKeys) out.push_back("[MODBUS TCP SERVER] offsets and float keys replaced");
    if (tlsKeys) out.push_back("[MODBUS TLS SERVER] offsets and float keys replaced");
    if (rtuAllow) out.push_back("[RTU OVER TCP SERVER] allow-list replaced (for connections accepted from now on)");
    if (rtuKeys) out.push_back("[RTU OVER TCP SERVER] offsets and float keys replaced");
    if (mqtt)
        out.push_back(mqttRestart ? "[MQTT] client restarted on its new settings"
                                  : "[MQTT] points and publishing taken in place (the connection stays)");
    if (map) out.push_back("[DATA MAP] " + std::to_string(next.mapTaken.size()) + " rule(s) taken");
    if (timing) out.push_back("[GATEWAY] timing replaced");
    if (names) out.push_back("[REGISTER NAMES] names taken");
    // The history's memory is taken at start, for the series named then.
    if ((names || mqtt) && next.settings.http.enabled)
        out.push_back(
            "[HTTP SERVER] the trends keep the registers and points recorded since the start; a restart "
            "records the new ones");
    out.insert(out.end(), nextStart.begin(), nextStart.end());
    return out;
}

// Copies the arrays whole, entries past count included. The sizes come from the destination, here
// and in takeCommands, so the arrays of CommandTable and MBPort have to match in size.
CommandTable commandTable(const MBPort &p) {
    CommandTable t;
    t.count = p.cmdCount;
    std::memcpy(t.cmds, p.cmds, sizeof t.cmds);
    std::memcpy(t.errs, p.cmdErrList, sizeof t.errs);
    return t;
}

void takeCommands(MBPort &p, const CommandTable &t) {
    std::memcpy(p.cmds, t.cmds, sizeof p.cmds);
    std::memcpy(p.cmdErrList, t.errs, sizeof p.cmdErrList);
    p.cmdCount = t.count;
    // Has to come last: the call is handed the port itself, so the new list and count must be in
    // place. It is given -1 and not the old curCmd, which was an index into the list just
    // replaced.
    p.curCmd = static_cast<int16_t>(MBP_NextCommand(&p, -1));
}

}  // namespace gw
