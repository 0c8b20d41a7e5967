// The RTU-over-TCP listener: pymodbus's RTU framer over TCP as the client
// for every function the database serves, and raw frames from the test for
// what a line would do with them (bad CRC, another slave, pipelines, frames
// cut up, functions not served), the timeouts and the trace.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include <regex>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "proc.hpp"
#include "rtubytes.hpp"
#include "vornutil.h"

using namespace gwt;

namespace {

using rtut::Bytes;
using rtut::cat;
using rtut::rtu;

const std::string kRtuClient = MBS_SOURCE_DIR "/tests/gateway/rtu_client.py";

Bytes read3(uint8_t unit, uint8_t reg, uint8_t count) { return rtu({unit, 3, 0, reg, 0, count}); }

// A good client's round trip: one register read.
bool servedRtu(int fd) {
    const Bytes req = read3(1, 0, 1);
    Bytes resp(7);
    return fd >= 0 && sendAll(fd, req.data(), req.size()) && recvExact(fd, resp.data(), resp.size(), Ms(3000)) &&
           resp[0] == 1 && resp[1] == 3 && resp[2] == 2;
}

class RtuListener : public Gateway {
protected:
    int rtuPort = 0;

    static std::string rtuSection(const std::string &extra = "") {
        return "[RTU OVER TCP SERVER]\nEnabled : Y\nPort : 0\n" + extra;
    }

    void startRtu(const std::string &cfg, std::vector<std::string> args = {}) {
        start(cfg, args);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(gw.output(), m, std::regex(R"(RTU over TCP on [0-9.]+:(\d+))"))) << gw.output();
        rtuPort = std::stoi(m[1]);
    }

    // Holding registers 0..3 = 100..103, through the listener itself.
    void preset(int fd) {
        const Bytes w = rtu({1, 16, 0, 0, 0, 4, 8, 0, 100, 0, 101, 0, 102, 0, 103});
        ASSERT_TRUE(sendAll(fd, w.data(), w.size()));
        Bytes ack(8);
        ASSERT_TRUE(recvExact(fd, ack.data(), ack.size(), Ms(3000)));
        ASSERT_EQ(ack, rtu({1, 16, 0, 0, 0, 4}));
    }
};

TEST_F(RtuListener, PymodbusRtuFramerServesEveryFunction) {
    startRtu(database(false) + tcp() + rtuSection("Unit ID : 1\n"));
    std::string out;
    run({"/usr/bin/python3", kRtuClient, std::to_string(rtuPort), "1"}, out, Ms(60000));
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    EXPECT_NE(out.find("OK exception 2"), std::string::npos) << "the client ran to its end:\n" << out;
    // One database behind both listeners.
    EXPECT_EQ(readTcp(40, 3), (std::map<int, long>{{40, 7}, {41, 8}, {42, 9}}));
}

// What a line does: frames that are not ours or not whole get no answer,
// and the next good frame is answered. Each case ends with a marker read,
// so an answer too many or too few shows as a mismatch of the bytes.
TEST_F(RtuListener, RawFramesAreTreatedAsOnALine) {
    startRtu(database(false) + rtuSection("Unit ID : 1\n"), {"--trace"});
    int fd = connectLocal(rtuPort);
    ASSERT_GE(fd, 0);
    preset(fd);
    const Bytes a = read3(1, 0, 1), b = read3(1, 1, 2);
    const Bytes answerA = rtu({1, 3, 2, 0, 100}), answerB = rtu({1, 3, 4, 0, 101, 0, 102});
    Bytes badCrc = a;
    badCrc[7] ^= 0xFF;
    const Bytes all = cat({a, b, read3(1, 3, 1)});
    std::vector<Bytes> bytewise;
    for (uint8_t x : all) bytewise.push_back({x});
    struct Case {
        const char *name;
        std::vector<Bytes> sends;
        Bytes answers;
    } cases[] = {
        {"bad CRC, then a good frame in the same send", {cat({badCrc, b})}, answerB},
        {"bad CRC, then a good frame", {badCrc, b}, answerB},
        {"another slave's request", {read3(2, 0, 1), b}, answerB},
        {"a broadcast write: carried out, not answered",
         {rtu({0, 6, 0, 3, 0, 77}), read3(1, 3, 1)},
         rtu({1, 3, 2, 0, 77})},
        {"pipelined in one send", {cat({a, b, a})}, cat({answerA, answerB, answerA})},
        {"cut into single bytes", bytewise, cat({answerA, answerB, rtu({1, 3, 2, 0, 77})})},
        {"a stray byte first", {cat({{0x42}, a})}, answerA},
        {"a function not served: exception 1", {rtu({1, 65, 1, 2, 3}), a}, cat({rtu({1, 0xC1, 1}), answerA})},
        {"a function 16 write not whole: exception 3, nothing written",
         {rtu({1, 16, 0, 3, 0, 2, 2, 0, 5}), read3(1, 3, 1)},
         cat({rtu({1, 0x90, 3}), rtu({1, 3, 2, 0, 77})})},
        {"function 99 read as 3", {rtu({1, 99, 0, 0, 0, 1})}, rtu({1, 99, 2, 0, 100})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const Bytes &s : c.sends) ASSERT_TRUE(sendAll(fd, s.data(), s.size()));
        const Bytes marker = read3(1, 2, 1), markerAnswer = rtu({1, 3, 2, 0, 102});
        ASSERT_TRUE(sendAll(fd, marker.data(), marker.size()));
        const Bytes want = cat({c.answers, markerAnswer});
        Bytes got(want.size());
        EXPECT_TRUE(recvExact(fd, got.data(), got.size(), Ms(3000)));
        EXPECT_EQ(got, want);
    }
    close(fd);
    EXPECT_TRUE(gw.waitFor("RTU0 R 01 03 00 01 00 02 ", Ms(3000))) << gw.output();
    EXPECT_TRUE(gw.waitFor("RTU0 T 01 03 04 00 65 00 66 ", Ms(3000))) << gw.output();
    EXPECT_TRUE(gw.waitFor("RTU0 close", Ms(3000))) << gw.output();
}

// The section's slave keys are the listener's own, and --check shows it
// with its problems (routes are the Modbus TCP listener's).
TEST_F(RtuListener, SlaveKeysAndCheckReport) {
    const std::string db = database(false);
    dir.write("bad.cfg", db + rtuSection("Route : 1 1\nOutput Offset : 5000\n"));
    std::string out;
    EXPECT_EQ(run({kGateway, "--check", dir.file("bad.cfg")}, out), 1) << out;
    for (const char *want : {"RTU over TCP: 127.0.0.1:0, unit id any, at most 8 clients",
                             "unknown key \"Route\" in [RTU OVER TCP SERVER]", "\"Output Offset\" = \"5000\""})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;

    startRtu(db + tcp() + rtuSection("Holding Register Offset : 100\n"));
    mbpollTcp({"-t", "4", "-r", "105"}, {"4242"});
    int fd = connectLocal(rtuPort);
    ASSERT_GE(fd, 0);
    const Bytes req = read3(1, 5, 1);
    ASSERT_TRUE(sendAll(fd, req.data(), req.size()));
    Bytes got(7);
    EXPECT_TRUE(recvExact(fd, got.data(), got.size(), Ms(3000)));
    EXPECT_EQ(got, rtu({1, 3, 2, 4242 >> 8, 4242 & 0xFF}));
    close(fd);
}

// Its port and counters where the Modbus TCP listener's are: /api/status
// and the metrics.
TEST_F(RtuListener, StatusShowsItsPortAndCounters) {
    startRtu(database(false) + rtuSection() + "[HTTP SERVER]\nEnabled : Y\nPort : 0\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(gw.output(), m, std::regex(R"(HTTP on [0-9.]+:(\d+))"))) << gw.output();
    const std::string base = "http://127.0.0.1:" + std::string(m[1]);
    int fd = connectLocal(rtuPort);
    ASSERT_GE(fd, 0);
    preset(fd);
    const Bytes pastTheEnd = rtu({1, 3, 0xFF, 0xF0, 0, 10});
    ASSERT_TRUE(sendAll(fd, pastTheEnd.data(), pastTheEnd.size()));
    Bytes exc(5);
    ASSERT_TRUE(recvExact(fd, exc.data(), exc.size(), Ms(3000)));
    std::string status, metrics;
    ASSERT_EQ(run({"curl", "-s", base + "/api/status"}, status), 0);
    for (const std::string &want :
         {std::string("\"kind\":\"rtu-over-tcp\""), "\"port\":" + std::to_string(rtuPort), std::string("\"clients\":1"),
          std::string("\"requests\":2"), std::string("\"errorsSent\":1")})
        EXPECT_NE(status.find(want), std::string::npos) << want << "\n" << status;
    ASSERT_EQ(run({"curl", "-s", base + "/metrics"}, metrics), 0);
    for (const char *want : {"mbgateway_rtu_tcp_clients 1", "mbgateway_rtu_tcp_transactions_total 2",
                             "mbgateway_rtu_tcp_exceptions_sent_total 1"})
        EXPECT_NE(metrics.find(want), std::string::npos) << want << "\n" << metrics;
    close(fd);
}

// Out of descriptors the second listener refuses clients instead of leaving
// them waiting, the run loop does not spin on it, and it recovers.
TEST_F(RtuListener, OutOfDescriptorsRefusesWithoutSpinningAndRecovers) {
    startRtu(database(false) + rtuSection("Maximum Clients : 50\n"));
    int a = connectLocal(rtuPort);
    ASSERT_TRUE(servedRtu(a));
    DescriptorLimit tight(gw.pid(), lowestFreeDescriptor(gw.pid()) + 1);
    ASSERT_TRUE(tight.ok());
    std::vector<int> held;
    int c = -1;
    for (int i = 0; i < 10 && c < 0; ++i) {
        int fd = connectLocal(rtuPort);
        if (servedRtu(fd))
            held.push_back(fd);
        else
            c = fd;
    }
    ASSERT_GE(c, 0) << "every client was accepted\n" << gw.output();
    EXPECT_TRUE(closedByPeer(c, Ms(3000))) << gw.output();
    const long before = cpuMs(gw.pid());
    int d = connectLocal(rtuPort);
    EXPECT_TRUE(closedByPeer(d, Ms(3000))) << gw.output();
    struct timespec pause {
        1, 0
    };
    nanosleep(&pause, nullptr);  // a spinning loop would burn this whole second
    EXPECT_LT(cpuMs(gw.pid()) - before, 500) << "CPU ms while out of descriptors";
    EXPECT_TRUE(servedRtu(a)) << "connected clients are still served";
    for (int fd : held) close(fd);
    close(c);
    close(d);
    ASSERT_TRUE(tight.restore());
    int e = -1;
    EXPECT_TRUE(eventually([&] {
        if (e >= 0) close(e);
        e = connectLocal(rtuPort);
        return servedRtu(e);
    }));
    close(a);
    close(e);
}

TEST_F(RtuListener, ConsoleShowsItsPortAndCounters) {
    dir.write("console.cfg", database(false) + rtuSection());
    Tmux t;
    ASSERT_TRUE(t.start(kGateway + " --console " + dir.file("console.cfg")));
    EXPECT_TRUE(t.shows("RTU over TCP on port ")) << t.screen();
    EXPECT_TRUE(t.shows("0 requests, 0 responses, 0 exceptions")) << t.screen();
    t.keys("q");
    EXPECT_TRUE(t.shows("mbgateway: stopping")) << t.screen();
}

// A write through the listener reaches the device behind a master's
// on-change command, as one through the Modbus TCP listener does.
TEST_F(RtuListener, WriteReachesOnChangeCommand) {
    Child socat, slave;
    nullModem(socat);
    ASSERT_NO_FATAL_FAILURE(rtuSlave(slave));
    startRtu(database(false) +
             "[MODBUS PORT 1]\nEnabled : Y\nType : M\nBaud Rate : 192\nResponse Timeout : 300\nDevice : " +
             dir.file("a") + "\n[MODBUS PORT 1 COMMANDS]\nSTART\n2, 200, 0, 1, 0, 1, 6, 20\nEND\n" + rtuSection());
    int fd = connectLocal(rtuPort);
    ASSERT_GE(fd, 0);
    const Bytes w = rtu({1, 6, 0, 200, 0x10, 0x92});
    ASSERT_TRUE(sendAll(fd, w.data(), w.size()));
    Bytes echo(w.size());
    ASSERT_TRUE(recvExact(fd, echo.data(), echo.size(), Ms(3000)));
    EXPECT_EQ(echo, w);
    EXPECT_TRUE(slave.waitFor("SET 20 4242", Ms(5000))) << slave.output() << gw.output();
    close(fd);
    slave.stop(SIGKILL, Ms(5000));
    socat.stop(SIGTERM, Ms(5000));
}

// A reload takes the section's new slave keys and allow-list; what the
// listener was opened with needs a restart, and the file is then refused.
TEST_F(RtuListener, ReloadTakesSlaveKeysAndRefusesTheRest) {
    const std::string db = database(false);
    startRtu(db + rtuSection());
    int fd = connectLocal(rtuPort);
    ASSERT_GE(fd, 0);
    preset(fd);
    dir.write("gateway.cfg", db + rtuSection("Holding Register Offset : 2\nAllow : 127.0.0.1\n"));
    ASSERT_EQ(kill(gw.pid(), SIGHUP), 0);
    ASSERT_TRUE(gw.waitFor("[RTU OVER TCP SERVER] offsets and float keys replaced", Ms(5000))) << gw.output();
    EXPECT_NE(gw.output().find("[RTU OVER TCP SERVER] allow-list replaced"), std::string::npos) << gw.output();
    const Bytes req = read3(1, 0, 1);
    ASSERT_TRUE(sendAll(fd, req.data(), req.size()));
    Bytes got(7);
    EXPECT_TRUE(recvExact(fd, got.data(), got.size(), Ms(3000)));
    EXPECT_EQ(got, rtu({1, 3, 2, 0, 102})) << "register 0 is database register 2 now";

    dir.write("gateway.cfg", db + "[RTU OVER TCP SERVER]\nPort : 1\n");
    ASSERT_EQ(kill(gw.pid(), SIGHUP), 0);
    EXPECT_TRUE(gw.waitFor("[RTU OVER TCP SERVER] (but for Allow and the slave keys) cannot change", Ms(5000)))
        << gw.output();
    EXPECT_TRUE(servedRtu(fd));
    close(fd);
}

// The listener's bounds as the Modbus TCP listener's: the idle timeout
// from the last request, and a request begun must complete within a few
// seconds whatever trickles in.
struct BoundCase {
    const char *name;
    int idleS;
    bool trickle;  // a write of 100 registers announced, a byte every 250 ms
    Ms atLeast, atMost;
};
// googletest prints each value when it registers the cases; without this
// it would print the struct's bytes, padding and all.
void PrintTo(const BoundCase &c, std::ostream *os) { *os << c.name; }

class RtuBounds : public RtuListener, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(RtuBounds, ConnectionClosedInTime) {
    const BoundCase c = GetParam();
    startRtu(database(false) + rtuSection("Idle Timeout : " + std::to_string(c.idleS) + "\n"));
    int fd = connectLocal(rtuPort);
    ASSERT_GE(fd, 0);
    preset(fd);
    Bytes w;
    if (c.trickle) {
        w = {1, 16, 0, 0, 0, 100, 200};
        w.resize(9 + 200, 0x55);
    }
    auto t0 = Clock::now();
    bool closed = false;
    for (size_t i = 0; i < w.size() && !closed && Clock::now() - t0 < c.atMost + Ms(1000); ++i) {
        if (send(fd, &w[i], 1, MSG_NOSIGNAL) != 1) break;
        closed = closedByPeer(fd, Ms(250));
    }
    EXPECT_TRUE(closed || closedByPeer(fd, c.atMost + Ms(1000)));
    auto took = Clock::now() - t0;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(RtuListener, RtuBounds,
                         ::testing::Values(BoundCase{"IdleTimeout1s", 1, false, Ms(800), Ms(2500)},
                                           BoundCase{"BegunRequest", 0, true, Ms(1500), Ms(6000)}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
