// Changes registers of a gateway's database in shared memory, as a process
// of its own: the change source of the Sparkplug benchmark, which costs the
// gateway nothing but its scan.
//
//   mbshmwrite KEY SEMAPHORE POINTS RATE SECONDS
//       attaches the database of 10000 registers (KEY, SEMAPHORE), prints "ready", and at a
//       line from stdin changes registers 0..POINTS-1 in turn, RATE changes a
//       second for SECONDS; prints "done <changes>".
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "common.hpp"
#include "mbserial.h"

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: mbshmwrite KEY SEMAPHORE POINTS RATE SECONDS\n");
        return 2;
    }
    shared_seg_key = static_cast<int>(std::strtol(argv[1], nullptr, 0));
    sem_name = argv[2];
    const int points = std::atoi(argv[3]);
    const long rate = std::atol(argv[4]);
    const double seconds = std::atof(argv[5]);
    if (initializeSemaphore() != 0 || MB_Open(10000) != 0) {
        std::fprintf(stderr, "mbshmwrite: cannot attach the database\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char b[16];
    if (!std::fgets(b, sizeof b, stdin)) return 1;
    const int64_t start = mbb::nowNs(), span = static_cast<int64_t>(seconds * 1e9);
    long sent = 0;
    // Blocks of 10 changes every millisecond at 10 000/s: the rate, evenly.
    const long block = rate >= 1000 ? rate / 1000 : 1;
    for (int64_t now = start; now - start < span; now = mbb::nowNs()) {
        const long due = static_cast<long>((now - start) * rate / 1000000000LL);
        if (sent >= due) {
            timespec ts{0, 200000};
            nanosleep(&ts, nullptr);
            continue;
        }
        for (long i = 0; i < block; ++i, ++sent)
            MB_SetWord(static_cast<int>(sent % points), static_cast<int>((sent / points + 1) & 0xFFFF));
    }
    std::printf("done %ld\n", sent);
    std::fflush(stdout);
    MB_Close();
    return 0;
}
