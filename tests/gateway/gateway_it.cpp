// The real mbgateway against independent peers: mbpoll over TCP and RTU,
// a pymodbus slave behind a master port, raw TCP clients, tmux driving the
// console, and signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "proc.hpp"

using namespace gwt;

namespace {

// Runs the gateway binary as a child process and judges it from outside: by exit status, log
// lines, register values read over Modbus, shared memory and CPU time. Most tests compose a
// configuration from database() and tcp() and pass it to start(), which waits for the running
// message and takes tcpPort from the log; connecting before that would use port 0. Peers such as
// mbpoll, a pymodbus slave or raw sockets then drive it. TearDown kills a gateway that still runs
// and removes the segment and the lock name, so tests that only look at the shared objects leave
// their removal to it.
TEST_F(Gateway, MissingOrUnreadableConfigExitsWithStatusTwo) {
    // The second path is the test's directory: it exists, but it cannot be read as a
    // configuration. Both cases must give one line that names the path.
    for (const std::string &path : {dir.file("absent.cfg"), dir.path()}) {
        std::string out;
        EXPECT_EQ(run({kGateway, path}, out), 2) << path;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_NE(out.find(path), std::string::npos) << out;
    }
    std::string out;
    EXPECT_EQ(run({kGateway, "--help"}, out), 0);
    EXPECT_NE(out.find("--check"), std::string::npos);
}

TEST_F(Gateway, CheckNamesRejectedSettings) {
    dir.write("bad.cfg", database(false) +
                             "[MODBUS PORT 1]\nEnabled : Y\nType : M\nBaud Rate : 57601\n"
                             "[MODBUS PORT 1 COMMANDS]\nSTART\n1 100 1 2 0 1 3 0\n1 5000 1 2 0 1 3 0\n1 2\nEND\n"
                             "[DATA MAP]\nSTART\n0 10 2 0 0\n0 999 5 0 0\nEND\n");
    std::string out;
    EXPECT_EQ(run({kGateway, "--check", dir.file("bad.cfg")}, out), 1) << out;
    // The hexadecimal form is the same code as an unsigned 16-bit value: 65536 - 42 = 65494 =
    // 0xFFD6.
    for (const char *want : {"\"Baud Rate\"", "line 11 (slot 1) rejected: -42 (0XFFD6)", "-40 (0XFFD8)",
                             "rule line 17 rejected", "MODBUS PORT 1 CONFIGURATION"})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;

    dir.write("good.cfg", database(false) + "[MODBUS PORT 1]\nEnabled : Y\nInternal Slave ID : 3\n" + tcp());
    EXPECT_EQ(run({kGateway, "--check", dir.file("good.cfg")}, out), 0) << out;
    EXPECT_EQ(shmget(shmKey, 0, 0), -1) << "--check must not create the shared segment";
    EXPECT_EQ(run({kGateway, "--check", MBS_SOURCE_DIR "/examples/gateway.cfg"}, out), 0) << "the example\n" << out;
}

TEST_F(Gateway, TcpRegistersAndCoilsAgreeWithTheDatabase) {
    start(database(true) + tcp());
    mbpollTcp({"-t", "4", "-r", "10"}, {"12", "345", "65530"});
    EXPECT_EQ(readTcp(10, 3), (std::map<int, long>{{10, 12}, {11, 345}, {12, 65530}}));
    mbpollTcp({"-t", "0", "-r", "33"}, {"1", "0", "1"});
    EXPECT_EQ(readTcp(33, 3, "0"), (std::map<int, long>{{33, 1}, {34, 0}, {35, 1}}));

    // The other process's view: the shared segment itself.
    int id = shmget(shmKey, 0, 0);
    ASSERT_GE(id, 0);
    // Attached read-only, so the test cannot change what it checks. shmat reports failure as -1,
    // not as a null pointer.
    auto *regs = static_cast<const uint16_t *>(shmat(id, nullptr, SHM_RDONLY));
    ASSERT_NE(regs, reinterpret_cast<const uint16_t *>(-1));
    EXPECT_EQ(regs[10], 12);
    EXPECT_EQ(regs[11], 345);
    EXPECT_EQ(regs[12], 0xFFFA);
    // Coil n is bit n % 16 of register n / 16, so 33 is bit 1 of register 2. Writing 1, 0, 1 sets
    // bits 1 and 3, which is 0x0002 + 0x0008 = 0x000A; the mask leaves out bits the test did not
    // write.
    EXPECT_EQ(regs[2] & 0x000E, 0x000A) << "coils 33..35 are bits 1..3 of register 2";
    shmdt(regs);
}

// The serial delays are waited in poll(): the loop asks for timely wakes
// rather than the kernel's default slack of 50 us per wait.
TEST_F(Gateway, RunLoopAsksForTimelyWakes) {
    start(database(false) + tcp());
    std::string slack;
    ASSERT_TRUE(eventually([&] {
        std::string out;
        if (run({"cat", "/proc/" + std::to_string(gw.pid()) + "/timerslack_ns"}, out) != 0) return false;
        slack = out;
        // The file holds nanoseconds, so the limit is 1 us. The test for empty output comes first
        // because std::stol throws on an empty string.
        return !out.empty() && std::stol(out) <= 1000;
    })) << "timer slack: "
        << slack;
}

TEST_F(Gateway, RtuSlavePortServesMbpoll) {
    Child socat;
    // The pty pair must exist before the gateway starts, since its configuration names one end as
    // the port's device.
    nullModem(socat);
    start(database(false) +
          "[MODBUS PORT 1]\nEnabled : Y\nType : S\nBaud Rate : 192\nInternal Slave ID : 1\n"
          "Minimum Response Delay : 0\nDevice : " +
          dir.file("a") + "\n" + tcp());
    // mbpoll takes options first, then the device, then the values to write; without values it
    // reads. The argument order below therefore decides what the call does.
    auto rtu = [&](std::vector<std::string> args, std::vector<std::string> values = {}) {
        std::vector<std::string> argv = {"mbpoll", "-m", "rtu", "-b", "19200", "-P", "none", "-a", "1", "-0", "-1"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(dir.file("b"));
        argv.insert(argv.end(), values.begin(), values.end());
        std::string out;
        run(argv, out);
        return out;
    };
    rtu({"-t", "4", "-r", "40"}, {"7", "8", "9"});
    EXPECT_EQ(mbpollValues(rtu({"-t", "4", "-r", "40", "-c", "3"})), (std::map<int, long>{{40, 7}, {41, 8}, {42, 9}}));
    EXPECT_EQ(readTcp(40, 3), (std::map<int, long>{{40, 7}, {41, 8}, {42, 9}})) << "the same database over TCP";
    // Writes coils 5 and 6 only. The read back starts one coil lower, so a write shifted by one
    // would show in coil 4.
    rtu({"-t", "0", "-r", "5"}, {"1", "1"});
    EXPECT_EQ(mbpollValues(rtu({"-t", "0", "-r", "4", "-c", "3"})), (std::map<int, long>{{4, 0}, {5, 1}, {6, 1}}));
}

class Chain : public Gateway, public ::testing::WithParamInterface<const char *> {};

// Checks both directions through one master port. The first command copies slave registers 0 to 9
// into database registers 100 to 109; the second sends database register 200 to slave register 20
// when it changes. The test sees the first over TCP and the second in the slave's own output.
TEST_P(Chain, MasterPortPollsASlaveAndWritesOnChange) {
    const std::string framing = GetParam();
    Child socat, slave;
    nullModem(socat);
    // Started by hand because rtuSlave() always asks for RTU framing, while here the parameter
    // sets the framing of the slave and of the port alike.
    ASSERT_TRUE(slave.start({"/usr/bin/python3", kServerPy, dir.file("b"), framing}));
    ASSERT_TRUE(slave.waitFor("READY", Ms(10000))) << slave.output();
    start(database(false) +
          "[MODBUS PORT 1]\nEnabled : Y\nType : M\nBaud Rate : 192\nResponse Timeout : 300\n"
          "Retry Count : 2\nProtocol : " +
          (framing == "ascii" ? "A" : "R") + "\nDevice : " + dir.file("a") +
          "\n[MODBUS PORT 1 COMMANDS]\nSTART\n"
          "1, 100, 1, 10, 0, 1, 3, 0\n"
          "2, 200, 0, 1, 0, 1, 6, 20\n"
          "END\n[GATEWAY]\nTick Period : 50\n" +
          tcp());
    std::map<int, long> want;
    for (int i = 0; i < 10; ++i) want[100 + i] = 1000 + i;
    std::map<int, long> got;
    EXPECT_TRUE(eventually([&] { return (got = readTcp(100, 10)) == want; }, Ms(10000)))
        << "polled values never arrived; gateway:\n"
        << gw.output() << "\nslave:\n"
        << slave.output();

    mbpollTcp({"-t", "4", "-r", "200"}, {"4242"});
    EXPECT_TRUE(slave.waitFor("SET 20 4242", Ms(10000))) << slave.output() << gw.output();
    slave.stop(SIGTERM, Ms(5000));
}

INSTANTIATE_TEST_SUITE_P(Framing, Chain, ::testing::Values("rtu", "ascii"));

TEST_F(Gateway, TcpPipelinedRequestsAreAnsweredInOrder) {
    start(database(false) + tcp());
    int fd = connectLocal(tcpPort);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> batch;
    // All twenty requests go out in one send, each with its own transaction id and start register.
    // The ids stay below 256, so comparing the low byte of the answer's id is enough.
    for (uint16_t t = 1; t <= 20; ++t) {
        auto r = readRequest(t, t, 2);
        batch.insert(batch.end(), r.begin(), r.end());
    }
    ASSERT_TRUE(sendAll(fd, batch.data(), batch.size()));
    for (uint16_t t = 1; t <= 20; ++t) {
        // An answer for two registers is 7 header bytes, the function code, a byte count of 4 and
        // 4 data bytes, 13 in all. Reading exactly that much keeps the next answer aligned.
        uint8_t resp[13];
        ASSERT_TRUE(recvExact(fd, resp, sizeof resp, Ms(3000))) << "response " << t;
        EXPECT_EQ(resp[1], t);
        EXPECT_EQ(resp[8], 4);
    }
    close(fd);
}

TEST_F(Gateway, TcpBadInputNeverDisturbsOtherClients) {
    start(database(false) + tcp());
    int good = connectLocal(tcpPort), idle = connectLocal(tcpPort);
    ASSERT_GE(good, 0);
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(served(good, 1));

    // Each case breaks the header in a way that leaves no frame boundary to resume from, so the
    // connection has to be closed. Length 0 has no room even for the unit id, 0x012C is 300 and
    // exceeds the protocol's limit of 254, and in the text "GET /" the third and fourth bytes land
    // in the protocol id, which must be 0.
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    } closing[] = {
        {"garbage", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '0', '\r', '\n', '\r', '\n'}},
        {"MBAP length 0", {0, 1, 0, 0, 0, 0, 1, 3}},
        {"MBAP length 300", {0, 1, 0, 0, 0x01, 0x2C, 1, 3, 0, 0, 0, 1}},
        {"protocol id 1", {0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1}},
    };
    uint16_t tid = 2;
    for (const Case &c : closing) {
        int fd = connectLocal(tcpPort);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, c.bytes.data(), c.bytes.size()));
        EXPECT_TRUE(closedByPeer(fd, Ms(3000))) << c.what;
        close(fd);
        EXPECT_TRUE(served(good, tid++)) << "after " << c.what;
    }

    // A truncated frame waits for its rest while others are served.
    int part = connectLocal(tcpPort);
    auto req = readRequest(50, 0, 1);
    // The frame has 12 bytes. These 8 are the header and the function code, so the announced
    // length of 6 is still 4 bytes short.
    ASSERT_TRUE(sendAll(part, req.data(), 8));
    EXPECT_TRUE(served(good, tid++));
    ASSERT_TRUE(sendAll(part, req.data() + 8, req.size() - 8));
    uint8_t resp[11];
    EXPECT_TRUE(recvExact(part, resp, sizeof resp, Ms(3000))) << "the completed frame is served";
    // Five bytes end inside the length field, so the gateway loses this client before it can know
    // the frame's size.
    ASSERT_TRUE(sendAll(part, req.data(), 5));
    close(part);  // gone in the middle of a frame

    EXPECT_TRUE(served(good, tid++));
    EXPECT_FALSE(closedByPeer(idle, Ms(50))) << "an idle client within its timeout stays";
    EXPECT_TRUE(served(idle, tid++));
    close(good);
    close(idle);
    EXPECT_TRUE(gw.running());
    EXPECT_EQ(gw.wait(Ms(10)), -1) << "still running";
}

TEST_F(Gateway, TcpLimitsIdleTimeoutAndAllowList) {
    start(database(false) + tcp("Maximum Clients : 2\nIdle Timeout : 1\n"));
    int a = connectLocal(tcpPort), b = connectLocal(tcpPort);
    // Both clients are served before the third connects. A completed connect alone does not show
    // that the gateway has accepted a client and counted it.
    ASSERT_TRUE(served(a, 1));
    ASSERT_TRUE(served(b, 2));
    int c = connectLocal(tcpPort);
    EXPECT_TRUE(closedByPeer(c, Ms(3000))) << "a third client over the limit";
    close(c);
    EXPECT_TRUE(served(a, 3));
    auto t0 = Clock::now();
    EXPECT_TRUE(closedByPeer(b, Ms(5000))) << "idle past its timeout";
    // The idle second runs from b's last request, but t0 is taken after c was refused and a was
    // served. The bound is therefore half a second rather than a whole one.
    EXPECT_GE(Clock::now() - t0, Ms(500));
    close(a);
    close(b);
    gw.stop(SIGTERM, Ms(5000));

    // start() works on gw alone, so the second gateway is started by hand and its port read from
    // its own log.
    Child other;
    dir.write("deny.cfg", database(false) + tcp("Allow : 10.0.0.0/8\n"));
    ASSERT_TRUE(other.start({kGateway, dir.file("deny.cfg")}));
    ASSERT_TRUE(other.waitFor("mbgateway: running", Ms(10000)));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(other.output(), m, std::regex(R"(Modbus TCP on [0-9.]+:(\d+))")));
    // The kernel can complete the connection before the gateway looks at the address, so a refusal
    // shows as a close, not as a failed connect.
    int d = connectLocal(std::stoi(m[1]));
    EXPECT_TRUE(closedByPeer(d, Ms(3000))) << "127.0.0.1 is not in 10.0.0.0/8";
    close(d);
    EXPECT_TRUE(other.waitFor("not in the allow-list", Ms(3000)));
    EXPECT_EQ(other.stop(SIGTERM, Ms(5000)), 0);
}

// Connections spread over the worker threads; the limit counts them all,
// and a slot freed on any worker takes the next client.
TEST_F(Gateway, TcpWorkersShareTheClientLimit) {
    start(database(false) + tcp("Maximum Clients : 5\nThreads : 3\nIdle Timeout : 0\n"));
    EXPECT_NE(gw.output().find("(3 thread(s)"), std::string::npos) << gw.output();
    std::vector<int> fds;
    for (int i = 0; i < 5; ++i) {
        fds.push_back(connectLocal(tcpPort));
        // With five clients on three threads at least one worker holds two or more. Serving each
        // before the next connects makes sure that it has taken its slot.
        ASSERT_TRUE(served(fds.back(), static_cast<uint16_t>(i + 1))) << "client " << i;
    }
    int over = connectLocal(tcpPort);
    EXPECT_TRUE(closedByPeer(over, Ms(3000))) << "a sixth client over the limit";
    close(over);
    // All five at once, each with a pipelined batch.
    for (int fd : fds) {
        std::vector<uint8_t> batch;
        for (uint16_t t = 1; t <= 5; ++t) {
            auto r = readRequest(t, t, 2);
            batch.insert(batch.end(), r.begin(), r.end());
        }
        ASSERT_TRUE(sendAll(fd, batch.data(), batch.size()));
    }
    // Answers are read only after every client has sent its batch, so the five batches overlap.
    for (int fd : fds)
        for (uint16_t t = 1; t <= 5; ++t) {
            uint8_t resp[13];
            ASSERT_TRUE(recvExact(fd, resp, sizeof resp, Ms(3000)));
            EXPECT_EQ(resp[1], t);
        }
    close(fds[2]);
    // Dropped from the list at once, because the next connection may be given the same descriptor
    // number.
    fds.erase(fds.begin() + 2);
    int next = -1;
    ASSERT_TRUE(eventually([&] {
        // The close is seen by the worker a moment later.
        next = connectLocal(tcpPort);
        if (served(next, 99)) return true;
        // A refused attempt still holds a descriptor on the test's side, so it is closed before
        // the retry.
        close(next);
        return false;
    })) << gw.output();
    fds.push_back(next);
    for (int fd : fds) EXPECT_TRUE(served(fd, 100));
    for (int fd : fds) close(fd);
}

// Builds a function 16 request that sets count registers to one value. The length field counts the
// unit, function, register, count and byte count fields, 7 bytes, plus the data: for 120 registers
// it is 247 and the byte count 240. Both are stored in a single byte, so count must stay small
// enough for that.
std::vector<uint8_t> writeRequest(uint16_t tid, uint16_t reg, uint16_t count, uint16_t value) {
    std::vector<uint8_t> r = {uint8_t(tid >> 8),
                              uint8_t(tid),
                              0,
                              0,
                              0,
                              uint8_t(7 + 2 * count),
                              1,
                              16,
                              uint8_t(reg >> 8),
                              uint8_t(reg),
                              0,
                              uint8_t(count),
                              uint8_t(2 * count)};
    for (uint16_t i = 0; i < count; ++i) {
        r.push_back(uint8_t(value >> 8));
        r.push_back(uint8_t(value));
    }
    return r;
}

// Writers and readers on different worker threads, the database in process
// memory: a block is written and read whole, never half old and half new.
// Both sides pipeline batches so that the workers serve back to back;
// workers that do not poll spread their clients, one each.
TEST_F(Gateway, TcpWorkersNeverTearABlockOfAProcessMemoryDatabase) {
    start(database(false) + tcp("Threads : 2\nMaximum Clients : 4\nBusy Poll : 0\n"));
    constexpr uint16_t kCount = 120;
    constexpr int kBatch = 16, kBatches = 300;
    std::atomic<bool> done{false};
    std::atomic<int> writeFailures{0};
    int wfd = connectLocal(tcpPort), rfd = connectLocal(tcpPort);
    ASSERT_GE(wfd, 0);
    ASSERT_GE(rfd, 0);
    std::thread writer([&] {
        for (int b = 0; b < kBatches; ++b) {
            std::vector<uint8_t> batch;
            for (int k = 0; k < kBatch; ++k) {
                // Each block repeats one value, and successive blocks differ by 7. The largest is
                // (299 * 16 + 15) * 7 + 1 = 33594, so nothing wraps at 16 bits and no two writes
                // use the same value; a mixed block cannot look whole.
                auto r = writeRequest(uint16_t(k), 100, kCount, uint16_t((b * kBatch + k) * 7 + 1));
                batch.insert(batch.end(), r.begin(), r.end());
            }
            if (!sendAll(wfd, batch.data(), batch.size())) ++writeFailures;
            for (int k = 0; k < kBatch; ++k) {
                uint8_t resp[12];
                // A normal answer to function 16 carries only the start and count, 12 bytes in
                // all. An exception answer sets the top bit of the function code and so fails the
                // comparison.
                if (!recvExact(wfd, resp, sizeof resp, Ms(3000)) || resp[7] != 16) ++writeFailures;
            }
        }
        done = true;
    });
    int reads = 0, torn = 0;
    std::vector<uint8_t> batch;
    for (int k = 0; k < kBatch; ++k) {
        auto r = readRequest(uint16_t(k), 100, kCount);
        batch.insert(batch.end(), r.begin(), r.end());
    }
    // Reads for as long as the writer runs; the bound of 6000 batches only ends the loop if the
    // writer does not.
    for (int b = 0; !done && b < 20 * kBatches; ++b) {
        ASSERT_TRUE(sendAll(rfd, batch.data(), batch.size()));
        for (int k = 0; k < kBatch; ++k, ++reads) {
            uint8_t resp[9 + 2 * kCount];
            ASSERT_TRUE(recvExact(rfd, resp, sizeof resp, Ms(3000)));
            // Every register must match the first one of the same answer, whichever write it came
            // from. The break counts a torn answer once.
            for (int i = 1; i < kCount; ++i)
                if (resp[9 + 2 * i] != resp[9] || resp[10 + 2 * i] != resp[10]) {
                    ++torn;
                    break;
                }
        }
    }
    writer.join();
    close(wfd);
    close(rfd);
    EXPECT_EQ(writeFailures.load(), 0);
    // Guards against passing for lack of overlap: a writer that finished almost at once would
    // leave too few reads to prove anything.
    EXPECT_GT(reads, 100);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

// Busy polling follows a fast client; a client that pauses longer than the
// window between requests (a far one) gets a worker that sleeps instead.
TEST_F(Gateway, TcpBusyPollingBacksOffForASlowClient) {
    start(database(false) + tcp("Threads : 1\nBusy Poll : 1000\nIdle Timeout : 0\n"));
    int fd = connectLocal(tcpPort);
    ASSERT_GE(fd, 0);
    // A run of back-to-back requests comes first, so that the slow phase starts from a client the
    // worker has seen to be fast.
    for (uint16_t t = 0; t < 2000; ++t) ASSERT_TRUE(served(fd, t));
    // 300 requests 3 ms apart: spinning 1 ms before each would cost 300 ms.
    long before = cpuMs(gw.pid());
    for (uint16_t t = 0; t < 300; ++t) {
        struct timespec pause {
            0, 3 * 1000 * 1000
        };
        nanosleep(&pause, nullptr);
        ASSERT_TRUE(served(fd, t));
    }
    long used = cpuMs(gw.pid()) - before;
    // The figure is for the whole process and includes serving the requests: 100 ms over 300
    // requests leaves about 0.33 ms for each, well under the 1 ms window.
    EXPECT_LT(used, 100) << "ms of CPU for 300 requests of a slow client";
    close(fd);
}

// A worker busy-polling for one fast client still takes the next client
// handed to it, and still stops when told.
TEST_F(Gateway, TcpBusyWorkerTakesNewClientsAndStops) {
    start(database(false) + tcp("Threads : 1\nBusy Poll : 1000\n"));
    std::atomic<bool> quit{false};
    std::atomic<int> fast{0};
    std::thread client([&] {
        int fd = connectLocal(tcpPort);
        // The id wraps after 65535 without harm, since served() compares it only with its own
        // request. The loop also ends when a request fails, which is how it notices that the
        // gateway has stopped.
        for (uint16_t t = 0; fd >= 0 && !quit && fast < 200000; ++t)
            if (served(fd, t))
                ++fast;
            else
                break;
        if (fd >= 0) close(fd);
    });
    ASSERT_TRUE(eventually([&] { return fast > 2000; })) << "the fast client gets going";
    int other = connectLocal(tcpPort);
    auto t0 = Clock::now();
    EXPECT_TRUE(served(other, 7)) << "a second client of the busy worker";
    // Tighter than the 3 seconds served() would wait, so a client left waiting behind the fast one
    // fails here.
    EXPECT_LT(Clock::now() - t0, Ms(500));
    close(other);
    // Counted afresh, so only requests answered after the second client was served can satisfy the
    // check.
    int before = fast;
    EXPECT_TRUE(eventually([&] { return fast > before + 1000; })) << "the fast client goes on";
    // The signal is sent before quit is set, so the fast client is still sending when it arrives.
    // The other order would test a worker with nothing to do.
    EXPECT_EQ(gw.stop(SIGTERM, Ms(5000)), 0) << "stops while the worker is polling" << gw.output();
    quit = true;
    client.join();
}

TEST_F(Gateway, SigtermDuringTrafficStopsInOrder) {
    start(database(true) + tcp());
    Child poller;
    ASSERT_TRUE(poller.start({"mbpoll", "-m", "tcp", "-p", std::to_string(tcpPort), "-a", "1", "-r", "1", "-c", "10",
                              "-l", "20", "127.0.0.1"}));
    // Either the banner or the tenth value shows that polling has begun, so other wording in the
    // banner costs only the first wait.
    ASSERT_TRUE(poller.waitFor("-- Polling slave 1... Ctrl-C to stop)", Ms(5000)) || poller.waitFor("[10]:", Ms(5000)))
        << poller.output();
    ASSERT_TRUE(eventually([&] {
        // Fetches what mbpoll has printed since the last look. Each poll prints ten bracketed
        // references, so passing 30 takes several polls and not just the first.
        poller.drain();
        return std::count(poller.output().begin(), poller.output().end(), '[') > 30;
    })) << poller.output();
    EXPECT_EQ(gw.stop(SIGTERM, Ms(5000)), 0) << gw.output();
    poller.stop(SIGINT, Ms(5000));

    int id = shmget(shmKey, 0, 0);
    // shmget without IPC_CREAT finds only an existing segment, so this lookup cannot create what
    // it is checking for.
    ASSERT_GE(id, 0) << "the segment outlives the gateway";
    shmid_ds ds{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_nattch, 0u) << "detached";
    // Never unlinked: whoever opens it next must find the same lock.
    sem_t *lock = sem_open(semName.c_str(), 0);
    EXPECT_NE(lock, SEM_FAILED) << "the lock's name is kept";
    if (lock != SEM_FAILED) sem_close(lock);
}

// Another process still attached when the gateway stops keeps the lock's
// name: unlinking it would split the users into two groups with two locks.
TEST_F(Gateway, LockIsKeptWhileOtherProcessesUseTheDatabase) {
    start(database(true) + tcp());
    int id = shmget(shmKey, 0, 0);
    ASSERT_GE(id, 0);
    // The test itself plays the other process. It has to stay attached until the gateway has
    // stopped, or there would be no other user for the gateway to find.
    void *other = shmat(id, nullptr, SHM_RDONLY);
    ASSERT_NE(other, reinterpret_cast<void *>(-1));
    EXPECT_EQ(gw.stop(SIGTERM, Ms(5000)), 0) << gw.output();
    EXPECT_NE(gw.output().find("still use the database"), std::string::npos) << gw.output();
    sem_t *lock = sem_open(semName.c_str(), 0);
    EXPECT_NE(lock, SEM_FAILED) << "the lock's name is kept";
    if (lock != SEM_FAILED) sem_close(lock);
    // Removal in TearDown only marks a segment while someone is attached, so the test detaches
    // first.
    shmdt(other);
}

TEST_F(Gateway, SerialDeviceThatVanishesIsReopened) {
    Child socat;
    nullModem(socat);
    start(database(false) +
          "[MODBUS PORT 1]\nEnabled : Y\nType : S\nBaud Rate : 192\nInternal Slave ID : 1\n"
          "Minimum Response Delay : 0\nDevice : " +
          dir.file("a") + "\n" + tcp());
    // True when both registers come back; their values do not matter, only that the port answers.
    auto poll = [&] {
        std::string out;
        run({"mbpoll", "-m", "rtu", "-b", "19200", "-P", "none", "-a", "1", "-0", "-1", "-t", "4", "-r", "0", "-c", "2",
             dir.file("b")},
            out);
        return mbpollValues(out).size() == 2;
    };
    EXPECT_TRUE(poll());
    // Ending socat closes the other side of the gateway's pseudo-terminal, which the gateway sees
    // as a hang-up.
    socat.stop(SIGTERM, Ms(5000));
    ASSERT_TRUE(gw.waitFor("hung up", Ms(5000))) << gw.output();
    Child again;
    // The new pair takes the same link names, so the device path in the configuration leads to a
    // different pty. It is made only after the hang-up was logged, so the message awaited next
    // belongs to this pair.
    nullModem(again);
    ASSERT_TRUE(gw.waitFor("is back", Ms(10000))) << gw.output();
    EXPECT_TRUE(poll());
}

TEST_F(Gateway, DemoRunsTheWholeChain) {
    // start() would write a configuration file and pass it along; the demo runs without one, so
    // the port is read from the log here.
    ASSERT_TRUE(gw.start({kGateway, "--demo", "--tcp-port", "0"}));
    ASSERT_TRUE(gw.waitFor("mbgateway: running", Ms(10000))) << gw.output();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(gw.output(), m, std::regex(R"(Modbus TCP on [0-9.]+:(\d+))")));
    tcpPort = std::stoi(m[1]);
    EXPECT_TRUE(eventually(
        [&] {
            auto v = readTcp(100, 4);
            // The two reads happen at different moments and the registers are live, so a mismatch
            // may only mean that a value changed in between; the retry covers that.
            return v.size() == 4 && v[100] > 0 && v[101] == readTcp(1, 1)[1];
        },
        Ms(10000)))
        << "the master's copy of the live registers";
    mbpollTcp({"-t", "4", "-r", "200"}, {"777"});
    // The value written at 200 has to come back at 20, which takes the master's write and not just
    // the database. A failed read gives an empty map, where [20] yields 0 and the check tries
    // again.
    EXPECT_TRUE(eventually([&] { return readTcp(20, 1)[20] == 777; }, Ms(10000)));
    // SIGINT here, where other tests use SIGTERM: both must end in an orderly exit with status 0.
    EXPECT_EQ(gw.stop(SIGINT, Ms(5000)), 0);
}

// The console in a real terminal, driven through tmux.

}  // namespace
