#include "names.hpp"

namespace gw {

const CfgErrBit kCfgErrBits[14] = {
    {0x0001, "\"Enabled\""},
    {0x0002, "\"RS Interface\""},
    {0x0004, "\"Type\""},
    {0x0008, "\"Protocol\""},
    {0x0010, "\"Baud Rate\""},
    {0x0020, "\"Parity\""},
    {0x0040, "\"Data Bits\""},
    {0x0080, "\"Stop Bits\""},
    {0x0100, "\"Use CTS Line\""},
    {0x0200, "\"Retry Count\""},
    {0x0400, "\"Float Flag\", \"Float Start\" or \"Float Offset\""},
    {0x0800, "\"Internal Slave ID\""},
    {0x1000, "\"Bit Input Offset\", \"Word Input Offset\", \"Output Offset\" or \"Holding Register Offset\""},
    {0x2000, "\"Command Control Reg\""},
};

std::string_view commandErrorText(int code) {
    switch (code) {
    case -40: return "the line ends before its eighth field";
    case -41: return "enable code above 3";
    case -42: return "database address outside the database for the function";
    case -43: return "node above 255, or node 0 with a read function (1, 2, 3, 4, 7)";
    case -44: return "count 0";
    case -45: return "function not supported, or enable code 3 with a function other than 5 and 15";
    case -46: return "swap code above 3";
    default: return "";
    }
}

std::string_view openErrorText(int code) {
    switch (code) {
    case 1: return "more than 32000 registers";
    case 2: return "out of memory";
    case 3: return "no registers";
    case 4: return "already open, or the shared memory segment could not be created or attached";
    default: return "unknown error";
    }
}

}  // namespace gw
