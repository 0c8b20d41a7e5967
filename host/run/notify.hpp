// Telling the service manager how the gateway is: READY once the ports are
// open or being retried and the listeners are up, a one-line STATUS, and
// the watchdog's keep-alive from the run loop when the unit asks for one.
// Outside a service (no NOTIFY_SOCKET) every call does nothing.
#pragma once

#include <cstdint>
#include <string>

#include "base/loopsource.hpp"

namespace gw {

class Notifier : public LoopSource {
public:
    // Reads what the service manager asked for (the watchdog interval).
    void start(int64_t nowUs);
    void ready(const std::string &status);
    void status(const std::string &status);
    // Around a reload: RELOADING now, ready() again once it is applied.
    void reloading();
    void stopping();
    // A loop source without descriptors: when the next keep-alive is due
    // (INT64_MAX: none), and sending it once it is.
    size_t pollRoom() const override { return 0; }
    size_t addPollFds(pollfd *, size_t, const LoopRound &) override { return 0; }
    int64_t nextDeadlineUs(int64_t) const override { return nextPingUs_; }
    unsigned onPoll(const pollfd *, size_t, const LoopRound &r) override;

private:
    int64_t intervalUs_ = 0;  // half the watchdog's period; 0: no watchdog
    int64_t nextPingUs_ = INT64_MAX;
    std::string lastStatus_;
};

}  // namespace gw
