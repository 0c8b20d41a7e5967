// Routed unit ids: Modbus TCP requests passed to pymodbus devices behind
// master ports on socat pty pairs, with pymodbus and raw TCP clients; the
// answers checked against the devices' stores and the clients' transaction
// ids; the route checks of --check and of a start.
#include <atomic>
#include <thread>

#include "fixture.hpp"

namespace {

using namespace gwt;

const std::string kRouteClient = MBS_SOURCE_DIR "/tests/gateway/route_client.py";
constexpr uint8_t kBusy = 0x06, kPathUnavailable = 0x0A, kTargetFailed = 0x0B;

std::vector<uint8_t> readHolding(uint16_t tid, uint8_t unit, uint16_t reg, uint8_t count) {
    return mbapFrame(tid, unit, {3, uint8_t(reg >> 8), uint8_t(reg), 0, count});
}

uint16_t tidOf(const std::vector<uint8_t> &f) { return f.size() >= 2 ? uint16_t(f[0] << 8 | f[1]) : 0xFFFF; }
// The exception code of an exception answer, 0 for any other.
int exceptionOf(const std::vector<uint8_t> &f) { return f.size() == 9 && (f[7] & 0x80) ? f[8] : 0; }

class GatewayRoute : public GatewayWithDevices {
protected:
    // A master port on device path, polling holding registers 0-4 of slave 1
    // into the database every tick, or with no commands.
    static std::string master(int n, const std::string &path, char protocol, bool commands = true) {
        std::string s = "[MODBUS PORT " + std::to_string(n) + "]\nEnabled : Y\nDevice : " + path +
                        "\nType : M\nProtocol : " + std::string(1, protocol) +
                        "\nBaud Rate : 19200\nResponse Timeout : 300\nRetry Count : 1\n";
        if (commands) s += "[MODBUS PORT " + std::to_string(n) + " COMMANDS]\nSTART\n1 0 1 5 0 1 3 0\nEND\n";
        return s;
    }
    std::string path(int n) const { return dir.file("m" + std::to_string(n)); }
};

class GatewayRouteFraming : public GatewayRoute, public ::testing::WithParamInterface<const char *> {};

// Every function code, through a unit routed to itself and one routed to
// another slave address on the same line; each answer checked against the
// device's store (reads of what was written included).
TEST_P(GatewayRouteFraming, EveryFunctionCodeReachesTheDevice) {
    const std::string framing = GetParam();
    line(0, framing, "1,2");
    start(database(false) + tcp("Route : 1 1\nRoute : 9 1 2\n") + master(1, path(0), framing == "ascii" ? 'A' : 'R'));
    for (auto [unit, slave] : {std::pair{"1", "1"}, std::pair{"9", "2"}}) {
        std::string out;
        run({"/usr/bin/python3", kRouteClient, std::to_string(tcpPort), unit, slave}, out, Ms(60000));
        EXPECT_EQ(out.find("FAIL"), std::string::npos) << "unit " << unit << ":\n" << out;
        size_t oks = 0;
        for (size_t at = out.find("OK "); at != std::string::npos; at = out.find("OK ", at + 1)) ++oks;
        EXPECT_EQ(oks, 17u) << "unit " << unit << ":\n" << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Framing, GatewayRouteFraming, ::testing::Values("rtu", "ascii"));

// The device's exception as it is; 0x0A for a port whose device is missing;
// 0x0B once the device is gone; the units no route names from the database;
// a routed and a cached request pipelined are answered in request order.
TEST_F(GatewayRoute, AnswersAndGatewayExceptions) {
    line(0, "rtu", "1");
    start(database(false) + tcp("Route : 1 1\nRoute : 3 2\n") + master(1, path(0), 'R') +
          master(2, dir.file("missing"), 'R', false));
    ASSERT_TRUE(eventually([&] { return readTcp(0, 1)[0] == 100; }, Ms(10000))) << "the command table polls";
    const int fd = connectLocal(tcpPort);
    ASSERT_GE(fd, 0);

    auto pipelined = readHolding(1, 1, 10, 2);  // routed
    auto cached = readHolding(2, 5, 0, 1);      // the database
    pipelined.insert(pipelined.end(), cached.begin(), cached.end());
    ASSERT_TRUE(sendAll(fd, pipelined.data(), pipelined.size()));
    auto first = mbapAnswer(fd), second = mbapAnswer(fd);
    ASSERT_EQ(first.size(), 13u);
    EXPECT_EQ(tidOf(first), 1);
    EXPECT_EQ(first[6], 1);
    EXPECT_EQ((first[9] << 8 | first[10]), 110);
    EXPECT_EQ(tidOf(second), 2);
    EXPECT_EQ(second[6], 5);

    auto past = readHolding(3, 1, 299, 5);  // the device's exception 2
    ASSERT_TRUE(sendAll(fd, past.data(), past.size()));
    EXPECT_EQ(exceptionOf(mbapAnswer(fd)), 2);

    auto missing = readHolding(4, 3, 0, 1);
    ASSERT_TRUE(sendAll(fd, missing.data(), missing.size()));
    auto a = mbapAnswer(fd);
    EXPECT_EQ(tidOf(a), 4);
    EXPECT_EQ(exceptionOf(a), kPathUnavailable);

    device[0].stop(SIGKILL, Ms(5000));
    auto silent = readHolding(5, 1, 0, 1);
    ASSERT_TRUE(sendAll(fd, silent.data(), silent.size()));
    a = mbapAnswer(fd);
    EXPECT_EQ(tidOf(a), 5);
    EXPECT_EQ(exceptionOf(a), kTargetFailed);
    close(fd);
}

// With the device silent and a queue of one, requests beyond what waits get
// exception 6 at once; the others 0x0B; each on its own transaction id.
TEST_F(GatewayRoute, FullQueueAnswersBusy) {
    line(0, "rtu", "1");
    start(database(false) + tcp("Route : 1 1\nRoute Queue : 1\nMaximum Clients : 16\n") +
          master(1, path(0), 'R', false));
    device[0].stop(SIGKILL, Ms(5000));
    constexpr int kClients = 5;
    int fds[kClients];
    for (int i = 0; i < kClients; ++i) {
        fds[i] = connectLocal(tcpPort);
        ASSERT_GE(fds[i], 0);
        auto rq = readHolding(uint16_t(100 + i), 1, 0, 1);
        ASSERT_TRUE(sendAll(fds[i], rq.data(), rq.size()));
    }
    int busy = 0, failed = 0;
    for (int i = 0; i < kClients; ++i) {
        auto a = mbapAnswer(fds[i], Ms(10000));
        EXPECT_EQ(tidOf(a), 100 + i);
        busy += exceptionOf(a) == kBusy;
        failed += exceptionOf(a) == kTargetFailed;
        close(fds[i]);
    }
    EXPECT_GE(busy, 1);
    EXPECT_GE(failed, 1);
    EXPECT_EQ(busy + failed, kClients);
}

// Unit 0: with Route Broadcast the write reaches the device and nothing is
// answered; without it the database serves it as before.
class GatewayRouteBroadcast : public GatewayRoute, public ::testing::WithParamInterface<bool> {};

TEST_P(GatewayRouteBroadcast, OnlyWhenAsked) {
    const bool on = GetParam();
    line(0, "rtu", "1");
    start(database(false) + tcp(std::string("Route : 1 1\nRoute Broadcast : ") + (on ? "Y" : "N") + "\n") +
          master(1, path(0), 'R', false));
    const int fd = connectLocal(tcpPort);
    ASSERT_GE(fd, 0);
    auto write = mbapFrame(1, 0, {6, 0, 70, 0x02, 0x2B});  // 555
    auto read = readHolding(2, 1, 70, 1);
    ASSERT_TRUE(sendAll(fd, write.data(), write.size()));
    ASSERT_TRUE(sendAll(fd, read.data(), read.size()));
    auto a = mbapAnswer(fd);
    if (!on) {  // the database's echo first
        EXPECT_EQ(tidOf(a), 1);
        EXPECT_EQ(a.size(), 12u);
        a = mbapAnswer(fd);
    }
    ASSERT_EQ(tidOf(a), 2);
    ASSERT_EQ(a.size(), 11u);
    EXPECT_EQ((a[9] << 8 | a[10]), on ? 555 : 170) << "the device's register 70";
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Broadcast, GatewayRouteBroadcast, ::testing::Bool());

// Eight clients on two lines for ten seconds while both ports poll: every
// answer carries its own transaction id and the device's value for the
// register asked, and both lines serve at once.
TEST_F(GatewayRoute, EightClientsOnTwoLines) {
    line(0, "rtu", "1");
    line(1, "rtu", "1");
    start(database(false) + tcp("Route : 1 1\nRoute : 2 2 1\nMaximum Clients : 16\n") + master(1, path(0), 'R') +
          master(2, path(1), 'R'));
    std::atomic<int> wrong{0}, served[2] = {0, 0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int k = 0; k < 8; ++k)
        clients.emplace_back([&, k] {
            const int fd = connectLocal(tcpPort);
            if (fd < 0) return void(++wrong);
            const uint8_t unit = uint8_t(1 + k % 2);
            for (uint16_t tid = uint16_t(k << 12); !stop; ++tid) {
                const uint16_t reg = uint16_t((k * 7 + tid) % 200);
                auto rq = readHolding(tid, unit, reg, 2);
                auto a = sendAll(fd, rq.data(), rq.size()) ? mbapAnswer(fd) : std::vector<uint8_t>{};
                if (a.size() != 13 || tidOf(a) != tid || a[6] != unit || (a[9] << 8 | a[10]) != 100 + reg ||
                    (a[11] << 8 | a[12]) != 101 + reg) {
                    ++wrong;
                    break;
                }
                ++served[k % 2];
            }
            close(fd);
        });
    timespec ten{10, 0};
    nanosleep(&ten, nullptr);  // the load's duration, not a wait for a server
    stop = true;
    for (auto &t : clients) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(served[0].load(), 100);
    EXPECT_GT(served[1].load(), 100);
    EXPECT_EQ(readTcp(0, 5)[4], 104) << "the command table still polls";
}

// Each bad route form, named with its line, at --check and at start.
TEST_F(GatewayRoute, BadRoutesAreRefused) {
    struct Case {
        const char *routes;
        const char *said;
    } cases[] = {
        {"Route : 0 1\n", "units are 1 to 247"},
        {"Route : 248 1\n", "units are 1 to 247"},
        {"Route : 5-2 1\n", "the range runs backwards"},
        {"Route : x 1\n", "units are a unit id or a range"},
        {"Route : 1\n", "expected UNITS PORT [SLAVE]"},
        {"Route : 1-3 1 4\n", "a slave address goes with a single unit"},
        {"Route : 1 1 300\n", "the slave address is 1 to 247"},
        {"Route : 1-5 1\nRoute : 5 1\n", "overlaps the route at line"},
        {"Route : 1 2\n", "which is a slave port"},
        {"Route : 1 7\n", "which has no [MODBUS PORT 7] section"},
    };
    const std::string ports = master(1, dir.file("m0"), 'R', false) +
                              "[MODBUS PORT 2]\nEnabled : Y\nDevice : " + dir.file("none") +
                              "\nType : S\nProtocol : R\nInternal Slave ID : 1\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.routes);
        dir.write("bad.cfg", database(false) + tcp(c.routes) + ports);
        std::string out;
        EXPECT_EQ(run({kGateway, "--check", dir.file("bad.cfg")}, out), 1);
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        EXPECT_NE(out.find("(line "), std::string::npos) << out;
        EXPECT_EQ(run({kGateway, dir.file("bad.cfg")}, out), 1);
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
    }
}

}  // namespace
