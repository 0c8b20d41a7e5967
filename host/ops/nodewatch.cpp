#include "ops/nodewatch.hpp"

#include <time.h>

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <ctime>

#include "ports/names.hpp"

namespace gw {
namespace {

// The enabled command slots of a master port, each with its slave.
template <class F>
void eachCommand(const MBPort &p, F f) {
    int n = std::clamp<int>(p.cmdCount, 0, MB_MAX_CMDS);
    for (int slot = 0; slot < n; ++slot) {
        const MBCmd &c = p.cmds[slot];
        if (c.enable != 0 && c.node >= 1 && c.node <= 255) f(slot, c.node);
    }
}

std::string clockText(int64_t s) {
    time_t t = static_cast<time_t>(s);
    tm local{};
    char text[16] = "??:??:??";
    if (localtime_r(&t, &local)) std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

}  // namespace

void NodeWatch::observe(std::span<const MBPort> ports, int64_t nowS) {
    if (since_.size() != ports.size()) since_.assign(ports.size(), {});
    for (size_t i = 0; i < ports.size(); ++i) {
        const MBPort &p = ports[i];
        std::array<int64_t, 256> &since = since_[i];
        if (p.type != 0) {
            since.fill(0);
            continue;
        }
        // A failing node whose commands never reported an error is only on
        // its first attempt: the engine counts it failing until it answers.
        std::bitset<256> failed;
        eachCommand(p, [&](int slot, int node) {
            if (p.cmdErrList[slot] != MB_CMDERR_OK) failed.set(static_cast<size_t>(node));
        });
        for (size_t node = 1; node < 256; ++node) {
            bool silent = p.slaveStatus[node] == MB_NODE_FAILING && failed.test(node);
            if (!silent)
                since[node] = 0;
            else if (since[node] == 0)
                since[node] = nowS;
        }
    }
}

NodeWatch::Silent NodeWatch::silent(size_t port) const {
    Silent s;
    if (port >= since_.size()) return s;
    for (int node = 1; node < 256; ++node) {
        int64_t at = since_[port][static_cast<size_t>(node)];
        if (at == 0) continue;
        ++s.count;
        if (s.node == 0 || at < s.sinceS) {
            s.node = node;
            s.sinceS = at;
        }
    }
    return s;
}

namespace {

std::bitset<256> addressed(const MBPort &p) {
    std::bitset<256> nodes;
    eachCommand(p, [&](int, int node) { nodes.set(static_cast<size_t>(node)); });
    return nodes;
}

bool allAnswering(const MBPort &p, const std::bitset<256> &nodes) {
    for (size_t node = 1; node < 256; ++node)
        if (nodes.test(node) && p.slaveStatus[node] != MB_NODE_ANSWERING) return false;
    return true;
}

}  // namespace

int addressedSlaves(const MBPort &p) { return static_cast<int>(addressed(p).count()); }

std::string healthLine(const MBPort &p, int number, const NodeWatch::Silent &s, size_t width) {
    char text[160];
    int n;
    if (p.enabled != 'Y') {
        n = std::snprintf(text, sizeof text, "port %d: disabled", number);
    } else if (p.type != 0) {
        n = std::snprintf(text, sizeof text, "port %d: slave %d, %u requests, %u responses", number,
                          static_cast<int>(p.slaveId & 0xFF), p.requests, p.responses);
    } else {
        int slaves = addressedSlaves(p);
        n = std::snprintf(text, sizeof text, "port %d: master, %d slave%s", number, slaves, slaves == 1 ? "" : "s");
        if (s.count > 0) {
            std::string since = clockText(s.sinceS);
            int more = s.count - 1;
            n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", slave %d not answering since %s",
                               s.node, since.c_str());
            if (more > 0) n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), " (%d more)", more);
        } else if (slaves > 0 && allAnswering(p, addressed(p))) {
            n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", all answering");
        }
    }
    std::string line(text, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof text) - 1)));
    // The port's own error, where there is room for it.
    if (p.enabled == 'Y' && p.curErr != MB_ERR_NONE)
        line += ", error " + std::to_string(p.curErr) + ": " + std::string(portErrorText(p.curErr));
    if (p.cfgErr) {
        char bits[24];
        std::snprintf(bits, sizeof bits, ", Cfg Err 0x%04X", p.cfgErr);
        line += bits;
    }
    if (line.size() > width) line.resize(width);
    return line;
}

}  // namespace gw
