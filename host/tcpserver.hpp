// The Modbus TCP listener: non-blocking sockets, a fixed table of client
// slots allocated at start, the allow-list, the connection limit and the
// idle timeout. Requests are served through a TcpServe callback.
#pragma once

#include <poll.h>

#include <cstdint>
#include <memory>
#include <string>

#include "mbap.hpp"
#include "settings.hpp"

namespace gw {

class TcpListener {
public:
    TcpListener() = default;
    ~TcpListener() { close(); }
    TcpListener(const TcpListener &) = delete;
    TcpListener &operator=(const TcpListener &) = delete;

    bool open(const TcpSettings &cfg, std::string &err);
    void close();
    bool isOpen() const { return lfd_ >= 0; }
    int port() const { return port_; }

    void setServe(const TcpServe &serve, const ServeOptions &opt) {
        serve_ = serve;
        opt_ = opt;
    }
    void setTrace(const TcpTrace *trace) { trace_ = trace; }

    // Puts the listener and the clients into fds (at most cap entries);
    // returns how many were added. handle() takes the same entries back.
    size_t pollFds(pollfd *fds, size_t cap);
    void handle(const pollfd *fds, size_t n, int64_t nowUs);

    // The next idle-timeout deadline (monotonic us), or INT64_MAX.
    int64_t nextDeadline() const;
    void expireIdle(int64_t nowUs);

    // Requests served since the last call (the host wakes its masters).
    uint32_t takeServed() {
        uint32_t n = servedSince_;
        servedSince_ = 0;
        return n;
    }
    int clientCount() const { return clients_; }
    uint32_t refusedCount() const { return refused_; }

private:
    struct Client {
        int fd = -1;
        bool closing = false;  // peer finished sending: drain, then close
        int64_t lastUs = 0;
        TcpSession session;
    };

    void acceptAll(int64_t nowUs);
    void onClient(size_t slot, short revents, int64_t nowUs);
    bool flush(Client &c);
    void drop(size_t slot);

    int lfd_ = -1;
    int port_ = 0;
    TcpSettings cfg_;
    TcpServe serve_{};
    ServeOptions opt_{};
    const TcpTrace *trace_ = nullptr;
    std::unique_ptr<Client[]> slots_;
    std::unique_ptr<int[]> polled_;  // slot of each polled client entry
    size_t polledCount_ = 0;
    int clients_ = 0;
    uint32_t servedSince_ = 0;
    uint32_t refused_ = 0;
};

}  // namespace gw
