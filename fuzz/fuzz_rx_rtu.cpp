// The RTU receivers on a fake line: any bytes, in any bursts, with a driver
// that may over-report what waits or deliver less than asked.
#include "fuzz_support.h"

namespace {

// Bursts of bytes go to one of four receive routines, chosen once per run. Three of them build a
// frame across calls through the state in Frame, which starts afresh after an error or a complete
// frame. The fourth, MB_Comm_Receive, keeps no such state and is checked on each call against what
// was waiting.
constexpr int kPort = 1;
constexpr int32_t kFrameMax = 264;

struct Frame {
    int32_t count = 0, expected = 1000, stage = 0;
    void fresh() { *this = Frame{}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Input in(data, size);
    const uint8_t which = in.u8() % 4;
    const uint8_t flags = in.u8();
    const char floatFlag = flags % 3 == 0 ? 'Y' : flags % 3 == 1 ? 'N' : 'X';
    const int16_t floatStart = in.i16();

    fz::resetLines();
    spOpen(kPort, 7, 0, 3, 0, 0);
    fake::Line &line = fake::line(kPort);
    // Exactly the documented minimum, so a byte past it is caught.
    auto buffer = std::make_unique<uint8_t[]>(which == 3 ? 262 : kFrameMax);
    Frame f;
    for (int bursts = 0; bursts < 64 && !in.empty(); ++bursts) {
        const fz::Burst b = fz::Burst::read(in);
        const auto bytes = fz::onLine(b, false);
        fake::arrive(kPort, bytes);
        line.overReport = b.overReport;
        line.shortRead = b.shortRead;
        // With no step, nothing is read in this burst, so its bytes can meet those of the next one
        // in a single call.
        if (b.noStep) continue;
        for (int step = 0; step <= b.idleSteps; ++step) {
            if (which == 3) {
                int ready = MB_DataReady(kPort);
                // Taken before the receive, which consumes bytes. This is the true amount waiting,
                // whereas MB_DataReady may see an over-reported one.
                std::size_t before = fz::waiting(kPort);
                uint16_t got = MB_Comm_Receive(kPort, buffer.get());
                FUZZ_CHECK(got <= 262 && got <= before);
                FUZZ_CHECK(ready >= 0);
                continue;
            }
            int r = which == 0 ? MB_ReceiveMBRequest(kPort, buffer.get(), &f.count, &f.expected, &f.stage, floatFlag,
                                                     floatStart)
                    : which == 1
                        ? new_MB_ReceiveMB(kPort, buffer.get(), &f.count, &f.expected, &f.stage, floatFlag, floatStart)
                        : MB_ReceiveMB(kPort, buffer.get(), &f.count, &f.expected, &f.stage, floatFlag, floatStart);
            FUZZ_CHECK(f.count >= 0 && f.count <= kFrameMax);
            if (r < 0) {
                FUZZ_CHECK(r == -10 || (r == -1 && which == 0));
                // The receiver must have dropped its partial frame and drained the line by itself,
                // as fresh() has not run yet.
                FUZZ_CHECK(f.count == 0 && fz::waiting(kPort) == 0);
                f.fresh();
            } else if (r > 0) {
                // By the time a frame is complete, expected must have moved from its starting 1000
                // to the exact length returned.
                FUZZ_CHECK(r == f.count && r == f.expected && r >= 4);
                f.fresh();
            }
        }
    }
    return 0;
}
