/*
 * Takes Modbus TCP requests whose unit id is routed and passes them to serial-side ports, one at a
 * time per port. submit copies a request into the port's ring and wakes the polling loop through
 * an eventfd. exchange then moves the oldest live entry into the port's slot, and a later exchange
 * turns the slot's result into a frame for the client. setOpen starts and stops this flow and
 * answers what can no longer be sent. Rings, slots and unit tables are shared between threads
 * under mu_, and deliver_ is called with mu_ held, so it must not call back into a method that
 * locks.
 */
#include "listeners/router.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/access.hpp"

namespace gw {

// One request, copied whole so that it outlives the client's input buffer. The PDU array holds 253
// bytes, the most a 260-byte frame can carry after its 7-byte header.
struct Router::Entry {
    RouteClient from;
    bool cancelled = false;
    bool broadcast = false;
    uint8_t header[kMbapHeader] = {};  // the client's: transaction, protocol, length, unit
    uint8_t slave = 0;
    uint16_t pduLen = 0;
    uint8_t pdu[kMaxMbapLength - 1] = {};
};

struct Router::Queue {
    size_t port = 0;
    int comPort = -1;
    std::unique_ptr<Entry[]> ring;
    size_t cap = 0, head = 0, count = 0;
    bool open = false;
    bool held = false;    // closed for a reconnect made at once: requests wait for it
    bool onLine = false;  // current is in the slot
    // The answer count when the port last opened; answeredSinceOpen compares the running count
    // with it.
    uint32_t answersAtOpen = 0;
    Entry current;
    // An answer collected in the step that puts the next request in the
    // slot, delivered once that request is on its way: waking the worker
    // first would delay the line (holding: finish parks it instead).
    bool holding = false;
    bool parked = false;
    // A copy of the client, because current is overwritten by the next request before the parked
    // answer leaves.
    RouteClient parkedTo;
    size_t parkedLen = 0;
    uint8_t parkedFrame[kMaxTcpFrame] = {};
    MBRoute slot{};
    RouteCounters c;

    Entry &at(size_t k) { return ring[(head + k) % cap]; }
    // With cap 4, head 3 and count 2 the new entry lands at (3 + 2) % 4 = 1. The full test comes
    // first, so a ring of capacity 0 refuses before the modulo could divide by zero.
    bool push(const Entry &e) {
        if (count >= cap) return false;
        ring[(head + count) % cap] = e;
        ++count;
        // Cancelled entries still hold their places, so they count towards the high-water mark
        // too.
        c.highWater = std::max<uint32_t>(c.highWater, static_cast<uint32_t>(count));
        return true;
    }
    // A request taken for the line but not sent, back at the head.
    bool pushFront(const Entry &e) {
        if (count >= cap) return false;
        // Adding cap before subtracting keeps the unsigned index from wrapping below zero: head 0
        // with cap 4 becomes 3.
        head = (head + cap - 1) % cap;
        ring[head] = e;
        ++count;
        return true;
    }
    // Cancelled entries are dropped here, not when they are cancelled, so a ring with count above
    // 0 can still yield nothing. In that case out is left as it was.
    bool pop(Entry &out) {
        while (count > 0) {
            Entry &e = ring[head];
            head = (head + 1) % cap;
            --count;
            if (!e.cancelled) {
                out = e;
                return true;
            }
        }
        return false;
    }
};

namespace {

std::string unitsText(const Route &r) {
    return r.first == r.last ? "unit " + std::to_string(r.first)
                             : "units " + std::to_string(r.first) + "-" + std::to_string(r.last);
}

Problem routeFault(const Route &r, const std::string &what) {
    return {"MODBUS TCP SERVER",
            "\"Route\" (line " + std::to_string(r.line) + "): " + what + "; the gateway does not start on it", 0,
            Severity::Fatal};
}

}  // namespace

// Needs records in the same order as s.ports, since a port's position in one indexes the other. An
// empty result means that no route was faulted.
std::vector<Problem> routeProblems(const Settings &s, const std::vector<MBPort> &records) {
    std::vector<Problem> out;
    const auto &routes = s.tcp.route.routes;
    for (size_t i = 0; i < routes.size(); ++i) {
        const Route &r = routes[i];
        auto it =
            std::find_if(s.ports.begin(), s.ports.end(), [&](const PortSettings &p) { return p.number == r.port; });
        if (it == s.ports.end()) {
            out.push_back(routeFault(r, unitsText(r) + " to port " + std::to_string(r.port) +
                                            ", which has no [MODBUS PORT " + std::to_string(r.port) + "] section"));
        } else if (const MBPort &p = records[static_cast<size_t>(it - s.ports.begin())]; p.type != 0) {
            out.push_back(routeFault(r, unitsText(r) + " to port " + std::to_string(r.port) +
                                            ", which is a slave port; routes go to master ports"));
        } else if (p.enabled != 'Y') {
            out.push_back(
                routeFault(r, unitsText(r) + " to port " + std::to_string(r.port) + ", which is not enabled"));
        }
        // Comparing with earlier routes only reports an overlapping pair once, at the later line.
        // Both ends are inclusive: 1-10 and 10-12 overlap, because 1 <= 12 and 10 <= 10.
        for (size_t j = 0; j < i; ++j) {
            const Route &o = routes[j];
            if (r.first <= o.last && o.first <= r.last)
                out.push_back(routeFault(r, unitsText(r) + " overlaps the route at line " + std::to_string(o.line) +
                                                " (" + unitsText(o) + ")"));
        }
    }
    return out;
}

Router::Router() { unitPort_.fill(-1); }
Router::~Router() { close(); }

// Builds one queue for each routed port and fills the unit tables. Without routes it succeeds
// early, with no queues and no eventfd.
bool Router::open(const RouteSettings &cfg, const std::vector<PortSettings> &ports, const std::vector<MBPort> &records,
                  RouteDeliverFn deliver, std::string &err) {
    close();
    cfg_ = cfg;
    if (cfg.routes.empty()) return true;
    portQueue_.assign(records.size(), -1);
    // The test for a negative entry makes several routes to one port share a single queue, which
    // keeps their requests in one order on the line.
    for (const Route &r : cfg.routes)
        for (size_t i = 0; i < ports.size(); ++i)
            if (ports[i].number == r.port && portQueue_[i] < 0) portQueue_[i] = static_cast<int>(nQueues_++);
    queues_ = std::make_unique<Queue[]>(nQueues_);
    for (size_t i = 0; i < records.size(); ++i) {
        if (portQueue_[i] < 0) continue;
        Queue &q = queues_[static_cast<size_t>(portQueue_[i])];
        q.port = i;
        q.comPort = records[i].comPort;
        q.cap = static_cast<size_t>(cfg.queue);
        q.ring = std::make_unique<Entry[]>(q.cap);
    }
    for (const Route &r : cfg.routes) {
        auto it = std::find_if(ports.begin(), ports.end(), [&](const PortSettings &p) { return p.number == r.port; });
        if (it == ports.end()) continue;  // said by routeProblems; the gateway does not start
        for (int u = r.first; u <= r.last; ++u) {
            // The table holds the queue's index, not the port's number or position, so submit
            // reaches the queue in one lookup.
            unitPort_[static_cast<size_t>(u)] =
                static_cast<int16_t>(portQueue_[static_cast<size_t>(it - ports.begin())]);
            // Without a slave in the route the unit id itself is the address: units 10-12 stay 10,
            // 11 and 12. With slave 1 all three go out as address 1.
            unitSlave_[static_cast<size_t>(u)] = static_cast<uint8_t>(r.slave >= 0 ? r.slave : u);
        }
    }
    deliver_ = deliver;
    // Non-blocking, so that the read in onPoll returns at once even if the counter is already
    // zero.
    eventFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (eventFd_ < 0) {
        err = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Replaces the routes while clients are being served. The new tables are built in locals and
// copied in under the lock only when every route has passed, so a failure leaves the old routes
// whole. Entries already queued keep the queue and slave address they were given.
bool Router::reroute(const RouteSettings &cfg, const std::vector<PortSettings> &ports, std::string &err) {
    std::array<int16_t, 248> unitPort;
    std::array<uint8_t, 248> unitSlave{};
    unitPort.fill(-1);
    for (const Route &r : cfg.routes) {
        auto it = std::find_if(ports.begin(), ports.end(), [&](const PortSettings &p) { return p.number == r.port; });
        size_t at = static_cast<size_t>(it - ports.begin());
        if (it == ports.end() || at >= portQueue_.size() || portQueue_[at] < 0) {
            // Queues are made before the TCP workers start and never after.
            err = "\"Route\" (line " + std::to_string(r.line) + ") to port " + std::to_string(r.port) +
                  ": only ports routed to at start can be routed to without a restart";
            return false;
        }
        for (int u = r.first; u <= r.last; ++u) {
            unitPort[static_cast<size_t>(u)] = static_cast<int16_t>(portQueue_[at]);
            unitSlave[static_cast<size_t>(u)] = static_cast<uint8_t>(r.slave >= 0 ? r.slave : u);
        }
    }
    std::lock_guard<std::mutex> hold(mu_);
    unitPort_ = unitPort;
    unitSlave_ = unitSlave;
    // The queue size is not taken over, because the rings keep the capacity they were allocated
    // with.
    cfg_.routes = cfg.routes;
    cfg_.broadcast = cfg.broadcast;
    cfg_.burst = cfg.burst;
    return true;
}

// Takes no lock and frees the queues, so no other thread may be using the router, and pointers
// obtained from slot() end here. The queue count must return to 0 because open counts up from it.
void Router::close() {
    if (eventFd_ >= 0) ::close(eventFd_);
    eventFd_ = -1;
    queues_.reset();
    nQueues_ = 0;
    portQueue_.clear();
    unitPort_.fill(-1);
}

// Expects a frame of at most kMaxTcpFrame bytes: the PDU is copied without a further length check.
// Deferred promises that deliver_ will be called later; the other verdicts are final.
RouteVerdict Router::submit(const RouteClient &from, std::span<const uint8_t> req, std::span<uint8_t, 9> exc,
                            size_t &excLen, const Rights *rights) {
    if (!active() || req.size() < kMbapHeader + 1) return RouteVerdict::NotRouted;
    const uint8_t unit = req[6];
    // The unit table may be replaced by a reload meanwhile: read under the lock.
    std::unique_lock<std::mutex> hold(mu_);
    // With broadcast switched off, unit 0 is looked up in the table like other units.
    const bool broadcast = unit == 0 && cfg_.broadcast;
    if (!broadcast && (unit > kMaxRoutedUnit || unitPort_[unit] < 0)) return RouteVerdict::NotRouted;
    // The rights check and the copy run unlocked, so they hold up neither the line nor other
    // clients.
    hold.unlock();
    if (checkRouted(rights, unit, req.subspan(kMbapHeader)) != 0) return RouteVerdict::Refused;
    Entry e;
    e.from = from;
    e.broadcast = broadcast;
    std::memcpy(e.header, req.data(), kMbapHeader);
    e.pduLen = static_cast<uint16_t>(req.size() - kMbapHeader);
    std::memcpy(e.pdu, req.data() + kMbapHeader, e.pduLen);
    hold.lock();
    // A reload may have removed the route while the lock was free, so the earlier look does not
    // count any more. The slave address is also read only after this point.
    if (!broadcast && unitPort_[unit] < 0) return RouteVerdict::NotRouted;
    uint8_t code = 0;
    size_t queued = 0;
    // A queue whose slot holds a request needs no wake: the loop takes the
    // next one in the step that collects the answer.
    bool wake = false;
    if (broadcast) {
        // Each port that is open or held gets its own copy. A full queue misses the broadcast and
        // counts it as busy, while the others still take it.
        for (size_t k = 0; k < nQueues_; ++k) {
            Queue &q = queues_[k];
            if (!q.open && !q.held) continue;
            if (!q.push(e)) {
                ++q.c.busy;
                continue;
            }
            ++q.c.routed;
            ++queued;
            wake = wake || !q.onLine;
        }
        if (queued == 0) return RouteVerdict::Silent;
    } else {
        Queue &q = queues_[static_cast<size_t>(unitPort_[unit])];
        e.slave = unitSlave_[unit];
        if (!q.open && !q.held) {
            code = kGatewayPathUnavailable;
            ++q.c.unavailable;
        } else if (!q.push(e)) {
            code = kServerBusy;
            ++q.c.busy;
        } else {
            ++q.c.routed;
            wake = !q.onLine;
        }
    }
    if (code != 0) {
        excLen = tcpException(req, code, exc);
        return RouteVerdict::Answered;
    }
    if (wake) {
        // Written after the push, so the woken loop finds the request. Several writes before the
        // loop reads just add up in the eventfd and cause a single wake.
        uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(eventFd_, &one, sizeof one);
    }
    return RouteVerdict::Deferred;
}

// Marks the client's waiting requests for pop to skip. Its broadcasts stay queued and still go
// out, and a request already in the slot runs on, with its result still passed to deliver_.
void Router::cancel(const RouteClient &from) {
    std::lock_guard<std::mutex> hold(mu_);
    for (size_t k = 0; k < nQueues_; ++k) {
        Queue &q = queues_[k];
        for (size_t i = 0; i < q.count; ++i)
            if (!q.at(i).broadcast && q.at(i).from == from) q.at(i).cancelled = true;
    }
}

size_t Router::addPollFds(pollfd *fds, size_t room, const LoopRound &) {
    if (!active() || room < 1) return 0;
    fds[0] = {eventFd_, POLLIN, 0};
    return 1;
}

unsigned Router::onPoll(const pollfd *fds, size_t n, const LoopRound &) {
    if (n < 1 || !(fds[0].revents & POLLIN)) return kLoopNothing;
    uint64_t v;
    // Reading sets the counter back to zero; otherwise poll would return at once again and again.
    // The wake itself is all that is needed here, since exchange takes the requests.
    [[maybe_unused]] ssize_t r = ::read(eventFd_, &v, sizeof v);
    return kLoopNothing;
}

// The pointer stays valid until close, as the queues are never moved and setOpen resets the slot
// in place. Ports without a route give null.
MBRoute *Router::slot(size_t port) {
    if (port >= portQueue_.size() || portQueue_[port] < 0) return nullptr;
    return &queues_[static_cast<size_t>(portQueue_[port])].slot;
}

// True for a request loaded but not yet started, or for an empty slot with entries queued. Those
// entries may all be cancelled, so a true result does not promise that exchange will load one.
bool Router::waiting(size_t port) const {
    if (port >= portQueue_.size() || portQueue_[port] < 0) return false;
    std::lock_guard<std::mutex> hold(mu_);
    const Queue &q = queues_[static_cast<size_t>(portQueue_[port])];
    return q.slot.state == MB_ROUTE_WAITING || (q.slot.state == MB_ROUTE_EMPTY && q.count > 0 && q.open);
}

// A broadcast's connection goes on once its last copy is done. While the
// queue holds answers back, the answer waits in the queue for flush.
void Router::finish(Queue &q, const Entry &e, std::span<const uint8_t> answer) {
    if (e.broadcast && broadcastLeft(q, e.from)) return;
    // A broadcast gets no answer even if its last copy failed with an exception; the empty one
    // just lets the connection go on.
    if (e.broadcast) answer = {};
    if (!q.holding) {
        deliver_(e.from, answer);
        return;
    }
    deliverParked(q);  // one at a time
    std::memcpy(q.parkedFrame, answer.data(), answer.size());
    q.parkedLen = answer.size();
    q.parkedTo = e.from;
    q.parked = true;
}

void Router::deliverParked(Queue &q) {  // under mu_
    if (!q.parked) return;
    q.parked = false;
    deliver_(q.parkedTo, {q.parkedFrame, q.parkedLen});
}

// A copy of the client's broadcast still queued, or on another port's line
// (done's own current is the copy being finished). A connection has one
// routed request at a time, so any broadcast of its is this one.
bool Router::broadcastLeft(const Queue &done, const RouteClient &from) const {  // under mu_
    for (size_t k = 0; k < nQueues_; ++k) {
        Queue &q = queues_[k];
        if (&q != &done && q.onLine && q.current.broadcast && q.current.from == from) return true;
        for (size_t i = 0; i < q.count; ++i)
            if (!q.at(i).cancelled && q.at(i).broadcast && q.at(i).from == from) return true;
    }
    return false;
}

// Rebuilds the header and function code, 8 bytes, which is enough of the request to form the
// exception from. For a broadcast, finish discards the exception.
void Router::answerException(Queue &q, const Entry &e, uint8_t code) {
    uint8_t req[kMbapHeader + 1];
    std::memcpy(req, e.header, kMbapHeader);
    req[kMbapHeader] = e.pdu[0];
    uint8_t exc[9];
    finish(q, e, {exc, tcpException(req, code, exc)});
}

// The engine's result for the request on the line, to its client.
void Router::collect(size_t port) {  // under mu_
    Queue &q = queues_[static_cast<size_t>(portQueue_[port])];
    MBRoute &s = q.slot;
    // Makes the call harmless when nothing has finished, so callers need not test first.
    if (s.state != MB_ROUTE_DONE) return;
    q.c.errors = s.errors;
    const Entry &e = q.current;
    switch (s.result) {
    case MB_ROUTE_ANSWERED: {
        uint8_t frame[kMaxTcpFrame];
        // responseLength counts the slave address as well as the PDU. A length of 7 gives a PDU of
        // 6, an MBAP length field of 7 (unit id included) and a frame of 13 bytes. The clamp keeps
        // the copy within 1 to 253 bytes.
        const auto pdu = static_cast<size_t>(std::clamp<int32_t>(s.responseLength - 1, 1, kMaxMbapLength - 1));
        std::memcpy(frame, e.header, kMbapHeader);  // transaction and unit as the client sent them
        frame[4] = static_cast<uint8_t>((pdu + 1) >> 8);
        frame[5] = static_cast<uint8_t>(pdu + 1);
        std::memcpy(frame + kMbapHeader, s.response + 1, pdu);
        ++q.c.answers;
        // The high bit of the function code marks a Modbus exception; it counts as an answer as
        // well, since the device did reply.
        if (s.response[1] & 0x80) ++q.c.exceptions;
        finish(q, e, {frame, kMbapHeader + pdu});
        break;
    }
    case MB_ROUTE_NO_ANSWER:
        ++q.c.timeouts;
        answerException(q, e, kGatewayTargetFailed);
        break;
    case MB_ROUTE_BROADCAST:
        finish(q, e, {});
        break;
    default:
        ++q.c.unavailable;
        answerException(q, e, kGatewayPathUnavailable);
        break;
    }
    // Cleared only after finish, because e refers to current until then.
    q.onLine = false;
    s.state = MB_ROUTE_EMPTY;
}

// Collects a finished result and, when send is set, loads the next request. Returns true if it did
// either.
bool Router::exchange(size_t port, bool send) {
    if (port >= portQueue_.size() || portQueue_[port] < 0) return false;
    std::lock_guard<std::mutex> hold(mu_);
    Queue &q = queues_[static_cast<size_t>(portQueue_[port])];
    MBRoute &s = q.slot;
    const bool collected = s.state == MB_ROUTE_DONE;
    // Must be decided before collect empties the slot. The answer is parked only if another
    // request may follow it.
    q.holding = collected && send && q.open && q.count > 0;
    collect(port);
    q.holding = false;
    // pop stands last so that an entry leaves the ring only when the slot can take it.
    if (!send || s.state != MB_ROUTE_EMPTY || !q.open || !q.pop(q.current)) {
        // Also covers a queue that held nothing but cancelled entries: the answer was parked for a
        // request that never came.
        if (s.state == MB_ROUTE_EMPTY) deliverParked(q);  // no request goes out first
        return collected;
    }
    const Entry &e = q.current;
    s.request[0] = e.broadcast ? 0 : e.slave;
    std::memcpy(s.request + 1, e.pdu, e.pduLen);
    // One address byte plus the PDU: a 5-byte read request gives 6. No CRC is counted.
    s.length = 1 + e.pduLen;
    s.burst = static_cast<uint16_t>(cfg_.burst);
    // Set once the request fields are filled, since this state is what offers the slot's contents
    // for sending.
    s.state = MB_ROUTE_WAITING;
    q.onLine = true;
    return true;
}

// Releases the answer that exchange parked; to be called once the next request is on its way.
void Router::flush(size_t port) {
    if (port >= portQueue_.size() || portQueue_[port] < 0) return;
    std::lock_guard<std::mutex> hold(mu_);
    deliverParked(queues_[static_cast<size_t>(portQueue_[port])]);
}

// Opening only records the state. Closing first passes on finished answers, then settles the
// request in the slot, then empties the ring with exceptions. With held set the ring is kept, and
// submit goes on adding to it.
void Router::setOpen(size_t port, bool open, bool held) {
    if (port >= portQueue_.size() || portQueue_[port] < 0) return;
    std::lock_guard<std::mutex> hold(mu_);
    Queue &q = queues_[static_cast<size_t>(portQueue_[port])];
    deliverParked(q);
    q.open = open;
    q.held = !open && held;
    if (open) {
        q.answersAtOpen = q.c.answers;
        return;
    }
    collect(port);  // an answer the engine finished still goes to its client
    // Only a request that may have reached the device is answered for: one
    // not yet sent goes out on the next connection.
    const bool sent = q.slot.state != MB_ROUTE_WAITING;
    // An unsent request returns to the head only if held is set. New requests may have filled its
    // place meanwhile; pushFront then fails and the client gets an exception instead.
    if (q.onLine && (sent || !held || !q.pushFront(q.current))) {
        ++q.c.unavailable;
        answerException(q, q.current, kGatewayPathUnavailable);
    }
    q.onLine = false;
    // These two running counts outlive the reset, so they do not drop to zero at each reconnect.
    const uint16_t served = q.slot.served, errors = q.slot.errors;
    q.slot = MBRoute{};
    q.slot.served = served;
    q.slot.errors = errors;
    Entry e;
    while (!held && q.pop(e)) {
        ++q.c.unavailable;
        answerException(q, e, kGatewayPathUnavailable);
    }
}

// Exceptions from the device count as answers, timeouts do not. Testing for a difference rather
// than for greater keeps this right if the counter wraps.
bool Router::answeredSinceOpen(size_t port) const {
    if (port >= portQueue_.size() || portQueue_[port] < 0) return false;
    std::lock_guard<std::mutex> hold(mu_);
    const Queue &q = queues_[static_cast<size_t>(portQueue_[port])];
    return q.c.answers != q.answersAtOpen;
}

RouteClient Router::onLineFrom(int comPort) const {
    std::lock_guard<std::mutex> hold(mu_);
    for (size_t k = 0; k < nQueues_; ++k) {
        const Queue &q = queues_[k];
        // A request that is loaded but still waiting does not match; it has to be active on the
        // line. With no match the caller gets a default RouteClient.
        if (q.comPort == comPort && q.onLine && q.slot.state == MB_ROUTE_ACTIVE) return q.current.from;
    }
    return {};
}

RouteCounters Router::counters(size_t port) const {
    if (port >= portQueue_.size() || portQueue_[port] < 0) return {};
    std::lock_guard<std::mutex> hold(mu_);
    // Returns a copy made under the lock, so the figures belong to one moment.
    return queues_[static_cast<size_t>(portQueue_[port])].c;
}

}  // namespace gw
