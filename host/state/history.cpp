#include "state/history.hpp"

#include <algorithm>

namespace gw {

void History::setup(size_t series) {
    series_ = std::min(series, kMaxSeries);
    samples_.assign(static_cast<size_t>(kSeconds) * series_, NAN);
    newest_ = oldest_ = 0;
}

void History::put(int64_t second, const float *values) {
    // The wall clock stepped back (a time server's correction): the ring is
    // keyed by epoch second, so keeping it would drop every sample until the
    // clock passed the old newest again. Start over instead; a second or two
    // back is jitter and only that second is lost.
    if (newest_ && second < newest_ - kClockStepS) {
        std::fill(samples_.begin(), samples_.end(), NAN);
        newest_ = oldest_ = 0;
    }
    if (series_ == 0 || second <= newest_) return;
    if (newest_ == 0) oldest_ = second;
    // Seconds the loop did not come round to are marked empty.
    for (int64_t s = std::max(newest_ + 1, second - kSeconds + 1); newest_ && s < second; ++s)
        std::fill_n(&samples_[slot(s) * series_], series_, NAN);
    std::copy_n(values, series_, &samples_[slot(second) * series_]);
    newest_ = second;
}

void SlaveTimes::watch(const MBPort *records, const int *numbers, size_t count, int64_t nowUs) {
    ports_.assign(count, Port{});
    slaves_.clear();
    for (size_t i = 0; i < count; ++i) {
        const MBPort &p = records[i];
        Port &port = ports_[i];
        std::fill(std::begin(port.slaveOf), std::end(port.slaveOf), int16_t{-1});
        port.requests = p.cmdRequests;
        port.responses = p.cmdResponses;
        port.errors = p.cmdErrors;
        if (p.type != 0) continue;
        bool asked[256] = {};
        for (int k = 0; k < std::clamp<int>(p.cmdCount, 0, MB_MAX_CMDS); ++k)
            if (p.cmds[k].enable != 0 && p.cmds[k].node >= 1 && p.cmds[k].node <= 255) asked[p.cmds[k].node] = true;
        for (int node = 1; node < 256; ++node) {
            if (!asked[node] || slaves_.size() >= kMaxSlaves) continue;
            port.slaveOf[node] = static_cast<int16_t>(slaves_.size());
            Slave &s = slaves_.emplace_back();
            s.port = numbers[i];
            s.node = node;
            s.sinceUs = nowUs;
            s.at.assign(kWindow, 0);
            s.tookUs.assign(kWindow, 0);
        }
    }
}

SlaveTimes::Bucket &SlaveTimes::bucket(Slave &s, int64_t nowUs) {
    const int64_t second = nowUs / 1000000;
    Bucket &b = s.minute[second % 60];
    if (b.second != second) b = {second, 0, 0};
    return b;
}

void SlaveTimes::outcome(Slave &s, bool answered, int64_t nowUs) {
    if (!s.known || s.answering != answered) s.sinceUs = nowUs;
    s.known = true;
    s.answering = answered;
}

// A command is built (requests counts it), waits its delay, goes on the
// line (the engine receives) and ends answered (responses) or failed
// (errors, once an attempt); routed requests between commands count in
// none of these but errors, and are left out by the command they follow
// having ended.
void SlaveTimes::onStep(size_t i, const MBPort &p, int64_t nowUs) {
    if (i >= ports_.size() || p.type != 0) return;
    Port &port = ports_[i];
    if (p.cmdRequests != port.requests) {
        port.requests = p.cmdRequests;
        port.pending = true;
        port.receiving = false;
        port.cmd = p.curCmd;
    }
    const bool receiving = p.state == MB_MASTER_RECEIVE;
    if (port.pending && receiving && !port.receiving) port.sentUs = nowUs;
    port.receiving = receiving;
    const bool answered = p.cmdResponses != port.responses, failed = p.cmdErrors != port.errors;
    port.responses = p.cmdResponses;
    port.errors = p.cmdErrors;
    if (!port.pending || port.cmd < 0 || port.cmd >= MB_MAX_CMDS) return;
    const int16_t k = port.slaveOf[p.cmds[port.cmd].node & 0xFF];
    if (k < 0) return;
    Slave &s = slaves_[static_cast<size_t>(k)];
    if (answered) {
        const int64_t took = std::max<int64_t>(0, nowUs - port.sentUs);
        s.at[s.next] = nowUs;
        s.tookUs[s.next] = static_cast<uint32_t>(std::min<int64_t>(took, UINT32_MAX));
        s.next = (s.next + 1) % kWindow;
        ++bucket(s, nowUs).answers;
        s.sumMs += static_cast<double>(took) / 1000.0;
        ++s.n;
        s.lastAnswerUs = nowUs;
        outcome(s, true, nowUs);
        port.pending = false;
    } else if (failed) {
        ++bucket(s, nowUs).errors;
        s.lastError = static_cast<int16_t>(p.cmdErrList[port.cmd]);
        s.lastErrorUs = nowUs;
        // Given up: the engine moved on, or holds the slave failing.
        if (p.curCmd != port.cmd || p.slaveStatus[s.node] == MB_NODE_FAILING) outcome(s, false, nowUs);
    }
    if (p.curCmd != port.cmd && !receiving) port.pending = false;
}

SlaveTimes::View SlaveTimes::view(size_t k, int64_t nowUs) const {
    View v;
    if (k >= slaves_.size()) return v;
    const Slave &s = slaves_[k];
    v.port = s.port;
    v.node = s.node;
    v.known = s.known;
    v.answering = s.answering;
    v.sinceUs = s.sinceUs;
    v.lastError = s.lastError;
    v.lastErrorUs = s.lastErrorUs;
    v.lastAnswerUs = s.lastAnswerUs;
    const int64_t second = nowUs / 1000000;
    for (const Bucket &b : s.minute)
        if (b.second > second - 60 && b.second <= second) {
            v.answers += b.answers;
            v.errors += b.errors;
        }
    uint32_t took[kWindow];
    size_t n = 0;
    for (size_t j = 0; j < kWindow; ++j)
        if (s.at[j] != 0 && nowUs - s.at[j] <= kMinuteUs) took[n++] = s.tookUs[j];
    if (n == 0) return v;
    auto quantile = [&](double q) {
        size_t at = std::min(n - 1, static_cast<size_t>(q * static_cast<double>(n)));
        std::nth_element(took, took + at, took + n);
        return took[at] / 1000.0;
    };
    v.p50Ms = quantile(0.5);
    v.p99Ms = quantile(0.99);
    return v;
}

int SlaveTimes::indexOf(int port, int node) const {
    for (size_t k = 0; k < slaves_.size(); ++k)
        if (slaves_[k].port == port && slaves_[k].node == node) return static_cast<int>(k);
    return -1;
}

void SlaveTimes::takeMeans(float *out) {
    for (size_t k = 0; k < slaves_.size(); ++k) {
        Slave &s = slaves_[k];
        out[k] = s.n ? static_cast<float>(s.sumMs / s.n) : NAN;
        s.sumMs = 0;
        s.n = 0;
    }
}

}  // namespace gw
