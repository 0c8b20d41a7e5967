// Frame codecs: CRC and LRC, and the RTU <-> ASCII conversions at the line.
#include <cstring>

#include "internal/frame.h"
#include "internal/mbcomm.h"
#include "mbserial.h"
#include "vornutil.h"

using namespace mbs;
using namespace mbs::comm;

namespace {

// Largest RTU frame (CRC included) whose ASCII form fits the 1000 characters
// a converted frame may occupy.
constexpr int kMaxRtuForAscii = 499;

uint8_t lrcOf(std::span<const uint8_t> bytes) {
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    return static_cast<uint8_t>(-sum);
}

}  // namespace

extern "C" {

MBS_API void MB_AddMBCRC(unsigned char *frame, int32_t length) {
    if (!frame || length < 0) return;
    uint16_t crc = CRC16(frame, length);
    frame[length] = static_cast<unsigned char>(crc);
    frame[length + 1] = static_cast<unsigned char>(crc >> 8);
}

MBS_API int MB_Check_CRC(const unsigned char *frame, int32_t length) {
    if (!frame || length < 2) return 0;
    uint16_t crc = CRC16(frame, length - 2);
    return crc == (frame[length - 2] | (frame[length - 1] << 8)) ? 1 : 0;
}

MBS_API unsigned char MB_ComputeLRC(const unsigned char *buffer, int32_t length) {
    if (!buffer || length < 1) return 0;
    return lrcOf({buffer, static_cast<std::size_t>(length)});
}

MBS_API int MB_RTU2ASCII(unsigned char *frame, int32_t *length) {
    if (!frame || !length) return 0;
    int32_t n = *length - 2;
    if (n < 1) {
        std::memcpy(frame, ":00\r\n", 5);
        *length = 5;
        return 0;
    }
    if (*length > kMaxRtuForAscii) {  // cannot be a frame of ours; send nothing
        *length = 0;
        return 0;
    }
    uint8_t lrc = lrcOf({frame, static_cast<std::size_t>(n)});
    // Back to front, so the text can grow over the bytes in place: the digits
    // of byte i land at 2i + 1 and 2i + 2, never over a byte still unread.
    for (int32_t i = n - 1; i >= 0; --i) {
        uint8_t b = frame[i];
        frame[2 * i + 1] = static_cast<unsigned char>(kHexUpper[b >> 4]);
        frame[2 * i + 2] = static_cast<unsigned char>(kHexUpper[b & 0x0F]);
    }
    frame[0] = ':';
    frame[2 * n + 1] = static_cast<unsigned char>(kHexUpper[lrc >> 4]);
    frame[2 * n + 2] = static_cast<unsigned char>(kHexUpper[lrc & 0x0F]);
    frame[2 * n + 3] = '\r';
    frame[2 * n + 4] = '\n';
    *length = 2 * n + 5;
    return 0;
}

MBS_API int MB_ASCII2RTU(unsigned char *frame, int32_t *length, char floatFlag, int16_t floatStart) {
    if (!length) return MB_RX_SHORT;
    if (!frame || *length < 8) {
        *length = 0;
        return MB_RX_SHORT;
    }
    std::span<const uint8_t> text{frame, static_cast<std::size_t>(*length)};
    auto byteAt = [text](std::size_t i) { return hexByte(text, 1 + 2 * i); };

    const LenRule &rule = kRequestRules[byteAt(1)];
    if (rule.kind == Len::Reject || rule.rtuOnly) {
        *length = 0;
        return MB_RX_REJECTED;
    }
    int rtuLen = ruleLength(rule, byteAt, floatFlag == 'Y', floatStart);
    // The frame must hold every character its own length fields announce.
    if (2 * rtuLen + 1 > *length) {
        *length = 0;
        return MB_RX_SHORT;
    }
    uint8_t sum = 0;
    for (int k = 0; k < rtuLen - 2; ++k) sum = static_cast<uint8_t>(sum + byteAt(static_cast<std::size_t>(k)));
    if (byteAt(static_cast<std::size_t>(rtuLen - 2)) != static_cast<uint8_t>(-sum)) {
        *length = 0;
        return MB_RX_BAD_LRC;
    }
    // In place: byte k lands at k, its digits sit at 2k + 1 and later.
    for (int k = 0; k < rtuLen - 2; ++k) frame[k] = byteAt(static_cast<std::size_t>(k));
    MB_AddMBCRC(frame, rtuLen - 2);
    *length = rtuLen;
    return rtuLen;
}

}  // extern "C"
