// Receivers: assemble one RTU or ASCII frame from what the serial port holds,
// a little more on every call, without waiting or timing anything.
#include <algorithm>
#include <cstring>

#include "internal/engine.h"
#include "internal/floatrule.h"
#include "internal/frame.h"
#include "internal/mbcomm.h"
#include "mbserial.h"
#include "vornutil.h"

using namespace mbs;
using namespace mbs::comm;
using mbs::engine::kLengthUnknown;

namespace {

constexpr int kMaxRead = 262;   // per call
constexpr int kRtuMax = 264;    // bytes of one RTU frame
constexpr int kAsciiMax = 580;  // characters of one ASCII frame
constexpr int kOverflow = MB_RX_OVERFLOW;
constexpr int kRejected = MB_RX_REJECTED;
constexpr int kBadLrc = MB_RX_BAD_LRC;

// Appends what waits on the port to buffer[count]. Returns the number of
// bytes taken (0: none) or kOverflow, after which count is 0 and the
// waiting input is gone.
int takeInput(int port, unsigned char *buffer, int32_t *count, int limit) {
    int waiting = 0;
    spGetCountUnread(port, &waiting);
    if (waiting <= 0) return 0;
    int want = waiting < kMaxRead ? waiting : kMaxRead;
    if (*count < 0 || *count > limit || want > limit - *count) {
        *count = 0;
        spPurgeDataUnread(port);
        return kOverflow;
    }
    int got = want;
    spGetData(port, buffer + *count, &got, 0);
    got &= 0xFFFF;
    if (got > want) got = want;  // a port that over-reports cannot push us past the frame
    *count += got;
    return got;
}

int drop(int port, int32_t *count, int result) {
    *count = 0;
    spPurgeDataUnread(port);
    return result;
}

int completeRtu(int32_t *count, const int32_t *expected) {
    if (*expected > 0 && *expected <= *count) {
        *count = *expected;
        return *expected;
    }
    return 0;
}

struct RtuBytes {
    const unsigned char *b;
    int operator()(std::size_t i) const { return b[i]; }
};

struct AsciiBytes {
    std::span<const uint8_t> text;
    int operator()(std::size_t i) const { return hexByte(text, 1 + 2 * i); }
};

// Where a frame's length is decided, in the units the receiver counts
// (bytes for RTU, characters for ASCII).
struct Points {
    int32_t shortAt;   // requests: a status request is recognised from here on
    int32_t decideAt;  // the length of every other frame is decided from here on
    int32_t floatAt;   // responses: a function 6 answer shows its register from here on
    bool ascii;
};

constexpr Points kRtuRequest{2, 6, 0, false};
constexpr Points kAsciiRequest{5, 15, 0, true};
constexpr Points kRtuResponse{0, 4, 5, false};
constexpr Points kAsciiResponse{0, 8, 9, true};

constexpr int32_t unitsFor(const Points &pt, std::size_t bytes) {
    return static_cast<int32_t>(pt.ascii ? 2 * bytes + 1 : bytes);
}

// Length stages of a request. False when its function is not accepted.
template <class ByteAt, class SetLength>
bool requestStage(int32_t *stage, int32_t count, const Points &pt, ByteAt at, SetLength setLength, bool floatOn,
                  int16_t floatStart) {
    switch (*stage) {
    case 0: {  // waits for the function code and the fields its length depends on; then 1
        if (count < pt.shortAt) break;
        const LenRule &rule = kRequestRules[at(1)];
        if (count < pt.decideAt) {  // only a status request is known this early
            if (rule.kind == Len::Short7) {
                setLength(rule.base);
                *stage = 1;
            }
            break;
        }
        if (rule.kind == Len::Reject || rule.kind == Len::Short7 || (rule.rtuOnly && pt.ascii)) return false;
        if (count < unitsFor(pt, bytesNeeded(rule))) break;
        setLength(ruleLength(rule, at, floatOn, floatStart));
        *stage = 1;
        break;
    }
    default:  // 1: the length is known; the completion test waits for the rest
        break;
    }
    return true;
}

// Length stages of a response; `current` knows the user functions 40 and 126.
template <class ByteAt, class SetLength>
void responseStage(int32_t *stage, int32_t count, const Points &pt, ByteAt at, SetLength setLength, bool current,
                   char floatFlag, int16_t floatStart) {
    switch (*stage) {
    case 0: {  // waits for the bytes that give the length; then 1
        if (count < pt.decideAt) break;
        LenRule rule = kResponseRules[at(1)];
        if (rule.rtuOnly && (!current || pt.ascii)) rule = {Len::Fixed, 5, 0, false};
        setLength(ruleLength(rule, at, false, floatStart));
        *stage = 1;
    }
        [[fallthrough]];
    case 1:  // a function 6 answer waits for its register: in the float range it is wider; then 2
        if (at(1) != 6 || count < pt.floatAt) break;
        if (floatFlag == 'Y' && floatAddress(static_cast<uint16_t>(at(2) << 8 | at(3)), floatStart)) setLength(10);
        *stage = 2;
        break;
    default:  // 2: the length is final
        break;
    }
}

int receiveResponse(int port, unsigned char *buffer, int32_t *count, int32_t *expected, int32_t *stage, char floatFlag,
                    int16_t floatStart, bool current) {
    if (!buffer || !count || !expected || !stage) return 0;
    int got = takeInput(port, buffer, count, kRtuMax);
    if (got <= 0) return got;
    responseStage(
        stage, *count, kRtuResponse, RtuBytes{buffer}, [&](int n) { *expected = n; }, current, floatFlag, floatStart);
    return completeRtu(count, expected);
}

// Drops whatever precedes the first ':' of the buffer.
void syncOnColon(unsigned char *buffer, int32_t *count) {
    if (*count <= 0 || buffer[0] == ':') return;
    auto *colon = static_cast<unsigned char *>(std::memchr(buffer + 1, ':', static_cast<std::size_t>(*count - 1)));
    if (!colon) {
        *count = 0;
        return;
    }
    auto skip = static_cast<int32_t>(colon - buffer);
    std::memmove(buffer, colon, static_cast<std::size_t>(*count - skip));
    *count -= skip;
}

// A ':' never occurs inside a frame: one before the current frame's end (or
// anywhere, while its length is not known) means that frame was cut short
// and a new one begins there. The text then starts over from it.
bool restartAtInnerColon(unsigned char *buffer, int32_t *count, int32_t *expected, int32_t *stage) {
    const int32_t end = *stage == 0 ? *count : std::min(*count, *expected);
    if (end <= 1) return false;
    auto *next = static_cast<unsigned char *>(std::memchr(buffer + 1, ':', static_cast<std::size_t>(end - 1)));
    if (!next) return false;
    auto from = static_cast<int32_t>(next - buffer);
    std::memmove(buffer, next, static_cast<std::size_t>(*count - from));
    *count -= from;
    *stage = 0;
    *expected = kLengthUnknown;
    return true;
}

// Restarts strictly shorten the text, so a few rounds settle any input.
constexpr int kMaxRestarts = 8;

void setAscii(int32_t *expected, int32_t *frameLength, int rtuLen) {
    *frameLength = rtuLen;
    *expected = 2 * rtuLen + 1;
}

// Checks the LRC of the complete text and turns it into the RTU frame, CRC
// included, at the start of buffer.
int finishAscii(int port, unsigned char *buffer, int32_t *count, const int32_t *expected, const int32_t *frameLength,
                bool purgeAfter) {
    if (*expected > *count) return 0;
    int32_t fl = *frameLength;
    // A frame length that disagrees with the text cannot be decoded safely.
    if (fl < 3 || 2 * fl + 1 > *expected || *expected > kAsciiMax) return drop(port, count, kBadLrc);
    AsciiBytes at{{buffer, static_cast<std::size_t>(*count)}};
    uint8_t sum = 0;
    for (int k = 0; k < fl - 2; ++k) sum = static_cast<uint8_t>(sum + at(static_cast<std::size_t>(k)));
    if (at(static_cast<std::size_t>(fl - 2)) != static_cast<uint8_t>(-sum)) return drop(port, count, kBadLrc);
    for (int k = 0; k < fl - 2; ++k) buffer[k] = static_cast<unsigned char>(at(static_cast<std::size_t>(k)));
    MB_AddMBCRC(buffer, fl - 2);
    *count = fl;
    if (purgeAfter) spPurgeDataUnread(port);
    return fl;
}

int receiveAsciiResponse(int port, unsigned char *buffer, int32_t *count, int32_t *expected, int32_t *stage,
                         int32_t *frameLength, char floatFlag, int16_t floatStart) {
    if (!buffer || !count || !expected || !stage || !frameLength) return 0;
    int got = takeInput(port, buffer, count, kAsciiMax);
    if (got <= 0) return got;
    syncOnColon(buffer, count);
    for (int round = 0; round < kMaxRestarts; ++round) {
        responseStage(
            stage, *count, kAsciiResponse, AsciiBytes{{buffer, static_cast<std::size_t>(*count)}},
            [&](int n) { setAscii(expected, frameLength, n); }, false, floatFlag, floatStart);
        if (!restartAtInnerColon(buffer, count, expected, stage)) break;
    }
    return finishAscii(port, buffer, count, expected, frameLength, false);
}

}  // namespace

extern "C" {

MBS_API int MB_DataReady(int port) {
    int waiting = 0;
    spGetCountUnread(port, &waiting);
    return waiting;
}

MBS_API uint16_t MB_Comm_Receive(int port, unsigned char *buffer) {
    if (!buffer) return 0;
    int waiting = 0;
    spGetCountUnread(port, &waiting);
    if (waiting <= 0) return 0;
    int got = waiting < kMaxRead ? waiting : kMaxRead;
    int want = got;
    spGetData(port, buffer, &got, 0);
    got &= 0xFFFF;
    return static_cast<uint16_t>(got > want ? want : got);
}

MBS_API int MB_ReceiveMBRequest(int port, unsigned char *buffer, int32_t *count, int32_t *expected, int32_t *stage,
                                char floatFlag, int16_t floatStart) {
    if (!buffer || !count || !expected || !stage) return 0;
    int got = takeInput(port, buffer, count, kRtuMax);
    if (got <= 0) return got;
    if (!requestStage(
            stage, *count, kRtuRequest, RtuBytes{buffer}, [&](int n) { *expected = n; }, floatFlag != 'N', floatStart))
        return drop(port, count, kRejected);
    return completeRtu(count, expected);
}

MBS_API int new_MB_ReceiveMB(int port, unsigned char *buffer, int32_t *count, int32_t *expected, int32_t *stage,
                             char floatFlag, int16_t floatStart) {
    return receiveResponse(port, buffer, count, expected, stage, floatFlag, floatStart, true);
}

MBS_API int MB_ReceiveMB(int port, unsigned char *buffer, int32_t *count, int32_t *expected, int32_t *stage,
                         char floatFlag, int16_t floatStart) {
    return receiveResponse(port, buffer, count, expected, stage, floatFlag, floatStart, false);
}

MBS_API int MB_ReceiveMBASCIIRequest(int port, unsigned char *buffer, int32_t *count, int32_t *expected, int32_t *stage,
                                     int32_t *frameLength, char floatFlag, int16_t floatStart) {
    if (!buffer || !count || !expected || !stage || !frameLength) return 0;
    int got = takeInput(port, buffer, count, kAsciiMax);
    if (got <= 0) return got;
    syncOnColon(buffer, count);
    for (int round = 0; round < kMaxRestarts; ++round) {
        const bool accepted = requestStage(
            stage, *count, kAsciiRequest, AsciiBytes{{buffer, static_cast<std::size_t>(*count)}},
            [&](int n) { setAscii(expected, frameLength, n); }, floatFlag != 'N', floatStart);
        if (restartAtInnerColon(buffer, count, expected, stage)) continue;
        if (!accepted) return drop(port, count, kRejected);
        break;
    }
    return finishAscii(port, buffer, count, expected, frameLength, true);
}

MBS_API int new_MB_ReceiveMBASCII(int port, unsigned char *buffer, int32_t *count, int32_t *expected, int32_t *stage,
                                  int32_t *frameLength, char floatFlag, int16_t floatStart) {
    return receiveAsciiResponse(port, buffer, count, expected, stage, frameLength, floatFlag, floatStart);
}

MBS_API int MB_ReceiveMBASCII(int port, unsigned char *buffer, int32_t *count, int32_t *expected, int32_t *stage,
                              int32_t *frameLength, char floatFlag, int16_t floatStart) {
    return receiveAsciiResponse(port, buffer, count, expected, stage, frameLength, floatFlag, floatStart);
}

}  // extern "C"
