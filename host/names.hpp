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

// The meaning of a port's state and comState (type 0 master, 1 slave); ""
// for a value outside the lists.
std::string_view portStateText(int type, int state);
std::string_view comStateText(int type, int comState);
// The meaning of a curErr or lastErr value.
std::string_view portErrorText(int code);
// The meaning of a cmdErrList entry (as stored, 16 bits): the command
// error codes, the parser's codes, or "exception" for a slave's code.
std::string_view commandResultText(uint16_t stored);
// The meaning of a master's slaveStatus entry.
std::string_view slaveStatusText(int status);

}  // namespace gw
