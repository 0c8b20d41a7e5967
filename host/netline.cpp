#include "netline.hpp"

#include "vornutil.h"

namespace gw {

// Malformed network forms have a kind of their own and so count as network devices too.
bool isNetworkDevice(const std::string &device) { return spLineKind(device.c_str()) != VU_LINE_SERIAL; }

const char *lineKindName(int kind) {
    switch (kind) {
    case VU_LINE_RTU_TCP:
        return "RTU over TCP";
    case VU_LINE_ASCII_TCP:
        return "ASCII over TCP";
    case VU_LINE_MODBUS_TCP:
        return "Modbus TCP";
    default:
        return "serial";
    }
}

namespace {

std::string formError(int kind) {
    switch (kind) {
    case VU_LINE_ESCHEME:
        return "the scheme is none of rtu+tcp://, ascii+tcp://, modbus+tcp://";
    case VU_LINE_EADDR:
        return "the address must be a numeric IPv4 address or a bracketed IPv6 one ([::1]); names are not "
               "resolved";
    default:
        return "the TCP port must follow the address as :1 to :65535";
    }
}

// The protocol the line's frames are in: 0 RTU, 1 ASCII.
int framingOf(int kind) { return kind == VU_LINE_ASCII_TCP ? 1 : 0; }

}  // namespace

void fitLine(const PortSettings &ps, MBPort &p, std::vector<Problem> &problems) {
    if (ps.device.empty()) return;
    const int kind = spLineKind(ps.device.c_str());
    if (kind == VU_LINE_SERIAL) return;
    auto fatal = [&](const std::string &why) {
        problems.push_back({ps.section,
                            "\"Device\" = \"" + ps.device + "\": " + why + "; the gateway does not start on it", 0,
                            Severity::Fatal});
    };
    if (kind < 0) return fatal(formError(kind));
    if (p.type != 0) return fatal("a network line serves master ports only (\"Type\" = M)");
    if (p.protocol != framingOf(kind))
        return fatal(std::string(lineKindName(kind)) + " carries " + (framingOf(kind) ? "ASCII" : "RTU") +
                     " frames: set \"Protocol\" to " + (framingOf(kind) ? "A" : "R"));
    // A socket has no character timing: the end of a frame of unknown length
    // is a pause of Frame Gap instead of 3.5 characters at the baud rate.
    p.interMsgTimeout = ps.frameGapMs * 1000 + p.eomDelay * 1000;
    // No transmitter to key: the RTS waits around each request would only
    // slow the line down.
    p.rtsOn = p.rtsOff = 0;
    p.useCts = 'N';
}

void lineNotes(const std::string &device, const PortSettings &ps, TextBuf &t) {
    const int kind = spLineKind(device.c_str());
    if (kind <= 0) return;
    t.printf(
        "  line: %s, frame gap %d ms; baud rate, parity, data and stop bits, RS interface, RTS and CTS "
        "settings are ignored on a network line\n",
        lineKindName(kind), ps.frameGapMs);
}

void lineWords(int portNumber, TextBuf &t) {
    vu_line_counters c{};
    if (spGetLineCounters(portNumber, &c) != 0 || (c.connects == 0 && c.connectFailures == 0)) return;
    t.printf("Connects %u  Connect failures %u  Lost %u  Dropped frames %u\n", c.connects, c.connectFailures, c.lost,
             c.dropped);
}

}  // namespace gw
