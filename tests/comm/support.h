// Helpers of the framing tests: frames written as hex, an independent CRC and
// LRC to seal them, and a database fixture.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mbserial.h"
#include "support/hex.h"

namespace commtest {

using Bytes = std::vector<uint8_t>;

using testhex::hex;
using testhex::toHex;

// Bitwise Modbus CRC, independent of the table-driven one under test.
inline uint16_t refCrc(const uint8_t *p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

// The frame written as hex, sealed with its CRC.
inline Bytes rtu(std::string_view body) {
    Bytes b = hex(body);
    uint16_t c = refCrc(b.data(), b.size());
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
    return b;
}

// ASCII text of an RTU frame (CRC dropped), with an independent LRC.
inline std::string asciiOf(const Bytes &rtuFrame, bool lower = false) {
    static const char *up = "0123456789ABCDEF";
    static const char *lo = "0123456789abcdef";
    const char *d = lower ? lo : up;
    std::string s = ":";
    uint8_t sum = 0;
    auto put = [&](uint8_t v) {
        s += d[v >> 4];
        s += d[v & 15];
    };
    for (size_t i = 0; i + 2 < rtuFrame.size(); ++i) {
        put(rtuFrame[i]);
        sum = static_cast<uint8_t>(sum + rtuFrame[i]);
    }
    put(static_cast<uint8_t>(-sum));
    s += "\r\n";
    return s;
}

inline Bytes bytesOf(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A process-local database large enough for the extended range.
class DbFixture {
public:
    static constexpr unsigned kRegs = 12000;
    void openDb() {
        useSharedMemory = 0;
        ASSERT_EQ(MB_Open(kRegs), 0);
        ASSERT_EQ(MB_Zero(), 0);
    }
    void closeDb() { MB_Close(); }
};

}  // namespace commtest
