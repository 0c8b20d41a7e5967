// The database lock: every accessor takes it exactly once, a holder blocks
// accessors of other threads, signals do not break the wait, and a wait that
// grows long is reported while it goes on.
#include <gmock/gmock.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "internal/dblock.h"

using dbtest::IpcNames;
using namespace std::chrono_literals;

namespace {

// The name only serves the failure messages. The call returns nothing, so accessors with different
// signatures and results fit into one list.
struct Op {
    const char *name;
    std::function<void()> call;
};

// The entries suit the ten registers the fixture opens: index 10 is the first register out of
// range, and two bytes from byte 19 run past the last one. The three refused calls stay at the
// end, where the blocking test's step of four misses them.
std::vector<Op> accessors() {
    // Static, because the lambdas use these buffers after this function has returned.
    static unsigned char buf[8];
    static char text[8];
    return {
        {"GetWord", [] { MB_GetWord(1); }},
        {"GetBit", [] { MB_GetBit(3); }},
        {"GetDFloat", [] { MB_GetDFloat(1); }},
        {"SetWord", [] { MB_SetWord(1, 5); }},
        {"SetBit", [] { MB_SetBit(3); }},
        {"ClearBit", [] { MB_ClearBit(3); }},
        {"SetLong", [] { MB_SetLong(1, 5); }},
        {"SetFloat", [] { MB_SetFloat(1, 5); }},
        {"SetDFloat", [] { MB_SetDFloat(1, 5); }},
        {"XOR", [] { MB_XOR_Byte(1, 5); }},
        {"NOR", [] { MB_NOR_Byte(1, 5); }},
        {"Set", [] { MB_Set(0, 1, 4); }},
        {"Zero", [] { MB_Zero(); }},
        {"GetBuffEx", [] { MB_GetBuffEx(0, 8, buf, 1); }},
        {"SetRegs", [] { MB_SetRegs(0, 4, buf); }},
        {"GetRegs", [] { MB_GetRegs(0, 4, buf); }},
        {"GetString", [] { MB_GetString(0, 8, text); }},
        {"SetString",
         [] {
             // GetString works on the same buffer, so the string is put in place right before each
             // call.
             std::strcpy(text, "x");
             MB_SetString(0, 4, text);
         }},
        {"SwapWord", [] { MB_SwapWord(2); }},
        {"SwapDWord", [] { MB_SwapDWord(2, 2); }},
        {"MBChanged", [] { MBChanged(1); }},
        {"MBBitChanged", [] { MBBitChanged(3); }},
        {"MBFloatChanged", [] { MBFloatChanged(1); }},
        {"MBDoubleChangeLast", [] { MBDoubleChangeLast(1); }},
        {"MBBitChangeLast", [] { MBBitChangeLast(3); }},
        // Refused calls take no lock.
        {"SetWord out of range", [] { MB_SetWord(10, 1); }},
        {"GetBuff out of range", [] { MB_GetBuff(19, 2, buf); }},
        {"SwapDWord code 0", [] { MB_SwapDWord(0, 0); }},
    };
}

// 1 means free and 0 means held. The result stays -1 if the value cannot be read.
int lockValue() {
    int v = -1;
    sem_getvalue(sem_shmsegment, &v);
    return v;
}

class Lock : public dbtest::ClosedDb {
protected:
    // Results are checked only after the capture has ended, since a failed ASSERT returns at once
    // and would leave standard output captured.
    void SetUp() override {
        ClosedDb::SetUp();
        ipc.use();
        ::testing::internal::CaptureStdout();
        const int lock = initializeSemaphore();
        // initializeSemaphore switches shared memory on, so this has to stand between it and
        // MB_Open.
        useSharedMemory = 0;  // the lock guards a table in process memory
        const int open = MB_Open(10);
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(lock, 0);
        ASSERT_EQ(open, 0);
        MB_Zero();
    }
    void TearDown() override {
        // The threshold is a global of the library, and the long wait test lowers it to 20 ms, so
        // each test ends by setting it to 5 s.
        mbs::detail::lockWarnAfterUs = 5000000;
        ClosedDb::TearDown();
    }

    // Runs op on another thread while this one holds the lock, checks the op
    // waits for it, and returns once the op finished after the release.
    void expectBlocked(const Op &op, const std::function<void()> &whileHeld = {}) {
        // A future from std::async joins its thread when destroyed, so op cannot outlive the
        // caller's variables it refers to, even if a check below fails.
        auto done = std::async(std::launch::async, op.call);
        if (whileHeld) whileHeld();
        EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout) << op.name;
        // The caller must have taken the lock on this same thread; the hold ends here.
        unlockSemaphore();
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << op.name;
    }

    // Destroyed after TearDown, which matters because sem_name points into its string until
    // resetModule puts the default name back.
    IpcNames ipc;
};

}  // namespace

TEST_F(Lock, EveryAccessorTakesAndReleasesItOnce) {
    for (const auto &op : accessors()) {
        op.call();
        // A forgotten release would show as 0, a surplus one as 2.
        EXPECT_EQ(lockValue(), 1) << op.name;
    }
    lockSemaphore();
    EXPECT_EQ(lockValue(), 0);
    unlockSemaphore();
    EXPECT_EQ(lockValue(), 1);
    {
        mbs::DbLock guard;
        EXPECT_EQ(lockValue(), 0);
    }
    EXPECT_EQ(lockValue(), 1);
}

TEST_F(Lock, HolderBlocksAccessorsOfOtherThreads) {
    const std::vector<Op> ops = accessors();
    // Indexes 0, 4 and so on up to 24 pick only entries that take the lock. A refused call would
    // finish at once and fail the check, so keep those off multiples of four when the list
    // changes.
    for (size_t i = 0; i < ops.size(); i += 4) {  // a spread of them is enough
        lockSemaphore();
        expectBlocked(ops[i]);
        EXPECT_EQ(lockValue(), 1) << ops[i].name;
    }
    // The scope guard holds it the same way.
    auto *guard = new mbs::DbLock;
    auto done = std::async(std::launch::async, [] { return MB_SetWord(4, 44); });
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    // Read through the pointer, without an accessor and its lock. The register is 0 because the
    // Zero entry ran after the setters in the loop above.
    EXPECT_EQ(*getMBiptr(4), 0);
    delete guard;
    EXPECT_EQ(done.get(), 0);
    EXPECT_EQ(MB_GetWord(4), 44);
}

// Global because a signal handler gets no context, and atomic because it runs on the waiting
// thread while the test reads it.
std::atomic<int> signalsSeen{0};
void countSignal(int) { ++signalsSeen; }

TEST_F(Lock, SignalsDoNotEndTheWait) {
    struct sigaction sa {
    }, old{};
    sa.sa_handler = countSignal;  // no SA_RESTART: the wait returns EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    signalsSeen = 0;

    lockSemaphore();
    std::atomic<pthread_t> waiter{};
    std::atomic<bool> started{false};
    expectBlocked({"SetWord",
                   [&] {
                       waiter = pthread_self();
                       // Set after the thread id is stored, so whoever sees started also sees a
                       // valid waiter.
                       started = true;
                       MB_SetWord(2, 22);
                   }},
                  [&] {
                      for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(1ms);
                      // Counts handler runs rather than sends, because equal pending signals merge
                      // into one. The loop gives up after 200 rounds of 2 ms.
                      for (int i = 0; i < 200 && signalsSeen < 5; ++i) {
                          pthread_kill(waiter, SIGUSR1);
                          std::this_thread::sleep_for(2ms);
                      }
                  });
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(signalsSeen.load(), 5);
    EXPECT_EQ(MB_GetWord(2), 22);
    EXPECT_EQ(lockValue(), 1);
}

TEST_F(Lock, LongWaitIsReportedAndGoesOn) {
    mbs::detail::lockWarnAfterUs = 20000;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // Anything still buffered goes out before descriptor 2 is turned to the pipe. The pipe is
    // needed because the report must be read while the wait still goes on.
    fflush(stderr);
    const int savedErr = dup(2);
    dup2(pipeFds[1], 2);

    std::string text;
    lockSemaphore();
    expectBlocked({"GetWord", [] { MB_GetWord(0); }}, [&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Stops at the first complete line, so expectBlocked then checks that the waiter is still
        // waiting after its report. The short poll lets the deadline be noticed.
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{pipeFds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char chunk[512];
            const ssize_t got = read(pipeFds[0], chunk, sizeof chunk);
            if (got > 0) text.append(chunk, static_cast<size_t>(got));
        }
    });
    // Standard error comes back before the pipe closes, so no later message is written to a pipe
    // without a reader.
    dup2(savedErr, 2);
    close(savedErr);
    close(pipeFds[0]);
    close(pipeFds[1]);

    EXPECT_THAT(text, ::testing::HasSubstr("Database lock " + ipc.sem + " not obtained after 20 ms"));
    // Linux keeps a named semaphore as a file there, with "sem." in place of the name's leading
    // slash, hence the substr(1).
    EXPECT_THAT(text, ::testing::HasSubstr("/dev/shm/sem." + ipc.sem.substr(1)));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}
