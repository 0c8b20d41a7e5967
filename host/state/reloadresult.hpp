// What a reload came to, for whoever asked for it (a signal, the HTTP API).
#pragma once

#include <string>
#include <vector>

namespace gw {

// What a reload came to: applied, or refused with the reasons.
struct ReloadResult {
    bool applied = false;
    std::vector<std::string> lines;  // the changes, or why nothing changed
};

}  // namespace gw
