// Register database: change detection against the process's shadow copy.
// Report operations record a change they see; mark operations make an
// unchanged element count as changed. Floats compare as IEEE-754 values, so
// +0.0 equals -0.0 and a NaN is never equal to anything.
#include <bit>
#include <cmath>

#include "internal/dblock.h"
#include "internal/mbdata.h"
#include "mbserial.h"

namespace {

using namespace mbs::db;

// T is how the element compares, Raw how its bits are moved: the shadow gets
// the live bits exactly, NaN payloads and signs included.
template <class T, class Raw = T>
bool same(Raw a, Raw b) noexcept {
    return std::bit_cast<T>(a) == std::bit_cast<T>(b);
}

template <class T, class Raw = T>
int report(int k, int count, int offset) noexcept {
    if (!isOpen() || !inView(k, count)) return 0;
    mbs::DbLock lock;
    const Raw live = load<Raw>(store.data + offset);
    if (same<T>(live, load<Raw>(store.last + offset))) return 0;
    put<Raw>(store.last + offset, live);
    return 1;
}

template <class T, class Raw, class Bump>
int mark(int k, int count, int offset, Bump bump) noexcept {
    if (!isOpen() || !inView(k, count)) return 0;
    mbs::DbLock lock;
    const Raw live = load<Raw>(store.data + offset);
    const Raw shadow = load<Raw>(store.last + offset);
    if (!same<T>(live, shadow)) return 0;
    put<Raw>(store.last + offset, bump(live, shadow));
    return 1;
}

// live + 1.0, or for magnitudes where adding 1.0 changes nothing (large
// values, infinities) the neighbour towards zero, so the mark always takes.
template <class F, class Raw>
Raw bumpedFloat(Raw live, Raw) noexcept {
    const F value = std::bit_cast<F>(live);
    F next = value + F(1);
    if (next == value) next = std::nextafter(value, F(0));
    return std::bit_cast<Raw>(next);
}

int bitOffset(int k) noexcept { return wordAt(k >> 4); }
uint16_t bitMask(int k) noexcept { return static_cast<uint16_t>(1u << (k & 15)); }

}  // namespace

extern "C" MBS_API int MBChanged(int k) { return report<uint16_t>(k, wordCount(), wordAt(k)); }

extern "C" MBS_API int MBByteChanged(int k) { return report<unsigned char>(k, byteCount(), k); }

extern "C" MBS_API int MBLongChanged(int k) { return report<uint32_t>(k, longCount(), longAt(k)); }

extern "C" MBS_API int MBFloatChanged(int k) { return report<float, uint32_t>(k, longCount(), longAt(k)); }

extern "C" MBS_API int MBDoubleChanged(int k) { return report<double, uint64_t>(k, doubleCount(), doubleAt(k)); }

// Only the selected bit of the shadow register follows the live one.
extern "C" MBS_API int MBBitChanged(int k) {
    if (!isOpen() || !inView(k, bitCount())) return 0;
    mbs::DbLock lock;
    const int offset = bitOffset(k);
    const uint16_t mask = bitMask(k);
    const uint16_t shadow = load<uint16_t>(store.last + offset);
    if (((load<uint16_t>(store.data + offset) ^ shadow) & mask) == 0) return 0;
    put<uint16_t>(store.last + offset, static_cast<uint16_t>(shadow ^ mask));
    return 1;
}

extern "C" MBS_API int MBChangeLast(int k) {
    return mark<uint16_t, uint16_t>(k, wordCount(), wordAt(k),
                                    [](uint16_t, uint16_t s) { return static_cast<uint16_t>(s + 1); });
}

extern "C" MBS_API int MBByteChangeLast(int k) {
    return mark<unsigned char, unsigned char>(
        k, byteCount(), k, [](unsigned char, unsigned char s) { return static_cast<unsigned char>(s + 1); });
}

extern "C" MBS_API int MBLongChangeLast(int k) {
    return mark<uint32_t, uint32_t>(k, longCount(), longAt(k), [](uint32_t live, uint32_t) { return live + 1u; });
}

extern "C" MBS_API int MBFloatChangeLast(int k) {
    return mark<float, uint32_t>(k, longCount(), longAt(k), bumpedFloat<float, uint32_t>);
}

extern "C" MBS_API int MBDoubleChangeLast(int k) {
    return mark<double, uint64_t>(k, doubleCount(), doubleAt(k), bumpedFloat<double, uint64_t>);
}

extern "C" MBS_API void MBBitChangeLast(int k) {
    if (!isOpen() || !inView(k, bitCount())) return;
    mbs::DbLock lock;
    const int offset = bitOffset(k);
    const uint16_t mask = bitMask(k);
    const uint16_t shadow = load<uint16_t>(store.last + offset);
    if (((load<uint16_t>(store.data + offset) ^ shadow) & mask) != 0) return;
    put<uint16_t>(store.last + offset, static_cast<uint16_t>(shadow ^ mask));
}
