#include "notify.hpp"

#include <time.h>

#ifdef MBGATEWAY_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace gw {

namespace {

void send(const std::string &text) {
#ifdef MBGATEWAY_SYSTEMD
    sd_notify(0, text.c_str());
#else
    (void)text;
#endif
}

}  // namespace

void Notifier::start(int64_t nowUs) {
#ifdef MBGATEWAY_SYSTEMD
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        // Twice per period: a late wake-up still lands in time.
        intervalUs_ = static_cast<int64_t>(usec / 2);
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
    send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(ts.tv_sec * 1000000LL + ts.tv_nsec / 1000));
}

void Notifier::stopping() { send("STOPPING=1\nSTATUS=stopping"); }

void Notifier::onTimer(int64_t nowUs) {
    if (intervalUs_ == 0 || nowUs < nextPingUs_) return;
    send("WATCHDOG=1");
    // Counted from now, not from the missed deadline, so a late call sends one ping instead of a
    // burst to catch up.
    nextPingUs_ = nowUs + intervalUs_;
}

}  // namespace gw
