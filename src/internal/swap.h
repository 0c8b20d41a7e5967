// Swap codes: how the registers of a 32-bit value are ordered. Used alike by
// the command table, the master's response store, the data map and the
// database accessors, so a value swapped on its way out comes back the same.
//
//   0 as they stand
//   1 the two registers of each pair exchanged
//   2 the four bytes of each pair reversed (registers exchanged, bytes too)
//   3 the two bytes of each register exchanged
//
// A register without a partner (the last of an odd block) keeps its place:
// exchanging it with one outside the block would move a value that belongs to
// no one. Only the byte order within it is applied (codes 2 and 3).
#ifndef MBSERIAL_INTERNAL_SWAP_H
#define MBSERIAL_INTERNAL_SWAP_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace mbs {

constexpr uint16_t byteSwapped(uint16_t v) noexcept { return static_cast<uint16_t>(v << 8 | v >> 8); }

constexpr void reorderPair(uint16_t &a, uint16_t &b, unsigned swapCode) noexcept {
    switch (swapCode) {
    case 1:
        std::swap(a, b);
        break;
    case 2:
        std::swap(a, b);
        a = byteSwapped(a);
        b = byteSwapped(b);
        break;
    case 3:
        a = byteSwapped(a);
        b = byteSwapped(b);
        break;
    default:
        break;
    }
}

constexpr void reorderLone(uint16_t &a, unsigned swapCode) noexcept {
    if (swapCode == 2 || swapCode == 3) a = byteSwapped(a);
}

constexpr void reorderRegisters(std::span<uint16_t> regs, unsigned swapCode) noexcept {
    std::size_t k = 0;
    for (; k + 1 < regs.size(); k += 2) reorderPair(regs[k], regs[k + 1], swapCode);
    if (k < regs.size()) reorderLone(regs[k], swapCode);
}

}  // namespace mbs

#endif
