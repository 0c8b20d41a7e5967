// What the command line asks of the gateway.
#pragma once

#include <string>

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

}  // namespace gw
