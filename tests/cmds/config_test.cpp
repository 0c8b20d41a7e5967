// Port configuration read from real files through the platform's lookups.
#include "mbserial.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Writes small gateway files to temporary streams, has MBP_ReadConfig parse one port section into
// an MBPort, and compares the decoded fields and the cfgErr bits. The fixture opens a database
// before reading, because register numbers are checked against its size: with these 1000
// registers, 999 is taken and 1000 is not. One record serves a whole test, and neither
// MBP_InitConfig nor a read takes bits out of cfgErr, so the tests that check it in a loop clear
// it themselves before each read.
constexpr unsigned kRegs = 1000;

class Config : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MB_Open(kRegs), 0);
        // Zeroed before the init because MBP_InitConfig leaves cfgErr, requests and cmdErrList as
        // it finds them; it would not give a record without old error bits on its own.
        std::memset(&port_, 0, sizeof port_);
        MBP_InitConfig(&port_);
    }
    // file_ is still null when a test never called read(). Closing a tmpfile() stream also deletes
    // its file.
    void TearDown() override {
        if (file_ != nullptr) std::fclose(file_);
        MB_Close();
    }

    // Writes a file with a leading decoy section, the port's section and a
    // trailing one, so that only the port's own keys may be picked up.
    int read(const std::string &body, const char *section = "MODBUS PORT 1") {
        // A test may call read() many times, so the previous stream is closed before its handle is
        // overwritten.
        if (file_ != nullptr) std::fclose(file_);
        file_ = std::tmpfile();
        EXPECT_NE(file_, nullptr);
        // The decoys differ from the defaults, so a leak shows. Picking up [OTHER] would give
        // baudIndex 2 and parityIndex 1 instead of 8 and 0; running on into port 2 would give
        // dataBitsCode 2 and stopBitsCode 1 instead of 3 and 0.
        const std::string text =
            "# gateway\n[OTHER]\nBaud Rate : 300\nParity : O\n"
            "[MODBUS PORT 1]\n" +
            body + "\n[MODBUS PORT 2]\nData Bits : 7\nStop Bits : 2\n";
        std::fputs(text.c_str(), file_);
        // The stream was just written; C requires a repositioning call before the same stream is
        // read, and the parser has to see the file from its start.
        std::rewind(file_);
        // The result is 1 when the section was found, even if some of its values were refused, and
        // 0 when it is missing.
        return MBP_ReadConfig(&port_, section, file_);
    }

    // Kept across the read() calls of one test, so results of an earlier read stay visible unless
    // the test resets them.
    MBPort port_{};
    FILE *file_ = nullptr;
};

// One section body with the field it should decode to and the complete cfgErr word it should
// leave. Numbers are cut to 16 bits before they are judged: "Data Bits : 65541" is 65541 - 65536 =
// 5, a valid size with code 0 and no error. An RTS delay of 0 stands for the minimum of the chosen
// rate, such as 37 at 300 baud.
struct KeyCase {
    const char *body;
    // Captureless lambdas convert to this plain pointer. Their int{...} form does not compile if
    // the field could lose value on the way to int.
    int (*field)(const MBPort &);
    int want;
    uint16_t err;
};

// Slave sections carry a valid slave address so that only the key under test
// can set a bit; "Type : M" makes a master section.
const KeyCase kKeyCases[] = {
    {"Enabled : Y", [](const MBPort &p) { return int{p.enabled}; }, 'Y', 0},
    {"Enabled : N", [](const MBPort &p) { return int{p.enabled}; }, 'N', 0},
    {"Enabled : y", [](const MBPort &p) { return int{p.enabled}; }, 'Y', 0},
    {"Enabled : n", [](const MBPort &p) { return int{p.enabled}; }, 'N', 0},
    {"Enabled : X", [](const MBPort &p) { return int{p.enabled}; }, 'N', 0x0001},
    {"RS Interface : 0", [](const MBPort &p) { return int{p.rsInterface}; }, 1, 0},
    {"RS Interface : 1", [](const MBPort &p) { return int{p.rsInterface}; }, 2, 0},
    {"RS Interface : 2", [](const MBPort &p) { return int{p.rsInterface}; }, 3, 0},
    {"RS Interface : 3", [](const MBPort &p) { return int{p.rsInterface}; }, 1, 0x0002},
    {"RS Interface : -1", [](const MBPort &p) { return int{p.rsInterface}; }, 1, 0x0002},
    {"Enable Reg : 0", [](const MBPort &p) { return int{p.enableReg}; }, 0, 0},
    {"Enable Reg : 999", [](const MBPort &p) { return int{p.enableReg}; }, 999, 0},
    {"Enable Reg : 1000", [](const MBPort &p) { return int{p.enableReg}; }, -1, 0},
    {"Enable Reg : -7", [](const MBPort &p) { return int{p.enableReg}; }, -1, 0},
    {"Enable Reg : 65541", [](const MBPort &p) { return int{p.enableReg}; }, 5, 0},
    {"Type : S", [](const MBPort &p) { return int{p.type}; }, 1, 0},
    {"Type : M", [](const MBPort &p) { return int{p.type}; }, 0, 0},
    {"Type : m", [](const MBPort &p) { return int{p.type}; }, 0, 0},
    {"Type : s", [](const MBPort &p) { return int{p.type}; }, 1, 0},
    {"Type : X", [](const MBPort &p) { return int{p.type}; }, 1, 0x0004},
    {"Protocol : R", [](const MBPort &p) { return int{p.protocol}; }, 0, 0},
    {"Protocol : A", [](const MBPort &p) { return int{p.protocol}; }, 1, 0},
    {"Protocol : T", [](const MBPort &p) { return int{p.protocol}; }, 0, 0x0008},
    {"Protocol : a", [](const MBPort &p) { return int{p.protocol}; }, 1, 0},
    {"Parity : N", [](const MBPort &p) { return int{p.parityIndex}; }, 0, 0},
    {"Parity : O", [](const MBPort &p) { return int{p.parityIndex}; }, 1, 0},
    {"Parity : E", [](const MBPort &p) { return int{p.parityIndex}; }, 2, 0},
    {"Parity : M", [](const MBPort &p) { return int{p.parityIndex}; }, 3, 0},
    {"Parity : S", [](const MBPort &p) { return int{p.parityIndex}; }, 4, 0},
    {"Parity : e", [](const MBPort &p) { return int{p.parityIndex}; }, 2, 0},
    {"Parity : s", [](const MBPort &p) { return int{p.parityIndex}; }, 4, 0},
    {"Parity : X", [](const MBPort &p) { return int{p.parityIndex}; }, 0, 0x0020},
    {"Data Bits : 5", [](const MBPort &p) { return int{p.dataBitsCode}; }, 0, 0},
    {"Data Bits : 6", [](const MBPort &p) { return int{p.dataBitsCode}; }, 1, 0},
    {"Data Bits : 7", [](const MBPort &p) { return int{p.dataBitsCode}; }, 2, 0},
    {"Data Bits : 8", [](const MBPort &p) { return int{p.dataBitsCode}; }, 3, 0},
    {"Data Bits : 4", [](const MBPort &p) { return int{p.dataBitsCode}; }, 3, 0x0040},
    {"Data Bits : 65541", [](const MBPort &p) { return int{p.dataBitsCode}; }, 0, 0},
    {"Stop Bits : 1", [](const MBPort &p) { return int{p.stopBitsCode}; }, 0, 0},
    {"Stop Bits : 2", [](const MBPort &p) { return int{p.stopBitsCode}; }, 1, 0},
    {"Stop Bits : 3", [](const MBPort &p) { return int{p.stopBitsCode}; }, 0, 0x0080},
    {"Stop Bits : -1", [](const MBPort &p) { return int{p.stopBitsCode}; }, 0, 0x0080},
    {"Baud Rate : 300\nRTS On : 0", [](const MBPort &p) { return int{p.rtsOn}; }, 37, 0},
    {"Baud Rate : 110\nRTS Off : 0", [](const MBPort &p) { return int{p.rtsOff}; }, 100, 0},
    {"RTS On : 25", [](const MBPort &p) { return int{p.rtsOn}; }, 25, 0},
    {"RTS Off : 65536", [](const MBPort &p) { return int{p.rtsOff}; }, 1, 0},
    {"Minimum Response Delay : 50", [](const MBPort &p) { return int{p.minRespDelay}; }, 50, 0},
    {"Use CTS Line : Y", [](const MBPort &p) { return int{p.useCts}; }, 'Y', 0},
    {"Use CTS Line : 1", [](const MBPort &p) { return int{p.useCts}; }, 'N', 0x0100},
    {"Use CTS Line : y", [](const MBPort &p) { return int{p.useCts}; }, 'Y', 0},
    {"RTS Control : N", [](const MBPort &p) { return int{p.lineFlags}; }, MB_LINE_NO_RTS, 0},
    {"RTS Control : n", [](const MBPort &p) { return int{p.lineFlags}; }, MB_LINE_NO_RTS, 0},
    {"RTS Control : Y", [](const MBPort &p) { return int{p.lineFlags}; }, 0, 0},
    {"RTS Control :", [](const MBPort &p) { return int{p.lineFlags}; }, 0, 0},
    {"RTS Control : off", [](const MBPort &p) { return int{p.lineFlags}; }, 0, 0x4000},
    {"Response Timeout : 250", [](const MBPort &p) { return int{p.respTimeout}; }, 250, 0},
    {"Response Timeout : 0", [](const MBPort &p) { return int{p.respTimeout}; }, 1000, 0},
    {"Retry Count : 10", [](const MBPort &p) { return int{p.retryCount}; }, 10, 0},
    {"Retry Count : 11", [](const MBPort &p) { return int{p.retryCount}; }, 0, 0x0200},
    {"Retry Count : -1", [](const MBPort &p) { return int{p.retryCount}; }, 0, 0x0200},
    {"Function 99 offset : 77", [](const MBPort &p) { return int{p.func99Offset}; }, 77, 0},
    {"Float Flag : Y\nFloat Start : 100", [](const MBPort &p) { return int{p.floatStart}; }, 100, 0},
    {"Float Flag : Y\nFloat Start : 32768", [](const MBPort &p) { return int{p.floatStart}; }, 7000, 0x0400},
    {"Float Flag : Y\nFloat Start : -5", [](const MBPort &p) { return int{p.floatStart}; }, 7000, 0x0400},
    {"Float Flag : N\nFloat Start : -5", [](const MBPort &p) { return int{p.floatStart}; }, 7000, 0},
    {"Float Flag : Y\nFloat Offset : 999", [](const MBPort &p) { return int{p.floatOffset}; }, 999, 0},
    {"Float Flag : Y\nFloat Offset : 1000", [](const MBPort &p) { return int{p.floatOffset}; }, 0, 0x0400},
    {"Float Flag : N\nFloat Offset : 1000", [](const MBPort &p) { return int{p.floatOffset}; }, 0, 0},
    {"Float Flag : y", [](const MBPort &p) { return int{p.floatFlag}; }, 'Y', 0},
    {"Bit Input Offset : 999", [](const MBPort &p) { return int{p.bitInOffset}; }, 999, 0},
    {"Bit Input Offset : 1000", [](const MBPort &p) { return int{p.bitInOffset}; }, 0, 0x1000},
    {"Word Input Offset : 12", [](const MBPort &p) { return int{p.wordInOffset}; }, 12, 0},
    {"Word Input Offset : -1", [](const MBPort &p) { return int{p.wordInOffset}; }, 0, 0x1000},
    {"Output Offset : 13", [](const MBPort &p) { return int{p.outputOffset}; }, 13, 0},
    {"Output Offset : 32768", [](const MBPort &p) { return int{p.outputOffset}; }, 0, 0x1000},
    {"Holding Register Offset : 14", [](const MBPort &p) { return int{p.holdingOffset}; }, 14, 0},
    {"Holding Register Offset : 65536", [](const MBPort &p) { return int{p.holdingOffset}; }, 0, 0},
    {"Type : M\nMinimum Command Delay : 25", [](const MBPort &p) { return int{p.minCmdDelay}; }, 25, 0},
    {"Type : M\nError Delay Counter : 3", [](const MBPort &p) { return int{p.errDelay}; }, 3, 0},
    {"Type : M\nCommand Control Reg : 899", [](const MBPort &p) { return int{p.cmdControlReg}; }, 899, 0},
    {"Type : M\nCommand Control Reg : 900", [](const MBPort &p) { return int{p.cmdControlReg}; }, -1, 0x2000},
    {"Type : M", [](const MBPort &p) { return int{p.cmdControlReg}; }, -1, 0},
    {"Type : M\nCommand Control Reg : -2", [](const MBPort &p) { return int{p.cmdControlReg}; }, -1, 0x2000},
    // A master section does not read the slave keys, a slave one not the master keys.
    {"Type : M\nInternal Slave ID : 7", [](const MBPort &p) { return int{p.slaveId}; }, 1, 0},
    {"Type : M\nBit Input Offset : 5000", [](const MBPort &p) { return int{p.bitInOffset}; }, 0, 0},
    {"Command Control Reg : 5", [](const MBPort &p) { return int{p.cmdControlReg}; }, -1, 0},
    {"Minimum Command Delay : 99", [](const MBPort &p) { return int{p.minCmdDelay}; }, 10, 0},
};

TEST_F(Config, EveryKeyAcceptsItsValuesAndFlagsTheRest) {
    for (const KeyCase &c : kKeyCases) {
        SCOPED_TRACE(c.body);
        // The record is shared by the whole loop, so it goes back to its defaults for each case.
        // The init does not touch cfgErr, which is why that is cleared separately.
        MBP_InitConfig(&port_);
        port_.cfgErr = 0;
        // The search is case sensitive, so "Type : m" gets the slave address line too. That does
        // no harm, since a master section does not read that key.
        const bool master = std::strstr(c.body, "Type : M") != nullptr;
        // Without the address line a slave section would report 0x0800 on top of the bit under
        // test.
        ASSERT_EQ(read(std::string(master ? "" : "Internal Slave ID : 1\n") + c.body), 1);
        EXPECT_EQ(c.field(port_), c.want);
        // Compared as a whole word, so a stray extra bit fails the case as much as a missing one.
        EXPECT_EQ(port_.cfgErr, c.err);
    }
}

// Addresses 1 to 255 are taken. A value outside them becomes address 1 and sets 0x0800.
TEST_F(Config, SlaveAddressRange) {
    const struct {
        const char *value;
        int want;
        uint16_t err;
    } cases[] = {{"1", 1, 0}, {"255", 255, 0}, {"0", 1, 0x0800}, {"256", 1, 0x0800}, {"-1", 1, 0x0800}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        port_.cfgErr = 0;
        // A value that no case expects, so the fallback 1 must have been written by this read and
        // cannot be left from the case before.
        port_.slaveId = 42;
        ASSERT_EQ(read(std::string("Internal Slave ID : ") + c.value), 1);
        EXPECT_EQ(port_.slaveId, c.want);
        EXPECT_EQ(port_.cfgErr, c.err);
    }
}

// A rate may be written in full or shortened: 19200, 192 and 19 all give index 8, and 115200, 1152
// and 115 give index 12. Zero selects index 8 without an error, while an unknown or negative rate
// selects index 8 and sets 0x10.
TEST_F(Config, RateCodes) {
    const struct {
        const char *value;
        int index;
        uint16_t err;
    } cases[] = {
        {"110", 0, 0},   {"150", 1, 0},    {"300", 2, 0},    {"600", 3, 0},     {"1200", 4, 0},     {"12", 4, 0},
        {"2400", 5, 0},  {"24", 5, 0},     {"4800", 6, 0},   {"48", 6, 0},      {"9600", 7, 0},     {"96", 7, 0},
        {"19200", 8, 0}, {"192", 8, 0},    {"19", 8, 0},     {"0", 8, 0},       {"28800", 9, 0},    {"288", 9, 0},
        {"28", 9, 0},    {"38400", 10, 0}, {"384", 10, 0},   {"38", 10, 0},     {"576", 11, 0},     {"57", 11, 0},
        {"1152", 12, 0}, {"115", 12, 0},   {"57600", 11, 0}, {"115200", 12, 0}, {"12345", 8, 0x10}, {"-9600", 8, 0x10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        port_.cfgErr = 0;
        ASSERT_EQ(read(std::string("Internal Slave ID : 1\nBaud Rate : ") + c.value), 1);
        EXPECT_EQ(port_.baudIndex, c.index);
        EXPECT_EQ(port_.cfgErr, c.err);
        // The section has no RTS On key, so the delay comes from the table entry of the rate in
        // use. For a refused rate that is the entry of the fallback index 8.
        EXPECT_EQ(port_.rtsOn, RTS_MinDelay[c.index]);
    }
}

// The timeout is 3.5 character times in microseconds plus the end of message delay in
// milliseconds, then raised to at least 1000. At 9600 baud with 1 start, 8 data and 1 stop bit
// that is 35 bits / 9600 = 3645, and a delay of 5 makes it 8645. The delay is added before the
// lower limit applies: 38400 baud gives 911, and a delay of 1 gives 1911, not 2000.
TEST_F(Config, InterMessageTimeout) {
    const struct {
        const char *body;
        int32_t want;
    } cases[] = {
        {"", 1822},
        {"Baud Rate : 9600", 3645},
        {"Baud Rate : 19200\nParity : E", 2005},
        {"Baud Rate : 110\nParity : E\nData Bits : 7\nStop Bits : 2", 350000},
        {"Baud Rate : 38400", 1000},
        {"Baud Rate : 115", 1000},
        {"Baud Rate : 9600\nEnd of Message Delay : 5", 8645},
        {"Baud Rate : 38400\nEnd of Message Delay : 1", 1911},
        {"Baud Rate : 9600\nEnd of Message Delay : -3", 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        ASSERT_EQ(read(std::string("Internal Slave ID : 1\n") + c.body), 1);
        EXPECT_EQ(port_.interMsgTimeout, c.want);
    }
    // Left by the last case: -3 is stored in 16 bits as 65536 - 3 = 0xFFFD. The timeout still
    // counted it as negative, 3645 - 3000 = 645, which the lower limit raised to 1000.
    EXPECT_EQ(port_.eomDelay, 0xFFFD);
}

// The body is one comment line, so the values below are the defaults a read fills in, with the
// decoy sections around it ignored.
TEST_F(Config, SectionWithEveryKeyAbsent) {
    ASSERT_EQ(read("# nothing here"), 1);
    EXPECT_EQ(port_.enabled, 'N');
    EXPECT_EQ(port_.rsInterface, 1);
    EXPECT_EQ(port_.type, 1);
    EXPECT_EQ(port_.protocol, 0);
    EXPECT_EQ(port_.baudIndex, 8);
    EXPECT_EQ(port_.parityIndex, 0);
    EXPECT_EQ(port_.dataBitsCode, 3);
    EXPECT_EQ(port_.stopBitsCode, 0);
    EXPECT_EQ(port_.rtsOn, 1);
    EXPECT_EQ(port_.rtsOff, 1);
    EXPECT_EQ(port_.minRespDelay, 0);
    EXPECT_EQ(port_.useCts, 'N');
    EXPECT_EQ(port_.respTimeout, 1000);
    EXPECT_EQ(port_.retryCount, 0);
    EXPECT_EQ(port_.floatFlag, 'N');
    EXPECT_EQ(port_.floatStart, 7000);
    EXPECT_EQ(port_.enableReg, -1);
    EXPECT_EQ(port_.slaveId, 1);
    // A missing slave address is reported although address 1 is filled in; the other absent keys
    // pass silently.
    EXPECT_EQ(port_.cfgErr, 0x0800);
    // Worked out from the default line settings: 10 bits per character times 3.5 is 35 bits, and
    // 35 / 19200 s is 1822 microseconds.
    EXPECT_EQ(port_.interMsgTimeout, 1822);
    EXPECT_EQ(port_.eomDelay, 0);
}

// The command control register stands before the Type line that makes it a valid key, so the type
// has to be known independently of line order. The body also mixes '=' with ':' and puts a comment
// behind a value.
TEST_F(Config, FullSectionInAnyOrder) {
    ASSERT_EQ(read("Command Control Reg = 200\n"
                   "Type = M\n"
                   "Minimum Command Delay : 20   # ms between commands\n"
                   "Baud Rate : 57\n"
                   "Protocol : A\n"
                   "Enabled : Y\n"
                   "Retry Count : 3\n"
                   "Error Delay Counter : 4\n"),
              1);
    EXPECT_EQ(port_.enabled, 'Y');
    EXPECT_EQ(port_.type, 0);
    EXPECT_EQ(port_.protocol, 1);
    EXPECT_EQ(port_.baudIndex, 11);
    EXPECT_EQ(port_.retryCount, 3);
    EXPECT_EQ(port_.minCmdDelay, 20);
    EXPECT_EQ(port_.errDelay, 4);
    EXPECT_EQ(port_.cmdControlReg, 200);
    // No slave address is given, yet no bit is set, because a master section does not need one.
    EXPECT_EQ(port_.cfgErr, 0);
}

TEST_F(Config, MissingSectionLeavesRecordUnchanged) {
    // A bit set beforehand shows that a failed lookup neither clears old errors nor adds a new
    // one.
    port_.cfgErr = 0x4000;
    const MBPort before = port_;
    EXPECT_EQ(read("Baud Rate : 1", "MODBUS PORT 9"), 0);
    // Compares the raw bytes, so a change to a field that no other test looks at is caught too.
    EXPECT_EQ(std::memcmp(&before, &port_, sizeof port_), 0);
}

// Bits are only ever added here: 0x8000 from the start, 0x0010 from the bad rate and 0x0020 from
// the bad parity make 0x8030. The second read has no rate error, yet the bit of the first one
// stays.
TEST_F(Config, ErrorBitsAccumulateAndSurviveInit) {
    port_.cfgErr = 0x8000;
    port_.requests = 65535;
    port_.cmdErrList[7] = 0xFFD8;
    ASSERT_EQ(read("Internal Slave ID : 1\nBaud Rate : 12345"), 1);
    ASSERT_EQ(read("Internal Slave ID : 1\nParity : x"), 1);
    MBP_InitConfig(&port_);
    EXPECT_EQ(port_.cfgErr, 0x8030);
    EXPECT_EQ(port_.requests, 65535);
    EXPECT_EQ(port_.cmdErrList[7], 0xFFD8);
    EXPECT_EQ(port_.state, -1);
    // Unlike the counters and the error list, the timeout is reset: the reads computed 1822 for
    // their fallback line settings.
    EXPECT_EQ(port_.interMsgTimeout, 1000);
}

// Register limits come from the database: a small one has no room for the
// command control block, and without one no register number passes.
TEST_F(Config, RegisterLimitsFollowTheDatabase) {
    // The fixture already opened 1000 registers, so that table is closed before a smaller one is
    // opened.
    MB_Close();
    ASSERT_EQ(MB_Open(99), 0);
    ASSERT_EQ(read("Type : M"), 1);
    EXPECT_EQ(port_.cmdControlReg, -1);
    // The section names no control register, yet the bit is set: in 99 registers the block has no
    // room at all. With 1000 registers the same body passes without an error.
    EXPECT_EQ(port_.cfgErr, 0x2000);

    MB_Close();
    // The 0x2000 of the first half would otherwise still be in the word checked below.
    port_.cfgErr = 0;
    ASSERT_EQ(read("Internal Slave ID : 1\nEnable Reg : 0\nHolding Register Offset : 0"), 1);
    // Even register 0 fails without a table. The enable register falls back to -1 silently, and
    // only the holding offset reports its refusal, as 0x1000.
    EXPECT_EQ(port_.enableReg, -1);
    EXPECT_EQ(port_.cfgErr, 0x1000);
}

}  // namespace
