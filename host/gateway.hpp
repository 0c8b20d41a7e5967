// The gateway: start-up in the library's order, the run loop, and stopping.
#pragma once

#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

#include "clock.hpp"
#include "mbserial.h"
#include "settings.hpp"

namespace gw {

struct Options {
    bool check = false;
    bool console = false;
    bool trace = false;
    bool traceLocal = false;  // --trace=local: local-time stamps
    bool demo = false;
    int tcpPort = -1;  // overrides the configured listen port when >= 0
    std::string config;
};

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

// Reads the port sections, command lines, TCP slave keys and the data map
// (the database must be open). extraRegions follow the database region.
bool loadLibrarySide(const std::string &path, Loaded &ld, const MapRegion *extra, int extraCount, std::string &err);

// Prints the --check report; returns the number of rejected items.
int printCheckReport(const Options &opt, const Loaded &ld);

// Runs the gateway; returns the process exit status.
int runGateway(const Options &opt);

}  // namespace gw
