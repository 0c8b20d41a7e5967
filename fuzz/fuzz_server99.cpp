// MBInternalServer99: the serial front-end and its function 99 counter.
#include "fuzz_support.h"

// One request runs through MBInternalServer99, with the counter register prepared beforehand
// whenever func99Offset lies above 0 and inside the database. The result, counters and answer are
// then checked against each other.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::ServerCase c(data, size, 562);
    auto &[a, frame, req, resp, len, cnt] = c;
    // Function 99 only reads, so the counter register moves by the increment alone.
    const bool counts = a.func99Offset > 0 && a.func99Offset < static_cast<int>(MB_GetMax());
    // Starting at the top 16-bit value makes a single increment wrap to 0, which is the value
    // tested after the call.
    if (counts) MB_SetWord(a.func99Offset, 0xFFFF);
    int r = MBInternalServer99(req.get(), static_cast<int32_t>(frame.size()), resp.get(), &len, &cnt, a.floatFlag,
                               a.floatStart, a.floatOffset, a.outputOffset, a.bitInOffset, a.wordInOffset,
                               a.holdingOffset, a.func99Offset);
    FUZZ_CHECK(r == 0 || r == 1);
    FUZZ_CHECK(std::memcmp(req.get(), frame.data(), frame.size()) == 0);
    FUZZ_CHECK(cnt.requests == 1 && cnt.responses + cnt.errorsSent == r);
    if (r == 0) {
        FUZZ_CHECK(len == 0);
    } else {
        fz::checkRtuAnswer(frame, resp.get(), len);
        // An exception answer would carry 99 | 0x80, that is 227, so this looks at normal answers
        // alone.
        if (counts && resp[1] == 99) FUZZ_CHECK(MB_GetWord(a.func99Offset) == 0);
    }
    return 0;
}
