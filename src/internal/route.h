// Routed requests on a master port: the response receivers that find the end
// of any answer, known function or not.
#ifndef MBSERIAL_INTERNAL_ROUTE_H
#define MBSERIAL_INTERNAL_ROUTE_H

#include "mbserial.h"

#include <cstdint>

namespace mbs::route {

// RTU length of the answer to `request` (CRC included) once `frame` holds
// `count` bytes: above 0 known, 0 not known (the quiet line ends it), -1 not
// decidable yet.
int32_t expectedLength(const MBRoute &route, const unsigned char *frame, int32_t count) noexcept;

// One receive step of the answer to a routed request into cmdRxBuffer:
// above 0 the RTU length of a complete frame (CRC included), 0 not yet, below
// 0 an MB_RX_* error. RTU reads as bytes arrive and ends a frame at its
// known length, else after a quiet line (line::frameSilence); on a line
// with the host's own frame gap it reads once the line has been quiet that
// long. ASCII ends a frame at its LF.
int receive(MBPort &port, const MBRoute &route, int32_t elapsed) noexcept;

// Whether receive takes bytes as they come (charTimer starts at 0).
bool readsAsItArrives(const MBPort &port) noexcept;

}  // namespace mbs::route

#endif
