// Words for the codes the library leaves in a port record, for --check and
// the start-up messages.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace gw {

struct CfgErrBit {
    uint16_t bit;
    std::string_view keys;
};

// The configuration error bits of a port record, each with its key(s).
extern const CfgErrBit kCfgErrBits[14];

// The meaning of a command-line parse code (-40..-46); "" for others.
std::string_view commandErrorText(int code);

// The meaning of an MB_Open result code.
std::string_view openErrorText(int code);

}  // namespace gw
