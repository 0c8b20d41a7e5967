// Pieces of the framing module shared between its source files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/frame.h"
#include "mbserial.h"

namespace mbs::comm {

// ---- frame lengths by function code ---------------------------------------

// How the length of a frame follows from its first bytes.
enum class Len : uint8_t {
    Reject,   // function not accepted
    Fixed,    // always `base` bytes
    Float6,   // function 6: 8, or 10 when the register lies in the float range
    Counted,  // base + the byte count found at byte `at`
    Short7,   // function 7 request: 4 bytes, recognised only while few bytes are in
    Func40,   // user function 40: byte 2 + 11 for a 'B' block, else 8 or byte 2 + 3
};

struct LenRule {
    Len kind = Len::Reject;
    uint8_t base = 0;
    uint8_t at = 0;
    bool rtuOnly = false;  // requests: only the RTU request receiver accepts it
                           // responses: only the current RTU response receiver knows it
};

// Bytes that must be in before the rule can be applied (function code included).
constexpr std::size_t bytesNeeded(const LenRule &r) {
    switch (r.kind) {
    case Len::Counted:
        return r.at + 1u;
    case Len::Float6:
    case Len::Func40:
        return 4;
    default:
        return 2;
    }
}

constexpr std::array<LenRule, 256> makeRequestRules() {
    std::array<LenRule, 256> t{};
    for (int f : {1, 2, 3, 4, 5, 8, 99}) t[f] = {Len::Fixed, 8, 0, false};
    t[6] = {Len::Float6, 8, 0, false};
    t[7] = {Len::Short7, 4, 0, false};
    t[15] = t[16] = {Len::Counted, 9, 6, false};
    t[22] = {Len::Fixed, 10, 0, false};
    t[23] = {Len::Counted, 13, 10, false};
    t[40] = {Len::Func40, 0, 0, true};
    t[126] = {Len::Counted, 5, 2, true};
    return t;
}

constexpr std::array<LenRule, 256> makeResponseRules() {
    std::array<LenRule, 256> t{};
    for (auto &r : t) r = {Len::Fixed, 5, 0, false};  // exceptions and unknown codes
    for (int f : {1, 2, 3, 4}) t[f] = {Len::Counted, 5, 2, false};
    for (int f : {5, 6, 15, 16}) t[f] = {Len::Fixed, 8, 0, false};
    t[40] = {Len::Func40, 0, 0, true};
    t[126] = {Len::Counted, 5, 2, true};
    return t;
}

inline constexpr auto kRequestRules = makeRequestRules();
inline constexpr auto kResponseRules = makeResponseRules();

// Frame length in RTU bytes (CRC included). `byteAt(i)` yields RTU byte i,
// whether the frame is held as bytes or as ASCII text.
template <class ByteAt>
constexpr int ruleLength(const LenRule &r, ByteAt byteAt, bool floatOn, int16_t floatStart) {
    switch (r.kind) {
    case Len::Fixed:
        return r.base;
    case Len::Float6: {
        auto reg = static_cast<int16_t>((byteAt(2) << 8) | byteAt(3));
        return floatOn && reg >= floatStart ? 10 : 8;
    }
    case Len::Counted:
        return r.base + byteAt(r.at);
    case Len::Func40: {
        int n = byteAt(2);
        return byteAt(3) == 'B' ? n + 11 : (n == 0 ? 8 : n + 3);
    }
    case Len::Short7:
        return 4;
    case Len::Reject:
        return 0;
    }
    return 0;
}

// Register address of a function 6 frame, as the float range compares it.
template <class ByteAt>
constexpr bool inFloatRange(ByteAt byteAt, int16_t floatStart) {
    return static_cast<int16_t>((byteAt(2) << 8) | byteAt(3)) >= floatStart;
}

// ---- slave server ----------------------------------------------------------

// How a request reached the server: on a serial link the length counts the
// CRC and the answer carries one; over Modbus TCP neither has one.
enum class Link : uint8_t { Serial, Tcp };

struct ServerConfig {
    char floatFlag;
    int16_t floatStart, floatOffset, outputOffset, bitInOffset, wordInOffset, holdingOffset;
};

// Serves one request; writes the response into `out` (562 bytes suffice for
// a serial link, 560 for TCP). Returns 1 with *outLen set, or 0.
int serve(const unsigned char *request, int32_t length, std::span<uint8_t> out, int32_t *outLen, MBCounters *counters,
          const ServerConfig &cfg, Link link);

inline constexpr std::size_t kServerOutSerial = 562;
inline constexpr std::size_t kServerOutTcp = 560;

}  // namespace mbs::comm
