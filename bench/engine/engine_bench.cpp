// Cost of one engine step on an idle port against one bare ioctl(FIONREAD) on
// the same pseudo-terminal, and the turnaround a slave port adds on top of
// its configured delays.
#include "mbserial.h"
#include "support/pty.h"
#include "vornutil.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Drives ModbusRun by hand on one slave and one master port, each on its own pseudo-terminal, to
// time single idle steps and a full slave response. rig() builds both ports once and the
// benchmarks share them, so those that step a port first bring it into the state they need. main
// calls rig() before the benchmarks start; BM_BareFionread relies on that, as it only looks up the
// slave's descriptor. Turnaround samples collect in two global vectors, which summary prints below
// the step medians.
constexpr int kSlavePort = 1;
constexpr int kMasterPort = 2;

// The monotonic clock is not set back or forward by changes to the system time, so differences
// stay valid intervals.
int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// ok stays false unless the database, both terminals, both ports and the master's command were all
// set up; main refuses to run otherwise. The ports are closed by main, not by a destructor.
struct Rig {
    testpty::Pty slaveLine, masterLine;
    MBPort slave{}, master{};
    bool ok = false;

    Rig() {
        if (MB_Open(1000) != 0 || !slaveLine.open() || !masterLine.open()) return;
        MB_Zero();
        ok = openPort(slave, 1, kSlavePort, slaveLine) && openPort(master, 0, kMasterPort, masterLine);
        // The table is emptied before slot 0 is filled, and cmdCount is then set by hand to match
        // that single command.
        MBP_EmptyCommands(&master);
        ok = ok && MBP_AddCommand(&master, 0, "1 100 1000 2 0 17 3 0") == 0;
        master.cmdCount = 1;
    }

    static bool openPort(MBPort &p, int type, int number, const testpty::Pty &line) {
        MBP_InitConfig(&p);
        p.enabled = 'Y';
        p.type = static_cast<int16_t>(type);
        p.slaveId = 17;
        // These three delays are in milliseconds; BM_SlaveTurnaround multiplies them by 1000 to
        // subtract them from its microsecond figures.
        p.minRespDelay = 1;
        p.rtsOn = 1;
        p.rtsOff = 1;
        // MBP_OpenPort is given only the port number, so the device name has to be tied to that
        // number first.
        spSetDevice(number, line.name.c_str());
        return MBP_OpenPort(&p, number) == 0;
    }
};

Rig &rig() {
    // Built on the first call and shared from then on, so state left in a port by one benchmark is
    // seen by the next.
    static Rig r;
    return r;
}

void BM_BareFionread(benchmark::State &state) {
    const int fd = spGetFd(kSlavePort);
    int waiting = 0;
    for (auto _ : state) {
        ioctl(fd, FIONREAD, &waiting);
        benchmark::DoNotOptimize(waiting);
    }
}

void BM_IdleSlaveStep(benchmark::State &state) {
    MBPort &p = rig().slave;
    ModbusRun(&p, 0);  // out of the reset step: listening
    // Each step is told that 0 microseconds have passed, so the cost is that of looking at a quiet
    // line.
    for (auto _ : state) ModbusRun(&p, 0);
    if (p.state != 0) state.SkipWithError("the slave left its idle state");
}

// A master waiting for an answer that does not come: every step asks the
// line whether bytes have arrived.
void BM_WaitingMasterStep(benchmark::State &state) {
    MBPort &p = rig().master;
    // Puts the port straight into its receive state without sending a request, so no answer can be
    // on its way.
    p.state = 3;
    p.comState = 0;
    p.charTimer = 0;
    p.timer = 60'000'000;
    for (auto _ : state) ModbusRun(&p, 0);
    if (p.state != 3) state.SkipWithError("the master left its receive state");
}

// A master whose only command is not due: the visits alternate between the
// build state and the next-command state, neither of which touches the line.
void BM_NothingDueMasterStep(benchmark::State &state) {
    MBPort &p = rig().master;
    p.state = 0;
    p.comState = 0;
    p.cmds[0].pollTimer = 0;
    for (auto _ : state) ModbusRun(&p, 0);
    // The counter is not reset here, so the check also covers the benchmarks run before this one.
    if (p.cmdRequests != 0) state.SkipWithError("a request was built");
}

// Samples pile up over repetitions: 5 repetitions of 500 iterations leave 2500 in each vector.
std::vector<double> g_responseUs, g_cycleUs;

// Request written on the far end to response readable there, stepping the
// slave port as fast as a host loop would, with the real elapsed time.
void BM_SlaveTurnaround(benchmark::State &state) {
    Rig &r = rig();
    MBPort &p = r.slave;
    // Asks slave 17, the id set in openPort, for 2 registers from address 0. The last two bytes
    // are filled with the CRC, low byte first.
    unsigned char request[8] = {17, 3, 0, 0, 0, 2};
    const uint16_t crc = CRC16(request, 6);
    request[6] = static_cast<unsigned char>(crc & 0xFF);
    request[7] = static_cast<unsigned char>(crc >> 8);
    // Id, function, byte count, 4 data bytes and 2 of CRC.
    constexpr int kResponseLength = 9;
    // rtsOff runs after the response has gone out, so it counts only towards the full cycle. With
    // delays of 1 ms each, 2000 us are taken off the response and 3000 us off the cycle.
    const double inPathUs = 1000.0 * (p.minRespDelay + p.rtsOn);
    const double delaysUs = inPathUs + 1000.0 * p.rtsOff;
    unsigned char sink[64];
    for (auto _ : state) {
        // Forces the reset step and runs it before the clock starts, so each iteration begins with
        // the slave listening.
        p.state = -1;
        ModbusRun(&p, 0);
        const int64_t t0 = nowNs();
        if (write(r.slaveLine.fd, request, sizeof request) != sizeof request) {
            state.SkipWithError("request not written");
            break;
        }
        // Whole microseconds of the clock, so that no fraction is lost between steps.
        int64_t lastUs = t0 / 1000, answered = 0;
        // The bound ends the wait when no response comes; the missing timestamp is then reported
        // as an error below.
        for (int guard = 0; guard < 10'000'000; ++guard) {
            const int64_t nowUs = nowNs() / 1000;
            ModbusRun(&p, static_cast<int32_t>(nowUs - lastUs));
            lastUs = nowUs;
            int waiting = 0;
            // The time is taken once, when the whole response can be read. The loop then goes on
            // until the slave is listening again, which gives the second figure.
            if (!answered && ioctl(r.slaveLine.fd, FIONREAD, &waiting) == 0 && waiting >= kResponseLength)
                answered = nowNs();
            if (answered && p.state == 0) break;
        }
        const int64_t back = nowNs();
        // Empties the far end so that old bytes are not counted as the next response. The loop
        // ends when read returns nothing, so the descriptor must not block.
        while (read(r.slaveLine.fd, sink, sizeof sink) > 0) {}
        if (!answered) {
            state.SkipWithError("no response");
            break;
        }
        // The reported time still contains the configured delays; only the two vectors have them
        // removed.
        state.SetIterationTime(static_cast<double>(answered - t0) / 1e9);
        g_responseUs.push_back(static_cast<double>(answered - t0) / 1000.0 - inPathUs);
        g_cycleUs.push_back(static_cast<double>(back - t0) / 1000.0 - delaysUs);
    }
}

BENCHMARK(BM_BareFionread);
BENCHMARK(BM_IdleSlaveStep);
BENCHMARK(BM_WaitingMasterStep);
BENCHMARK(BM_NothingDueMasterStep);
BENCHMARK(BM_SlaveTurnaround)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                median[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> median;
};

// Sorts its own copy and takes index q * n, rounded down and held to the last element: of 4
// samples, 0.5 picks index 2 and 0.99 picks index 3.
double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void summary(const std::map<std::string, double> &m) {
    // A benchmark that was filtered out reads as 0.0, and the ratio column then shows 0 instead of
    // dividing by a missing base.
    auto at = [&](const char *name) {
        const auto it = m.find(name);
        return it == m.end() ? 0.0 : it->second;
    };
    const double base = at("BM_BareFionread");
    std::printf("\nOne step against one bare ioctl(FIONREAD) on the same pty (medians)\n");
    std::printf("%-34s %10s %8s %8s\n", "step", "ns", "ratio", "target");
    std::printf("%-34s %10.1f %7.2fx %8s\n", "bare ioctl(FIONREAD)", base, 1.0, "");
    const struct {
        const char *label, *name, *target;
    } rows[] = {
        {"idle slave (listening)", "BM_IdleSlaveStep", "<= 1.5x"},
        {"idle master (awaiting answer)", "BM_WaitingMasterStep", "<= 1.5x"},
        {"idle master (nothing due)", "BM_NothingDueMasterStep", "<= 1.5x"},
    };
    for (const auto &r : rows) {
        const double v = at(r.name);
        std::printf("%-34s %10.1f %7.2fx %8s\n", r.label, v, base > 0 ? v / base : 0.0, r.target);
    }
    std::printf("\nSlave turnaround beyond its configured delays (us, %zu samples)\n", g_responseUs.size());
    std::printf("%-48s %10s %10s\n", "", "median", "p99");
    std::printf("%-48s %10.1f %10.1f\n", "request written -> response readable, - delays",
                percentile(g_responseUs, 0.5), percentile(g_responseUs, 0.99));
    std::printf("%-48s %10.1f %10.1f\n", "request written -> listening again, - delays", percentile(g_cycleUs, 0.5),
                percentile(g_cycleUs, 0.99));
}

}  // namespace

int main(int argc, char **argv) {
    if (!rig().ok) {
        std::fprintf(stderr, "could not set up the ports on pseudo-terminals\n");
        return 1;
    }
    std::vector<char *> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=5";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    const bool repsGiven = std::any_of(
        argv + 1, argv + argc, [](const char *a) { return std::strncmp(a, "--benchmark_repetitions", 23) == 0; });
    if (!repsGiven) {
        // The vector stores pointers into the two strings above, which therefore have to stay
        // alive and unchanged until the flags are parsed.
        args.push_back(reps.data());
        args.push_back(aggregates.data());
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    summary(reporter.median);
    benchmark::Shutdown();
    // The ports are closed before the database they were opened over.
    MBP_ClosePort(&rig().slave);
    MBP_ClosePort(&rig().master);
    MB_Close();
    return 0;
}
