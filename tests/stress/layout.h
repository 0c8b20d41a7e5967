// Where the stress writers keep their values in the shared table, and the
// patterns that let a reader tell a whole value from a torn one.
#ifndef MBS_TESTS_STRESS_LAYOUT_H
#define MBS_TESTS_STRESS_LAYOUT_H

#include <cstdint>
#include <cstring>

namespace stress {

constexpr int kRegisters = 1000;
constexpr int kWriters = 4;
constexpr int kReaders = 4;
// Writer w owns 16 registers from blockOf(w); register 600 holds one toggle
// bit per writer (the read-modify-write that all of them share).
constexpr int blockOf(int w) { return 400 + 16 * w; }
constexpr int counterLong(int w) { return blockOf(w) / 2; }        // plain count
constexpr int patternLong(int w) { return blockOf(w) / 2 + 1; }    // halves tied
constexpr int patternDouble(int w) { return blockOf(w) / 4 + 2; }  // quarters tied
constexpr int doubleRegister(int w) { return patternDouble(w) * 4; }
constexpr int kToggleByte = 2 * 600;  // low byte of register 600
// The TCP client's own registers.
constexpr int kTcpBlock = 700;
constexpr int kTcpCount = 4;

// High half = count, low half = its complement.
inline int32_t longPattern(uint32_t n) {
    const uint32_t q = n & 0xFFFF;
    return static_cast<int32_t>(q << 16 | (q ^ 0xFFFF));
}
inline bool longWhole(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    return u == 0 || (u >> 16) == ((u & 0xFFFF) ^ 0xFFFF);
}

// Register quarter k (lowest first) = count's low 12 bits | (k + 1) << 12:
// a normal number whatever the count, so no NaN handling can touch it.
inline void quarters(uint32_t n, uint16_t out[4]) {
    for (int k = 0; k < 4; ++k) out[k] = static_cast<uint16_t>((n & 0x0FFF) | (k + 1) << 12);
}
inline double doublePattern(uint32_t n) {
    uint16_t q[4];
    quarters(n, q);
    uint64_t bits = 0;
    for (int k = 3; k >= 0; --k) bits = bits << 16 | q[k];
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}
inline bool quartersWhole(const uint16_t q[4]) {
    if ((q[0] | q[1] | q[2] | q[3]) == 0) return true;  // not written yet
    for (int k = 0; k < 4; ++k)
        if (q[k] != ((q[0] & 0x0FFF) | (k + 1) << 12)) return false;
    return true;
}
inline bool doubleWhole(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    const uint16_t q[4] = {static_cast<uint16_t>(bits), static_cast<uint16_t>(bits >> 16),
                           static_cast<uint16_t>(bits >> 32), static_cast<uint16_t>(bits >> 48)};
    return quartersWhole(q);
}

}  // namespace stress

#endif
