// Master engine, step by step, on a fake serial line with a scripted slave.
#include "engine_fixture.h"

#include <cstring>
#include <deque>

using frames::Bytes;
using frames::onWire;
using frames::rtu;

namespace {

// What the scripted slave does with one request.
enum class Reply { Answer, Silent, BadCheck, Exception2, OtherSlave, OtherFunction, ForeignStart };

// Address of the slave in the fixture's commands, apart from the broadcast test. The scripted
// replies use 0x12 where an answer has to come from someone else.
constexpr int kNode = 0x11;

// Each test runs once in RTU (0) and once in ASCII (1). The fake line calls onRequest() for a
// frame the engine sends, and the scripted reply is queued on the line from inside that call, so
// no second thread or real slave is needed.
class MasterEngine : public PortTest, public ::testing::WithParamInterface<int> {
protected:
    int protocol() const { return GetParam(); }
    std::deque<Reply> replies;         // one per request, Silent once used up
    std::vector<uint16_t> codeAtSend;  // cmdErrList[0] as each request went out

    // The settings must follow PortTest::SetUp(), whose MBP_InitConfig() fills the record. open()
    // comes last because it clears the recorded calls, so rtsLevels() later holds only what the
    // steps themselves did.
    void SetUp() override {
        PortTest::SetUp();
        port.type = 0;
        port.protocol = static_cast<int16_t>(protocol());
        port.minCmdDelay = 0;
        port.rtsOn = 0;
        port.rtsOff = 0;
        port.respTimeout = 10;
        port.interMsgTimeout = 1000;
        // This value turns up as slaveErrDelay 4 in kAttempts when a command gives up.
        port.errDelay = 4;
        // Function 3 reads two registers from slave address 0 into database words 100 and 101.
        addCommand(0, {1, 100, kNode, 3, 0, 2, 0, 0, 0});
        line().onSend = [this](int, const Bytes &) { onRequest(); };
        open();
    }

    // cmdCount only grows: filling slot 1 after slot 0 makes it 2, and replacing slot 0 afterwards
    // leaves it at 2.
    void addCommand(int slot, MBCmd c) {
        port.cmds[slot] = c;
        port.cmdCount = static_cast<int16_t>(std::max<int>(port.cmdCount, slot + 1));
    }

    void onRequest() {
        // Taken before a reply is queued, so the entry still shows how the previous attempt ended.
        codeAtSend.push_back(port.cmdErrList[0]);
        const Reply r = replies.empty() ? Reply::Silent : replies.front();
        if (!replies.empty()) replies.pop_front();
        Bytes wire;
        switch (r) {
        case Reply::Answer:
            wire = onWire(protocol(), answer);
            break;
        case Reply::Silent:
            return;
        case Reply::BadCheck:
            // Only the check is wrong; address, function and data are those of the good answer.
            wire = frames::damageCheck(protocol(), onWire(protocol(), answer));
            break;
        case Reply::Exception2:
            // 0x83 is function 3 with the exception bit 0x80 set. The code 2 behind it is what the
            // tests expect in cmdErrList.
            wire = onWire(protocol(), rtu({kNode, 0x83, 0x02}));
            break;
        case Reply::OtherSlave:
            // The check is valid, so the address alone makes the master refuse this frame, with
            // code 253.
            wire = onWire(protocol(), rtu({0x12, 0x03, 0x04, 0, 1, 0, 2}));
            break;
        case Reply::OtherFunction:
            // Right slave and valid check, but function 4 answers a request for function 3; the
            // expected code is 254.
            wire = onWire(protocol(), rtu({kNode, 0x04, 0x04, 0, 1, 0, 2}));
            break;
        case Reply::ForeignStart:
            // Raw bytes without a CRC and not passed through onWire(), so this reply only makes
            // sense on an RTU line.
            wire = {0x12, 0x03, 0x04};
            break;
        }
        fake::arrive(kLine, wire);
    }

    // Steps (1 ms each) until the current command's turn ends in state 7.
    void finishCommand() {
        // Returns at once when the state is already 7. To wait for a second turn, a test must
        // first step out of the finished one.
        ASSERT_TRUE(stepUntil([&] { return port.state == 7; }, 1000, 2000));
    }

    // Four data bytes: 0x000A is 10 for the first register and 0x0102 is 258 for the second, the
    // values the tests look for in the database.
    const Bytes answer = rtu({kNode, 0x03, 0x04, 0x00, 0x0A, 0x01, 0x02});
};

INSTANTIATE_TEST_SUITE_P(Framing, MasterEngine, ::testing::Values(0, 1), protocolName);

TEST_P(MasterEngine, OneCommandStepByStep) {
    replies = {Reply::Answer};
    // Entry i holds the state and sub-state after step i + 1. Both framings must give the same
    // trace, although the response phase ends for a different reason in each.
    const After trace[] = {
        {0, 0},                                    // reset: RTS released
        {100, 0},                                  // built; minCmdDelay 0 still waits one step
        {1, 0},                                    // attempt starts
        {2, 1},   {2, 2}, {2, 3}, {2, 4}, {2, 5},  // RTS up, rtsOn over, handed over, drained
        {3, 0},                                    // rtsOff over: RTS released, response wait armed
        {4, 0},                                    // RTU after a quiet millisecond, ASCII at once
        {5, 0},   {7, 0}, {0, 0},
    };
    for (size_t i = 0; i < std::size(trace); ++i) {
        step(1000);
        // ASSERT rather than EXPECT: after the first wrong state the remaining entries would be
        // compared with the wrong steps.
        ASSERT_EQ(port.state, trace[i].state) << "step " << i;
        ASSERT_EQ(port.comState, trace[i].comState) << "step " << i;
    }
    const Bytes request = rtu({kNode, 0x03, 0x00, 0x00, 0x00, 0x02});
    EXPECT_EQ(line().frames, std::vector<Bytes>{onWire(protocol(), request)});
    // Released by the reset, raised for the transmission, released after rtsOff. Levels set while
    // opening are not in the list, as open() cleared it.
    EXPECT_EQ(rtsLevels(), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(MB_GetWord(100), 10);
    EXPECT_EQ(MB_GetWord(101), 258);
    EXPECT_EQ(port.cmdRequests, 1);
    EXPECT_EQ(port.requests, 1);
    EXPECT_EQ(port.responses, 1);
    EXPECT_EQ(port.cmdResponses, 1);
    // 1 means the slave has answered; 2 is the status it holds from being first addressed until
    // then, or after a give-up.
    EXPECT_EQ(port.slaveStatus[kNode], 1);
}

struct AttemptCase {
    const char *name;
    int16_t retryCount;
    std::vector<Reply> replies;
    bool rtuOnly;
    std::vector<uint16_t> codes;  // cmdErrList entry after each attempt
    uint16_t cmdErrors;
    int16_t curErr;
    int16_t slaveStatus;
    uint16_t slaveErrDelay;
};

// 0xFFF5 is -11 in 16 unsigned bits. The list keeps the code of the last attempt, while curErr
// becomes -11 on giving up whatever that code was: a damaged check leaves 255 and -11. cmdErrors
// counts failed attempts, so two retries without an answer make 3, and an exception followed by an
// answer makes 1 with curErr 0.
const AttemptCase kAttempts[] = {
    {"answered", 0, {Reply::Answer}, false, {0}, 0, 0, 1, 0},
    {"never answers, two retries", 2, {}, false, {0xFFF5, 0xFFF5, 0xFFF5}, 3, -11, 2, 4},
    {"damaged check, no retry", 0, {Reply::BadCheck}, false, {255}, 1, -11, 2, 4},
    {"exception, then answered", 1, {Reply::Exception2, Reply::Answer}, false, {2, 0}, 1, 0, 1, 0},
    {"other slave, then answered", 1, {Reply::OtherSlave, Reply::Answer}, false, {253, 0}, 1, 0, 1, 0},
    {"other function, then answered", 1, {Reply::OtherFunction, Reply::Answer}, false, {254, 0}, 1, 0, 1, 0},
    {"foreign bytes dropped, then timeout", 0, {Reply::ForeignStart}, true, {0xFFF5}, 1, -11, 2, 4},
};

TEST_P(MasterEngine, RetriesAndGiveUps) {
    for (const AttemptCase &ac : kAttempts) {
        if (ac.rtuOnly && protocol() != 0) continue;
        SCOPED_TRACE(ac.name);
        // Copied after open(), so restoring it gives the next case an open port with its counters
        // and state as they were.
        const MBPort fresh = port;
        port.retryCount = ac.retryCount;
        replies.assign(ac.replies.begin(), ac.replies.end());
        codeAtSend.clear();
        finishCommand();

        // The first entry was read before any attempt had ended, so it is dropped; the last
        // attempt has no later send to record it and is read from the port. Three transmissions
        // thus give two recorded codes plus the final one. At least one request must have gone out
        // for begin() + 1 to be valid.
        std::vector<uint16_t> codes(codeAtSend.begin() + 1, codeAtSend.end());
        codes.push_back(port.cmdErrList[0]);
        // The LRC of ASCII is checked by the receiver, which reports -254.
        std::vector<uint16_t> want = ac.codes;
        // 0xFF02 is -254 as an unsigned 16-bit number. Only the damaged-check case contains 255,
        // so the other cases stay as written.
        if (protocol() != 0) std::replace(want.begin(), want.end(), uint16_t{255}, uint16_t{0xFF02});
        EXPECT_EQ(codes, want);
        EXPECT_EQ(size_t{port.requests}, want.size()) << "transmissions";
        EXPECT_EQ(port.cmdRequests, 1) << "built once, sent again unchanged";
        EXPECT_EQ(port.cmdErrors, ac.cmdErrors);
        EXPECT_EQ(port.curErr, ac.curErr);
        EXPECT_EQ(port.lastErr, 0);
        EXPECT_EQ(port.slaveStatus[kNode], ac.slaveStatus);
        EXPECT_EQ(port.slaveErrDelay[kNode], ac.slaveErrDelay);
        EXPECT_EQ(port.cmdResponses, ac.curErr == 0 ? 1 : 0);
        EXPECT_EQ(MB_GetWord(100), ac.curErr == 0 ? 10 : 0);
        // The register database and the fake line are not part of the port record and have to be
        // cleared separately; otherwise word 100 could still hold 10 from an answered case, or
        // leftover bytes could meet the next request.
        port = fresh;
        MB_Zero();
        line().frames.clear();
        line().rx.clear();
    }
}

TEST_P(MasterEngine, RecoversAfterAGiveUp) {
    // Without this the failed slave would be skipped for several visits and the second turn would
    // send nothing.
    port.errDelay = 0;
    replies = {Reply::Silent, Reply::Answer};
    finishCommand();
    ASSERT_EQ(port.curErr, -11);
    // Leaves state 7, on which finishCommand() would otherwise return immediately.
    step(1000);
    finishCommand();
    EXPECT_EQ(port.curErr, 0);
    EXPECT_EQ(port.lastErr, -11);
    EXPECT_EQ(port.cmdErrList[0], 0);
    EXPECT_EQ(port.slaveStatus[kNode], 1);
    EXPECT_EQ(MB_GetWord(101), 258);
}

struct TransmitFailure {
    const char *name;
    int cts, ctsResult;
    bool neverDrains;
    int16_t code;
    size_t framesSent;
};

// With CTS at fault the command fails before the frame is handed over, so no frame is sent. A port
// that never drains has already taken the frame, hence one.
const TransmitFailure kTransmitFailures[] = {
    {"CTS low", 0, 0, false, -1, 0},
    {"CTS unreadable", 1, 1, false, -1, 0},
    {"port never drains", 1, 0, true, -2, 1},
};

TEST_P(MasterEngine, TransmitFailuresGoToTheNextCommandWithoutRetry) {
    addCommand(1, {1, 200, kNode, 4, 0, 1, 0, 0, 0});
    // Retries are allowed here, so a single transmission shows that transmit failures do not use
    // them.
    port.retryCount = 3;
    port.useCts = 'Y';
    for (const TransmitFailure &tf : kTransmitFailures) {
        SCOPED_TRACE(tf.name);
        const MBPort fresh = port;
        // A marker value: finding 0 afterwards proves lastErr was overwritten, not just left
        // alone.
        port.lastErr = 99;
        line().cts = tf.cts;
        line().ctsResult = tf.ctsResult;
        line().neverDrains = tf.neverDrains;
        // The CTS cases end with an error before sub-state 4; the draining case stops in 4, where
        // the transmit limit is running.
        ASSERT_TRUE(stepUntil([&] { return port.comState == 4 || port.curErr != 0; }, 1000, 20));
        // Checked after 0 to 4 seconds; the fifth step reaches 5 s and makes the engine give up.
        for (int s = 0; s < 5 && tf.neverDrains; ++s) {
            EXPECT_EQ(port.comState, 4) << "within the 5 s limit after " << s << " s";
            step(1'000'000);
        }
        EXPECT_EQ(port.cmdErrList[0], static_cast<uint16_t>(tf.code));
        EXPECT_EQ(port.curErr, tf.code);
        EXPECT_EQ(port.lastErr, 0) << "the previous curErr moves even when 0";
        EXPECT_EQ(port.cmdErrors, 1);
        EXPECT_EQ(port.requests, 1);
        EXPECT_EQ(port.curCmd, 1);
        EXPECT_EQ(port.state, 0);
        EXPECT_EQ(port.comState, 0);
        EXPECT_EQ(line().rts, 0);
        EXPECT_EQ(line().frames.size(), tf.framesSent);
        EXPECT_EQ(port.slaveStatus[kNode], 2) << "status as set when first addressed";
        // A transmit failure says nothing about the slave, so the slave is not put on its error
        // delay.
        EXPECT_EQ(port.slaveErrDelay[kNode], 0);
        port = fresh;
        line().frames.clear();
    }
}

TEST_P(MasterEngine, BroadcastIsSentOnceAndNotAwaited) {
    // Node 0 is the broadcast address. Function 6 writes database word 100 to slave register 5, so
    // 0x1234 travels as 0x12, 0x34.
    port.cmds[0] = {1, 100, 0, 6, 5, 1, 0, 0, 0};
    MB_SetWord(100, 0x1234);
    ASSERT_TRUE(stepUntil([&] { return port.comState == 5; }, 1000, 20));
    step(1000);  // transmission over: state 2 runs in the same step
    EXPECT_EQ(port.state, 7);
    EXPECT_EQ(line().frames, std::vector<Bytes>{onWire(protocol(), rtu({0, 0x06, 0x00, 0x05, 0x12, 0x34}))});
    EXPECT_EQ(port.slaveStatus[0], 2);
    // Moves on from state 7 so that finishCommand() waits for a second full turn, which sends the
    // second frame.
    step(1000);
    finishCommand();
    EXPECT_EQ(line().frames.size(), 2u);
    EXPECT_EQ(port.slaveStatus[0], 2) << "a broadcast never proves the node answers";
    EXPECT_EQ(port.cmdErrList[0], 0);
    EXPECT_EQ(port.cmdErrors, 0);
}

TEST_P(MasterEngine, FailedSlaveIsSkippedForErrDelayVisits) {
    // A and B address the same slave; A gives up first.
    addCommand(1, {1, 200, kNode, 4, 0, 1, 0, 0, 0});
    port.errDelay = 3;
    finishCommand();
    ASSERT_EQ(port.curErr, -11);
    ASSERT_EQ(port.slaveErrDelay[kNode], 3);
    line().frames.clear();

    struct Visit {
        int slot;
        int stateAfter;  // 7 skipped, 100 built
        uint16_t delayAfter;
    };
    // The delay belongs to the slave, so visits by either command count it down: 3 to 2, 2 to 1, 1
    // to 0. The visit that reaches 0 is still skipped; the fourth finds 0 and builds its request.
    const Visit visits[] = {{1, 7, 2}, {0, 7, 1}, {1, 7, 0}, {0, 100, 0}};
    for (const Visit &v : visits) {
        // State 0 is where a visit begins: the slot is checked there, and the next step decides
        // between skipping and building.
        ASSERT_TRUE(stepUntil([&] { return port.state == 0; }, 1000, 10));
        EXPECT_EQ(port.curCmd, v.slot);
        step(1000);
        EXPECT_EQ(port.state, v.stateAfter);
        EXPECT_EQ(port.slaveErrDelay[kNode], v.delayAfter);
    }
    EXPECT_TRUE(line().frames.empty()) << "skipped commands send nothing";
}

TEST_P(MasterEngine, EnableRegisterHoldsThePortMidTransmission) {
    port.enableReg = 60;
    MB_SetWord(60, 1);
    ASSERT_TRUE(stepUntil([&] { return port.comState == 2; }, 1000, 20));
    ASSERT_EQ(line().rts, 1);
    MB_SetWord(60, 0);
    // From here on, an empty call list proves that the hold does not touch the line.
    fake::clearCalls();
    step(1000);
    EXPECT_EQ(port.state, -1);
    EXPECT_EQ(port.comState, 0);
    EXPECT_TRUE(fake::calls().empty());
    // RTS keeps the level it had when the port was held; it is released by the reset once the
    // register allows the port again.
    EXPECT_EQ(line().rts, 1);
    MB_SetWord(60, 1);
    step(1000);
    EXPECT_EQ(port.state, 0);
    EXPECT_EQ(rtsLevels(), std::vector<int>{0});
}

TEST_P(MasterEngine, HoldStateDoesNothing) {
    port.state = 10000;
    // Raw bytes rather than a second MBPort: memcmp also compares padding, which a structure copy
    // need not preserve.
    std::vector<unsigned char> before(sizeof port);
    std::memcpy(before.data(), &port, sizeof port);
    for (int i = 0; i < 5; ++i) step(1'000'000);
    EXPECT_EQ(std::memcmp(before.data(), &port, sizeof port), 0);
    EXPECT_TRUE(fake::calls().empty());
}

TEST_P(MasterEngine, UnknownStatesStartOver) {
    port.state = 42;
    port.comState = 0;
    step(0);
    EXPECT_EQ(port.state, 0);
    port.state = 7;
    port.comState = 66;  // drops RTS, then the main state runs
    step(0);
    EXPECT_EQ(port.comState, 0);
    EXPECT_EQ(port.state, 0);
    // The list covers both steps, so it also shows that the unknown main state alone left RTS
    // untouched.
    EXPECT_EQ(rtsLevels(), std::vector<int>{0});
}

// The timer rule on both engines: at 65 536 000 a delay runs out whatever
// elapsed is; just below, zero elapsed leaves it alone.
TEST(TimerCeiling, RunsOutAtOnce) {
    struct Case {
        int16_t type, state;
        int32_t comState, timer;
        bool runsOut;
    };
    // Steps are in microseconds, so the ceiling is 65.536 s. The slave rows wait in sub-state 101
    // and move to 2; the master rows wait in state 100 and move to 1.
    const Case cases[] = {
        {1, 2000, 101, 65'536'000, true}, {1, 2000, 101, 65'535'999, false}, {1, 2000, 101, 0x7FFFFFFF, true},
        {0, 100, 0, 65'536'000, true},    {0, 100, 0, 65'535'999, false},
    };
    fake::reset();
    for (const Case &c : cases) {
        MBPort p{};
        MBP_InitConfig(&p);
        p.enabled = 'Y';
        p.type = c.type;
        p.cmdCount = 1;
        p.state = c.state;
        p.comState = c.comState;
        p.timer = c.timer;
        // Zero elapsed time cannot use up a timer, so only the ceiling rule can end the delay.
        ModbusRun(&p, 0);
        const bool ranOut = c.type == 1 ? p.comState == 2 : p.state == 1;
        EXPECT_EQ(ranOut, c.runsOut) << "timer " << c.timer;
        EXPECT_EQ(p.timer, c.runsOut ? 0 : c.timer);
    }
}

}  // namespace

// Under the float rule a register command's items are two registers each,
// for slave addresses read as the unsigned numbers on the wire. The request
// carries what the table reads and watches, and the slave's echo of it is
// taken as the answer.
TEST_P(MasterEngine, FloatCommandsSendTheBlockTheTableWatches) {
    struct Case {
        int func;
        uint16_t slaveAddr;
        int regs;  // registers of the block in the database and in the request
    };
    // 6999 and 7000 sit on either side of floatStart. 40000 would be -25536 as a signed 16-bit
    // number and miss the rule. Function 6 sends one item although the command's count is 2: one
    // register, or two under the float rule.
    const Case cases[] = {
        {16, 6999, 2}, {16, 7000, 4}, {16, 40000, 4}, {6, 6999, 1}, {6, 40000, 2},
    };
    port.floatFlag = 'Y';
    port.floatStart = 7000;
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "function " << k.func << " to " << k.slaveAddr);
        MB_Zero();
        // Makes the engine start over with the command about to be put in slot 0.
        port.state = -1;
        port.comState = 0;
        port.slaveStatus[kNode] = 0;
        // A marker, so that the 0 expected below must come from an accepted answer.
        port.cmdErrList[0] = 0xFFFF;
        addCommand(0, {2, 100, kNode, static_cast<uint16_t>(k.func), k.slaveAddr, 2, 0, 0, 0});
        Bytes request = {kNode, static_cast<unsigned char>(k.func), static_cast<unsigned char>(k.slaveAddr >> 8),
                         static_cast<unsigned char>(k.slaveAddr & 0xFF)};
        if (k.func == 16) {
            // The count field stays at 2 items while the byte count follows the registers: 4 for
            // address 6999, 8 for 7000.
            request.insert(request.end(), {0, 2, static_cast<unsigned char>(2 * k.regs)});
        }
        Bytes echo;  // the slave's answer: the request, or its first six bytes for 16
        // Replaces the fixture's scripted replies. It refers to this case's echo, so it has to be
        // set again for each case, and echo must be filled before the engine sends.
        line().onSend = [&](int, const Bytes &) { fake::arrive(kLine, onWire(protocol(), frames::withCrc(echo))); };
        // The last register of the block changes: the request must carry it.
        const auto last = static_cast<uint16_t>(100 + k.regs - 1);
        for (uint16_t value : {uint16_t{0x1234}, uint16_t{0x5678}}) {
            Bytes expected = request;
            for (int r = 0; r < k.regs; ++r) {
                // The other registers are still 0 from MB_Zero().
                const uint16_t v = r == k.regs - 1 ? value : 0;
                expected.insert(expected.end(),
                                {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v & 0xFF)});
            }
            // Six bytes are the address, function, start address and count; the answer to function
            // 16 carries no data.
            echo = k.func == 16 ? Bytes(request.begin(), request.begin() + 6) : expected;
            line().frames.clear();
            MB_SetWord(last, value);
            // State 7 may be left over from the previous value, so the frame count is needed as
            // well to know that a new request went out.
            ASSERT_TRUE(stepUntil([&] { return line().frames.size() == 1 && port.state == 7; }, 1000, 2000));
            EXPECT_EQ(line().frames[0], onWire(protocol(), frames::withCrc(expected)));
            EXPECT_EQ(port.cmdErrList[0], 0) << "the echo is the answer";
        }
    }
}
