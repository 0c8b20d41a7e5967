// The gateway: start-up in the library's order, the run loop, and stopping.
#pragma once

#include "run/options.hpp"
#include "state/loaded.hpp"

namespace gw {

// Prints the --check report; returns the number of rejected items.
int printCheckReport(const Options &opt, const Loaded &ld);

// Runs the gateway; returns the process exit status.
int runGateway(const Options &opt);

}  // namespace gw
