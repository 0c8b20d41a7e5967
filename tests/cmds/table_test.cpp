// Command table: parsing, scheduling and the request frames it builds.
#include "mbserial.h"
#include "vornutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Checks a command from its text line to the finished request frame. Lines go through
// MBP_AddCommand, while the scheduling and frame tests mostly fill slots directly with cmd() and
// ask build() for the bytes. Whether a command is due depends on its enable code: 1 follows its
// poll timer, 2 waits for a change in the watched registers, and 3 waits for set coils and clears
// them. Building is not a pure query: it resets the timer or uses up the recorded change, so the
// order of build() calls matters. The port record and the open register database are shared by all
// steps of a test.
class Table : public ::testing::Test {
protected:
    // Starts again with a zeroed database of the given size. It closes first because a test may
    // call it while the one from SetUp is open. It returns void because ASSERT macros can only be
    // used in such functions.
    void open(unsigned regs) {
        MB_Close();
        ASSERT_EQ(MB_Open(regs), 0);
        ASSERT_EQ(MB_Zero(), 0);
    }
    void SetUp() override {
        open(100);
        std::memset(&port_, 0, sizeof port_);
        MBP_InitConfig(&port_);
        // 0 is the master type. It is set after the initialisation so that no default can replace
        // it.
        port_.type = 0;
        MBP_EmptyCommands(&port_);
    }
    void TearDown() override { MB_Close(); }

    // Fills a slot without the parser, so a test can also set up commands that MBP_AddCommand
    // would refuse. The interval and timer are zero, which makes a command with enable code 1 due
    // at once. The returned reference points into port_, so a test can adjust the slot afterwards.
    MBCmd &cmd(int slot, uint16_t enable, uint16_t func, uint16_t dbAddr, uint16_t count, uint16_t swap = 0,
               uint16_t slaveAddr = 0, uint16_t node = 1) {
        MBCmd &c = port_.cmds[slot];
        c = MBCmd{};
        c.enable = enable;
        c.func = func;
        c.dbAddr = dbAddr;
        c.count = count;
        c.swapCode = swap;
        c.slaveAddr = slaveAddr;
        c.node = node;
        // The count only grows, so filling a low slot later does not hide a higher one.
        if (port_.cmdCount <= slot) port_.cmdCount = static_cast<int16_t>(slot + 1);
        return c;
    }

    // The request of slot, empty when none was built; a built frame must
    // carry its CRC and report its length in cmdTxLength.
    Bytes build(int slot) {
        // The function returns a value, so the checks here have to be EXPECT and not ASSERT. The
        // length n includes the two CRC bytes, which are checked low byte first and then left out
        // of the result.
        const int n = MBP_BuildCommand(&port_, port_.cmdTxBuffer, slot);
        if (n <= 0) return {};
        EXPECT_EQ(n, port_.cmdTxLength);
        EXPECT_LE(n, MB_PORT_BUFFER);
        const uint16_t crc = CRC16(port_.cmdTxBuffer, n - 2);
        EXPECT_EQ(port_.cmdTxBuffer[n - 2], crc & 0xFF);
        EXPECT_EQ(port_.cmdTxBuffer[n - 1], crc >> 8);
        return Bytes(port_.cmdTxBuffer, port_.cmdTxBuffer + n - 2);
    }

    MBPort port_{};
};

// ---- parser -------------------------------------------------------------

struct ParseCase {
    // The fields are, in order: enable code, database address, poll interval, count, swap code,
    // node, function and slave address. The first bad one decides the code: "1 0 0 0 9 300 0 0"
    // has a bad count, swap code, node and function, and reports the count with -44.
    const char *line;
    int16_t code;  // 0: accepted
};

// 100 registers in the database.
const ParseCase kParseCases[] = {
    {"1 10 10 5 0 1 3 0", 0},
    {"\t 1,10,\t10 , 5 0 1 3 0  # comment", 0},
    {"", -40},
    {"9", -40},
    {"1 2 3 4 0 6 7", -40},
    {"4 0 0 1 0 1 3 0", -41},
    {"-1 0 0 1 0 1 3 0", -41},
    {"1 0 0 0 9 300 0 0", -44},
    {"1 0 0 1 4 1 3 0", -46},
    {"1 0 0 1 0 256 20 0", -43},
    {"1 0 0 1 0 -1 3 0", -43},
    {"1 0 0 1 0 1 0 0", -45},
    {"1 0 0 1 0 1 8 0", -45},
    {"1 0 0 1 0 1 14 0", -45},
    {"1 0 0 1 0 1 17 0", -45},
    // database bounds by function class
    {"1 99 0 1 0 1 3 0", 0},
    {"1 100 0 1 0 1 3 0", -42},
    {"1 99 0 1 0 1 16 0", 0},
    {"1 100 0 1 0 1 4 0", -42},
    {"1 1584 0 1 0 1 1 0", 0},
    {"1 1599 0 1 0 1 1 0", -42},
    {"1 1583 0 1 0 1 15 0", -42},
    {"1 199 0 1 0 1 7 0", 0},
    {"1 200 0 1 0 1 7 0", -42},
    // broadcast only for writes
    {"1 0 0 1 0 0 5 0", 0},
    {"1 0 0 1 0 0 6 0", 0},
    {"1 0 0 1 0 0 15 0", 0},
    {"1 0 0 1 0 0 16 0", 0},
    {"1 0 0 1 0 0 1 0", -43},
    {"1 0 0 1 0 0 2 0", -43},
    {"1 0 0 1 0 0 3 0", -43},
    {"1 0 0 1 0 0 4 0", -43},
    {"1 0 0 1 0 0 7 0", -43},
    // on change with reset only for coil writes
    {"3 0 0 1 0 1 5 0", 0},
    {"3 0 0 1 0 1 15 0", 0},
    {"3 0 0 1 0 1 1 0", -45},
    {"3 0 0 1 0 1 3 0", -45},
    {"3 0 0 1 0 1 6 0", -45},
    {"3 0 0 1 0 1 7 0", -45},
    {"3 0 0 1 0 1 16 0", -45},
};

TEST_F(Table, ParseResultsAndCodes) {
    for (const ParseCase &c : kParseCases) {
        SCOPED_TRACE(c.line);
        // A marker that no parse code equals. It must survive an accepted line, while a refused
        // one replaces it with its code as 16 bits, for example -40 as 0xFFD8.
        port_.cmdErrList[4] = 0x1234;
        const int rc = MBP_AddCommand(&port_, 4, c.line);
        EXPECT_EQ(rc, c.code == 0 ? 0 : -1);
        EXPECT_EQ(port_.cmdErrList[4], c.code == 0 ? 0x1234 : static_cast<uint16_t>(c.code));
        if (c.code != 0) {
            // The accepted lines before it left slot 4 enabled, so a refused line has to switch
            // the slot off.
            EXPECT_EQ(port_.cmds[4].enable, 0);
        }
    }
}

TEST_F(Table, AcceptedLineFillsEveryField) {
    // A leftover timer value, to show that loading a command starts its interval afresh.
    port_.cmds[0].pollTimer = 77;
    ASSERT_EQ(MBP_AddCommand(&port_, 0, "1 10 10 5 2 1 3 300"), 0);
    const MBCmd &c = port_.cmds[0];
    EXPECT_EQ(c.enable, 1);
    EXPECT_EQ(c.dbAddr, 10);
    EXPECT_EQ(c.pollInterval, 10);
    EXPECT_EQ(c.count, 5);
    EXPECT_EQ(c.swapCode, 2);
    EXPECT_EQ(c.node, 1);
    EXPECT_EQ(c.func, 3);
    EXPECT_EQ(c.slaveAddr, 300);
    EXPECT_EQ(c.pollTimer, 0);
}

TEST_F(Table, RejectedLineKeepsFieldsReadBeforeTheError) {
    // Node 256 is refused before the function is stored, so func stays 0 although the line says 3.
    // The enable code 2 was valid but is not left in the slot.
    ASSERT_EQ(MBP_AddCommand(&port_, 1, "2 40 9 6 3 256 3 0"), -1);
    const MBCmd &c = port_.cmds[1];
    EXPECT_EQ(c.enable, 0);
    EXPECT_EQ(c.dbAddr, 40);
    EXPECT_EQ(c.pollInterval, 9);
    EXPECT_EQ(c.count, 6);
    EXPECT_EQ(c.swapCode, 3);
    EXPECT_EQ(c.node, 256);
    EXPECT_EQ(c.func, 0);
    EXPECT_EQ(port_.cmdErrList[1], static_cast<uint16_t>(-43));
}

TEST_F(Table, FunctionSevenIsNormalised) {
    // Function 7 takes byte addresses here: 100 registers are 200 bytes, so 199 is the last one.
    // Count, swap code and slave address are forced to 1, 0 and 0 whatever the line says.
    ASSERT_EQ(MBP_AddCommand(&port_, 0, "1 199 0 10 2 1 7 500"), 0);
    EXPECT_EQ(port_.cmds[0].count, 1);
    EXPECT_EQ(port_.cmds[0].swapCode, 0);
    EXPECT_EQ(port_.cmds[0].slaveAddr, 0);
    // Normalised before the bounds test, so a rejected slot shows it too.
    ASSERT_EQ(MBP_AddCommand(&port_, 1, "1 200 0 10 2 1 7 500"), -1);
    EXPECT_EQ(port_.cmds[1].count, 1);
    EXPECT_EQ(port_.cmds[1].swapCode, 0);
}

TEST_F(Table, ControlRegisterWrittenOnSuccessOnly) {
    port_.cmdControlReg = 50;
    MB_SetWord(54, 0xBEEF);
    ASSERT_EQ(MBP_AddCommand(&port_, 3, "2 10 0 1 0 1 16 0"), 0);
    // Each slot has its own control register, counted from cmdControlReg: slot 3 belongs to 50 + 3
    // = 53 and receives the enable code 2.
    EXPECT_EQ(MB_GetWord(53), 2);
    ASSERT_EQ(MBP_AddCommand(&port_, 4, "2 10 0 0 0 1 16 0"), -1);
    // The count of 0 gets the line refused, and register 54 of slot 4 must keep its old value.
    EXPECT_EQ(MB_GetWord(54), 0xBEEF);
}

// The error list keeps the last failure of a slot; loading a good line into that slot does not
// clear it.
TEST_F(Table, ErrorCodeStaysAfterALaterSuccess) {
    ASSERT_EQ(MBP_AddCommand(&port_, 2, "1 0 0 1 7 1 3 0"), -1);
    ASSERT_EQ(MBP_AddCommand(&port_, 2, "1 0 0 1 0 1 3 0"), 0);
    EXPECT_EQ(port_.cmdErrList[2], static_cast<uint16_t>(-46));
}

TEST_F(Table, SlotOutsideTheTableWritesNothing) {
    // With the control block at register 0, slot 99 owns register 99. A write there would reveal a
    // slot number cut down to the last one.
    port_.cmdControlReg = 0;
    const MBPort before = port_;
    for (int slot : {-1, 100, 1000}) {
        EXPECT_EQ(MBP_AddCommand(&port_, slot, "1 0 0 1 0 1 3 0"), -1);
        EXPECT_EQ(MBP_BuildCommand(&port_, port_.cmdTxBuffer, slot), 0);
    }
    EXPECT_EQ(std::memcmp(&before, &port_, sizeof port_), 0);
    EXPECT_EQ(MB_GetWord(99), 0);
}

TEST_F(Table, EmptyCommandsKeepsTheErrorList) {
    ASSERT_EQ(MBP_AddCommand(&port_, 0, "1 0 0 1 0 1 3 0"), 0);
    port_.cmdCount = 1;
    port_.cmdErrList[0] = 0xFFD8;
    MBP_EmptyCommands(&port_);
    EXPECT_EQ(port_.cmdCount, 0);
    EXPECT_EQ(port_.cmdErrList[0], 0xFFD8);
    const MBCmd zero{};
    // All slots are compared as raw bytes, including those beyond cmdCount.
    for (const MBCmd &c : port_.cmds) EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);
}

// ---- scheduling -----------------------------------------------------------

TEST_F(Table, NextCommandSkipsDisabledSlotsAndWraps) {
    // The search starts after the given slot: from 1 it passes 2 and 3 and finds 4. At the end it
    // returns 0 even though slot 0 is disabled here, so a result of 0 does not mean that slot 0
    // can be sent.
    const uint16_t enables[] = {0, 1, 0, 0, 2};
    for (int i = 0; i < 5; ++i) cmd(i, enables[i], 3, 0, 1);
    EXPECT_EQ(MBP_NextCommand(&port_, 0), 1);
    EXPECT_EQ(MBP_NextCommand(&port_, 1), 4);
    EXPECT_EQ(MBP_NextCommand(&port_, 4), 0);
    EXPECT_EQ(MBP_NextCommand(&port_, -3), 1);
    // The largest int must not overflow when the search steps past it.
    EXPECT_EQ(MBP_NextCommand(&port_, 2147483647), 0);
    port_.cmdCount = 0;
    EXPECT_EQ(MBP_NextCommand(&port_, 0), 0);
    // A count beyond the table is bounded by the table.
    port_.cmds[99].enable = 1;
    port_.cmdCount = 30000;
    EXPECT_EQ(MBP_NextCommand(&port_, 50), 99);
    EXPECT_EQ(MBP_NextCommand(&port_, 99), 0);
}

TEST_F(Table, PeriodicCommandIsDueWhenItsTimerReachesTheInterval) {
    cmd(0, 1, 3, 0, 10).pollInterval = 0;
    EXPECT_EQ(build(0), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}));
    // build() checks the CRC with the library's own CRC16, so these two fixed bytes are the
    // independent check of that function.
    EXPECT_EQ(port_.cmdTxBuffer[6], 0xC5);
    EXPECT_EQ(port_.cmdTxBuffer[7], 0xCD);
    EXPECT_FALSE(build(0).empty());

    MBCmd &c = cmd(1, 1, 3, 0, 10);
    c.pollInterval = 5;
    c.pollTimer = 4;
    EXPECT_TRUE(build(1).empty());
    // Asking too early leaves the timer alone. One bump takes it from 4 to 5, which equals the
    // interval; the request is then built and the timer starts again at 0.
    EXPECT_EQ(c.pollTimer, 4);
    MBP_BumpCmdTimers(&port_, 1);
    EXPECT_FALSE(build(1).empty());
    EXPECT_EQ(c.pollTimer, 0);
}

TEST_F(Table, TimerWrapsAt65536) {
    cmd(0, 1, 3, 0, 1).pollTimer = 65535;
    cmd(1, 1, 3, 0, 1).pollTimer = 123;
    MBP_BumpCmdTimers(&port_, 1);
    EXPECT_EQ(port_.cmds[0].pollTimer, 0);
    // Together with the bump above this makes 65536 steps, a full turn of a 16-bit timer, so slot
    // 1 is back at 123.
    for (int k = 1; k < 65536; ++k) MBP_BumpCmdTimers(&port_, 1);
    EXPECT_EQ(port_.cmds[1].pollTimer, 123);
}

TEST_F(Table, BumpWalksEveryPortOfTheArrayAndFollowsTheControlBlock) {
    static MBPort ports[2];
    for (MBPort &p : ports) {
        std::memset(&p, 0, sizeof p);
        MBP_InitConfig(&p);
        p.cmdCount = 10;
    }
    // Slots 0 to 4 map to registers 95 to 99, and slots 5 to 9 have no register.
    ports[1].cmdControlReg = 95;  // runs past the 100-register database
    // All slots start enabled, so each 0 found later was put there by the bump.
    for (MBCmd &c : ports[1].cmds) c.enable = 1;
    MB_SetWord(97, 7);
    MB_SetWord(99, 2);
    MBP_BumpCmdTimers(ports, 2);
    EXPECT_EQ(ports[0].cmds[9].pollTimer, 1);
    // Slot 10 lies beyond the cmdCount of 10 and is not timed. Slot 9 is, although its enable code
    // is 0.
    EXPECT_EQ(ports[0].cmds[10].pollTimer, 0);
    EXPECT_EQ(ports[1].cmds[0].pollTimer, 1);
    EXPECT_EQ(ports[1].cmds[2].enable, 7);
    EXPECT_EQ(ports[1].cmds[4].enable, 2);
    // Slots 0, 1 and 3 copy registers that hold 0; slots 5, 6 and 9 lie past the database and are
    // switched off as well.
    for (int j : {0, 1, 3, 5, 6, 9}) EXPECT_EQ(ports[1].cmds[j].enable, 0) << j;
    // Code 7 is visited but never sent.
    EXPECT_EQ(MBP_NextCommand(&ports[1], 0), 2);
    EXPECT_EQ(MBP_BuildCommand(&ports[1], ports[1].cmdTxBuffer, 2), 0);
    // With a port count of 0 nothing may be touched, so the timer stays at 1.
    MBP_BumpCmdTimers(ports, 0);
    EXPECT_EQ(ports[0].cmds[0].pollTimer, 1);
}

TEST_F(Table, OnChangeRegisterCommandIsDueOnceAndRecordsEveryChange) {
    cmd(0, 2, 16, 10, 3);
    EXPECT_TRUE(build(0).empty());
    MB_SetWord(10, 1);
    MB_SetWord(12, 3);
    // One frame carries the whole block of three registers, including the unchanged 11, and uses
    // up the changes of both 10 and 12.
    EXPECT_EQ(build(0), (Bytes{1, 16, 0, 0, 0, 3, 6, 0, 1, 0, 0, 0, 3}));
    EXPECT_EQ(MBChanged(10), 0);
    EXPECT_EQ(MBChanged(12), 0);
    EXPECT_TRUE(build(0).empty());
    MB_SetWord(11, 2);
    EXPECT_FALSE(build(0).empty());
    EXPECT_TRUE(build(0).empty());
    // A change outside the block is not its business.
    MB_SetWord(13, 9);
    EXPECT_TRUE(build(0).empty());
}

// Waiting for a change makes sense for writes; a read with enable code 2 is not sent even when its
// registers change.
TEST_F(Table, OnChangeReadIsNeverDue) {
    cmd(0, 2, 3, 10, 1);
    MB_SetWord(10, 5);
    EXPECT_TRUE(build(0).empty());
}

TEST_F(Table, FloatRuleDoublesTheWatchedBlock) {
    port_.floatFlag = 'Y';
    port_.floatStart = 100;
    // Slave address 100 reaches floatStart, so a count of 3 means three floats, or registers 10 to
    // 15. A change in register 15 therefore makes the command due.
    cmd(0, 2, 16, 10, 3, 0, 100);
    MB_SetWord(15, 0x4000);
    const Bytes f = build(0);
    ASSERT_EQ(f.size(), 7u + 12u);
    EXPECT_EQ(f[6], 12);
    // The data begins after 7 header bytes, and register 15 is the sixth, so its high byte is at 7
    // + 2 * 5 = 17.
    EXPECT_EQ(f[17], 0x40);
    // Below floatStart the same command is an ordinary one.
    cmd(1, 2, 16, 10, 3, 0, 99);
    MB_SetWord(15, 0x4001);
    EXPECT_TRUE(build(1).empty());
}

// The record of a change belongs to the register and not to the command, so the first command
// built takes it from all others that watch the same register.
TEST_F(Table, SecondWatcherDoesNotSeeAReportedChange) {
    cmd(0, 2, 6, 20, 1);
    cmd(1, 2, 6, 20, 1);
    MB_SetWord(20, 8);
    EXPECT_FALSE(build(0).empty());
    EXPECT_TRUE(build(1).empty());
}

TEST_F(Table, ResetCodeClearsTheSourceBits) {
    cmd(0, 3, 5, 33, 1);
    MB_SetBit(33);
    // A set coil is sent as 0xFF00. Building the frame clears bit 33, which is why the next call
    // finds nothing to send.
    EXPECT_EQ(build(0), (Bytes{1, 5, 0, 0, 0xFF, 0x00}));
    EXPECT_EQ(MB_GetBit(33), 0);
    EXPECT_TRUE(build(0).empty());

    cmd(1, 3, 15, 40, 10);
    MB_SetBit(40);
    MB_SetBit(42);
    EXPECT_EQ(build(1), (Bytes{1, 15, 0, 0, 0, 10, 2, 0x05, 0x00}));
    EXPECT_EQ(MB_GetBit(40), 0);
    EXPECT_EQ(MB_GetBit(42), 0);
    EXPECT_TRUE(build(1).empty());
}

TEST_F(Table, CoilsArePackedFirstBitLowest) {
    cmd(0, 1, 15, 17, 10, 0, 0x0102);
    MB_SetBit(17);
    MB_SetBit(19);
    MB_SetBit(26);
    // Bits 17 and 19 are the first and third of the block, giving 0x05. Bit 26 is the tenth, so it
    // is bit 1 of the second byte, 0x02. With enable code 1 the source bits stay set.
    EXPECT_EQ(build(0), (Bytes{1, 15, 0x01, 0x02, 0, 10, 2, 0x05, 0x02}));
    EXPECT_EQ(MB_GetBit(17), 1);
}

// The refused blocks need 302, 304 and 301 data bytes; the built ones need 250, 248 and 246. A
// float counts as two registers, so 76 floats are 152 registers or 304 bytes.
TEST_F(Table, DataBlockLimit) {
    const struct {
        uint16_t func, count;
        char floatFlag;
        bool built;
    } cases[] = {
        {16, 151, 'N', false}, {16, 125, 'N', true},   {16, 76, 'Y', false},
        {16, 62, 'Y', true},   {15, 2401, 'N', false}, {15, 1968, 'N', true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.func << " x" << c.count << " " << c.floatFlag);
        // 1000 registers hold all these blocks, so a refusal comes from the block size and not
        // from the database bounds.
        open(1000);
        port_.floatFlag = c.floatFlag;
        port_.floatStart = 0;
        MBCmd &m = cmd(0, 3, c.func, 0, c.count);
        m.enable = c.func == 15 ? 3 : 1;
        MB_SetWord(0, 0xFFFF);
        MB_SetWord(150, 0xFFFF);  // bits 2400.. of a refused coil block
        const Bytes f = build(0);
        EXPECT_EQ(!f.empty(), c.built);
        EXPECT_EQ(m.pollTimer, 0);
        if (c.func == 15 && !c.built) {
            // Register 150 holds bits 2400 to 2415, and bit 2400 is the last one of the refused
            // block. A block that is not sent must not clear its source bits.
            EXPECT_EQ(MB_GetWord(150), 0xFFFF);
        }
    }
}

// A block must lie wholly inside the database; nothing is taken from past it.
TEST_F(Table, BlocksPastTheDatabaseAreNotSent) {
    MB_SetWord(98, 0x1122);
    MB_SetWord(99, 0x3344);
    const struct {
        uint16_t func, dbAddr, count, swap;
        char floatFlag;
        Bytes data;  // empty: not sent
    } cases[] = {
        {16, 98, 2, 0, 'N', {0x11, 0x22, 0x33, 0x44}},
        {16, 98, 3, 0, 'N', {}},
        {16, 98, 1, 0, 'Y', {0x11, 0x22, 0x33, 0x44}},
        {16, 98, 2, 0, 'Y', {}},
        {6, 99, 1, 0, 'N', {0x33, 0x44}},
        {6, 99, 1, 3, 'N', {0x44, 0x33}},
        {6, 99, 1, 1, 'N', {}},
        {6, 99, 1, 2, 'N', {}},
        {6, 99, 1, 0, 'Y', {}},
        {6, 98, 1, 1, 'N', {0x33, 0x44}},
        {15, 1590, 10, 0, 'N', {0xCD, 0x00}},
        {15, 1590, 11, 0, 'N', {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.func << " @" << c.dbAddr << " x" << c.count << " swap " << c.swap << " "
                                        << c.floatFlag);
        port_.floatFlag = c.floatFlag;
        // With a start of 0 each slave address qualifies, so floatFlag alone decides whether the
        // float rule applies.
        port_.floatStart = 0;
        cmd(0, 1, c.func, c.dbAddr, c.count, c.swap);
        const Bytes f = build(0);
        if (c.data.empty()) {
            EXPECT_TRUE(f.empty());
            continue;
        }
        ASSERT_GE(f.size(), c.data.size());
        // Only the tail is compared, because the header is 4 bytes for function 6 and 7 bytes for
        // functions 15 and 16.
        EXPECT_EQ(Bytes(f.end() - static_cast<long>(c.data.size()), f.end()), c.data);
    }
}

// Code 1 swaps the two registers of a pair, code 3 the two bytes of each register, and code 2 does
// both. A single write with code 1 or 2 sends the partner of its register: address 30 with code 1
// sends 0x3344 from register 31.
TEST_F(Table, SwapCodesOnTheWire) {
    const uint16_t regs[] = {0x1122, 0x3344, 0x5566, 0x7788};
    for (int k = 0; k < 4; ++k) MB_SetWord(30 + k, regs[k]);
    const struct {
        uint16_t func, count, swap;
        Bytes data;
    } cases[] = {
        {16, 4, 0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
        {16, 4, 1, {0x33, 0x44, 0x11, 0x22, 0x77, 0x88, 0x55, 0x66}},
        {16, 4, 2, {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}},
        {16, 4, 3, {0x22, 0x11, 0x44, 0x33, 0x66, 0x55, 0x88, 0x77}},
        // The last register of an odd block has no partner inside it.
        {16, 3, 1, {0x33, 0x44, 0x11, 0x22, 0x55, 0x66}},
        {16, 3, 2, {0x44, 0x33, 0x22, 0x11, 0x66, 0x55}},
        {16, 1, 1, {0x11, 0x22}},
        {6, 1, 0, {0x11, 0x22}},
        {6, 1, 1, {0x33, 0x44}},
        {6, 1, 2, {0x44, 0x33}},
        {6, 1, 3, {0x22, 0x11}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "func " << c.func << " x" << c.count << " swap " << c.swap);
        cmd(0, 1, c.func, 30, c.count, c.swap, 0x0203, 9);
        const Bytes f = build(0);
        // Function 6 puts its data right after the slave address, while function 16 first adds the
        // register count and the byte count.
        Bytes head{9, static_cast<unsigned char>(c.func), 0x02, 0x03};
        if (c.func == 16)
            head.insert(head.end(), {0, static_cast<unsigned char>(c.count), static_cast<unsigned char>(2 * c.count)});
        head.insert(head.end(), c.data.begin(), c.data.end());
        EXPECT_EQ(f, head);
    }
}

TEST_F(Table, FloatSingleWriteSendsTheWholeGroup) {
    port_.floatFlag = 'Y';
    port_.floatStart = 7000;
    MB_SetWord(30, 0x1122);
    MB_SetWord(31, 0x3344);
    cmd(0, 1, 6, 30, 1, 1, 7000);
    // Address 7000 is 0x1B58 and equals floatStart, so the single write carries both registers,
    // four data bytes instead of two, with swap code 1 putting register 31 first.
    EXPECT_EQ(build(0), (Bytes{1, 6, 0x1B, 0x58, 0x33, 0x44, 0x11, 0x22}));
}

}  // namespace
