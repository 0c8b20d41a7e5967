// The TCP server under clients that push it: pipelines longer than one
// output batch, clients that read slowly or stop reading, frames that
// dribble in and never complete, requests the server does not serve, and a
// worker whose poll fails.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "proc.hpp"

using namespace gwt;

namespace {

constexpr size_t kRead125 = 9 + 250;  // the answer to a read of 125 registers

std::vector<uint8_t> reads125(int count) {
    std::vector<uint8_t> all;
    for (int t = 0; t < count; ++t) {
        auto r = readRequest(uint16_t(t), 0, 125);
        all.insert(all.end(), r.begin(), r.end());
    }
    return all;
}

// Reads count answers of kRead125 bytes; the number that came in order.
int answersInOrder(int fd, int count) {
    for (int t = 0; t < count; ++t) {
        uint8_t resp[kRead125];
        if (!recvExact(fd, resp, sizeof resp, Ms(3000)) || resp[0] != uint8_t(t >> 8) || resp[1] != uint8_t(t) ||
            resp[7] != 3 || resp[8] != 250)
            return t;
    }
    return count;
}

// Every request of one send is answered, in order, however many there are
// and whether or not the client half-closes after sending; a small receive
// buffer makes the client a slow reader.
TEST_F(Gateway, TcpPipelinesLongerThanOneBatchAreAnsweredWhole) {
    start(database(false) + tcp());
    struct Case {
        int requests;
        bool halfClose;
        int rcvbuf;  // 0: the default
    } cases[] = {
        {32, false, 0}, {1000, false, 0}, {100, true, 0}, {1000, true, 0}, {300, true, 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.requests) + (c.halfClose ? " then half-close" : "") +
                     (c.rcvbuf ? " slow reader" : ""));
        int fd = connectLocal(tcpPort, c.rcvbuf);
        ASSERT_GE(fd, 0);
        auto all = reads125(c.requests);
        ASSERT_TRUE(sendAll(fd, all.data(), all.size()));
        if (c.halfClose) shutdown(fd, SHUT_WR);
        EXPECT_EQ(answersInOrder(fd, c.requests), c.requests);
        if (c.halfClose) {
            EXPECT_TRUE(closedByPeer(fd, Ms(3000))) << "closed once everything is answered";
        } else {
            EXPECT_TRUE(served(fd, 7)) << "the connection goes on";
        }
        close(fd);
    }
}

// A client that sends a long pipeline and then reads nothing for a while:
// the worker stops reading from it without spinning, and every answer is
// there when the client reads at last.
TEST_F(Gateway, TcpClientThatStopsReadingCostsNoCpuAndLosesNothing) {
    start(database(false) + tcp("Threads : 1\nBusy Poll : 0\n"));
    int fd = connectLocal(tcpPort);
    ASSERT_GE(fd, 0);
    constexpr int kRequests = 2000;  // 518 kB of answers: far more than the socket buffers
    auto all = reads125(kRequests);
    ASSERT_TRUE(sendAll(fd, all.data(), all.size()));
    int other = connectLocal(tcpPort);
    ASSERT_TRUE(served(other, 1)) << "the worker still serves its other clients";
    long before = cpuMs(gw.pid());
    timespec pause{0, 400 * 1000 * 1000};  // the client's own pause, not a wait for the server
    nanosleep(&pause, nullptr);
    long used = cpuMs(gw.pid()) - before;
    EXPECT_LT(used, 40) << "ms of CPU while the client read nothing";
    EXPECT_TRUE(served(other, 2));
    EXPECT_EQ(answersInOrder(fd, kRequests), kRequests);
    EXPECT_TRUE(served(fd, 9));
    close(fd);
    close(other);
}

// The idle timeout counts from the last complete request, and a request
// that has begun must complete within a few seconds: bytes that trickle in
// keep neither alive.
struct TrickleCase {
    int idleS;
    Ms atLeast, atMost;
};
// googletest prints each value when it registers the cases; without this
// it would print the struct's bytes, padding and all.
void PrintTo(const TrickleCase &c, std::ostream *os) { *os << "idle timeout " << c.idleS << " s"; }

class Trickle : public Gateway, public ::testing::WithParamInterface<TrickleCase> {};

TEST_P(Trickle, FrameThatNeverCompletesDoesNotHoldTheConnection) {
    const TrickleCase c = GetParam();
    start(database(false) + tcp("Idle Timeout : " + std::to_string(c.idleS) + "\n"));
    int fd = connectLocal(tcpPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(served(fd, 1));
    // A write of 100 registers announced, its bytes sent one at a time.
    auto w = std::vector<uint8_t>{0, 2, 0, 0, 0, 207, 1, 16, 0, 0, 0, 100, 200};
    w.resize(6 + 207, 0x55);
    auto t0 = Clock::now();
    bool closed = false;
    for (size_t i = 0; i < w.size() && !closed && Clock::now() - t0 < c.atMost + Ms(1000); ++i) {
        if (send(fd, &w[i], 1, MSG_NOSIGNAL) != 1) break;
        closed = closedByPeer(fd, Ms(250));  // also the pace of the trickle
    }
    auto took = Clock::now() - t0;
    EXPECT_TRUE(closed || closedByPeer(fd, Ms(10)));
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(TcpIdle, Trickle,
                         ::testing::Values(TrickleCase{1, Ms(800), Ms(2500)},  // from the last request
                                           TrickleCase{0, Ms(1500), Ms(6000)}  // the request's own bound
                                           ),
                         [](const auto &info) {
                             return info.param.idleS ? "IdleTimeout" + std::to_string(info.param.idleS) + "s"
                                                     : std::string("NoIdleTimeout");
                         });

// A well-framed request for a function the server does not serve gets
// exception 1 over TCP, however short: a client has no silence on the line
// to tell it that no answer is coming. Function 7 keeps its answer.
TEST_F(Gateway, TcpRequestsForFunctionsNotServedGetException1) {
    start(database(false) + tcp());
    int fd = connectLocal(tcpPort);
    ASSERT_GE(fd, 0);
    struct Case {
        const char *what;
        std::vector<uint8_t> pdu;
        std::vector<uint8_t> answer;
    } cases[] = {
        {"report server id", {17}, {0x91, 1}},
        {"comm event counter", {11}, {0x8B, 1}},
        {"read device identification", {43, 14, 1, 0}, {0xAB, 1}},
        {"function 0", {0}, {0x80, 1}},
        {"a long unknown request", {65, 0, 0, 0, 1, 2, 3}, {0xC1, 1}},
        {"diagnostics without its data", {8, 0, 0}, {0x88, 3}},
        {"read exception status", {7}, {7, 0}},
    };
    uint16_t tid = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> req = {uint8_t(tid >> 8), uint8_t(tid), 0, 0, 0, uint8_t(c.pdu.size() + 1), 1};
        req.insert(req.end(), c.pdu.begin(), c.pdu.end());
        ASSERT_TRUE(sendAll(fd, req.data(), req.size()));
        std::vector<uint8_t> resp(7 + c.answer.size());
        ASSERT_TRUE(recvExact(fd, resp.data(), resp.size(), Ms(2000)));
        EXPECT_EQ(resp, (std::vector<uint8_t>{uint8_t(tid >> 8), uint8_t(tid), 0, 0, 0, uint8_t(c.answer.size() + 1), 1,
                                              c.answer[0], c.answer[1]}));
        ++tid;
    }
    EXPECT_TRUE(served(fd, tid)) << "the connection goes on";
    close(fd);

    // A peer's own request: pymodbus asks for the server id.
    std::string out;
    run({"/usr/bin/python3", "-c",
         "import sys\n"
         "from pymodbus.client import ModbusTcpClient\n"
         "from pymodbus.other_message import ReportSlaveIdRequest\n"
         "c = ModbusTcpClient('127.0.0.1', port=int(sys.argv[1]), timeout=2, retries=0)\n"
         "c.connect()\n"
         "r = c.execute(ReportSlaveIdRequest(unit=1))\n"
         "print('FUNCTION', r.function_code, 'EXCEPTION', getattr(r, 'exception_code', None))\n",
         std::to_string(tcpPort)},
        out);
    EXPECT_NE(out.find("FUNCTION 145 EXCEPTION 1"), std::string::npos) << out;
}

// A worker whose poll fails (here: more descriptors polled than the
// process may have) lets its clients go and keeps serving new ones; the
// client count comes back down.
TEST_F(Gateway, TcpWorkerWhosePollFailsKeepsServing) {
    start(database(false) + tcp("Threads : 1\nMaximum Clients : 4\nIdle Timeout : 0\n"));
    std::vector<int> fds;
    for (uint16_t i = 0; i < 4; ++i) {
        fds.push_back(connectLocal(tcpPort));
        ASSERT_TRUE(served(fds.back(), i));
    }
    DescriptorLimit low(gw.pid(), 4);  // the worker polls 5 descriptors, the run loop fewer
    ASSERT_TRUE(low.ok());
    // Wakes the worker to poll again; the poll that ended the last round
    // may already have been made under the new limit and failed.
    served(fds[0], 10);
    bool failed = gw.waitFor("poll: Invalid argument", Ms(3000));
    ASSERT_TRUE(low.restore());
    ASSERT_TRUE(failed) << gw.output();
    for (int fd : fds) {
        EXPECT_TRUE(closedByPeer(fd, Ms(3000))) << "a client of the failed poll";
        close(fd);
    }
    fds.clear();
    for (uint16_t i = 0; i < 4; ++i) {
        int fd = -1;
        EXPECT_TRUE(eventually([&] {  // the count drops a moment after the close
            fd = connectLocal(tcpPort);
            if (served(fd, uint16_t(20 + i))) return true;
            close(fd);
            return false;
        })) << "new client "
            << i << "\n"
            << gw.output();
        fds.push_back(fd);
    }
    for (int fd : fds) close(fd);
    EXPECT_EQ(gw.stop(SIGTERM, Ms(5000)), 0) << gw.output();
}

}  // namespace
