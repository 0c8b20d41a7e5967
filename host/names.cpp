#include "names.hpp"

#include "mbserial.h"

namespace gw {

namespace {

struct CodeWords {
    int code;
    std::string_view words;
};

#define GW_CODE_WORDS(name, value, words) {(value), (words)},

constexpr CodeWords kParseErrors[] = {MB_COMMAND_PARSE_ERRORS(GW_CODE_WORDS)};
constexpr CodeWords kOpenResults[] = {MB_OPEN_RESULTS(GW_CODE_WORDS)};

#undef GW_CODE_WORDS

std::string_view wordsOf(std::span<const CodeWords> table, int code, std::string_view unknown) {
    for (const CodeWords &c : table)
        if (c.code == code) return c.words;
    return unknown;
}

}  // namespace

#define GW_CFG_BIT(name, value, words) {(value), (words)},
// The size must match the extern declaration: a longer list does not compile, a shorter one leaves
// zeroed entries at the end.
const CfgErrBit kCfgErrBits[14] = {MB_CONFIG_ERRORS(GW_CFG_BIT)};
#undef GW_CFG_BIT

std::string_view commandErrorText(int code) { return wordsOf(kParseErrors, code, ""); }

std::string_view openErrorText(int code) {
    // The success code has no words for an error message.
    return code == MB_OPEN_OK ? "unknown error" : wordsOf(kOpenResults, code, "unknown error");
}

}  // namespace gw
