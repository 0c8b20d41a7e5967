// How far ahead of a port's timed deadline the run loop stops sleeping and
// polls instead. A timed wake comes late by the kernel's wake-up path: a few
// microseconds on most machines, some tens in a guest, where it would be
// added to every serial delay (on a fast line the quiet-line wait before
// each response is 1 ms). The lead follows the lateness the loop sees: up
// by a quarter of a shortfall, down by a sixteenth of an excess, within
// 0..max, so that it settles near the upper quartile of the lateness; where
// wakes come on time it stays near 0 and polls next to nothing.
#pragma once

#include <algorithm>
#include <cstdint>

namespace gw {

class WakeLead {
public:
    explicit WakeLead(int64_t maxUs = 0) : max_(std::max<int64_t>(0, maxUs)) {}

    // Microseconds to wake ahead of a port's deadline (0: sleep to it).
    int64_t us() const { return cur_; }
    bool on() const { return max_ > 0; }

    // A timed sleep ended by its timeout lateUs after it was due.
    void woke(int64_t lateUs) {
        if (max_ == 0) return;
        const int64_t late = std::clamp<int64_t>(lateUs, 0, max_);
        if (late > cur_)
            cur_ += (late - cur_ + 3) / 4;
        else
            cur_ -= (cur_ - late + 15) / 16;
        cur_ = std::clamp<int64_t>(cur_, 0, max_);
    }

private:
    int64_t max_;
    int64_t cur_ = 0;
};

}  // namespace gw
