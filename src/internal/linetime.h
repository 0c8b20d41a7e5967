// Character times of a port's line, from its rate, data, parity and stop bits.
#ifndef MBSERIAL_INTERNAL_LINETIME_H
#define MBSERIAL_INTERNAL_LINETIME_H

#include "mbserial.h"

#include <algorithm>
#include <cstdint>

namespace mbs::line {

inline constexpr int32_t kSilenceFloor = 1000;  // interMsgTimeout never below it

inline uint32_t rateOf(const MBPort &p) noexcept {
    static constexpr uint32_t kRates[MB_BAUD_COUNT] = MB_BAUD_RATES;
    return kRates[p.baudIndex < MB_BAUD_COUNT ? p.baudIndex : 8];
}

// Start, data, parity and stop bits; the data-bits term in single precision
// as the configuration's formula has it.
inline double charBits(const MBPort &p) noexcept {
    const float dataBits = static_cast<float>(p.dataBitsCode + 5);
    return static_cast<double>(dataBits) + (p.parityIndex != 0 ? 1 : 0) + (p.stopBitsCode + 1) + 1;
}

// One character on the line, in microseconds (at least 1).
inline int32_t charMicros(const MBPort &p) noexcept {
    return std::max<int32_t>(1, static_cast<int32_t>(charBits(p) / rateOf(p) * 1000000.0));
}

// The 3.5-character silence that ends a frame, truncated to microseconds.
inline int32_t silenceMicros(const MBPort &p) noexcept {
    return static_cast<int32_t>(charBits(p) / rateOf(p) * 3.5 * 1000000.0);
}

// interMsgTimeout as the configuration derives it from the line and the
// End of Message Delay (wrapping 32-bit sum, at least the floor).
inline int32_t derivedTimeout(const MBPort &p, int eomMs) noexcept {
    const int32_t s = silenceMicros(p);
    const auto t =
        static_cast<int32_t>(static_cast<uint32_t>(s == 0 ? kSilenceFloor : s) + static_cast<uint32_t>(eomMs) * 1000u);
    return t < kSilenceFloor ? kSilenceFloor : t;
}

// interMsgTimeout is the host's own, not the line's (a network line's
// frame gap: the line has no character timing).
inline bool hostGap(const MBPort &p) noexcept { return p.interMsgTimeout != derivedTimeout(p, p.eomDelay); }

// The silence that ends a frame of unknown length: 3.5 characters and the
// End of Message Delay without the floor, where interMsgTimeout is the
// derived one; the host's own stands as it is.
inline int32_t frameSilence(const MBPort &p) noexcept {
    if (hostGap(p)) return p.interMsgTimeout;
    return std::max<int32_t>(1, silenceMicros(p) + int32_t{p.eomDelay} * 1000);
}

}  // namespace mbs::line

#endif
