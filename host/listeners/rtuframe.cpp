#include "listeners/rtuframe.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "vornutil.h"

namespace gw {
namespace {

// How a request's length follows from its first bytes.
enum class Len : uint8_t { None, Fixed, Float6, Counted };

struct LenRule {
    Len kind = Len::None;
    uint8_t base = 0;  // bytes besides the count, CRC included
    uint8_t at = 0;    // Counted: where the byte count is
};

constexpr std::array<LenRule, 256> makeRules() {
    std::array<LenRule, 256> t{};
    for (int f : {1, 2, 3, 4, 5, 8, 99}) t[f] = {Len::Fixed, 8, 0};
    t[6] = {Len::Float6, 8, 0};
    for (int f : {7, 11, 12, 17}) t[f] = {Len::Fixed, 4, 0};
    t[15] = t[16] = {Len::Counted, 9, 6};
    for (int f : {20, 21}) t[f] = {Len::Counted, 5, 2};
    t[22] = {Len::Fixed, 10, 0};
    t[23] = {Len::Counted, 13, 10};
    t[24] = {Len::Fixed, 6, 0};
    return t;
}
constexpr auto kRules = makeRules();

bool crcHolds(std::span<const uint8_t> f) {
    const uint16_t crc = CRC16(f.data(), static_cast<int>(f.size() - 2));
    return f[f.size() - 2] == (crc & 0xFF) && f[f.size() - 1] == (crc >> 8);
}

enum class Verdict { Good, Wait, Drop };
struct Candidate {
    Verdict verdict;
    size_t size;
};

// The frame at the head of s. A function without a rule is searched for
// its end only when the stream is in step (searchEnd): while hunting, a
// byte taken for its function code is far likelier a data byte.
Candidate candidateAt(std::span<const uint8_t> s, const RtuRules &rules, bool searchEnd) {
    if (s.size() < 2) return {Verdict::Wait, 0};
    size_t need = 0;
    const size_t len = rtuRequestLength(s, rules, need);
    if (len == 0 && need > s.size()) return {Verdict::Wait, 0};
    if (len > kMaxRtuFrame) return {Verdict::Drop, 0};
    if (len > 0) {
        if (s.size() < len) return {Verdict::Wait, 0};
        return {crcHolds(s.first(len)) ? Verdict::Good : Verdict::Drop, len};
    }
    if (!searchEnd) return {Verdict::Drop, 0};
    if (s.size() < kMinRtuFrame) return {Verdict::Wait, 0};
    for (size_t n = kMinRtuFrame; n <= std::min(s.size(), kMaxRtuFrame); ++n)
        if (crcHolds(s.first(n))) return {Verdict::Good, n};
    return {Verdict::Drop, 0};
}

}  // namespace

size_t rtuRequestLength(std::span<const uint8_t> s, const RtuRules &rules, size_t &need) {
    need = 2;
    if (s.size() < 2) return 0;
    const LenRule &r = kRules[s[1]];
    switch (r.kind) {
    case Len::None:
        need = 0;
        return 0;
    case Len::Fixed:
        return r.base;
    case Len::Float6: {
        need = 4;
        if (s.size() < 4) return 0;
        const auto reg = static_cast<int16_t>(s[2] << 8 | s[3]);
        return rules.floatFlag == 'Y' && reg >= rules.floatStart ? r.base + 2 : r.base;
    }
    case Len::Counted:
        need = r.at + 1u;
        if (s.size() < need) return 0;
        return r.base + s[r.at];
    }
    return 0;
}

RtuScan scanRtu(std::span<const uint8_t> s, const RtuRules &rules, bool outOfStep) {
    size_t skip = 0;
    for (; skip < s.size(); ++skip) {
        const bool hunting = outOfStep || skip > 0;
        const Candidate c = candidateAt(s.subspan(skip), rules, !hunting);
        if (c.verdict == Verdict::Good) return {true, skip, c.size};
        if (c.verdict == Verdict::Drop) continue;
        if (hunting)  // a good frame further on wins over a start that may be none
            for (size_t k = skip + 1; k + kMinRtuFrame <= s.size(); ++k) {
                const Candidate later = candidateAt(s.subspan(k), rules, false);
                if (later.verdict == Verdict::Good) return {true, k, later.size};
            }
        break;
    }
    return {false, skip, 0};
}

size_t rtuToTcp(std::span<const uint8_t> rtu, std::span<uint8_t> out) {
    if (rtu.size() < kMinRtuFrame || out.size() < rtu.size() + 4) return 0;
    const size_t body = rtu.size() - 2;  // unit id and PDU
    const uint8_t head[6] = {0, 0, 0, 0, static_cast<uint8_t>(body >> 8), static_cast<uint8_t>(body)};
    std::memcpy(out.data(), head, sizeof head);
    std::memcpy(out.data() + 6, rtu.data(), body);
    return 6 + body;
}

size_t tcpToRtu(std::span<const uint8_t> tcp, std::span<uint8_t> out) {
    if (tcp.size() < 8 || tcp.size() - 6 + 2 > out.size()) return 0;
    const size_t body = tcp.size() - 6;
    std::memcpy(out.data(), tcp.data() + 6, body);
    const uint16_t crc = CRC16(out.data(), static_cast<int>(body));
    out[body] = static_cast<uint8_t>(crc);
    out[body + 1] = static_cast<uint8_t>(crc >> 8);
    return body + 2;
}

}  // namespace gw
