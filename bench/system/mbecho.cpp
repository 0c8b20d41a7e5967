// The kernel's floor for Modbus TCP: a poll() server on the same kind of
// sockets that frames requests by their MBAP length and answers each with a
// reply of the right size made from the request header alone (no register
// access, no checks). Everything one wake reads is answered with one send.
// Listens on 127.0.0.1 at a free port and prints "port N".
// --busy-poll-us N: after each wake, polls without sleeping for N us before
// it blocks again (the floor of a server that busy-polls).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common.hpp"

namespace {

volatile sig_atomic_t g_stop = 0;
extern "C" void onStop(int) { g_stop = 1; }

constexpr int kMaxClients = 256;
constexpr size_t kBuf = 16384;

struct Conn {
    int fd = -1;
    size_t have = 0;
    uint8_t in[kBuf];
    uint8_t out[kBuf * 2];
};

// Sends all n bytes, waiting a little whenever the socket is full.
bool sendAll(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t m = send(fd, p, n, MSG_NOSIGNAL);
        if (m <= 0) {
            if (m < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd w{fd, POLLOUT, 0};
                poll(&w, 1, 100);
                continue;
            }
            return false;
        }
        p += m;
        n -= static_cast<size_t>(m);
    }
    return true;
}

bool onReadable(Conn &c) {
    for (int round = 0; round < 8; ++round) {
        ssize_t n = recv(c.fd, c.in + c.have, kBuf - c.have, 0);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.have += static_cast<size_t>(n);
        // Every whole request read is answered before the next read, so the
        // input always has room: a client far ahead is not taken for gone.
        for (ssize_t len; (len = mbb::echoAnswers(c.in, c.have, c.out, sizeof c.out)) != 0;)
            if (len < 0 || !sendAll(c.fd, c.out, static_cast<size_t>(len))) return false;
        if (static_cast<size_t>(n) < kBuf) return true;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    mbb::Args a(argc, argv);
    const int64_t busyNs = a.num("--busy-poll-us", 0) * 1000;
    int64_t pollUntil = 0;
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int port = 0;
    int lfd = mbb::listenAny("mbecho", port);
    if (fcntl(lfd, F_SETFL, O_NONBLOCK) != 0) {
        std::perror("mbecho: listen");
        return 1;
    }
    mbb::announcePort(port);
    int one = 1;

    static Conn conns[kMaxClients];
    static pollfd fds[kMaxClients + 1];
    static int slotOf[kMaxClients + 1];
    while (!g_stop) {
        size_t n = 0;
        fds[n++] = {lfd, POLLIN, 0};
        for (int i = 0; i < kMaxClients; ++i)
            if (conns[i].fd >= 0) {
                slotOf[n] = i;
                fds[n++] = {conns[i].fd, POLLIN, 0};
            }
        int rc = 0;
        for (;;) {
            bool busy = mbb::nowNs() < pollUntil;
            rc = poll(fds, n, busy ? 0 : -1);
            if (rc != 0 || !busy) break;
        }
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (busyNs > 0 && n > 1) pollUntil = mbb::nowNs() + busyNs;
        for (size_t k = 1; k < n; ++k) {
            if (!fds[k].revents) continue;
            Conn &c = conns[slotOf[k]];
            if (!onReadable(c)) {
                close(c.fd);
                c.fd = -1;
                c.have = 0;
            }
        }
        if (fds[0].revents & POLLIN) {
            for (int round = 0; round < 32; ++round) {
                int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (c < 0) break;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                int slot = -1;
                for (int i = 0; i < kMaxClients && slot < 0; ++i)
                    if (conns[i].fd < 0) slot = i;
                if (slot < 0) {
                    close(c);
                    continue;
                }
                conns[slot].fd = c;
                conns[slot].have = 0;
            }
        }
    }
    for (auto &c : conns)
        if (c.fd >= 0) close(c.fd);
    close(lfd);
    return 0;
}
