/*
 * Turns repeated looks at the ports into log lines about what changed. watch() comes first: it
 * sizes the per-port entries and takes the starting slave statuses, and the calls for an index
 * beyond them do nothing. onSlaves() compares each record with the statuses remembered, while
 * openFailed(), opened() and lost() share the down flag, the time it began and the reason last
 * told. Every line of a Health object goes through say() to the sink.
 */
#include "ports/health.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/textbuf.hpp"

namespace gw {
namespace {

// "12.3 s" of a span of microseconds.
struct Span {
    char text[32];
    explicit Span(int64_t us) {
        if (us < 0) us = 0;
        // Tenths are cut, not rounded: 12345678 us gives 12 and 123 % 10 = 3, so "12.3 s".
        std::snprintf(text, sizeof text, "%" PRId64 ".%" PRId64 " s", us / 1000000, us / 100000 % 10);
    }
};

}  // namespace

void stdoutLog(void *, int, std::string_view text) {
    std::printf("mbgateway: %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stdout);
}

int deviceObstacle(const char *path) {
    struct stat st {};
    if (stat(path, &st) != 0) return errno;
    // A path that exists but is no character device, such as a plain file, is reported as ENOTTY
    // before its permissions are looked at.
    if (!S_ISCHR(st.st_mode)) return ENOTTY;
    if (access(path, R_OK | W_OK) != 0) return errno;
    return 0;
}

void Health::say(int priority, const char *fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the length the whole text would have had, so a cut line is capped at 255
    // to keep the view inside the buffer.
    sink_(ctx_, priority, {line, std::min(static_cast<size_t>(n), sizeof line - 1)});
}

void Health::watch(const MBPort *records, size_t count) {
    // Replaces the old entries whole, so outages and reasons told before are forgotten too.
    ports_.assign(count, Port{});
    for (size_t i = 0; i < count; ++i)
        for (size_t node = 0; node < 256; ++node) ports_[i].status[node] = records[i].slaveStatus[node];
}

// A slave is marked failing as soon as it is first asked, until it answers:
// that first mark is told only once the attempts it had must have run out.
void Health::onSlaves(size_t i, int portNumber, const MBPort &p, int64_t nowUs) {
    if (i >= ports_.size() || p.type != 0) return;
    Port &port = ports_[i];
    // The longest the first command may take, in microseconds: 2 retries, a 500 ms timeout and a
    // 10 ms delay give 3 * 510 * 1000 + 1000000 = 2530000. A negative retry count counts as 0.
    const int64_t budgetUs =
        (static_cast<int64_t>(std::max<int16_t>(p.retryCount, 0)) + 1) * (p.respTimeout + p.minCmdDelay) * 1000 +
        kFirstAskSlackUs;
    for (int node = 0; node < 256; ++node) {
        int16_t now = p.slaveStatus[node], was = port.status[node];
        bool &pending = port.firstAsk[node];
        if (now == was) {
            if (pending && now == MB_NODE_FAILING && nowUs - port.sinceUs[node] >= budgetUs) {
                pending = false;
                notAnswering(portNumber, node, p);
            }
            continue;
        }
        port.status[node] = now;
        if (now == MB_NODE_FAILING) {
            port.sinceUs[node] = nowUs;
            // Only a slave never addressed before gets the waiting time; one that fails from
            // another status is told at once. If it answers while still pending, neither the
            // failure nor the recovery is logged.
            pending = was == MB_NODE_NEVER_ADDRESSED;
            if (!pending) notAnswering(portNumber, node, p);
        } else if (now == MB_NODE_ANSWERING && was == MB_NODE_FAILING && !pending) {
            say(LOG_NOTICE, "port %d: slave %d answering again after %s", portNumber, node,
                Span(nowUs - port.sinceUs[node]).text);
        } else {
            pending = false;
        }
        if (now == MB_NODE_ANSWERING) pending = false;
    }
}

void Health::notAnswering(int portNumber, int node, const MBPort &p) {
    say(LOG_WARNING, "port %d: slave %d not answering (no valid answer within %d attempt(s) of %d ms)", portNumber,
        node, p.retryCount + 1, p.respTimeout);
}

void Health::openFailed(size_t i, int portNumber, const char *device, int err, int64_t nowUs) {
    if (i >= ports_.size()) return;
    Port &port = ports_[i];
    // Later failed attempts keep the first time, so opened() can tell the length of the whole
    // outage.
    if (!port.down) port.downSinceUs = nowUs;
    port.down = true;
    // openErr starts at -1, so even err 0 is told the first time.
    if (port.openErr == err) return;
    port.openErr = err;
    if (err)
        say(LOG_WARNING, "port %d (%s) cannot be opened: %s (errno %d); trying again every %" PRId64 " s", portNumber,
            device, std::strerror(err), err, kRetrySeconds);
    else
        say(LOG_WARNING,
            "port %d (%s) cannot be opened (the serial layer refused it, see above); trying again every %" PRId64 " s",
            portNumber, device, kRetrySeconds);
}

void Health::opened(size_t i, int portNumber, const char *device, int64_t nowUs) {
    if (i >= ports_.size()) return;
    Port &port = ports_[i];
    if (port.down)
        say(LOG_NOTICE, "port %d (%s) is %s after %s", portNumber, device, port.wasOpen ? "back" : "open",
            Span(nowUs - port.downSinceUs).text);
    port.down = false;
    port.wasOpen = true;
    port.openErr = -1;
}

void Health::lost(size_t i, int portNumber, const char *device, const char *why, int64_t nowUs) {
    if (i >= ports_.size()) return;
    Port &port = ports_[i];
    say(LOG_WARNING, "port %d (%s) %s; trying again every %" PRId64 " s", portNumber, device, why, kRetrySeconds);
    // With down set here, the failed reopens that follow keep this time as the start, and the
    // reset reason lets the first of them be told again.
    port.down = true;
    port.downSinceUs = nowUs;
    port.openErr = -1;
}

}  // namespace gw
