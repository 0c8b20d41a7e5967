// The master's float rule: which register commands, requests and answers carry
// 32-bit items of two registers each. The command table, the request builder,
// the response store and the answer's length all follow this one test, so a
// request never carries fewer registers than its command reads and watches.
//
// The slave address is the unsigned 16-bit number on the wire; floatStart is
// signed. (The slave side's server compares the address as signed, its own
// rule for its own range.)
#ifndef MBSERIAL_INTERNAL_FLOATRULE_H
#define MBSERIAL_INTERNAL_FLOATRULE_H

#include <cstdint>

namespace mbs {

constexpr bool floatAddress(uint16_t address, int16_t floatStart) noexcept { return int{address} >= int{floatStart}; }

// Anything but 'N' switches the rule on, as the configuration leaves it.
constexpr bool floatItems(char floatFlag, int16_t floatStart, uint16_t address) noexcept {
    return floatFlag != 'N' && floatAddress(address, floatStart);
}

}  // namespace mbs

#endif
