// One database client of the stress tests, run as its own process on the
// shared table named on its command line:
//   stress_helper KEY SEM writer W MS   write writer W's values for MS ms, reading
//                                       each back; "writer W iterations=I lost=L"
//   stress_helper KEY SEM reader MS     read every writer's values for MS ms;
//                                       "reader reads=R torn=T backwards=B"
//   stress_helper KEY SEM hold          take the lock, say "locked", wait to be killed
//   stress_helper KEY SEM access        say "opened", wait for SIGUSR2, say "waiting",
//                                       set register 0 to 0x1234 while SIGUSR1 (no
//                                       SA_RESTART) may interrupt; "done signals=S"
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "layout.h"
#include "mbserial.h"

using namespace stress;
using Clock = std::chrono::steady_clock;

namespace {

volatile sig_atomic_t interruptions = 0;
void onUsr1(int) { interruptions = interruptions + 1; }

Clock::time_point after(long ms) { return Clock::now() + std::chrono::milliseconds(ms); }

int writer(int w, long ms) {
    const auto end = after(ms);
    uint32_t n = 0;
    long lost = 0;
    // Bounded by count as well as by time.
    while (Clock::now() < end && n < 50000000) {
        ++n;
        MB_SetLong(counterLong(w), static_cast<int32_t>(n));
        MB_SetLong(patternLong(w), longPattern(n));
        MB_SetDFloat(patternDouble(w), doublePattern(n));
        MB_XOR_Byte(kToggleByte, 1 << w);
        lost += MB_GetLong(counterLong(w)) != static_cast<int32_t>(n);
        lost += MB_GetLong(patternLong(w)) != longPattern(n);
    }
    std::printf("writer %d iterations=%u lost=%ld\n", w, n, lost);
    return 0;
}

int reader(long ms) {
    const auto end = after(ms);
    long reads = 0, torn = 0, backwards = 0;
    int32_t last[kWriters] = {};
    while (Clock::now() < end && reads < 50000000) {
        for (int w = 0; w < kWriters; ++w, ++reads) {
            const int32_t c = MB_GetLong(counterLong(w));
            backwards += c < last[w];
            last[w] = c;
            torn += !longWhole(MB_GetLong(patternLong(w)));
            torn += !doubleWhole(MB_GetDFloat(patternDouble(w)));
        }
    }
    std::printf("reader reads=%ld torn=%ld backwards=%ld\n", reads, torn, backwards);
    return 0;
}

int hold() {
    lockSemaphore();
    std::printf("locked\n");
    std::fflush(stdout);
    poll(nullptr, 0, 30000);  // the test kills it long before
    return 3;
}

int access() {
    struct sigaction sa {};
    sa.sa_handler = onUsr1;
    sa.sa_flags = 0;  // no SA_RESTART: a wait is interrupted with EINTR
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    sigset_t go;
    sigemptyset(&go);
    sigaddset(&go, SIGUSR2);
    sigprocmask(SIG_BLOCK, &go, nullptr);
    std::printf("opened\n");
    std::fflush(stdout);
    const timespec limit{20, 0};
    if (sigtimedwait(&go, nullptr, &limit) != SIGUSR2) return 4;
    std::printf("waiting\n");
    std::fflush(stdout);
    MB_SetWord(0, 0x1234);
    std::printf("done signals=%d\n", static_cast<int>(interruptions));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) return 64;
    shared_seg_key = std::atoi(argv[1]);
    sem_name = argv[2];
    useSharedMemory = 1;
    const std::string job = argv[3];
    if (initializeSemaphore() != 0) return 65;
    if (MB_Open(kRegisters) != 0) return 66;
    int result = 64;
    if (job == "writer" && argc == 6)
        result = writer(std::atoi(argv[4]), std::atol(argv[5]));
    else if (job == "reader" && argc == 5)
        result = reader(std::atol(argv[4]));
    else if (job == "hold")
        result = hold();
    else if (job == "access")
        result = access();
    std::fflush(stdout);
    MB_Close();
    // The test owns the lock's name and removes it; only close the handle.
    if (sem_shmsegment != nullptr) sem_close(sem_shmsegment);
    return result;
}
