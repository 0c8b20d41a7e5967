// [MODBUS ACCESS] on the plain listener: Network rules by the client's
// address (clients bound to other loopback addresses stand for other
// networks), raw MBAP frames; refused requests leave the database and the
// routed device as they were; a reload's rules for new connections only; a
// bad rule stops the gateway from starting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "fixture.hpp"

namespace {

using namespace gwt;

// A TCP connection to 127.0.0.1:port from the loopback address from; -1 on failure.
int connectFrom(int port, const char *from) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in me{}, to{};
    me.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, from, &me.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class GatewayAccess : public GatewayWithDevices {
protected:
    std::vector<int> fds;
    uint16_t tid = 1;

    void TearDown() override {
        for (int fd : fds) close(fd);
        GatewayWithDevices::TearDown();
    }

    int client(const char *from) {
        const int fd = connectFrom(tcpPort, from);
        EXPECT_GE(fd, 0) << from;
        fds.push_back(fd);
        return fd;
    }

    // The answer's PDU (function first); empty when none came.
    std::vector<uint8_t> ask(int fd, uint8_t unit, const std::vector<uint8_t> &pdu) {
        const auto req = mbapFrame(tid, unit, pdu);
        if (!sendAll(fd, req.data(), req.size())) return {};
        const auto answer = mbapAnswer(fd);
        if (answer.size() < 8 || answer[0] != uint8_t(tid >> 8) || answer[1] != uint8_t(tid)) return {};
        ++tid;
        return {answer.begin() + 7, answer.end()};
    }
    // Holding register reg of unit, or -code for an exception, -1000 for no answer.
    int readReg(int fd, uint8_t unit, uint16_t reg) {
        const auto a = ask(fd, unit, {3, uint8_t(reg >> 8), uint8_t(reg), 0, 1});
        if (a.size() == 2 && a[0] == 0x83) return -a[1];
        if (a.size() != 4 || a[0] != 3) return -1000;
        return a[2] << 8 | a[3];
    }
    // 0 when written, else the exception code (1000: no answer).
    int writeReg(int fd, uint8_t unit, uint16_t reg, uint16_t value) {
        const auto a = ask(fd, unit, {6, uint8_t(reg >> 8), uint8_t(reg), uint8_t(value >> 8), uint8_t(value)});
        if (a.size() == 2 && a[0] == 0x86) return a[1];
        return a.size() == 5 && a[0] == 6 ? 0 : 1000;
    }

    std::string reloadWith(const std::string &cfg, const std::string &needle) {
        dir.write("gateway.cfg", cfg);
        gw.drain();
        const size_t from = gw.output().size();
        EXPECT_EQ(kill(gw.pid(), SIGHUP), 0);
        EXPECT_TRUE(eventually(
            [&] {
                gw.drain();
                return gw.output().find(needle, from) != std::string::npos;
            },
            Ms(10000)))
            << gw.output().substr(from);
        return gw.output().substr(from);
    }

    std::string metrics() {
        std::smatch m;
        gw.drain();
        const std::string out = gw.output();
        if (!std::regex_search(out, m, std::regex(R"(HTTP on [0-9.]+:(\d+))"))) return "";
        std::string body;
        run({"curl", "-s", "http://127.0.0.1:" + m[1].str() + "/metrics"}, body);
        return body;
    }
};

// Each network its own rights; an address in none gets none; a refused
// write changes nothing; the refusals are counted in the metrics.
TEST_F(GatewayAccess, NetworkRulesDecidePerClientAddress) {
    start(database(false) + tcp() + "[HTTP SERVER]\nEnabled : Y\nPort : 0\n" +
          "[MODBUS ACCESS]\n"
          "Network : 127.0.0.1 write hr 10-19\n"
          "Network : 127.0.0.2/32 read\n");
    const int control = client("127.0.0.1"), office = client("127.0.0.2"), other = client("127.0.0.3");
    EXPECT_EQ(writeReg(control, 1, 10, 4321), 0);
    EXPECT_EQ(writeReg(control, 1, 20, 1), 1);
    EXPECT_EQ(readReg(control, 1, 19), 0);  // write implies read of the block
    EXPECT_EQ(readReg(control, 1, 20), -1);

    EXPECT_EQ(readReg(office, 1, 10), 4321);
    EXPECT_EQ(writeReg(office, 1, 10, 7), 1);
    const auto coils = ask(office, 1, {15, 0, 0, 0, 8, 1, 0xFF});
    ASSERT_EQ(coils.size(), 2u);
    EXPECT_EQ(coils[0], 0x8F);
    EXPECT_EQ(coils[1], 1);

    EXPECT_EQ(readReg(other, 1, 10), -1);
    EXPECT_TRUE(gw.waitFor("TCP client 127.0.0.3: in no network of [MODBUS ACCESS]", Ms(5000))) << gw.output();
    EXPECT_EQ(writeReg(other, 1, 10, 7), 1);
    EXPECT_EQ(readReg(office, 1, 10), 4321) << "a refused write reached the database";
    EXPECT_EQ(readReg(office, 1, 1), 0);
    EXPECT_NE(metrics().find("mbgateway_tcp_refused_total 6"), std::string::npos) << metrics();
}

// Routed requests are checked by their unit: a refused write never reaches
// the device (its register keeps the device's own value), an allowed one does.
TEST_F(GatewayAccess, RoutedRequestsCheckedBeforeTheDevice) {
    line(0, "rtu", "5");
    start(database(false) + tcp("Route : 5 1\n") + "[MODBUS PORT 1]\nEnabled : Y\nDevice : " + dir.file("m0") +
          "\nType : M\nProtocol : R\nBaud Rate : 19200\nResponse Timeout : 300\nRetry Count : 0\n"
          "[MODBUS ACCESS]\n"
          "Network : 127.0.0.1 read route 5\n"
          "Network : 127.0.0.2 write route 5-6\n"
          "Network : 127.0.0.3 write hr 0-99\n");
    const int reader = client("127.0.0.1"), writer = client("127.0.0.2"), local = client("127.0.0.3");
    EXPECT_EQ(readReg(reader, 5, 3), 503);
    EXPECT_EQ(writeReg(reader, 5, 3, 9), 1);
    EXPECT_EQ(writeReg(local, 5, 3, 9), 1) << "database rights do not reach a routed unit";
    EXPECT_EQ(readReg(writer, 5, 3), 503) << "a refused write reached the device";
    EXPECT_EQ(writeReg(writer, 5, 3, 77), 0);
    EXPECT_EQ(readReg(reader, 5, 3), 77);
    EXPECT_EQ(readReg(reader, 1, 3), -1) << "route rights do not reach the database";
    EXPECT_EQ(writeReg(local, 1, 3, 5), 0);
}

// A reload's rules apply to connections accepted after it; open ones keep
// theirs. A file with a bad rule changes nothing.
TEST_F(GatewayAccess, ReloadSwapsRulesForNewConnectionsOnly) {
    const std::string base = database(false) + tcp() + "[MODBUS ACCESS]\n";
    start(base + "Network : 127.0.0.0/8 read\n");
    const int before = client("127.0.0.1");
    EXPECT_EQ(writeReg(before, 1, 2, 5), 1);
    reloadWith(base + "Network : 127.0.0.0/8 write\n",
               "reload: [MODBUS ACCESS] rules replaced (for connections accepted from now on)");
    const int after = client("127.0.0.1");
    EXPECT_EQ(writeReg(before, 1, 2, 5), 1) << "an open connection took the new rules";
    EXPECT_EQ(writeReg(after, 1, 2, 6), 0);
    EXPECT_EQ(readReg(before, 1, 2), 6);

    const std::string said = reloadWith(base + "Network : 127.0.0.0/8 write hr 0-9x\n", "nothing changed");
    EXPECT_NE(said.find("line 8: \"Network : 127.0.0.0/8 write hr 0-9x\""), std::string::npos) << said;
    EXPECT_EQ(writeReg(client("127.0.0.1"), 1, 2, 7), 0) << "the refused file's rules were taken";
}

// --check names the rules; every line not taken stops the gateway: it
// never runs on part of its rules.
TEST_F(GatewayAccess, CheckNamesTheRulesAndABadRuleStopsTheStart) {
    const std::string good = database(false) + tcp() + "[MODBUS ACCESS]\nNetwork : 127.0.0.1 write hr 0-9\n";
    dir.write("gateway.cfg", good + "Role : Operator write hr 0-9\nDefault Role : Operator\n");
    std::string said;
    EXPECT_EQ(run({kGateway, "--check", dir.file("gateway.cfg")}, said), 0) << said;
    EXPECT_NE(said.find("access: 1 role(s): Operator; default role Operator; 1 network(s): 127.0.0.1/32; an address "
                        "in none has no rights"),
              std::string::npos)
        << said;
    dir.write("gateway.cfg", good + "Role : Operator writ hr 0-9\n");
    for (bool check : {true, false}) {
        std::vector<std::string> argv = {kGateway};
        if (check) argv.push_back("--check");
        argv.push_back(dir.file("gateway.cfg"));
        std::string out;
        EXPECT_NE(run(argv, out), 0) << out;
        EXPECT_NE(out.find("[MODBUS ACCESS] line 9: \"Role : Operator writ hr 0-9\": \"writ\" is not an access kind"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("mbgateway: running"), std::string::npos);
    }
}

}  // namespace
