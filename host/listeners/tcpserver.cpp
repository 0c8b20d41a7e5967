#include "listeners/tcpserver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "config/access.hpp"
#include "listeners/pollwindow.hpp"
#include "listeners/router.hpp"
#include "state/livekeys.hpp"

namespace gw {
namespace {

constexpr int kStopToken = -1;              // sent through a worker's pipe instead of a socket
constexpr int kAnswerToken = -2;            // likewise: a routed answer waits in a client's mailbox
constexpr int64_t kAcceptPauseUs = 100000;  // out of descriptors and without a spare
constexpr int64_t kRequestUs = 3000000;     // a request that has begun completes within this
constexpr int64_t kNever = INT64_MAX;
// A routed answer comes after the device's turnaround, longer than a local
// request's: awaited with a window of its own, up to this.
constexpr int64_t kRoutedPollUs = 500;

// A read of data its slave did not give: the gateway's target did not
// answer (exception 0x0B), counted as the server counts its exceptions.
// The frame is the MBAP request: its header, then unit, function and data.
constexpr int32_t kMbapHead = 6;

int staleAnswer(const uint8_t *frame, uint8_t *response, int32_t *responseLength, MBCounters &counted) {
    std::memcpy(response, frame, kMbapHead);
    response[4] = 0;
    response[5] = 3;
    response[6] = frame[6];
    response[7] = static_cast<uint8_t>(0x80 | (frame[7] & 0x7F));
    response[8] = MB_EX_TARGET_NO_RESPONSE;
    *responseLength = kMbapHead + 3;
    ++counted.errorsSent;
    return 1;
}

}  // namespace

// One thread and the connections it was given. Everything but give(),
// load() and counters() runs on the worker's own thread.
class TcpWorker {
public:
    TcpWorker(TcpServer &owner, int index, int slots, int busyPollUs, TcpServeFn fn, const void *shared,
              const ServeOptions &opt, const TcpTrace *trace)
        : owner_(owner),
          index_(index),
          nSlots_(slots),
          window_(busyPollUs),
          routedWindow_(busyPollUs >= PollWindow::kMinUs ? kRoutedPollUs : 0),
          idleUs_(std::max(0, owner.cfg_.idleTimeoutS) * 1000000LL),
          fn_(fn),
          shared_(shared),
          opt_(opt),
          trace_(trace),
          slots_(std::make_unique<Client[]>(static_cast<size_t>(slots))),
          fds_(std::make_unique<pollfd[]>(static_cast<size_t>(slots) + 1)),
          polled_(std::make_unique<int[]>(static_cast<size_t>(slots))) {}

    ~TcpWorker() { stop(); }

    bool start(std::string &err) {
        if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
            err = std::string("pipe: ") + std::strerror(errno);
            return false;
        }
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &e) {
            err = std::string("cannot start a TCP worker: ") + e.what();
            ::close(pipe_[0]);
            ::close(pipe_[1]);
            return false;
        }
        return true;
    }

    void stop() {
        if (!thread_.joinable()) return;
        stopping_.store(true);
        int token = kStopToken;
        // A full pipe is readable too: the worker wakes and sees the flag.
        [[maybe_unused]] ssize_t w = ::write(pipe_[1], &token, sizeof token);
        thread_.join();
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }

    // What a connection is given at accept: its rights and the rules they
    // came from (for a handshake that tells the client's role later).
    struct Access {
        std::shared_ptr<const Rights> rights;
        std::shared_ptr<const AccessPolicy> policy;
        TcpServer::Place place;
    };

    // Hands a connected socket over (run loop's thread). False if it could
    // not be passed (the worker has ended); the caller still owns fd then.
    bool give(int fd, Access access = {}) {
        std::lock_guard<std::mutex> hold(handMu_);
        if (ended_) return false;
        load_.fetch_add(1);
        handed_.push_back({fd, std::move(access)});
        if (::write(pipe_[1], &fd, sizeof fd) == static_cast<ssize_t>(sizeof fd)) return true;
        handed_.pop_back();
        load_.fetch_sub(1);
        return false;
    }

    // Sockets given and not yet closed; a worker that has ended counts as full.
    int load() const {
        return ended_.load(std::memory_order_relaxed) ? nSlots_ : load_.load(std::memory_order_relaxed);
    }
    int capacity() const { return nSlots_; }

    TcpCounters counters() const {
        std::lock_guard<std::mutex> hold(countersMu_);
        return counters_;
    }

    // A routed answer for a client slot (run loop's thread): kept in the
    // slot's mailbox while the connection is the one that asked.
    void post(int slot, uint32_t gen, std::span<const uint8_t> answer) {
        if (slot < 0 || slot >= nSlots_ || answer.size() > kMaxTcpFrame) return;
        Client &c = slots_[slot];
        {
            std::lock_guard<std::mutex> hold(replyMu_);
            if (c.gen.load() != gen) return;
            std::memcpy(c.reply.data(), answer.data(), answer.size());
            c.replyLen = answer.size();
            c.replyGen = gen;
            c.replyReady = true;
        }
        int token = kAnswerToken;
        [[maybe_unused]] ssize_t w = ::write(pipe_[1], &token, sizeof token);
    }

private:
    struct Client {
        int fd = -1;
        bool closing = false;      // peer finished sending: drain, then close
        int64_t lastUs = 0;        // the last complete request, or the connect
        int64_t begunUs = kNever;  // the request now arriving began
        TcpSession session;
        TlsConn tls;                                 // inactive on a plain listener
        std::shared_ptr<const AccessPolicy> policy;  // the rules at accept (null: none)
        TcpServer::Place place;
        std::atomic<uint32_t> gen{0};  // this connection among the slot's, for routed answers
        // The routed answer's mailbox, under replyMu_.
        std::array<uint8_t, kMaxTcpFrame> reply{};
        size_t replyLen = 0;
        uint32_t replyGen = 0;
        bool replyReady = false;
    };

    static RouteVerdict routeThunk(void *ctx, int conn, std::span<const uint8_t> req, std::span<uint8_t, 9> exc,
                                   size_t &excLen) {
        auto *w = static_cast<TcpWorker *>(ctx);
        const int slot = conn - w->index_ * w->nSlots_;
        const RouteVerdict v = w->owner_.router_->submit(w->routeClient(static_cast<size_t>(slot)), req, exc, excLen,
                                                         w->slots_[slot].session.rights());
        w->counters_.routed += v != RouteVerdict::NotRouted && v != RouteVerdict::Refused;
        return v;
    }

    // A read that touches a block not good is answered 0x0B, but only one
    // the server answers with data: a read it refuses is told why. Function
    // 23 writes before it reads: it is refused before anything is done.
    static int serveThunk(void *ctx, uint8_t *frame, int32_t length, uint8_t *response, int32_t *responseLength) {
        auto *w = static_cast<TcpWorker *>(ctx);
        MBCounters one{};
        const StaleMap *stale = w->owner_.stale_;
        const bool marked =
            stale && length > kMbapHead && stale->refuses(*w->batchKeys_, frame + kMbapHead, length - kMbapHead);
        const bool first = marked && frame[kMbapHead + 1] == 23;
        int rc = first ? 0 : w->fn_(*w->batchKeys_, &one, frame, length, response, responseLength);
        if (first || (marked && rc == 1 && *responseLength > kMbapHead + 1 && !(response[kMbapHead + 1] & 0x80))) {
            one = {};
            rc = staleAnswer(frame, response, responseLength, one);
        }
        w->counters_.add(one);
        return rc;
    }

    // The connection in slot as the router knows it.
    RouteClient routeClient(size_t slot) const {
        const int i = static_cast<int>(slot);
        return {&owner_, index_, i, slots_[slot].gen.load(), index_ * nSlots_ + i, owner_.traceName_};
    }

    void run();
    Access takeAccess(int fd);
    bool pollFailed(size_t n);
    void end();
    size_t buildPollSet();
    int wait(size_t n, int64_t now);
    bool awaitsRouted() const;
    void takeSockets(int64_t now);
    void takeAnswers();
    void onClient(size_t slot, short revents, int64_t nowUs);
    bool receive(Client &c, size_t slot);
    bool serve(Client &c, size_t slot);
    bool pump(Client &c, size_t slot);
    bool flush(Client &c);
    bool beginTls(Client &c, std::shared_ptr<const TlsContext> ctx, int fd);
    bool handshake(Client &c, size_t slot);
    void drop(size_t slot);
    void dropAll();
    void track(Client &c, uint32_t requestsBefore, int64_t nowUs);
    int64_t deadline(const Client &c) const;
    void expireIdle(int64_t nowUs);

    TcpServer &owner_;
    int index_;
    int nSlots_;
    PollWindow window_;
    PollWindow routedWindow_;       // while a connection awaits a routed answer
    int64_t idleUs_;                // the idle timeout; 0: never
    int64_t idleCheckUs_ = kNever;  // no client expires before this
    TcpServeFn fn_;
    const void *shared_;
    const SlaveKeys *batchKeys_ = nullptr;  // while serve() runs: what its requests are checked and served with
    ServeOptions opt_;
    const TcpTrace *trace_;
    std::unique_ptr<Client[]> slots_;
    std::unique_ptr<pollfd[]> fds_;  // the pipe, then the polled clients
    std::unique_ptr<int[]> polled_;  // slot of each polled client entry
    size_t polledCount_ = 0;
    int clients_ = 0;
    bool wrote_ = false;  // a database write was served in this round
    int pipe_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> load_{0};
    std::mutex handMu_;                           // give() against the worker's end
    std::atomic<bool> ended_{false};              // the loop has left: give() refuses
    std::vector<std::pair<int, Access>> handed_;  // under handMu_: given, not yet taken
    mutable std::mutex countersMu_;
    std::mutex replyMu_;  // the clients' mailboxes
    bool answersPosted_ = false;
    TcpCounters counters_;
};

void TcpWorker::run() {
    while (!stopping_.load(std::memory_order_relaxed)) {
        size_t n = buildPollSet();
        int rc = wait(n, monotonicUs());
        if (rc < 0) {
            if (errno == EINTR) continue;
            if (pollFailed(n)) continue;
            break;
        }
        int64_t now = monotonicUs();
        if (rc > 0) {
            std::lock_guard<std::mutex> hold(countersMu_);
            wrote_ = false;
            for (size_t k = 1; k < n && k - 1 < polledCount_; ++k)
                if (fds_[k].revents) onClient(static_cast<size_t>(polled_[k - 1]), fds_[k].revents, now);
            if (wrote_) owner_.signalWritten();
        }
        if (fds_[0].revents) takeSockets(now);
        if (answersPosted_) {
            std::lock_guard<std::mutex> hold(countersMu_);
            answersPosted_ = false;
            wrote_ = false;
            takeAnswers();
            if (wrote_) owner_.signalWritten();
        }
        expireIdle(now);
    }
    end();
}

// A poll that fails over the clients (too many descriptors for the process's
// limit, no memory) closes them so that the worker can go on with new ones;
// one that fails on the pipe alone ends the worker.
bool TcpWorker::pollFailed(size_t n) {
    int err = errno;
    logLine(LogLevel::Error, "%s worker %d: poll: %s; %s", owner_.name_, index_, std::strerror(err),
            n > 1 ? "its clients are closed" : "it stops");
    if (n <= 1) return false;
    dropAll();
    return true;
}

// Closes every connection, those still in the pipe too, and refuses any
// further one: the run loop then passes this worker by.
void TcpWorker::end() {
    dropAll();
    std::lock_guard<std::mutex> hold(handMu_);
    ended_ = true;
    for (auto &h : handed_) owner_.release(h.second.place);
    handed_.clear();
    int batch[64];
    ssize_t got;
    while ((got = ::read(pipe_[0], batch, sizeof batch)) > 0)
        for (size_t k = 0; k < static_cast<size_t>(got) / sizeof(int); ++k) {
            if (batch[k] == kStopToken || batch[k] == kAnswerToken) continue;
            ::close(batch[k]);
            load_.fetch_sub(1);
            owner_.clients_.fetch_sub(1);
        }
}

size_t TcpWorker::buildPollSet() {
    size_t n = 0;
    polledCount_ = 0;
    fds_[n++] = {pipe_[0], POLLIN, 0};
    for (int i = 0; i < nSlots_ && polledCount_ < static_cast<size_t>(clients_); ++i) {
        Client &c = slots_[i];
        if (c.fd < 0) continue;
        short ev = 0;
        if (!c.closing && !c.session.readSpace().empty()) ev |= POLLIN;
        if (c.session.hasPending()) ev |= POLLOUT;
        if (c.tls.active()) ev |= c.tls.wants();
        // Records read ahead wake no poll; a socket with room for output
        // reports it at once and brings the worker back to them.
        if (c.tls.buffered() && !c.closing && !c.session.readSpace().empty()) ev |= POLLOUT;
        fds_[n++] = {c.fd, ev, 0};
        polled_[polledCount_++] = i;
    }
    return n;
}

// Polls without sleeping for the current window, then sleeps until an event
// or the next idle timeout; the window learns from how long that took.
int TcpWorker::wait(size_t n, int64_t now) {
    const int64_t start = now;
    const bool routed = awaitsRouted();
    PollWindow &window = routed ? routedWindow_ : window_;
    if (clients_ > 0 && window.us() > 0) {
        for (int64_t t = now; t - start < window.us(); t = monotonicUs()) {
            int rc = ::poll(fds_.get(), n, 0);
            if (rc != 0) return rc;
            if (routed) sched_yield();  // the device's turnaround needs the CPU more than this look
        }
    }
    int timeoutMs = -1;
    if (idleCheckUs_ != kNever) {
        int64_t left = std::max<int64_t>(0, idleCheckUs_ - monotonicUs());
        timeoutMs = static_cast<int>(std::min<int64_t>(INT_MAX, (left + 999) / 1000));
    }
    int rc = ::poll(fds_.get(), n, timeoutMs);
    if (clients_ > 0) window.waited(monotonicUs() - start, rc > 0);
    return rc;
}

bool TcpWorker::awaitsRouted() const {
    for (int i = 0; i < nSlots_; ++i)
        if (slots_[i].fd >= 0 && slots_[i].session.awaiting()) return true;
    return false;
}

void TcpWorker::takeSockets(int64_t now) {
    int batch[64];
    for (int round = 0; round < 16; ++round) {
        ssize_t got = ::read(pipe_[0], batch, sizeof batch);
        if (got <= 0) return;
        for (size_t k = 0; k < static_cast<size_t>(got) / sizeof(int); ++k) {
            int fd = batch[k];
            if (fd == kStopToken) continue;  // the loop sees stopping_
            if (fd == kAnswerToken) {
                answersPosted_ = true;
                continue;
            }
            int slot = -1;
            for (int i = 0; i < nSlots_ && slot < 0; ++i)
                if (slots_[i].fd < 0) slot = i;
            if (slot < 0) {  // the run loop never gives more than the slots
                Access lost = takeAccess(fd);
                owner_.release(lost.place);
                ::close(fd);
                load_.fetch_sub(1);
                owner_.clients_.fetch_sub(1);
                continue;
            }
            Client &c = slots_[slot];
            c.fd = fd;
            c.closing = false;
            c.lastUs = now;
            c.begunUs = kNever;
            c.session.reset();
            Access access = takeAccess(fd);
            c.session.setRights(std::move(access.rights));
            c.policy = std::move(access.policy);
            c.place = access.place;
            if (auto ctx = owner_.tlsContext(); ctx && !beginTls(c, std::move(ctx), fd)) continue;
            if (trace_ && trace_->connection) trace_->connection(trace_->ctx, index_ * nSlots_ + slot, fd, true);
            ++clients_;
            idleCheckUs_ = std::min(idleCheckUs_, deadline(c));
        }
    }
}

// What the socket was given with, taken off the list (a descriptor number
// comes back once closed: an entry left behind would go to the next one).
TcpWorker::Access TcpWorker::takeAccess(int fd) {
    std::lock_guard<std::mutex> hold(handMu_);
    auto at = std::find_if(handed_.begin(), handed_.end(), [&](const auto &h) { return h.first == fd; });
    if (at == handed_.end()) return {};
    Access a = std::move(at->second);
    handed_.erase(at);
    return a;
}

// A slot given a socket that cannot begin TLS gives both up at once.
bool TcpWorker::beginTls(Client &c, std::shared_ptr<const TlsContext> ctx, int fd) {
    std::string err;
    if (c.tls.begin(std::move(ctx), fd, err)) return true;
    logLine(LogLevel::Error, "%s client %s refused: %s", owner_.name_, c.place.peer, err.c_str());
    owner_.release(c.place);
    ::close(fd);
    c.fd = -1;
    c.policy.reset();
    c.session.reset();
    load_.fetch_sub(1);
    owner_.clients_.fetch_sub(1);
    return false;
}

// Goes on with a connection's handshake; true once it is done and the
// connection may be served. A refused client is logged with its address
// and the reason and closed; so is one through its handshake when the
// clients already connected leave no room.
bool TcpWorker::handshake(Client &c, size_t slot) {
    ssize_t rc = c.tls.handshake();
    if (rc == TlsConn::kAgain) return false;
    if (rc != 1) {
        logLine(LogLevel::Warning, "%s client %s refused: %s", owner_.name_, c.place.peer, c.tls.reason().c_str());
        ++counters_.handshakeFailures;  // under countersMu_, as every onClient
        drop(slot);
        return false;
    }
    if (!owner_.endHandshake(c.place)) {
        logLine(LogLevel::Warning, "%s client %s refused: %d clients already connected", owner_.name_, c.place.peer,
                owner_.cfg_.maxClients);
        drop(slot);
        return false;
    }
    const auto &role = c.tls.role();
    auto rights = c.policy ? c.policy->forRole(role) : std::make_shared<const Rights>();
    // A client that may do nothing is told as such: its requests all get exception 1.
    const bool none = !rights->all[0] && !rights->all[1] &&
                      std::all_of(rights->spans.begin(), rights->spans.end(), [](const auto &kind) {
                          return std::all_of(kind.begin(), kind.end(), [](const auto &t) { return t.empty(); });
                      });
    const char *nothing = none ? " (it may read and write nothing: every request is refused)" : "";
    if (role)
        logLine(LogLevel::Info, "%s client %s (%s) connected with role \"%s\"%s", owner_.name_, c.place.peer,
                c.tls.subject().c_str(), role->c_str(), nothing);
    else
        logLine(LogLevel::Notice, "%s client %s (%s) connected without a role: %s%s", owner_.name_, c.place.peer,
                c.tls.subject().c_str(), c.tls.note().c_str(), nothing);
    c.session.setRights(std::move(rights));
    c.lastUs = monotonicUs();
    idleCheckUs_ = std::min(idleCheckUs_, deadline(c));
    return true;
}

// Each waiting answer to its connection, which then goes on with the
// requests that waited behind it.
void TcpWorker::takeAnswers() {
    for (int i = 0; i < nSlots_; ++i) {
        Client &c = slots_[i];
        uint8_t answer[kMaxTcpFrame];
        size_t len = 0;
        {
            std::lock_guard<std::mutex> hold(replyMu_);
            if (!c.replyReady) continue;
            c.replyReady = false;
            if (c.fd < 0 || c.replyGen != c.gen.load()) continue;
            len = c.replyLen;
            std::memcpy(answer, c.reply.data(), len);
        }
        c.session.deliver({answer, len}, trace_, index_ * nSlots_ + i);
        const int64_t now = monotonicUs();
        const uint32_t before = c.session.requests();
        c.lastUs = now;
        c.begunUs = kNever;  // the timeouts count again from the answer
        if (!pump(c, static_cast<size_t>(i))) {
            flush(c);
            drop(static_cast<size_t>(i));
        } else if (c.closing && !c.session.hasPending() && !c.session.hasRequest() && !c.session.awaiting()) {
            drop(static_cast<size_t>(i));
        } else {
            track(c, before, now);
        }
    }
}

bool TcpWorker::serve(Client &c, size_t slot) {
    uint32_t before = c.session.writes();
    const uint32_t refusedBefore = c.session.refused();
    const TcpRouteHook hook{routeThunk, this};
    ServeOptions opt = opt_;
    // The keys open was given, as they are now, taken once for the batch:
    // requests are framed, checked against the rights where they land and
    // served with the same keys, whatever a reload does meanwhile.
    const SlaveKeys keys = static_cast<const LiveKeys *>(shared_)->get();
    batchKeys_ = &keys;
    opt.keys = &keys;
    opt.floatFlag = keys.floatFlag;
    opt.floatStart = keys.floatStart;
    bool ok = c.session.serve({serveThunk, this}, opt, trace_, index_ * nSlots_ + static_cast<int>(slot),
                              owner_.router_ && owner_.router_->active() ? &hook : nullptr);
    batchKeys_ = nullptr;
    if (c.session.writes() != before) wrote_ = true;
    counters_.refused += c.session.refused() - refusedBefore;
    return ok;
}

bool TcpWorker::flush(Client &c) {
    while (c.session.hasPending()) {
        auto out = c.session.pending();
        ssize_t n = c.tls.active() ? c.tls.write(out) : ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            c.session.sent(static_cast<size_t>(n));
            continue;
        }
        if (c.tls.active()) return n == TlsConn::kAgain;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        return false;
    }
    return true;
}

void TcpWorker::onClient(size_t slot, short revents, int64_t nowUs) {
    Client &c = slots_[slot];
    const uint32_t before = c.session.requests();
    bool ok = true;
    if (c.tls.handshaking() && !handshake(c, slot)) return;
    if ((revents & (POLLIN | POLLHUP | POLLERR)) || c.tls.buffered()) ok = receive(c, slot);
    if (ok) ok = pump(c, slot);
    // A client that has only stopped sending (a half-close) still gets its
    // answers, routed ones too: it stays until they are out. One that
    // resets is dropped at the error, and its waiting request is not sent.
    if (!ok) {
        // A malformed frame ends the connection; what was answered before
        // it still goes out.
        flush(c);
        drop(slot);
        return;
    }
    if (c.closing && !c.session.hasPending() && !c.session.hasRequest() && !c.session.awaiting()) {
        drop(slot);  // everything the peer sent is answered
        return;
    }
    track(c, before, nowUs);
}

// Everything one wake brings is read and served into the batch of responses
// that then goes out in one send; the rounds are bounded so that one client
// cannot hold the others up. Reading stops while the batch has no room.
bool TcpWorker::receive(Client &c, size_t slot) {
    for (int round = 0; round < 8 && !c.closing; ++round) {
        auto space = c.session.readSpace();
        if (space.empty()) break;
        ssize_t n = c.tls.active() ? c.tls.read(space) : ::recv(c.fd, space.data(), space.size(), 0);
        if (n > 0) {
            c.session.received(static_cast<size_t>(n));
            if (!serve(c, slot)) return false;
            if (static_cast<size_t>(n) < space.size() && !c.tls.buffered()) break;
        } else if (n == 0) {
            c.closing = true;
        } else if (c.tls.active()) {
            return n == TlsConn::kAgain;
        } else {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
    }
    return true;
}

// Serves what the input holds and sends, again while the batch went out
// whole and requests are left: a batch that fills up is never the last.
// It stops when the socket takes no more (polled for output then) or no
// complete request is left; the input is bounded, and so is the loop.
bool TcpWorker::pump(Client &c, size_t slot) {
    for (;;) {
        if (!serve(c, slot) || !flush(c)) return false;
        if (c.session.hasPending() || !c.session.hasRequest()) return true;
    }
}

void TcpWorker::dropAll() {
    for (int i = 0; i < nSlots_; ++i) drop(static_cast<size_t>(i));
}

void TcpWorker::drop(size_t slot) {
    Client &c = slots_[slot];
    if (c.fd < 0) return;
    if (trace_ && trace_->connection)
        trace_->connection(trace_->ctx, index_ * nSlots_ + static_cast<int>(slot), c.fd, false);
    if (c.session.awaiting() && owner_.router_) owner_.router_->cancel(routeClient(slot));  // it is not sent
    {
        std::lock_guard<std::mutex> hold(replyMu_);
        c.gen.fetch_add(1);
        c.replyReady = false;
    }
    c.tls.end();
    owner_.release(c.place);
    ::close(c.fd);
    c.fd = -1;
    c.session.reset();
    c.policy.reset();
    --clients_;
    load_.fetch_sub(1);
    owner_.clients_.fetch_sub(1);
}

// The idle timeout counts from the last complete request or routed answer
// (and not while one is owed); a request that has begun is waited for
// kRequestUs at most, whatever trickles in, and only while it is the one
// the worker waits for (not while answers back up).
void TcpWorker::track(Client &c, uint32_t requestsBefore, int64_t nowUs) {
    const bool answered = c.session.requests() != requestsBefore;
    if (answered) c.lastUs = nowUs;
    if (!c.session.partial())
        c.begunUs = kNever;
    else if (answered || c.begunUs == kNever)
        c.begunUs = nowUs;
    idleCheckUs_ = std::min(idleCheckUs_, deadline(c));
}

int64_t TcpWorker::deadline(const Client &c) const {
    if (c.tls.handshaking()) return c.lastUs + owner_.handshakeUs_;
    // An answer owed is the router's to bound (the device's, 0x0B or 0x0A),
    // and the client's later requests wait unread behind it.
    if (c.session.awaiting()) return kNever;
    int64_t idle = idleUs_ > 0 ? c.lastUs + idleUs_ : kNever;
    int64_t request = c.begunUs != kNever ? c.begunUs + kRequestUs : kNever;
    return std::min(idle, request);
}

// Every change of a deadline lowers idleCheckUs_ to it when it comes
// earlier, so idleCheckUs_ stays a bound no client expires before: until
// then nothing is walked.
void TcpWorker::expireIdle(int64_t nowUs) {
    if (nowUs < idleCheckUs_) return;
    idleCheckUs_ = kNever;
    for (int i = 0; i < nSlots_; ++i) {
        const Client &c = slots_[i];
        if (c.fd < 0) continue;
        if (nowUs >= deadline(c)) {
            if (c.tls.handshaking()) {
                logLine(LogLevel::Warning, "%s client %s refused: no handshake within %lld s", owner_.name_,
                        c.place.peer, static_cast<long long>(owner_.handshakeUs_ / 1000000));
                std::lock_guard<std::mutex> hold(countersMu_);
                ++counters_.handshakeFailures;
            }
            drop(static_cast<size_t>(i));
        } else
            idleCheckUs_ = std::min(idleCheckUs_, deadline(c));
    }
}

void TcpServer::setTls(std::shared_ptr<const TlsContext> ctx, int handshakeTimeoutS) {
    std::lock_guard<std::mutex> hold(tlsMu_);
    tls_ = std::move(ctx);
    handshakeUs_ = std::max(1, handshakeTimeoutS) * 1000000LL;
}

std::shared_ptr<const TlsContext> TcpServer::tlsContext() const {
    std::lock_guard<std::mutex> hold(tlsMu_);
    return tls_;
}

TcpServer::TcpServer() = default;
TcpServer::~TcpServer() { close(); }

bool TcpServer::open(const TcpSettings &cfg, int threads, int busyPollUs, TcpServeFn fn, const void *shared,
                     const ServeOptions &opt, const TcpTrace *trace, std::string &err) {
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
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
        err = "cannot listen on " + cfg.address + ":" + std::to_string(cfg.port) + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    lfd_ = fd;
    spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    fdShortage_ = false;
    pausedUntilUs_ = 0;
    writtenFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (writtenFd_ < 0) {
        err = std::string("eventfd: ") + std::strerror(errno);
        close();
        return false;
    }

    // Slots are split so that the least loaded worker always has room while
    // the limit is not reached.
    nWorkers_ = std::clamp(threads, 1, cfg.maxClients);
    spinning_ = busyPollUs >= PollWindow::kMinUs;
    const int slots = cfg.maxClients + (tlsContext() ? kHandshakesInAll : 0);
    int perWorker = (slots + nWorkers_ - 1) / nWorkers_;
    workers_ = std::make_unique<std::unique_ptr<TcpWorker>[]>(static_cast<size_t>(nWorkers_));
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);  // signals are the run loop's
    bool ok = true;
    for (int i = 0; i < nWorkers_ && ok; ++i) {
        workers_[i] = std::make_unique<TcpWorker>(*this, i, perWorker, busyPollUs, fn, shared, opt, trace);
        ok = workers_[i]->start(err);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!ok) {
        close();
        return false;
    }
    return true;
}

void TcpServer::close() {
    if (workers_)
        for (int i = 0; i < nWorkers_; ++i) workers_[i].reset();
    workers_.reset();
    nWorkers_ = 0;
    if (writtenFd_ >= 0) ::close(writtenFd_);
    writtenFd_ = -1;
    if (lfd_ >= 0) ::close(lfd_);
    lfd_ = -1;
    if (spareFd_ >= 0) ::close(spareFd_);
    spareFd_ = -1;
}

size_t TcpServer::addPollFds(pollfd *fds, size_t room, const LoopRound &r) {
    if (lfd_ < 0 || room < 2) return 0;
    fds[0] = {r.nowUs < pausedUntilUs_ ? -1 : lfd_, POLLIN, 0};  // -1: the wait skips it
    if (!r.writesWatched) return 1;
    fds[1] = {writtenFd_, POLLIN, 0};
    return 2;
}

unsigned TcpServer::onPoll(const pollfd *fds, size_t n, const LoopRound &) {
    if (n > 0 && (fds[0].revents & POLLIN)) acceptAll();
    return n > 1 && (fds[1].revents & POLLIN) && takeWritten() ? kLoopWrote : kLoopNothing;
}

void TcpServer::acceptAll() {
    const bool tls = tlsContext() != nullptr;
    for (int round = 0; round < 32; ++round) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(lfd_, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            if (refuseForLackOfDescriptors()) continue;
            return;
        }
        if (fd < 0) return;  // EAGAIN, or a connection that went away meanwhile
        endDescriptorShortage();
        TcpWorker::Access access;
        Place &place = access.place;
        char who[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &peer.sin_addr, who, sizeof who);
        place.addr = ntohl(peer.sin_addr.s_addr);
        std::snprintf(place.peer, sizeof place.peer, "%s:%u", who, unsigned{ntohs(peer.sin_port)});
        if (const std::string why = admit(peer, tls, place); !why.empty()) {
            logLine(LogLevel::Warning, "%s client %s refused: %s", name_, who, why.c_str());
            ::close(fd);
            continue;
        }
        TcpWorker *best = placeClient();
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (access_) {
            access.policy = access_;
            access.rights = accessByRole_ ? access_->noRights() : access_->forPeer(place.addr);
            if (!accessByRole_ && access.rights == access_->noRights())
                logLine(LogLevel::Notice, "%s client %s: in no network of [MODBUS ACCESS]; its requests are refused",
                        name_, who);
        }
        clients_.fetch_add(1);
        if (!best || !best->give(fd, access)) {
            clients_.fetch_sub(1);
            release(place);
            logLine(LogLevel::Warning, "%s client %s refused: no worker could take it", name_, who);
            ::close(fd);
        }
    }
}

// Why a connection just accepted is refused (empty: it is not). A plain
// one is counted against Maximum Clients at once, a TLS one when its
// handshake is over; until then it is among the handshakes under way.
std::string TcpServer::admit(const sockaddr_in &peer, bool tls, Place &place) {
    if (peer.sin_family != AF_INET || !cfg_.allow.allows(place.addr)) return "not in the allow-list";
    if (established_.load() >= cfg_.maxClients) return std::to_string(cfg_.maxClients) + " clients already connected";
    if (!tls) {
        established_.fetch_add(1);
        place.counted = true;
        return {};
    }
    std::lock_guard<std::mutex> hold(hsMu_);
    if (hsInAll_ >= kHandshakesInAll) return std::to_string(kHandshakesInAll) + " handshakes under way";
    Handshakes *free = nullptr, *mine = nullptr;
    for (Handshakes &h : hsFrom_) {
        if (h.count > 0 && h.addr == place.addr) mine = &h;
        if (h.count == 0 && !free) free = &h;
    }
    if (mine && mine->count >= kHandshakesPerAddress)
        return std::to_string(kHandshakesPerAddress) + " handshakes from this address under way";
    if (!mine) *(mine = free) = {place.addr, 0};  // fewer entries in use than handshakes: one is free
    ++mine->count;
    ++hsInAll_;
    place.handshake = true;
    return {};
}

bool TcpServer::endHandshake(Place &p) {
    std::lock_guard<std::mutex> hold(hsMu_);
    endHandshakeHeld(p);
    if (established_.load() >= cfg_.maxClients) return false;
    established_.fetch_add(1);
    p.counted = true;
    return true;
}

void TcpServer::endHandshakeHeld(Place &p) {
    if (!p.handshake) return;
    p.handshake = false;
    --hsInAll_;
    for (Handshakes &h : hsFrom_)
        if (h.count > 0 && h.addr == p.addr) {
            --h.count;
            return;
        }
}

void TcpServer::release(Place &p) {
    if (p.handshake) {
        std::lock_guard<std::mutex> hold(hsMu_);
        endHandshakeHeld(p);
    }
    if (p.counted) established_.fetch_sub(1);
    p.counted = false;
}

// Each busy-polling worker burns a core for its clients however few they
// are: two fast clients on one such worker cost about half the CPU per
// transaction of two workers, at nearly the same throughput, while a third
// slows them all. A worker that blocks costs nothing while it waits, so
// without polling the clients simply spread.
TcpWorker *TcpServer::placeClient() const {
    TcpWorker *best = nullptr;
    for (int i = 0; i < nWorkers_ && spinning_; ++i) {
        TcpWorker *w = workers_[i].get();
        if (w->load() < std::min(kSharedSpin, w->capacity()) && (!best || w->load() > best->load())) best = w;
    }
    if (best) return best;
    for (int i = 0; i < nWorkers_; ++i) {
        TcpWorker *w = workers_[i].get();
        if (w->load() < w->capacity() && (!best || w->load() < best->load())) best = w;
    }
    return best;
}

// Logs once per shortage; true when a pending client was refused with the
// spare descriptor, false when accepting had to pause instead.
bool TcpServer::refuseForLackOfDescriptors() {
    if (!fdShortage_) {
        logLine(LogLevel::Error, "%s: out of file descriptors (%s); refusing new clients until some are free", name_,
                std::strerror(errno));
        fdShortage_ = true;
        shortageRefused_ = 0;
    }
    if (spareFd_ < 0) {
        pausedUntilUs_ = monotonicUs() + kAcceptPauseUs;
        return false;
    }
    ::close(spareFd_);
    int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        ++shortageRefused_;
    }
    spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd >= 0;
}

void TcpServer::endDescriptorShortage() {
    pausedUntilUs_ = 0;
    if (!fdShortage_) return;
    fdShortage_ = false;
    logLine(LogLevel::Notice, "%s: file descriptors available again; %u client(s) refused meanwhile", name_,
            shortageRefused_);
}

void TcpServer::signalWritten() {
    if (writtenPending_.exchange(true)) return;  // the run loop has not looked yet
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(writtenFd_, &one, sizeof one);
}

bool TcpServer::takeWritten() {
    // Drained before the flag is cleared: a worker that finds the flag still
    // set relies on this call seeing its write.
    uint64_t v;
    [[maybe_unused]] ssize_t r = ::read(writtenFd_, &v, sizeof v);
    return writtenPending_.exchange(false);
}

void TcpServer::deliver(const RouteClient &to, std::span<const uint8_t> answer) {
    TcpServer *s = to.server;
    if (s && to.worker >= 0 && to.worker < s->nWorkers_) s->workers_[to.worker]->post(to.slot, to.gen, answer);
}

template <class Block>
static void addCounts(TcpCounters &to, const Block &c) {
    to.cmdRequests += c.cmdRequests;
    to.cmdResponses += c.cmdResponses;
    to.cmdErrors += c.cmdErrors;
    to.requests += c.requests;
    to.responses += c.responses;
    to.errorsSent += c.errorsSent;
    to.errorsReceived += c.errorsReceived;
}

void TcpCounters::add(const MBCounters &c) { addCounts(*this, c); }
void TcpCounters::add(const TcpCounters &c) {
    addCounts(*this, c);
    refused += c.refused;
    routed += c.routed;
    handshakeFailures += c.handshakeFailures;
}

TcpCounters TcpServer::counters() const {
    TcpCounters sum;
    for (int i = 0; i < nWorkers_; ++i) sum.add(workers_[i]->counters());
    return sum;
}

}  // namespace gw
