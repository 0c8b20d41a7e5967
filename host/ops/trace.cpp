#include "ops/trace.hpp"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "listeners/router.hpp"
#include "ops/tracefmt.hpp"
#include "vornutil.h"

namespace gw {
namespace {

constexpr size_t kLineMax = 3 * 1024 + 128;  // a trace line of the largest frame

// The serial ports and the TCP workers trace from their own threads, and
// none of them may wait for the reader: what standard output does not take
// at once is dropped and counted, and the count is told when a line fits
// again.
struct Output {
    std::mutex mu;
    bool socket = false;
    uint64_t dropped = 0;
    char pending[kLineMax];  // the rest of a line the reader took only part of
    size_t pendingLen = 0;
};
Output g_out;
TraceStamp g_stamp = TraceStamp::Epoch;
const Router *g_router = nullptr;

int64_t epochUs() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv.tv_sec * 1000000LL + tv.tv_usec;
}

// A pipe gets a description of its own with O_NONBLOCK on descriptor 1, so
// that nothing printed to standard output waits for the reader, and the
// shell's description stays as it was. A socket is written with
// MSG_DONTWAIT; files and terminals are written as they are.
void openOutput() {
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
        g_out.socket = true;
        return;
    }
    if (!S_ISFIFO(st.st_mode)) return;
    std::fflush(stdout);
    int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        close(fd);
    } else {
        fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    }
}

ssize_t put(const char *p, size_t n) {
    for (int i = 0; i < 4; ++i) {
        ssize_t w =
            g_out.socket ? ::send(STDOUT_FILENO, p, n, MSG_DONTWAIT | MSG_NOSIGNAL) : write(STDOUT_FILENO, p, n);
        if (w >= 0 || errno != EINTR) return w;
    }
    return -1;
}

// The rest of a line begun earlier goes first; true when none is left.
bool flushPending() {
    if (g_out.pendingLen == 0) return true;
    ssize_t w = put(g_out.pending, g_out.pendingLen);
    if (w <= 0) return false;
    g_out.pendingLen -= static_cast<size_t>(w);
    std::memmove(g_out.pending, g_out.pending + w, g_out.pendingLen);
    return g_out.pendingLen == 0;
}

// A line goes whole or not at all: what the reader did not take of it is
// kept for the next write. False when dropped.
bool sendLine(std::span<const char> text) {
    ssize_t w = put(text.data(), text.size());
    if (w <= 0) return false;
    g_out.pendingLen = text.size() - static_cast<size_t>(w);
    std::memcpy(g_out.pending, text.data() + w, g_out.pendingLen);
    return true;
}

// A line made by render(line, now), told in order with the others.
template <class Render>
void emitLine(Render render) {
    std::lock_guard<std::mutex> hold(g_out.mu);
    static char line[kLineMax];
    int64_t now = epochUs();
    size_t n = render(std::span<char>(line), now);
    std::fflush(stdout);  // keep the order with what the library prints
    if (g_out.dropped && flushPending()) {
        char note[96];
        size_t m = formatDropped(note, now, g_out.dropped, g_stamp);
        if (sendLine({note, m})) g_out.dropped = 0;
    }
    if (g_out.dropped || !flushPending() || !sendLine({line, n})) ++g_out.dropped;
}

void emit(const char *port, char dir, std::span<const uint8_t> bytes) {
    emitLine([&](std::span<char> out, int64_t now) { return formatTrace(out, now, port, dir, bytes, g_stamp); });
}

void serialHook(void *, int port, int dir, const unsigned char *data, int len) {
    char name[32];
    const RouteClient from = g_router ? g_router->onLineFrom(port) : RouteClient{};
    if (from.traceId >= 0)
        std::snprintf(name, sizeof name, "COM%d/%s%d", port, from.traceName, from.traceId);
    else
        std::snprintf(name, sizeof name, "COM%d", port);
    emit(name, static_cast<char>(dir), {data, len > 0 ? static_cast<size_t>(len) : 0});
}

// ctx: the listener's trace name, read only.
const char *prefix(void *ctx) { return static_cast<const char *>(ctx); }

void tcpHook(void *ctx, int conn, char dir, std::span<const uint8_t> bytes) {
    char name[16];
    std::snprintf(name, sizeof name, "%s%d", prefix(ctx), conn);
    emit(name, dir, bytes);
}

// "TCP3 open 127.0.0.1:40312", "TCP3 close".
void connectionHook(void *ctx, int conn, int fd, bool opened) {
    char name[16], what[96] = "close";
    std::snprintf(name, sizeof name, "%s%d", prefix(ctx), conn);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (opened && getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0) {
        if (peer.ss_family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(&peer);
            inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
            port = ntohs(in->sin_port);
        } else if (peer.ss_family == AF_INET6) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&peer);
            inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
            port = ntohs(in6->sin6_port);
        }
    }
    if (opened) std::snprintf(what, sizeof what, "open %s:%d", host, port);
    emitLine([&](std::span<char> out, int64_t now) { return formatEvent(out, now, name, what, g_stamp); });
}

constexpr TcpTrace traceFor(ListenerId id) {
    return {tcpHook, const_cast<char *>(kListenerInfo[id].traceName), connectionHook};
}
const TcpTrace kListenerTraces[kListenerCount] = {traceFor(kTcpListener), traceFor(kTlsListener),
                                                  traceFor(kRtuListener)};

}  // namespace

void traceStart(TraceStamp stamp, const Router *router) {
    g_stamp = stamp;
    g_router = router;
    openOutput();
    spSetTraceHook(serialHook, nullptr);
}
void traceTimeout(const MBPort &p, int cmd, uint16_t cmdErrorsBefore) {
    if (p.type != 0 || p.cmdErrors == cmdErrorsBefore || cmd < 0 || cmd >= MB_MAX_CMDS ||
        p.cmdErrList[cmd] != static_cast<uint16_t>(MB_CMDERR_NO_ANSWER))
        return;
    char name[16], what[96];
    std::snprintf(name, sizeof name, "COM%d", p.comPort);
    std::snprintf(what, sizeof what, "timeout: slave %d gave no answer within %u ms", p.cmds[cmd].node, p.respTimeout);
    emitLine([&](std::span<char> out, int64_t now) { return formatEvent(out, now, name, what, g_stamp); });
}

void traceStop() {
    spSetTraceHook(nullptr, nullptr);
    g_router = nullptr;
}
const TcpTrace *listenerTrace(ListenerId id) { return &kListenerTraces[id]; }

}  // namespace gw
