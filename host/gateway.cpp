// Start-up in the library's order, the run loop and the orderly stop.
#include "gateway.hpp"

#include <semaphore.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "check.hpp"
#include "console.hpp"
#include "demo.hpp"
#include "instance.hpp"
#include "names.hpp"
#include "router.hpp"
#include "schedule.hpp"
#include "tcpserver.hpp"
#include "trace.hpp"
#include "vornutil.h"

namespace gw {

namespace {

constexpr int64_t kReopenUs = 3000000;         // a closed port is tried again this often
constexpr int kMaxBurst = 2 * MB_MAX_CMDS + 40; // steps of one port in a row
constexpr int64_t kMaxElapsedUs = 1000000000;   // one step never sees more
constexpr unsigned long kTimerSlackNs = 1000;   // how late a timed wake may come
constexpr int kStopLockMs = 2000;               // the stop waits this long for the database lock
constexpr int kStopBoundS = 5;                  // and the whole stop at most this long
constexpr int kExitLockLost = 3;                // stopped without the database lock

volatile sig_atomic_t g_stop = 0;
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
        while (sem_wait(&g_stopBegun) != 0 && errno == EINTR) {
        }
        timespec bound{kStopBoundS, 0};
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &bound, &bound) == EINTR) {
        }
        std::fprintf(stderr,
                     "mbgateway: stopping did not finish within %d s (the database lock %s is held elsewhere); "
                     "exiting without closing the database\n",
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

int serveTcp(const void *keys, MBCounters *counters, uint8_t *frame, int32_t length, uint8_t *response,
             int32_t *responseLength) {
    const MBPort &k = *static_cast<const MBPort *>(keys);
    return QMBInternalServer(frame, length, response, responseLength, counters, k.floatFlag, k.floatStart,
                             k.floatOffset, k.outputOffset, k.bitInOffset, k.wordInOffset, k.holdingOffset);
}

class Gateway {
public:
    explicit Gateway(const Options &opt) : opt_(opt) {}
    int run();

private:
    bool startDatabase();
    bool lockDevices();
    void clearAtStart();
    bool stopDatabase();
    bool openPort(size_t i, int64_t now);
    void closePort(size_t i, const char *why);
    void stepPort(size_t i, int64_t now);
    void loop();
    void timers(int64_t now);
    int64_t nextDeadline() const;
    bool shutdown();
    std::string lockLabel() const { return semOpen_ ? semName_ : "of the process-memory table"; }
    ConsoleView view() const {
        return {ld_.records.data(), numbers_, ld_.records.size(), tcp_.isOpen() ? &tcp_ : nullptr, &router_};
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
    TcpServer tcp_;
    Router router_;  // routed unit ids: the queues between the workers and the master ports
    sem_t privateLock_{};  // the lock of a database in process memory
    bool privateLockOn_ = false;
    Console console_;
    bool consoleOn_ = false;
    std::vector<pollfd> fds_;
    std::vector<int> portFd_;  // index into fds_ for each port, or -1
    int64_t nextTick_ = 0, nextMap_ = 0, nextDemo_ = 0;
    bool wakeMasters_ = true;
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
            std::fprintf(stderr, "mbgateway: the database (key %d) is %s; not starting\n", db.key, err.c_str());
            return false;
        }
        if (std::string leftover = leftoverSegment(db); !leftover.empty()) {
            std::fprintf(stderr, "mbgateway: [MODBUS DATABASE] %s\n", leftover.c_str());
            return false;
        }
        int r = initializeSemaphore();
        if (r == -1) {
            std::fprintf(stderr, "mbgateway: cannot open the database lock %s\n", semName_.c_str());
            return false;
        }
        semOpen_ = true;
    } else {
        useSharedMemory = 0;
        // The TCP workers and the serial engines share the table from
        // different threads: it needs a lock even when no other process sees it.
        if (sem_init(&privateLock_, 0, 1) != 0) {
            std::fprintf(stderr, "mbgateway: cannot make the database lock: %s\n", std::strerror(errno));
            return false;
        }
        privateLockOn_ = true;
        sem_shmsegment = &privateLock_;
    }
    int r = MB_Open(static_cast<unsigned>(db.registers));
    if (r != 0) {
        std::fprintf(stderr, "mbgateway: cannot open the database of %d registers: %d (%.*s)\n", db.registers, r,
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
    for (size_t i = 0; i < ld_.records.size(); ++i) {
        if (ld_.records[i].enabled != 'Y') continue;
        const PortRun &run = ld_.runs[i];
        auto lock = std::make_unique<InstanceLock>();
        std::string err;
        if (!lock->take(deviceLockName(run.device), err)) {
            std::fprintf(stderr, "mbgateway: port %d (%s) is %s; not starting\n", run.number, run.device.c_str(),
                         err.c_str());
            return false;
        }
        deviceLocks_.push_back(std::move(lock));
    }
    return true;
}

// Processes still attached to the shared segment after our own detach.
static unsigned long otherUsers(int key) {
    int id = shmget(key, 0, 0);
    shmid_ds ds{};
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return 0;
    return static_cast<unsigned long>(ds.shm_nattch);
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
            MB_Close();
        } else {
            std::fprintf(stderr,
                         "mbgateway: the database lock %s was not obtained within %d ms (a process may have died "
                         "holding it); the database is not closed\n",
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
        if (unsigned long others = otherUsers(shared_seg_key); others > 0)
            std::printf("mbgateway: %lu other process(es) still use the database; lock %s kept\n", others,
                        semName_.c_str());
    }
    semOpen_ = false;
    if (privateLockOn_) {
        sem_shmsegment = nullptr;
        if (closed) sem_destroy(&privateLock_);
        privateLockOn_ = false;
    }
    dbInstance_.release();
    return closed;
}

bool Gateway::openPort(size_t i, int64_t now) {
    MBPort &p = ld_.records[i];
    PortRun &run = ld_.runs[i];
    run.retryAtUs = now + kReopenUs;
    std::fflush(stdout);
    if (MBP_OpenPort(&p, run.number) != 0) return false;
    run.fd = spGetFd(run.number);
    if (run.fd < 0) {
        MBP_ClosePort(&p);
        return false;
    }
    run.open = true;
    router_.setOpen(i, true);
    run.lastUs = now;
    run.wakeAtUs = now;
    if (run.lost) std::printf("mbgateway: port %d (%s) is back\n", run.number, run.device.c_str());
    run.lost = false;
    return true;
}

void Gateway::closePort(size_t i, const char *why) {
    PortRun &run = ld_.runs[i];
    std::printf("mbgateway: port %d (%s) %s; trying again every %lld s\n", run.number, run.device.c_str(), why,
                static_cast<long long>(kReopenUs / 1000000));
    MBP_ClosePort(&ld_.records[i]);
    router_.setOpen(i, false);
    run.open = false;
    run.lost = true;
    run.fd = -1;
    run.retryAtUs = monotonicUs() + kReopenUs;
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
        ModbusRunRouted(&p, router_.slot(i), static_cast<int32_t>(elapsed));
        const bool routedNext = router_.exchange(i);  // an answer out, the next request in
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
    if (stalled && w.inUs == 0)
        w.inUs = ld_.settings.timing.tickMs * 1000LL;  // held (enable register 0, hold state)
    run.wakeAtUs = w.inUs < 0 ? INT64_MAX : run.lastUs + w.inUs;
    if (master && router_.waiting(i) && masterBetweenCommands(p)) run.wakeAtUs = run.lastUs;
    run.onInput = w.onInput;
    run.onOutput = w.onOutput;
}

void Gateway::timers(int64_t now) {
    const TimingSettings &t = ld_.settings.timing;
    // Ticks that fell due while the loop was busy are delivered, a few at
    // most; after a longer gap the rhythm starts again from now.
    for (int n = 0; now >= nextTick_ && n < 10; ++n) {
        if (hasMaster_) MBP_BumpCmdTimers(ld_.records.data(), static_cast<int>(ld_.records.size()));
        nextTick_ += t.tickMs * 1000LL;
        wakeMasters_ = true;
    }
    if (now >= nextTick_) nextTick_ = now + t.tickMs * 1000LL;

    if (demo_ && now >= nextDemo_) {
        demo_->update(epochUs());
        nextDemo_ = now + 100000;
    }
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
    if (demo_) next = std::min(next, nextDemo_);
    for (const PortRun &r : ld_.runs) next = std::min(next, r.open ? r.wakeAtUs : (r.retryAtUs ? r.retryAtUs : INT64_MAX));
    return next;
}

void Gateway::loop() {
    sigset_t blocked, unblocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, &unblocked);
    sigdelset(&unblocked, SIGINT);
    // Every serial delay (response delay, RTS on and off, the quiet line) is
    // waited in ppoll(); the kernel's default 50 us of slack would be added
    // to each of them, several per transaction.
    prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
    sigdelset(&unblocked, SIGTERM);

    const size_t nPorts = ld_.records.size();
    int64_t now = monotonicUs();
    for (size_t i = 0; i < nPorts; ++i)
        if (ld_.runs[i].open) stepPort(i, now);

    while (!g_stop) {
        now = monotonicUs();
        // Build the poll set: ports, listener and clients, demo link, console.
        size_t n = 0;
        for (size_t i = 0; i < nPorts; ++i) {
            const PortRun &r = ld_.runs[i];
            portFd_[i] = -1;
            if (!r.open) continue;
            short ev = static_cast<short>((r.onInput ? POLLIN : 0) | (r.onOutput ? POLLOUT : 0));
            portFd_[i] = static_cast<int>(n);
            fds_[n++] = {r.fd, ev, 0};  // hang-ups are reported whatever ev says
        }
        int listenAt = -1, writtenAt = -1;
        if (tcp_.isOpen()) {
            listenAt = static_cast<int>(n);
            fds_[n++] = {tcp_.listenFd(now), POLLIN, 0};  // poll skips -1
            // Only masters care that a client wrote to the database.
            if (hasMaster_) {
                writtenAt = static_cast<int>(n);
                fds_[n++] = {tcp_.writtenFd(), POLLIN, 0};
            }
        }
        size_t routerAt = n;
        size_t routerN = router_.addPollFds(&fds_[n], fds_.size() - n);
        n += routerN;
        size_t demoAt = n;
        size_t demoN = demo_ ? demo_->pollFds(&fds_[n], fds_.size() - n) : 0;
        n += demoN;
        int consoleAt = -1;
        if (consoleOn_) {
            consoleAt = static_cast<int>(n);
            fds_[n++] = {console_.fd(), POLLIN, 0};
        }

        int64_t deadline = nextDeadline();
        bool mastersIdle = false;
        if (wakeMasters_)
            for (size_t i = 0; i < nPorts; ++i)
                if (ld_.runs[i].open && masterBetweenCommands(ld_.records[i])) mastersIdle = true;
        if (mastersIdle) deadline = now;
        if (listenAt >= 0 && fds_[listenAt].fd < 0) deadline = std::min(deadline, tcp_.resumeAtUs());
        int64_t waitUs = std::max<int64_t>(0, deadline - now);
        timespec ts{static_cast<time_t>(waitUs / 1000000), static_cast<long>(waitUs % 1000000) * 1000};
        int rc = ppoll(fds_.data(), n, deadline == INT64_MAX ? nullptr : &ts, &unblocked);
        if (rc < 0 && errno != EINTR) {
            std::fprintf(stderr, "mbgateway: poll: %s\n", std::strerror(errno));
            break;
        }
        if (g_stop) break;
        if (rc < 0) continue;
        now = monotonicUs();

        if (consoleAt >= 0 && (fds_[consoleAt].revents & (POLLIN | POLLHUP))) {
            if (!console_.onInput(view())) break;
        }
        if (demoN) demo_->handle(&fds_[demoAt], demoN);
        router_.onPoll(&fds_[routerAt], routerN);
        if (listenAt >= 0 && (fds_[listenAt].revents & POLLIN)) tcp_.acceptAll();
        if (writtenAt >= 0 && (fds_[writtenAt].revents & POLLIN) && tcp_.takeWritten()) wakeMasters_ = true;
        timers(now);

        bool wake = wakeMasters_;
        wakeMasters_ = false;
        for (size_t i = 0; i < nPorts; ++i) {
            PortRun &r = ld_.runs[i];
            if (!r.open) {
                if (r.retryAtUs && now >= r.retryAtUs) {
                    if (openPort(i, now)) stepPort(i, now);
                }
                continue;
            }
            short rev = portFd_[i] >= 0 ? fds_[portFd_[i]].revents : 0;
            if (rev & (POLLHUP | POLLERR | POLLNVAL)) {
                closePort(i, rev & POLLNVAL ? "was closed" : "hung up");
                continue;
            }
            const bool routed = router_.exchange(i) && masterBetweenCommands(ld_.records[i]);
            bool due = now >= r.wakeAtUs || (rev & (POLLIN | POLLOUT)) || routed ||
                       (wake && masterBetweenCommands(ld_.records[i]));
            if (due) stepPort(i, monotonicUs());
            if (spGetFd(r.number) < 0) closePort(i, "was closed by the serial layer");
        }
    }
}

bool Gateway::shutdown() {
    if (consoleOn_) console_.stop();
    consoleOn_ = false;
    tcp_.close();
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

int Gateway::run() {
    std::string err;
    cfgPath_ = opt_.config;
    if (opt_.demo) {
        demo_ = std::make_unique<Demo>();
        if (!demo_->start(err) || !demo_->writeConfig(opt_.tcpPort >= 0 ? opt_.tcpPort : 1502, cfgPath_, err)) {
            std::fprintf(stderr, "mbgateway: %s\n", err.c_str());
            return 1;
        }
    }
    ConfigText &cfg = ld_.cfg;
    if (!cfg.load(cfgPath_, err)) {
        std::fprintf(stderr, "mbgateway: cannot read the configuration file %s\n", err.c_str());
        return 2;
    }
    parseSettings(cfg, ld_.settings);
    if (opt_.tcpPort >= 0) ld_.settings.tcp.port = opt_.tcpPort;
    if (!opt_.check && sayFatal(opt_, ld_.settings)) return 1;

    if (!startDatabase()) {
        stopDatabase();
        return 1;
    }
    MapRegion extra[1];
    int extraCount = 0;
    if (demo_) extra[extraCount++] = demo_->region();
    if (!loadLibrarySide(cfgPath_, ld_, extra, extraCount, err)) {
        std::fprintf(stderr, "mbgateway: cannot read the configuration file %s\n", err.c_str());
        stopDatabase();
        return 2;
    }

    if (opt_.check) {
        int rejected = printCheckReport(opt_, ld_);
        stopDatabase();
        return rejected ? 1 : 0;
    }
    printStartProblems(opt_, ld_);
    if (anyFatal(routeProblems(ld_.settings, ld_.records))) {
        stopDatabase();
        return 1;
    }
    if (ld_.mapRefused) {
        // Rules from where nobody wrote any would overwrite registers every map run.
        std::fprintf(stderr, "mbgateway: [DATA MAP] not starting on this data map (see above; mbgateway --check "
                             "lists the rules the library took)\n");
        stopDatabase();
        return 1;
    }
    if (!lockDevices()) {
        shutdown();
        return 1;
    }

    startStopWatchdog(lockLabel());
    struct sigaction sa{};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (opt_.trace) traceStart();
    int64_t now = monotonicUs();
    for (size_t i = 0; i < ld_.records.size(); ++i) {
        MBPort &p = ld_.records[i];
        if (p.type == 0) hasMaster_ = true;
        if (p.enabled != 'Y') continue;
        if (!openPort(i, now))
            std::printf("mbgateway: port %d (%s) could not be opened; trying again every %lld s\n",
                        ld_.runs[i].number, ld_.runs[i].device.c_str(), static_cast<long long>(kReopenUs / 1000000));
    }

    const TcpSettings &tcpCfg = ld_.settings.tcp;
    if (tcpCfg.enabled) {
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        ServeOptions serveOpt{tcpCfg.unitId, ld_.tcpKeys.floatFlag, ld_.tcpKeys.floatStart};
        if (!router_.open(tcpCfg.route, ld_.settings.ports, ld_.records, TcpServer::deliver, &tcp_, err)) {
            std::fprintf(stderr, "mbgateway: routes: %s\n", err.c_str());
            shutdown();
            return 1;
        }
        for (size_t i = 0; i < ld_.runs.size(); ++i) router_.setOpen(i, ld_.runs[i].open);
        tcp_.setRouter(&router_);
        if (!tcp_.open(tcpCfg, tcpThreadsFor(tcpCfg, cpus), tcpBusyPollFor(tcpCfg, cpus), serveTcp, &ld_.tcpKeys,
                       serveOpt, opt_.trace ? tcpTrace() : nullptr, err)) {
            std::fprintf(stderr, "mbgateway: Modbus TCP: %s\n", err.c_str());
            shutdown();
            return 1;
        }
        std::printf("mbgateway: Modbus TCP on %s:%d (%d thread(s), busy poll up to %d us)\n", tcpCfg.address.c_str(),
                    tcp_.port(), tcp_.threads(), tcpBusyPollFor(tcpCfg, cpus));
    }
    if (opt_.console) {
        if (!console_.start(err)) {
            std::fprintf(stderr, "mbgateway: %s\n", err.c_str());
            shutdown();
            return 1;
        }
        consoleOn_ = true;
    }
    clearAtStart();
    std::printf("mbgateway: running with %zu port(s)%s\n", ld_.records.size(), demo_ ? " (demo)" : "");
    std::fflush(stdout);

    fds_.resize(ld_.records.size() + 2 + 2 + 1 + 1);
    portFd_.assign(ld_.records.size(), -1);
    now = monotonicUs();
    nextTick_ = now + ld_.settings.timing.tickMs * 1000LL;
    nextMap_ = now;
    nextDemo_ = now;
    for (size_t i = 0; i < ld_.runs.size(); ++i) numbers_[i] = ld_.runs[i].number;
    if (consoleOn_) console_.begin(view());
    loop();
    sem_post(&g_stopBegun);  // also when the console ended it
    std::printf("mbgateway: stopping\n");
    std::fflush(stdout);
    return shutdown() ? 0 : kExitLockLost;
}

}  // namespace

int runGateway(const Options &opt) {
    Gateway g(opt);
    return g.run();
}

}  // namespace gw
