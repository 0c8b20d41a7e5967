// Register database: scalar, block, string and swap access. Each call is one
// bounds check, one hold of the lock and one access or copy.
#include <cstring>

#include "internal/dblock.h"
#include "internal/mbdata.h"
#include "internal/swap.h"
#include "mbserial.h"

namespace {

using namespace mbs::db;

// The setters, the mask operations and the database swaps return these codes; the getters have no
// such channel and show a refusal as zero or a null pointer. kCut comes only from MB_SetString,
// for a maxLen of zero or less.
enum Result : int { kDone = 0, kCut = 1, kClosed = 2, kRange = 3 };

// `k` and `count` are in the caller's own unit (bits, bytes, registers, longs or doubles), while
// `offset` is always in bytes. The offset is worked out before the test of `k`, so it must not be
// used until that test has passed. A refusal returns T{}, which a caller cannot tell from a stored
// zero.
template <class T>
T readAt(int k, int count, int offset) noexcept {
    if (!isOpen() || !inView(k, count)) return T{};
    mbs::DbLock lock;
    return load<T>(store.data + offset);
}

// Only the live table is written. The shadow copy in store.last keeps its old value, which is how
// the change functions such as MBChanged come to see the new one.
template <class T>
int writeAt(int k, int count, int offset, T value) noexcept {
    if (!isOpen()) return kClosed;
    if (!inView(k, count)) return kRange;
    mbs::DbLock lock;
    put<T>(store.data + offset, value);
    return kDone;
}

// One read-modify-write of the element at `offset` inside one lock hold.
template <class T, class Op>
int modifyAt(int k, int count, int offset, Op op) noexcept {
    if (!isOpen()) return kClosed;
    if (!inView(k, count)) return kRange;
    mbs::DbLock lock;
    unsigned char *p = store.data + offset;
    // The operators work on promoted integers, so an op that inverts its mask can return bits
    // above the element's width; the cast drops them before the store.
    put<T>(p, static_cast<T>(op(load<T>(p))));
    return kDone;
}

template <class Op>
int modifyByte(int k, Op op) noexcept {
    return modifyAt<unsigned char>(k, byteCount(), k, op);
}

template <class Op>
int modifyBit(int k, Op op) noexcept {
    // Bits are numbered through the registers, 16 to each, with bit 0 the lowest. For k = 35 the
    // register is 35 >> 4 = 2 and the mask is 1 << 3 = 0x0008.
    const auto mask = static_cast<uint16_t>(1u << (k & 15));
    return modifyAt<uint16_t>(k, bitCount(), wordAt(k >> 4), [&](uint16_t w) { return op(w, mask); });
}

// Destination byte 2j takes source byte 2j+1 and the other way round; an odd
// last byte of the destination is left alone.
void swappedCopy(unsigned char *dst, const unsigned char *src, int count) noexcept {
    for (int j = 0; j + 1 < count; j += 2) {
        // Holding the first byte of the pair lets the exchange also work when dst and src are the
        // same buffer. With count = 5, bytes 0 to 3 are exchanged in pairs and dst[4] is not
        // written.
        const unsigned char a = src[j];
        dst[j] = src[j + 1];
        dst[j + 1] = a;
    }
}

void copyBlock(unsigned char *dst, const unsigned char *src, int count, bool swap) noexcept {
    // Returning here keeps a negative count from turning into a huge size_t, and keeps memcpy from
    // being given a null pointer for an empty copy.
    if (count <= 0) return;
    if (swap)
        swappedCopy(dst, src, count);
    else
        std::memcpy(dst, src, static_cast<size_t>(count));
}

unsigned char *readBlock(int k, int count, unsigned char *dst, bool swap) noexcept {
    if (!isOpen() || !blockInView(k, count, byteCount())) return nullptr;
    // A null dst gets past this test when count is 0, and is then returned as it came, so that
    // result looks the same as a refusal.
    if (dst == nullptr && count > 0) return nullptr;
    mbs::DbLock lock;
    copyBlock(dst, store.data + k, count, swap);
    return dst;
}

int writeBlock(int k, int count, const unsigned char *src, bool swap) noexcept {
    if (!isOpen()) return kClosed;
    if (!blockInView(k, count, byteCount())) return kRange;
    if (src == nullptr && count > 0) return kRange;
    mbs::DbLock lock;
    copyBlock(store.data + k, src, count, swap);
    return kDone;
}

}  // namespace

// ---- scalars -------------------------------------------------------------------

extern "C" MBS_API uint16_t MB_GetWord(int k) { return readAt<uint16_t>(k, wordCount(), wordAt(k)); }

extern "C" MBS_API uint16_t getMBint(int k) { return readAt<uint16_t>(k, wordCount(), wordAt(k)); }

extern "C" MBS_API unsigned char MB_GetByte(int k) { return readAt<unsigned char>(k, byteCount(), k); }

extern "C" MBS_API int MB_GetBit(int k) {
    // A refused read gives w = 0, so a closed table or a bad index reads as a clear bit.
    const uint16_t w = readAt<uint16_t>(k, bitCount(), wordAt(k >> 4));
    return (w >> (k & 15)) & 1;
}

extern "C" MBS_API int32_t MB_GetLong(int k) { return readAt<int32_t>(k, longCount(), longAt(k)); }

extern "C" MBS_API float MB_GetFloat(int k) { return readAt<float>(k, longCount(), longAt(k)); }

extern "C" MBS_API double MB_GetDFloat(int k) { return readAt<double>(k, doubleCount(), doubleAt(k)); }

extern "C" MBS_API int MB_SetWord(int k, int value) {
    // Only the low 16 bits are kept: 65537 stores 1 and -1 stores 65535.
    return writeAt<uint16_t>(k, wordCount(), wordAt(k), static_cast<uint16_t>(value));
}

// Where andMask has a 1 the register keeps its bit; where it has a 0 the bit comes from orMask.
// With w = 0x1234, andMask = 0xFF00 and orMask = 0x0056 the result is 0x1200 | 0x0056 = 0x1256.
int mbs::db::maskWord(int r, uint16_t andMask, uint16_t orMask) noexcept {
    return modifyAt<uint16_t>(r, wordCount(), wordAt(r),
                              [=](uint16_t w) { return (w & andMask) | (orMask & ~andMask); });
}

extern "C" MBS_API int MB_SetByte(int k, int value) {
    return writeAt<unsigned char>(k, byteCount(), k, static_cast<unsigned char>(value));
}

extern "C" MBS_API int MB_SetBit(int k) {
    return modifyBit(k, [](uint16_t w, uint16_t m) { return w | m; });
}

extern "C" MBS_API int MB_ClearBit(int k) {
    return modifyBit(k, [](uint16_t w, uint16_t m) { return w & ~m; });
}

extern "C" MBS_API int MB_SetLong(int k, int32_t value) { return writeAt<int32_t>(k, longCount(), longAt(k), value); }

extern "C" MBS_API int MB_SetFloat(int k, float value) { return writeAt<float>(k, longCount(), longAt(k), value); }

extern "C" MBS_API int MB_SetDFloat(int k, double value) {
    return writeAt<double>(k, doubleCount(), doubleAt(k), value);
}

extern "C" MBS_API int MB_AND_Byte(int k, int mask) {
    return modifyByte(k, [mask](unsigned b) { return b & mask; });
}

extern "C" MBS_API int MB_OR_Byte(int k, int mask) {
    return modifyByte(k, [mask](unsigned b) { return b | mask; });
}

extern "C" MBS_API int MB_XOR_Byte(int k, int mask) {
    return modifyByte(k, [mask](unsigned b) { return b ^ mask; });
}

// Clears the bits that are set in mask: 0x0F with mask 0x3C becomes 0x0F & 0xC3 = 0x03.
extern "C" MBS_API int MB_NAND_Byte(int k, int mask) {
    return modifyByte(k, [mask](unsigned b) { return b & ~mask; });
}

// Sets the bits that are clear in mask: 0x0F with mask 0x3C becomes 0x0F | 0xC3 = 0xCF.
extern "C" MBS_API int MB_NOR_Byte(int k, int mask) {
    return modifyByte(k, [mask](unsigned b) { return b | ~mask; });
}

// Flips the bits that are clear in mask: 0x0F with mask 0x3C becomes 0x0F ^ 0xC3 = 0xCC.
extern "C" MBS_API int MB_NXOR_Byte(int k, int mask) {
    return modifyByte(k, [mask](unsigned b) { return b ^ ~mask; });
}

extern "C" MBS_API int MB_Set(int k, int fill, int count) {
    if (!isOpen()) return kClosed;
    if (!blockInView(k, count, byteCount())) return kRange;
    mbs::DbLock lock;
    std::memset(store.data + k, fill & 0xFF, static_cast<size_t>(count));
    // Filling the shadow copy with the same bytes, in the same lock hold, means the change
    // functions do not report this fill as a change.
    std::memset(store.last + k, fill & 0xFF, static_cast<size_t>(count));
    return kDone;
}

extern "C" MBS_API int MB_Zero(void) {
    if (!isOpen()) return kClosed;
    mbs::DbLock lock;
    std::memset(store.data, 0, static_cast<size_t>(byteCount()));
    std::memset(store.last, 0, static_cast<size_t>(byteCount()));
    return kDone;
}

// ---- blocks ----------------------------------------------------------------------

extern "C" MBS_API unsigned char *MB_GetBuff(int k, int count, unsigned char *dst) {
    return readBlock(k, count, dst, false);
}

extern "C" MBS_API int MB_SetBuff(int k, int count, const unsigned char *src) {
    return writeBlock(k, count, src, false);
}

extern "C" MBS_API unsigned char *MB_GetBuffEx(int k, int count, unsigned char *dst, int swap) {
    // Only the value 1 asks for the byte exchange; any other value, nonzero ones included, gives a
    // plain copy.
    return readBlock(k, count, dst, swap == 1);
}

extern "C" MBS_API int MB_SetBuffEx(int k, int count, const unsigned char *src, int swap) {
    return writeBlock(k, count, src, swap == 1);
}

// Registers in host order: the table's bytes as they are on a little-endian
// host, each register's two exchanged on a big-endian one.
extern "C" MBS_API unsigned char *MB_GetRegs(int r, int count, unsigned char *dst) {
    if (!blockInView(r, count, wordCount())) return nullptr;
    return readBlock(wordAt(r), 2 * count, dst, !mbs::le::kNative);
}

extern "C" MBS_API int MB_SetRegs(int r, int count, const unsigned char *src) {
    if (!isOpen()) return kClosed;
    // The count is tested in registers before it is doubled into bytes for writeBlock.
    if (!blockInView(r, count, wordCount())) return kRange;
    return writeBlock(wordAt(r), 2 * count, src, !mbs::le::kNative);
}

// ---- strings -----------------------------------------------------------------------

extern "C" MBS_API char *MB_GetString(int k, int size, char *dst) {
    // All `size` bytes must lie inside the table, even when the string stored there ends much
    // sooner.
    if (!isOpen() || size <= 0 || dst == nullptr || !blockInView(k, size, byteCount())) return nullptr;
    mbs::DbLock lock;
    const unsigned char *src = store.data + k;
    const auto *nul = static_cast<const unsigned char *>(std::memchr(src, 0, static_cast<size_t>(size)));
    int len = nul != nullptr ? static_cast<int>(nul - src) : size;
    // The terminator needs one of the `size` bytes of dst. With size = 4 and "ABCD" in the table,
    // len drops from 4 to 3 and the caller gets "ABC".
    if (len >= size) len = size - 1;
    std::memcpy(dst, src, static_cast<size_t>(len));
    dst[len] = '\0';
    return dst;
}

// The terminating NUL may land in the first spare byte after the table: the
// range test covers the characters only.
extern "C" MBS_API int MB_SetString(int k, int maxLen, char *text) {
    if (!isOpen()) return kClosed;
    if (maxLen <= 0) return kCut;
    if (text == nullptr) return kRange;
    const auto limit = static_cast<size_t>(maxLen);
    const size_t len = strnlen(text, limit);
    // This cuts the caller's own buffer, so text must be writable and have room for maxLen + 1
    // characters. With "HELLO" and maxLen = 3, text becomes "HEL" and the call still goes on to
    // return kDone. The cut happens before the range test, so it stays even if kRange follows.
    if (len == limit) text[limit] = '\0';
    // The sum is made in long long because a large k plus the length could overflow an int.
    if (k < 0 || static_cast<long long>(k) + static_cast<long long>(len) > byteCount()) return kRange;
    mbs::DbLock lock;
    std::memcpy(store.data + k, text, len + 1);
    return kDone;
}

// ---- swaps ---------------------------------------------------------------------------

extern "C" MBS_API int MB_SwapWord(int r) { return modifyAt<uint16_t>(r, wordCount(), wordAt(r), mbs::byteSwapped); }

extern "C" MBS_API int MB_SwapDWord(int r, int code) {
    if (!isOpen()) return kClosed;
    // The pair takes registers r and r + 1, so the last register cannot start one.
    if (!inView(r, wordCount() - 1)) return kRange;
    if (code < 1 || code > 3) return kDone;
    mbs::DbLock lock;
    unsigned char *p = store.data + wordAt(r);
    uint16_t lo = load<uint16_t>(p);
    uint16_t hi = load<uint16_t>(p + 2);
    mbs::reorderPair(lo, hi, static_cast<unsigned>(code));
    put(p, lo), put(p + 2, hi);
    return kDone;
}

// Works in place on the caller's array and touches neither the table nor the lock. Code 0 is
// passed on here, while MB_SwapDWord returns before reordering for it.
extern "C" MBS_API void MB_ReorderRegs(uint16_t *regs, int count, int code) {
    if (regs == nullptr || count <= 0 || code < 0 || code > 3) return;
    mbs::reorderRegisters(std::span(regs, static_cast<size_t>(count)), static_cast<unsigned>(code));
}
