// Pass-through service: hands requests to the host's handler, if any.
#include "vornutil.h"

#include <atomic>

namespace {
using Handler = int (*)(int, void *);
std::atomic<Handler> g_handler{nullptr};
}  // namespace

extern "C" VU_API void SetPTHandler(int (*handler)(int kind, void *cmd)) {
    g_handler.store(handler, std::memory_order_release);
}

extern "C" VU_API int SchedulePT(int kind, void *cmd) {
    Handler h = g_handler.load(std::memory_order_acquire);
    return h ? h(kind, cmd) : -1;
}
