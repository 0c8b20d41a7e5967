// Data quality against a real slave: pymodbus on a pty, stopped and started
// again under a running gateway. What its blocks are over Modbus TCP (the
// last values, or exception 0x0B with "Stale Answer : exception"), over HTTP
// (state and age), and whether a setpoint reaches the restarted device.
#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "rtubytes.hpp"

namespace gwt {
namespace {

using nlohmann::json;

class Quality : public Gateway {
protected:
    Child socat, slave;
    int httpPort = 0, rtuPort = 0;

    void TearDown() override {
        if (slave.running()) slave.stop(SIGKILL, Ms(5000));
        if (socat.running()) socat.stop(SIGTERM, Ms(5000));
        Gateway::TearDown();
    }

    // Holding registers 0..1 into 100..101, coils 0..3 into bits 8000..8003,
    // and on-change writes of registers 200 and 201 to the slave's 5 and 6
    // (201 is never written: the slave keeps its own value).
    std::string config(const std::string &portKeys) const {
        return database(false) +
               "[MODBUS PORT 1]\nEnabled : Y\nType : M\nBaud Rate : 192\nResponse Timeout : 100\nRetry Count : 1\n"
               "Error Delay Counter : 1\nDevice : " +
               dir.file("a") + "\n" + portKeys +
               "[MODBUS PORT 1 COMMANDS]\nSTART\n1, 100, 1, 2, 0, 1, 3, 0\n1, 8000, 1, 4, 0, 1, 1, 0\n"
               "2, 200, 0, 1, 0, 1, 6, 5\n2, 201, 0, 1, 0, 1, 6, 6\nEND\n[GATEWAY]\nTick Period : 20\n" +
               tcp() + "[HTTP SERVER]\nEnabled : Y\nPort : 0\n[RTU OVER TCP SERVER]\nEnabled : Y\nPort : 0\n";
    }

    void startGateway(const std::string &portKeys) {
        nullModem(socat);
        ASSERT_NO_FATAL_FAILURE(rtuSlave(slave));
        start(config(portKeys));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(gw.output(), m, std::regex(R"(HTTP on [0-9.]+:(\d+))"))) << gw.output();
        httpPort = std::stoi(m[1]);
        ASSERT_TRUE(std::regex_search(gw.output(), m, std::regex(R"(RTU over TCP on [0-9.]+:(\d+))"))) << gw.output();
        rtuPort = std::stoi(m[1]);
    }

    std::string httpText(const std::string &path) {
        std::string out;
        if (run({"curl", "-s", "--max-time", "5", "http://127.0.0.1:" + std::to_string(httpPort) + path}, out) != 0)
            return "";
        return out;
    }
    json httpJson(const std::string &path) { return json::parse(httpText(path), nullptr, false); }

    // The state HTTP gives register r, "" where none.
    std::string httpState(int r) {
        json j = httpJson("/api/registers?start=" + std::to_string(r) + "&count=1");
        if (!j.is_object() || !j["quality"].is_array() || !j["quality"][0].is_object()) return "";
        return j["quality"][0]["state"].get<std::string>();
    }

    // One RTU frame over the RTU-over-TCP listener: the answer of n bytes.
    rtut::Bytes rtuOverTcp(const rtut::Bytes &frame, size_t n) {
        int fd = connectLocal(rtuPort);
        if (fd < 0) return {};
        rtut::Bytes a(n);
        if (!sendAll(fd, frame.data(), frame.size()) || !recvExact(fd, a.data(), n, Ms(3000))) a.clear();
        ::close(fd);
        return a;
    }

    // One read over Modbus TCP: the PDU of the answer.
    std::vector<uint8_t> readPdu(uint8_t func, uint16_t addr, uint16_t count) {
        int fd = connectLocal(tcpPort);
        if (fd < 0) return {};
        auto req = mbapFrame(1, 1, {func, uint8_t(addr >> 8), uint8_t(addr), 0, uint8_t(count)});
        std::vector<uint8_t> a;
        if (sendAll(fd, req.data(), req.size())) a = mbapAnswer(fd);
        ::close(fd);
        return a.size() > 7 ? std::vector<uint8_t>(a.begin() + 7, a.end()) : a;
    }
};

const std::vector<uint8_t> kHolding = {0x03, 4, 0x03, 0xE8, 0x03, 0xE9};  // 1000, 1001
const std::vector<uint8_t> kCoils = {0x01, 1, 0x00};

TEST_F(Quality, StaleBlocksOverTcpAndHttpAndSetpointsReassertedOnReturn) {
    const struct Case {
        const char *keys;
        bool exception, reassert;
    } cases[] = {
        {"", false, true},  // the defaults: last values, setpoints written again
        {"Stale Answer : exception\nReassert : N\n", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        ASSERT_NO_FATAL_FAILURE(startGateway(c.keys));
        // Never read is not good either: refused until the first answer.
        ASSERT_TRUE(eventually([&] { return httpState(100) == "good" && httpState(500) == "good"; }, Ms(10000)))
            << gw.output();
        EXPECT_EQ(readPdu(3, 100, 2), kHolding);
        EXPECT_EQ(readPdu(1, 8000, 4), kCoils);
        json good = httpJson("/api/registers?start=100&count=1");
        EXPECT_EQ(good["quality"][0]["state"], "good") << good;
        EXPECT_LT(good["quality"][0]["ageMs"].get<long>(), 5000) << good;
        EXPECT_TRUE(httpJson("/api/registers?start=300&count=1")["quality"][0].is_null());
        mbpollTcp({"-t", "4", "-r", "200"}, {"88"});
        ASSERT_TRUE(slave.waitFor("SET 5 88", Ms(5000))) << slave.output();
        ASSERT_TRUE(eventually([&] {
            return httpJson("/api/status")["ports"][0]["commands"][2]["result"]["words"] == "answered";
        })) << httpJson("/api/status");

        slave.stop(SIGTERM, Ms(5000));
        ASSERT_TRUE(eventually([&] { return httpState(100) == "stale"; }, Ms(5000))) << gw.output();
        const std::string text = httpText("/api/status");
        json st = json::parse(text, nullptr, false);
        // Written as the README shows it: each object's keys in order, no
        // spaces, as the JSON library writes the same values.
        EXPECT_EQ(st.dump(-1, ' ', false, json::error_handler_t::replace), text);
        json cmds = st["ports"][0]["commands"];
        // The command that found the slave gone says its own failure; the
        // others of the slave say why they are stale too.
        for (int k : {0, 1}) {
            const json &d = cmds[k]["data"];
            EXPECT_EQ(d["state"], "stale") << cmds;
            EXPECT_EQ(d["why"],
                      cmds[k]["result"]["code"] == -11 ? "no response within respTimeout" : "slave 1 not answering")
                << cmds;
            EXPECT_GE(d["staleForMs"].get<long>(), 0) << cmds;
            EXPECT_GT(d["ageMs"].get<long>(), d["staleForMs"].get<long>()) << cmds;
        }
        for (const json &cmd : cmds) EXPECT_NE(cmd["result"]["words"], "answered") << cmds;  // skipped, or failed
        EXPECT_EQ(httpState(500), "stale");  // the register that holds the coils
        const std::vector<uint8_t> refused3 = {0x83, 0x0B}, refused1 = {0x81, 0x0B};
        EXPECT_EQ(readPdu(3, 100, 2), c.exception ? refused3 : kHolding);
        EXPECT_EQ(rtuOverTcp(rtut::rtu({1, 3, 0, 100, 0, 2}), c.exception ? 5 : 9),
                  c.exception ? rtut::rtu({1, 0x83, 0x0B}) : rtut::rtu({1, 3, 4, 0x03, 0xE8, 0x03, 0xE9}))
            << "RTU over TCP";
        const std::vector<uint8_t> overlap = {0x03, 10, 0x03, 0xE9, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(readPdu(3, 101, 5), c.exception ? refused3 : overlap) << "a read that overlaps";
        EXPECT_EQ(readPdu(1, 8002, 1), c.exception ? refused1 : kCoils);
        EXPECT_EQ(readPdu(3, 300, 1), (std::vector<uint8_t>{0x03, 2, 0, 0})) << "no command stores it";
        EXPECT_EQ(readPdu(3, 100, 126), (std::vector<uint8_t>{0x83, 0x02})) << "a read refused for itself says so";
        EXPECT_EQ(readPdu(4, 102, 1), (std::vector<uint8_t>{0x04, 2, 0, 0})) << "next to the block";

        // The restarted device starts from its own register 5 = 1005.
        ASSERT_TRUE(slave.start({"/usr/bin/python3", kServerPy, dir.file("b"), "rtu"}));
        ASSERT_TRUE(eventually([&] { return httpState(100) == "good"; }, Ms(10000))) << gw.output();
        EXPECT_EQ(readPdu(3, 100, 2), kHolding);
        if (c.reassert) {
            EXPECT_TRUE(slave.waitFor("SET 5 88", Ms(5000))) << slave.output();
            EXPECT_FALSE(slave.waitFor("SET 6 ", Ms(500))) << "a value nobody set: " << slave.output();
        } else {
            EXPECT_FALSE(slave.waitFor("SET 5 88", Ms(1000))) << slave.output();
        }
        slave.stop(SIGTERM, Ms(5000));
        gw.stop(SIGTERM, Ms(5000));
        socat.stop(SIGTERM, Ms(5000));
    }
}

// A reload takes the key at once and keeps what the commands it leaves as
// they were knew: a stale block stays stale, since when it was.
TEST_F(Quality, ReloadTakesStaleAnswerAndKeepsTheBlocksState) {
    ASSERT_NO_FATAL_FAILURE(startGateway(""));
    ASSERT_TRUE(eventually([&] { return httpState(100) == "good"; }, Ms(10000))) << gw.output();
    slave.stop(SIGTERM, Ms(5000));
    ASSERT_TRUE(eventually([&] { return httpState(100) == "stale"; }, Ms(5000))) << gw.output();
    EXPECT_EQ(readPdu(3, 100, 2), kHolding);
    const long before = httpJson("/api/registers?start=100&count=1")["quality"][0]["staleForMs"].get<long>();

    dir.write("gateway.cfg", config("Stale Answer : exception\n"));
    ASSERT_EQ(kill(gw.pid(), SIGHUP), 0);
    const std::vector<uint8_t> refused = {0x83, 0x0B};
    EXPECT_TRUE(eventually([&] { return readPdu(3, 100, 2) == refused; }, Ms(5000))) << gw.output();
    const json q = httpJson("/api/registers?start=100&count=1")["quality"][0];
    EXPECT_EQ(q["state"], "stale") << q;
    EXPECT_GE(q["staleForMs"].get<long>(), before) << q;
    EXPECT_EQ(readPdu(3, 300, 1), (std::vector<uint8_t>{0x03, 2, 0, 0}));
}

TEST_F(Quality, QualityKeysThatCannotBeTakenAreSaid) {
    const struct Case {
        const char *section, *said;
    } cases[] = {
        {"[MODBUS PORT 1]\nType : M\nStale Answer : zero\n",
         "\"Stale Answer\" = \"zero\" (line 6): accepted values are last or exception; default kept"},
        {"[MODBUS PORT 1]\nType : M\nReassert : maybe\n",
         "\"Reassert\" = \"maybe\" (line 6): accepted values are Y or N; default kept"},
        {"[MODBUS PORT 1]\nType : S\nInternal Slave ID : 1\nStale Answer : exception\n",
         "port 1: slave port; Stale Answer and Reassert apply to master ports and are ignored"},
    };
    for (const Case &c : cases) {
        std::string out;
        dir.write("bad.cfg", database(false) + c.section);
        run({kGateway, "--check", dir.file("bad.cfg")}, out);
        EXPECT_NE(out.find(c.said), std::string::npos) << c.section << out;
    }
}

}  // namespace
}  // namespace gwt
