// RTU framing for the RTU-over-TCP listener: where a request ends in the
// byte stream, the CRC check, and the conversion to and from the Modbus TCP
// form the listener's server function takes. No socket, no library: tested
// in-process.
//
// A TCP stream has no silence between frames, so a request ends where the
// length rule of its function says. A function without a rule ends at the
// first point among the bytes received so far where the CRC holds: the
// request must arrive whole before the next read (as a converter forwards
// one line frame in one segment). A candidate whose CRC fails, or that
// cannot be a frame, costs one byte and the search goes on from the next
// (the session has lost step); while out of step, a complete frame with a
// good CRC further on is taken over a candidate still waiting for bytes, and
// a function without a rule is not looked for (its code is far likelier a
// data byte). A connection is never closed for what it sends; bytes left
// over while out of step fall under the idle timeout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace gw {

constexpr size_t kMaxRtuFrame = 256;  // address, PDU of 253 bytes, CRC
constexpr size_t kMinRtuFrame = 4;    // address, function, CRC

struct RtuRules {
    char floatFlag = 'N';  // 'Y': function 6 in the float range carries two registers
    int16_t floatStart = 7000;
};

// Where the next request is: skip bytes at the head are not one (dropped,
// unanswered), then a Complete frame of size bytes or an Incomplete one.
struct RtuScan {
    bool complete;
    size_t skip;
    size_t size;
};

// The request length for the function at s[1] (CRC included); 0 when the
// function has no rule or the bytes it depends on are not in yet (need then
// says how many are).
size_t rtuRequestLength(std::span<const uint8_t> s, const RtuRules &rules, size_t &need);

// outOfStep: a candidate was dropped since the last good frame.
RtuScan scanRtu(std::span<const uint8_t> s, const RtuRules &rules, bool outOfStep);

// The request (address, PDU, CRC) as the Modbus TCP frame the server takes:
// transaction 0, the address as unit id. out holds at least 6 + frame size.
size_t rtuToTcp(std::span<const uint8_t> rtu, std::span<uint8_t> out);

// A Modbus TCP answer (header, unit, PDU) as address, PDU, CRC; 0 when it
// does not fit out or is no answer.
size_t tcpToRtu(std::span<const uint8_t> tcp, std::span<uint8_t> out);

}  // namespace gw
