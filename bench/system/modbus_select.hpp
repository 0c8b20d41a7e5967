// libmodbus's select() server loop as its own examples write it: every
// connection's requests handed to onQuery(fd, query, length) one at a time,
// until stop is set. The baselines that stand for an integrator's server.
#pragma once

#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace mbb {

template <class OnQuery>
void serveSelect(modbus_t *ctx, int listener, const volatile sig_atomic_t &stop, bool noDelay, OnQuery onQuery) {
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    fd_set all;
    FD_ZERO(&all);
    FD_SET(listener, &all);
    int fdmax = listener;
    while (!stop) {
        fd_set ready = all;
        if (select(fdmax + 1, &ready, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int fd = 0; fd <= fdmax; ++fd) {
            if (!FD_ISSET(fd, &ready)) continue;
            if (fd == listener) {
                int c = accept(listener, nullptr, nullptr);
                if (c >= 0 && c < FD_SETSIZE) {
                    int one = 1;
                    if (noDelay) setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    FD_SET(c, &all);
                    if (c > fdmax) fdmax = c;
                } else if (c >= 0) {
                    close(c);
                }
                continue;
            }
            modbus_set_socket(ctx, fd);
            int rc = modbus_receive(ctx, query);
            if (rc > 0) {
                onQuery(fd, query, rc);
            } else if (rc == -1) {
                close(fd);
                FD_CLR(fd, &all);
                if (fd == fdmax)
                    while (fdmax > listener && !FD_ISSET(fdmax, &all)) --fdmax;
            }
        }
    }
}

}  // namespace mbb
