/*
 * Formats one problem as text and tells whether a list holds a fatal one; when where names a
 * section, neither the path nor the line field is printed.
 */
#include "config/problems.hpp"

#include <algorithm>

namespace gw {

std::string describe(const Problem &p, std::string_view path) {
    std::string s = p.severity == Severity::Warning ? "warning: " : "";
    if (!p.where.empty()) return s + "[" + p.where + "] " + p.what;
    s += std::string(path) + ": ";
    if (p.line > 0) s += "line " + std::to_string(p.line) + ": ";
    return s + p.what;
}

bool anyFatal(const std::vector<Problem> &problems) {
    return std::any_of(problems.begin(), problems.end(),
                       [](const Problem &p) { return p.severity == Severity::Fatal; });
}

}  // namespace gw
