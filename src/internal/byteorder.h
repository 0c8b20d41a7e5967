// The register table's byte order: little-endian on every host. Byte 2r is
// the low-order byte of register r, a 32-bit value keeps its low 16 bits in
// the first register of its pair, a double its least significant 16 bits in
// the first of its four; so the table reads the same wherever it was written.
// On a little-endian host every function here is the plain copy it replaces.
#ifndef MBS_INTERNAL_BYTEORDER_H
#define MBS_INTERNAL_BYTEORDER_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mbs::le {

inline constexpr bool kNative = std::endian::native == std::endian::little;

template <std::size_t N>
struct UintOf;
template <>
struct UintOf<1> {
    using type = uint8_t;
};
template <>
struct UintOf<2> {
    using type = uint16_t;
};
template <>
struct UintOf<4> {
    using type = uint32_t;
};
template <>
struct UintOf<8> {
    using type = uint64_t;
};

constexpr uint8_t reversed(uint8_t v) noexcept { return v; }
constexpr uint16_t reversed(uint16_t v) noexcept { return __builtin_bswap16(v); }
constexpr uint32_t reversed(uint32_t v) noexcept { return __builtin_bswap32(v); }
constexpr uint64_t reversed(uint64_t v) noexcept { return __builtin_bswap64(v); }

// A value of T from the little-endian bytes at p.
template <class T>
inline T load(const unsigned char *p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (!kNative) {
        using U = typename UintOf<sizeof(T)>::type;
        v = std::bit_cast<T>(reversed(std::bit_cast<U>(v)));
    }
    return v;
}

// v as little-endian bytes at p.
template <class T>
inline void store(unsigned char *p, T v) noexcept {
    if constexpr (!kNative) {
        using U = typename UintOf<sizeof(T)>::type;
        v = std::bit_cast<T>(reversed(std::bit_cast<U>(v)));
    }
    std::memcpy(p, &v, sizeof v);
}

}  // namespace mbs::le

#endif
