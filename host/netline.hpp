// Master ports whose line is a TCP connection (rtu+tcp://, ascii+tcp://,
// modbus+tcp://): what the host does differently for them. The platform
// layer parses the device forms and carries the frames; the host checks
// the settings against the line, replaces the character-timed silence with
// the port's Frame Gap and shows the line's counters.
#pragma once

#include <string>
#include <vector>

#include "mbserial.h"
#include "settings.hpp"
#include "textbuf.hpp"

namespace gw {

// True for a device string that names a network line (well formed or not).
bool isNetworkDevice(const std::string &device);

// "Modbus TCP", "RTU over TCP", ... for a line kind of the platform layer.
const char *lineKindName(int kind);

// A malformed network form, a framing the line cannot carry or a slave port
// on one: the gateway does not start on it. A well-formed network line gets
// its Frame Gap as the silence that ends a frame.
void fitLine(const PortSettings &ps, MBPort &p, std::vector<Problem> &problems);

// The --check lines of a network line (kind, what is not used); none for a serial one.
void lineNotes(const std::string &device, const PortSettings &ps, TextBuf &t);

// The connection counters of a network line; nothing for a serial one.
void lineWords(int portNumber, TextBuf &t);

}  // namespace gw
