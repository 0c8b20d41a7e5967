// MBInternalServer on any request, config and pass-through verdict.
#include "fuzz_support.h"

// ServerCase turns the input into server settings, a request and an answer buffer, and
// MBInternalServer is called once on them. Its result must agree with the answer length and the
// counters, and some inputs go on to calls with null arguments.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::ServerCase c(data, size, 562);
    auto &[a, frame, req, resp, len, cnt] = c;
    int r =
        MBInternalServer(req.get(), static_cast<int32_t>(frame.size()), resp.get(), &len, &cnt, a.floatFlag,
                         a.floatStart, a.floatOffset, a.outputOffset, a.bitInOffset, a.wordInOffset, a.holdingOffset);
    FUZZ_CHECK(r == 0 || r == 1);
    // The server may read the request but must leave its bytes unchanged.
    FUZZ_CHECK(std::memcmp(req.get(), frame.data(), frame.size()) == 0);
    // One call counts one request, and r is 1 exactly when either a response or an error was
    // counted, never both.
    FUZZ_CHECK(cnt.requests == 1 && cnt.responses + cnt.errorsSent == r);
    FUZZ_CHECK(mbtcpCmd.u.frame == nullptr);
    if (r == 0)
        FUZZ_CHECK(len == 0);
    else
        fz::checkRtuAnswer(frame, resp.get(), len);

    // These calls come last because they reuse len and cnt, which the checks above depend on.
    if (a.nulls) {
        const auto n = static_cast<int32_t>(frame.size());
        FUZZ_CHECK(MBInternalServer(req.get(), n, nullptr, &len, &cnt, 'N', 0, 0, 0, 0, 0, 0) == 0 && len == 0);
        MBInternalServer(nullptr, n, resp.get(), &len, &cnt, 'N', 0, 0, 0, 0, 0, 0);
        MBInternalServer(req.get(), n, resp.get(), nullptr, nullptr, 'N', 0, 0, 0, 0, 0, 0);
        // The exception builder on its own: address, function | 0x80, code, CRC.
        auto e = std::make_unique<uint8_t[]>(5);
        int32_t elen = 0;
        const unsigned fn = frame.size() > 1 ? frame[1] : 0;
        FUZZ_CHECK(MB_BuildErrorResponse(frame.empty() ? 0 : frame[0], fn, 0x102, e.get(), &elen) == 0);
        // Of the code 0x102 only the low byte, 2, may appear. Function 0x10 is answered as 0x90,
        // and 0x83 stays 0x83.
        FUZZ_CHECK(elen == 5 && e[1] == (0x80 | (fn & 0x7F)) && e[2] == 2 && fz::crcOk({e.get(), 5}));
        MB_BuildErrorResponse(0, 0, 0, nullptr, &elen);
    }
    return 0;
}
