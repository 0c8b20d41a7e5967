/*
 * Looks up the words for numeric codes in constant tables, one for each family of codes. The
 * tables are expanded from the MB_ list macros, so a number and its words cannot drift apart
 * between here and the library. The text functions pick a table, by port type where masters and
 * slaves differ, and wordsOf() scans it.
 */
#include "ports/names.hpp"

#include "mbserial.h"

namespace gw {

namespace {

struct CodeWords {
    int code;
    std::string_view words;
};

// Each list macro applies this to its entries; the name is dropped, and the trailing comma
// separates one initializer from the next.
#define GW_CODE_WORDS(name, value, words) {(value), (words)},

constexpr CodeWords kParseErrors[] = {MB_COMMAND_PARSE_ERRORS(GW_CODE_WORDS)};
constexpr CodeWords kOpenResults[] = {MB_OPEN_RESULTS(GW_CODE_WORDS)};
constexpr CodeWords kPortErrors[] = {MB_PORT_ERRORS(GW_CODE_WORDS)};
constexpr CodeWords kSlaveStatuses[] = {MB_SLAVE_STATUSES(GW_CODE_WORDS)};
constexpr CodeWords kCommandErrors[] = {MB_COMMAND_ERRORS(GW_CODE_WORDS)};
constexpr CodeWords kExceptions[] = {MB_EXCEPTION_CODES(GW_CODE_WORDS)};
constexpr CodeWords kMasterStates[] = {MB_MASTER_STATES(GW_CODE_WORDS)};
constexpr CodeWords kSlaveStates[] = {MB_SLAVE_STATES(GW_CODE_WORDS)};
constexpr CodeWords kMasterComStates[] = {MB_MASTER_COM_STATES(GW_CODE_WORDS)};
constexpr CodeWords kSlaveComStates[] = {MB_SLAVE_COM_STATES(GW_CODE_WORDS)};

#undef GW_CODE_WORDS

std::string_view wordsOf(std::span<const CodeWords> table, int code, std::string_view unknown = "") {
    for (const CodeWords &c : table)
        if (c.code == code) return c.words;
    return unknown;
}

// Exception codes as the slave sends them; 253..255 are the library's own.
constexpr int kLastException = 252;

}  // namespace

#define GW_CFG_BIT(name, value, words) {(value), (words)},
// The fixed size makes a list of more than 15 entries fail to compile; a shorter one would leave
// zeroed entries at the end.
const CfgErrBit kCfgErrBits[15] = {MB_CONFIG_ERRORS(GW_CFG_BIT)};
#undef GW_CFG_BIT

std::string_view commandErrorText(int code) { return wordsOf(kParseErrors, code); }

std::string_view openErrorText(int code) {
    // The success code has no words for an error message.
    return code == MB_OPEN_OK ? "unknown error" : wordsOf(kOpenResults, code, "unknown error");
}

std::string_view portErrorText(int code) { return wordsOf(kPortErrors, code); }
std::string_view slaveStatusText(int status) { return wordsOf(kSlaveStatuses, status); }

std::string_view stateText(int type, int state) {
    return type == 0 ? wordsOf(kMasterStates, state) : wordsOf(kSlaveStates, state);
}

std::string_view comStateText(int type, int comState) {
    return type == 0 ? wordsOf(kMasterComStates, comState) : wordsOf(kSlaveComStates, comState);
}

std::string_view cfgErrText(uint16_t bit) {
    // Compares for equality, not by mask, so a caller with several bits set asks for them one at a
    // time.
    for (const CfgErrBit &b : kCfgErrBits)
        if (b.bit == bit) return b.keys;
    return "";
}

std::string commandListErrorText(int code) {
    // The range is tested first, so 1..252 never reaches the other tables. A code in it that the
    // list lacks reads "exception: the slave's own code".
    if (code >= 1 && code <= kLastException)
        return "exception: " + std::string(wordsOf(kExceptions, code, "the slave's own code"));
    // An empty result here means the code is not a command error, and the parse errors are tried
    // last; a code unknown to both gives "".
    if (std::string_view w = wordsOf(kCommandErrors, code); !w.empty()) return std::string(w);
    return std::string(wordsOf(kParseErrors, code));
}

}  // namespace gw
