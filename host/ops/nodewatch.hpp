// Which slaves of each master port are not answering, and since when. Fed
// the port records and the wall clock now and then (the run loop's tick),
// it marks a node once the engine holds it failing with an error on one of
// its commands, and clears the mark at the node's next answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mbserial.h"

namespace gw {

class NodeWatch {
public:
    struct Silent {
        int node = 0;        // the first silent node; 0: none
        int64_t sinceS = 0;  // wall-clock seconds
        int count = 0;       // silent nodes of the port
    };

    void observe(std::span<const MBPort> ports, int64_t nowS);
    Silent silent(size_t port) const;

private:
    std::vector<std::array<int64_t, 256>> since_;  // 0: answering or not yet known
};

// The slaves a master port's commands address (nodes 1..255 of its enabled
// commands).
int addressedSlaves(const MBPort &p);

// The main menu's line for one port, at most width characters:
// "port 2: master, 3 slaves, slave 17 not answering since 20:00:24".
std::string healthLine(const MBPort &p, int number, const NodeWatch::Silent &s, size_t width);

}  // namespace gw
