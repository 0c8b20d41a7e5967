// A second process for the database tests. It opens the shared table under
// the named lock given on its command line and does one job:
//   db_helper KEY SEM N open          exit code = result of MB_Open(N)
//   db_helper KEY SEM N create        fill register i with 0x1000 + i, say "ready",
//                                     wait for a line on stdin, then exit 0 if
//                                     register 0 holds 0xB0B0
//   db_helper KEY SEM N reuse         exit 0 if the registers hold 0x1000 + i,
//                                     then write 0xB0B0 into register 0
//   db_helper KEY SEM N flip P ITERS  set and clear bits P and P+8 of register 0
//                                     and flip bit P of byte 2, ITERS times; exit
//                                     code = number of updates seen lost (max 100)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mbserial.h"

namespace {

int create(int n) {
    MB_Zero();
    for (int i = 0; i < n; ++i) MB_SetWord(i, 0x1000 + i);
    std::printf("ready\n");
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 2;
    return MB_GetWord(0) == 0xB0B0 ? 0 : 1;
}

int reuse(int n) {
    int wrong = 0;
    for (int i = 0; i < n; ++i) wrong += MB_GetWord(i) != 0x1000 + i;
    MB_SetWord(0, 0xB0B0);
    return wrong == 0 ? 0 : 1;
}

int flip(int p, long iters) {
    long lost = 0;
    for (long i = 0; i < iters; ++i) {
        MB_SetBit(p);
        MB_SetBit(p + 8);
        lost += MB_GetBit(p) != 1;
        MB_ClearBit(p);
        lost += MB_GetBit(p) != 0 || MB_GetBit(p + 8) != 1;
        MB_ClearBit(p + 8);
        MB_XOR_Byte(2, 1 << p);
    }
    return lost > 100 ? 100 : static_cast<int>(lost);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) return 64;
    shared_seg_key = std::atoi(argv[1]);
    sem_name = argv[2];
    const int n = std::atoi(argv[3]);
    const std::string job = argv[4];

    if (initializeSemaphore() != 0) return 65;
    const int opened = MB_Open(static_cast<unsigned>(n));
    int result = opened;
    if (job == "open") {
        // result is the open's
    } else if (opened != 0) {
        result = 66;
    } else if (job == "create") {
        result = create(n);
    } else if (job == "reuse") {
        result = reuse(n);
    } else if (job == "flip" && argc == 7) {
        result = flip(std::atoi(argv[5]), std::atol(argv[6]));
    } else {
        result = 64;
    }
    MB_Close();
    // The test owns the lock's name and removes it; only close the handle.
    if (sem_shmsegment != nullptr) sem_close(sem_shmsegment);
    return result;
}
