// Receivers of routed answers. A routed request may carry any function code,
// so the end of its answer follows from the function's own length rule where
// one is known, from the quiet line (RTU) or the LF (ASCII) where not.
// Nothing waits for a quiet line that a known length has already ended.
#include "internal/engine.h"
#include "internal/frame.h"
#include "internal/linetime.h"
#include "internal/route.h"
#include "mbserial.h"
#include "vornutil.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace mbs::route {

namespace {

using engine::countDownQuiet;

constexpr int32_t kRtuMax = 256;  // address, the largest PDU, CRC
constexpr int32_t kCrc = 2;
constexpr int32_t kException = 5;  // address, function | 0x80, code, CRC
constexpr int32_t kHeader = 4;     // enough of any answer to know its length

enum class Kind : uint8_t { Quiet, Fixed, Counted8, Counted16, Echo };

struct Rule {
    Kind kind = Kind::Quiet;
    uint8_t base = 0;  // Fixed: the length; Counted: bytes besides the count's
};

// Answer lengths of the public function codes whose answer has one.
constexpr std::array<Rule, 128> makeRules() {
    std::array<Rule, 128> t{};
    for (int f : {1, 2, 3, 4, 12, 17, 20, 21, 23}) t[f] = {Kind::Counted8, 5};
    for (int f : {5, 6, 11, 15, 16}) t[f] = {Kind::Fixed, 8};
    t[7] = {Kind::Fixed, 5};
    t[22] = {Kind::Fixed, 10};
    t[24] = {Kind::Counted16, 6};
    t[8] = {Kind::Echo, 0};  // diagnostics answer with the request's own length
    return t;
}

constexpr auto kRules = makeRules();

int take(MBPort &p, int32_t room) noexcept {
    int waiting = 0;
    spGetCountUnread(p.comPort, &waiting);
    if (waiting <= 0) {
        return 0;
    }
    if (p.cmdRxCount < 0 || p.cmdRxCount > room || waiting > room - p.cmdRxCount) {
        p.cmdRxCount = 0;
        spPurgeDataUnread(p.comPort);
        return MB_RX_OVERFLOW;
    }
    int got = waiting;
    spGetData(p.comPort, p.cmdRxBuffer + p.cmdRxCount, &got, 0);
    got = std::min(got & 0xFFFF, waiting);
    p.cmdRxCount += got;
    return got;
}

// A line with the host's own frame gap (a network line) is read once it has
// been quiet that long: its answers come in one piece, and a device that
// closes after its answer has closed by then, before the next request.
int receiveAfterGap(MBPort &p, const MBRoute &r, int32_t elapsed) noexcept {
    uint16_t arrived = 0;
    spGetDMACount(p.comPort, &arrived);
    if (arrived != p.dmaCount) {  // still arriving: the quiet wait starts over
        p.dmaCount = arrived;
        p.charTimer = p.interMsgTimeout;
        return 0;
    }
    if (p.charTimer > 0 && !countDownQuiet(p.charTimer, elapsed)) {
        return 0;
    }
    if (const int got = take(p, kRtuMax); got < 0) {
        return got;
    }
    if (p.cmdRxCount <= 0) {
        return 0;
    }
    const int32_t want = expectedLength(r, p.cmdRxBuffer, p.cmdRxCount);
    if (want == 0) {
        return p.cmdRxCount;  // the quiet line ended it
    }
    if (want < 0 || p.cmdRxCount < want) {
        return 0;
    }
    return want;
}

// A serial line is read as the answer arrives: it ends at its known length at once, or
// after the silence that ends a frame of unknown length. charTimer holds
// the time the rest of a short answer needs on the line (no wake-up per
// byte meanwhile) or that silence; at 0 the next byte wakes the port.
int receiveRtu(MBPort &p, const MBRoute &r, int32_t elapsed) noexcept {
    if (p.charTimer > 0 && !countDownQuiet(p.charTimer, elapsed)) {
        return 0;
    }
    const int32_t before = p.cmdRxCount;
    if (const int got = take(p, kRtuMax); got < 0) {
        return got;
    }
    const bool grew = p.cmdRxCount != before;
    if (p.cmdRxCount <= 0) {
        return 0;
    }
    const int32_t want = expectedLength(r, p.cmdRxBuffer, p.cmdRxCount);
    if (want > 0 && p.cmdRxCount >= want) {
        return want;  // bytes past the known length are not part of the answer
    }
    if (want == 0) {
        if (!grew) {
            return p.cmdRxCount;  // the quiet line ended it
        }
        p.charTimer = line::frameSilence(p);
        return 0;
    }
    const int32_t rest = want > 0 ? want - p.cmdRxCount : std::max<int32_t>(1, kHeader - p.cmdRxCount);
    p.charTimer = grew ? rest * line::charMicros(p) : 0;
    return 0;
}

// Turns ":AAFF..LL" of n characters (CR LF excluded) into the RTU frame with
// a fresh CRC at the start of the buffer; its length or MB_RX_BAD_LRC.
int asciiToRtu(unsigned char *text, int32_t n) noexcept {
    const int32_t digits = n - 1;
    if (digits < 6 || digits % 2 != 0) {
        return MB_RX_BAD_LRC;
    }
    const std::span<const uint8_t> view{text, static_cast<size_t>(n)};
    const int32_t bytes = digits / 2;  // LRC included
    uint8_t sum = 0;
    for (int32_t k = 0; k < bytes - 1; ++k) {
        sum = static_cast<uint8_t>(sum + hexByte(view, 1 + 2 * static_cast<size_t>(k)));
    }
    if (hexByte(view, 1 + 2 * static_cast<size_t>(bytes - 1)) != static_cast<uint8_t>(-sum)) {
        return MB_RX_BAD_LRC;
    }
    for (int32_t k = 0; k < bytes - 1; ++k) {  // byte k comes from 1 + 2k: never overwritten before
        text[k] = hexByte(view, 1 + 2 * static_cast<size_t>(k));
    }
    MB_AddMBCRC(text, bytes - 1);
    return bytes - 1 + kCrc;
}

int receiveAscii(MBPort &p) noexcept {
    if (const int got = take(p, int32_t{sizeof p.cmdRxBuffer}); got <= 0) {
        return got;
    }
    auto *begin = static_cast<unsigned char *>(std::memchr(p.cmdRxBuffer, ':', static_cast<size_t>(p.cmdRxCount)));
    if (begin == nullptr) {
        p.cmdRxCount = 0;
        return 0;
    }
    const auto skip = static_cast<int32_t>(begin - p.cmdRxBuffer);
    std::memmove(p.cmdRxBuffer, begin, static_cast<size_t>(p.cmdRxCount - skip));
    p.cmdRxCount -= skip;
    auto *lf = static_cast<unsigned char *>(std::memchr(p.cmdRxBuffer, '\n', static_cast<size_t>(p.cmdRxCount)));
    if (lf == nullptr) {
        return 0;
    }
    int32_t n = static_cast<int32_t>(lf - p.cmdRxBuffer);
    if (n > 0 && p.cmdRxBuffer[n - 1] == '\r') {
        --n;
    }
    const int r = asciiToRtu(p.cmdRxBuffer, n);
    p.cmdRxCount = r > 0 ? r : 0;
    return r;
}

}  // namespace

int32_t expectedLength(const MBRoute &r, const unsigned char *f, int32_t count) noexcept {
    if (count < 2) {
        return -1;
    }
    if ((f[1] & 0x80) != 0) {
        return kException;
    }
    const Rule rule = kRules[f[1] & 0x7F];
    switch (rule.kind) {
    case Kind::Fixed:
        return rule.base;
    case Kind::Counted8:
        return count < 3 ? -1 : rule.base + f[2];
    case Kind::Counted16:
        return count < 4 ? -1 : rule.base + (f[2] << 8 | f[3]);
    case Kind::Echo:
        return r.length + kCrc;
    case Kind::Quiet:
        break;
    }
    return 0;
}

bool readsAsItArrives(const MBPort &p) noexcept { return p.protocol != 0 || !line::hostGap(p); }

int receive(MBPort &p, const MBRoute &r, int32_t elapsed) noexcept {
    if (p.protocol != 0) {
        return receiveAscii(p);
    }
    return line::hostGap(p) ? receiveAfterGap(p, r, elapsed) : receiveRtu(p, r, elapsed);
}

}  // namespace mbs::route
