// Private to libvornutil: the number syntax shared by configuration values
// and record fields.
#ifndef VU_TEXT_H
#define VU_TEXT_H

#include <cstdint>

namespace vu {

struct Number {
    bool ok;          // digits were found and the value fits 32 bits
    int32_t value;    // valid when ok
    const char *end;  // first character after the number
};

// Optional sign, then decimal digits or 0x/0X and hex digits. Magnitudes up
// to 0xFFFFFFFF are taken modulo 2^32; anything larger is not a number.
Number parseNumber(const char *s) noexcept;

constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace vu

#endif
