// One trace line: "<seconds>.<microseconds> <port> <dir> <hex bytes>\n".
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace gw {

// Renders the line into out (cut to its size, NUL-terminated); returns its
// length.
size_t formatTrace(std::span<char> out, int64_t epochUs, std::string_view port, char dir,
                   std::span<const uint8_t> bytes);

// "<seconds>.<microseconds> trace: <count> line(s) dropped\n": told before
// the first line that fits after some did not.
size_t formatDropped(std::span<char> out, int64_t epochUs, uint64_t count);

}  // namespace gw
