/*
 * Serves TCP clients from one thread without blocking, driven by the caller's poll loop. In a
 * round, pollFds() lists the listening socket and the connected clients, the caller polls, and
 * handle() takes the same array back; polled_ links its entries to the slots. Received bytes go
 * into the client's session, which serves the requests and queues the responses that flush()
 * sends. nextDeadline() and expireIdle() add the idle timeout to the same loop.
 */
#include "tcpserver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace gw {

bool TcpListener::open(const TcpSettings &cfg, std::string &err) {
    // Before cfg_ is replaced, because close() walks the slots by the old maxClients.
    close();
    cfg_ = cfg;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(cfg.port));
    if (inet_pton(AF_INET, cfg.address.c_str(), &sa.sin_addr) != 1) {
        err = "not an IPv4 address: " + cfg.address;
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
        // Built before the socket is closed, since that call may change errno.
        err = "cannot listen on " + cfg.address + ":" + std::to_string(cfg.port) + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    // Read back from the socket: with port 0 configured the system picks one, and this is the real
    // number.
    port_ = ntohs(sa.sin_port);
    lfd_ = fd;
    slots_ = std::make_unique<Client[]>(static_cast<size_t>(cfg.maxClients));
    polled_ = std::make_unique<int[]>(static_cast<size_t>(cfg.maxClients));
    return true;
}

void TcpListener::close() {
    if (slots_)
        for (int i = 0; i < cfg_.maxClients; ++i)
            if (slots_[i].fd >= 0) drop(static_cast<size_t>(i));
    if (lfd_ >= 0) ::close(lfd_);
    lfd_ = -1;
}

size_t TcpListener::pollFds(pollfd *fds, size_t cap) {
    polledCount_ = 0;
    if (lfd_ < 0 || cap == 0) return 0;
    size_t n = 0;
    // The listener is entry 0 and clients follow from 1, so entry k belongs to slot polled_[k -
    // 1]. With slots 0 and 3 in use, entry 2 is slot 3.
    fds[n++] = {lfd_, POLLIN, 0};
    for (int i = 0; i < cfg_.maxClients && n < cap; ++i) {
        Client &c = slots_[i];
        if (c.fd < 0) continue;
        short ev = 0;
        // No POLLIN after the peer's end, which would wake the loop again and again, nor while the
        // buffer is full; the data then waits in the kernel.
        if (!c.closing && !c.session.readSpace().empty()) ev |= POLLIN;
        if (c.session.hasPending()) ev |= POLLOUT;
        fds[n++] = {c.fd, ev, 0};
        polled_[polledCount_++] = i;
    }
    return n;
}

void TcpListener::handle(const pollfd *fds, size_t n, int64_t nowUs) {
    if (n == 0) return;
    // Clients come before new connections: accepting first could put a new client into a slot
    // whose revents belong to the one before.
    for (size_t k = 1; k < n && k - 1 < polledCount_; ++k)
        if (fds[k].revents) onClient(static_cast<size_t>(polled_[k - 1]), fds[k].revents, nowUs);
    if (fds[0].revents & POLLIN) acceptAll(nowUs);
}

void TcpListener::acceptAll(int64_t nowUs) {
    // Bounded so that a burst of connections cannot hold the loop; those left stay queued and poll
    // reports them again.
    for (int round = 0; round < 32; ++round) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(lfd_, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN, or a connection that went away meanwhile
        char who[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &peer.sin_addr, who, sizeof who);
        // The allow-list is asked in host byte order.
        if (peer.sin_family != AF_INET || !cfg_.allow.allows(ntohl(peer.sin_addr.s_addr))) {
            std::fprintf(stderr, "mbgateway: TCP client %s refused: not in the allow-list\n", who);
            ++refused_;
            ::close(fd);
            continue;
        }
        int slot = -1;
        for (int i = 0; i < cfg_.maxClients; ++i)
            if (slots_[i].fd < 0) {
                slot = i;
                break;
            }
        if (slot < 0) {
            std::fprintf(stderr, "mbgateway: TCP client %s refused: %d clients already connected\n", who,
                         cfg_.maxClients);
            ++refused_;
            ::close(fd);
            continue;
        }
        // Without this, small responses could be held back until earlier data is acknowledged.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Client &c = slots_[slot];
        c.fd = fd;
        c.closing = false;
        // The idle time runs from the connect, so a client that never sends expires too.
        c.lastUs = nowUs;
        c.session.reset();
        ++clients_;
    }
}

// True means the connection still works, even with bytes left over; pollFds() then asks for
// POLLOUT. False means it is to be dropped.
bool TcpListener::flush(Client &c) {
    while (c.session.hasPending()) {
        auto out = c.session.pending();
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE, which
        // would end the process by default.
        ssize_t n = ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.session.sent(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        return false;
    }
    return true;
}

void TcpListener::onClient(size_t slot, short revents, int64_t nowUs) {
    Client &c = slots_[slot];
    bool ok = true;
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        // Everything one wake brings is read and served before the batch of
        // responses goes out in one send; the rounds are bounded so that one
        // client cannot hold the loop.
        for (int round = 0; round < 8 && ok && !c.closing; ++round) {
            auto space = c.session.readSpace();
            if (space.empty()) break;
            ssize_t n = ::recv(c.fd, space.data(), space.size(), 0);
            if (n > 0) {
                // Received bytes alone renew the idle time; sending does not.
                c.lastUs = nowUs;
                c.session.received(static_cast<size_t>(n));
                uint32_t before = c.session.served();
                ok = c.session.serve(serve_, opt_, trace_, static_cast<int>(slot));
                servedSince_ += c.session.served() - before;
                // Less than the space offered means the socket was drained, which saves a further
                // recv.
                if (static_cast<size_t>(n) < space.size()) break;
            } else if (n == 0) {
                // The peer has finished sending but may still read, so its answers go out before
                // the drop.
                c.closing = true;
            } else {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ok = false;
                break;
            }
        }
    }
    if (ok) {
        // A batch held back for lack of room goes on once some was sent.
        uint32_t before = c.session.served();
        if (c.session.buffered() && !c.closing) ok = c.session.serve(serve_, opt_, trace_, static_cast<int>(slot));
        servedSince_ += c.session.served() - before;
    }
    if (!ok) {
        // A malformed frame ends the connection; what was answered before
        // it still goes out.
        flush(c);
        drop(slot);
        return;
    }
    ok = flush(c);
    if (ok && c.closing) {
        // The flush above may have made room, so requests still buffered are served now. The
        // client is dropped once nothing is pending; otherwise it stays for the next POLLOUT.
        uint32_t before = c.session.served();
        ok = c.session.serve(serve_, opt_, trace_, static_cast<int>(slot)) && flush(c);
        servedSince_ += c.session.served() - before;
        if (!c.session.hasPending()) ok = false;
    }
    if (!ok) drop(slot);
}

void TcpListener::drop(size_t slot) {
    Client &c = slots_[slot];
    // Makes a second drop harmless: the descriptor is closed and clients_ lowered once.
    if (c.fd < 0) return;
    ::close(c.fd);
    c.fd = -1;
    c.session.reset();
    --clients_;
}

// INT64_MAX when nothing can expire. A client last heard at 5000000 with a timeout of 30 s is due
// at 35000000.
int64_t TcpListener::nextDeadline() const {
    int64_t next = INT64_MAX;
    if (cfg_.idleTimeoutS <= 0 || !slots_) return next;
    for (int i = 0; i < cfg_.maxClients; ++i)
        if (slots_[i].fd >= 0) next = std::min<int64_t>(next, slots_[i].lastUs + cfg_.idleTimeoutS * 1000000LL);
    return next;
}

void TcpListener::expireIdle(int64_t nowUs) {
    if (cfg_.idleTimeoutS <= 0 || !slots_) return;
    // The test includes equality, so waking exactly at nextDeadline() drops the client instead of
    // looping on a deadline already reached.
    for (int i = 0; i < cfg_.maxClients; ++i)
        if (slots_[i].fd >= 0 && nowUs - slots_[i].lastUs >= cfg_.idleTimeoutS * 1000000LL) drop(static_cast<size_t>(i));
}

}  // namespace gw
