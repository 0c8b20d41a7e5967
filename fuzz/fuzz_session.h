// The host's fuzz targets feed a TCP session as the worker's socket reads
// do: as much as its input has room for, never more.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>

#include "fuzz_support.h"
#include "listeners/mbap.hpp"

// Moves what the session's input takes from the front of left into it;
// false when the input is full (the reader pauses until the output drains).
inline bool feed(gw::TcpSession &session, std::span<const uint8_t> &left) {
    const auto space = session.readSpace();
    FUZZ_CHECK(space.size() <= gw::TcpSession::kInSize - session.buffered());
    if (space.empty()) return false;
    const std::size_t n = std::min(space.size(), left.size());
    std::memcpy(space.data(), left.data(), n);
    session.received(n);
    left = left.subspan(n);
    return true;
}
