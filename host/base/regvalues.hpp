// Values the host reads from and writes to registers, composed from the
// registers' values and never from their bytes in memory, so that they come
// out alike on every host: a 32-bit value keeps its low 16 bits in the first
// register of its pair, and byte 2r of the table is register r's low byte.
#pragma once

#include <bit>
#include <cstdint>

namespace gw {

constexpr uint32_t u32FromRegs(const uint16_t *regs) {
    return static_cast<uint32_t>(regs[0]) | static_cast<uint32_t>(regs[1]) << 16;
}

constexpr void u32ToRegs(uint32_t v, uint16_t *regs) {
    regs[0] = static_cast<uint16_t>(v);
    regs[1] = static_cast<uint16_t>(v >> 16);
}

constexpr float floatFromRegs(const uint16_t *regs) { return std::bit_cast<float>(u32FromRegs(regs)); }

constexpr void floatToRegs(float f, uint16_t *regs) { u32ToRegs(std::bit_cast<uint32_t>(f), regs); }

// Byte i of a register block as the table holds it: even i the low byte.
constexpr unsigned char regByte(const uint16_t *regs, unsigned i) {
    return static_cast<unsigned char>(regs[i / 2] >> (i % 2 ? 8 : 0));
}

}  // namespace gw
