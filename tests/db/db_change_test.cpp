// Change detection against the shadow copy, float and NaN rules included.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "db_fixture.h"

using dbtest::ClosedDb;
using dbtest::OpenDb;

namespace {

// Pairs a change call with the first index its view rejects, in the view's own unit. Ten registers
// are 20 bytes, which makes 160 bits, 20 bytes, 10 words, 5 longs or floats, but just 2 doubles,
// since registers 8 and 9 cannot fill a third.
struct Op {
    const char *name;
    std::function<int(int)> call;
    int firstInvalid;  // with 10 registers
};

std::vector<Op> changeOps() {
    return {
        {"MBBitChanged", MBBitChanged, 160},
        {"MBChanged", MBChanged, 10},
        {"MBByteChanged", MBByteChanged, 20},
        {"MBLongChanged", MBLongChanged, 5},
        {"MBFloatChanged", MBFloatChanged, 5},
        {"MBDoubleChanged", MBDoubleChanged, 2},
        {"MBChangeLast", MBChangeLast, 10},
        {"MBByteChangeLast", MBByteChangeLast, 20},
        {"MBLongChangeLast", MBLongChangeLast, 5},
        {"MBFloatChangeLast", MBFloatChangeLast, 5},
        {"MBDoubleChangeLast", MBDoubleChangeLast, 2},
        {"MBBitChangeLast",
         [](int k) {
             // The wrapper supplies the 0 itself, so for this entry the checks on the result hold
             // by construction and only the comparison of shadow bytes tests the call.
             MBBitChangeLast(k);
             return 0;
         },
         160},
    };
}

// A value of the shadow copy, through the one view that exposes it; the
// table's order is little-endian on every host.
template <class T>
T shadowAt(int byteOffset) {
    // The offset counts bytes, so register r starts at 2 * r. Nothing checks it: the table must be
    // open and the value must end within it.
    const auto *p = reinterpret_cast<const unsigned char *>(getMBfptr(0)) + byteOffset;
    uint64_t bits = 0;
    // Runs from the highest byte down, so the byte at the lowest address ends up least
    // significant: bytes 21 00 give 0x0021.
    for (size_t i = sizeof(T); i-- > 0;) bits = bits << 8 | p[i];
    // bit_cast needs source and target of equal size, hence the narrowing to 32 bits for a float.
    if constexpr (sizeof(T) == 8)
        return std::bit_cast<T>(bits);
    else if constexpr (sizeof(T) == 4)
        return std::bit_cast<T>(static_cast<uint32_t>(bits));
    else
        return static_cast<T>(bits);
}

// Returns a copy, so a snapshot stays as it was when later calls change the shadow. The 20 is the
// fixture's 10 registers at 2 bytes each.
std::vector<unsigned char> shadowBytes() {
    auto *p = reinterpret_cast<unsigned char *>(getMBfptr(0));
    return {p, p + 20};
}

}  // namespace

using ClosedChange = ClosedDb;

TEST_F(ClosedChange, NothingIsReported) {
    // Index 0 is valid in every view of an open table, so the 0 returned here comes from the
    // module being closed.
    for (const auto &op : changeOps()) EXPECT_EQ(op.call(0), 0) << op.name;
}

using Change = OpenDb;

TEST_F(Change, OutsideTheViewNothingIsWritten) {
    MB_Set(0, 0x5A, 20);
    MB_Set(0, 0xA5, 20);  // live and shadow both 0xA5...
    // With live and shadow equal, a stray record would write the same bytes and go unnoticed; this
    // difference makes it visible.
    MB_SetWord(0, 1);     // ...one live change left unreported
    const auto before = shadowBytes();
    for (const auto &op : changeOps()) {
        EXPECT_EQ(op.call(op.firstInvalid), 0) << op.name;
        EXPECT_EQ(op.call(-1), 0) << op.name;
        // The extreme index catches a range check made after scaling: doubled in 32 bits,
        // INT32_MIN wraps to 0, which looks valid.
        EXPECT_EQ(op.call(INT32_MIN), 0) << op.name;
        EXPECT_EQ(shadowBytes(), before) << op.name;
    }
}

TEST_F(Change, NothingChangedAfterZero) {
    for (const auto &op : changeOps()) {
        // The marking calls are told apart by name and skipped, because they create a difference
        // where there is none.
        if (std::strstr(op.name, "Last") != nullptr) continue;
        for (int k = 0; k < op.firstInvalid; ++k) EXPECT_EQ(op.call(k), 0) << op.name << " " << k;
    }
}

TEST_F(Change, WriteIsReportedOnce) {
    ASSERT_EQ(MB_SetWord(5, 0x1234), 0);
    // Reporting also copies the live value into the shadow, which is why the next call returns 0.
    EXPECT_EQ(MBChanged(5), 1);
    EXPECT_EQ(MBChanged(5), 0);
    EXPECT_EQ(MBChanged(4), 0);
    ASSERT_EQ(MB_SetWord(5, 0x1234), 0);  // same value: no change
    EXPECT_EQ(MBChanged(5), 0);

    // The last element of each view.
    MB_SetWord(9, 0xFFFF);
    EXPECT_EQ(MBByteChanged(19), 1);
    EXPECT_EQ(MBBitChanged(159), 0);  // recorded by the byte view already
    MB_SetDFloat(1, 1.0);
    EXPECT_EQ(MBDoubleChanged(1), 1);
    // Long 4 covers registers 8 and 9. The byte view recorded just byte 19 of the 0xFFFF written
    // above, so byte 18 still differs.
    EXPECT_EQ(MBLongChanged(4), 1);
}

TEST_F(Change, MarkMakesTheNextReportSeeAChange) {
    // A mark adds one to a shadow element that equals the live one and returns 1; the live value
    // is not touched.
    EXPECT_EQ(MBChangeLast(2), 1);
    EXPECT_EQ(MBChanged(2), 1);
    EXPECT_EQ(MBChanged(2), 0);

    MB_SetWord(2, 7);
    const auto before = shadowBytes();
    EXPECT_EQ(MBChangeLast(2), 0);  // differs already: shadow kept
    EXPECT_EQ(shadowBytes(), before);
    EXPECT_EQ(MBChanged(2), 1);

    // MB_Set brings live and shadow to the same bytes, so the mark below starts from equality:
    // 0xFFFF + 1 wraps to 0 and still differs.
    MB_Set(0, 0xFF, 2);
    EXPECT_EQ(MBChangeLast(0), 1);
    EXPECT_EQ(shadowAt<uint16_t>(0), 0x0000);  // 16-bit wrap
    EXPECT_EQ(MBByteChangeLast(3), 1);
    EXPECT_EQ(MBByteChanged(3), 1);

    MB_Set(4, 0xFF, 1);
    EXPECT_EQ(MBByteChangeLast(4), 1);
    EXPECT_EQ(shadowAt<uint8_t>(4), 0x00);

    MB_SetLong(3, INT32_MAX);
    // Called to bring the shadow level with the live value; otherwise the mark would find a
    // difference and return 0.
    MBLongChanged(3);
    EXPECT_EQ(MBLongChangeLast(3), 1);
    EXPECT_EQ(shadowAt<uint32_t>(12), 0x80000000u);  // 32-bit wrap
    EXPECT_EQ(MBLongChanged(3), 1);
}

TEST_F(Change, BitReportTouchesOnlyItsBit) {
    MB_Set(6, 0, 2);
    MB_SetWord(3, 0x0001);
    MBChanged(3);
    // Register 3 holds bits 48 to 63, so bit 53 is its bit 5, mask 0x0020. Live becomes 0x0021
    // while the shadow stays 0x0001.
    MB_SetBit(53);
    EXPECT_EQ(MBBitChanged(48), 0);
    EXPECT_EQ(MBBitChanged(53), 1);
    EXPECT_EQ(shadowAt<uint16_t>(6), 0x0021);
    EXPECT_EQ(MBChanged(3), 0);

    // Only bit 5 follows: bit 6 stays unreported in the shadow.
    MB_SetWord(3, 0x0041);
    EXPECT_EQ(MBBitChanged(53), 1);  // cleared live
    EXPECT_EQ(shadowAt<uint16_t>(6), 0x0001);
    EXPECT_EQ(MBChanged(3), 1);

    // The shadow is 0x0041 after the word report; bit 49 is mask 0x0002, so the mark makes it
    // 0x0043. A second mark must not flip it back.
    MBBitChangeLast(49);
    EXPECT_EQ(shadowAt<uint16_t>(6), 0x0043);
    MBBitChangeLast(49);  // differs already
    EXPECT_EQ(shadowAt<uint16_t>(6), 0x0043);
    EXPECT_EQ(MBBitChanged(49), 1);
    EXPECT_EQ(MBBitChanged(49), 0);
}

TEST_F(Change, WiderViewsRecordTheirRegisters) {
    MB_SetWord(4, 9);
    // Long 2 spans registers 4 and 5, and double 1 spans registers 4 to 7, so one wide report
    // settles them all.
    EXPECT_EQ(MBLongChanged(2), 1);
    EXPECT_EQ(MBChanged(4), 0);
    MB_SetWord(7, 9);
    EXPECT_EQ(MBDoubleChanged(1), 1);
    EXPECT_EQ(MBByteChanged(15), 0);
}

TEST_F(Change, FloatEquality) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    MB_SetFloat(1, -0.0f);
    EXPECT_EQ(MBFloatChanged(1), 0);  // shadow holds +0.0
    EXPECT_EQ(MBLongChanged(1), 1);   // record the bits of -0.0
    MB_SetFloat(1, 0.0f);
    EXPECT_EQ(MBFloatChanged(1), 0);
    EXPECT_EQ(MBLongChanged(1), 1);  // the bits did change

    MB_SetFloat(1, nan);
    // NaN compares unequal even to itself, so each poll reports a change although the shadow
    // already holds the same bits.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(MBFloatChanged(1), 1) << i;
    EXPECT_EQ(MBLongChanged(1), 0);  // the shadow got the NaN's bits
    const auto before = shadowBytes();
    // For the same reason a NaN counts as differing already, and the mark leaves the shadow alone.
    EXPECT_EQ(MBFloatChangeLast(1), 0);
    EXPECT_EQ(shadowBytes(), before);

    // Double 0 overlaps float 1, which still holds the NaN; both copies of its 8 bytes are cleared
    // first.
    MB_Set(0, 0, 8);
    MB_SetDFloat(0, -0.0);
    EXPECT_EQ(MBDoubleChanged(0), 0);
    MB_SetDFloat(0, std::nan(""));
    EXPECT_EQ(MBDoubleChanged(0), 1);
    EXPECT_EQ(MBDoubleChanged(0), 1);
    EXPECT_EQ(MBDoubleChangeLast(0), 0);
}

TEST_F(Change, FloatMarksAddOne) {
    MB_SetFloat(3, 2.5f);
    MBFloatChanged(3);
    EXPECT_EQ(MBFloatChangeLast(3), 1);
    EXPECT_EQ(shadowAt<float>(12), 3.5f);
    // Only the shadow moved to 3.5; readers of the table still see 2.5.
    EXPECT_EQ(MB_GetFloat(3), 2.5f);
    EXPECT_EQ(MBFloatChanged(3), 1);
    EXPECT_EQ(MBFloatChanged(3), 0);

    MB_SetDFloat(1, 2.5);
    MBDoubleChanged(1);
    EXPECT_EQ(MBDoubleChangeLast(1), 1);
    EXPECT_EQ(shadowAt<double>(8), 3.5);
    EXPECT_EQ(MBDoubleChanged(1), 1);
}

// Where adding 1.0 leaves the value as it is, a mark still has to take.
TEST_F(Change, FloatMarksTakeWhereOneIsTooSmall) {
    // Neighbouring floats near 1e30 lie about 7.6e22 apart, so adding 1.0 rounds back to the same
    // value, and infinity plus one is infinity.
    const float floats[] = {1e30f, -1e30f, std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
    for (float v : floats) {
        MB_SetFloat(0, v);
        MBFloatChanged(0);
        EXPECT_EQ(MBFloatChangeLast(0), 1) << v;
        EXPECT_EQ(MBFloatChanged(0), 1) << v;
        // The report must also clear such a mark, leaving live and shadow equal again.
        EXPECT_EQ(MBFloatChanged(0), 0) << v;
    }
    const double doubles[] = {1e300, std::numeric_limits<double>::infinity()};
    for (double v : doubles) {
        MB_SetDFloat(1, v);
        MBDoubleChanged(1);
        EXPECT_EQ(MBDoubleChangeLast(1), 1) << v;
        EXPECT_EQ(MBDoubleChanged(1), 1) << v;
    }
}
