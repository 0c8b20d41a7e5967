// Scalar, block, string and swap access on a table of 10 registers.
#include <gmock/gmock.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "db_fixture.h"

using dbtest::ClosedDb;
using dbtest::OpenDb;
using ::testing::ElementsAre;

namespace {

// Wraps calls with different signatures behind one index argument, so a single loop can probe them
// all. The limit depends on the unit: 10 registers are 20 bytes, 160 bits, 5 longs or floats and 2
// doubles.
struct Op {
    const char *name;
    std::function<int(int)> call;  // result code for index k
    int firstInvalid;              // with 10 registers
};

// Every indexed writer, with the first index past its view for n = 10.
std::vector<Op> writers() {
    // Static storage lets the lambdas use these buffers without a capture, and keeps them alive
    // after the vector is returned.
    static unsigned char buf[4] = {};
    static char text[8];
    return {
        {"SetWord", [](int k) { return MB_SetWord(k, 0x1234); }, 10},
        {"SetByte", [](int k) { return MB_SetByte(k, 0x12); }, 20},
        {"SetBit", [](int k) { return MB_SetBit(k); }, 160},
        {"ClearBit", [](int k) { return MB_ClearBit(k); }, 160},
        {"SetLong", [](int k) { return MB_SetLong(k, 7); }, 5},
        {"SetFloat", [](int k) { return MB_SetFloat(k, 1.5f); }, 5},
        {"SetDFloat", [](int k) { return MB_SetDFloat(k, 2.5); }, 2},
        {"AND", [](int k) { return MB_AND_Byte(k, 1); }, 20},
        {"OR", [](int k) { return MB_OR_Byte(k, 1); }, 20},
        {"XOR", [](int k) { return MB_XOR_Byte(k, 1); }, 20},
        {"NAND", [](int k) { return MB_NAND_Byte(k, 1); }, 20},
        {"NOR", [](int k) { return MB_NOR_Byte(k, 1); }, 20},
        {"NXOR", [](int k) { return MB_NXOR_Byte(k, 1); }, 20},
        {"Set", [](int k) { return MB_Set(k, 1, 1); }, 20},
        {"SetBuff", [](int k) { return MB_SetBuff(k, 4, buf); }, 17},
        {"SetBuffEx", [](int k) { return MB_SetBuffEx(k, 4, buf, 1); }, 17},
        {"SetRegs", [](int k) { return MB_SetRegs(k, 2, buf); }, 9},
        {"SetString",
         [](int k) {
             // The limit of 19 comes from the two characters, not from the size of 5: "AB" at byte
             // 18 ends at byte 19, while at 19 it would need byte 20. The copy is renewed on each
             // call because MB_SetString may shorten its argument.
             std::strcpy(text, "AB");
             return MB_SetString(k, 5, text);
         },
         19},
        {"SwapWord", [](int k) { return MB_SwapWord(k); }, 10},
        {"SwapDWord", [](int k) { return MB_SwapDWord(k, 1); }, 9},
    };
}

// Every indexed reader as "did it read": nonzero value or non-null buffer.
std::vector<Op> readers() {
    // A reader signals failure only by 0 or null, so the numeric entries can tell success from
    // failure only while the table holds nonzero data. Callers must fill it first.
    static unsigned char buf[8];
    static char text[8];
    return {
        {"GetWord", [](int k) { return int(MB_GetWord(k) != 0); }, 10},
        {"getMBint", [](int k) { return int(getMBint(k) != 0); }, 10},
        {"GetByte", [](int k) { return int(MB_GetByte(k) != 0); }, 20},
        {"GetBit", [](int k) { return MB_GetBit(k); }, 160},
        {"GetLong", [](int k) { return int(MB_GetLong(k) != 0); }, 5},
        {"GetFloat", [](int k) { return int(MB_GetFloat(k) != 0.0f); }, 5},
        {"GetDFloat", [](int k) { return int(MB_GetDFloat(k) != 0.0); }, 2},
        {"GetBuff", [](int k) { return int(MB_GetBuff(k, 4, buf) == buf); }, 17},
        {"GetBuffEx", [](int k) { return int(MB_GetBuffEx(k, 4, buf, 1) == buf); }, 17},
        {"GetRegs", [](int k) { return int(MB_GetRegs(k, 2, buf) == buf); }, 9},
        {"GetString", [](int k) { return int(MB_GetString(k, 2, text) == text); }, 19},
    };
}

// Takes a snapshot through the word getter, so whole-table comparisons print as one vector.
std::vector<uint16_t> registers() {
    std::vector<uint16_t> r;
    for (int i = 0; i < MB_GetMax(); ++i) r.push_back(MB_GetWord(i));
    return r;
}

}  // namespace

using ClosedAccess = ClosedDb;

TEST_F(ClosedAccess, WritersReportNoDatabaseReadersGiveNothing) {
    // Index 0 is in range for every entry, so code 2 can only come from the missing database.
    for (const auto &w : writers()) EXPECT_EQ(w.call(0), 2) << w.name;
    for (const auto &r : readers()) EXPECT_EQ(r.call(0), 0) << r.name;
    EXPECT_EQ(MB_Zero(), 2);
    // Even an empty fill reports 2, so a count of zero does not bypass the check for an open
    // database.
    EXPECT_EQ(MB_Set(0, 0, 0), 2);
}

using Access = OpenDb;

TEST_F(Access, RangesAtBothEnds) {
    for (const auto &w : writers()) {
        EXPECT_EQ(w.call(0), 0) << w.name;
        EXPECT_EQ(w.call(w.firstInvalid - 1), 0) << w.name;
        EXPECT_EQ(w.call(w.firstInvalid), 3) << w.name;
        EXPECT_EQ(w.call(-1), 3) << w.name;
        // The extreme negative index covers scaling: INT32_MIN times an element size can wrap to 0
        // in 32 bits and then look valid.
        EXPECT_EQ(w.call(INT32_MIN), 3) << w.name;
    }
    // The writers leave zeros behind, which would read as failure. With all bytes 0xFF every
    // integer is nonzero, and the floats become NaN, which also compares unequal to 0.
    MB_Set(0, 0xFF, 20);
    for (const auto &r : readers()) {
        EXPECT_EQ(r.call(0), 1) << r.name;
        EXPECT_EQ(r.call(r.firstInvalid - 1), 1) << r.name;
        EXPECT_EQ(r.call(r.firstInvalid), 0) << r.name;
        EXPECT_EQ(r.call(-1), 0) << r.name;
    }
}

TEST_F(Access, LayoutOfTypedValues) {
    ASSERT_EQ(MB_SetWord(9, 0x1234), 0);
    EXPECT_EQ(MB_GetWord(9), 0x1234);
    ASSERT_EQ(MB_SetWord(3, 0x71234), 0);  // low 16 bits only
    EXPECT_EQ(MB_GetByte(6), 0x34);
    EXPECT_EQ(MB_GetByte(7), 0x12);

    // Long element 1 covers registers 2 and 3, low half first: 131073 is 0x00020001, so register 2
    // gets 1 and register 3 gets 2.
    ASSERT_EQ(MB_SetLong(1, 2 * 65536 + 1), 0);
    EXPECT_EQ(MB_GetWord(2), 1);
    EXPECT_EQ(MB_GetWord(3), 2);
    // This also prepares the last check of the test: -2 leaves 0xFFFF in register 9, whose low
    // byte must survive the later byte write.
    ASSERT_EQ(MB_SetLong(4, -2), 0);
    EXPECT_EQ(MB_GetLong(4), -2);

    ASSERT_EQ(MB_SetFloat(0, 1.0f), 0);
    EXPECT_EQ(MB_GetWord(0), 0x0000);
    EXPECT_EQ(MB_GetWord(1), 0x3F80);
    EXPECT_EQ(MB_GetFloat(0), 1.0f);

    // Double element 1 covers registers 4 to 7. The value is -1.25 * 2^-3, so the biased exponent
    // is 1020 (0x3FC); with the sign bit that makes 0xBFC, and the fraction .25 adds the digit 4.
    ASSERT_EQ(MB_SetDFloat(1, -0.15625), 0);
    EXPECT_EQ(MB_GetDFloat(1), -0.15625);
    EXPECT_EQ(MB_GetWord(7), 0xBFC4);  // sign, exponent and top of the mantissa
    EXPECT_EQ(MB_GetWord(4), 0);

    // Only 0xAB is stored. Byte 19 is the high byte of register 9, so 0xFFFF becomes 0xABFF.
    ASSERT_EQ(MB_SetByte(19, 0x1AB), 0);
    EXPECT_EQ(MB_GetWord(9), 0xABFF);  // high half of long element 4
}

TEST_F(Access, BitsChangeOnlyTheirBit) {
    // Both end bits are set beforehand so that a write spilling over them would show. Bit 17 is
    // bit 1 of register 1 (17 = 16 + 1), which turns 0x8001 into 0x8003.
    ASSERT_EQ(MB_SetWord(1, 0x8001), 0);
    ASSERT_EQ(MB_SetBit(17), 0);
    EXPECT_EQ(MB_GetWord(1), 0x8003);
    EXPECT_EQ(MB_GetBit(17), 1);
    EXPECT_EQ(MB_GetBit(18), 0);
    ASSERT_EQ(MB_ClearBit(17), 0);
    EXPECT_EQ(MB_GetWord(1), 0x8001);
    ASSERT_EQ(MB_SetBit(159), 0);
    EXPECT_EQ(MB_GetWord(9), 0x8000);
    EXPECT_EQ(MB_GetBit(159), 1);
}

TEST_F(Access, ByteLogic) {
    // The N variants invert the mask, not the result: for 0x5A and mask 0x0F, NAND gives 0x5A &
    // 0xF0 = 0x50 and NOR gives 0x5A | 0xF0 = 0xFA. For NXOR both readings give 0xAA.
    struct Case {
        const char *name;
        int (*op)(int, int);
        int mask;
        int expect;
    } cases[] = {
        {"AND", MB_AND_Byte, 0x0F, 0x0A},       {"OR", MB_OR_Byte, 0x0F, 0x5F},   {"XOR", MB_XOR_Byte, 0xFF, 0xA5},
        {"NAND", MB_NAND_Byte, 0x0F, 0x50},     {"NOR", MB_NOR_Byte, 0x0F, 0xFA}, {"NXOR", MB_NXOR_Byte, 0x0F, 0xAA},
        {"AND high", MB_AND_Byte, 0x10F, 0x0A},  // only the mask's low 8 bits count
    };
    for (const auto &c : cases) {
        // Each case needs a fresh operand because the operation overwrites it. The 0x77 in the
        // high byte reveals any effect on the neighbour.
        ASSERT_EQ(MB_SetWord(0, 0x775A), 0);
        EXPECT_EQ(c.op(0, c.mask), 0) << c.name;
        EXPECT_EQ(MB_GetByte(0), c.expect) << c.name;
        EXPECT_EQ(MB_GetByte(1), 0x77) << c.name;
    }
}

TEST_F(Access, FillAndZeroTouchBothTables) {
    // Arguments are first byte, value and count. The value is cut to 0xFF and bytes 4 to 6 are
    // filled, so register 3 gets only its low byte; the expected 0x00FF relies on byte 7 being
    // zero at the start.
    ASSERT_EQ(MB_Set(4, 0x1FF, 3), 0);
    EXPECT_EQ(MB_GetWord(2), 0xFFFF);
    EXPECT_EQ(MB_GetWord(3), 0x00FF);
    // Shadow bytes 4..6 hold the same: no change is seen there.
    for (int b = 0; b < 20; ++b) EXPECT_EQ(MBByteChanged(b), 0) << b;
    EXPECT_EQ(MB_Set(18, 0, 2), 0);
    EXPECT_EQ(MB_Set(19, 0, 2), 3);
    EXPECT_EQ(MB_Set(0, 0, -1), 3);
    // Start plus count overflows a 32-bit int here, so a plain sum compared with 20 could wrongly
    // pass.
    EXPECT_EQ(MB_Set(1, 0, INT32_MAX), 3);
    // Bytes 4 to 6 still hold 0xFF at this point, so the comparison below proves that clearing
    // took place.
    EXPECT_EQ(MB_Zero(), 0);
    EXPECT_EQ(registers(), std::vector<uint16_t>(10, 0));
}

TEST_F(Access, BlockRanges) {
    unsigned char buf[24] = {};
    EXPECT_EQ(MB_GetBuff(16, 4, buf), buf);
    EXPECT_EQ(MB_GetBuff(17, 4, buf), nullptr);
    EXPECT_EQ(MB_GetBuff(0, -1, buf), nullptr);
    EXPECT_EQ(MB_GetBuff(4, INT32_MAX, buf), nullptr);
    EXPECT_EQ(MB_GetBuff(0, 4, nullptr), nullptr);
    EXPECT_EQ(MB_SetRegs(8, 2, buf), 0);
    EXPECT_EQ(MB_SetRegs(9, 2, buf), 3);
    EXPECT_EQ(MB_SetRegs(0, 4, nullptr), 3);
    // An empty block may start exactly at the end of the table, one past the last register.
    EXPECT_EQ(MB_GetRegs(10, 0, buf), buf);
    // Doubling this count to bytes in 32 bits would wrap to -2, so the range has to hold without
    // relying on that product.
    EXPECT_EQ(MB_GetRegs(0, INT32_MAX, buf), nullptr);
    EXPECT_EQ(MB_SetBuff(20, 0, buf), 0);
}

// Register blocks are host-order values, byte blocks the table's bytes
// (low-order byte of each register first).
TEST_F(Access, BlocksCopyNativeOrder) {
    const uint16_t src[3] = {0x0201, 0x0403, 0x0605};
    ASSERT_EQ(MB_SetRegs(7, 3, reinterpret_cast<const unsigned char *>(src)), 0);
    EXPECT_EQ(MB_GetWord(7), 0x0201);
    EXPECT_EQ(MB_GetWord(9), 0x0605);
    unsigned char out[6] = {};
    // An odd start splits a register: byte 15 is the high byte of register 7, and the copy runs to
    // byte 19. The sixth element stays 0, showing that just five bytes were written.
    ASSERT_EQ(MB_GetBuff(15, 5, out), out);
    EXPECT_THAT(out, ElementsAre(2, 3, 4, 5, 6, 0));
    uint16_t regs[3] = {};
    ASSERT_EQ(MB_GetRegs(8, 2, reinterpret_cast<unsigned char *>(regs)), reinterpret_cast<unsigned char *>(regs));
    EXPECT_THAT(regs, ElementsAre(0x0403, 0x0605, 0));
}

TEST_F(Access, ByteSwappedCopies) {
    const unsigned char bytes[4] = {0x11, 0x22, 0x33, 0x44};
    ASSERT_EQ(MB_SetBuff(0, 4, bytes), 0);
    // Only swap code 1 exchanges the bytes of each pair; 0 and 2 copy straight. One expectation
    // serves both directions.
    struct Case {
        int count, swap;
        std::vector<unsigned char> expect;
    } cases[] = {
        {4, 1, {0x22, 0x11, 0x44, 0x33}},
        {4, 0, {0x11, 0x22, 0x33, 0x44}},
        {4, 2, {0x11, 0x22, 0x33, 0x44}},
        {3, 1, {0x22, 0x11, 0xEE, 0xEE}},  // odd last byte left untouched
    };
    for (const auto &c : cases) {
        unsigned char buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        ASSERT_EQ(MB_GetBuffEx(0, c.count, buf, c.swap), buf);
        EXPECT_EQ(std::vector<unsigned char>(buf, buf + 4), c.expect) << c.count << "/" << c.swap;

        // Refills the target range so a byte skipped by the odd count still reads 0xEE. Bytes 4 to
        // 7 do not overlap the source at 0 to 3.
        ASSERT_EQ(MB_Set(4, 0xEE, 4), 0);
        ASSERT_EQ(MB_SetBuffEx(4, c.count, bytes, c.swap), 0);
        unsigned char back[4];
        MB_GetBuff(4, 4, back);
        EXPECT_EQ(std::vector<unsigned char>(back, back + 4), c.expect) << c.count << "/" << c.swap;
    }
}

TEST_F(Access, SwapOperations) {
    // Code 1 exchanges the two registers, 3 swaps the bytes inside each, and 2 does both: 0x0102,
    // 0x0304 becomes 0x0403, 0x0201. Other codes change nothing yet still return 0.
    struct Case {
        int code;
        uint16_t r0, r1;
    } cases[] = {
        {1, 0x0304, 0x0102}, {2, 0x0403, 0x0201}, {3, 0x0201, 0x0403},
        {0, 0x0102, 0x0304}, {7, 0x0102, 0x0304}, {-1, 0x0102, 0x0304},
    };
    for (const auto &c : cases) {
        MB_SetWord(0, 0x0102);
        MB_SetWord(1, 0x0304);
        EXPECT_EQ(MB_SwapDWord(0, c.code), 0) << c.code;
        EXPECT_EQ(MB_GetWord(0), c.r0) << c.code;
        EXPECT_EQ(MB_GetWord(1), c.r1) << c.code;
        // A host's copy reorders the same way, three registers: the lone
        // last one only by its byte order.
        uint16_t buf[3] = {0x0102, 0x0304, 0x0506};
        MB_ReorderRegs(buf, 3, c.code);
        EXPECT_EQ(buf[0], c.r0) << c.code;
        EXPECT_EQ(buf[1], c.r1) << c.code;
        EXPECT_EQ(buf[2], c.code == 2 || c.code == 3 ? 0x0605 : 0x0506) << c.code;
    }
    MB_ReorderRegs(nullptr, 2, 1);  // nothing to do, no crash
    EXPECT_EQ(MB_SwapDWord(9, 1), 3);
    EXPECT_EQ(MB_SwapDWord(9, 0), 3);  // the range is tested before the code
    MB_SetWord(8, 0x0102);
    MB_SetWord(9, 0x0304);
    EXPECT_EQ(MB_SwapDWord(8, 2), 0);
    EXPECT_EQ(MB_GetWord(8), 0x0403);

    MB_SetWord(5, 0x1234);
    EXPECT_EQ(MB_SwapWord(5), 0);
    EXPECT_EQ(MB_GetWord(5), 0x3412);
}

TEST_F(Access, Strings) {
    const unsigned char ab[3] = {'A', 'B', 0};
    ASSERT_EQ(MB_SetBuff(20 - 10, 3, ab), 0);  // bytes 10..12
    // The size includes the terminator, so size 2 yields "A". The range test uses index plus size,
    // not the text length: 12 + 9 = 21 fails although a NUL sits at byte 12.
    struct Case {
        int k, size;
        const char *expect;  // null: no text
    } cases[] = {
        {10, 10, "AB"}, {10, 2, "A"}, {10, 1, ""},      {10, 0, nullptr}, {10, -1, nullptr},
        {11, 9, "B"},   {12, 8, ""},  {12, 9, nullptr}, {-1, 2, nullptr},
    };
    for (const auto &c : cases) {
        char dst[12];
        // The filler makes the byte just after the permitted size a sentinel. Sizes of successful
        // cases must stay below 12 for that check to remain inside the array.
        std::memset(dst, 'x', sizeof dst);
        char *r = MB_GetString(c.k, c.size, dst);
        if (c.expect == nullptr) {
            EXPECT_EQ(r, nullptr) << c.k << "/" << c.size;
            continue;
        }
        ASSERT_EQ(r, dst) << c.k << "/" << c.size;
        EXPECT_STREQ(dst, c.expect) << c.k << "/" << c.size;
        EXPECT_EQ(dst[c.size], 'x') << "wrote past its size";
    }
    // No NUL in reach: the text is cut to size - 1.
    MB_Set(0, 'Z', 20);
    char dst[6];
    ASSERT_EQ(MB_GetString(15, 5, dst), dst);
    EXPECT_STREQ(dst, "ZZZZ");
}

TEST_F(Access, StoreString) {
    char text[16];
    std::strcpy(text, "ABCDE");
    // A size below 1 gives its own code, 1, and leaves the caller's text uncut.
    EXPECT_EQ(MB_SetString(4, 0, text), 1);
    EXPECT_EQ(MB_SetString(4, -3, text), 1);
    EXPECT_STREQ(text, "ABCDE");

    MB_Set(0, 0xEE, 20);
    // Here the size counts characters without the terminator, unlike in MB_GetString: three
    // characters go to bytes 4 to 6 and the NUL to byte 7. The text must be writable.
    EXPECT_EQ(MB_SetString(4, 3, text), 0);
    EXPECT_STREQ(text, "ABC");  // cut in place
    unsigned char out[5];
    MB_GetBuff(4, 5, out);
    EXPECT_THAT(out, ElementsAre('A', 'B', 'C', 0, 0xEE));

    // The NUL of a text that ends at the last register goes to a spare byte.
    std::strcpy(text, "AB");
    // The actual length decides, not the size of 5: 18 + 2 = 20 just fits, whereas "ABC" below
    // would reach 21.
    EXPECT_EQ(MB_SetString(18, 5, text), 0);
    EXPECT_EQ(MB_GetWord(9), 'A' | 'B' << 8);
    EXPECT_EQ(getMBcptr(0)[20], 0);
    std::strcpy(text, "ABC");
    EXPECT_EQ(MB_SetString(18, 5, text), 3);
    EXPECT_EQ(MB_SetString(-1, 5, text), 3);
    EXPECT_EQ(MB_SetString(0, 5, nullptr), 3);
}
