// What the gateway says about its configuration: the --check report and the
// same findings at a normal start, on stderr, for the journal.
#pragma once

#include <string>
#include <vector>

#include "run/options.hpp"
#include "state/loaded.hpp"

namespace gw {

// Warnings about what is legal but almost certainly a mistake: data map
// rules writing the same registers, a rule writing where a master command
// stores what it polls, two commands storing into the same registers.
std::vector<Problem> overlapWarnings(const Loaded &ld);

// Why the library left a data map rule out.
std::string mapRuleReason(const std::string &rule, int registers);

// A shared segment left by a database of another size, which the library
// cannot take: one message with both sizes and the command that removes it;
// "" when there is none.
std::string leftoverSegment(const DatabaseSettings &db);

// Says the settings the gateway does not start on, if any; true when there are.
bool sayFatal(const Options &opt, const Settings &s);

// What --check counts as rejected, one line each, for a file that is to
// replace the running one (the devices and the segment are the running
// gateway's own, so what they would say is left out).
std::vector<std::string> checkErrors(const Options &opt, const Loaded &ld);
// Everything found, on stderr with the program's name, at a normal start.
void printStartProblems(const Options &opt, const Loaded &ld);

}  // namespace gw
