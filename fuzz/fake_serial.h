// A small stand-in for the serial calls of the platform layer, linked into
// the fuzz targets instead of the termios backend, so that what arrives on a
// line, its modem lines and its output drain are all part of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace fz {

inline constexpr int kPorts = 4;
inline constexpr std::size_t kRxRoom = 4096;
inline constexpr std::size_t kTxRoom = 8192;

struct Line {
    bool open = false;
    bool hangup = false;     // reads fail as after the other end closed
    int overReport = 0;      // spGetCountUnread reports this many more than waits
    int shortRead = 0;       // spGetData delivers this many fewer than asked
    int cts = 1;
    int unsentPolls = 0;     // spGetCountUnsent polls that still see output queued
    int rts = 0;
    uint16_t dma = 0;        // running count of bytes taken in
    uint8_t rx[kRxRoom];
    std::size_t rxHead = 0, rxTail = 0;
    uint8_t tx[kTxRoom];     // everything sent, as one stream
    std::size_t txLen = 0;
    int frames = 0;          // spPutData calls that queued something
    std::size_t lastFrameAt = 0, lastFrameLen = 0;
};

// Forgets every line.
void reset();
Line& line(int port);
// Bytes reach the line (dropped when the receive room is full).
void arrive(int port, std::span<const uint8_t> bytes);
std::size_t waiting(int port);

}  // namespace fz
