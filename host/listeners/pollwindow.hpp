// How long a TCP worker polls its sockets without sleeping before it blocks.
// Waking a sleeping thread costs more than a fast client's whole turnaround
// on many machines, so a worker that is answered quickly keeps polling; one
// whose clients are far away (or idle) must not burn the CPU doing so. The
// window adapts like a guest's halt-poll governor: it grows when a sleep
// ended early enough that polling would have caught it, and shrinks by an
// eighth, down to nothing, when the wait outlasted the largest window: one
// slow answer among fast ones leaves it nearly whole, a far client turns it
// off within some twenty requests.
#pragma once

#include <algorithm>
#include <cstdint>

namespace gw {

class PollWindow {
public:
    static constexpr int64_t kMinUs = 4;  // below this, polling is off

    explicit PollWindow(int64_t maxUs = 0) : max_(std::max<int64_t>(0, maxUs)) {}

    // The current window in microseconds (0: block at once).
    int64_t us() const { return cur_; }
    int64_t maxUs() const { return max_; }

    // After a wait that polling did not end: waitedUs from its start (the
    // polling included), event false when it ended by timeout.
    void waited(int64_t waitedUs, bool event) {
        if (max_ < kMinUs) return;
        if (event && waitedUs <= max_) {
            cur_ = std::min(max_, std::max({2 * cur_, waitedUs + waitedUs / 4, kMinUs}));
        } else {
            cur_ -= cur_ / 8 + 1;
            if (cur_ < kMinUs) cur_ = 0;
        }
    }

private:
    int64_t max_;
    int64_t cur_ = 0;
};

}  // namespace gw
