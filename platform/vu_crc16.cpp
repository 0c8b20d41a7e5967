// Modbus CRC-16 (init 0xFFFF, reflected polynomial 0xA001, no final xor).
#include "vornutil.h"

#include <array>
#include <cstdint>

namespace {

constexpr std::array<uint16_t, 256> makeTable() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    t[i] = c;
  }
  return t;
}

constexpr auto kTable = makeTable();
static_assert(kTable[1] == 0xC0C1 && kTable[255] == 0x4040);

}  // namespace

extern "C" VU_API uint16_t CRC16(const unsigned char *buf, int len) {
  uint16_t crc = 0xFFFF;
  if (!buf) return crc;
  for (int i = 0; i < len; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kTable[(crc ^ buf[i]) & 0xFF]);
  return crc;
}
