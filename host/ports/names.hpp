// Words for the codes the library leaves in a port record, for --check, the
// start-up messages and the console. Every family comes from its list in
// mbserial_codes.h: the words live there once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace gw {

struct CfgErrBit {
    uint16_t bit;
    std::string_view keys;
};

// The configuration error bits of a port record, each with its key(s).
extern const CfgErrBit kCfgErrBits[15];

// The meaning of a command-line parse code (-40..-46); "" for others.
std::string_view commandErrorText(int code);

// The meaning of an MB_Open result code.
std::string_view openErrorText(int code);

// Each of these: the words of a code, "" for a value outside the family.
std::string_view portErrorText(int code);               // curErr, lastErr
std::string_view slaveStatusText(int status);           // slaveStatus[node]
std::string_view stateText(int type, int state);        // state of a master (type 0) or slave port
std::string_view comStateText(int type, int comState);  // comState likewise
std::string_view cfgErrText(uint16_t bit);              // one cfgErr bit: its key(s)

// A cmdErrList entry (read as int16_t): the library's own codes, the parse
// codes and the slave's exception codes 1..252 ("exception: ...").
std::string commandListErrorText(int code);

}  // namespace gw
