// Routed unit ids through the TLS and the RTU-over-TCP listeners: pymodbus's
// TLS client with the README's certificates and raw RTU frames, to a
// pymodbus device behind a master port on a socat pty pair; the rights of
// the client's role or network on routed requests; the TLS listener's
// counters in /metrics (promtool) and on the console.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "proc.hpp"

using namespace gwt;

namespace {

using Bytes = std::vector<uint8_t>;

// CRC-16 of the line, computed here rather than by the library under test.
uint16_t crc16(const Bytes &b) {
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : b) {
        crc ^= byte;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

Bytes rtu(Bytes body) {  // address and PDU; the CRC appended
    const uint16_t crc = crc16(body);
    body.push_back(static_cast<uint8_t>(crc));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return body;
}

// A master port on path polling nothing: its line carries routed requests only.
std::string master(int n, const std::string &path) {
    return "[MODBUS PORT " + std::to_string(n) + "]\nEnabled : Y\nDevice : " + path +
           "\nType : M\nProtocol : R\nBaud Rate : 19200\nResponse Timeout : 300\nRetry Count : 1\n";
}

std::string listenPort(const std::string &out, const std::string &what) {
    std::smatch m;
    return std::regex_search(out, m, std::regex(what + R"( on [0-9.]+:(\d+))")) ? std::string(m[1]) : "";
}

class ListenerRoutes : public GatewayWithDevices {
protected:
    static void SetUpTestSuite() {
        certs_ = std::make_unique<TempDir>();
        std::string out;
        const std::string cmds = readmeCommands();
        if (cmds.empty() || run({"bash", "-ec", "cd " + certs_->path() + " && " + cmds}, out, Ms(30000)) != 0)
            certsError_ = "the README's certificate commands failed:\n" + out;
    }
    static void TearDownTestSuite() { certs_.reset(); }
    void SetUp() override { ASSERT_TRUE(certsError_.empty()) << certsError_; }

    static std::string cert(const std::string &n) { return certs_->file(n); }
    static std::string tlsSection() {
        return "[MODBUS TLS SERVER]\nPort : 0\nCertificate File : " + cert("server.crt") +
               "\nKey File : " + cert("server.key") + "\nCA File : " + cert("ca.crt") +
               "\nHandshake Timeout : 2\nMaximum Clients : 8\n";
    }
    static std::string rtuSection() { return "[RTU OVER TCP SERVER]\nEnabled : Y\nPort : 0\n"; }

    // One pymodbus request to unit 1 over TLS with NAME.crt: its result line.
    std::string tlsRequest(const std::string &name, const std::string &op, int addr, int value = 0) {
        return tlsClientRequest(tlsPort, cert(name + ".crt"), cert(name + ".key"), op, addr, value);
    }

    // The RTU answer of want's size to req; what came, in full.
    static Bytes rtuExchange(int fd, const Bytes &req, size_t size) {
        Bytes got(size);
        if (!sendAll(fd, req.data(), req.size()) || !recvExact(fd, got.data(), got.size(), Ms(5000))) return {};
        return got;
    }

    int tlsPort = 0, rtuPort = 0;
    static std::unique_ptr<TempDir> certs_;
    static std::string certsError_;
};

std::unique_ptr<TempDir> ListenerRoutes::certs_;
std::string ListenerRoutes::certsError_;

// With the plain listener off, TLS clients reach the routed device as the
// rights of their role allow: a role without route rights gets exception 1
// and the device is never asked (its line stays silent in the trace, the
// register keeps its value); the line's trace names the TLS connection.
TEST_F(ListenerRoutes, TlsRoutesWithTheRolesRights) {
    line(0, "rtu", "1");
    start(database(false) + "[MODBUS TCP SERVER]\nEnabled : N\nRoute : 1 1\n" + master(1, dir.file("m0")) +
              tlsSection() + "[MODBUS ACCESS]\nRole : Operator write route 1-1\nRole : Viewer read hr 0-99\n",
          {"--trace"});
    ASSERT_FALSE(listenPort(gw.output(), "Modbus TLS").empty()) << gw.output();
    tlsPort = std::stoi(listenPort(gw.output(), "Modbus TLS"));
    EXPECT_EQ(gw.output().find("not taken over TLS"), std::string::npos) << gw.output();
    std::string check;
    EXPECT_EQ(run({kGateway, "--check", dir.file("gateway.cfg")}, check), 0) << check;
    for (const char *line : {"Modbus TLS: 127.0.0.1:0, unit id any, at most 8 clients", "taken on every listener"})
        EXPECT_NE(check.find(line), std::string::npos) << line << "\n" << check;

    EXPECT_EQ(tlsRequest("Viewer", "read", 10), "exception 1");
    EXPECT_EQ(tlsRequest("Viewer", "write", 10, 9), "exception 1");
    gw.drain();
    EXPECT_EQ(gw.output().find(" COM1"), std::string::npos) << "a refused request reached the line\n" << gw.output();

    struct Case {
        const char *op;
        int addr, value;
        const char *expect;
    } cases[] = {
        {"read", 10, 0, "ok 110"},
        {"write", 10, 4242, "ok"},
        {"read", 10, 0, "ok 4242"},
        {"read", 11, 0, "ok 111"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tlsRequest("Operator", c.op, c.addr, c.value), c.expect) << c.op << " " << c.addr;
    gw.drain();
    EXPECT_TRUE(std::regex_search(gw.output(), std::regex(R"( COM1/TLS\d+ T 01 06 00 0A 10 92)"))) << gw.output();
    EXPECT_TRUE(std::regex_search(gw.output(), std::regex(R"( TLS\d+ open 127\.0\.0\.1)"))) << gw.output();
    EXPECT_FALSE(std::regex_search(gw.output(), std::regex(R"( TCP\d+ )"))) << "TLS traced as TCP\n" << gw.output();
}

// Routed requests through the RTU-over-TCP listener are answered in RTU
// form with the CRC of the line: the device's answers and exceptions, the
// gateway's own (a port whose device is missing), and nothing for a routed
// broadcast, which the device still carries out.
TEST_F(ListenerRoutes, RtuListenerAnswersRoutedRequestsInRtuForm) {
    line(0, "rtu", "1");
    start(database(false) + "[MODBUS TCP SERVER]\nEnabled : Y\nPort : 0\nRoute : 1 1\nRoute : 3 2\n" +
              "Route Broadcast : Y\n" + master(1, dir.file("m0")) + master(2, dir.file("missing")) + rtuSection(),
          {"--trace"});
    ASSERT_FALSE(listenPort(gw.output(), "RTU over TCP").empty()) << gw.output();
    rtuPort = std::stoi(listenPort(gw.output(), "RTU over TCP"));
    const int fd = connectLocal(rtuPort);
    ASSERT_GE(fd, 0);
    struct Case {
        const char *what;
        Bytes req, answer;  // without their CRC
    } cases[] = {
        {"read", {1, 3, 0, 10, 0, 2}, {1, 3, 4, 0, 110, 0, 111}},
        {"write", {1, 6, 0, 20, 0x12, 0x34}, {1, 6, 0, 20, 0x12, 0x34}},
        {"read back", {1, 3, 0, 20, 0, 1}, {1, 3, 2, 0x12, 0x34}},
        {"device's exception", {1, 3, 1, 0x2B, 0, 5}, {1, 0x83, 2}},
        {"path unavailable", {3, 3, 0, 0, 0, 1}, {3, 0x83, 0x0A}},
    };
    for (const Case &c : cases) {
        const Bytes want = rtu(c.answer);
        EXPECT_EQ(rtuExchange(fd, rtu(c.req), want.size()), want) << c.what;
    }
    // The broadcast gets no answer: the next bytes are the read's.
    const Bytes broadcast = rtu({0, 6, 0, 21, 0x07, 0x77});
    ASSERT_TRUE(sendAll(fd, broadcast.data(), broadcast.size()));
    const Bytes want = rtu({1, 3, 2, 0x07, 0x77});
    EXPECT_EQ(rtuExchange(fd, rtu({1, 3, 0, 21, 0, 1}), want.size()), want);
    close(fd);
    gw.drain();
    EXPECT_TRUE(std::regex_search(gw.output(), std::regex(R"( COM1/RTU\d+ T 01 03 00 0A 00 02)"))) << gw.output();
}

// Clients of two listeners with routed requests under way at once (each the
// first connection of its listener, so the same worker and slot there): each
// answer goes back to the listener and connection that asked, in its form.
TEST_F(ListenerRoutes, EachListenerGetsItsOwnRoutedAnswers) {
    line(0, "rtu", "1");
    start(database(false) + tcp("Route : 1 1\n") + master(1, dir.file("m0")) + rtuSection());
    rtuPort = std::stoi(listenPort(gw.output(), "RTU over TCP"));
    const int tcpFd = connectLocal(tcpPort), rtuFd = connectLocal(rtuPort);
    ASSERT_GE(tcpFd, 0);
    ASSERT_GE(rtuFd, 0);
    for (uint8_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto tcpReq = mbapFrame(0x100 + round, 1, {3, 0, uint8_t(10 + round), 0, 1});
        const Bytes rtuReq = rtu({1, 3, 0, uint8_t(20 + round), 0, 1});
        ASSERT_TRUE(sendAll(tcpFd, tcpReq.data(), tcpReq.size()));
        ASSERT_TRUE(sendAll(rtuFd, rtuReq.data(), rtuReq.size()));
        EXPECT_EQ(mbapAnswer(tcpFd), mbapFrame(0x100 + round, 1, {3, 2, 0, uint8_t(110 + round)}));
        const Bytes want = rtu({1, 3, 2, 0, uint8_t(120 + round)});
        Bytes got(want.size());
        EXPECT_TRUE(recvExact(rtuFd, got.data(), got.size(), Ms(5000)));
        EXPECT_EQ(got, want);
    }
    close(tcpFd);
    close(rtuFd);
}

// A network's rights hold on the RTU-over-TCP listener as on the plain one,
// for the database and for routed units alike: reads pass, writes get
// exception 1 in RTU form and change nothing; a refused broadcast gets no
// answer either.
TEST_F(ListenerRoutes, RtuListenerKeepsTheNetworkRules) {
    line(0, "rtu", "1");
    start(database(false) + "[MODBUS TCP SERVER]\nEnabled : N\nRoute : 1 1\nRoute Broadcast : Y\n" +
          master(1, dir.file("m0")) + rtuSection() + "[MODBUS ACCESS]\nNetwork : 127.0.0.0/8 read\n");
    rtuPort = std::stoi(listenPort(gw.output(), "RTU over TCP"));
    const int fd = connectLocal(rtuPort);
    ASSERT_GE(fd, 0);
    struct Case {
        const char *what;
        Bytes req, answer;
    } cases[] = {
        {"routed write", {1, 6, 0, 10, 0, 9}, {1, 0x86, 1}},
        {"routed read", {1, 3, 0, 10, 0, 1}, {1, 3, 2, 0, 110}},
        {"database write", {5, 6, 0, 10, 0, 9}, {5, 0x86, 1}},
        {"database coil", {5, 5, 0, 3, 0xFF, 0}, {5, 0x85, 1}},
        {"database read", {5, 3, 0, 10, 0, 1}, {5, 3, 2, 0, 0}},
    };
    for (const Case &c : cases) {
        const Bytes want = rtu(c.answer);
        EXPECT_EQ(rtuExchange(fd, rtu(c.req), want.size()), want) << c.what;
    }
    const Bytes broadcast = rtu({0, 6, 0, 10, 0, 9});
    ASSERT_TRUE(sendAll(fd, broadcast.data(), broadcast.size()));
    const Bytes want = rtu({1, 3, 2, 0, 110});
    EXPECT_EQ(rtuExchange(fd, rtu({1, 3, 0, 10, 0, 1}), want.size()), want) << "the broadcast answered or carried out";
    close(fd);
}

// What the TLS listener served, refused and failed to shake hands with, on
// /metrics (which promtool accepts), /api/status and the console's main menu.
TEST_F(ListenerRoutes, TlsCountersOnMetricsStatusAndConsole) {
    dir.write("token", "s3cret-Token_42-listeners\n");
    dir.write("console.cfg", database(false) + tlsSection() +
                                 "[MODBUS ACCESS]\nRole : Operator write hr 100-199\nRole : Viewer read\n"
                                 "[HTTP SERVER]\nEnabled : Y\nPort : 0\nToken File : " +
                                 dir.file("token") + "\n");
    chmod(dir.file("token").c_str(), 0600);
    Tmux t;
    ASSERT_TRUE(t.start(kGateway + " --console " + dir.file("console.cfg")));
    ASSERT_TRUE(t.shows("MBGATEWAY MAIN MENU")) << t.screen();
    const std::string tls = listenPort(t.screen(), "Modbus TLS"), http = listenPort(t.screen(), "HTTP");
    ASSERT_FALSE(tls.empty() || http.empty()) << t.screen();
    tlsPort = std::stoi(tls);

    EXPECT_EQ(tlsRequest("Operator", "write", 150, 7), "ok");
    EXPECT_EQ(tlsRequest("Viewer", "read", 150), "ok 7");
    EXPECT_EQ(tlsRequest("Viewer", "write", 150, 9), "exception 1");
    const int raw = connectLocal(tlsPort);  // no ClientHello: the handshake fails
    ASSERT_GE(raw, 0);
    ASSERT_TRUE(sendAll(raw, "hello\r\n\r\n", 9));
    char byte;
    recvExact(raw, &byte, 1, Ms(5000));
    close(raw);

    std::string metrics;
    const std::vector<std::string> want = {
        "mbgateway_tls_clients 0\n",
        "mbgateway_tls_transactions_total 2\n",
        "mbgateway_tls_refused_total 1\n",
        "mbgateway_tls_handshake_failures_total 1\n",
        "mbgateway_tls_exceptions_sent_total 0\n",
    };
    const bool all = eventually([&] {
        run({"curl", "-s", "http://127.0.0.1:" + http + "/metrics"}, metrics);
        for (const std::string &w : want)
            if (metrics.find(w) == std::string::npos) return false;
        return true;
    });
    EXPECT_TRUE(all) << metrics;
    dir.write("metrics.txt", metrics);
    std::string out;
    EXPECT_EQ(run({"sh", "-c", "promtool check metrics < " + dir.file("metrics.txt")}, out), 0) << out << metrics;

    std::string status;
    run({"curl", "-s", "http://127.0.0.1:" + http + "/api/status"}, status);
    EXPECT_TRUE(std::regex_search(status, std::regex(R"("kind":"modbus-tls")"))) << status;
    EXPECT_NE(status.find(R"("handshakeFailures":1)"), std::string::npos) << status;

    t.keys("?");
    EXPECT_TRUE(t.shows("Modbus TLS on port " + tls + ", 0 client(s)")) << t.screen();
    EXPECT_TRUE(t.shows("1 requests refused by the access rules, 1 handshakes failed")) << t.screen();
}

}  // namespace
