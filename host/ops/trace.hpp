// --trace: one line per frame on standard output, serial ports through the
// platform layer's trace hook, TCP connections through the listener's.
#pragma once

#include "listeners/listeners.hpp"
#include "listeners/mbap.hpp"
#include "mbserial.h"

#include "ops/tracefmt.hpp"

namespace gw {

class Router;

// Installs the serial hook; frames of routed requests are marked with the
// connection they came from ("COM1/TCP3", "COM1/TLS2") when router is given.
void traceStart(TraceStamp stamp, const Router *router = nullptr);
void traceStop();
// A listener's connections, by its trace name: "TCP3 R ...", "TLS3 open ...".
const TcpTrace *listenerTrace(ListenerId id);

// After one step of a master port: "COMn timeout ..." when the step ended an
// attempt of the command in slot cmd at its response timeout.
void traceTimeout(const MBPort &p, int cmd, uint16_t cmdErrorsBefore);

}  // namespace gw
