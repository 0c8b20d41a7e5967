// Front-ends of the slave server: the serial one that counts function 99,
// Modbus TCP framing, and complete ASCII frames.
#include <cstring>

#include "internal/mbcomm.h"
#include "mbserial.h"

using namespace mbs;
using namespace mbs::comm;

namespace {

constexpr int kTcpHeader = 6;  // transaction, protocol, length; the unit id leads the PDU
constexpr int kTcpMin = 8;
constexpr int kAsciiMin = 8;
constexpr uint8_t kFunc99 = 99;

}  // namespace

extern "C" {

MBS_API int MBInternalServer99(unsigned char *request, int32_t length, unsigned char *response, int32_t *responseLength,
                               MBCounters *counters, char floatFlag, int16_t floatStart, int16_t floatOffset,
                               int16_t outputOffset, int16_t bitInOffset, int16_t wordInOffset, int16_t holdingOffset,
                               int16_t func99Offset) {
    int r = MBInternalServer(request, length, response, responseLength, counters, floatFlag, floatStart, floatOffset,
                             outputOffset, bitInOffset, wordInOffset, holdingOffset);
    // An exception answer carries 0xE3 in byte 1, so only served requests count.
    if (r == 1 && func99Offset > 0 && response[1] == kFunc99)
        MB_SetWord(func99Offset, static_cast<uint16_t>(MB_GetWord(func99Offset) + 1));
    return r;
}

// The server composes straight behind the header's place in response, over
// TCP without a CRC, so the echo of function 8 is exact and nothing needs
// room after the request.
MBS_API int QMBInternalServer(unsigned char *frame, int32_t length, unsigned char *response, int32_t *responseLength,
                              MBCounters *counters, char floatFlag, int16_t floatStart, int16_t floatOffset,
                              int16_t outputOffset, int16_t bitInOffset, int16_t wordInOffset, int16_t holdingOffset) {
    if (responseLength) *responseLength = 0;
    if (!frame || !response || !responseLength || length < kTcpMin) return 0;
    ServerConfig cfg{floatFlag, floatStart, floatOffset, outputOffset, bitInOffset, wordInOffset, holdingOffset};
    int32_t n = 0;
    int r = serve(frame + kTcpHeader, length - kTcpHeader, {response + kTcpHeader, kServerOutTcp}, &n, counters, cfg,
                  Link::Tcp);
    if (r == 0) return 0;
    std::memcpy(response, frame, kTcpHeader);
    response[4] = static_cast<unsigned char>(n >> 8);
    response[5] = static_cast<unsigned char>(n);
    *responseLength = n + kTcpHeader;
    return r;
}

MBS_API int MBInternalServerASCII(unsigned char *frame, int32_t length, unsigned char *response,
                                  int32_t *responseLength, MBCounters *counters, char floatFlag, int16_t floatStart,
                                  int16_t floatOffset, int16_t outputOffset, int16_t bitInOffset, int16_t wordInOffset,
                                  int16_t holdingOffset) {
    if (responseLength) *responseLength = 0;
    if (!frame || !response || !responseLength || length < kAsciiMin) return 0;
    int32_t rtuLen = length;
    if (MB_ASCII2RTU(frame, &rtuLen, floatFlag, floatStart) <= 0) return 0;
    if (MBInternalServer(frame, rtuLen, response, responseLength, counters, floatFlag, floatStart, floatOffset,
                         outputOffset, bitInOffset, wordInOffset, holdingOffset) != 1)
        return 0;
    MB_RTU2ASCII(response, responseLength);
    return 1;
}

}  // extern "C"
