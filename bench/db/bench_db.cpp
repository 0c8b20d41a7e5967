// Costs of the database accessors against what they are built from: the bare
// lock pair, a plain array read, memcpy; and the table-driven CRC16 against a
// bit-by-bit loop. After the runs a summary prints the medians side by side.
//
//   bench_db [--benchmark_repetitions=N] [other Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "mbserial.h"
#include "vornutil.h"

namespace {

// ---- database set-ups --------------------------------------------------------

enum class Mode { None, Locked, Unlocked };
// The set-up the process-wide database is in now. useMode compares against it, so neighbouring
// benchmarks that want the same mode share one database.
Mode current = Mode::None;
// The process id gives each running copy its own key: id 0x1234 yields 0x50001234.
const int benchKey = 0x50000000 | static_cast<int>(getpid());
// Lives as long as the program, which matters because sem_name keeps a pointer to its characters.
const std::string benchSem = "/mbs_bench_" + std::to_string(getpid());
constexpr unsigned regs = 1000;

// The library reports opening and closing on stdout; keep it off the tables.
template <class F>
void quietly(F f) {
    // Text already buffered must reach the real stdout before descriptor 1 is switched.
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    f();
    // Flushes what f printed while descriptor 1 still leads to /dev/null; after the dup2 below it
    // would land in the tables.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null);
}

// Size 0 without IPC_CREAT only looks an existing segment up, so nothing is created when there is
// none and the negative id skips the removal.
void removeSegment() {
    const int id = shmget(benchKey, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

// Locked: shared table under a private lock. Unlocked: process memory, no lock.
void useMode(Mode mode) {
    if (mode == current) return;
    quietly([&] {
        // The old set-up is taken down completely before the new one is built, so a switch between
        // Locked and Unlocked carries no table or lock over.
        MB_Close();
        freeSemaphore();
        removeSegment();
        useSharedMemory = 0;
        if (mode == Mode::Locked) {
            // The library calls below take neither the key nor the name as an argument, so both
            // globals have to be set first.
            shared_seg_key = benchKey;
            sem_name = benchSem.c_str();
            initializeSemaphore();
        }
        // Mode::None stops after the teardown, which is how main cleans up at the end.
        if (mode != Mode::None) {
            MB_Open(regs);
            MB_Zero();
        }
    });
    current = mode;
}

// ---- lock and scalar access --------------------------------------------------

void SemPair(benchmark::State &state) {
    useMode(Mode::Locked);
    // Read after useMode, since the semaphore is set up there. The name is private to this
    // process, so the pair is timed without contention.
    sem_t *sem = sem_shmsegment;
    for (auto _ : state) {
        sem_wait(sem);
        sem_post(sem);
    }
}

void LockedGetWord(benchmark::State &state) {
    useMode(Mode::Locked);
    int k = 5;
    for (auto _ : state) {
        // Passing k through DoNotOptimize keeps the compiler from treating the index as a known
        // constant.
        benchmark::DoNotOptimize(k);
        benchmark::DoNotOptimize(MB_GetWord(k));
    }
}

uint16_t plainTable[regs];

void PlainArrayRead(benchmark::State &state) {
    int k = 5;
    for (auto _ : state) {
        benchmark::DoNotOptimize(k);
        benchmark::DoNotOptimize(plainTable[k]);
        // Makes the compiler assume the table may have changed, so the read is done again on each
        // pass.
        benchmark::ClobberMemory();
    }
}

void UnlockedGetWord(benchmark::State &state) {
    useMode(Mode::Unlocked);
    int k = 5;
    for (auto _ : state) {
        benchmark::DoNotOptimize(k);
        benchmark::DoNotOptimize(MB_GetWord(k));
    }
}

// ---- blocks ------------------------------------------------------------------------

unsigned char blockOut[250];
unsigned char blockIn[2 * regs];

void Memcpy250(benchmark::State &state) {
    for (auto _ : state) {
        // Skips 20 bytes, or 10 registers, and copies 250, or 125 registers: the same span as
        // MB_GetRegs(10, 125) below.
        std::memcpy(blockOut, blockIn + 20, sizeof blockOut);
        benchmark::ClobberMemory();
    }
}

void LockedGetRegs125(benchmark::State &state) {
    useMode(Mode::Locked);
    for (auto _ : state) {
        benchmark::DoNotOptimize(MB_GetRegs(10, 125, blockOut));
        benchmark::ClobberMemory();
    }
}

// ---- CRC ------------------------------------------------------------------------------

// The Modbus CRC-16 one bit at a time: reflected polynomial 0xA001.
uint16_t crcBitwise(const unsigned char *p, int n) {
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < n; ++i) {
        crc ^= p[i];
        // The low bit is shifted out, and the polynomial is folded in only if that bit was 1:
        // 0x0001 becomes 0xA001, 0x0002 becomes 0x0001.
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

// Filled by main before the benchmarks run; both CRC benchmarks read it.
unsigned char frame[256];

void CrcBitwise256(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(crcBitwise(frame, sizeof frame));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sizeof frame);
}

void Crc16Table256(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(CRC16(frame, sizeof frame));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sizeof frame);
}

BENCHMARK(SemPair);
BENCHMARK(LockedGetWord);
BENCHMARK(PlainArrayRead);
BENCHMARK(UnlockedGetWord);
BENCHMARK(Memcpy250);
BENCHMARK(LockedGetRegs125);
BENCHMARK(CrcBitwise256);
BENCHMARK(Crc16Table256);

// ---- summary ----------------------------------------------------------------------------

// Keeps the median of every benchmark while the console shows the runs.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    // Medians exist only when runs are repeated, which is why main adds a repetition count. The
    // key is the bare function name, the form the ratios table uses.
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

struct Ratio {
    const char *what, *subject, *baseline, *target;
    bool speedup;  // baseline / subject rather than subject / baseline
};

// The subject and baseline must spell the registered function names exactly, or the row is left
// out. The target is only printed, not checked.
constexpr Ratio ratios[] = {
    {"locked MB_GetWord vs sem_wait+sem_post", "LockedGetWord", "SemPair", "<= 1.3x", false},
    {"unlocked MB_GetWord vs plain array read", "UnlockedGetWord", "PlainArrayRead", "", false},
    {"MB_GetRegs(125), locked vs memcpy(250)", "LockedGetRegs125", "Memcpy250", "", false},
    {"CRC16 speed-up over bit-by-bit (256 B)", "Crc16Table256", "CrcBitwise256", ">= 5x", true},
};

void printSummary(const std::map<std::string, double> &m) {
    std::printf("\nMedians (ns) and ratios\n");
    std::printf("%-42s %10s %10s %8s %8s\n", "comparison", "subject", "baseline", "ratio", "target");
    for (const auto &r : ratios) {
        auto s = m.find(r.subject), b = m.find(r.baseline);
        if (s == m.end() || b == m.end() || s->second <= 0 || b->second <= 0) continue;
        // Above 1 means slower in the plain form, 26 ns against 20 ns giving 1.30x, and faster in
        // the speed-up form, 100 ns against 600 ns giving 6.00x.
        const double ratio = r.speedup ? b->second / s->second : s->second / b->second;
        std::printf("%-42s %10.2f %10.2f %7.2fx %8s\n", r.what, s->second, b->second, ratio, r.target);
    }
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 0; i < 256; ++i) frame[i] = static_cast<unsigned char>(i * 7 + 3);
    if (CRC16(frame, sizeof frame) != crcBitwise(frame, sizeof frame))
        std::fprintf(stderr, "warning: CRC16 and the bit-by-bit CRC disagree\n");

    // Medians need repetitions; the caller may ask for another count.
    std::vector<char *> args(argv, argv + argc);
    // args holds pointers into these strings, so they must outlive its use by Initialize.
    std::string reps = "--benchmark_repetitions=5", aggregates = "--benchmark_report_aggregates_only=true";
    bool hasReps = false;
    // 23 is the length of the flag without its value, so any count given by the caller matches.
    for (int i = 1; i < argc; ++i) hasReps |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    if (!hasReps) {
        args.push_back(reps.data());
        args.push_back(aggregates.data());
    }
    int count = static_cast<int>(args.size());
    // Initialize takes out the flags it knows and lowers count; whatever is left is reported as
    // unrecognized.
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A System V segment outlives its process, so it is removed here, after the last benchmark.
    useMode(Mode::None);
    printSummary(reporter.medians);
    benchmark::Shutdown();
    return 0;
}
