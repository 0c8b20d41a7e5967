/*
 * Passes readiness, status, reload and stop messages and watchdog keep-alives to systemd, through
 * a library loaded at run time. The messages go through send, which does nothing when haveSd finds
 * no service manager or no library, or when the build leaves systemd out. start sets the
 * keep-alive interval, and from then on the run loop's calls to onPoll send each one as it falls
 * due.
 */
#include "run/notify.hpp"

#include <time.h>

#ifdef MBGATEWAY_SYSTEMD
#include <systemd/sd-daemon.h>

#include <cstdlib>

#include "base/dynlib.hpp"
#include "base/log.hpp"
#endif

namespace gw {

namespace {

#ifdef MBGATEWAY_SYSTEMD
struct SdApi {
    decltype(&sd_notify) notify = nullptr;
    decltype(&sd_watchdog_enabled) watchdog_enabled = nullptr;
};
SdApi sd;

// Opened the first time a notification could go anywhere: only a service
// manager sets NOTIFY_SOCKET. Without the library the gateway runs on and
// says so once.
bool haveSd() {
    // A static initializer runs once, so a failed load is neither tried nor logged again.
    static const bool on = [] {
        if (!std::getenv("NOTIFY_SOCKET")) return false;
        static DynLib lib(MBGATEWAY_SYSTEMD_SONAME);
        std::string err;
        bool ok = lib.load(
            [](DynLib &l) {
                l.bind(sd.notify, "sd_notify");
                l.bind(sd.watchdog_enabled, "sd_watchdog_enabled");
            },
            err);
        if (!ok) logLine(LogLevel::Warning, "%s; running without service notifications", err.c_str());
        return ok;
    }();
    return on;
}
#endif

void send(const std::string &text) {
#ifdef MBGATEWAY_SYSTEMD
    if (haveSd()) sd.notify(0, text.c_str());
#else
    (void)text;
#endif
}

}  // namespace

void Notifier::start(int64_t nowUs) {
#ifdef MBGATEWAY_SYSTEMD
    uint64_t usec = 0;
    if (haveSd() && sd.watchdog_enabled(0, &usec) > 0 && usec > 0) {
        // Twice per period: a late wake-up still lands in time.
        intervalUs_ = static_cast<int64_t>(usec / 2);
        // Without a watchdog this keeps its INT64_MAX default and intervalUs_ stays 0, which keeps
        // onPoll silent.
        nextPingUs_ = nowUs + intervalUs_;
    }
#else
    (void)nowUs;
#endif
}

void Notifier::ready(const std::string &status) {
    lastStatus_ = status;
    send("READY=1\nSTATUS=" + status);
}

void Notifier::status(const std::string &status) {
    if (status == lastStatus_) return;
    lastStatus_ = status;
    send("STATUS=" + status);
}

void Notifier::reloading() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Microseconds of the monotonic clock: 12 s and 345678900 ns give 12345678.
    send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(ts.tv_sec * 1000000LL + ts.tv_nsec / 1000));
}

void Notifier::stopping() { send("STOPPING=1\nSTATUS=stopping"); }

unsigned Notifier::onPoll(const pollfd *, size_t, const LoopRound &r) {
    if (intervalUs_ == 0 || r.nowUs < nextPingUs_) return kLoopNothing;
    send("WATCHDOG=1");
    // Counted from this round, not from the missed deadline, so a late wake-up brings no burst of
    // catch-up messages.
    nextPingUs_ = r.nowUs + intervalUs_;
    return kLoopNothing;
}

}  // namespace gw
