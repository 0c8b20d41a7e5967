// MBInternalServerASCII: complete ASCII requests.
#include "fuzz_support.h"

// One ASCII request is served, and any answer must be sound ASCII text from the address that was
// asked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::ServerCase c(data, size, 562);
    auto &[a, frame, req, resp, len, cnt] = c;
    int r = MBInternalServerASCII(req.get(), static_cast<int32_t>(frame.size()), resp.get(), &len, &cnt, a.floatFlag,
                                  a.floatStart, a.floatOffset, a.outputOffset, a.bitInOffset, a.wordInOffset,
                                  a.holdingOffset);
    FUZZ_CHECK(r == 0 || r == 1);
    // The request count may stay at 0 here, but an answer must still match exactly one response or
    // error.
    FUZZ_CHECK(cnt.requests <= 1 && cnt.responses + cnt.errorsSent == r);
    if (r == 0) {
        FUZZ_CHECK(len == 0);
        return 0;
    }
    FUZZ_CHECK(len <= 562 && fz::asciiOk({resp.get(), static_cast<std::size_t>(len)}));
    // The answer carries the request's address, as the line decodes its digits.
    auto digit = [](uint8_t c) { return c <= '9' ? (c & 0x0F) : ((c + 9) & 0x0F); };
    // Characters 1 and 2 hold the address. '1' (0x31) gives 1, and 'A' (0x41) plus 9 is 0x4A,
    // giving 10.
    FUZZ_CHECK((digit(resp[1]) << 4 | digit(resp[2])) == (digit(frame[1]) << 4 | digit(frame[2])));
    return 0;
}
