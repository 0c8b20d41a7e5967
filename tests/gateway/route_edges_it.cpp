// Routed unit ids at their edges: libmodbus and raw clients on two lines
// while the command tables keep their intervals (timed from --trace), a
// client that leaves while its request waits, function 21 and a function
// the gateway does not know, and the trace's mark of routed frames. Where
// the device side must be seen byte for byte the test is the device.
// Requests at the edges of their life: clients that half-close or reset,
// an idle timeout shorter than the device, pipelined broadcasts, and a
// network device that closes after each answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "fixture.hpp"

namespace {

using namespace gwt;

const std::string kRemoteServerPy = MBS_SOURCE_DIR "/tests/gateway/remote_server.py";

uint16_t crc16(const uint8_t *p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}

// The device end of a pty pair, played by the test: RTU frames in and out.
class Device {
public:
    explicit Device(const std::string &path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
    ~Device() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // One frame (address, function, data; CRC checked and taken off): the
    // bytes until the line is quiet for 20 ms; empty on none or a bad CRC.
    std::vector<uint8_t> frame(Ms timeout = Ms(5000)) {
        std::vector<uint8_t> f;
        int wait = int(timeout.count());
        for (int i = 0; i < 1000; ++i) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, f.empty() ? wait : 20) <= 0) break;
            uint8_t buf[256];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            f.insert(f.end(), buf, buf + n);
        }
        if (f.size() < 4 || crc16(f.data(), f.size() - 2) != (f[f.size() - 2] | f[f.size() - 1] << 8)) return {};
        f.resize(f.size() - 2);
        return f;
    }
    bool send(std::vector<uint8_t> f) {
        const uint16_t c = crc16(f.data(), f.size());
        f.push_back(uint8_t(c));
        f.push_back(uint8_t(c >> 8));
        return write(fd_, f.data(), f.size()) == ssize_t(f.size());
    }

private:
    int fd_;
};

class GatewayRouteEdges : public GatewayWithDevices {
protected:
    std::string path(int n, const char *end) const { return dir.file(end + std::to_string(n)); }

    // A master port at 19200 on DIR/mN; commands: its command lines.
    static std::string master(int n, const std::string &dev, const std::string &commands = "", int timeoutMs = 300) {
        std::string s = "[MODBUS PORT " + std::to_string(n) + "]\nEnabled : Y\nDevice : " + dev +
                        "\nType : M\nProtocol : R\nBaud Rate : 19200\nResponse Timeout : " + std::to_string(timeoutMs) +
                        "\nRetry Count : 0\n";
        if (!commands.empty()) s += "[MODBUS PORT " + std::to_string(n) + " COMMANDS]\nSTART\n" + commands + "END\n";
        return s;
    }

    // The connection number --trace gives the client on fd ("TCPn open ...").
    int traceId(int fd) {
        sockaddr_in me{};
        socklen_t len = sizeof me;
        getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len);
        const std::string tail = " open 127.0.0.1:" + std::to_string(ntohs(me.sin_port)) + "\n";
        if (!gw.waitFor(tail, Ms(5000))) return -1;
        const std::string &out = gw.output();
        const size_t at = out.find(tail);
        const size_t tcp = out.rfind(" TCP", at);
        return tcp == std::string::npos ? -1 : std::stoi(out.substr(tcp + 4, at - tcp - 4));
    }
};

// Stamps (us) of every trace line "<stamp> COMn T <frame>" of a frame that
// begins with the given bytes.
std::vector<int64_t> sentAt(const std::string &trace, int port, const std::string &frameStart) {
    std::vector<int64_t> at;
    std::istringstream in(trace);
    const std::string needle = " COM" + std::to_string(port) + " T " + frameStart;
    std::string line;
    for (int i = 0; i < 1000000 && std::getline(in, line); ++i) {
        const size_t dot = line.find('.');
        if (line.find(needle) == std::string::npos || dot == std::string::npos || dot > 12) continue;
        at.push_back(std::stoll(line.substr(0, dot)) * 1000000 + std::stoll(line.substr(dot + 1, 6)));
    }
    return at;
}

// Eight clients, two of them libmodbus, on two lines for ten seconds while
// each port polls its table: every answer right for its client, and every
// command sent again within twice its interval all along.
TEST_F(GatewayRouteEdges, LoadKeepsTheCommandIntervals) {
    for (int n = 0; n < 2; ++n) {
        nullModem(socat[n], "m" + std::to_string(n), "d" + std::to_string(n));
        ASSERT_TRUE(device[n].start({"/usr/bin/python3", kDeviceServerPy, path(n, "d"), "rtu", "1"}));
        ASSERT_TRUE(device[n].waitFor("READY", Ms(10000))) << device[n].output();
    }
    // Every 5 ticks of 100 ms: holding registers 0-4 and 10-11 of slave 1.
    const std::string table = "1 0 5 5 0 1 3 0\n1 10 5 2 0 1 3 10\n";
    start(database(false) + "[GATEWAY]\nTick Period : 100\n" +
              tcp("Route : 1 1\nRoute : 2 2 1\nMaximum Clients : 16\n") + master(1, path(0, "m"), table) +
              master(2, path(1, "m"), table),
          {"--trace"});
    std::atomic<int> wrong{0}, served[2] = {0, 0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int k = 0; k < 8; ++k)
        clients.emplace_back([&, k] {
            const uint8_t unit = uint8_t(1 + k % 2);
            if (k >= 6) {  // libmodbus checks the transaction id of each answer itself
                modbus_t *ctx = modbus_new_tcp("127.0.0.1", tcpPort);
                if (!ctx || modbus_connect(ctx) != 0) return void(++wrong);
                modbus_set_slave(ctx, unit);
                modbus_set_response_timeout(ctx, 5, 0);
                for (int i = 0; !stop && i < 100000; ++i) {
                    const int reg = (k * 11 + i) % 200;
                    uint16_t v[3] = {};
                    if (modbus_read_registers(ctx, reg, 3, v) != 3 || v[0] != 100 + reg || v[2] != 102 + reg) {
                        ++wrong;
                        break;
                    }
                    ++served[k % 2];
                }
                modbus_close(ctx);
                modbus_free(ctx);
                return;
            }
            const int fd = connectLocal(tcpPort);
            if (fd < 0) return void(++wrong);
            for (uint16_t tid = uint16_t(k << 12); !stop; ++tid) {
                const uint16_t reg = uint16_t((k * 7 + tid) % 200);
                auto rq = mbapFrame(tid, unit, {3, uint8_t(reg >> 8), uint8_t(reg), 0, 2});
                auto a = sendAll(fd, rq.data(), rq.size()) ? mbapAnswer(fd) : std::vector<uint8_t>{};
                if (a.size() != 13 || (a[0] << 8 | a[1]) != tid || a[6] != unit || (a[9] << 8 | a[10]) != 100 + reg ||
                    (a[11] << 8 | a[12]) != 101 + reg) {
                    ++wrong;
                    break;
                }
                ++served[k % 2];
            }
            close(fd);
        });
    // The trace is read for the load's ten seconds (it drops what waits).
    EXPECT_FALSE(gw.waitFor("line(s) dropped", Ms(10000)));
    stop = true;
    for (auto &t : clients) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(served[0].load(), 100);
    EXPECT_GT(served[1].load(), 100);
    gw.drain();
    // The commands' frames as traced: "01 03 00 00 00 05", "01 03 00 0A 00 02".
    for (int port = 1; port <= 2; ++port)
        for (const char *cmd : {"01 03 00 00 00 05", "01 03 00 0A 00 02"}) {
            SCOPED_TRACE(std::string("COM") + std::to_string(port) + " " + cmd);
            const auto at = sentAt(gw.output(), port, cmd);
            ASSERT_GE(at.size(), 15u) << "polled in ten seconds every 500 ms";
            int64_t worst = 0;
            for (size_t i = 1; i < at.size(); ++i) worst = std::max(worst, at[i] - at[i - 1]);
            EXPECT_LE(worst, 2 * 500000) << "the longest gap between two polls, us";
        }
}

// Function 21 (write file record) and 0x41, which the gateway does not
// know, reach the device unchanged under the route's slave address; the
// device's answers come back unchanged, the unknown one framed by the
// line's silence; --trace marks each routed frame with its connection.
TEST_F(GatewayRouteEdges, FileWriteAndUnknownFunctionPass) {
    nullModem(socat[0], "m0", "d0");
    start(database(false) + tcp("Route : 9 1 4\n") + master(1, path(0, "m")), {"--trace"});
    Device dev(path(0, "d"));
    ASSERT_TRUE(dev.ok());
    const int fd = connectLocal(tcpPort);
    ASSERT_GE(fd, 0);
    const int id = traceId(fd);
    ASSERT_GE(id, 0);
    struct Case {
        const char *what;
        std::vector<uint8_t> pdu, reply;
    } cases[] = {
        // file 4, record 7, two registers; the normal answer echoes the request
        {"fc21",
         {21, 11, 6, 0, 4, 0, 7, 0, 2, 0x12, 0x34, 0xAB, 0xCD},
         {21, 11, 6, 0, 4, 0, 7, 0, 2, 0x12, 0x34, 0xAB, 0xCD}},
        {"fc21 exception", {21, 9, 6, 0, 4, 0, 7, 0, 1, 0x55, 0x66}, {0x95, 2}},
        {"unknown 0x41", {0x41, 1, 2, 3}, {0x41, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
        {"unknown 0x41 exception", {0x41}, {0xC1, 1}},
    };
    uint16_t tid = 0x700;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto rq = mbapFrame(++tid, 9, c.pdu);
        ASSERT_TRUE(sendAll(fd, rq.data(), rq.size()));
        std::vector<uint8_t> want = {4};
        want.insert(want.end(), c.pdu.begin(), c.pdu.end());
        EXPECT_EQ(dev.frame(), want) << "the request as the device gets it";
        std::vector<uint8_t> reply = {4};
        reply.insert(reply.end(), c.reply.begin(), c.reply.end());
        ASSERT_TRUE(dev.send(reply));
        EXPECT_EQ(mbapAnswer(fd), mbapFrame(tid, 9, c.reply)) << "the device's answer under the client's header";
    }
    gw.drain();
    const std::string mark = " COM1/TCP" + std::to_string(id) + " ";
    EXPECT_NE(gw.output().find(mark + "T 04 15 0B 06"), std::string::npos) << gw.output();
    EXPECT_NE(gw.output().find(mark + "R 04 41 09 08"), std::string::npos) << gw.output();
    close(fd);
}

// A connection whose routed requests are all in, ended by the client as
// set: a half-close (shutdown of its sending side) or a reset.
enum class Leave { HalfClose, Reset };
void leave(int fd, Leave how) {
    if (how == Leave::HalfClose) return void(shutdown(fd, SHUT_WR));
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
}

// A half-closed client still gets every answer it asked for, routed ones
// included, in order, and then the gateway closes; one that resets while
// its request waits behind another's loses its place: the device sees the
// next client's request, never its own.
TEST_F(GatewayRouteEdges, LeavingClients) {
    nullModem(socat[0], "m0", "d0");
    start(database(false) + tcp("Route : 1 1\n") + master(1, path(0, "m"), "", 3000), {"--trace"});
    Device dev(path(0, "d"));
    ASSERT_TRUE(dev.ok());

    {
        SCOPED_TRACE("half-close");
        const int a = connectLocal(tcpPort);
        ASSERT_GE(a, 0);
        // A database read, a routed one, another database read; then no more.
        auto rq = mbapFrame(1, 5, {3, 0, 0, 0, 1}), routed = mbapFrame(2, 1, {3, 0, 100, 0, 1});
        rq.insert(rq.end(), routed.begin(), routed.end());
        const auto last = mbapFrame(3, 5, {3, 0, 1, 0, 1});
        rq.insert(rq.end(), last.begin(), last.end());
        ASSERT_TRUE(sendAll(a, rq.data(), rq.size()));
        leave(a, Leave::HalfClose);
        EXPECT_EQ(dev.frame(), (std::vector<uint8_t>{1, 3, 0, 100, 0, 1}));
        ASSERT_TRUE(dev.send({1, 3, 2, 0x12, 0x34}));
        EXPECT_EQ(mbapAnswer(a), mbapFrame(1, 5, {3, 2, 0, 0}));
        EXPECT_EQ(mbapAnswer(a), mbapFrame(2, 1, {3, 2, 0x12, 0x34})) << gw.output();
        EXPECT_EQ(mbapAnswer(a), mbapFrame(3, 5, {3, 2, 0, 0}));
        EXPECT_TRUE(closedByPeer(a, Ms(3000)));
        close(a);
    }
    {
        SCOPED_TRACE("reset");
        const int a = connectLocal(tcpPort), b = connectLocal(tcpPort), c = connectLocal(tcpPort);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        ASSERT_GE(c, 0);
        const int bId = traceId(b), cId = traceId(c);
        ASSERT_GE(bId, 0);
        ASSERT_GE(cId, 0);
        auto ra = mbapFrame(1, 1, {3, 0, 100, 0, 1}), rb = mbapFrame(2, 1, {3, 0, 200, 0, 1}),
             rc = mbapFrame(3, 1, {3, 1, 44, 0, 1});
        ASSERT_TRUE(sendAll(a, ra.data(), ra.size()));
        EXPECT_EQ(dev.frame(), (std::vector<uint8_t>{1, 3, 0, 100, 0, 1})) << "a's request on the line";
        ASSERT_TRUE(sendAll(b, rb.data(), rb.size()));
        ASSERT_TRUE(gw.waitFor("TCP" + std::to_string(bId) + " R ", Ms(5000))) << "b's request in";
        leave(b, Leave::Reset);
        ASSERT_TRUE(gw.waitFor("TCP" + std::to_string(bId) + " close", Ms(5000)));
        ASSERT_TRUE(sendAll(c, rc.data(), rc.size()));
        ASSERT_TRUE(gw.waitFor("TCP" + std::to_string(cId) + " R ", Ms(5000))) << "c's request in";
        ASSERT_TRUE(dev.send({1, 3, 2, 0x12, 0x34}));
        auto got = mbapAnswer(a);
        ASSERT_EQ(got.size(), 11u);
        EXPECT_EQ(got[9] << 8 | got[10], 0x1234);
        EXPECT_EQ(dev.frame(), (std::vector<uint8_t>{1, 3, 1, 44, 0, 1})) << "c's request next, not b's";
        ASSERT_TRUE(dev.send({1, 3, 2, 0x56, 0x78}));
        got = mbapAnswer(c);
        ASSERT_EQ(got.size(), 11u);
        EXPECT_EQ(got[0] << 8 | got[1], 3);
        EXPECT_EQ(got[9] << 8 | got[10], 0x5678);
        close(a);
        close(c);
    }
}

// An idle timeout shorter than the device takes: the client keeps its
// connection while its routed answer is owed, and gets the device's late
// answer or, when none comes, 0x0B; the timeout then counts again.
TEST_F(GatewayRouteEdges, IdleTimeoutWaitsForTheRoutedAnswer) {
    nullModem(socat[0], "m0", "d0");
    start(database(false) + tcp("Route : 1 1\nIdle Timeout : 1\n") + master(1, path(0, "m"), "", 2000));
    Device dev(path(0, "d"));
    ASSERT_TRUE(dev.ok());
    struct Case {
        const char *what;
        bool answers;
        std::vector<uint8_t> want;
    } cases[] = {{"late answer", true, {3, 2, 0x12, 0x34}}, {"no answer", false, {0x83, 0x0B}}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const int fd = connectLocal(tcpPort);
        ASSERT_GE(fd, 0);
        auto rq = mbapFrame(7, 1, {3, 0, 100, 0, 1});
        ASSERT_TRUE(sendAll(fd, rq.data(), rq.size()));
        EXPECT_EQ(dev.frame(), (std::vector<uint8_t>{1, 3, 0, 100, 0, 1}));
        // Past the idle timeout with the answer owed: still connected.
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 1500), 0) << "neither closed nor answered";
        if (k.answers) {
            ASSERT_TRUE(dev.send({1, 3, 2, 0x12, 0x34}));
        }
        EXPECT_EQ(mbapAnswer(fd, Ms(3000)), mbapFrame(7, 1, k.want));
        EXPECT_TRUE(closedByPeer(fd, Ms(3000))) << "idle again once answered";
        close(fd);
    }
}

// Forty broadcasts pipelined by one client all go out, one after the other,
// and take no other client's place: a second client's routed reads
// meanwhile are answered by the device, never with exception 6.
TEST_F(GatewayRouteEdges, PipelinedBroadcastsAllGoOut) {
    line(0, "rtu", "1");
    start(database(false) + tcp("Route : 1 1\nRoute Broadcast : Y\nRoute Queue : 8\n") + master(1, path(0, "m")),
          {"--trace"});
    const int a = connectLocal(tcpPort), b = connectLocal(tcpPort);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    std::vector<uint8_t> burst;
    for (uint8_t i = 1; i <= 40; ++i) {
        auto f = mbapFrame(i, 0, {6, 0, 5, 0, i});  // holding register 5 := i on every device
        burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(sendAll(a, burst.data(), burst.size()));
    for (uint16_t tid = 1; tid <= 10; ++tid) {
        auto rq = mbapFrame(tid, 1, {3, 0, 0, 0, 1});
        ASSERT_TRUE(sendAll(b, rq.data(), rq.size()));
        EXPECT_EQ(mbapAnswer(b), mbapFrame(tid, 1, {3, 2, 0, 100})) << tid;
    }
    // After the last broadcast a's own read is served: its input went on.
    auto rq = mbapFrame(41, 1, {3, 0, 5, 0, 1});
    ASSERT_TRUE(sendAll(a, rq.data(), rq.size()));
    EXPECT_EQ(mbapAnswer(a, Ms(10000)), mbapFrame(41, 1, {3, 2, 0, 40}));
    gw.drain();
    size_t sent = 0;
    for (uint8_t i = 1; i <= 40; ++i) {
        char frame[32];
        std::snprintf(frame, sizeof frame, " T 00 06 00 05 00 %02X", i);
        sent += gw.output().find(frame) != std::string::npos;
    }
    EXPECT_EQ(sent, 40u) << gw.output();
    close(a);
    close(b);
}

// A network device that closes after each answer, on a line used only for
// routing: the line is connected again at once and without a word, and
// two clients' requests, one always queued behind the other's, are all
// answered by the device (the back-off would hold each reconnect for 3 s
// and answer the queued request with 0x0A).
TEST_F(GatewayRouteEdges, RoutingOnlyLineThatClosesAfterEachAnswer) {
    const int p = freeLoopbackPort();
    Child server;
    ASSERT_TRUE(server.start({"/usr/bin/python3", kRemoteServerPy, std::to_string(p), "closeafter"}));
    ASSERT_TRUE(server.waitFor("READY", Ms(10000)));
    start(database(false) + tcp("Route : 9 1 2\n") + "[MODBUS PORT 1]\nEnabled : Y\nDevice : modbus+tcp://127.0.0.1:" +
          std::to_string(p) + "\nType : M\nProtocol : R\nResponse Timeout : 1000\nRetry Count : 0\n");
    const auto begun = Clock::now();
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int k = 0; k < 2; ++k)
        clients.emplace_back([&, k] {
            const int fd = connectLocal(tcpPort);
            for (uint16_t i = 0; i < 5; ++i) {
                const uint16_t reg = uint16_t(10 * k + i), tid = uint16_t(100 * k + i);
                auto rq = mbapFrame(tid, 9, {3, 0, uint8_t(reg), 0, 1});
                const uint16_t v = uint16_t(200 + reg);  // the device's unit 2
                if (fd < 0 || !sendAll(fd, rq.data(), rq.size()) ||
                    mbapAnswer(fd) != mbapFrame(tid, 9, {3, 2, uint8_t(v >> 8), uint8_t(v)}))
                    ++wrong;
            }
            if (fd >= 0) close(fd);
        });
    for (auto &t : clients) t.join();
    EXPECT_EQ(wrong.load(), 0) << gw.output();
    EXPECT_LT(Clock::now() - begun, Ms(3000)) << "ten answers, ten reconnects";
    gw.drain();
    EXPECT_EQ(gw.output().find("port 1 (modbus+tcp"), std::string::npos) << gw.output();
    server.stop(SIGKILL, Ms(5000));
}

}  // namespace
