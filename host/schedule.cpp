#include "schedule.hpp"

#include <algorithm>
#include <cstring>

namespace gw {

StepMark markOf(const MBPort &p) {
    StepMark m{};
    m.state = p.state;
    m.comState = p.comState;
    m.rxCount = p.rxCount;
    m.cmdRxCount = p.cmdRxCount;
    m.txLength = p.txLength;
    m.cmdTxLength = p.cmdTxLength;
    m.rxStage = p.rxStage;
    m.curCmd = p.curCmd;
    std::memcpy(m.counters, &p.cmdRequests, sizeof m.counters);
    return m;
}

bool progressed(const StepMark &a, const StepMark &b) {
    return a.state != b.state || a.comState != b.comState || a.rxCount != b.rxCount ||
           a.cmdRxCount != b.cmdRxCount || a.txLength != b.txLength || a.cmdTxLength != b.cmdTxLength ||
           a.rxStage != b.rxStage || a.curCmd != b.curCmd ||
           std::memcmp(a.counters, b.counters, sizeof a.counters) != 0;
}

bool masterBetweenCommands(const MBPort &p) {
    return p.type == 0 && p.comState == 0 && (p.state == 0 || p.state == 7);
}

int64_t charTimeUs(const MBPort &p) {
    static constexpr uint32_t rates[13] = {110, 150, 300, 600, 1200, 2400, 4800, 9600, 19200, 28800, 38400, 57600, 115200};
    uint32_t rate = p.baudIndex < 13 ? rates[p.baudIndex] : 19200;
    int bits = 1 + (p.dataBitsCode + 5) + (p.parityIndex ? 1 : 0) + (p.stopBitsCode + 1);
    return std::max<int64_t>(1, bits * 1000000LL / rate);
}

namespace {

constexpr int32_t kTimerForever = 65536000;  // the engines end such a delay on the next step

Wake now() { return {0, false, false}; }
Wake input() { return {-1, true, false}; }
Wake timer(const MBPort &p, bool onInput = false) {
    return {p.timer >= kTimerForever ? 0 : std::max<int32_t>(p.timer, 0), onInput, false};
}

// Waiting for the last byte to leave: the time the backlog takes on the
// line, and never past the transmit limit.
Wake drain(const MBPort &p, int unsent, int64_t charUs) {
    if (unsent <= 0) return now();
    int64_t t = std::min<int64_t>(std::max<int64_t>(unsent * charUs, 100), std::max<int32_t>(p.timer, 0));
    return {t, false, true};
}

Wake slaveWake(const MBPort &p, int unsent, int64_t charUs) {
    switch (p.state) {
    case 0:  // idle: the first byte of a request
        return input();
    case 1:  // receiving: more bytes, or the quiet line that drops a fragment (RTU)
        if (p.protocol == 0) return {std::max<int32_t>(p.charTimer, 0), true, false};
        return input();
    case 2000:
        switch (p.comState) {
        case 101: case 3: case 6:
            return timer(p);
        case 5:
            return drain(p, unsent, charUs);
        default:
            return now();
        }
    default:
        return now();
    }
}

Wake masterWake(const MBPort &p, int unsent, int64_t charUs) {
    switch (p.comState) {
    case 0:
        break;
    case 2: case 5:
        return timer(p);
    case 4:
        return drain(p, unsent, charUs);
    default:
        return now();
    }
    switch (p.state) {
    case 0: case 7:
        return {-1, false, false};  // woken by a tick or a database write
    case 100:
        return timer(p);
    case 3:
        // RTU: the first read waits for a quiet line; bytes that pile up
        // meanwhile must not wake the loop.
        if (p.protocol == 0 && p.charTimer > 0)
            return {std::min<int64_t>(p.charTimer, std::max<int32_t>(p.timer, 0)), false, false};
        return timer(p, true);
    case 10000:
        return {-1, false, false};
    default:
        return now();
    }
}

}  // namespace

Wake wakeOf(const MBPort &p, int unsent, int64_t charUs) {
    return p.type != 0 ? slaveWake(p, unsent, charUs) : masterWake(p, unsent, charUs);
}

}  // namespace gw
