// Slave engine, step by step, on a fake serial line.
#include "engine_fixture.h"

#include <cstring>

using frames::Bytes;
using frames::onWire;
using frames::rtu;

namespace {

// Runs each test in both framings, starting from a slave that listens. A request moves state from
// 0 through 1 (receiving) and 2 (complete, to be served) to 2000, where comState walks through the
// turnaround; state then returns to -1, and one more step resets the port to 0.
class SlaveEngine : public PortTest, public ::testing::WithParamInterface<int> {
protected:
    int protocol() const { return GetParam(); }

    void SetUp() override {
        PortTest::SetUp();
        port.type = 1;
        port.slaveId = 0x111;  // only the low byte, 0x11, is the address
        port.protocol = static_cast<int16_t>(protocol());
        open();
        step(0);  // reset: listening
        ASSERT_EQ(port.state, 0);
        // Removes the RTS call made by the reset step, so tests see only their own calls.
        fake::clearCalls();
    }

    // Takes the frame in RTU form with its CRC and converts it to the framing under test.
    void send(const Bytes &rtuFrame) { fake::arrive(kLine, onWire(protocol(), rtuFrame)); }

    // Brings a request for registers 0 and 1 to the point where the response
    // is ready to go (state 2000, comState 1).
    void serveRead() {
        send(rtu({0x11, 0x03, 0x00, 0x00, 0x00, 0x02}));
        // No time passes in these steps, so the turnaround delays have not started to run when the
        // state is reached.
        ASSERT_TRUE(stepUntil([&] { return port.state == 2000; }, 0, 5));
    }

    // Four data bytes, high byte first: the answer when register 0 holds 0x1234 and register 1
    // holds 0x5678.
    const Bytes readResponse = rtu({0x11, 0x03, 0x04, 0x12, 0x34, 0x56, 0x78});
};

INSTANTIATE_TEST_SUITE_P(Framing, SlaveEngine, ::testing::Values(0, 1), protocolName);

// Behaviour of one framing only.
class RtuSlave : public SlaveEngine {};
class AsciiSlave : public SlaveEngine {};
INSTANTIATE_TEST_SUITE_P(Framing, RtuSlave, ::testing::Values(0), protocolName);
INSTANTIATE_TEST_SUITE_P(Framing, AsciiSlave, ::testing::Values(1), protocolName);

struct TurnaroundCase {
    const char *name;
    uint16_t minRespDelay, rtsOn, rtsOff;
    int32_t elapsed;
    std::vector<After> trace;  // after each step, the request having arrived before the first
};

// The step from comState 1 to 101 starts the response delay. A delay of 2 ms then needs two steps
// of 1 ms, so 101 appears twice; a zero delay is over at the next step, so it appears once. RTS
// delays of 1 ms take one step, just as zero delays do.
const TurnaroundCase kTurnarounds[] = {
    {"delays of 2, 1 and 1 ms, 1 ms steps",
     2,
     1,
     1,
     1000,
     {{1, 0},
      {2, 0},
      {2000, 1},
      {2000, 101},
      {2000, 101},
      {2000, 2},
      {2000, 3},
      {2000, 4},
      {2000, 5},
      {2000, 6},
      {-1, 0},
      {0, 0}}},
    {"zero delays still take a step each, with no time passing",
     0,
     0,
     0,
     0,
     {{1, 0}, {2, 0}, {2000, 1}, {2000, 101}, {2000, 2}, {2000, 3}, {2000, 4}, {2000, 5}, {2000, 6}, {-1, 0}, {0, 0}}},
};

TEST_P(SlaveEngine, AnswersARequestWithTheConfiguredTurnaround) {
    for (const TurnaroundCase &tc : kTurnarounds) {
        SCOPED_TRACE(tc.name);
        MB_SetWord(0, 0x1234);
        MB_SetWord(1, 0x5678);
        // The delays change between requests without opening the port again, so the engine must
        // pick up the new values.
        port.minRespDelay = tc.minRespDelay;
        port.rtsOn = tc.rtsOn;
        port.rtsOff = tc.rtsOff;
        line().frames.clear();
        fake::clearCalls();
        send(rtu({0x11, 0x03, 0x00, 0x00, 0x00, 0x02}));
        for (size_t i = 0; i < tc.trace.size(); ++i) {
            step(tc.elapsed);
            ASSERT_EQ(port.state, tc.trace[i].state) << "step " << i;
            ASSERT_EQ(port.comState, tc.trace[i].comState) << "step " << i;
        }
        ASSERT_EQ(line().frames.size(), 1u);
        EXPECT_EQ(line().frames[0], onWire(protocol(), readResponse));
        // RTS goes up before the frame and down after it; the second 0 comes from the reset step
        // that ends the trace.
        EXPECT_EQ(rtsLevels(), (std::vector<int>{1, 0, 0}));
        EXPECT_EQ(port.curErr, 0);
    }
    // The counters run on over both cases, one request and one answer each.
    EXPECT_EQ(port.requests, 2);
    EXPECT_EQ(port.responses, 2);
}

TEST_P(SlaveEngine, EnableRegisterHoldsThePortEvenMidResponse) {
    port.enableReg = 50;
    MB_SetWord(50, 1);
    serveRead();
    // At comState 3 RTS is up but the answer is not yet sent, which is the point where holding the
    // port matters most.
    ASSERT_TRUE(stepUntil([&] { return port.comState == 3; }, 1'000'000, 5));
    ASSERT_EQ(line().rts, 1);

    MB_SetWord(50, 0);
    // Input that arrives during the hold must be neither read nor purged.
    send(rtu({0x11, 0x03, 0x00, 0x00, 0x00, 0x01}));
    fake::clearCalls();
    for (int i = 0; i < 3; ++i) {
        step(1'000'000);
        EXPECT_EQ(port.state, -1);
        EXPECT_EQ(port.comState, 3);
    }
    EXPECT_TRUE(fake::calls().empty()) << "a held port makes no serial call";
    EXPECT_EQ(line().rts, 1) << "RTS is left as it was while held";
    EXPECT_FALSE(line().rx.empty());

    MB_SetWord(50, 1);
    // Release does not resume the old answer. The port goes through the normal reset, which clears
    // comState and finally drops RTS.
    step(0);
    EXPECT_EQ(port.state, 0);
    EXPECT_EQ(port.comState, 0);
    EXPECT_EQ(rtsLevels(), std::vector<int>{0});
}

struct DropCase {
    const char *name;
    Bytes request;
    bool corruptCheck;  // damage the CRC (RTU) or the LRC (ASCII)
    int steps;          // until the engine is back at -1
    uint16_t requestsServed;
};

// Bad requests end at the second step, without being served. The broadcast to address 0 needs a
// third because it is carried out first, and it counts as a request although nothing is sent.
const DropCase kDrops[] = {
    {"request for another slave", rtu({0x12, 0x03, 0x00, 0x00, 0x00, 0x01}), false, 2, 0},
    {"damaged check", rtu({0x11, 0x03, 0x00, 0x00, 0x00, 0x01}), true, 2, 0},
    {"function not served", rtu({0x11, 0x09, 0x00, 0x00, 0x00, 0x01}), false, 2, 0},
    {"broadcast write: executed, not answered", rtu({0x00, 0x06, 0x00, 0x05, 0x12, 0x34}), false, 3, 1},
};

TEST_P(SlaveEngine, DropsWithoutAnswer) {
    for (const DropCase &dc : kDrops) {
        SCOPED_TRACE(dc.name);
        Bytes wire = onWire(protocol(), dc.request);
        if (dc.corruptCheck) wire = frames::damageCheck(protocol(), wire);
        // The counter is not reset between cases, so only its increase is compared.
        const uint16_t requestsBefore = port.requests;
        fake::arrive(kLine, wire);
        for (int i = 0; i < dc.steps; ++i) {
            EXPECT_NE(port.state, -1) << "dropped early, step " << i;
            step(100);
        }
        EXPECT_EQ(port.state, -1);
        EXPECT_EQ(port.comState, 0);
        EXPECT_EQ(port.curErr, 0);
        EXPECT_EQ(port.requests - requestsBefore, dc.requestsServed);
        EXPECT_TRUE(line().frames.empty());
        step(0);
        ASSERT_EQ(port.state, 0);
    }
    // Written by the broadcast, which shows that it was executed.
    EXPECT_EQ(MB_GetWord(5), 0x1234);
}

TEST_P(AsciiSlave, RequestForAnotherSlaveIsDroppedOnItsAddress) {
    // Only the colon and the two address digits have arrived, so the decision cannot depend on the
    // rest of the request.
    fake::arrive(kLine, ":11");
    step(0);
    step(0);
    EXPECT_EQ(port.state, 1) << "own address: keep receiving";
    // The unfinished request for our own address would keep the port at 1, so it is put back to
    // listening by hand.
    port.state = 0;
    line().rx.clear();
    fake::arrive(kLine, ":12");
    step(0);
    step(0);
    EXPECT_EQ(port.state, -1);
}

TEST_P(RtuSlave, IncompleteRequestIsDroppedAfterAQuietLine) {
    port.interMsgTimeout = 1000;
    fake::arrive(kLine, Bytes{0x11, 0x03, 0x00});
    struct Step {
        int32_t elapsed;
        uint16_t onTheirWay;  // bytes the driver takes in before the step
        int32_t charTimer;
        int state;
    };
    // Quiet time is taken off the timer: 1000 - 600 leaves 400. The next 600 would use that up,
    // but two newly counted bytes reload it to 1000. Then 999 leaves 1, and the last microsecond
    // drops the request.
    const Step steps[] = {
        {0, 0, 1000, 1},                   // first byte seen
        {300, 0, 1000, 1},                 // three bytes read: timer reloaded
        {600, 0, 400, 1},                  // quiet
        {600, 2, 1000, 1},                 // driver still taking bytes in: reloaded
        {999, 0, 1, 1},    {1, 0, 0, -1},  // quiet for interMsgTimeout: dropped
    };
    for (const Step &s : steps) {
        // Raises only the driver's byte count; nothing becomes readable, so the count alone must
        // keep the request alive.
        fake::onTheirWay(kLine, s.onTheirWay);
        step(s.elapsed);
        EXPECT_EQ(port.charTimer, s.charTimer);
        EXPECT_EQ(port.state, s.state);
    }
    EXPECT_EQ(port.curErr, 0);
    EXPECT_TRUE(line().frames.empty());
}

struct FailureCase {
    const char *name;
    char useCts;
    int cts, ctsResult;
    bool neverDrains;
    int16_t curErr;
    size_t framesSent;
    int stepsOfOneSecondAfterHandOver;  // until the failure, from comState 5
};

// Both CTS failures come before the frame is handed over, so nothing is sent and no waiting steps
// are needed. In the second, CTS reads high but the call itself returns an error, which counts the
// same. A port that never drains has taken the frame and is given up on the fifth second.
const FailureCase kFailures[] = {
    {"CTS low", 'Y', 0, 0, false, -1, 0, 0},
    {"CTS unreadable", 'Y', 1, 1, false, -1, 0, 0},
    {"port never drains", 'N', 0, 0, true, -2, 1, 5},
};

TEST_P(SlaveEngine, TurnaroundFailuresDropRtsAndRecordTheError) {
    for (const FailureCase &fc : kFailures) {
        SCOPED_TRACE(fc.name);
        // All four line settings are written in each case, so none carries over from the one
        // before.
        port.useCts = fc.useCts;
        line().cts = fc.cts;
        line().ctsResult = fc.ctsResult;
        line().neverDrains = fc.neverDrains;
        line().frames.clear();
        serveRead();
        // Stops at whichever comes first, the failure or the wait for the line to drain.
        ASSERT_TRUE(stepUntil([&] { return port.state == -1 || port.comState == 5; }, 1'000'000, 20));
        for (int i = 0; i < fc.stepsOfOneSecondAfterHandOver; ++i) {
            EXPECT_EQ(port.comState, 5) << "still within the limit after " << i << " s";
            step(1'000'000);
        }
        EXPECT_EQ(port.state, -1);
        EXPECT_EQ(port.comState, 0);
        EXPECT_EQ(port.curErr, fc.curErr);
        EXPECT_EQ(line().rts, 0);
        EXPECT_EQ(line().frames.size(), fc.framesSent);
        step(0);
    }
}

TEST_P(SlaveEngine, LastErrTakesOnlyNonzeroErrors) {
    port.useCts = 'Y';
    line().cts = 0;
    struct Round {
        int16_t curErrAfter, lastErrAfter;
    };
    // Each round: a request whose answer fails on CTS.
    const Round rounds[] = {{-1, 0}, {-1, -1}};
    for (const Round &r : rounds) {
        serveRead();
        EXPECT_EQ(port.curErr, 0) << "a new request clears the error";
        ASSERT_TRUE(stepUntil([&] { return port.state == -1; }, 1'000'000, 20));
        EXPECT_EQ(port.curErr, r.curErrAfter);
        EXPECT_EQ(port.lastErr, r.lastErrAfter);
        step(0);
    }
    send(rtu({0x11, 0x03, 0x00, 0x00, 0x00, 0x01}));
    step(0);
    EXPECT_EQ(port.lastErr, -1);
    EXPECT_EQ(port.curErr, 0);
}

TEST_P(SlaveEngine, ServerWithoutResponseRecordsError12) {
    // An older error, which must move to lastErr when 12 is recorded.
    port.curErr = -2;
    const Bytes tooShort{0x11, 0x03, 0x00, 0x00, 0x00};
    std::memcpy(port.buffer, tooShort.data(), tooShort.size());
    port.rxCount = static_cast<int32_t>(tooShort.size());
    // Entering at state 2 skips reception and hands the server five bytes, fewer than a read
    // request has.
    port.state = 2;
    step(0);
    EXPECT_EQ(port.state, -1);
    EXPECT_EQ(port.comState, 0);
    EXPECT_EQ(port.curErr, 12);
    EXPECT_EQ(port.lastErr, -2);
    EXPECT_TRUE(line().frames.empty());
}

TEST_P(SlaveEngine, UnknownStatesAreHandled) {
    port.state = 42;
    port.comState = 9;
    step(0);
    EXPECT_EQ(port.state, -1);
    EXPECT_EQ(port.comState, 0);

    // Unlike an unknown state, an unknown comState is not reset: the port stays where it is and
    // makes no serial call.
    port.state = 2000;
    port.comState = 77;
    fake::clearCalls();
    step(1000);
    EXPECT_EQ(port.state, 2000);
    EXPECT_EQ(port.comState, 77);
    EXPECT_TRUE(fake::calls().empty());
}

}  // namespace
