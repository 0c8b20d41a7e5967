// A process killed while it holds the database lock, and signals delivered
// to a waiter: the waiter never goes on without the lock, says once on
// standard error which lock it waits for, and goes on once the operator
// releases it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <regex>

#include "stress.hpp"

using namespace stress;
using gwt::Ms;

namespace {

constexpr long kWarnMs = 5000;  // the library's wait before it warns

class DeadHolder : public ::testing::Test {
protected:
    Ipc ipc;
    gwt::Child waiter;

    // A waiter whose table and lock are open, its access not yet started.
    void openWaiter() {
        ASSERT_TRUE(waiter.start(ipc.helper({"access"})));
        ASSERT_TRUE(waiter.waitFor("opened", Ms(10000))) << waiter.output();
    }
    void letWaiterGo() {
        kill(waiter.pid(), SIGUSR2);
        ASSERT_TRUE(waiter.waitFor("waiting", Ms(5000))) << waiter.output();
    }
    // The lock as the operator would reach it.
    static int post(const std::string &name) {
        sem_t *s = sem_open(name.c_str(), 0);
        if (s == SEM_FAILED) return -1;
        int rc = sem_post(s);
        sem_close(s);
        return rc;
    }
    uint16_t register0() const {
        Segment seg(ipc.key);
        return seg.ok() ? seg.reg(0) : 0xFFFF;
    }
};

}  // namespace

TEST_F(DeadHolder, WaiterWarnsOnceKeepsWaitingAndGoesOnWhenReleased) {
    openWaiter();
    {
        gwt::Child holder;
        ASSERT_TRUE(holder.start(ipc.helper({"hold"})));
        ASSERT_TRUE(holder.waitFor("locked", Ms(5000))) << holder.output();
        holder.stop(SIGKILL, Ms(5000));
    }
    const auto start = gwt::Clock::now();
    letWaiterGo();
    ASSERT_TRUE(waiter.waitFor("Database lock", Ms(kWarnMs + 3000))) << waiter.output();
    const auto warnedMs = std::chrono::duration_cast<Ms>(gwt::Clock::now() - start).count();
    EXPECT_GE(warnedMs, kWarnMs - 100);
    EXPECT_NE(waiter.output().find(ipc.sem), std::string::npos) << waiter.output();

    // Still waiting: nothing written, no "done".
    EXPECT_FALSE(waiter.waitFor("done signals=", Ms(500))) << waiter.output();
    EXPECT_NE(register0(), 0x1234);

    const auto posted = gwt::Clock::now();
    ASSERT_EQ(post(ipc.sem), 0);
    ASSERT_TRUE(waiter.waitFor("done signals=", Ms(5000))) << waiter.output();
    const auto resumedMs = std::chrono::duration_cast<Ms>(gwt::Clock::now() - posted).count();
    EXPECT_EQ(waiter.wait(Ms(5000)), 0) << waiter.output();
    EXPECT_EQ(register0(), 0x1234);
    const std::string &out = waiter.output();
    size_t warnings = 0;
    for (size_t at = out.find("Database lock"); at != std::string::npos; at = out.find("Database lock", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u) << out;

    // The other documented way out: every user stopped, the lock removed;
    // the next user creates a fresh one and goes straight through.
    ipc.remove();
    gwt::Child fresh;
    ASSERT_TRUE(fresh.start(ipc.helper({"access"})));
    ASSERT_TRUE(fresh.waitFor("opened", Ms(10000))) << fresh.output();
    kill(fresh.pid(), SIGUSR2);
    ASSERT_TRUE(fresh.waitFor("done signals=", Ms(3000))) << fresh.output();
    EXPECT_EQ(fresh.wait(Ms(5000)), 0);
    EXPECT_EQ(fresh.output().find("Database lock"), std::string::npos) << fresh.output();

    std::printf("figures: warning after %lld ms (library wait %ld ms), waiter went on %lld ms after the post\n",
                static_cast<long long>(warnedMs), kWarnMs, static_cast<long long>(resumedMs));
}

TEST_F(DeadHolder, SignalsWithoutRestartDoNotLetTheWaiterThrough) {
    openWaiter();
    sem_t *lock = sem_open(ipc.sem.c_str(), 0);
    ASSERT_NE(lock, SEM_FAILED);
    ASSERT_EQ(sem_wait(lock), 0);  // this test process holds it now
    letWaiterGo();
    int sent = 0;
    bool through = false;
    for (; sent < 40 && !through; ++sent) {
        kill(waiter.pid(), SIGUSR1);
        through = waiter.waitFor("done signals=", Ms(20));
    }
    EXPECT_FALSE(through) << waiter.output();
    EXPECT_NE(register0(), 0x1234);
    sem_post(lock);
    ASSERT_TRUE(waiter.waitFor("done signals=", Ms(5000))) << waiter.output();
    EXPECT_EQ(waiter.wait(Ms(5000)), 0);
    EXPECT_EQ(register0(), 0x1234);
    std::smatch m;
    const std::string out = waiter.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(signals=(\d+))"))) << out;
    EXPECT_GT(std::stoi(m[1]), 0) << "no signal reached the waiter";
    int value = -1;
    sem_getvalue(lock, &value);
    EXPECT_EQ(value, 1) << "the waiter must release what it took";
    sem_close(lock);
}
