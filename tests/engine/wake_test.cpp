// The host's wake-up times against the real engines on the fake line: at
// every point of an exchange where the host would let a port sleep, the
// engine makes no progress in any step that ends before the deadline the
// host computed, and the exchange still comes to its end.
#include "engine_fixture.h"
#include "ports/schedule.hpp"
#include "vornutil.h"

#include <deque>
#include <sstream>

using frames::Bytes;
using frames::onWire;
using frames::rtu;

namespace {

constexpr int kNode = 0x11;
// Stands for "no deadline": long past every delay an exchange has.
constexpr int64_t kLongUs = 10'000'000;

class Wakes : public PortTest, public ::testing::WithParamInterface<int> {
protected:
    int protocol() const { return GetParam(); }
    std::deque<Bytes> input;  // arrives, a piece at a time, while the port waits for input
    int waits = 0;            // waits checked

    void SetUp() override {
        PortTest::SetUp();
        port.protocol = static_cast<int16_t>(protocol());
        port.rtsOn = 3;
        port.rtsOff = 2;
    }

    gw::Wake wake() {
        int unsent = 0;
        spGetCountUnsent(kLine, &unsent);
        return gw::wakeOf(port, unsent, gw::charTimeUs(port));
    }

    std::string where() const {
        std::ostringstream s;
        s << "state " << port.state << " comState " << port.comState;
        return s.str();
    }

    // Steps that add up to just short of the deadline, none of them
    // progress; then the step that reaches it. Input the port waits for
    // arrives half-way instead; with no deadline, after a long time.
    void waitFor(const gw::Wake &w) {
        ++waits;
        const std::string at = where();
        const bool inputDue = w.onInput && !input.empty();
        ASSERT_TRUE(w.inUs >= 0 || inputDue) << at << ": asleep for good";
        const int64_t deadline = w.inUs < 0 ? kLongUs : w.inUs;
        const int64_t quiet = inputDue ? deadline / 2 : deadline - 1;
        const gw::StepMark before = gw::markOf(port);
        const int64_t first = std::min<int64_t>(1, quiet);
        for (int64_t e : {first, (quiet - first) / 2, quiet - first - (quiet - first) / 2}) {
            if (e <= 0) continue;
            step(static_cast<int32_t>(e));
            ASSERT_FALSE(gw::progressed(before, gw::markOf(port)))
                << at << ": progress before the deadline of " << deadline << " us";
        }
        if (inputDue) {
            fake::arrive(kLine, input.front());
            input.pop_front();
        } else {
            step(1);
        }
    }

    // Runs the port as the host does until done() holds: a step that made
    // progress is followed by another at once, else the port sleeps as
    // wakeOf says (input already waiting wakes it at once).
    void run(const std::function<bool()> &done) {
        for (int i = 0; i < 20'000 && !done(); ++i) {
            const gw::StepMark before = gw::markOf(port);
            step(0);
            if (gw::progressed(before, gw::markOf(port))) continue;
            const gw::Wake w = wake();
            if (w.inUs == 0 || (w.onInput && MB_DataReady(kLine) > 0)) continue;
            waitFor(w);
            if (HasFatalFailure()) return;
        }
        ASSERT_TRUE(done()) << "the exchange did not end; " << where();
    }
};

INSTANTIATE_TEST_SUITE_P(Framing, Wakes, ::testing::Values(0, 1), protocolName);

// A request in two pieces, the response delay, RTS on and off, and a line
// that drains or never does (the transmission is then given up).
TEST_P(Wakes, SlaveSleepsNoLongerThanItsDeadlines) {
    port.type = 1;
    port.slaveId = kNode;
    port.minRespDelay = 5;
    for (bool drains : {true, false}) {
        SCOPED_TRACE(drains ? "line drains" : "line never drains");
        open();
        line().neverDrains = !drains;
        const Bytes request = onWire(protocol(), rtu({kNode, 0x03, 0x00, 0x00, 0x00, 0x02}));
        input = {Bytes(request.begin(), request.begin() + 3), Bytes(request.begin() + 3, request.end())};
        waits = 0;
        const uint16_t served = port.responses;
        run([&] { return port.state == MB_SLAVE_IDLE && port.responses != served && input.empty(); });
        EXPECT_EQ(port.curErr, drains ? MB_ERR_NONE : MB_ERR_NOT_SENT);
        EXPECT_GE(waits, 5) << "idle, receiving, response delay, RTS on, RTS off or draining";
    }
}

// A timer at the ceiling is due at once, and the engine does run it out.
TEST_P(Wakes, TimerAtTheCeilingIsDueNow) {
    port.type = 1;
    open();
    port.state = MB_SLAVE_RESPONDING;
    port.comState = MB_SCOM_RESP_DELAY;
    port.timer = MB_TIMER_CEILING;
    EXPECT_EQ(wake().inUs, 0);
    step(0);
    EXPECT_EQ(port.comState, MB_SCOM_RTS_UP);
}

// Command delay, RTS on, RTS off, the quiet line or the response timeout
// before the answer is read; then a held port sleeps for good.
TEST_P(Wakes, MasterSleepsNoLongerThanItsDeadlines) {
    port.type = 0;
    port.minCmdDelay = 4;
    port.respTimeout = 50;
    port.cmds[0] = MBCmd{1, 100, kNode, 3, 0, 2, 0, 0, 0};
    port.cmdCount = 1;
    line().onSend = [&](int, const Bytes &) {
        fake::arrive(kLine, onWire(protocol(), rtu({kNode, 0x03, 0x04, 0, 1, 0, 2})));
    };
    open();
    run([&] { return port.cmdResponses == 1 && port.state == MB_MASTER_NEXT; });
    EXPECT_EQ(port.cmdErrList[0], MB_CMDERR_OK);
    EXPECT_EQ(MB_GetWord(101), 2);
    // Command delay, RTS on, RTS off; on RTU also the quiet line before the
    // answer (an ASCII answer is read as soon as it waits).
    EXPECT_GE(waits, protocol() == 0 ? 4 : 3);

    port.state = MB_MASTER_HOLD;
    const gw::Wake held = wake();
    EXPECT_EQ(held.inUs, -1);
    const gw::StepMark before = gw::markOf(port);
    step(kLongUs);
    EXPECT_FALSE(gw::progressed(before, gw::markOf(port)));
}

}  // namespace
