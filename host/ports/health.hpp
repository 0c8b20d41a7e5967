// What the operator's log must hear about a port, once per change: a slave of
// a master port that stops answering or answers again, a device that cannot
// be opened (with its reason) or opens, a line that hangs up. Fed the records
// and the clock by the run loop; it never touches a descriptor itself.
#pragma once

#include <syslog.h>

#include <array>
#include <cstdarg>
#include <cstdint>
#include <string_view>
#include <vector>

#include "mbserial.h"

namespace gw {

// Every line of this piece goes through one sink, with its syslog priority:
// a logging layer replaces the sink. The default writes "mbgateway: <text>"
// to standard output.
using LogSink = void (*)(void *ctx, int priority, std::string_view text);
void stdoutLog(void *ctx, int priority, std::string_view text);

// errno of what stands in the way of opening path (0: nothing seen). Looks
// without opening, so a line that works is not toggled by the look.
int deviceObstacle(const char *path);

class Health {
public:
    explicit Health(LogSink sink = stdoutLog, void *ctx = nullptr) : sink_(sink), ctx_(ctx) {}

    // One entry per port record, in the records' order; the slaves' status
    // starts from what the records hold now.
    void watch(const MBPort *records, size_t count);

    // After a step of master port i: a line for each slave whose status
    // turned to failing, or from failing to answering.
    void onSlaves(size_t i, int portNumber, const MBPort &p, int64_t nowUs);

    // An open attempt failed for err (an errno; 0 when only the serial layer
    // knows): told when the reason is new, not at every attempt.
    void openFailed(size_t i, int portNumber, const char *device, int err, int64_t nowUs);
    // The port opened: told when it had failed to open or was lost.
    void opened(size_t i, int portNumber, const char *device, int64_t nowUs);
    // The open port went away (why: "hung up" and the like).
    void lost(size_t i, int portNumber, const char *device, const char *why, int64_t nowUs);

    static constexpr int64_t kRetrySeconds = 3;  // the run loop's reopen period, as told

private:
    struct Port {
        std::array<int16_t, 256> status{};
        std::array<int64_t, 256> sinceUs{};
        std::array<bool, 256> firstAsk{};  // marked failing when first asked, no answer yet
        int openErr = -1;                  // the reason last told; -1: none told
        bool down = false;                 // failed to open or lost, since told
        bool wasOpen = false;
        int64_t downSinceUs = 0;
    };
    static constexpr int64_t kFirstAskSlackUs = 1000000;  // frames and steps beyond the timeouts
    void notAnswering(int portNumber, int node, const MBPort &p);
    [[gnu::format(printf, 3, 4)]] void say(int priority, const char *fmt, ...);

    LogSink sink_;
    void *ctx_;
    std::vector<Port> ports_;
};

}  // namespace gw
