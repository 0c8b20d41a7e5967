// One gateway per database and per device, and stopping whatever the
// database lock does: a second instance is refused before it touches
// anything, a stop finishes while the lock is held elsewhere, and the lock's
// name outlives a gateway that others still reach it through.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "proc.hpp"

using namespace gwt;

namespace {

class Instance : public Gateway {
protected:
    void TearDown() override {
        Gateway::TearDown();
        // Left behind by a gateway that did not stop in order.
        unlink(("/dev/shm/mbgateway-db-" + std::to_string(shmKey) + ".lock").c_str());
    }

    // A second gateway on cfg: its exit status within the time, or -1.
    int second(const std::string &cfg, std::string &out) {
        dir.write("second.cfg", cfg);
        return run({kGateway, dir.file("second.cfg")}, out, Ms(8000));
    }
    std::string pidText() const { return "pid " + std::to_string(gw.pid()); }

    std::string slavePort(const std::string &device) const {
        return "[MODBUS PORT 1]\nEnabled : Y\nType : S\nBaud Rate : 192\nInternal Slave ID : 1\n"
               "Minimum Response Delay : 0\nDevice : " +
               device + "\n";
    }
};

// The running gateway's registers 50 and 51 hold 555 and 666; a second one
// on its database must leave them so whichever check refuses it.
TEST_F(Instance, SecondGatewayOnTheSameDatabaseIsRefusedBeforeItTouchesIt) {
    start(database(true) + tcp());
    mbpollTcp({"-t", "4", "-r", "50"}, {"555", "666"});
    ASSERT_EQ(readTcp(50, 2), (std::map<int, long>{{50, 555}, {51, 666}}));

    struct Case {
        const char *what;
        std::string tcpSection;
    } cases[] = {
        {"its TCP port taken", "[MODBUS TCP SERVER]\nEnabled : Y\nPort : " + std::to_string(tcpPort) + "\n"},
        {"a free TCP port", tcp()},
        {"no TCP server", ""},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(second(database(true) + c.tcpSection, out), 1) << c.what << "\n" << out;
        EXPECT_NE(out.find(pidText()), std::string::npos) << c.what << ": names the running one\n" << out;
        EXPECT_EQ(readTcp(50, 2), (std::map<int, long>{{50, 555}, {51, 666}})) << c.what << "\n" << out;
    }
    EXPECT_TRUE(gw.running());
    EXPECT_EQ(gw.stop(SIGTERM, Ms(5000)), 0) << gw.output();

    // Once the first has stopped, the database is free for the next.
    Child next;
    dir.write("next.cfg", database(true) + tcp());
    ASSERT_TRUE(next.start({kGateway, dir.file("next.cfg")}));
    EXPECT_TRUE(next.waitFor("mbgateway: running", Ms(10000))) << next.output();
    EXPECT_EQ(next.stop(SIGTERM, Ms(5000)), 0) << next.output();
}

// A database cleared at start is cleared only once every start-up check has
// passed: a listener that cannot bind leaves it as it was.
TEST_F(Instance, FailedStartLeavesTheDatabaseAlone) {
    start(database(false) + tcp());
    ASSERT_TRUE(gw.running());
    // Another program's table on the key the second gateway is told to clear.
    int id = shmget(shmKey, (1000 + 8) * 2, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    auto *regs = static_cast<uint16_t *>(shmat(id, nullptr, 0));
    ASSERT_NE(regs, reinterpret_cast<uint16_t *>(-1));
    regs[50] = 555;
    regs[51] = 666;
    std::string out;
    EXPECT_EQ(
        second(database(true) + "[MODBUS TCP SERVER]\nEnabled : Y\nPort : " + std::to_string(tcpPort) + "\n", out), 1)
        << out;
    EXPECT_EQ(regs[50], 555) << out;
    EXPECT_EQ(regs[51], 666) << out;
    shmdt(regs);
}

TEST_F(Instance, SecondGatewayOnTheSameDeviceIsRefused) {
    Child socat;
    nullModem(socat);
    start(database(false) + slavePort(dir.file("a")) + tcp());
    std::string out;
    EXPECT_EQ(second(database(false) + slavePort(dir.file("a")) + tcp(), out), 1) << out;
    EXPECT_NE(out.find(pidText()), std::string::npos) << out;
    EXPECT_NE(out.find(dir.file("a")), std::string::npos) << "names the device\n" << out;

    // The first still has the line to itself.
    for (int i = 0; i < 3; ++i) {
        run({"mbpoll", "-m", "rtu", "-b", "19200", "-P", "none", "-a", "1", "-0", "-1", "-t", "4", "-r", "0", "-c", "2",
             dir.file("b")},
            out);
        EXPECT_EQ(mbpollValues(out).size(), 2u) << out << gw.output();
    }
}

// The lock taken by a process that never gives it back (this test): the
// stop gives up on it within a bound, says so, and exits non-zero, whether
// only the database's close or also a TCP request in a worker waits for it.
// Threads of the process blocked in a futex wait (a semaphore, a mutex).
int threadsInFutexWait(pid_t pid) {
    int n = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto &t : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream f(t.path() / "syscall");
        long nr = -1;
        if (f >> nr && nr == SYS_futex) ++n;
    }
    return n;
}

class HeldLock : public Instance, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldLock, StopFinishesWithinABound) {
    const bool requestInFlight = GetParam();
    start(database(true) + tcp());
    sem_t *lock = sem_open(semName.c_str(), 0);
    ASSERT_NE(lock, SEM_FAILED) << gw.output();
    int fd = -1;
    if (requestInFlight) {
        fd = connectLocal(tcpPort);
        ASSERT_TRUE(served(fd, 1)) << "a worker has the connection";
    }
    ASSERT_EQ(sem_wait(lock), 0);
    if (requestInFlight) {
        int before = threadsInFutexWait(gw.pid());
        auto req = readRequest(2, 0, 1);
        ASSERT_TRUE(sendAll(fd, req.data(), req.size()));
        EXPECT_TRUE(eventually([&] { return threadsInFutexWait(gw.pid()) > before; }))
            << "the worker waits for the lock";
    }
    auto t0 = Clock::now();
    int status = gw.stop(SIGTERM, Ms(12000));
    auto took = std::chrono::duration_cast<Ms>(Clock::now() - t0).count();
    EXPECT_EQ(status, 3) << gw.output();
    EXPECT_LT(took, 8000);
    EXPECT_NE(gw.output().find("lock " + semName), std::string::npos) << gw.output();
    int value = -1;
    sem_getvalue(lock, &value);
    EXPECT_EQ(value, 0) << "the gateway released nothing it did not take";
    sem_post(lock);
    sem_close(lock);
    if (fd >= 0) close(fd);
}

INSTANTIATE_TEST_SUITE_P(Waiting, HeldLock, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "RequestInFlight" : "Idle"; });

// A process that has opened the lock but not yet attached the table (this
// test) when the gateway stops: a process started afterwards must find the
// same lock, not create a second one.
TEST_F(Instance, LockNameOutlivesTheGatewayForProcessesThatOpenedIt) {
    start(database(true) + tcp());
    sem_t *before = sem_open(semName.c_str(), 0);
    ASSERT_NE(before, SEM_FAILED);
    EXPECT_EQ(gw.stop(SIGTERM, Ms(5000)), 0) << gw.output();

    sem_t *after = sem_open(semName.c_str(), O_CREAT, 0600, 1);
    ASSERT_NE(after, SEM_FAILED);
    ASSERT_EQ(sem_trywait(before), 0);
    errno = 0;
    EXPECT_EQ(sem_trywait(after), -1) << "two locks: both holders would go on";
    EXPECT_EQ(errno, EAGAIN);
    sem_post(before);
    sem_close(before);
    sem_close(after);
}

}  // namespace
