// A pass-through handler for the gateway under test, loaded with LD_PRELOAD
// (the shipped gateway installs none). It accepts a call only when it is the
// only one in progress and the block stays as the caller filled it while the
// handler works; anything else is refused, so the client sees exception 7.
#include <sched.h>

#include <atomic>
#include <cstdio>

#include "mbserial.h"
#include "vornutil.h"

namespace {

constexpr int kPassThroughKind = 3;
constexpr int kLooks = 20;   // re-reads of the block, yielding between them
constexpr int kReports = 5;  // refusals described on standard error

std::atomic<int> g_inside{0};
std::atomic<int> g_reported{0};

int refuse(const char *why) {
    if (g_reported.fetch_add(1) < kReports) std::fprintf(stderr, "pt_checker: refused: %s\n", why);
    return 1;
}

int check(int kind, void *cmd) {
    const bool alone = g_inside.fetch_add(1) == 0;
    const volatile MBTcpCmd *block = static_cast<const volatile MBTcpCmd *>(cmd);
    const uint16_t value = block->value;
    const unsigned char *frame = block->u.frame;
    const char *fault = nullptr;
    if (!alone)
        fault = "another call in progress";
    else if (kind != kPassThroughKind || frame == nullptr)
        fault = "no request in the block";
    else if ((frame[7] << 8 | frame[8]) != value)
        fault = "value is not the frame's";
    for (int i = 0; i < kLooks && fault == nullptr; ++i) {
        sched_yield();
        if (block->value != value || block->u.frame != frame) fault = "block changed during the call";
    }
    g_inside.fetch_sub(1);
    return fault ? refuse(fault) : 0;
}

__attribute__((constructor)) void install() { SetPTHandler(check); }

}  // namespace
