// Trace lines and the step scheduling of a port.
#include <gtest/gtest.h>

#include <cstring>

#include "names.hpp"
#include "pollwindow.hpp"
#include "schedule.hpp"
#include "tracefmt.hpp"

using namespace gw;

namespace {

TEST(Trace, LineFormat) {
    char buf[128];
    const uint8_t bytes[] = {0x01, 0x03, 0x00, 0xAB};
    size_t n = formatTrace(buf, 1700000000123456LL, "COM1", 'T', bytes);
    EXPECT_STREQ(buf, "1700000000.123456 COM1 T 01 03 00 AB\n");
    EXPECT_EQ(n, std::strlen(buf));
    n = formatTrace(buf, 5, "TCP0", 'R', {});
    EXPECT_STREQ(buf, "0.000005 TCP0 R \n");
    char tiny[12];
    n = formatTrace(tiny, 1, "COM1", 'R', bytes);
    EXPECT_EQ(n, sizeof tiny - 1);
    EXPECT_EQ(tiny[sizeof tiny - 1], '\0');
}

MBPort port(int16_t type, int16_t state, int32_t comState) {
    MBPort p{};
    p.type = type;
    p.state = state;
    p.comState = comState;
    p.baudIndex = 8;
    p.dataBitsCode = 3;
    p.timer = 5000;
    p.charTimer = 1800;
    return p;
}

// The wake-up times themselves are checked against the real engines in
// tests/engine/wake_test.cpp.
TEST(Schedule, ProgressAndCharTime) {
    MBPort p = port(1, 1, 0);
    StepMark a = markOf(p);
    EXPECT_FALSE(progressed(a, markOf(p)));
    p.timer -= 100;  // a timer counting down is no progress
    EXPECT_FALSE(progressed(a, markOf(p)));
    p.rxCount = 3;
    EXPECT_TRUE(progressed(a, markOf(p)));
    p = port(1, 1, 0);
    p.errorsSent = 1;
    EXPECT_TRUE(progressed(a, markOf(p)));
    EXPECT_EQ(charTimeUs(port(1, 0, 0)), 520);  // 19200 8N1: 10 bits
}

// Waits that ended on an event within reach grow the window; long ones and
// timeouts shrink it by an eighth until it is off; it never leaves 0..max.
TEST(PollWindow, GrowsOnShortWaitsShrinksOnLongOnes) {
    struct Step {
        int64_t waitedUs;
        bool event;
        int64_t windowAfter;
    } const steps[] = {
        {20, true, 25},     // caught at 20 us: 20 + a quarter
        {30, true, 50},     // doubled, up to the largest window
        {40, true, 50},
        {300, true, 43},    // one slow answer: 50 - 50/8 - 1
        {20, true, 50},
        {10, false, 43},    // a timeout is no reason to poll longer
        {1, true, 50},
    };
    PollWindow w(50);
    EXPECT_EQ(w.us(), 0);
    for (const Step &s : steps) {
        w.waited(s.waitedUs, s.event);
        EXPECT_EQ(w.us(), s.windowAfter) << "after a wait of " << s.waitedUs << " us";
    }
    int far = 0;
    for (; w.us() > 0 && far < 100; ++far) w.waited(300, true);
    EXPECT_EQ(w.us(), 0);
    EXPECT_LE(far, 20) << "a far client turns busy polling off within twenty waits";
    w.waited(1, true);
    EXPECT_EQ(w.us(), PollWindow::kMinUs) << "and a fast one starts it again";

    PollWindow off(0);
    off.waited(10, true);
    EXPECT_EQ(off.us(), 0) << "0 switches busy polling off";
}

TEST(Names, CodesInWords) {
    EXPECT_EQ(commandErrorText(-42), "database address outside the database for the function");
    EXPECT_EQ(commandErrorText(0), "");
    uint16_t all = 0;
    for (const CfgErrBit &b : kCfgErrBits) all |= b.bit;
    EXPECT_EQ(all, 0x3FFF);
}

}  // namespace
