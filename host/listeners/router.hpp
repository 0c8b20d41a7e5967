// The transparent side of the gateway: Modbus TCP requests for routed unit
// ids go to a device behind a master port and come back with its own answer.
//
// TCP workers submit requests (their own threads); each port's queue holds
// them until the run loop, which owns the serial ports, puts the next one in
// the port's routed-request slot for the master engine. A connection has one
// routed request at a time (its later requests wait in its input, which
// keeps its answers in request order), so the queue's order is round robin
// over the clients. A broadcast holds its connection's input likewise until
// it has gone out on every port it was queued for. The answer goes back to
// the worker that owns the connection through the deliver function (an
// empty one for a broadcast: it only lets the connection go on).
// Everything is allocated at open.
#pragma once

#include <poll.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/loopsource.hpp"
#include "config/settings.hpp"
#include "listeners/mbap.hpp"
#include "mbserial.h"

namespace gw {

constexpr uint8_t kGatewayPathUnavailable = 0x0A;
constexpr uint8_t kServerBusy = 0x06;

// What is wrong with the routes given the ports the library read: a unit
// routed twice, a route to a port that does not exist or is a slave.
std::vector<Problem> routeProblems(const Settings &s, const std::vector<MBPort> &records);

class TcpServer;

// A connection as the router knows it: its listener, worker, client slot,
// generation.
struct RouteClient {
    TcpServer *server = nullptr;  // the answer goes back to this listener's worker
    int worker = -1;
    int slot = -1;
    uint32_t gen = 0;
    int traceId = -1;               // the connection as --trace names it (TCPn, TLSn, RTUn)
    const char *traceName = "TCP";  // the listener's part of that name
    bool operator==(const RouteClient &) const = default;
};

// Hands an answer (Modbus TCP form) to the worker that owns the connection
// (run loop's thread).
using RouteDeliverFn = void (*)(const RouteClient &to, std::span<const uint8_t> answer);

struct RouteCounters {
    uint32_t routed = 0;       // requests taken into the queue
    uint32_t answers = 0;      // answered by the device
    uint32_t exceptions = 0;   // of them exceptions, passed through
    uint32_t timeouts = 0;     // no answer within the attempts: 0x0B
    uint32_t busy = 0;         // queue full: exception 6
    uint32_t unavailable = 0;  // port not open or request not sent: 0x0A
    uint32_t errors = 0;       // foreign, damaged or partial responses seen
    uint32_t highWater = 0;    // most requests waiting at once
};

class Router : public LoopSource {
public:
    Router();
    ~Router();
    Router(const Router &) = delete;
    Router &operator=(const Router &) = delete;

    // Builds the unit table and one queue per routed port (index into
    // records). Run loop's thread, before the TCP workers start.
    bool open(const RouteSettings &cfg, const std::vector<PortSettings> &ports, const std::vector<MBPort> &records,
              RouteDeliverFn deliver, std::string &err);
    void close();
    // A reload: the unit table, broadcast and burst replaced while the
    // workers run; the queues stay. False when a route needs a queue the
    // router was not opened with.
    bool reroute(const RouteSettings &cfg, const std::vector<PortSettings> &ports, std::string &err);
    bool active() const { return eventFd_ >= 0; }

    // Worker threads. A routed request is queued (Deferred) or answered at
    // once with an exception in exc (Answered); so is a broadcast, Silent
    // when no port could take it.
    // rights (null: unrestricted) are checked once the request is known to
    // be routed: Refused when they do not reach the unit.
    RouteVerdict submit(const RouteClient &from, std::span<const uint8_t> req, std::span<uint8_t, 9> exc,
                        size_t &excLen, const Rights *rights = nullptr);
    // The connection is gone: its waiting request is not sent.
    void cancel(const RouteClient &from);

    // Run loop: the event raised by submissions (a loop source), and the
    // per-port exchange with the engine's slot.
    size_t pollRoom() const override { return 1; }
    size_t addPollFds(pollfd *fds, size_t room, const LoopRound &r) override;
    int64_t nextDeadlineUs(int64_t) const override { return INT64_MAX; }
    unsigned onPoll(const pollfd *fds, size_t n, const LoopRound &r) override;
    MBRoute *slot(size_t port);
    bool routes(size_t port) const { return port < portQueue_.size() && portQueue_[port] >= 0; }
    // Collects a finished request and fills the slot from the queue (only
    // when send: the line can take it); true when it did either (the port
    // has something new to do). An answer collected while the next request
    // takes the slot is parked until flush, so that the request reaches the
    // line before the worker is woken for the answer.
    bool exchange(size_t port, bool send = true);
    // The parked answer, if any, to its client: once the port has stepped on.
    void flush(size_t port);
    bool waiting(size_t port) const;
    // The port opened or went away; going away answers everything queued
    // and on the line with 0x0A. held: it is opened again at once, so the
    // queue and a request not yet sent wait for it (and so do requests
    // submitted meanwhile) until the next setOpen.
    void setOpen(size_t port, bool open, bool held = false);
    // The device answered a routed request since the port last opened.
    bool answeredSinceOpen(size_t port) const;

    RouteCounters counters(size_t port) const;
    // --trace: the connection whose request is on the line of serial port
    // COMn now; traceId -1 when the line carries no routed request.
    RouteClient onLineFrom(int comPort) const;

private:
    struct Entry;
    struct Queue;
    void finish(Queue &q, const Entry &e, std::span<const uint8_t> answer);
    void deliverParked(Queue &q);
    void answerException(Queue &q, const Entry &e, uint8_t code);
    void collect(size_t port);
    bool broadcastLeft(const Queue &done, const RouteClient &from) const;

    RouteSettings cfg_;
    std::array<int16_t, 248> unitPort_{};  // queue index by unit, -1: not routed
    std::array<uint8_t, 248> unitSlave_{};
    std::vector<int> portQueue_;  // queue index by port index, -1: none
    std::unique_ptr<Queue[]> queues_;
    size_t nQueues_ = 0;
    RouteDeliverFn deliver_ = nullptr;
    int eventFd_ = -1;
    mutable std::mutex mu_;
};

}  // namespace gw
