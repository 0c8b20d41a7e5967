// A scripted stand-in for the serial calls of the platform layer, linked into
// the engine tests and the fuzz targets in place of the real ones. Callers
// script what arrives on a line, its CTS level, hang-ups, lying counts and
// whether its output ever drains, and read back every call the library made.
// Results follow the real layer's: a port out of range or a bad argument is
// VU_SP_EARG. A call on a port that is not open goes through, unless
// requireOpen(true) asked for the real layer's VU_SP_ENOTOPEN.
#ifndef MBS_TESTS_FAKE_SERIAL_H
#define MBS_TESTS_FAKE_SERIAL_H

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace fake {

enum class Op {
    Open,
    Close,
    SetLayer,
    SetHandshaking,
    SetRTS,
    SetDTR,
    Purge,
    CountUnread,
    GetData,
    PutData,
    CountUnsent,
    GetCTS,
    GetDMACount,
    PurgeUnsent,
};

struct Call {
    Op op;
    int port;
    int value;  // level, mode or byte count, as the call has one
    bool operator==(const Call &) const = default;
};

using Bytes = std::vector<unsigned char>;

struct Line {
    bool open = false;
    int openResult = 0;            // what spOpen returns
    std::vector<int> openArgs;     // baud, parity, data bits, stop bits, flags of the last spOpen
    std::deque<unsigned char> rx;  // arrived, not yet read
    uint16_t dmaCount = 0;         // running count of bytes taken in by the "driver"
    int rts = -1, dtr = -1;
    int cts = 0;               // level spGetCTS reports
    int ctsResult = 0;         // what spGetCTS returns
    bool hangup = false;       // counts and reads fail as after the other end closed
    int overReport = 0;        // spGetCountUnread reports this many more than wait
    int shortRead = 0;         // spGetData delivers this many fewer than asked
    bool neverDrains = false;  // output stays queued for good
    int drainPolls = 0;        // spGetCountUnsent polls that still see the last frame queued
    int unsent = 0;
    int pollsLeft = 0;
    Bytes sent;                 // every byte handed to spPutData
    std::vector<Bytes> frames;  // one entry per spPutData
    // Called with each frame handed to spPutData, e.g. to script a peer.
    std::function<void(int port, const Bytes &frame)> onSend;
};

// What spPutData takes at once; a longer frame is refused as not fitting.
inline constexpr int kBacklog = 8192;

// Forgets every line and every recorded call (not the requireOpen choice).
void reset();
void requireOpen(bool on);
bool requiresOpen();
Line &line(int port);
// Bytes reach the line: queued for reading and counted by the driver.
void arrive(int port, std::span<const unsigned char> bytes);
void arrive(int port, std::string_view text);
// Bytes the driver has taken in but not yet queued for reading.
void onTheirWay(int port, uint16_t n);

const std::vector<Call> &calls();
void clearCalls();
// The recorded calls of one kind, in order.
std::vector<Call> callsOf(Op op);

}  // namespace fake

#endif
