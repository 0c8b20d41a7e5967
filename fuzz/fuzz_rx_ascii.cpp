// The ASCII receivers on a fake line: noise, partial text and whole frames
// with a right LRC, in any bursts.
#include "fuzz_support.h"

namespace {

// One of three ASCII receivers is chosen for the whole run and called repeatedly as bursts arrive
// on the fake line. Its progress lives in Frame and is handed back on each call, so a frame can
// build up over several bursts. A finished frame or an error ends that progress; a result of 0
// keeps it for the next call.
constexpr int kPort = 2;
constexpr int32_t kTextMax = 580;

struct Frame {
    int32_t count = 0, expected = 1000, stage = 0;
    void fresh() {
        count = 0;
        expected = 1000;
        stage = 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Input in(data, size);
    const uint8_t which = in.u8() % 3;
    const uint8_t flags = in.u8();
    // 'X' is neither of the two usual flag values, so the receivers also meet an unexpected one.
    const char floatFlag = flags % 3 == 0 ? 'Y' : flags % 3 == 1 ? 'N' : 'X';
    const int16_t floatStart = in.i16();

    fz::resetLines();
    spOpen(kPort, 7, 0, 3, 0, 0);
    fake::Line &line = fake::line(kPort);
    auto buffer = std::make_unique<uint8_t[]>(kTextMax);
    Frame f;
    int32_t frameLength = 0;  // a caller does not reset it between frames
    for (int bursts = 0; bursts < 64 && !in.empty(); ++bursts) {
        const fz::Burst b = fz::Burst::read(in);
        fake::arrive(kPort, fz::onLine(b, true));
        line.overReport = b.overReport;
        line.shortRead = b.shortRead;
        if (b.noStep) continue;
        for (int step = 0; step <= b.idleSteps; ++step) {
            int r = which == 0   ? MB_ReceiveMBASCIIRequest(kPort, buffer.get(), &f.count, &f.expected, &f.stage,
                                                            &frameLength, floatFlag, floatStart)
                    : which == 1 ? new_MB_ReceiveMBASCII(kPort, buffer.get(), &f.count, &f.expected, &f.stage,
                                                         &frameLength, floatFlag, floatStart)
                                 : MB_ReceiveMBASCII(kPort, buffer.get(), &f.count, &f.expected, &f.stage, &frameLength,
                                                     floatFlag, floatStart);
            FUZZ_CHECK(f.count >= 0 && f.count <= kTextMax);
            if (r < 0) {
                // Only MB_ReceiveMBASCIIRequest may return -1; the other two are limited to -10
                // and -254.
                FUZZ_CHECK(r == -10 || r == -254 || (r == -1 && which == 0));
                // Checked before fresh(), so it is the receiver itself that must have zeroed the
                // count and emptied the line.
                FUZZ_CHECK(f.count == 0 && fz::waiting(kPort) == 0);
                f.fresh();
            } else if (r > 0) {
                FUZZ_CHECK(r == f.count && r == frameLength && r >= 4);
                // The line carried text with an LRC, yet the finished buffer must pass the CRC
                // check: the receiver hands over a binary frame in RTU form.
                FUZZ_CHECK(fz::crcOk({buffer.get(), static_cast<std::size_t>(r)}));
                // The request receiver must leave nothing waiting; the other two may leave bytes
                // for a later call.
                if (which == 0) FUZZ_CHECK(fz::waiting(kPort) == 0);
                f.fresh();
            }
        }
    }
    return 0;
}
