// Master ports whose line is a TCP connection (rtu+tcp://, ascii+tcp://,
// modbus+tcp://): what the host does differently for them. The platform
// layer parses the device forms and carries the frames; the host checks
// the settings against the line, replaces the character-timed silence with
// the port's Frame Gap and shows the line's counters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/resolver.hpp"
#include "base/textbuf.hpp"
#include "config/settings.hpp"
#include "mbserial.h"

namespace gw {

// True for a device string that names a network line (well formed or not).
bool isNetworkDevice(const std::string &device);
// The line kind (VU_LINE_*) of a device; a named line's from its scheme.
int lineKindOf(const std::string &device);
// True for a network line whose host is a name, looked up before each open.
bool isNamedLine(const std::string &device);

// The lookup of a named line's host before an open, off the run loop: the
// resolver works on its own thread and the loop asks again until it is
// done; then the port's device is set to the numeric form and it opens.
class LineLookup {
public:
    enum class Step { Open, Wait, Failed };
    // Open: spSetDevice(portNumber) holds the numeric form now. Wait: ask
    // again soon. Failed: why says it (once a failure repeats, why is empty).
    Step step(const std::string &device, int portNumber, int64_t nowUs, std::string &why);
    // A lookup is under way (step said Wait).
    bool running() const { return running_; }

    static constexpr int64_t kPollUs = 10000;        // how often a lookup running is looked at
    static constexpr int64_t kTimeoutUs = 10000000;  // a lookup given up on after this

private:
    Resolver resolver_;
    bool running_ = false;
    int64_t startedUs_ = 0;
    size_t next_ = 0;        // the address to connect to, of those found
    uint32_t connects_ = 0;  // the line's count at the last open
    bool opened_ = false;
    std::string lastError_;
    Step fail(std::string error, std::string &why);
};

// "Modbus TCP", "RTU over TCP", ... for a line kind of the platform layer.
const char *lineKindName(int kind);

// A malformed network form, a framing the line cannot carry or a slave port
// on one: the gateway does not start on it. A well-formed network line gets
// its Frame Gap as the silence that ends a frame.
void fitLine(const PortSettings &ps, MBPort &p, std::vector<Problem> &problems);

// The --check lines of a network line (kind, what is not used); none for a serial one.
void lineNotes(const std::string &device, const PortSettings &ps, TextBuf &t);

// An open network line can take a request now: what it holds is read
// first, so one whose device closed after its last answer is closed by the
// serial layer instead of being written into.
bool lineTakesRequests(int portNumber);

// The connects a port's line has made so far (0 for a serial line).
uint32_t lineConnects(int portNumber);
// A network line closed without having connected since it opened with
// connectsAtOpen: the errno of the failure (ENOTCONN when none was told);
// 0 when it had connected.
int connectFailure(int portNumber, uint32_t connectsAtOpen);

// The connection counters of a network line; nothing for a serial one.
void lineWords(int portNumber, TextBuf &t);

}  // namespace gw
