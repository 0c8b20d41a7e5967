// Frame builders for engine tests: RTU frames sealed with their CRC and the
// same frames as Modbus ASCII text.
#ifndef MBS_TESTS_ENGINE_FRAMES_H
#define MBS_TESTS_ENGINE_FRAMES_H

#include "vornutil.h"

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace frames {

using Bytes = std::vector<unsigned char>;

inline Bytes withCrc(Bytes f) {
    const uint16_t crc = CRC16(f.data(), static_cast<int>(f.size()));
    f.push_back(static_cast<unsigned char>(crc & 0xFF));
    f.push_back(static_cast<unsigned char>(crc >> 8));
    return f;
}

inline Bytes rtu(std::initializer_list<int> body) {
    Bytes f;
    for (int b : body) f.push_back(static_cast<unsigned char>(b));
    return withCrc(f);
}

// ASCII text of an RTU frame (its CRC left off, the LRC added).
inline std::string ascii(const Bytes &rtuFrame) {
    std::string s = ":";
    unsigned sum = 0;
    char hex[3];
    for (size_t i = 0; i + 2 < rtuFrame.size(); ++i) {
        std::snprintf(hex, sizeof hex, "%02X", rtuFrame[i]);
        s += hex;
        sum += rtuFrame[i];
    }
    std::snprintf(hex, sizeof hex, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return s + hex + "\r\n";
}

// The frame as it goes on a line of the given protocol (0 RTU, 1 ASCII).
inline Bytes onWire(int protocol, const Bytes &rtuFrame) {
    if (protocol == 0) return rtuFrame;
    const std::string s = ascii(rtuFrame);
    return Bytes(s.begin(), s.end());
}

// The same frame with its CRC (RTU) or its LRC (ASCII) wrong.
inline Bytes damageCheck(int protocol, Bytes wire) {
    if (protocol == 0) {
        wire.back() ^= 0x01;
    } else {
        unsigned char &digit = wire[wire.size() - 3];  // last LRC digit, before CR LF
        digit = digit == '0' ? '1' : '0';
    }
    return wire;
}

}  // namespace frames

#endif
