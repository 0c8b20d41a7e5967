// Storing responses in the database, and the two names of the receive call.
#include "engine_fixture.h"

#include <cstring>

using frames::Bytes;
using frames::rtu;

namespace {

// Two of the 0xEE bytes that fill the database before each case, so a register that still reads
// this was not written.
constexpr uint16_t kUntouched = 0xEEEE;

// One response and its effect on the database. Registers listed in before are set on top of the
// fill pattern, and those in after are checked once the response is parsed; neighbours listed as
// kUntouched catch a store that runs too far.
struct ParseCase {
    const char *name;
    MBCmd cmd;                                            // enable, dbAddr, node, func, slaveAddr, count, swapCode
    bool floatMode;                                       // floatFlag 'Y', floatStart 7000
    Bytes frame;                                          // as received, CRC included
    int32_t received;                                     // cmdRxCount; 0 = the frame's length
    std::vector<std::pair<int, uint16_t>> before, after;  // registers
};

// The node is fixed at 0x11, the first byte of the frames below. What dbAddr counts depends on
// func: registers for 3 and 4, bits for 1 and 2, bytes for 7.
MBCmd reg(uint16_t func, uint16_t dbAddr, uint16_t count, uint16_t swap, uint16_t slaveAddr = 0) {
    return {1, dbAddr, 0x11, func, slaveAddr, count, swap, 0, 0};
}

const std::vector<std::pair<int, uint16_t>> kBlock100{{100, 0}, {101, 0}, {102, 0}, {103, 0}};

// Data bytes 00 0A 01 02 are registers 10 and 258. Swap code 3 turns them into 0x0A00 and 0x0201
// (2560 and 513), code 1 exchanges the two registers, and code 2 does both. For coils, bit address
// 16 is bit 0 of register 1: bits 101 replace the low three bits of 0x000A (1010) and give 0x000D
// (1101), leaving the fourth bit alone. Byte 9 is the high byte of register 4, hence 0x5AEE.
const ParseCase kParse[] = {
    {"registers, no swap",
     reg(3, 100, 2, 0),
     false,
     rtu({0x11, 3, 4, 0x00, 0x0A, 0x01, 0x02}),
     0,
     {},
     {{100, 10}, {101, 258}, {102, kUntouched}}},
    {"registers, swap bytes",
     reg(3, 100, 2, 3),
     false,
     rtu({0x11, 3, 4, 0x00, 0x0A, 0x01, 0x02}),
     0,
     {},
     {{100, 2560}, {101, 513}}},
    {"registers, swap words",
     reg(4, 100, 2, 1),
     false,
     rtu({0x11, 4, 4, 0x00, 0x0A, 0x01, 0x02}),
     0,
     {},
     {{100, 258}, {101, 10}}},
    {"registers, swap words and bytes",
     reg(3, 100, 2, 2),
     false,
     rtu({0x11, 3, 4, 0x00, 0x0A, 0x01, 0x02}),
     0,
     {},
     {{100, 513}, {101, 2560}, {102, kUntouched}}},
    {"unknown swap code stores as none",
     reg(3, 100, 2, 9),
     false,
     rtu({0x11, 3, 4, 0x00, 0x0A, 0x01, 0x02}),
     0,
     {},
     {{100, 10}, {101, 258}}},
    {"coils: three bits of 0x05", reg(1, 16, 3, 0), false, rtu({0x11, 1, 1, 0x05}), 0, {{1, 0x000A}}, {{1, 0x000D}}},
    {"inputs: count 0 stores nothing", reg(2, 16, 0, 0), false, rtu({0x11, 2, 1, 0xFF}), 0, {{1, 0}}, {{1, 0}}},
    {"exception status into byte 9", reg(7, 9, 1, 0), false, rtu({0x11, 7, 0x5A}), 0, {}, {{4, 0x5AEE}}},
    {"single write echo stores nothing",
     reg(6, 100, 1, 0),
     false,
     rtu({0x11, 6, 0, 5, 0x12, 0x34}),
     0,
     {},
     {{100, kUntouched}, {101, kUntouched}}},
    {"multiple write echo stores nothing",
     reg(16, 100, 2, 0),
     false,
     rtu({0x11, 16, 0, 5, 0, 2}),
     0,
     {},
     {{100, kUntouched}, {101, kUntouched}}},
    // Only what the response carries and the command asked for is stored.
    {"coils: one byte for sixteen bits asked",
     reg(1, 32, 16, 0),
     false,
     rtu({0x11, 1, 1, 0xFF}),
     0,
     {{2, 0xAA00}},
     {{2, 0xAAFF}}},
    {"registers: more than asked",
     reg(3, 100, 1, 0),
     false,
     rtu({0x11, 3, 4, 0x00, 0x0A, 0x01, 0x02}),
     0,
     {},
     {{100, 10}, {101, kUntouched}}},
    {"registers: more than asked, swap words",
     reg(3, 100, 3, 1),
     false,
     rtu({0x11, 3, 8, 0, 1, 0, 2, 0, 3, 0, 4}),
     0,
     {},
     {{100, 2}, {101, 1}, {102, 3}, {103, kUntouched}}},
    {"registers: byte count beyond the frame",
     reg(3, 100, 4, 0),
     false,
     rtu({0x11, 3, 8, 0x00, 0x0A, 0x01, 0x02}),
     0,
     {},
     {{100, 10}, {101, 258}, {102, kUntouched}, {103, kUntouched}}},
    {"coils: byte count beyond the frame",
     reg(1, 32, 16, 0),
     false,
     rtu({0x11, 1, 2, 0x0F}),
     0,
     {{2, 0xAA00}},
     {{2, 0xAA0F}}},
    {"odd count, swap words: last register alone",
     reg(3, 100, 3, 1),
     false,
     rtu({0x11, 3, 6, 0, 1, 0, 2, 0, 3}),
     0,
     {},
     {{100, 2}, {101, 1}, {102, 3}, {103, kUntouched}}},
    {"odd count, swap words and bytes: last register alone",
     reg(3, 100, 3, 2),
     false,
     rtu({0x11, 3, 6, 0, 1, 0, 2, 0, 3}),
     0,
     {},
     {{100, 0x0200}, {101, 0x0100}, {102, 0x0300}, {103, kUntouched}}},
    {"float items take two registers each",
     reg(3, 100, 1, 0, 7000),
     true,
     rtu({0x11, 3, 8, 0, 1, 0, 2, 0, 3, 0, 4}),
     0,
     {},
     {{100, 1}, {101, 2}, {102, kUntouched}}},
    {"below floatStart one register per item",
     reg(3, 100, 1, 0, 6999),
     true,
     rtu({0x11, 3, 4, 0, 1, 0, 2}),
     0,
     {},
     {{100, 1}, {101, kUntouched}}},
    {"frame shorter than its header", reg(3, 100, 2, 0), false, {0x11, 3, 4}, 3, {}, {{100, kUntouched}}},
};

class ParseResponse : public PortTest {};

TEST_F(ParseResponse, StoresWhatWasReceivedAndAsked) {
    for (const ParseCase &pc : kParse) {
        SCOPED_TRACE(pc.name);
        // The size is in bytes, two per register. Refilling for each case keeps values stored by
        // the previous one from passing as results.
        MB_Set(0, 0xEE, 2 * kDbSize);
        for (const auto &[r, v] : pc.before) MB_SetWord(r, v);
        port.floatFlag = pc.floatMode ? 'Y' : 'N';
        port.floatStart = 7000;
        // A slot other than the first shows that the parser takes the command from curCmd.
        port.curCmd = 3;
        port.cmds[3] = pc.cmd;
        // Clearing removes the previous case's frame. With a byte count of 8 but only 4 data
        // bytes, registers 102 and 103 would otherwise be filled from the two CRC bytes and the
        // zeros behind them; both must stay untouched.
        std::memset(port.cmdRxBuffer, 0, sizeof port.cmdRxBuffer);
        std::memcpy(port.cmdRxBuffer, pc.frame.data(), pc.frame.size());
        port.cmdRxCount = pc.received ? pc.received : static_cast<int32_t>(pc.frame.size());
        MB_parse_response(&port);
        for (const auto &[r, v] : pc.after) {
            EXPECT_EQ(MB_GetWord(r), v) << "register " << r;
        }
    }
}

TEST_F(ParseResponse, BlockPastTheDatabaseIsNotStored) {
    port.curCmd = 0;
    // Two registers starting at the last one would end one past the database. The first would
    // still fit, but it must keep its 0 rather than take the 1 from the frame.
    port.cmds[0] = reg(3, kDbSize - 1, 2, 0);
    const Bytes f = rtu({0x11, 3, 4, 0, 1, 0, 2});
    std::memcpy(port.cmdRxBuffer, f.data(), f.size());
    port.cmdRxCount = static_cast<int32_t>(f.size());
    MB_parse_response(&port);
    EXPECT_EQ(MB_GetWord(kDbSize - 1), 0) << "refused whole";
}

// The parameter is the protocol number: 0 for RTU, 1 for ASCII.
class ReceiveCall : public PortTest, public ::testing::WithParamInterface<int> {};
INSTANTIATE_TEST_SUITE_P(Framing, ReceiveCall, ::testing::Values(0, 1), protocolName);

TEST_P(ReceiveCall, BothNamesBehaveAlike) {
    port.protocol = static_cast<int16_t>(GetParam());
    port.comPort = kLine;
    // A normal answer, an exception answer (function 3 with the high bit set) and a damaged one.
    // The third is already in wire form, because the damage has to be done to the framed bytes;
    // the other two are framed in the loop.
    const Bytes inputs[] = {
        rtu({0x11, 3, 4, 0, 1, 0, 2}),
        rtu({0x11, 0x83, 2}),
        frames::damageCheck(GetParam(), frames::onWire(GetParam(), rtu({0x11, 3, 2, 0, 9}))),
    };
    using Call = int (*)(MBPort *, unsigned char *, int32_t *, int32_t *);
    for (size_t i = 0; i < std::size(inputs); ++i) {
        SCOPED_TRACE(i);
        const Bytes wire = i < 2 ? frames::onWire(GetParam(), inputs[i]) : inputs[i];
        struct Outcome {
            int result;
            int32_t count, stage, expected;
            Bytes buffer;
        };
        // Both calls get the same bytes and the same starting values, including a zeroed buffer,
        // so a difference in the outcome can only come from the call. The 1000 in cmdRxExpected is
        // there to show whether and how a call changes it.
        auto run = [&](Call call) {
            fake::arrive(kLine, wire);
            unsigned char buf[MB_PORT_BUFFER] = {};
            int32_t count = 0, stage = 0;
            port.cmdRxExpected = 1000;
            const int r = call(&port, buf, &count, &stage);
            return Outcome{r, count, stage, port.cmdRxExpected, Bytes(buf, buf + 16)};
        };
        const Outcome a = run(new_MB_Get_Response);
        const Outcome b = run(MBP_GetResponse);
        EXPECT_EQ(a.result, b.result);
        EXPECT_EQ(a.count, b.count);
        EXPECT_EQ(a.stage, b.stage);
        EXPECT_EQ(a.expected, b.expected);
        EXPECT_EQ(a.buffer, b.buffer);
        if (i < 2) {
            // The result is the length in RTU form, CRC included, in both framings: 9 for the
            // register answer and 5 for the exception.
            EXPECT_EQ(a.result, static_cast<int>(inputs[i].size()));
        }
        // Whatever a call left unread must not run into the next input.
        line().rx.clear();
    }
}

}  // namespace
