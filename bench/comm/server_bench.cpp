// Requests per second of the slave server, side by side with the bare cost
// of the database accessors it calls for the same registers; the ratios are
// printed at the end of the run, from medians when repetitions are asked for.
//
// Two databases: without a lock (one process) and with the named lock open
// (a database shared with other processes), where each accessor pays for the
// semaphore.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "mbserial.h"
#include "vornutil.h"

namespace {

// Times whole Modbus requests through the server entry points and, separately, the plain
// MB_GetWord or MB_SetWord loops that touch as many registers. Each server benchmark builds its
// frame once; run then opens a zeroed database, with the named lock when the argument is 1, and
// repeats the body in the timed loop. The server benchmarks check the response length after the
// loop, so an unexpected answer becomes an error rather than a timing. RatioReporter stores the
// times by run name as they are printed, and Finalize pairs them into the ratios.
constexpr int kRegs = 12000;

// The 600 bytes leave ample room: the longest frame built here, a write of 123 registers, takes
// 255. length counts the bytes in use.
struct Request {
    std::array<unsigned char, 600> bytes{};
    int32_t length = 0;
};

// Start and quantity go high byte first. The CRC covers the 6 body bytes and adds 2, hence the
// length of 8.
Request rtuRead(int start, int qty) {
    Request r;
    unsigned char body[] = {1,
                            3,
                            static_cast<unsigned char>(start >> 8),
                            static_cast<unsigned char>(start),
                            static_cast<unsigned char>(qty >> 8),
                            static_cast<unsigned char>(qty)};
    std::copy(std::begin(body), std::end(body), r.bytes.begin());
    MB_AddMBCRC(r.bytes.data(), 6);
    r.length = 8;
    return r;
}

// The quantity's high byte is fixed at 0 and the byte count must fit in b[6], so qty may not
// exceed 127. For 123 registers there are 246 data bytes, and 7 + 246 + 2 for the CRC gives 255.
Request rtuWrite(int start, int qty) {
    Request r;
    auto &b = r.bytes;
    b[0] = 1;
    b[1] = 16;
    b[2] = static_cast<unsigned char>(start >> 8);
    b[3] = static_cast<unsigned char>(start);
    b[4] = 0;
    b[5] = static_cast<unsigned char>(qty);
    b[6] = static_cast<unsigned char>(2 * qty);
    for (int i = 0; i < 2 * qty; ++i) b[7 + static_cast<size_t>(i)] = static_cast<unsigned char>(i * 13);
    MB_AddMBCRC(b.data(), 7 + 2 * qty);
    r.length = 9 + 2 * qty;
    return r;
}

// The 6 in the header counts what follows it: unit, function, start and quantity. There is no CRC,
// and qty must stay below 256 because its high byte is 0.
Request tcpRead(int start, int qty) {
    Request r;
    unsigned char f[] = {0,
                         1,
                         0,
                         0,
                         0,
                         6,
                         1,
                         3,
                         static_cast<unsigned char>(start >> 8),
                         static_cast<unsigned char>(start),
                         0,
                         static_cast<unsigned char>(qty)};
    std::copy(std::begin(f), std::end(f), r.bytes.begin());
    r.length = 12;
    return r;
}

// Opens the database for a benchmark, with or without the named lock.
struct Db {
    explicit Db(bool locked) : locked_(locked) {
        if (locked_) {
            name_ = "/mbcomm-bench-" + std::to_string(getpid());
            // sem_name points into name_, so a Db must stay where it was built and keep name_
            // unchanged while the lock is in use.
            sem_name = name_.c_str();
            initializeSemaphore();
        }
        useSharedMemory = 0;  // the lock without the shared segment: nothing to clean up
        MB_Open(kRegs);
        MB_Zero();
    }
    // Members are destroyed after this body, so the text behind sem_name still exists when
    // freeSemaphore runs.
    ~Db() {
        MB_Close();
        if (locked_) freeSemaphore();
    }
    bool locked_;
    std::string name_;
};

// Opening and closing the database fall outside the timed loop. One item per iteration makes the
// items rate a request rate. The body is copied, but the server lambdas capture by reference, so
// callers can read n afterwards.
template <class Body>
void run(benchmark::State &state, Body body) {
    Db db(state.range(0) != 0);
    for (auto _ : state) body();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ServerRead125(benchmark::State &state) {
    Request r = rtuRead(0, 125);
    std::array<unsigned char, 600> resp{};
    MBCounters c{};
    int32_t n = 0;
    run(state, [&] {
        benchmark::DoNotOptimize(
            MBInternalServer(r.bytes.data(), r.length, resp.data(), &n, &c, 'N', 0, 0, 0, 0, 0, 0));
        benchmark::ClobberMemory();
    });
    // 3 bytes of unit, function and byte count, 250 of data and 2 of CRC make 255.
    if (n != 255) state.SkipWithError("unexpected response");
}

void BM_AccessorsRead125(benchmark::State &state) {
    run(state, [] {
        // Folding the words into acc gives the reads a result that is used, so the loop cannot be
        // dropped.
        unsigned acc = 0;
        for (int i = 0; i < 125; ++i) acc ^= MB_GetWord(i);
        benchmark::DoNotOptimize(acc);
    });
}

void BM_ServerWrite123(benchmark::State &state) {
    Request r = rtuWrite(0, 123);
    std::array<unsigned char, 600> resp{};
    MBCounters c{};
    int32_t n = 0;
    run(state, [&] {
        benchmark::DoNotOptimize(
            MBInternalServer(r.bytes.data(), r.length, resp.data(), &n, &c, 'N', 0, 0, 0, 0, 0, 0));
        benchmark::ClobberMemory();
    });
    // A write is answered with unit, function, start, quantity and CRC: 1 + 1 + 2 + 2 + 2 bytes.
    if (n != 8) state.SkipWithError("unexpected response");
}

void BM_AccessorsWrite123(benchmark::State &state) {
    run(state, [] {
        for (int i = 0; i < 123; ++i) MB_SetWord(i, i * 13);
        benchmark::ClobberMemory();
    });
}

void BM_TcpServerRead10(benchmark::State &state) {
    Request r = tcpRead(0, 10);
    std::array<unsigned char, 600> resp{};
    MBCounters c{};
    int32_t n = 0;
    run(state, [&] {
        benchmark::DoNotOptimize(
            QMBInternalServer(r.bytes.data(), r.length, resp.data(), &n, &c, 'N', 0, 0, 0, 0, 0, 0));
        benchmark::ClobberMemory();
    });
    // 6 header bytes, then unit, function, byte count and 20 data bytes.
    if (n != 29) state.SkipWithError("unexpected response");
}

void BM_AccessorsRead10(benchmark::State &state) {
    run(state, [] {
        unsigned acc = 0;
        for (int i = 0; i < 10; ++i) acc ^= MB_GetWord(i);
        benchmark::DoNotOptimize(acc);
    });
}

}  // namespace

// Argument: 0 without a lock, 1 with the named lock open.
BENCHMARK(BM_ServerRead125)->Arg(0)->Arg(1);
BENCHMARK(BM_AccessorsRead125)->Arg(0)->Arg(1);
BENCHMARK(BM_ServerWrite123)->Arg(0)->Arg(1);
BENCHMARK(BM_AccessorsWrite123)->Arg(0)->Arg(1);
BENCHMARK(BM_TcpServerRead10)->Arg(0)->Arg(1);
BENCHMARK(BM_AccessorsRead10)->Arg(0)->Arg(1);

namespace {

// Console output as usual, and the time of each run (its median when there
// are repetitions) kept by name for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs) {
            if (r.error_occurred) continue;
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            // Only the first plain run of a name is kept; it serves when no median exists. The run
            // name carries no aggregate suffix, so both maps use the same keys.
            if (r.run_type == Run::RT_Iteration && !times_.count(r.run_name.str()))
                times_[r.run_name.str()] = r.GetAdjustedRealTime();
            if (median) medians_[r.run_name.str()] = r.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // Prefers the median, then the single run; 0.0 stands for a benchmark that was filtered
        // out or failed.
        auto t = [&](const std::string &n) {
            return medians_.count(n) ? medians_[n] : times_.count(n) ? times_[n] : 0.0;
        };
        std::printf("\n%-34s %12s %12s %8s\n", "server vs bare accessors", "server ns", "accessors ns", "ratio");
        const char *pairs[][3] = {
            {"read 125 registers", "BM_ServerRead125", "BM_AccessorsRead125"},
            {"write 123 registers", "BM_ServerWrite123", "BM_AccessorsWrite123"},
            {"TCP read 10 registers", "BM_TcpServerRead10", "BM_AccessorsRead10"},
        };
        // The benchmark argument ends the run name, as in BM_ServerRead125/1, so these suffixes
        // must match the registered arguments.
        for (const char *lock : {"/0", "/1"}) {
            for (const auto &p : pairs) {
                double s = t(std::string(p[1]) + lock), a = t(std::string(p[2]) + lock);
                if (s <= 0 || a <= 0) continue;
                // Times are in nanoseconds per request, so 2000 ns prints as 500000 requests/s.
                std::printf("%-22s %-11s %12.0f %12.0f %8.2f  (%.0f requests/s)\n", p[0],
                            lock[1] == '0' ? "no lock" : "named lock", s, a, s / a, 1e9 / s);
            }
        }
    }

private:
    std::map<std::string, double> times_, medians_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
