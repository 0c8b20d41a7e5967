// [MODBUS ACCESS] on the plain listener: Network rules by the client's
// address (clients bound to other loopback addresses stand for other
// networks), raw MBAP frames; refused requests leave the database and the
// routed device as they were; a reload's rules for new connections only; a
// bad rule stops the gateway from starting. Rights are about the database:
// the host's mapping of requests is checked against the library's server,
// then on a real gateway with offsets and a float range.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <regex>

#include "config/access.hpp"
#include "fixture.hpp"
#include "mbserial.h"
#include "config/slavekeys.hpp"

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

// Rights are about the database's registers, whatever table a request or a
// rule names. The README's example rules for one address, on a listener
// with a float range (hr 150-199 are the values in registers 500-599):
// hr 50 is the register ir 50 reads; coils 0-15 are register 0, so the
// rights to them are the rights to hr 0 and the other way round; a block
// from hr 140 runs plainly into registers 150-159, which no rule grants.
TEST_F(GatewayAccess, RightsAreAboutTheDatabaseRegisters) {
    start(database(false) + tcp("Float Flag : Y\nFloat Start : 150\nFloat Offset : 500\n") +
          "[MODBUS ACCESS]\n"
          "Network : 127.0.0.1 write hr 100-199 coil 0-15\n"
          "Network : 127.0.0.1 read ir 0-99\n"
          "Network : 127.0.0.2 write hr 1-99\n");
    const int op = client("127.0.0.1"), other = client("127.0.0.2");
    auto exception = [&](int fd, const std::vector<uint8_t> &pdu) {
        const auto a = ask(fd, 1, pdu);
        if (a.empty()) return 1000;
        return a[0] & 0x80 ? int(a[1]) : 0;
    };
    EXPECT_EQ(writeReg(other, 1, 50, 4242), 0);
    EXPECT_EQ(readReg(op, 1, 50), 4242) << "ir 50 is granted, and hr 50 is the same register";
    const auto ir = ask(op, 1, {4, 0, 50, 0, 1});
    EXPECT_EQ(ir, (std::vector<uint8_t>{4, 2, 0x10, 0x92}));

    EXPECT_EQ(writeReg(op, 1, 0, 0x0001), 0) << "coils 0-15 are register 0";
    EXPECT_EQ(exception(op, {15, 0, 0, 0, 16, 2, 0x00, 0x80}), 0);
    EXPECT_EQ(readReg(op, 1, 0), 0x8000);
    EXPECT_EQ(exception(other, {15, 0, 0, 0, 16, 2, 0xFF, 0xFF}), 1) << "register 0 is not theirs";
    EXPECT_EQ(readReg(op, 1, 0), 0x8000);
    EXPECT_EQ(exception(other, {15, 0, 16, 0, 16, 2, 0x34, 0x12}), 0) << "coils 16-31 are register 1, theirs";
    EXPECT_EQ(readReg(other, 1, 1), 0x1234);
    EXPECT_EQ(exception(op, {15, 0, 16, 0, 16, 2, 0xFF, 0xFF}), 1);
    EXPECT_EQ(writeReg(op, 1, 1, 7), 1);
    EXPECT_EQ(readReg(other, 1, 1), 0x1234) << "a refused write reached the database";

    EXPECT_EQ(exception(op, {3, 0, 140, 0, 10}), 0);
    EXPECT_EQ(exception(op, {3, 0, 140, 0, 20}), 1) << "registers 150-159 are no float value of hr 150-199";
    EXPECT_EQ(exception(op, {16, 0, 199, 0, 1, 4, 0x41, 0x20, 0, 0}), 0) << "the last float value";
    EXPECT_EQ(exception(op, {16, 0, 199, 0, 2, 8, 0, 0, 0, 0, 0, 0, 0, 0}), 1);
}

// What a rule grants follows the listener's keys as a reload leaves them,
// on a connection that stays open: hr 0-9 is registers 100-109 once the
// holding offset is 100, and ir 5 (register 5) is no longer among them.
TEST_F(GatewayAccess, RightsFollowTheListenersKeysAcrossAReload) {
    const std::string rules = "[MODBUS ACCESS]\nNetwork : 127.0.0.1 write hr 0-9\n";
    start(database(false) + tcp() + rules);
    const int fd = client("127.0.0.1");
    const std::vector<uint8_t> ir5{4, 0, 5, 0, 1};
    EXPECT_EQ(ask(fd, 1, ir5), (std::vector<uint8_t>{4, 2, 0, 0}));
    reloadWith(database(false) + tcp("Holding Register Offset : 100\n") + rules,
               "[MODBUS TCP SERVER] offsets and float keys replaced");
    EXPECT_EQ(ask(fd, 1, ir5), (std::vector<uint8_t>{0x84, 1}));
    EXPECT_EQ(writeReg(fd, 1, 5, 55), 0);
    EXPECT_EQ(ask(fd, 1, {4, 0, 105, 0, 1}), (std::vector<uint8_t>{4, 2, 0, 55})) << "hr 5 is register 105";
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
    // What each network may reach in the database, and a rule that reaches
    // what the same network's rules for another table leave out.
    dir.write("gateway.cfg",
              database(false) + tcp("Holding Register Offset : 100\n") +
                  "[MODBUS ACCESS]\nNetwork : 127.0.0.1 write hr 0-9\nNetwork : 127.0.0.2 read ir 0-99 hr 0\n");
    EXPECT_EQ(run({kGateway, "--check", dir.file("gateway.cfg")}, said), 0) << said;
    for (const char *want :
         {"  Modbus TCP, network 127.0.0.1/32: may read registers 100-109; may write registers 100-109\n",
          "  Modbus TCP, network 127.0.0.2/32: may read registers 0-100; may write nothing\n",
          "  Modbus TCP, an address in no network: nothing\n",
          "Modbus TCP, network 127.0.0.2/32: ir 0-99 lies on the database bits of hr 65436-65535, which its hr rules "
          "leave out: rights are about the database, so it may read them through either table"})
        EXPECT_NE(said.find(want), std::string::npos) << want << "\nin\n" << said;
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

// The host's one mapping of requests against the library's own server: on
// a real database each request is served by QMBInternalServer; it changes
// exactly the bits requestBits says it writes (all of them to 1: the data
// are all ones over a random table), and answers with the table's bits
// where it says it reads.
TEST(AccessMapping, RequestsLandWhereTheServerServesThem) {
    constexpr int kRegs = 8000;
    ASSERT_EQ(MB_Open(kRegs), 0);
    const gw::SlaveKeys plain{}, offsets{'N', 0, 0, 10, 20, 300, 1000}, floats{'Y', 100, 5000, 0, 0, 0, 7},
        wrapping{'N', 0, 0, 4095, 0, 0, 0};
    const uint8_t f = 0xFF;
    struct Case {
        const char *what;
        const gw::SlaveKeys &keys;
        std::vector<uint8_t> pdu;
    } cases[] = {
        {"coils", plain, {1, 0, 5, 0, 20}},
        {"coils, output offset", offsets, {1, 0, 5, 0, 20}},
        {"coils across bit 65535", wrapping, {1, 0, 10, 0, 20}},
        {"discrete inputs, bit input offset", offsets, {2, 0, 3, 0, 13}},
        {"holding registers", plain, {3, 0, 10, 0, 5}},
        {"holding registers, holding offset", offsets, {3, 0, 10, 0, 5}},
        {"holding block from before the float start", floats, {3, 0, 99, 0, 2}},
        {"float values", floats, {3, 0, 100, 0, 3}},
        {"extended read", offsets, {99, 0, 10, 0, 2}},
        {"input registers, word input offset", offsets, {4, 0, 7, 0, 4}},
        {"one coil", offsets, {5, 0, 17, f, 0}},
        {"one coil past bit 65535", wrapping, {5, 0, 16, f, 0}},
        {"one register", offsets, {6, 0, 3, f, f}},
        {"one float value", floats, {6, 0, 101, f, f, f, f}},
        {"coils written", offsets, {15, 0, 3, 0, 21, 3, f, f, f}},
        {"coils written across bit 65535", wrapping, {15, 0, 10, 0, 20, 3, f, f, f}},
        {"registers written", offsets, {16, 0, 20, 0, 3, 6, f, f, f, f, f, f}},
        {"float values written", floats, {16, 0, 102, 0, 2, 8, f, f, f, f, f, f, f, f}},
        {"mask write", offsets, {22, 0, 4, 0, 0, f, f}},
        {"read and write", offsets, {23, 0, 5, 0, 2, 0, 30, 0, 2, 4, f, f, f, f}},
        {"read and write of float values", floats, {23, 0, 100, 0, 1, 0, 101, 0, 1, 4, f, f, f, f}},
        {"exception status", plain, {7}},
    };
    std::mt19937 random(27);
    std::vector<uint16_t> before(kRegs), after(kRegs);
    auto bit = [](const std::vector<uint16_t> &regs, uint32_t b) { return regs[b / 16] >> (b % 16) & 1; };
    for (const Case &c : cases) {
        for (int r = 0; r < kRegs; ++r) MB_SetWord(r, before[size_t(r)] = static_cast<uint16_t>(random()));
        std::vector<uint8_t> frame = mbapFrame(1, 1, c.pdu);
        frame.resize(frame.size() + 2);  // the room the server may read
        uint8_t resp[600];
        int32_t rlen = 0;
        ASSERT_EQ(QMBInternalServer(frame.data(), static_cast<int32_t>(frame.size() - 2), resp, &rlen, nullptr,
                                    c.keys.floatFlag, c.keys.floatStart, c.keys.floatOffset, c.keys.outputOffset,
                                    c.keys.bitInOffset, c.keys.wordInOffset, c.keys.holdingOffset),
                  1)
            << c.what;
        ASSERT_EQ(resp[7], c.pdu[0]) << c.what << ": exception " << int(resp[8]);
        for (int r = 0; r < kRegs; ++r) after[size_t(r)] = MB_GetWord(r);

        const gw::RequestBits rb = gw::requestBits(c.pdu, &c.keys);
        ASSERT_FALSE(rb.unranged) << c.what;
        std::vector<bool> written(16u * kRegs);
        std::vector<uint32_t> read;  // in the order the answer carries them
        for (uint8_t i = 0; i < rb.n; ++i)
            for (uint32_t b = rb.touch[i].bits.first; b <= rb.touch[i].bits.last; ++b) {
                ASSERT_LT(b, written.size()) << c.what;
                if (rb.touch[i].kind == gw::AccessKind::Write)
                    written[b] = true;
                else
                    read.push_back(b);
            }
        int wrong = 0;
        for (uint32_t b = 0; b < written.size() && wrong < 5; ++b)
            if (bit(after, b) != (written[b] ? 1 : bit(before, b))) {
                ADD_FAILURE() << c.what << ": bit " << b % 16 << " of register " << b / 16
                              << (written[b] ? " not written" : " written, outside the mapping");
                ++wrong;
            }
        if (read.empty()) continue;
        if (c.pdu[0] == 1 || c.pdu[0] == 2 || c.pdu[0] == 7) {
            const uint8_t *data = resp + (c.pdu[0] == 7 ? 8 : 9);
            if (c.pdu[0] != 7) {
                ASSERT_EQ(resp[8], (read.size() + 7) / 8) << c.what;
            }
            for (size_t i = 0; i < read.size(); ++i)
                EXPECT_EQ(data[i / 8] >> (i % 8) & 1, bit(after, read[i])) << c.what << ": answer bit " << i;
            continue;
        }
        ASSERT_EQ(read.size(), 8u * resp[8]) << c.what;  // 16 bits and 2 bytes a register
        for (size_t j = 0; j < read.size() / 16; ++j) {
            ASSERT_EQ(read[16 * j] % 16, 0u) << c.what;
            EXPECT_EQ(resp[9 + 2 * j] << 8 | resp[10 + 2 * j], after[read[16 * j] / 16]) << c.what << ": word " << j;
        }
    }
    MB_Close();
}

}  // namespace
