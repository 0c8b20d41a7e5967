// Start-up in the library's order, the run loop and the orderly stop.
#include "run/gateway.hpp"

#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/clock.hpp"
#include "base/loopsource.hpp"
#include "base/log.hpp"
#include "config/access.hpp"
#include "http/httpauth.hpp"
#include "http/httpserver.hpp"
#include "listeners/listeners.hpp"
#include "listeners/pollwindow.hpp"
#include "listeners/router.hpp"
#include "listeners/tcpserver.hpp"
#include "mqtt/mqtt.hpp"
#include "ops/console.hpp"
#include "ops/trace.hpp"
#include "ports/health.hpp"
#include "ports/names.hpp"
#include "ports/netline.hpp"
#include "ports/ports.hpp"
#include "ports/reassert.hpp"
#include "ports/schedule.hpp"
#include "ports/wakelead.hpp"
#include "run/check.hpp"
#include "run/demo.hpp"
#include "run/instance.hpp"
#include "run/notify.hpp"
#include "run/reload.hpp"
#include "state/history.hpp"
#include "state/livekeys.hpp"
#include "state/quality.hpp"
#include "vornutil.h"

namespace gw {

namespace {

constexpr int64_t kReopenUs = Health::kRetrySeconds * 1000000;  // a closed port is tried again this often
// A connect the peer never answers would wait for the kernel's SYN retries
// (about two minutes): given up sooner, it is tried again on the back-off.
constexpr int64_t kConnectUs = 5000000;
constexpr int kMaxBurst = 2 * MB_MAX_CMDS + 40;  // steps of one port in a row
constexpr int64_t kMaxElapsedUs = 1000000000;    // one step never sees more
constexpr unsigned long kTimerSlackNs = 1000;    // how late a timed wake may come
constexpr int kStopLockMs = 2000;                // the stop waits this long for the database lock
constexpr int kStopBoundS = 5;                   // and the whole stop at most this long
constexpr int kExitLockLost = 3;                 // stopped without the database lock
constexpr int64_t kRouteSpinMaxUs = 500;         // the loop's polling window at most, while routing
constexpr int64_t kRouteSpinRecentUs = 10000;    // routing: a routed request moved this recently
constexpr int64_t kWakeLeadMaxUs = 100;          // a port's timed wake polled for at most this long

// A listener's start line: operators read its workers and polling there,
// tests and the bench its port (0 in the file takes a free one).
void printListening(const char *what, const std::string &address, const TcpServer &s, int busyPollUs) {
    std::printf("mbgateway: %s on %s:%d (%d thread(s), busy poll up to %d us)\n", what, address.c_str(), s.port(),
                s.threads(), busyPollUs);
}

// Port health goes out as the gateway's other event lines do.
void logSink(void *, int priority, std::string_view text) {
    LogLevel level = static_cast<LogLevel>(std::clamp(priority, int(LogLevel::Error), int(LogLevel::Debug)));
    logLine(level, "%.*s", static_cast<int>(text.size()), text.data());
}

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reload = 0;  // SIGHUP: read the configuration file again

extern "C" void onReloadSignal(int) { g_reload = 1; }
sem_t g_stopBegun;  // posted once stopping begins; the watchdog waits on it

extern "C" void onStopSignal(int) {
    g_stop = 1;
    sem_post(&g_stopBegun);  // async-signal-safe
}

// A thread stuck in a database access (a lock that a dead process holds)
// cannot be woken: once stopping has begun, the process ends after a bound
// whatever its threads wait for. Only standard error is written; what was
// not closed the system releases with the process.
void startStopWatchdog(std::string lockName) {
    sem_init(&g_stopBegun, 0, 0);
    // Born with every signal blocked: a stop signal must reach the run
    // loop's ppoll, not this thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([lockName] {
        while (sem_wait(&g_stopBegun) != 0 && errno == EINTR) {}
        timespec bound{kStopBoundS, 0};
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &bound, &bound) == EINTR) {}
        logLine(LogLevel::Error,
                "stopping did not finish within %d s (the database lock %s is held elsewhere); "
                "exiting without closing the database",
                kStopBoundS, lockName.c_str());
        _exit(kExitLockLost);
    }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

int64_t epochUs() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv.tv_sec * 1000000LL + tv.tv_usec;
}

int serveTcp(const SlaveKeys &k, MBCounters *counters, uint8_t *frame, int32_t length, uint8_t *response,
             int32_t *responseLength) {
    return QMBInternalServer(frame, length, response, responseLength, counters, k.floatFlag, k.floatStart,
                             k.floatOffset, k.outputOffset, k.bitInOffset, k.wordInOffset, k.holdingOffset);
}

// The descriptors of one wait: the open ports' first, then the sources'.
struct PollSet {
    void reserve(size_t ports, size_t sourceRoom);
    int add(int fd, short events);
    short revents(int at) const { return at >= 0 ? fds[static_cast<size_t>(at)].revents : 0; }

    std::vector<pollfd> fds;
    size_t n = 0;             // entries in use this round
    size_t sourcesAt = 0;     // where the sources' entries begin
    std::vector<int> portAt;  // a port's entry, by record index (-1: not in this round)
};

// A listener of the table and what the gateway runs it with.
struct Listener {
    Listener(const ListenerInfo &i) : info(i) {}
    const ListenerInfo &info;
    TcpServer server;
    LiveKeys keys;  // its slave keys, replaced by a reload
};

// What a reload's plan says changed of a listener. The TLS listener's
// allow-list is read again with its certificates, on every reload.
bool keysChanged(const ReloadPlan &p, ListenerId id) {
    return id == kTcpListener ? p.tcpKeys : id == kTlsListener ? p.tlsKeys : p.rtuKeys;
}
bool allowChanged(const ReloadPlan &p, ListenerId id) {
    return id == kTcpListener ? p.allow : id == kRtuListener && p.rtuAllow;
}

class Gateway {
public:
    explicit Gateway(const Options &opt) : opt_(opt) {}
    int run();

private:
    std::optional<int> readSettings();
    std::optional<int> loadLibrary();
    bool startDatabase();
    bool lockDevices();
    void openPorts();
    bool startRouter();
    bool startListeners();
    bool startListener(ListenerId id);
    std::shared_ptr<const TlsContext> tlsContext();
    bool startConsole();
    bool startServing();
    int serve();
    void clearAtStart();
    bool stopDatabase();
    bool openPort(size_t i, int64_t now);
    bool lookedUp(size_t i, int64_t now);
    std::vector<std::unique_ptr<LineLookup>> lookups_;  // of named network lines, by record
    void closePort(size_t i, const char *why, int connectErr = 0);
    bool connectOverdue(size_t i, int64_t now);
    void stepPort(size_t i, int64_t now);
    bool exchangeRouted(size_t i);
    void loop();
    void addSources();
    LoopRound round(int64_t now) const { return {now, hasMaster_ || mqtt_.on(), false}; }
    void buildPollSet(const LoopRound &r);
    bool masterBetweenCommandsOpen() const;
    int64_t waitDeadline(int64_t now) const;
    int waitForEvents(int64_t now, const sigset_t &mask);
    bool handleEvents(int64_t now);
    bool serveRound();
    static ConsoleView viewOf(const void *self) { return static_cast<const Gateway *>(self)->view(); }
    void servicePort(size_t i, int64_t now, bool databaseChanged);
    void servicePorts(int64_t now);
    void timers(int64_t now);
    int64_t nextDeadline() const;
    bool shutdown();
    // Reload (SIGHUP, POST /api/reload), between two rounds of the loop.
    ReloadResult reload();
    bool reloadAsked_ = false;  // over HTTP, this round
    bool loadFresh(Loaded &fresh, std::vector<std::string> &errors);
    void applyReload(Loaded &fresh, const ReloadPlan &plan);
    void reopenOnReload(size_t i, const Loaded &fresh, int64_t now);
    void takePendingCommands(size_t i);
    std::vector<std::optional<CommandTable>> pendingCommands_;  // by record, until between commands
    std::string lockLabel() const { return semOpen_ ? semName_ : "of the process-memory table"; }
    ConsoleView view() const {
        ConsoleView v{ld_.records.data(), numbers_, ld_.records.size(), {}, mqtt_.statusLine(), &router_};
        openListeners(v.listeners);
        return v;
    }
    // The open listeners by ListenerId, null where closed.
    void openListeners(const TcpServer *(&out)[kListenerCount]) const {
        for (size_t k = 0; k < kListenerCount; ++k)
            out[k] = listeners_[k].server.isOpen() ? &listeners_[k].server : nullptr;
    }

    Options opt_;
    Loaded ld_;
    InstanceLock dbInstance_;
    std::vector<std::unique_ptr<InstanceLock>> deviceLocks_;
    bool dbOpen_ = false;
    bool semOpen_ = false;
    std::string semName_;
    std::string cfgPath_;
    std::unique_ptr<Demo> demo_;
    Quality quality_;  // before the listeners: their workers read its refusal map
    void configureQuality();
    Listener listeners_[kListenerCount] = {
        {kListenerInfo[kTcpListener]}, {kListenerInfo[kTlsListener]}, {kListenerInfo[kRtuListener]}};
    Router router_;        // routed unit ids: the queues between the workers and the master ports
    sem_t privateLock_{};  // the lock of a database in process memory
    bool privateLockOn_ = false;
    Console console_;
    bool consoleOn_ = false;
    PollSet poll_;
    LoopSources sources_;  // in the order they are served each round
    Health health_{logSink};
    HttpServer http_;
    SlaveTimes slaveTimes_;  // the page's answer times, watched while HTTP is on
    Mqtt mqtt_;
    bool startMqtt();
    Notifier notify_;
    uint64_t wakeups_ = 0;  // of the run loop, for the metrics
    int64_t startUs_ = 0;
    std::string summary() const;
    bool startHttp();
    int64_t nextTick_ = 0, nextMap_ = 0;
    bool wakeMasters_ = true;
    // Routed requests back to back: the next one, or the device's answer,
    // comes sooner than the loop's thread is woken; the loop polls for it a
    // while (as the TCP workers do) while routed traffic flows.
    PollWindow routeWindow_;
    int64_t routedAtUs_ = INT64_MIN / 2;  // the last routed request in or answer out
    WakeLead wakeLead_;                   // a port's timed wake: polled for the last of it
    int64_t portDeadline() const;
    bool hasMaster_ = false;
    int numbers_[kMaxSerialPorts] = {};
};

bool Gateway::startDatabase() {
    const DatabaseSettings &db = ld_.settings.db;
    // --check never touches what a running gateway shares.
    bool shared = db.shared && !opt_.check;
    shared_seg_key = db.key;
    shared_seg_mode = db.mode;
    semName_ = db.semName;
    sem_name = semName_.c_str();
    if (shared) {
        std::string err;
        if (!dbInstance_.take(databaseLockName(db.key), err)) {
            logLine(LogLevel::Error, "the database (key %d, 0x%08x) is %s; not starting", db.key,
                    static_cast<unsigned>(db.key), err.c_str());
            return false;
        }
        if (std::string leftover = leftoverSegment(db); !leftover.empty()) {
            logLine(LogLevel::Error, "[MODBUS DATABASE] %s", leftover.c_str());
            return false;
        }
        int r = libraryCall(true, [] { return initializeSemaphore(); });
        if (r == -1) {
            logLine(LogLevel::Error, "cannot open the database lock %s", semName_.c_str());
            return false;
        }
        semOpen_ = true;
    } else {
        useSharedMemory = 0;
        // The TCP workers and the serial engines share the table from
        // different threads: it needs a lock even when no other process sees it.
        if (sem_init(&privateLock_, 0, 1) != 0) {
            logLine(LogLevel::Error, "cannot make the database lock: %s", std::strerror(errno));
            return false;
        }
        privateLockOn_ = true;
        MB_UsePrivateLock(&privateLock_);
    }
    int r = libraryCall(true, [&] { return MB_Open(static_cast<unsigned>(db.registers)); });
    if (r != 0) {
        logLine(LogLevel::Error, "cannot open the database of %d registers: %d (%.*s)", db.registers, r,
                static_cast<int>(openErrorText(r).size()), openErrorText(r).data());
        return false;
    }
    dbOpen_ = true;
    return true;
}

// A table in process memory starts undefined; a shared one keeps what the
// other processes left unless asked to clear it. Only once every start-up
// check has passed: a gateway that does not start leaves the table alone.
void Gateway::clearAtStart() {
    const DatabaseSettings &db = ld_.settings.db;
    if (!db.shared || db.clear) MB_Zero();
}

// Every device an enabled port uses, before any is opened.
bool Gateway::lockDevices() {
    deviceLocks_.clear();
    for (size_t i = 0; i < ld_.records.size(); ++i) {
        deviceLocks_.push_back(std::make_unique<InstanceLock>());
        if (ld_.records[i].enabled != 'Y') continue;
        const PortRun &run = ld_.runs[i];
        std::string err;
        if (!deviceLocks_[i]->take(deviceLockName(run.device), err)) {
            logLine(LogLevel::Error, "port %d (%s) is %s; not starting", run.number, run.device.c_str(), err.c_str());
            return false;
        }
    }
    return true;
}

// False when the database lock was not obtained within the bound: the table
// is then left attached (the system detaches it with the process).
bool Gateway::stopDatabase() {
    bool closed = true;
    if (dbOpen_) {
        // MB_Close takes the lock; a holder that never lets go must not keep
        // the gateway from stopping.
        if (lockSemaphoreWithin(kStopLockMs) == 0) {
            unlockSemaphore();
            libraryCall(false, [] { MB_Close(); });  // the watchdog may still need standard error
        } else {
            logLine(LogLevel::Error,
                    "the database lock %s was not obtained within %d ms (a process may have died "
                    "holding it); the database is not closed",
                    lockLabel().c_str(), kStopLockMs);
            closed = false;
        }
    }
    dbOpen_ = false;
    // The lock's name is never unlinked: a process that has opened the lock
    // but not yet attached the table is invisible here, and a process
    // started after an unlink would create a second lock that excludes
    // neither. The handle goes with the process.
    if (semOpen_ && closed) {
        // Our own table is detached by now: whoever is attached is another process.
        if (int others = MB_SharedUsers(); others > 0)
            logLine(LogLevel::Notice, "%d other process(es) still use the database; lock %s kept", others,
                    semName_.c_str());
    }
    semOpen_ = false;
    if (privateLockOn_) {
        MB_UsePrivateLock(nullptr);
        if (closed) sem_destroy(&privateLock_);
        privateLockOn_ = false;
    }
    dbInstance_.release();
    return closed;
}

// A named line's host, looked up off the loop before each open: false
// until the numeric form is set (asked again shortly) or when it failed.
bool Gateway::lookedUp(size_t i, int64_t now) {
    PortRun &run = ld_.runs[i];
    if (lookups_.size() < ld_.runs.size()) lookups_.resize(ld_.runs.size());
    if (!lookups_[i]) lookups_[i] = std::make_unique<LineLookup>();
    std::string why;
    switch (lookups_[i]->step(run.device, run.number, now, why)) {
    case LineLookup::Step::Open:
        return true;
    case LineLookup::Step::Wait:
        run.retryAtUs = now + LineLookup::kPollUs;
        return false;
    case LineLookup::Step::Failed:
        if (!why.empty())
            logLine(LogLevel::Warning, "port %d (%s): %s; trying again every %lld s", run.number, run.device.c_str(),
                    why.c_str(), static_cast<long long>(kReopenUs / 1000000));
        return false;
    }
    return false;
}

bool Gateway::openPort(size_t i, int64_t now) {
    MBPort &p = ld_.records[i];
    PortRun &run = ld_.runs[i];
    run.retryAtUs = now + kReopenUs;
    // What stands in the way is told once, not by the serial layer at every attempt.
    if (int err = isNetworkDevice(run.device) ? 0 : deviceObstacle(run.device.c_str())) {
        health_.openFailed(i, run.number, run.device.c_str(), err, now);
        return false;
    }
    if (run.named && !lookedUp(i, now)) return false;
    // A lost device gave up its lock: what appears under its name may be
    // another gateway's by now.
    if (std::string why; !deviceLocks_[i]->held() && !deviceLocks_[i]->take(deviceLockName(run.device), why)) {
        health_.openFailed(i, run.number, run.device.c_str(), EBUSY, now);
        return false;
    }
    std::fflush(stdout);
    // Set only now, so that loading a file leaves the serial layer's names
    // alone (a named line's lookup set the numeric form just now).
    if (!run.named) spSetDevice(run.number, run.device.c_str());
    run.connectsAtOpen = lineConnects(run.number);  // before: the open may already see the connect done
    if (MBP_OpenPort(&p, run.number) != 0) {
        health_.openFailed(i, run.number, run.device.c_str(), 0, now);
        return false;
    }
    run.fd = spGetFd(run.number);
    if (run.fd < 0) {  // a network line refused before the open was done
        MBP_ClosePort(&p);
        health_.openFailed(i, run.number, run.device.c_str(),
                           run.network ? connectFailure(run.number, run.connectsAtOpen) : 0, now);
        return false;
    }
    run.open = true;
    run.answersAtOpen = p.cmdResponses;
    run.connectByUs = run.network ? now + kConnectUs : 0;
    router_.setOpen(i, true);
    run.lastUs = now;
    run.wakeAtUs = now;
    health_.opened(i, run.number, run.device.c_str(), now);
    if (run.lost) notify_.status(summary());
    run.lost = false;
    return true;
}

void Gateway::closePort(size_t i, const char *why, int connectErr) {
    PortRun &run = ld_.runs[i];
    // A network device that closes after its answers is reconnected at
    // once and without a word, its routed requests kept for the next
    // connection; one that never answered waits the back-off.
    const bool again =
        run.network && (ld_.records[i].cmdResponses != run.answersAtOpen || router_.answeredSinceOpen(i));
    // A connect that failed is told as a failed open: once, until it changes.
    if (int err = connectErr ? connectErr : run.network ? connectFailure(run.number, run.connectsAtOpen) : 0)
        health_.openFailed(i, run.number, run.device.c_str(), err, monotonicUs());
    else if (!again)
        health_.lost(i, run.number, run.device.c_str(), why, monotonicUs());
    if (!again) quality_.lineDown(i, monotonicUs());
    MBP_ClosePort(&ld_.records[i]);
    deviceLocks_[i]->release();
    router_.setOpen(i, false, again);
    run.open = false;
    run.lost = true;
    run.fd = -1;
    run.connectByUs = 0;
    run.retryAtUs = monotonicUs() + (again ? 0 : kReopenUs);
    notify_.status(summary());
}

// Steps the port while it makes progress, at most kMaxBurst times, then
// works out when it must be stepped next.
void Gateway::stepPort(size_t i, int64_t now) {
    MBPort &p = ld_.records[i];
    PortRun &run = ld_.runs[i];
    bool master = p.type == 0;
    int between = 0;
    bool stalled = false;
    uint16_t requests0 = p.requests, responses0 = p.cmdResponses;
    int k = 0;
    for (; k < kMaxBurst; ++k) {
        int64_t t = k == 0 ? now : monotonicUs();
        int64_t elapsed = std::clamp<int64_t>(t - run.lastUs, 0, kMaxElapsedUs);
        run.lastUs = t;
        StepMark before = markOf(p);
        const int16_t cmd = p.curCmd;
        const uint16_t errors = p.cmdErrors;
        const Quality::Mark qm = Quality::mark(p, router_.slot(i));
        ModbusRunRouted(&p, router_.slot(i), static_cast<int32_t>(elapsed));
        if (master && slaveTimes_.on()) slaveTimes_.onStep(i, p, t);
        if (int back = master ? quality_.observe(i, p, qm, t) : -1; back >= 0 && quality_.reasserts(i))
            reassertWrites(p, back, quality_, i);
        if (opt_.trace) traceTimeout(p, cmd, errors);
        const bool routedNext = exchangeRouted(i);
        if (!routedNext && !progressed(before, markOf(p))) {
            stalled = true;
            break;
        }
        // A lap over slots that are not due ends the burst: the next tick or
        // database write starts another.
        if (master && masterBetweenCommands(p) && ++between > 2 * p.cmdCount + 1) break;
    }
    // Served requests and stored responses change the database: masters
    // with on-change commands look again.
    if (p.requests != requests0 || p.cmdResponses != responses0) wakeMasters_ = true;

    int unsent = 0;
    if ((p.type != 0 && p.state == MB_SLAVE_RESPONDING && p.comState == MB_SCOM_DRAIN) ||
        (master && p.comState == MB_MCOM_DRAIN))
        spGetCountUnsent(run.number, &unsent);
    Wake w = wakeOf(p, unsent, charTimeUs(p));
    if (k == kMaxBurst) w.inUs = 0;  // cut short: go on after the others had their turn
    // A network line brings an answer in one piece: its arrival starts the quiet-line wait at once.
    if (run.network && master && p.state == MB_MASTER_RECEIVE) w.onInput = true;
    // The quiet-line wait counts from the last change the engine saw: the
    // first byte of the answer wakes the port so that it counts from there,
    // while nothing lies unread that would keep the poll returning.
    if (master && !w.onInput && p.state == MB_MASTER_RECEIVE && p.protocol == 0 && p.charTimer > 0) {
        int unread = 0;
        w.onInput = spGetCountUnread(run.number, &unread) == 0 && unread == 0;
    }
    if (stalled && w.inUs == 0) w.inUs = ld_.settings.timing.tickMs * 1000LL;  // held (enable register 0, hold state)
    run.wakeAtUs = w.inUs < 0 ? INT64_MAX : run.lastUs + w.inUs;
    if (master && router_.waiting(i) && masterBetweenCommands(p)) run.wakeAtUs = run.lastUs;
    router_.flush(i);  // the answer the burst collected, now that the next request is out
    if (run.connectByUs) run.wakeAtUs = std::min(run.wakeAtUs, run.connectByUs);  // still connecting
    run.onInput = w.onInput;
    run.onOutput = w.onOutput;
    health_.onSlaves(i, run.number, p, run.lastUs);
}

void Gateway::timers(int64_t now) {
    const TimingSettings &t = ld_.settings.timing;
    logTick(now);
    // Ticks that fell due while the loop was busy are delivered, a few at
    // most; after a longer gap the rhythm starts again from now.
    for (int n = 0; now >= nextTick_ && n < 10; ++n) {
        if (hasMaster_) MBP_BumpCmdTimers(ld_.records.data(), static_cast<int>(ld_.records.size()));
        nextTick_ += t.tickMs * 1000LL;
        wakeMasters_ = true;
        if (consoleOn_) console_.observe(view(), epochUs() / 1000000);
    }
    if (now >= nextTick_) nextTick_ = now + t.tickMs * 1000LL;

    if (now >= nextMap_) {
        if (mapdata_count > 0) {
            lockSemaphore();
            mapdata_run();
            unlockSemaphore();
            wakeMasters_ = true;
        }
        nextMap_ = std::max<int64_t>(nextMap_ + t.mapMs * 1000LL, now);
    }
}

int64_t Gateway::nextDeadline() const {
    // Ticks matter only to masters and map runs only to a map: an idle
    // gateway without them sleeps until something arrives.
    int64_t next = INT64_MAX;
    if (hasMaster_) next = std::min(next, nextTick_);
    if (mapdata_count > 0) next = std::min(next, nextMap_);
    for (const PortRun &r : ld_.runs)
        next = std::min(next, r.open ? r.wakeAtUs : (r.retryAtUs ? r.retryAtUs : INT64_MAX));
    return next;
}

sigset_t stopAndReloadSignals() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGHUP);
    return s;
}

// Stop and reload signals are blocked from the start of serving on, in
// every thread (each is born with its creator's mask), and let in only
// while the loop waits in ppoll(): one that comes during the start or
// between two waits ends the next wait instead of being missed, or taken
// by a thread whose handler wakes nobody.
void blockStopAndReload() {
    const sigset_t s = stopAndReloadSignals();
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

// A ppoll() that finds a descriptor ready returns without delivering what
// it let in: a descriptor that stays ready would hold a stop back for as
// long. What is pending is taken here, after each wait that found one (a
// wait that timed out or was interrupted has delivered it).
void takePendingSignals() {
    const sigset_t s = stopAndReloadSignals();
    const timespec now{0, 0};
    for (int n = 0; n < 3; ++n) {
        const int sig = sigtimedwait(&s, nullptr, &now);
        if (sig < 0) return;
        if (sig == SIGHUP)
            onReloadSignal(sig);
        else
            onStopSignal(sig);
    }
}

// Returns the mask ppoll() waits with.
sigset_t prepareWaits() {
    const sigset_t blocked = stopAndReloadSignals();
    sigset_t unblocked;
    pthread_sigmask(SIG_BLOCK, &blocked, &unblocked);
    sigdelset(&unblocked, SIGINT);
    sigdelset(&unblocked, SIGTERM);
    sigdelset(&unblocked, SIGHUP);
    // Every serial delay (response delay, RTS on and off, the quiet line) is
    // waited in ppoll(); the kernel's default 50 us of slack would be added
    // to each of them, several per transaction.
    prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
    return unblocked;
}

void PollSet::reserve(size_t ports, size_t sourceRoom) {
    fds.resize(ports + sourceRoom);
    portAt.assign(ports, -1);
}

int PollSet::add(int fd, short events) {
    fds[n] = {fd, events, 0};
    return static_cast<int>(n++);
}

// The order sources are served in each round: the watchdog, HTTP, the
// console, the demo link, the router, the listeners, then MQTT's incoming
// messages, so that a set it takes reaches the ports in the same round; MQTT
// publishes what changed after the ports.
void Gateway::addSources() {
    sources_.add(notify_);
    sources_.add(http_);
    if (consoleOn_) {
        console_.setView(viewOf, this);
        sources_.add(console_);
    }
    if (demo_) sources_.add(*demo_);
    sources_.add(router_);
    for (Listener &l : listeners_) sources_.add(l.server);
    sources_.add(mqtt_, true);
}

void Gateway::buildPollSet(const LoopRound &r) {
    PollSet &ps = poll_;
    ps.n = 0;
    for (size_t i = 0; i < ld_.runs.size(); ++i) {
        const PortRun &run = ld_.runs[i];
        // Hang-ups are reported whatever the events asked for.
        short ev = static_cast<short>((run.onInput ? POLLIN : 0) | (run.onOutput ? POLLOUT : 0));
        ps.portAt[i] = run.open ? ps.add(run.fd, ev) : -1;
    }
    ps.sourcesAt = ps.n;
    ps.n += sources_.addPollFds(&ps.fds[ps.n], ps.fds.size() - ps.n, r);
}

bool Gateway::masterBetweenCommandsOpen() const {
    for (size_t i = 0; i < ld_.records.size(); ++i)
        if (ld_.runs[i].open && masterBetweenCommands(ld_.records[i])) return true;
    return false;
}

// When the wait must end: the next timer, port or source deadline; at once
// when the database changed and a master between commands is to look at it.
int64_t Gateway::waitDeadline(int64_t now) const {
    if (wakeMasters_ && masterBetweenCommandsOpen()) return now;
    return std::min(nextDeadline(), sources_.nextDeadlineUs(now));
}

// The earliest step an open port has asked for by time.
int64_t Gateway::portDeadline() const {
    int64_t next = INT64_MAX;
    for (const PortRun &r : ld_.runs)
        if (r.open) next = std::min(next, r.wakeAtUs);
    return next;
}

int Gateway::waitForEvents(int64_t now, const sigset_t &mask) {
    const int64_t deadline = waitDeadline(now);
    const bool routing = now - routedAtUs_ < kRouteSpinRecentUs;
    if (routing && routeWindow_.us() > 0) {
        const timespec zero{0, 0};
        const int64_t until = std::min(deadline, now + routeWindow_.us());
        // Each look gives the CPU up to whatever else is runnable (the device,
        // the client): on a busy machine the poll must not take their time.
        for (int64_t t = now; t < until; t = monotonicUs()) {
            if (int rc = ppoll(poll_.fds.data(), poll_.n, &zero, &mask); rc != 0) return rc;
            sched_yield();
        }
    }
    // A port's serial delay is slept to the lead ahead of it and polled for
    // the rest: the kernel's late wake would otherwise add to each one.
    const bool portDue = wakeLead_.on() && deadline != INT64_MAX && deadline == portDeadline();
    const int64_t wakeAt = portDue ? deadline - wakeLead_.us() : deadline;
    int64_t waitUs = std::max<int64_t>(0, wakeAt - monotonicUs());
    timespec ts{static_cast<time_t>(waitUs / 1000000), static_cast<long>(waitUs % 1000000) * 1000};
    int rc = ppoll(poll_.fds.data(), poll_.n, deadline == INT64_MAX ? nullptr : &ts, &mask);
    int64_t t = monotonicUs();
    if (portDue && rc == 0) {
        if (waitUs > 0) wakeLead_.woke(t - wakeAt);
        const timespec zero{0, 0};
        for (; rc == 0 && t < deadline; t = monotonicUs()) rc = ppoll(poll_.fds.data(), poll_.n, &zero, &mask);
    }
    if (routing) routeWindow_.waited(t - now, rc > 0);
    return rc;
}

// Every source in its order; false once the operator quit.
bool Gateway::handleEvents(int64_t now) {
    ++wakeups_;
    const unsigned news = sources_.onPoll(&poll_.fds[poll_.sourcesAt], round(now));
    if (news & kLoopWrote) wakeMasters_ = true;
    if (news & kLoopReload) reloadAsked_ = true;
    return !(news & kLoopQuit);
}

// An answer out, the next routed request in, but not into a network line
// whose device has closed after its last answer: it waits for the next
// connection instead.
bool Gateway::exchangeRouted(size_t i) {
    // The line is looked at (a read of a network socket) only for a port
    // that carries routes.
    if (!router_.routes(i)) return false;
    const PortRun &r = ld_.runs[i];
    if (!router_.exchange(i, !r.network || lineTakesRequests(r.number))) return false;
    // A network line's latency is the network's: the loop does not poll for it.
    if (!r.network) routedAtUs_ = monotonicUs();
    return true;
}

// An open port: closed when its line went away, stepped when it is due (its
// time came, its descriptor is ready, or it is a master between commands
// and the database changed).
void Gateway::servicePort(size_t i, int64_t now, bool databaseChanged) {
    PortRun &r = ld_.runs[i];
    short rev = poll_.revents(poll_.portAt[i]);
    if (rev & (POLLHUP | POLLERR | POLLNVAL)) {
        closePort(i, rev & POLLNVAL ? "was closed" : "hung up");
        return;
    }
    if (connectOverdue(i, now)) {
        closePort(i, "did not connect", ETIMEDOUT);
        return;
    }
    const bool routed = exchangeRouted(i) && masterBetweenCommands(ld_.records[i]);
    bool due = now >= r.wakeAtUs || (rev & (POLLIN | POLLOUT)) || routed ||
               (databaseChanged && masterBetweenCommands(ld_.records[i]));
    if (due)
        stepPort(i, monotonicUs());
    else
        router_.flush(i);
    if (pendingCommands_[i]) takePendingCommands(i);
    if (spGetFd(r.number) < 0) closePort(i, "was closed by the serial layer");
}

// A network line whose connect is still under way at its bound.
bool Gateway::connectOverdue(size_t i, int64_t now) {
    PortRun &r = ld_.runs[i];
    if (!r.network || r.connectByUs == 0) return false;
    if (lineConnects(r.number) != r.connectsAtOpen) {
        r.connectByUs = 0;
        return false;
    }
    return now >= r.connectByUs;
}

void Gateway::servicePorts(int64_t now) {
    bool changed = std::exchange(wakeMasters_, false);
    for (size_t i = 0; i < ld_.runs.size(); ++i) {
        PortRun &r = ld_.runs[i];
        if (r.open)
            servicePort(i, now, changed);
        else if (r.retryAtUs && now >= r.retryAtUs) {
            if (openPort(i, now))
                stepPort(i, now);
            else if (i >= lookups_.size() || !lookups_[i] || !lookups_[i]->running())
                router_.setOpen(i, false);  // not reopened at once: what waited for it is answered
        }
    }
}

void Gateway::loop() {
    const sigset_t waitMask = prepareWaits();
    // Polling the last of a wait pays off only where another CPU runs the device and its peers.
    if (usableCpus() > 1) wakeLead_ = WakeLead(kWakeLeadMaxUs);
    int64_t now = monotonicUs();
    for (size_t i = 0; i < ld_.runs.size(); ++i)
        if (ld_.runs[i].open) stepPort(i, now);

    // A loop kept busy by ready descriptors looks for held-back signals at
    // most this often: a stop waits no longer, and a busy round pays no
    // system call for it.
    constexpr int64_t kSignalLookUs = 10000;
    int64_t signalLookAt = 0;
    while (!g_stop) {
        now = monotonicUs();
        buildPollSet(round(now));
        int rc = waitForEvents(now, waitMask);
        if (rc < 0 && errno != EINTR) {
            logLine(LogLevel::Error, "poll: %s", std::strerror(errno));
            break;
        }
        if (rc > 0 && now >= signalLookAt) {
            takePendingSignals();
            signalLookAt = now + kSignalLookUs;
        }
        if (g_stop) break;
        // An interrupted wait saw nothing: only a signal came.
        if (rc >= 0 && !serveRound()) break;
        // SIGHUP and POST /api/reload alike between two rounds: the next
        // poll set is built on what the reload left (ports it reopened).
        if (std::exchange(g_reload, 0) | std::exchange(reloadAsked_, false)) http_.reloaded(reload());
    }
}

// The sources in their order, the timers, the ports, then the sources that
// publish what changed; false once the operator quit.
bool Gateway::serveRound() {
    const int64_t now = monotonicUs();
    if (!handleEvents(now)) return false;
    timers(now);
    const bool changed = wakeMasters_;  // servicePorts takes it
    servicePorts(now);
    LoopRound after = round(monotonicUs());
    after.dbChanged = changed || wakeMasters_;
    if (sources_.afterPorts(after) & kLoopWrote) wakeMasters_ = true;
    return true;
}

bool Gateway::shutdown() {
    if (consoleOn_) console_.stop();
    consoleOn_ = false;
    mqtt_.stop();
    notify_.stopping();
    http_.close();
    for (Listener &l : listeners_) l.server.close();
    for (size_t i = 0; i < ld_.records.size(); ++i)
        if (ld_.runs[i].open) {
            MBP_ClosePort(&ld_.records[i]);
            ld_.runs[i].open = false;
        }
    if (opt_.trace) traceStop();
    bool closed = stopDatabase();
    deviceLocks_.clear();
    if (demo_) demo_->stop();
    return closed;
}

// The demo first (it writes the configuration it runs on), then the
// settings; the exit status when they cannot be read.
std::optional<int> Gateway::readSettings() {
    std::string err;
    cfgPath_ = opt_.config;
    if (opt_.demo) {
        demo_ = std::make_unique<Demo>();
        if (!demo_->start(err) || !demo_->writeConfig(opt_.tcpPort >= 0 ? opt_.tcpPort : 1502, cfgPath_, err)) {
            logLine(LogLevel::Error, "%s", err.c_str());
            return 1;
        }
    }
    ConfigText &cfg = ld_.cfg;
    if (!cfg.load(cfgPath_, err)) {
        logLine(LogLevel::Error, "cannot read the configuration file %s", err.c_str());
        return 2;
    }
    parseSettings(cfg, ld_.settings);
    if (opt_.tcpPort >= 0) ld_.settings.tcp.port = opt_.tcpPort;
    if (!opt_.check && sayFatal(opt_, ld_.settings)) return 1;
    return std::nullopt;
}

// The ports, their commands and the data map, read into the open database.
// The exit status when the gateway is not to run on them (--check always
// ends here).
std::optional<int> Gateway::loadLibrary() {
    std::string err;
    MapRegion extra[1];
    int extraCount = 0;
    if (demo_) extra[extraCount++] = demo_->region();
    if (!loadLibrarySide(cfgPath_, ld_, extra, extraCount, err)) {
        logLine(LogLevel::Error, "cannot read the configuration file %s", err.c_str());
        return 2;
    }
    installMap(ld_);
    if (opt_.check) return printCheckReport(opt_, ld_) ? 1 : 0;
    printStartProblems(opt_, ld_);
    if (anyFatal(ld_.settings.problems)) return 1;  // a port's line (fitLine)
    if (anyFatal(routeProblems(ld_.settings, ld_.records))) return 1;
    if (ld_.mapRefused) {
        // Rules from where nobody wrote any would overwrite registers every map run.
        logLine(LogLevel::Error,
                "[DATA MAP] not starting on this data map (see above; mbgateway --check "
                "lists the rules the library took)");
        return 1;
    }
    return std::nullopt;
}

void installStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = onReloadSignal;
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// A port that cannot be opened now is tried again from the run loop.
void Gateway::openPorts() {
    health_.watch(ld_.records.data(), ld_.records.size());
    configureQuality();
    int64_t now = monotonicUs();
    for (size_t i = 0; i < ld_.records.size(); ++i) {
        MBPort &p = ld_.records[i];
        if (p.type == 0) hasMaster_ = true;
        if (p.enabled != 'Y') continue;
        openPort(i, now);
    }
}

// One router for every listener, opened before any of them: each request
// names the listener its answer goes back to.
bool Gateway::startRouter() {
    std::string err;
    if (!router_.open(ld_.settings.tcp.route, ld_.settings.ports, ld_.records, TcpServer::deliver, err)) {
        logLine(LogLevel::Error, "routes: %s", err.c_str());
        return false;
    }
    for (size_t i = 0; i < ld_.runs.size(); ++i) router_.setOpen(i, ld_.runs[i].open);
    // Polling pays off only where another CPU runs the workers and clients.
    if (tcpBusyPollFor(ld_.settings.tcp, usableCpus()) > 0) routeWindow_ = PollWindow(kRouteSpinMaxUs);
    return true;
}

// In the table's order; the first that cannot start stops the start.
bool Gateway::startListeners() {
    for (size_t k = 0; k < kListenerCount; ++k)
        if (!startListener(static_cast<ListenerId>(k))) return false;
    return true;
}

// The TLS listener's context is made before it listens, so that a bad
// certificate or key stops the start.
std::shared_ptr<const TlsContext> Gateway::tlsContext() {
    std::string err;
    auto ctx = TlsContext::make(ld_.settings.tls.files, err);
    if (!ctx) logLine(LogLevel::Error, "%s: %s", kListenerInfo[kTlsListener].name, err.c_str());
    return ctx;
}

// Every listener serves the database (and routes) alike; its rights come
// from the client's network or, on TLS, from the handshake's role.
bool Gateway::startListener(ListenerId id) {
    Listener &l = listeners_[id];
    const TcpSettings &cfg = listenSettings(ld_.settings, id);
    if (!cfg.enabled) return true;
    if (l.info.tls) {
        auto ctx = tlsContext();
        if (!ctx) return false;
        l.server.setTls(std::move(ctx), ld_.settings.tls.handshakeTimeoutS);
    }
    const MBPort &keys = listenerKeys(ld_, id);
    const ServeOptions serveOpt{cfg.unitId, keys.floatFlag, keys.floatStart, l.info.framing};
    l.keys.set(keys);
    l.server.setAccess(ld_.settings.access, l.info.byRole);
    l.server.setRouter(&router_, l.info.traceName);
    l.server.setStaleMap(&quality_.staleMap());
    l.server.setName(l.info.who);
    const long cpus = usableCpus();
    const int threads = l.info.tls ? tlsThreadsFor(cfg, cpus) : tcpThreadsFor(cfg, cpus);
    const int busyPollUs = tcpBusyPollFor(cfg, cpus);
    std::string err;
    if (!l.server.open(cfg, threads, busyPollUs, serveTcp, &l.keys, serveOpt, opt_.trace ? listenerTrace(id) : nullptr,
                       err)) {
        logLine(LogLevel::Error, "%s: %s", l.info.name, err.c_str());
        return false;
    }
    printListening(l.info.name, cfg.address, l.server, busyPollUs);
    if (l.info.byRole && !ld_.settings.access)
        logLine(LogLevel::Warning, "%s: no [MODBUS ACCESS] section: every request is refused (exception 1)",
                l.info.name);
    return true;
}

bool Gateway::startConsole() {
    if (!opt_.console) return true;
    std::string err;
    if (!console_.start(err)) {
        logLine(LogLevel::Error, "%s", err.c_str());
        return false;
    }
    consoleOn_ = true;
    return true;
}

bool Gateway::startHttp() {
    startUs_ = monotonicUs();
    if (!ld_.settings.http.enabled) return true;
    std::string err;
    HttpSource src{ld_.records.data(), ld_.runs.data(), ld_.records.size(), &ld_.settings, {},
                   &ld_.mapTaken,      startUs_,        &wakeups_,          true};
    openListeners(src.listeners);
    src.router = &router_;
    src.mqtt = &mqtt_;
    std::vector<int> numbers;
    for (const PortRun &r : ld_.runs) numbers.push_back(r.number);
    slaveTimes_.watch(ld_.records.data(), numbers.data(), numbers.size(), monotonicUs());
    src.slaves = &slaveTimes_;
    src.quality = &quality_;
    if (!http_.open(ld_.settings.http, src, err)) {
        logLine(LogLevel::Error, "HTTP: %s", err.c_str());
        return false;
    }
    logLine(LogLevel::Info, "HTTP on %s:%d%s%s", ld_.settings.http.address.c_str(), http_.port(),
            http_.tls() ? " (HTTPS)" : "",
            http_.hasToken() ? "" : " (no Token File: nothing that changes state is served)");
    if (demo_) Demo::announcePage(http_.port());
    return true;
}

// The connection itself is made from the run loop.
bool Gateway::startMqtt() {
    std::string err;
    mqtt_.setQuality(&quality_);
    if (!ld_.settings.mqtt.configured || mqtt_.start(ld_.settings.mqtt, monotonicUs(), err)) return true;
    logLine(LogLevel::Error, "MQTT: %s", err.c_str());
    return false;
}

// The one-line summary the service manager shows.
std::string Gateway::summary() const {
    size_t open = 0;
    for (const PortRun &r : ld_.runs) open += r.open;
    std::string s = std::to_string(open) + " of " + std::to_string(ld_.runs.size()) + " port(s) open";
    for (const Listener &l : listeners_)
        if (l.server.isOpen()) s += std::string(", ") + l.info.name + " on port " + std::to_string(l.server.port());
    if (http_.isOpen()) s += ", HTTP on port " + std::to_string(http_.port());
    return s;
}

// Once the devices are ours: stopping, tracing, the ports, the listeners and
// the console, in that order.
bool Gateway::startServing() {
    blockStopAndReload();
    startStopWatchdog(lockLabel());
    installStopSignals();
    if (opt_.trace) traceStart(opt_.traceLocal ? TraceStamp::Local : TraceStamp::Epoch, &router_);
    openPorts();
    return startRouter() && startListeners() && startHttp() && startMqtt() && startConsole();
}

// The run loop until a stop signal or the operator ends it, then the stop.
int Gateway::serve() {
    std::printf("mbgateway: running with %zu port(s)%s\n", ld_.records.size(), demo_ ? " (demo)" : "");
    std::fflush(stdout);
    addSources();
    poll_.reserve(ld_.records.size(), sources_.pollRoom());
    pendingCommands_.assign(ld_.records.size(), std::nullopt);
    int64_t now = monotonicUs();
    nextTick_ = now + ld_.settings.timing.tickMs * 1000LL;
    nextMap_ = now;
    for (size_t i = 0; i < ld_.runs.size(); ++i) numbers_[i] = ld_.runs[i].number;
    if (consoleOn_) console_.begin(view());
    notify_.start(now);
    notify_.ready(summary());
    loop();
    sem_post(&g_stopBegun);  // also when the console ended it
    std::printf("mbgateway: stopping\n");
    std::fflush(stdout);
    return shutdown() ? 0 : kExitLockLost;
}

// Start-up in the library's order. What fails says why and stops what was
// started; the database is cleared only once every check has passed.
int Gateway::run() {
    if (std::optional<int> failed = readSettings()) return *failed;
    if (!startDatabase()) {
        stopDatabase();
        return 1;
    }
    if (std::optional<int> done = loadLibrary()) {
        stopDatabase();
        return *done;
    }
    if (!lockDevices() || !startServing()) {
        shutdown();
        return 1;
    }
    clearAtStart();
    return serve();
}

// The file as --check reads it, into fresh alone: the library's data map
// and device names stay the running ones until the file is taken.
bool Gateway::loadFresh(Loaded &fresh, std::vector<std::string> &errors) {
    std::string err;
    if (!fresh.cfg.load(cfgPath_, err)) {
        errors.push_back("cannot read the configuration file " + err);
        return false;
    }
    parseSettings(fresh.cfg, fresh.settings);
    if (opt_.tcpPort >= 0) fresh.settings.tcp.port = opt_.tcpPort;
    MapRegion extra[1];
    int extraCount = 0;
    if (demo_) extra[extraCount++] = demo_->region();
    if (!loadLibrarySide(cfgPath_, fresh, extra, extraCount, err)) {
        errors.push_back("cannot read the configuration file " + err);
        return false;
    }
    errors = checkErrors(opt_, fresh);
    return errors.empty();
}

// Checked whole first; a file with errors, or one that changes what cannot
// change live, changes nothing.
ReloadResult Gateway::reload() {
    ReloadResult res;
    const LogUnfolded whole;  // the operator's answer, however often asked
    logLine(LogLevel::Notice, "reload: reading %s", cfgPath_.c_str());
    auto fresh = std::make_unique<Loaded>();
    ReloadPlan plan;
    bool ok = loadFresh(*fresh, res.lines);
    if (ok) {
        plan = planReload(ld_, *fresh);
        res.lines = plan.refused;
        ok = res.lines.empty();
    }
    // Certificates are read again whatever the file says of them.
    std::shared_ptr<const TlsContext> tlsCtx;
    TcpServer &tls = listeners_[kTlsListener].server;
    if (ok && tls.isOpen()) {
        std::string err;
        if (!(tlsCtx = TlsContext::make(fresh->settings.tls.files, err)))
            res.lines.push_back("[MODBUS TLS SERVER] " + err);
        ok = res.lines.empty();
    }
    // The token too: a file changed on disk is what a reload is asked for.
    std::string token;
    if (ok && http_.isOpen()) {
        std::string err;
        if (!readToken(fresh->settings.http, token, err)) res.lines.push_back("[HTTP SERVER] " + err);
        ok = res.lines.empty();
    }
    // The routes go in last of what may refuse the file: they take effect at
    // once, and a file refused after them would leave them in place.
    if (ok && plan.routes) {
        std::string err;
        if (!router_.reroute(fresh->settings.tcp.route, fresh->settings.ports, err)) res.lines.push_back(err);
        ok = res.lines.empty();
    }
    if (!ok) {
        for (const std::string &l : res.lines) logLine(LogLevel::Error, "reload: %s", l.c_str());
        logLine(LogLevel::Error, "reload: %s not taken; nothing changed", cfgPath_.c_str());
        return res;
    }
    notify_.reloading();
    res.lines = plan.describe(*fresh);
    applyReload(*fresh, plan);
    if (tlsCtx) {
        tls.setTls(std::move(tlsCtx), ld_.settings.tls.handshakeTimeoutS);
        tls.setAccess(ld_.settings.access, true);
        tls.setAllow(ld_.settings.tls.listen.allow);
        res.lines.push_back(
            "[MODBUS TLS SERVER] certificates and allow-list read again (for connections accepted from now on)");
    }
    if (http_.isOpen() && !ld_.settings.http.tokenFile.empty())
        res.lines.push_back(
            http_.replaceToken(token)
                ? "[HTTP SERVER] Token File read again: a new token (the old one is refused from now on)"
                : "[HTTP SERVER] Token File read again: the same token");
    for (const std::string &l : res.lines) logLine(LogLevel::Notice, "reload: %s", l.c_str());
    if (res.lines.empty()) logLine(LogLevel::Notice, "reload: nothing changed");
    res.applied = true;
    notify_.ready(summary());
    return res;
}

void Gateway::applyReload(Loaded &fresh, const ReloadPlan &plan) {
    int64_t now = monotonicUs();
    for (size_t i : plan.reopen) reopenOnReload(i, fresh, now);
    for (size_t i : plan.commands) {
        pendingCommands_[i] = commandTable(fresh.records[i]);
        takePendingCommands(i);
    }
    hasMaster_ = std::any_of(ld_.records.begin(), ld_.records.end(), [](const MBPort &p) { return p.type == 0; });
    for (size_t k = 0; k < kListenerCount; ++k) {
        const auto id = static_cast<ListenerId>(k);
        Listener &l = listeners_[k];
        if (keysChanged(plan, id)) l.keys.set(listenerKeys(fresh, id));
        if (allowChanged(plan, id)) l.server.setAllow(listenSettings(fresh.settings, id).allow);
        if (plan.access) l.server.setAccess(fresh.settings.access, l.info.byRole);
    }
    ld_.tcpKeys = fresh.tcpKeys;
    ld_.tlsKeys = fresh.tlsKeys;
    ld_.rtuKeys = fresh.rtuKeys;
    ld_.rtuCfgErr = fresh.rtuCfgErr;
    // The records and runs stay where they are (the HTTP server and the
    // health watch point into them); what was read with them is replaced.
    ld_.cfg = std::move(fresh.cfg);
    ld_.settings = std::move(fresh.settings);
    ld_.rejects = std::move(fresh.rejects);
    ld_.portNotes = std::move(fresh.portNotes);
    ld_.tcpCfgErr = fresh.tcpCfgErr;
    if (plan.map) installMap(fresh);  // an unchanged table keeps its rules' delay counts
    ld_.mapRejected = std::move(fresh.mapRejected);
    ld_.mapTaken = std::move(fresh.mapTaken);
    if (plan.mqtt && !mqtt_.update(ld_.settings.mqtt)) {  // in place while the connection's settings stand
        mqtt_.stop();
        startMqtt();
    }
    configureQuality();
    wakeMasters_ = true;
}

// The commands and the ports' quality keys as loaded now.
void Gateway::configureQuality() {
    std::vector<PortQualityKeys> keys;
    std::vector<int> numbers;
    for (size_t i = 0; i < ld_.records.size(); ++i) {
        const PortSettings &ps = ld_.settings.ports[i];
        keys.push_back({ps.staleException, ps.reassert});
        numbers.push_back(ld_.runs[i].number);
    }
    quality_.configure(ld_.records, numbers, keys, ld_.settings.db.registers, monotonicUs());
}

// A port whose settings changed is closed and opened on the new record; its
// counters start again.
void Gateway::reopenOnReload(size_t i, const Loaded &fresh, int64_t now) {
    PortRun &run = ld_.runs[i];
    if (run.open) {
        MBP_ClosePort(&ld_.records[i]);
        router_.setOpen(i, false);
    }
    deviceLocks_[i]->release();
    ld_.records[i] = fresh.records[i];
    run.device = fresh.runs[i].device;
    run.open = false;
    run.lost = false;
    run.fd = -1;
    run.retryAtUs = 0;
    pendingCommands_[i].reset();
    if (ld_.records[i].enabled == 'Y' && openPort(i, now)) stepPort(i, now);
}

// The engine reads its command table while a command is under way.
void Gateway::takePendingCommands(size_t i) {
    if (!masterBetweenCommands(ld_.records[i])) return;
    takeCommands(ld_.records[i], *pendingCommands_[i]);
    pendingCommands_[i].reset();
    configureQuality();
    ld_.runs[i].wakeAtUs = monotonicUs();
}

}  // namespace

int runGateway(const Options &opt) {
    Gateway g(opt);
    return g.run();
}

}  // namespace gw
