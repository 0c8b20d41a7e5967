// Time keeping and small helpers shared by the slave and master engines.
#ifndef MBSERIAL_INTERNAL_ENGINE_H
#define MBSERIAL_INTERNAL_ENGINE_H

#include "mbserial.h"

#include <cstdint>
#include <limits>

namespace mbs::engine {

inline constexpr int32_t kTimerCeiling = MB_TIMER_CEILING;
inline constexpr int32_t kTransmitLimit = MB_TRANSMIT_LIMIT;
// Expected length of a frame whose length is not known yet; no frame reaches it.
inline constexpr int32_t kLengthUnknown = 1000;

constexpr int32_t msToUs(uint16_t ms) noexcept { return int32_t{ms} * 1000; }

// Counts `timer` down by `elapsed`; true when the delay has run out in this
// step (the timer is then 0). Computed wide so that a negative elapsed cannot
// overflow; a timer pushed past the ceiling runs out on the next step.
constexpr bool countDown(int32_t &timer, int32_t elapsed) noexcept {
    if (elapsed >= timer || timer >= kTimerCeiling) {
        timer = 0;
        return true;
    }
    const int64_t left = int64_t{timer} - elapsed;
    timer = left >= kTimerCeiling ? kTimerCeiling : static_cast<int32_t>(left);
    return false;
}

// The quiet-line wait: the same countdown without the ceiling rule.
constexpr bool countDownQuiet(int32_t &charTimer, int32_t elapsed) noexcept {
    if (charTimer <= elapsed) {
        charTimer = 0;
        return true;
    }
    const int64_t left = int64_t{charTimer} - elapsed;
    charTimer =
        left > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(left);
    return false;
}

// Whether the ASCII text of an RTU frame of rtuLength bytes (':', two digits
// a byte with the LRC in place of the CRC, CR LF) fits a buffer of `room`.
constexpr bool asciiFits(int32_t rtuLength, int32_t room) noexcept { return 2 * int64_t{rtuLength} + 1 <= room; }

// Whether the engines drive RTS and wait rtsOn and rtsOff around a frame;
// not on a line that switches its direction itself.
constexpr bool rtsKeyed(const MBPort &port) noexcept { return (port.lineFlags & MB_LINE_NO_RTS) == 0; }

// Drops RTS where the engines drive it.
void releaseRts(const MBPort &port) noexcept;

// The enable register holds the port idle while it reads 0.
bool gateClosed(const MBPort &port) noexcept;

// Gives up the transmission in progress: what has not left the port is
// dropped, or it would go out ahead of the next frame and the answer to it
// be taken for the next frame's; then RTS is released.
void abandonTransmission(const MBPort &port) noexcept;

// Records an error code in curErr, moving the old code to lastErr: always,
// or only when it is not 0 (the rule each engine step follows).
enum class LastErr { Always, NonZero };
inline void recordError(MBPort &port, int16_t code, LastErr rule) noexcept {
    if (rule == LastErr::Always || port.curErr != MB_ERR_NONE) {
        port.lastErr = port.curErr;
    }
    port.curErr = code;
}

// A transmission, as both engines run it: RTS up, wait rtsOn, sample CTS
// once, hand the frame over, wait for it to leave within the transmit limit,
// wait rtsOff, RTS down. Each engine numbers the steps in its own comState.
// Without RTS keying the first step samples CTS and hands the frame over,
// and the transmission is done in the step that sees it has left.
struct TxSteps {
    int32_t rtsUp, rtsOn, put, drain, rtsOff;
};
enum class TxResult {
    Busy,        // a step was taken or waited for; the transmission goes on
    Done,        // rtsOff has run out and RTS is released (or the frame left, unkeyed)
    CtsLow,      // CTS was low after rtsOn: given up
    NotDrained,  // the frame did not leave within the limit: given up
    NotAStep,    // comState is none of the steps: nothing done
};
// One step of the transmission of frame[0..length) at the port's comState.
TxResult transmitStep(MBPort &port, const TxSteps &steps, unsigned char *frame, int32_t length,
                      int32_t elapsed) noexcept;

// Own slave address as compared on the wire.
constexpr unsigned char ownAddress(const MBPort &port) noexcept {
    return static_cast<unsigned char>(port.slaveId & 0xFF);
}

// One step of a master port with its routed-request slot (or null).
void masterStep(MBPort &port, MBRoute *route, int32_t elapsed) noexcept;

}  // namespace mbs::engine

#endif
