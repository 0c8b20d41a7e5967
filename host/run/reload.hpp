// Reload without restart: what differs between the running configuration
// and a freshly loaded file, and what of it can be applied between two
// steps of the run loop. Ports whose settings changed are reopened; a master
// port whose command lines alone changed takes its new table in place once
// it is between commands; what cannot change while the gateway runs (the
// database, the listeners, the set of ports) refuses the whole file.
#pragma once

#include <string>
#include <vector>

#include "state/loaded.hpp"
#include "state/reloadresult.hpp"

namespace gw {

struct ReloadPlan {
    std::vector<std::string> refused;  // settings that cannot change live, one line each
    std::vector<size_t> reopen;        // ports (record index) closed and opened on their new settings
    std::vector<size_t> commands;      // master ports taking a new command table
    bool routes = false;               // the route table of the TCP server
    bool tcpKeys = false;              // the TCP server's slave keys
    bool tlsKeys = false;              // the TLS listener's slave keys
    bool rtuKeys = false;              // the RTU-over-TCP listener's slave keys
    bool rtuAllow = false;             // and its allow-list
    bool allow = false;                // the TCP allow-list
    bool access = false;               // [MODBUS ACCESS]
    bool mqtt = false;                 // [MQTT] or [MQTT PUBLISH]
    bool mqttRestart = false;          // and the connection's settings with them: the client restarts
    bool map = false;                  // the data map's rules
    bool timing = false;
    bool names = false;                  // [REGISTER NAMES]: the page's names, taken live
    std::vector<std::string> nextStart;  // keys read at start alone: the new value waits for it
    // One line a change, for the log and the HTTP answer.
    std::vector<std::string> describe(const Loaded &next) const;
};

// What the library reads from a port's section, apart from its commands.
bool samePortSettings(const MBPort &a, const MBPort &b);
bool sameCommands(const MBPort &a, const MBPort &b);

ReloadPlan planReload(const Loaded &now, const Loaded &next);

// A master port's command table as read from a file, waiting for the port
// to be between commands.
struct CommandTable {
    int16_t count = 0;
    MBCmd cmds[MB_MAX_CMDS] = {};
    uint16_t errs[MB_MAX_CMDS] = {};
};
CommandTable commandTable(const MBPort &p);
// Puts the table into the running record (between commands only): timers
// and error codes start afresh; the next command is looked for from the
// start of the table.
void takeCommands(MBPort &p, const CommandTable &t);

}  // namespace gw
