// Opening and closing a port, and which ports ModbusRun steps.
#include "engine_fixture.h"

#include <cstring>

using fake::Call;
using fake::Op;

namespace {

class PortControl : public PortTest {};

TEST_F(PortControl, OpenSetsUpTheLineInOrder) {
    // The line settings must come back in openArgs below. State, comState and curCmd start nonzero
    // so that their reset by the open can be seen.
    port.baudIndex = 7;
    port.parityIndex = 2;
    port.dataBitsCode = 2;
    port.stopBitsCode = 1;
    port.rsInterface = 2;
    port.useCts = 'Y';
    port.state = 5;
    port.comState = 3;
    port.curCmd = 4;
    port.cmdErrors = 9;
    fake::arrive(kLine, "stale");
    ASSERT_EQ(MBP_OpenPort(&port, kLine), 0);
    // An earlier opening is closed before the new one, RTS ends low and DTR high. The purge comes
    // last, so it also takes bytes that arrived while the line was being set up.
    const std::vector<Call> want{
        {Op::Close, kLine, 0},  {Op::Open, kLine, 7},   {Op::SetLayer, kLine, 2}, {Op::SetHandshaking, kLine, 1},
        {Op::SetRTS, kLine, 0}, {Op::SetDTR, kLine, 1}, {Op::Purge, kLine, 0},
    };
    EXPECT_EQ(fake::calls(), want);
    EXPECT_EQ(line().openArgs, (std::vector<int>{7, 2, 2, 1, 0}));
    EXPECT_TRUE(line().rx.empty());
    EXPECT_EQ(port.comPort, kLine);
    EXPECT_EQ(port.state, -1);
    EXPECT_EQ(port.comState, 0);
    EXPECT_EQ(port.curCmd, 0);
    EXPECT_EQ(port.cmdErrors, 9) << "opening keeps the counters";
}

TEST_F(PortControl, DisabledPortOnlyTakesItsNumber) {
    port.enabled = 'N';
    port.state = 5;
    EXPECT_EQ(MBP_OpenPort(&port, 7), 0);
    EXPECT_EQ(port.comPort, 7);
    EXPECT_EQ(port.state, 5);
    EXPECT_TRUE(fake::calls().empty());
}

TEST_F(PortControl, FailedOpenIsReportedOnStandardOutput) {
    // The fake returns this code from spOpen and leaves the line closed; the same 5 must appear in
    // the message.
    fake::line(3).openResult = 5;
    port.state = 5;
    ::testing::internal::CaptureStdout();
    const int rc = MBP_OpenPort(&port, 3);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, "ERROR: (5) Cannot open COM3 port for MODBUS protocol!\n");
    EXPECT_EQ(port.comPort, 3);
    EXPECT_EQ(port.state, 5);
    EXPECT_EQ(port.enabled, 'Y');
    // Setup stops at the failed open, with no layer, handshake, RTS, DTR or purge call after it.
    // The 8 is the baud index passed to spOpen.
    EXPECT_EQ(fake::calls(), (std::vector<Call>{{Op::Close, 3, 0}, {Op::Open, 3, 8}}));
}

TEST_F(PortControl, CloseClosesTheRecordsPortWhateverItsState) {
    // A disabled port makes MBP_OpenPort return without a serial call, but it does not hold back
    // the close.
    port.enabled = 'N';
    port.comPort = 6;
    EXPECT_EQ(MBP_ClosePort(&port), 0);
    EXPECT_EQ(fake::calls(), (std::vector<Call>{{Op::Close, 6, 0}}));
}

// Ports that ModbusRun leaves entirely alone: not even the enable register
// is looked at, no serial call is made, no field changes.
TEST_F(PortControl, RunLeavesIdlePortsAlone) {
    struct Case {
        const char *name;
        char enabled;
        int16_t type, cmdCount;
    };
    const Case cases[] = {
        {"disabled slave", 'N', 1, 0},
        {"disabled master", 'N', 0, 3},
        {"master without commands", 'Y', 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MBPort p{};
        MBP_InitConfig(&p);
        p.enabled = 'Y';
        ASSERT_EQ(MBP_OpenPort(&p, kLine), 0);
        p.enabled = c.enabled;
        p.type = c.type;
        p.cmdCount = c.cmdCount;
        p.enableReg = 10;  // would hold the port if it were looked at
        // A waiting byte gives a port that is stepped by mistake something to react to.
        fake::arrive(kLine, "x");
        fake::clearCalls();
        // The bytes are saved with memcpy rather than by assigning the struct, because assignment
        // need not preserve padding and the memcmp below compares padding too.
        std::vector<unsigned char> before(sizeof p);
        std::memcpy(before.data(), &p, sizeof p);
        for (int i = 0; i < 3; ++i) ModbusRun(&p, 1'000'000);
        EXPECT_EQ(std::memcmp(before.data(), &p, sizeof p), 0);
        EXPECT_TRUE(fake::calls().empty());
    }
}

TEST_F(PortControl, RunStepsASlaveWithoutCommands) {
    port.type = 1;
    // Having no commands idles a master but not a slave: the first step takes state from -1 to 0
    // and drops RTS.
    port.cmdCount = 0;
    open();
    ModbusRun(&port, 0);
    EXPECT_EQ(port.state, 0);
    EXPECT_EQ(fake::calls(), (std::vector<Call>{{Op::SetRTS, kLine, 0}}));
}

}  // namespace
