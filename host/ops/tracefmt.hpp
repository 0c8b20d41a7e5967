// One trace line: "<stamp> <port> <dir> <hex bytes>\n"; the stamp is
// "<seconds>.<microseconds>" since the epoch, or local time
// "YYYY-MM-DD HH:MM:SS.<microseconds>" with --trace=local.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace gw {

enum class TraceStamp { Epoch, Local };

// Renders the line into out (cut to its size, NUL-terminated); returns its
// length.
size_t formatTrace(std::span<char> out, int64_t epochUs, std::string_view port, char dir,
                   std::span<const uint8_t> bytes, TraceStamp stamp = TraceStamp::Epoch);

// "<stamp> <port> <what>\n": a connection opened or closed, a timeout.
size_t formatEvent(std::span<char> out, int64_t epochUs, std::string_view port, std::string_view what,
                   TraceStamp stamp = TraceStamp::Epoch);

// "<seconds>.<microseconds> trace: <count> line(s) dropped\n": told before
// the first line that fits after some did not.
size_t formatDropped(std::span<char> out, int64_t epochUs, uint64_t count, TraceStamp stamp = TraceStamp::Epoch);

}  // namespace gw
