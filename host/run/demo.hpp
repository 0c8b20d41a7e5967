// --demo: a gateway without hardware. Two pseudo-terminals joined by a
// null-modem link that the run loop copies across, a slave port on one end
// serving live registers, a master port on the other polling them, and the
// TCP listener.
#pragma once

#include <poll.h>

#include <cstdint>
#include <string>

#include "base/loopsource.hpp"
#include "mbserial.h"

namespace gw {

class Demo : public LoopSource {
public:
    static constexpr uint16_t kRegionFirst = 10000;  // live registers, mapped into 0..7
    static constexpr uint16_t kRegionSize = 8;

    ~Demo() { stop(); }
    bool start(std::string &err);
    void stop();

    // The built-in configuration, written into a file in memory; its path
    // (valid while the demo runs) is what the loader reads. The page is
    // served on 127.0.0.1:kPagePort, or on a free port when that is taken.
    static constexpr int kPagePort = 8080;
    bool writeConfig(int tcpPort, std::string &path, std::string &err);
    // Says where the page is, once the HTTP server listens on port.
    static void announcePage(int port);

    MapRegion region() { return {kRegionFirst, kRegionSize, regs_}; }
    void update(int64_t epochUs);

    // A loop source: the link's two ends, and the live registers brought
    // up to date every kUpdateUs (the map run copies them).
    size_t pollRoom() const override { return 2; }
    size_t addPollFds(pollfd *fds, size_t room, const LoopRound &r) override;
    int64_t nextDeadlineUs(int64_t) const override { return nextUpdateUs_; }
    unsigned onPoll(const pollfd *fds, size_t n, const LoopRound &r) override;

private:
    struct Pipe {
        uint8_t buf[4096];
        size_t len = 0;
    };
    void pump(int from, int to, Pipe &p, short inEv, short outEv);

    int master_[2] = {-1, -1};
    int slave_[2] = {-1, -1};
    std::string path_[2];
    int cfgFd_ = -1;
    Pipe pipe_[2];  // pipe_[0]: from end 0 to end 1
    uint16_t regs_[kRegionSize] = {};
    uint32_t counter_ = 0;
    float ramp_ = 0.0f;
    int64_t startUs_ = 0;
    static constexpr int64_t kUpdateUs = 100000;
    int64_t nextUpdateUs_ = 0;
};

}  // namespace gw
