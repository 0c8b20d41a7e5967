// Loopback listeners on free ports for the network-line tests, closed with
// the object. Free of gtest, like the pty helper.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace testnet {

struct Listener {
    int fd = -1;
    uint16_t port = 0;  // 0: the listener could not be made
    sockaddr_in addr{};

    explicit Listener(int backlog = 4) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd, backlog) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        port = ntohs(addr.sin_port);
    }
    ~Listener() { close(fd); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // The next connection, waited for 5 s at most; -1 if none came.
    int accept1() const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return -1;
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// A listener whose backlog is full: a connect to it is never completed.
struct Blackhole {
    Listener listener{0};
    int filler[4] = {-1, -1, -1, -1};
    const uint16_t &port = listener.port;

    Blackhole() {
        if (listener.port == 0) return;
        for (int &f : filler) {
            f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(f, reinterpret_cast<const sockaddr *>(&listener.addr), sizeof listener.addr);
        }
    }
    ~Blackhole() {
        for (int f : filler) close(f);
    }
    Blackhole(const Blackhole &) = delete;
    Blackhole &operator=(const Blackhole &) = delete;
};

}  // namespace testnet
