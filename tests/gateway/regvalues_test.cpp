// Values spanning registers, given as register values so that a helper which
// copied the registers' memory would fail on a big-endian host.
#include <gtest/gtest.h>

#include <bit>

#include "base/regvalues.hpp"

namespace gw {
namespace {

TEST(RegValues, PairsLowRegisterFirst) {
    struct Case {
        uint16_t regs[2];
        uint32_t u32;
        float f;
    } cases[] = {
        {{0x0001, 0x0002}, 0x00020001u, std::bit_cast<float>(0x00020001u)},
        {{0x0000, 0x3F80}, 0x3F800000u, 1.0f},
        {{0xCCCD, 0x3DCC}, 0x3DCCCCCDu, 0.1f},
        {{0x0000, 0xC2F7}, 0xC2F70000u, -123.5f},
        {{0xFFFF, 0x7FFF}, 0x7FFFFFFFu, std::bit_cast<float>(0x7FFFFFFFu)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(u32FromRegs(c.regs), c.u32) << std::hex << c.u32;
        EXPECT_EQ(std::bit_cast<uint32_t>(floatFromRegs(c.regs)), std::bit_cast<uint32_t>(c.f)) << c.f;
        uint16_t out[2] = {};
        u32ToRegs(c.u32, out);
        EXPECT_EQ(out[0], c.regs[0]) << std::hex << c.u32;
        EXPECT_EQ(out[1], c.regs[1]) << std::hex << c.u32;
        uint16_t fout[2] = {};
        floatToRegs(c.f, fout);
        EXPECT_EQ(fout[0], c.regs[0]) << c.f;
        EXPECT_EQ(fout[1], c.regs[1]) << c.f;
    }
}

// Byte 2r is register r's low byte, whatever the host's order.
TEST(RegValues, BytesLowFirst) {
    const uint16_t regs[2] = {0x4241, 0x0043};
    const unsigned char want[4] = {'A', 'B', 'C', 0};
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(regByte(regs, i), want[i]) << i;
}

}  // namespace
}  // namespace gw
