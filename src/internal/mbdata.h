// Private state of the register database, shared by its source files.
//
// The live table and the shadow copy are each one allocation viewed as bytes,
// words, longs, floats and doubles, in little-endian order on every host.
// Every typed access goes through memcpy of a fixed size on a naturally
// aligned address, which the compiler emits as a single load or store (and a
// byte reversal on a big-endian host), so no view relies on type punning
// through pointers and a reader holding the lock never sees a value half
// written.
#ifndef MBS_INTERNAL_MBDATA_H
#define MBS_INTERNAL_MBDATA_H

#include <cstdint>
#include <cstring>

#include "internal/byteorder.h"

namespace mbs::db {

inline constexpr unsigned maxRegisters = 32000;
inline constexpr unsigned spareRegisters = 8;

struct Store {
    unsigned char *data = nullptr;  // live table; null while closed
    unsigned char *last = nullptr;  // shadow copy, process memory
    uint16_t regs = 0;              // registers in the table
    bool shared = false;            // table is an attached segment, not heap
};

extern Store store;

inline bool isOpen() noexcept { return store.data != nullptr; }

// Element counts of each view.
inline int byteCount() noexcept { return 2 * store.regs; }
inline int wordCount() noexcept { return store.regs; }
inline int longCount() noexcept { return store.regs / 2; }
inline int doubleCount() noexcept { return store.regs / 4; }
inline int bitCount() noexcept { return 16 * store.regs; }

inline bool inView(int k, int count) noexcept { return k >= 0 && k < count; }

// A block [k, k + c) within a view of `count` elements, free of overflow.
inline bool blockInView(int k, int c, int count) noexcept {
    return k >= 0 && c >= 0 && static_cast<long long>(k) + c <= count;
}

// Elements of the table, little-endian whatever the host (byteorder.h).
template <class T>
inline T load(const unsigned char *p) noexcept {
    return mbs::le::load<T>(p);
}

template <class T>
inline void put(unsigned char *p, T v) noexcept {
    mbs::le::store<T>(p, v);
}

// Byte offsets of element k of each view. Callers compute them before the
// range check, so they wrap in unsigned arithmetic for any k instead of
// overflowing; the value is only used once k is known to be in range.
inline constexpr int scaled(int k, unsigned f) { return static_cast<int>(static_cast<unsigned>(k) * f); }
inline constexpr int wordAt(int k) { return scaled(k, 2); }
inline constexpr int longAt(int k) { return scaled(k, 4); }
inline constexpr int doubleAt(int k) { return scaled(k, 8); }

// Register r becomes (r & andMask) | (orMask & ~andMask), read and written in
// one hold of the lock, so concurrent maskers of one register keep each
// other's bits. 0 when done; 2 with no table open, 3 for r outside it.
int maskWord(int r, uint16_t andMask, uint16_t orMask) noexcept;

}  // namespace mbs::db

#endif
