// The loaded model: everything read from the configuration, the host's
// side of each port record beside the library's, shared by the run loop,
// reload, --check and the HTTP API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "mbserial.h"

namespace gw {

// A rejected command line of a master port.
struct CommandReject {
    int port;
    int slot;
    int line;
    int code;
    std::string text;
};

// The host's side of one port record.
struct PortRun {
    int number = 0;
    std::string device;
    bool open = false;
    bool lost = false;     // it was open and went away
    int64_t lastUs = 0;    // monotonic time of its last step
    int64_t wakeAtUs = 0;  // next step due by time (INT64_MAX: none)
    bool onInput = true;
    bool onOutput = false;
    int64_t retryAtUs = 0;  // next open attempt while closed
    int fd = -1;
    bool network = false;         // a TCP line (netline.hpp)
    bool named = false;           // a TCP line to a host name, looked up before each open
    uint16_t answersAtOpen = 0;   // the port's cmdResponses when it last opened
    uint32_t connectsAtOpen = 0;  // a network line's connects then
    int64_t connectByUs = 0;      // a network line not connected by then is given up
};

// A rule of the library's data map table and the rule line it was read
// from; line 0 when no rule line of the section accounts for it.
struct MapTaken {
    MapDataEntry entry;
    int line;
};

// Everything loaded from the configuration, before any port opens.
struct Loaded {
    ConfigText cfg;  // the file as read (its views point into it: never copied)
    Settings settings;
    std::vector<MBPort> records;  // contiguous, as MBP_BumpCmdTimers walks them
    std::vector<PortRun> runs;
    std::vector<CommandReject> rejects;
    std::vector<std::string> portNotes;  // ignored sections and the like
    MBPort tcpKeys{};                    // the TCP server's slave keys
    uint16_t tcpCfgErr = 0;
    MBPort tlsKeys{};  // the TLS server's slave keys
    std::vector<CfgLine> mapRejected;
    std::vector<MapTaken> mapTaken;  // the library's table, in its order
    bool mapRefused = false;         // the table is not what the section shows
    MBPort rtuKeys{};                // the RTU-over-TCP listener's slave keys
    uint16_t rtuCfgErr = 0;
};

}  // namespace gw
