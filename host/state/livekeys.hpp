// A listener's slave keys, read by its workers for every request and
// replaced by a reload from the run loop.
#pragma once

#include <mutex>

#include "config/slavekeys.hpp"
#include "mbserial.h"

namespace gw {

class LiveKeys {
public:
    void set(const MBPort &p) {
        std::lock_guard<std::mutex> hold(mu_);
        k_ = {p.floatFlag, p.floatStart, p.floatOffset, p.outputOffset, p.bitInOffset, p.wordInOffset, p.holdingOffset};
    }
    SlaveKeys get() const {
        std::lock_guard<std::mutex> hold(mu_);
        return k_;
    }

private:
    mutable std::mutex mu_;
    SlaveKeys k_;
};

}  // namespace gw
