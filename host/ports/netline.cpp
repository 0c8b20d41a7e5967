/*
 * Lets a port run over a network line instead of a serial device. spLineKind() sorts the device
 * strings, and fitLine() checks a port's settings against that kind and adjusts its record. For a
 * line given by host name, LineLookup is stepped until the name is resolved, then hands the serial
 * layer a numeric address before the caller opens the port. The remaining functions read the
 * serial layer's state and connection counters to tell whether a line is up and why it is not.
 */
#include "ports/netline.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "vornutil.h"

namespace gw {

// Malformed network addresses count as network devices too, since their error kinds also differ
// from VU_LINE_SERIAL; fitLine() then names what is wrong with them.
bool isNetworkDevice(const std::string &device) { return spLineKind(device.c_str()) != VU_LINE_SERIAL; }

bool isNamedLine(const std::string &device) { return spLineKind(device.c_str()) == VU_LINE_ENAME; }

namespace {

struct Named {
    std::string scheme, host, port;
};

// "scheme://host:port" of a named line (the platform has checked the form).
Named split(const std::string &device) {
    size_t s = device.find("://"), c = device.rfind(':');
    if (s == std::string::npos || c == std::string::npos || c < s + 3) return {};
    return {device.substr(0, s), device.substr(s + 3, c - s - 3), device.substr(c + 1)};
}

}  // namespace

int lineKindOf(const std::string &device) {
    int kind = spLineKind(device.c_str());
    if (kind != VU_LINE_ENAME) return kind;
    Named n = split(device);
    // A numeric address stands in for the name so that the platform judges the scheme and port; it
    // is only classified here, not connected to.
    return spLineKind((n.scheme + "://127.0.0.1:" + n.port).c_str());
}

LineLookup::Step LineLookup::fail(std::string error, std::string &why) {
    running_ = false;
    // why is left empty when the error repeats, so a caller that retries can report it once. The
    // comparison has to come before the error is moved into lastError_.
    why = error == lastError_ ? "" : error;
    lastError_ = std::move(error);
    return Step::Failed;
}

// Called again and again with the same named device: the first call starts the lookup, later ones
// poll it until Open or Failed, and the call after that starts a new one. The device must split
// into its parts, since std::stoi throws on an empty port.
LineLookup::Step LineLookup::step(const std::string &device, int portNumber, int64_t nowUs, std::string &why) {
    const Named n = split(device);
    if (!running_) {
        std::string err;
        if (!resolver_.start(n.host, std::stoi(n.port), AF_UNSPEC, err)) return fail(err, why);
        running_ = true;
        startedUs_ = nowUs;
        return Step::Wait;
    }
    switch (resolver_.poll()) {
    case Resolver::State::Done: {
        running_ = false;
        lastError_.clear();
        // A name with several addresses: the next one after an open that never connected.
        vu_line_counters c{};
        spGetLineCounters(portNumber, &c);
        // If the count is still what it was before the last open, that address never connected.
        // With two addresses, next_ goes from 0 to 1 and then to 2, which the modulo wraps back to
        // the first; after a successful connect the same address is kept.
        if (opened_ && c.connects == connects_) ++next_;
        connects_ = c.connects;
        opened_ = true;
        const std::string &a = resolver_.addresses()[next_ % resolver_.addresses().size()];
        const std::string numeric =
            n.scheme + "://" + (a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":" + n.port;
        spSetDevice(portNumber, numeric.c_str());
        return Step::Open;
    }
    case Resolver::State::Failed:
        return fail("cannot look up " + n.host + ": " + resolver_.error(), why);
    default:
        if (nowUs - startedUs_ < kTimeoutUs) return Step::Wait;
        // The pending lookup is cancelled before fail() clears running_, as the next step() starts
        // the resolver afresh.
        resolver_.cancel();
        return fail("looking up " + n.host + " took longer than " + std::to_string(kTimeoutUs / 1000000) + " s", why);
    }
}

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
        return "the address must be a host name, a numeric IPv4 address or a bracketed IPv6 one ([::1])";
    // Any other error kind is worded as a port problem, so a new kind needs its own case.
    default:
        return "the TCP port must follow the address as :1 to :65535";
    }
}

// The protocol the line's frames are in: 0 RTU, 1 ASCII.
int framingOf(int kind) { return kind == VU_LINE_ASCII_TCP ? 1 : 0; }

}  // namespace

// Serial devices and lines with a fatal problem leave the record unchanged. For the others the
// times are scaled by 1000: a frame gap of 20 and an eomDelay of 5 give an interMsgTimeout of
// 25000.
void fitLine(const PortSettings &ps, MBPort &p, std::vector<Problem> &problems) {
    if (ps.device.empty()) return;
    const int kind = lineKindOf(ps.device);
    if (kind == VU_LINE_SERIAL) return;
    auto fatal = [&](const std::string &why) {
        problems.push_back({ps.section,
                            "\"Device\" = \"" + ps.device + "\": " + why + "; the gateway does not start on it", 0,
                            Severity::Fatal});
    };
    // Error kinds must be sorted out first, because framingOf() and lineKindName() would take them
    // for RTU and "serial".
    if (kind < 0) return fatal(formError(kind));
    if (p.type != 0) return fatal("a network line serves master ports only (\"Type\" = M)");
    // Modbus TCP counts as RTU here, so that line also needs "Protocol" = R.
    if (p.protocol != framingOf(kind))
        return fatal(std::string(lineKindName(kind)) + " carries " + (framingOf(kind) ? "ASCII" : "RTU") +
                     " frames: set \"Protocol\" to " + (framingOf(kind) ? "A" : "R"));
    // A socket has no character timing: the end of a frame of unknown length
    // is a pause of Frame Gap instead of 3.5 characters at the baud rate.
    p.interMsgTimeout = ps.frameGapMs * 1000 + p.eomDelay * 1000;
    // No transmitter to key: the RTS waits around each request would only
    // slow the line down.
    p.rtsOn = p.rtsOff = 0;
    p.lineFlags = static_cast<uint16_t>(p.lineFlags | MB_LINE_NO_RTS);
    p.useCts = 'N';
}

void lineNotes(const std::string &device, const PortSettings &ps, TextBuf &t) {
    const int kind = lineKindOf(device);
    if (kind <= 0) return;
    t.printf(
        "  line: %s%s, frame gap %d ms; baud rate, parity, data and stop bits, RS interface, RTS and CTS "
        "settings are ignored on a network line\n",
        lineKindName(kind), isNamedLine(device) ? " (the name looked up before each connect)" : "", ps.frameGapMs);
}

bool lineTakesRequests(int portNumber) {
    int unread = 0;
    // The unread count itself is not used; the call only shows whether the port answers with
    // VU_SP_OK, and the descriptor whether there is a line behind it.
    return spGetCountUnread(portNumber, &unread) == VU_SP_OK && spGetFd(portNumber) >= 0;
}

uint32_t lineConnects(int portNumber) {
    vu_line_counters c{};
    spGetLineCounters(portNumber, &c);
    return c.connects;
}

int connectFailure(int portNumber, uint32_t connectsAtOpen) {
    vu_line_counters c{};
    // A count that moved since the open means a connection was made, even if it has been lost
    // again, and gives 0.
    if (spGetLineCounters(portNumber, &c) != 0 || c.connects != connectsAtOpen) return 0;
    // ENOTCONN stands in when no error is recorded, so a line not yet connected is never reported
    // as 0.
    return c.lastError ? c.lastError : ENOTCONN;
}

void lineWords(int portNumber, TextBuf &t) {
    vu_line_counters c{};
    // Nothing is written until at least one connect has succeeded or failed.
    if (spGetLineCounters(portNumber, &c) != 0 || (c.connects == 0 && c.connectFailures == 0)) return;
    t.printf("Connects %u  Connect failures %u  Lost %u  Dropped frames %u%s%s\n", c.connects, c.connectFailures,
             c.lost, c.dropped, c.lastError ? "  Last error " : "", c.lastError ? std::strerror(c.lastError) : "");
}

}  // namespace gw
