// Modbus CRC-16 (init 0xFFFF, reflected polynomial 0xA001, no final xor).
//
// Slicing by eight: table k holds the effect of a byte followed by k zero
// bytes, so eight bytes cost eight independent look-ups instead of a chain
// of eight dependent ones.
#include "vornutil.h"

#include <array>
#include <cstdint>

namespace {

constexpr int kSlices = 8;
using Table = std::array<std::array<uint16_t, 256>, kSlices>;

constexpr Table makeTables() {
    Table t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int b = 0; b < 8; ++b)
            c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
        t[0][i] = c;
    }
    for (int k = 1; k < kSlices; ++k)
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t prev = t[k - 1][i];
            t[k][i] = static_cast<uint16_t>((prev >> 8) ^ t[0][prev & 0xFF]);
        }
    return t;
}

constexpr Table kTables = makeTables();
static_assert(kTables[0][1] == 0xC0C1 && kTables[0][255] == 0x4040);

}  // namespace

extern "C" VU_API uint16_t CRC16(const unsigned char *buf, int len) {
    uint32_t crc = 0xFFFF;
    if (!buf || len <= 0) return static_cast<uint16_t>(crc);
    const unsigned char *p = buf;
    const unsigned char *end = buf + len;
    for (; end - p >= kSlices; p += kSlices) {
        const uint32_t x = crc ^ (p[0] | static_cast<uint32_t>(p[1]) << 8);
        crc = kTables[7][x & 0xFF] ^ kTables[6][x >> 8] ^ kTables[5][p[2]] ^ kTables[4][p[3]] ^ kTables[3][p[4]] ^
              kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
    }
    for (; p < end; ++p) crc = (crc >> 8) ^ kTables[0][(crc ^ *p) & 0xFF];
    return static_cast<uint16_t>(crc);
}
