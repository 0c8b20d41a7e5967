// A mistake found in the configuration: where, what, and how much it
// weighs. Every reader gathers them, so one run reports them all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gw {

enum class Severity {
    Rejected,  // a value or line not taken; the gateway runs without it
    Warning,   // legal, but almost certainly not what was meant
    Fatal,     // the gateway does not start on it
};

struct Problem {
    std::string where;  // section; empty: the file itself, at line
    std::string what;
    int line = 0;  // 1-based; 0: the file as a whole
    Severity severity = Severity::Rejected;
};

// One line of text for a problem: "[SECTION] what", "PATH: line N: what" or
// "PATH: what", with "warning: " in front of a warning.
std::string describe(const Problem &p, std::string_view path);
bool anyFatal(const std::vector<Problem> &problems);

}  // namespace gw
