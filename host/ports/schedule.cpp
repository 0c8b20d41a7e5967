#include "ports/schedule.hpp"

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
    return a.state != b.state || a.comState != b.comState || a.rxCount != b.rxCount || a.cmdRxCount != b.cmdRxCount ||
           a.txLength != b.txLength || a.cmdTxLength != b.cmdTxLength || a.rxStage != b.rxStage ||
           a.curCmd != b.curCmd || std::memcmp(a.counters, b.counters, sizeof a.counters) != 0;
}

bool masterBetweenCommands(const MBPort &p) {
    return p.type == 0 && p.comState == MB_MCOM_NONE && (p.state == MB_MASTER_BUILD || p.state == MB_MASTER_NEXT);
}

int64_t charTimeUs(const MBPort &p) {
    static constexpr uint32_t rates[MB_BAUD_COUNT] = MB_BAUD_RATES;
    uint32_t rate = p.baudIndex < MB_BAUD_COUNT ? rates[p.baudIndex] : 19200;
    int bits = 1 + (p.dataBitsCode + 5) + (p.parityIndex ? 1 : 0) + (p.stopBitsCode + 1);
    return std::max<int64_t>(1, bits * 1000000LL / rate);
}

namespace {

Wake now() { return {0, false, false}; }
Wake input() { return {-1, true, false}; }
Wake timer(const MBPort &p, bool onInput = false) {
    // The engines end a delay at or past the ceiling on the next step.
    return {p.timer >= MB_TIMER_CEILING ? 0 : std::max<int32_t>(p.timer, 0), onInput, false};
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
    case MB_SLAVE_IDLE:  // the first byte of a request
        return input();
    case MB_SLAVE_RECEIVING:  // more bytes, or the quiet line that drops a fragment (RTU)
        if (p.protocol == 0) return {std::max<int32_t>(p.charTimer, 0), true, false};
        return input();
    case MB_SLAVE_RESPONDING:
        switch (p.comState) {
        case MB_SCOM_RESP_DELAY:
        case MB_SCOM_RTS_ON:
        case MB_SCOM_RTS_OFF:
            return timer(p);
        case MB_SCOM_DRAIN:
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
    case MB_MCOM_NONE:
        break;
    case MB_MCOM_RTS_ON:
    case MB_MCOM_RTS_OFF:
        return timer(p);
    case MB_MCOM_DRAIN:
        return drain(p, unsent, charUs);
    default:
        return now();
    }
    switch (p.state) {
    case MB_MASTER_BUILD:
    case MB_MASTER_NEXT:
        return {-1, false, false};  // woken by a tick or a database write
    case MB_MASTER_CMD_DELAY:
        return timer(p);
    case MB_MASTER_RECEIVE:
        // RTU: the first read waits for a quiet line; bytes that pile up
        // meanwhile must not wake the loop.
        if (p.protocol == 0 && p.charTimer > 0)
            return {std::min<int64_t>(p.charTimer, std::max<int32_t>(p.timer, 0)), false, false};
        return timer(p, true);
    case MB_MASTER_HOLD:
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
