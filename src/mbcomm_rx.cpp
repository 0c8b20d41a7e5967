// Receivers: assemble one RTU or ASCII frame from what the serial port holds,
// a little more on every call, without waiting or timing anything.
#include <cstring>

#include "internal/frame.h"
#include "internal/mbcomm.h"
#include "mbserial.h"
#include "vornutil.h"

using namespace mbs;
using namespace mbs::comm;

namespace {

constexpr int kMaxRead = 262;    // per call
constexpr int kRtuMax = 264;     // bytes of one RTU frame
constexpr int kAsciiMax = 580;   // characters of one ASCII frame
constexpr int kOverflow = -10;
constexpr int kRejected = -1;
constexpr int kBadLrc = -254;
constexpr int kRtuDecideAt = 6;      // request bytes before its length is decided
constexpr int kAsciiDecideAt = 15;   // request characters before its length is decided
constexpr int kAsciiRespDecideAt = 8;

// Appends what waits on the port to buffer[count]. Returns the number of
// bytes taken (0: none) or kOverflow, after which count is 0 and the
// waiting input is gone.
int takeInput(int port, unsigned char* buffer, int32_t* count, int limit) {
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

int drop(int port, int32_t* count, int result) {
    *count = 0;
    spPurgeDataUnread(port);
    return result;
}

int completeRtu(int32_t* count, const int32_t* expected) {
    if (*expected > 0 && *expected <= *count) {
        *count = *expected;
        return *expected;
    }
    return 0;
}

struct RtuBytes {
    const unsigned char* b;
    int operator()(std::size_t i) const { return b[i]; }
};

struct AsciiBytes {
    std::span<const uint8_t> text;
    int operator()(std::size_t i) const { return hexByte(text, 1 + 2 * i); }
};

// Function 6 answers echo a 4-byte value when the register is in the float range.
template <class ByteAt>
void floatCheck(ByteAt byteAt, int32_t count, int minCount, int32_t* stage, char floatFlag, int16_t floatStart,
                auto widen) {
    if (*stage != 1 || count < minCount || byteAt(1) != 6) return;
    if (floatFlag == 'Y' && inFloatRange(byteAt, floatStart)) widen();
    *stage = 2;
}

int receiveResponse(int port, unsigned char* buffer, int32_t* count, int32_t* expected, int32_t* stage,
                    char floatFlag, int16_t floatStart, bool current) {
    if (!buffer || !count || !expected || !stage) return 0;
    int got = takeInput(port, buffer, count, kRtuMax);
    if (got <= 0) return got;
    RtuBytes at{buffer};
    if (*stage == 0 && *count >= 4) {
        LenRule rule = kResponseRules[buffer[1]];
        if (rule.rtuOnly && !current) rule = {Len::Fixed, 5, 0, false};
        *expected = ruleLength(rule, at, false, floatStart);
        *stage = 1;
    }
    floatCheck(at, *count, 5, stage, floatFlag, floatStart, [&] { *expected = 10; });
    return completeRtu(count, expected);
}

// Drops whatever precedes the first ':' of the buffer.
void syncOnColon(unsigned char* buffer, int32_t* count) {
    if (*count <= 0 || buffer[0] == ':') return;
    auto* colon = static_cast<unsigned char*>(std::memchr(buffer + 1, ':', static_cast<std::size_t>(*count - 1)));
    if (!colon) {
        *count = 0;
        return;
    }
    auto skip = static_cast<int32_t>(colon - buffer);
    std::memmove(buffer, colon, static_cast<std::size_t>(*count - skip));
    *count -= skip;
}

void setAscii(int32_t* expected, int32_t* frameLength, int rtuLen) {
    *frameLength = rtuLen;
    *expected = 2 * rtuLen + 1;
}

// Checks the LRC of the complete text and turns it into the RTU frame, CRC
// included, at the start of buffer.
int finishAscii(int port, unsigned char* buffer, int32_t* count, const int32_t* expected,
                const int32_t* frameLength, bool purgeAfter) {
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

int receiveAsciiResponse(int port, unsigned char* buffer, int32_t* count, int32_t* expected, int32_t* stage,
                         int32_t* frameLength, char floatFlag, int16_t floatStart) {
    if (!buffer || !count || !expected || !stage || !frameLength) return 0;
    int got = takeInput(port, buffer, count, kAsciiMax);
    if (got <= 0) return got;
    syncOnColon(buffer, count);
    AsciiBytes at{{buffer, static_cast<std::size_t>(*count)}};
    if (*stage == 0 && *count >= kAsciiRespDecideAt) {
        LenRule rule = kResponseRules[at(1)];
        if (rule.rtuOnly) rule = {Len::Fixed, 5, 0, false};  // no user functions over ASCII
        setAscii(expected, frameLength, ruleLength(rule, at, false, floatStart));
        *stage = 1;
    }
    floatCheck(at, *count, 9, stage, floatFlag, floatStart, [&] { setAscii(expected, frameLength, 10); });
    return finishAscii(port, buffer, count, expected, frameLength, false);
}

}  // namespace

extern "C" {

MBS_API int MB_DataReady(int port) {
    int waiting = 0;
    spGetCountUnread(port, &waiting);
    return waiting;
}

MBS_API uint16_t MB_Comm_Receive(int port, unsigned char* buffer) {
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

MBS_API int MB_ReceiveMBRequest(int port, unsigned char* buffer, int32_t* count, int32_t* expected,
                                int32_t* stage, char floatFlag, int16_t floatStart) {
    if (!buffer || !count || !expected || !stage) return 0;
    int got = takeInput(port, buffer, count, kRtuMax);
    if (got <= 0) return got;
    if (*stage == 0 && *count >= 2) {
        const LenRule& rule = kRequestRules[buffer[1]];
        if (*count >= kRtuDecideAt) {
            if (rule.kind == Len::Reject || rule.kind == Len::Short7) return drop(port, count, kRejected);
            if (*count >= static_cast<int32_t>(bytesNeeded(rule))) {
                *expected = ruleLength(rule, RtuBytes{buffer}, floatFlag != 'N', floatStart);
                *stage = 1;
            }
        } else if (rule.kind == Len::Short7) {
            *expected = rule.base;
            *stage = 1;
        }
    }
    return completeRtu(count, expected);
}

MBS_API int new_MB_ReceiveMB(int port, unsigned char* buffer, int32_t* count, int32_t* expected, int32_t* stage,
                             char floatFlag, int16_t floatStart) {
    return receiveResponse(port, buffer, count, expected, stage, floatFlag, floatStart, true);
}

MBS_API int MB_ReceiveMB(int port, unsigned char* buffer, int32_t* count, int32_t* expected, int32_t* stage,
                         char floatFlag, int16_t floatStart) {
    return receiveResponse(port, buffer, count, expected, stage, floatFlag, floatStart, false);
}

MBS_API int MB_ReceiveMBASCIIRequest(int port, unsigned char* buffer, int32_t* count, int32_t* expected,
                                     int32_t* stage, int32_t* frameLength, char floatFlag, int16_t floatStart) {
    if (!buffer || !count || !expected || !stage || !frameLength) return 0;
    int got = takeInput(port, buffer, count, kAsciiMax);
    if (got <= 0) return got;
    syncOnColon(buffer, count);
    AsciiBytes at{{buffer, static_cast<std::size_t>(*count)}};
    if (*stage == 0 && *count >= 5) {
        const LenRule& rule = kRequestRules[at(1)];
        if (*count >= kAsciiDecideAt) {
            if (rule.kind == Len::Reject || rule.kind == Len::Short7 || rule.rtuOnly)
                return drop(port, count, kRejected);
            if (*count >= static_cast<int32_t>(2 * bytesNeeded(rule) + 1)) {
                setAscii(expected, frameLength, ruleLength(rule, at, floatFlag != 'N', floatStart));
                *stage = 1;
            }
        } else if (rule.kind == Len::Short7) {
            setAscii(expected, frameLength, rule.base);
            *stage = 1;
        }
    }
    return finishAscii(port, buffer, count, expected, frameLength, true);
}

MBS_API int new_MB_ReceiveMBASCII(int port, unsigned char* buffer, int32_t* count, int32_t* expected,
                                  int32_t* stage, int32_t* frameLength, char floatFlag, int16_t floatStart) {
    return receiveAsciiResponse(port, buffer, count, expected, stage, frameLength, floatFlag, floatStart);
}

MBS_API int MB_ReceiveMBASCII(int port, unsigned char* buffer, int32_t* count, int32_t* expected, int32_t* stage,
                              int32_t* frameLength, char floatFlag, int16_t floatStart) {
    return receiveAsciiResponse(port, buffer, count, expected, stage, frameLength, floatFlag, floatStart);
}

}  // extern "C"
