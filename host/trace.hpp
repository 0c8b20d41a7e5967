// --trace: one line per frame on standard output, serial ports through the
// platform layer's trace hook, TCP connections through the listener's.
#pragma once

#include "mbap.hpp"

namespace gw {

void traceStart();  // installs the serial hook
void traceStop();
const TcpTrace *tcpTrace();

}  // namespace gw
