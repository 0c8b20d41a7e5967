// CRC16 against a plain bit-by-bit loop over 256-byte frames, side by side.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "vornutil.h"

namespace {

// Times CRC16 and a bit-by-bit loop over the same 256-byte pattern, so their byte rates compare
// directly. Each benchmark builds its own copy of the frame, and the bit-by-bit one first checks
// that both methods agree, turning a mismatch into an error.
std::array<unsigned char, 256> frame() {
  std::array<unsigned char, 256> f{};
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<unsigned char>(i * 31 + 7);
  return f;
}

uint16_t bitwiseCrc(const unsigned char *p, int n) {
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < n; ++i) {
    crc ^= p[i];
    // Folds the polynomial in only when a 1 is shifted out: 0x0003 becomes 0x0001 ^ 0xA001, which
    // is 0xA000.
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

void BM_Crc16Table(benchmark::State &state) {
  auto f = frame();
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.data());
    benchmark::DoNotOptimize(CRC16(f.data(), static_cast<int>(f.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256);
}

void BM_Crc16Bitwise(benchmark::State &state) {
  auto f = frame();
  if (bitwiseCrc(f.data(), 256) != CRC16(f.data(), 256)) state.SkipWithError("CRCs differ");
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.data());
    benchmark::DoNotOptimize(bitwiseCrc(f.data(), static_cast<int>(f.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256);
}

}  // namespace

BENCHMARK(BM_Crc16Table);
BENCHMARK(BM_Crc16Bitwise);
