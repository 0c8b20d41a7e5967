// RTU frames as the tests write them: bytes with the CRC appended.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "vornutil.h"

namespace rtut {

using Bytes = std::vector<uint8_t>;

inline Bytes rtu(Bytes body) {  // address and PDU; the CRC is appended
    const uint16_t crc = CRC16(body.data(), static_cast<int>(body.size()));
    body.push_back(static_cast<uint8_t>(crc));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return body;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace rtut
