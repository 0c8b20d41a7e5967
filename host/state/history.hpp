// What the HTTP page draws and tells of the last hour and minute, in
// memory taken once at start: a ring of one sample a second per series, and
// each slave's answer times as the master ports' steps show them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mbserial.h"

namespace gw {

// One sample a second for each of a fixed set of series, the last kSeconds
// seconds; a second that was skipped (the loop busy) holds NaN.
class History {
public:
    static constexpr size_t kMaxSeries = 128;  // values and slaves together
    static constexpr int64_t kSeconds = 3600;
    static constexpr int64_t kClockStepS = 60;  // a step back further than this starts the history over

    // series at most kMaxSeries; the only allocation.
    void setup(size_t series);
    size_t series() const { return series_; }
    size_t bytes() const { return samples_.size() * sizeof(float); }

    // The samples of one epoch second, one per series; an older or equal
    // second than the newest is ignored.
    void put(int64_t second, const float *values);
    int64_t newest() const { return newest_; }

    // f(second, value) for series k from second from on (oldest first),
    // skipped seconds included as NaN.
    template <class F>
    void each(size_t k, int64_t from, F f) const {
        if (k >= series_ || newest_ == 0) return;
        int64_t first = std::max(from, newest_ - kSeconds + 1);
        first = std::max(first, oldest_);
        for (int64_t s = first; s <= newest_; ++s) f(s, samples_[slot(s) * series_ + k]);
    }

private:
    size_t slot(int64_t second) const { return static_cast<size_t>(second % kSeconds); }

    std::vector<float> samples_;  // kSeconds rows of series_ values
    size_t series_ = 0;
    int64_t newest_ = 0, oldest_ = 0;
};

// Each slave a master port's commands address: whether it answers and
// since when, its answer times over the last minute, its errors, and the
// mean answer time of each second for the history. Fed after every step of
// a master port; what a step did is read from the record's counters.
class SlaveTimes {
public:
    static constexpr size_t kMaxSlaves = 64;
    static constexpr size_t kWindow = 600;  // answers kept per slave: a minute's at up to 10 a second
    static constexpr int64_t kMinuteUs = 60 * 1000000LL;

    // The slaves of records' master ports, the first kMaxSlaves in port and
    // node order; the memory is taken here.
    void watch(const MBPort *records, const int *numbers, size_t count, int64_t nowUs);
    bool on() const { return !slaves_.empty(); }

    // After one step of record i at nowUs.
    void onStep(size_t i, const MBPort &p, int64_t nowUs);

    struct View {
        int port = 0;  // its number
        int node = 0;
        bool known = false;      // asked and answered or given up at least once
        bool answering = false;  // the last command to it was answered
        int64_t sinceUs = 0;     // monotonic: when answering turned to what it is
        double p50Ms = NAN, p99Ms = NAN;
        unsigned answers = 0, errors = 0;  // in the last minute
        int lastError = 0;                 // its command's error list code (0: none yet)
        int64_t lastErrorUs = 0, lastAnswerUs = 0;
    };
    size_t count() const { return slaves_.size(); }
    int indexOf(int port, int node) const;  // -1: not watched
    View view(size_t k, int64_t nowUs) const;
    // The mean answer time in ms of each slave since the last call (NaN:
    // none), into out[0..count()).
    void takeMeans(float *out);

private:
    struct Bucket {
        int64_t second = -1;
        uint16_t answers = 0, errors = 0;
    };
    struct Slave {
        int port = 0, node = 0;
        bool known = false, answering = false;
        int64_t sinceUs = 0, lastErrorUs = 0, lastAnswerUs = 0;
        int lastError = 0;
        std::vector<int64_t> at;  // answer times' ends, a ring of kWindow
        std::vector<uint32_t> tookUs;
        size_t next = 0;
        Bucket minute[60];
        double sumMs = 0;
        unsigned n = 0;
    };
    struct Port {
        uint16_t requests = 0, responses = 0, errors = 0;
        bool pending = false;    // a command was built and has no outcome yet
        bool receiving = false;  // its attempt is on the line
        int cmd = -1;
        int64_t sentUs = 0;
        int16_t slaveOf[256];  // index into slaves_, -1: not watched
    };
    Bucket &bucket(Slave &s, int64_t nowUs);
    void outcome(Slave &s, bool answered, int64_t nowUs);

    std::vector<Port> ports_;
    std::vector<Slave> slaves_;
};

}  // namespace gw
