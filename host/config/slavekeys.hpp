// A Modbus listener's slave keys as its section gives them: the offsets and
// the float range that map a request's addresses into the database.
#pragma once

#include <cstdint>

namespace gw {

struct SlaveKeys {
    char floatFlag = 'N';
    int16_t floatStart = 0, floatOffset = 0, outputOffset = 0, bitInOffset = 0, wordInOffset = 0, holdingOffset = 0;
};

}  // namespace gw
