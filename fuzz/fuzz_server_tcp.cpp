// QMBInternalServer: requests in Modbus TCP framing.
#include "fuzz_support.h"

// One Modbus TCP request is served, and the answer's header is checked field by field against the
// request.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::ServerCase c(data, size, 566);
    auto &[a, frame, req, resp, len, cnt] = c;
    int r =
        QMBInternalServer(req.get(), static_cast<int32_t>(frame.size()), resp.get(), &len, &cnt, a.floatFlag,
                          a.floatStart, a.floatOffset, a.outputOffset, a.bitInOffset, a.wordInOffset, a.holdingOffset);
    FUZZ_CHECK(r == 0 || r == 1);
    FUZZ_CHECK(std::memcmp(req.get(), frame.data(), frame.size()) == 0);
    if (r == 0) {
        FUZZ_CHECK(len == 0);
        return 0;
    }
    FUZZ_CHECK(len >= 9 && len <= 566);
    FUZZ_CHECK(std::memcmp(resp.get(), frame.data(), 4) == 0);
    // The length field leaves out the first six bytes: an answer of 9 bytes must say 3.
    FUZZ_CHECK((resp[4] << 8 | resp[5]) == len - 6);
    FUZZ_CHECK(resp[6] == frame[6]);
    // An exception is the 7-byte header, the function with its top bit set and one code byte.
    if (resp[7] & 0x80)
        FUZZ_CHECK(len == 9);
    else
        FUZZ_CHECK(resp[7] == frame[7]);
    return 0;
}
