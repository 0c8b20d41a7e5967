// The Modbus TCP server: the listener, the allow-list and the connection
// limit on the run loop's thread, the connections on a few worker threads.
// Each worker owns a fixed table of client slots allocated at start and
// serves them in its own poll loop (non-blocking sockets, pipelined requests
// answered in order with one send per batch, the idle timeout, adaptive busy
// polling); the run loop hands each accepted socket to a worker (placeClient).
// The database is shared through its lock, which must exist before
// the workers start.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <string>

#include "base/loopsource.hpp"
#include "config/settings.hpp"
#include "listeners/mbap.hpp"
#include "listeners/tls.hpp"
#include "mbserial.h"
#include "state/quality.hpp"

namespace gw {

// Serves one request for a worker: keys are the listener's as its batch of
// requests was checked with them, counters are the worker's own.
using TcpServeFn = int (*)(const SlaveKeys &keys, MBCounters *counters, uint8_t *frame, int32_t length,
                           uint8_t *response, int32_t *responseLength);

// The workers' traffic counts. The library's MBCounters block wraps at
// 65536 and is the library's record layout, so each request is served into
// a block of its own and added here.
struct TcpCounters {
    uint32_t cmdRequests = 0, cmdResponses = 0, cmdErrors = 0;
    uint32_t requests = 0, responses = 0, errorsSent = 0, errorsReceived = 0;
    uint32_t refused = 0;            // requests outside the client's rights (exception 1)
    uint32_t routed = 0;             // requests handed to the router (not in requests above)
    uint32_t handshakeFailures = 0;  // TLS: clients refused in or for want of a handshake

    void add(const MBCounters &c);
    void add(const TcpCounters &c);
};

class TcpWorker;
class Router;
class AccessPolicy;
struct Rights;
struct RouteClient;

class TcpServer : public LoopSource {
public:
    TcpServer();
    ~TcpServer();
    TcpServer(const TcpServer &) = delete;
    TcpServer &operator=(const TcpServer &) = delete;

    // Listens and starts threads workers, each polling busily for at most
    // busyPollUs. The workers are started with every signal blocked.
    bool open(const TcpSettings &cfg, int threads, int busyPollUs, TcpServeFn fn, const void *shared,
              const ServeOptions &opt, const TcpTrace *trace, std::string &err);
    // Stops and joins the workers, closes every connection and the listener.
    void close();
    // Routed requests go to router (set before open; null: none routed);
    // traceName is this listener's part of the names --trace gives them.
    void setRouter(Router *router, const char *traceName = "TCP") {
        router_ = router;
        traceName_ = traceName;
    }
    // Reads of blocks it marks are answered with exception 0x0B (set before open).
    void setStaleMap(const StaleMap *map) { stale_ = map; }
    // The listener in the log's lines ("TLS client 10.0.0.5:40000 refused").
    void setName(const char *name) { name_ = name; }
    // The answer to a routed request, to the worker of to.server that owns
    // the connection (run loop's thread); dropped when the connection is gone.
    static void deliver(const RouteClient &to, std::span<const uint8_t> answer);
    // A reload's allow-list: read at accept only, on the run loop's thread,
    // so connections already accepted stay.
    void setAllow(const AllowList &allow) { cfg_.allow = allow; }
    // The access rules (null: none): read at accept only, like the
    // allow-list, so a reload's rules apply to new connections; each
    // connection keeps the rights it was accepted with.
    // byRole (the TLS listener): a connection has no rights until its
    // handshake tells its role (TcpSession::setRights with forRole).
    void setAccess(std::shared_ptr<const AccessPolicy> policy, bool byRole = false) {
        access_ = std::move(policy);
        accessByRole_ = byRole;
    }
    // TLS on every connection accepted from now on (set before open for
    // all of them; a reload's new context leaves open ones theirs), each
    // closed when its handshake is not done within handshakeTimeoutS.
    // A handshake's role gives the client its rights from the access rules
    // it was accepted with (none: every request refused).
    void setTls(std::shared_ptr<const TlsContext> ctx, int handshakeTimeoutS);
    std::shared_ptr<const TlsContext> tlsContext() const;
    bool isOpen() const { return lfd_ >= 0; }
    int port() const { return port_; }
    int threads() const { return nWorkers_; }

    // A loop source: the listener (left out while accepting is paused for
    // lack of descriptors, until resumeAtUs()), and, while writes are
    // watched, an event that becomes readable when a worker served a
    // request that wrote to the database (kLoopWrote).
    size_t pollRoom() const override { return 2; }
    size_t addPollFds(pollfd *fds, size_t room, const LoopRound &r) override;
    int64_t nextDeadlineUs(int64_t nowUs) const override { return nowUs < pausedUntilUs_ ? pausedUntilUs_ : INT64_MAX; }
    unsigned onPoll(const pollfd *fds, size_t n, const LoopRound &r) override;

    // The clients Maximum Clients bounds: on the TLS listener, those
    // through their handshake.
    int clientCount() const { return established_.load(std::memory_order_relaxed); }

    // TLS handshakes under way do not count against Maximum Clients (a peer
    // that never sends a ClientHello would hold a client's place until
    // Handshake Timeout); they are bounded per address and in all instead,
    // so that a flood from one address leaves room for everyone else.
    static constexpr int kHandshakesPerAddress = 16;
    static constexpr int kHandshakesInAll = 64;
    // The workers' counters added up.
    TcpCounters counters() const;

private:
    friend class TcpWorker;
    // A connection's part of the counts, from accept to close.
    struct Place {
        uint32_t addr = 0;       // the peer, host order
        char peer[24] = "?";     // "a.b.c.d:port", from accept: a peer that reset is named too
        bool handshake = false;  // among the handshakes under way
        bool counted = false;    // among the clients Maximum Clients bounds
    };
    std::string admit(const sockaddr_in &peer, bool tls, Place &place);
    // The handshake is over; true when the client is counted (there is room).
    bool endHandshake(Place &p);
    void endHandshakeHeld(Place &p);  // under hsMu_
    // The socket is closed: what it held of the counts is given back.
    void release(Place &p);
    void signalWritten();
    void acceptAll();
    // True when a database write was served since the last call.
    bool takeWritten();
    bool refuseForLackOfDescriptors();
    TcpWorker *placeClient() const;
    void endDescriptorShortage();

    Router *router_ = nullptr;
    const StaleMap *stale_ = nullptr;
    const char *traceName_ = "TCP";
    const char *name_ = "TCP";
    std::shared_ptr<const AccessPolicy> access_;
    bool accessByRole_ = false;
    int lfd_ = -1;
    int port_ = 0;
    int writtenFd_ = -1;
    TcpSettings cfg_;
    std::unique_ptr<std::unique_ptr<TcpWorker>[]> workers_;
    int nWorkers_ = 0;
    bool spinning_ = false;                // the workers busy-poll
    static constexpr int kSharedSpin = 2;  // clients placed together on a polling worker
    std::atomic<int> clients_{0};          // sockets held, handshakes and all
    std::atomic<int> established_{0};      // Place::counted
    struct Handshakes {
        uint32_t addr;
        int count;
    };
    std::mutex hsMu_;  // the handshakes under way: accepted by the run loop, ended by the workers
    Handshakes hsFrom_[kHandshakesInAll] = {};
    int hsInAll_ = 0;
    std::atomic<bool> writtenPending_{false};
    // Out of descriptors, a pending connection cannot be accepted and the
    // listener stays readable: the spare descriptor is given up to accept
    // and close it, so clients are refused instead of left waiting and the
    // loop does not spin. Without a spare, accepting pauses for a while.
    int spareFd_ = -1;
    bool fdShortage_ = false;
    uint32_t shortageRefused_ = 0;
    int64_t pausedUntilUs_ = 0;
    mutable std::mutex tlsMu_;  // the context, replaced from the run loop, read by the workers
    std::shared_ptr<const TlsContext> tls_;
    std::atomic<int64_t> handshakeUs_{0};
};

}  // namespace gw
