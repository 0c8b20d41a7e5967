// Load client: libmodbus as the client library, one connection (or serial
// line) per thread, the same request mix against whichever server it is
// pointed at. Prints one JSON line of transactions per second and latency
// quantiles from the monotonic clock.
//
//   mbload tcp  --port P [--host H] --mix M|all --conns N (--seconds S | --count N)
//               [--pause]   connect, warm up, print "ready", wait for a line on stdin
//               [--gap-us G]   a pause after each transaction (a client far away)
//               [--unit U[,U...]]   connection k addresses unit U[k % n] (default: libmodbus's 255)
//   mbload rtu  --device D[,D...] [--slave 1] (--seconds S | --count N) [--pause]
//               [--gap-us G]   a pause after each transaction: the server is idle when the next comes
//   mbload seed --port P [--host H]          write the register pattern
//   mbload bad  --port P [--host H] --seconds S [--gap-us 1000]
//               malformed requests, one every gap-us, cycling through the kinds
//   mbload probe --port P [--host H]      each kind once: the server's answer and its delay
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "common.hpp"

namespace {

using mbb::Histogram;

enum class Mix { fc3x10, fc3x125, fc16x123, fc1x2000, fc23, all };

bool parseMix(const char *s, Mix &m) {
    struct {
        const char *name;
        Mix mix;
    } const table[] = {{"fc3x10", Mix::fc3x10},     {"fc3x125", Mix::fc3x125}, {"fc16x123", Mix::fc16x123},
                       {"fc1x2000", Mix::fc1x2000}, {"fc23", Mix::fc23},       {"all", Mix::all}};
    for (const auto &t : table)
        if (s && std::strcmp(s, t.name) == 0) {
            m = t.mix;
            return true;
        }
    return false;
}

// One transaction of the mix; true when the reply was the expected one.
bool transact(modbus_t *ctx, Mix mix, int worker, uint16_t *regs, uint8_t *bits) {
    if (mix == Mix::all) {
        // The five mixes in turn.
        static thread_local unsigned turn = 0;
        mix = static_cast<Mix>(turn++ % 5);
    }
    switch (mix) {
    case Mix::all:
        return false;
    case Mix::fc3x10:
        return modbus_read_registers(ctx, 0, 10, regs) == 10;
    case Mix::fc3x125:
        return modbus_read_registers(ctx, 0, 125, regs) == 125;
    case Mix::fc16x123:
        // Each worker writes its own block so that the values stay defined.
        return modbus_write_registers(ctx, 4000 + (worker % 32) * 123, 123, regs) == 123;
    case Mix::fc1x2000:
        return modbus_read_bits(ctx, 0, 2000, bits) == 2000;
    case Mix::fc23:
        return modbus_write_and_read_registers(ctx, 2000 + (worker % 64) * 50, 50, regs, 0, 50, regs) == 50;
    }
    return false;
}

modbus_t *connectTcp(const char *host, int port) {
    modbus_t *ctx = modbus_new_tcp(host, port);
    if (!ctx) return nullptr;
    modbus_set_response_timeout(ctx, 5, 0);
    if (modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        return nullptr;
    }
    int one = 1;
    setsockopt(modbus_get_socket(ctx), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return ctx;
}

modbus_t *connectRtu(const char *device, int slave) {
    modbus_t *ctx = modbus_new_rtu(device, 115200, 'N', 8, 1);
    if (!ctx) return nullptr;
    modbus_set_slave(ctx, slave);
    modbus_set_response_timeout(ctx, 2, 0);
    if (modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        return nullptr;
    }
    // Whatever waits on the line was meant for an earlier user: an answer
    // left there would be taken for our first request's, and every later
    // answer read one request late (a round trip of a few us).
    modbus_flush(ctx);
    return ctx;
}

struct Worker {
    modbus_t *ctx = nullptr;
    Histogram hist;
    uint64_t errors = 0;
    int firstErrno = 0;
    uint16_t regs[128] = {};
    uint8_t bits[2000] = {};
};

struct Run {
    Mix mix = Mix::fc3x10;
    int64_t seconds = 0;  // ns of the measured run, or 0
    uint64_t count = 0;   // transactions in all, or 0
    std::atomic<uint64_t> issued{0};
    std::atomic<bool> go{false};
    int64_t deadline = 0;
    int64_t gapNs = 0;  // pause after each transaction (outside the timing)
};

void work(Run &run, Worker &w, int index) {
    while (!run.go.load(std::memory_order_acquire)) std::this_thread::yield();
    for (uint64_t i = 0; i < (1ULL << 40); ++i) {
        if (run.count) {
            if (run.issued.fetch_add(1, std::memory_order_relaxed) >= run.count) break;
        } else if ((i & 15) == 0 && mbb::nowNs() >= run.deadline) {
            break;
        }
        int64_t t0 = mbb::nowNs();
        bool ok = transact(w.ctx, run.mix, index, w.regs, w.bits);
        int64_t t1 = mbb::nowNs();
        if (!ok) {
            if (w.errors == 0) w.firstErrno = errno;
            ++w.errors;
            if (w.errors > 1000) break;                   // the server is gone: stop rather than spin
            if (!run.count && t1 >= run.deadline) break;  // a failure may take a whole timeout
            continue;
        }
        w.hist.add(t1 - t0);
        if (!run.count && t1 >= run.deadline) break;
        if (run.gapNs > 0) {
            timespec ts{static_cast<time_t>(run.gapNs / 1000000000), static_cast<long>(run.gapNs % 1000000000)};
            nanosleep(&ts, nullptr);
        }
    }
}

void waitLine() {
    std::printf("ready\n");
    std::fflush(stdout);
    char line[64];
    if (!std::fgets(line, sizeof line, stdin)) return;
}

int runWorkers(std::vector<std::unique_ptr<Worker>> &workers, Run &run, bool pause, const char *what) {
    // Warm-up: caches, the server's buffers and the connection's window.
    for (size_t k = 0; k < workers.size(); ++k)
        for (int i = 0; i < 50; ++i)
            transact(workers[k]->ctx, run.mix, static_cast<int>(k), workers[k]->regs, workers[k]->bits);
    if (pause) waitLine();
    std::vector<std::thread> threads;
    for (size_t k = 0; k < workers.size(); ++k)
        threads.emplace_back(work, std::ref(run), std::ref(*workers[k]), static_cast<int>(k));
    int64_t start = mbb::nowNs();
    run.deadline = start + run.seconds;
    run.go.store(true, std::memory_order_release);
    for (auto &t : threads) t.join();
    int64_t end = mbb::nowNs();
    Histogram all;
    uint64_t errors = 0;
    for (auto &w : workers) {
        all.merge(w->hist);
        if (w->errors && !errors) std::fprintf(stderr, "mbload: first failure: %s\n", modbus_strerror(w->firstErrno));
        errors += w->errors;
        modbus_close(w->ctx);
        modbus_free(w->ctx);
    }
    mbb::printResult(what, static_cast<double>(end - start) / 1e9, errors, all);
    return 0;  // failed transactions are in the result line
}

int mainTcp(const mbb::Args &a) {
    Run run;
    if (!parseMix(a.get("--mix", "fc3x10"), run.mix)) {
        std::fprintf(stderr, "mbload: unknown mix\n");
        return 2;
    }
    run.seconds = static_cast<int64_t>(a.real("--seconds", 0) * 1e9);
    run.count = static_cast<uint64_t>(a.num("--count", 0));
    if (!run.seconds && !run.count) run.seconds = 1000000000;
    run.gapNs = a.num("--gap-us", 0) * 1000;
    int conns = static_cast<int>(a.num("--conns", 1));
    const char *host = a.get("--host", "127.0.0.1");
    int port = static_cast<int>(a.num("--port", 0));
    std::vector<std::string> units = mbb::splitList(a.get("--unit"));
    std::vector<std::unique_ptr<Worker>> workers;
    for (int k = 0; k < conns; ++k) {
        auto w = std::make_unique<Worker>();
        for (int i = 0; i < 128; ++i) w->regs[i] = mbb::seedValue(i);
        w->ctx = connectTcp(host, port);
        if (!w->ctx) {
            std::fprintf(stderr, "mbload: connect %s:%d: %s\n", host, port, modbus_strerror(errno));
            return 1;
        }
        if (!units.empty()) modbus_set_slave(w->ctx, std::atoi(units[static_cast<size_t>(k) % units.size()].c_str()));
        workers.push_back(std::move(w));
    }
    return runWorkers(workers, run, a.flag("--pause"), "tcp");
}

int mainRtu(const mbb::Args &a) {
    Run run;
    run.seconds = static_cast<int64_t>(a.real("--seconds", 0) * 1e9);
    run.count = static_cast<uint64_t>(a.num("--count", 0));
    if (!run.seconds && !run.count) run.seconds = 1000000000;
    int slave = static_cast<int>(a.num("--slave", 1));
    run.gapNs = a.num("--gap-us", 0) * 1000;
    std::vector<std::unique_ptr<Worker>> workers;
    for (const std::string &dev : mbb::splitList(a.get("--device"))) {
        auto w = std::make_unique<Worker>();
        w->ctx = connectRtu(dev.c_str(), slave);
        if (!w->ctx) {
            std::fprintf(stderr, "mbload: open %s: %s\n", dev.c_str(), modbus_strerror(errno));
            return 1;
        }
        workers.push_back(std::move(w));
    }
    if (workers.empty()) {
        std::fprintf(stderr, "mbload: rtu needs --device\n");
        return 2;
    }
    return runWorkers(workers, run, a.flag("--pause"), "rtu");
}

int mainSeed(const mbb::Args &a) {
    modbus_t *ctx = connectTcp(a.get("--host", "127.0.0.1"), static_cast<int>(a.num("--port", 0)));
    if (!ctx) return 1;
    int rc = 0;
    uint16_t regs[100];
    uint8_t bits[1000];
    for (int base = 0; base < 8000 && rc == 0; base += 100) {
        for (int i = 0; i < 100; ++i) regs[i] = mbb::seedValue(base + i);
        if (modbus_write_registers(ctx, base, 100, regs) != 100) rc = 1;
    }
    for (int base = 0; base < 4000 && rc == 0; base += 1000) {
        for (int i = 0; i < 1000; ++i) bits[i] = static_cast<uint8_t>(((base + i) % 3) == 0);
        if (modbus_write_bits(ctx, base, 1000, bits) != 1000) rc = 1;
    }
    modbus_close(ctx);
    modbus_free(ctx);
    if (rc) std::fprintf(stderr, "mbload: seeding failed: %s\n", modbus_strerror(errno));
    return rc;
}

// ---- malformed requests ---------------------------------------------------

int rawConnect(const char *host, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

struct BadKind {
    const char *name;
    uint8_t bytes[16];
    int length;
    bool reconnect;  // the server is expected to close, or the frame stays open
};

// What a hostile or broken client sends: garbage, a frame cut short, MBAP
// lengths that cannot be a request, a foreign protocol id, and well-framed
// requests that must be refused with an exception.
constexpr BadKind kBad[] = {
    {"garbage", {0xde, 0xad, 0xbe, 0xef, 0x13, 0x37, 0x00, 0xff, 0x55, 0xaa, 0x01, 0x02}, 12, true},
    {"truncated", {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00}, 9, true},
    {"length0", {0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, 7, true},
    {"length300", {0x00, 0x03, 0x00, 0x00, 0x01, 0x2c, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0a}, 12, true},
    {"protocol", {0x00, 0x04, 0x12, 0x34, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0a}, 12, true},
    {"quantity0", {0x00, 0x05, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00}, 12, false},
    {"quantity200", {0x00, 0x06, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0xc8}, 12, false},
    {"function", {0x00, 0x07, 0x00, 0x00, 0x00, 0x06, 0x01, 0x55, 0x00, 0x00, 0x00, 0x01}, 12, false},
    {"short", {0x00, 0x09, 0x00, 0x00, 0x00, 0x02, 0x01, 0x03}, 8, false},
    {"address", {0x00, 0x08, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0xff, 0xf0, 0x00, 0x7d}, 12, false},
};

int mainBad(const mbb::Args &a) {
    const char *host = a.get("--host", "127.0.0.1");
    int port = static_cast<int>(a.num("--port", 0));
    int64_t end = mbb::nowNs() + static_cast<int64_t>(a.real("--seconds", 1) * 1e9);
    int64_t gap = a.num("--gap-us", 1000) * 1000;
    int fd = -1;
    uint64_t sent = 0, answered = 0, closed = 0;
    int64_t next = mbb::nowNs();
    for (uint64_t i = 0; i < 100000000ULL && mbb::nowNs() < end; ++i) {
        const BadKind &k = kBad[i % (sizeof kBad / sizeof kBad[0])];
        if (fd < 0) fd = rawConnect(host, port);
        if (fd < 0) break;
        if (send(fd, k.bytes, static_cast<size_t>(k.length), MSG_NOSIGNAL) != k.length) {
            close(fd);
            fd = -1;
            continue;
        }
        ++sent;
        // Take what comes back within the gap; a close counts as handled.
        next += gap;
        for (int rounds = 0; rounds < 64; ++rounds) {
            int64_t left = next - mbb::nowNs();
            if (left <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left / 1000000) + 1) <= 0) break;
            uint8_t buf[300];
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                ++answered;
                continue;
            }
            if (n == 0) {
                ++closed;
                close(fd);
                fd = -1;
            }
            break;
        }
        if (fd >= 0 && k.reconnect) {
            close(fd);
            fd = -1;
        }
        int64_t left = next - mbb::nowNs();
        if (left > 0) {
            timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
            nanosleep(&ts, nullptr);
        }
    }
    if (fd >= 0) close(fd);
    std::printf("{\"what\":\"bad\",\"sent\":%llu,\"answered\":%llu,\"closed\":%llu}\n",
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(answered),
                static_cast<unsigned long long>(closed));
    return 0;
}

// Sends each kind once on a fresh connection and notes how long the server
// takes to answer or to close it (at most 2 s).
int mainProbe(const mbb::Args &a) {
    const char *host = a.get("--host", "127.0.0.1");
    int port = static_cast<int>(a.num("--port", 0));
    std::printf("{\"what\":\"probe\"");
    for (const BadKind &k : kBad) {
        int fd = rawConnect(host, port);
        if (fd < 0) return 1;
        int64_t t0 = mbb::nowNs();
        const char *result = "timeout";
        if (send(fd, k.bytes, static_cast<size_t>(k.length), MSG_NOSIGNAL) == k.length) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 2000) > 0) {
                uint8_t buf[300];
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                result = n > 0 ? "answered" : "closed";
            }
        }
        double ms = static_cast<double>(mbb::nowNs() - t0) / 1e6;
        close(fd);
        std::printf(",\"%s\":[\"%s\",%.3f]", k.name, result, ms);
    }
    std::printf("}\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: mbload tcp|rtu|seed|bad|probe [options]\n");
        return 2;
    }
    mbb::Args a(argc, argv);
    std::string mode = argv[1];
    if (mode == "tcp") return mainTcp(a);
    if (mode == "rtu") return mainRtu(a);
    if (mode == "seed") return mainSeed(a);
    if (mode == "bad") return mainBad(a);
    if (mode == "probe") return mainProbe(a);
    std::fprintf(stderr, "mbload: unknown mode %s\n", mode.c_str());
    return 2;
}
