#include "trace.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "tracefmt.hpp"
#include "vornutil.h"

namespace gw {
namespace {

int64_t epochUs() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv.tv_sec * 1000000LL + tv.tv_usec;
}

void emit(const char *port, char dir, std::span<const uint8_t> bytes) {
    // TCP workers and the serial ports trace from different threads.
    static std::mutex mu;
    std::lock_guard<std::mutex> hold(mu);
    static char line[3 * 1024 + 128];
    size_t n = formatTrace(line, epochUs(), port, dir, bytes);
    fflush(stdout);  // keep the order with what the library prints
    size_t off = 0;
    for (int round = 0; off < n && round < 64; ++round) {
        ssize_t w = write(STDOUT_FILENO, line + off, n - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
    }
}

void serialHook(void *, int port, int dir, const unsigned char *data, int len) {
    char name[16];
    std::snprintf(name, sizeof name, "COM%d", port);
    emit(name, static_cast<char>(dir), {data, len > 0 ? static_cast<size_t>(len) : 0});
}

void tcpHook(void *, int conn, char dir, std::span<const uint8_t> bytes) {
    char name[16];
    std::snprintf(name, sizeof name, "TCP%d", conn);
    emit(name, dir, bytes);
}

const TcpTrace kTcpTrace{tcpHook, nullptr};

}  // namespace

void traceStart() { spSetTraceHook(serialHook, nullptr); }
void traceStop() { spSetTraceHook(nullptr, nullptr); }
const TcpTrace *tcpTrace() { return &kTcpTrace; }

}  // namespace gw
