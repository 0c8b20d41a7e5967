// The page's trends: which values are recorded (the MQTT points and the
// named registers, then each watched slave's answer time), sampled once a
// second into the history, and served as JSON of time and value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "state/history.hpp"

namespace gw {

class Trends {
public:
    static constexpr size_t kMaxValues = 64;  // points and named registers recorded

    // The series as the settings name them at start; the history's memory
    // is taken here, once.
    void setup(const Settings &s, SlaveTimes *slaves);
    size_t bytes() const { return history_.bytes(); }
    size_t values() const { return values_.size(); }
    size_t series() const { return history_.series(); }
    // Values left out for want of room (beyond kMaxValues).
    size_t leftOut() const { return leftOut_; }

    // One sample of every series for the epoch second of epochUs.
    void sample(int64_t epochUs);

    // The series as JSON: [{"kind","register"|"point"|"port"+"slave","name","unit"}].
    std::string listJson() const;

    // Which series a query names (-1: none): a register recorded, a
    // point's topic, a slave's port and node.
    int findRegister(int reg) const;
    int findPoint(std::string_view topic) const;
    int findSlave(int port, int node) const;
    // {"...key...","name","unit","samples":[[t,v],...]} of series k, the
    // samples after second since.
    std::string samplesJson(int k, int64_t since) const;

private:
    enum class Kind { Register, Point, Slave };
    struct Series {
        Kind kind = Kind::Register;
        int reg = 0, words = 1;
        std::string name, unit;
        // How the registers read as a number.
        NamedType type = NamedType::U16;
        int swap = 0, bit = -1;
        double scale = 1;
        int port = 0, node = 0;  // a slave's
    };
    double read(const Series &s, const uint16_t *regs) const;
    void keyJson(const Series &s, std::string &out) const;

    std::vector<Series> values_;  // then the slaves, in SlaveTimes' order
    std::vector<Series> slaves_;
    SlaveTimes *slaveTimes_ = nullptr;
    History history_;
    std::vector<float> row_;
    size_t leftOut_ = 0;
    int lo_ = 0, span_ = 0;  // the registers the values read, in one block
    std::vector<uint16_t> block_;
};

}  // namespace gw
