// The run loop's rounds, as its wakeup counter in /metrics tells them: a
// database write reaches a master's device in the round that brought it in,
// whether a Modbus TCP client made it or an MQTT set message did. The test
// holds the device end of the master's line itself (a socat null modem),
// reads the request there and answers it; a real mosquitto carries the sets.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "fixture.hpp"

namespace gwt {
namespace {

class LoopRounds : public Gateway {
protected:
    Child broker, socat;
    int brokerPort = freeLoopbackPort();
    int httpPort = 0;
    int line = -1;    // the device end of the master's line
    int web = -1;     // one kept-alive HTTP connection: its requests cost the same rounds each time
    int modbus = -1;  // one Modbus TCP connection, open before any count is taken

    void TearDown() override {
        for (int fd : {line, web, modbus})
            if (fd >= 0) close(fd);
        Gateway::TearDown();
        for (Child *c : {&broker, &socat})
            if (c->running()) c->stop(SIGTERM, Ms(3000));
    }

    void startAll() {
        dir.write("mosquitto.conf", "listener " + std::to_string(brokerPort) +
                                        " 127.0.0.1\npersistence false\nuser root\nallow_anonymous true\n");
        ASSERT_TRUE(broker.start({"mosquitto", "-c", dir.file("mosquitto.conf")}));
        ASSERT_TRUE(broker.waitFor(" running", Ms(5000))) << broker.output();
        nullModem(socat);
        line = open(dir.file("b").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(line, 0);
        // Nothing else runs on a timer: no ticks, no scans; QoS 0 brings no
        // acknowledgements into the count.
        start(database(false) + tcp() +
              "[MODBUS PORT 1]\nEnabled : Y\nType : M\nBaud Rate : 192\nResponse Timeout : 2000\n"
              "Retry Count : 0\nDevice : " +
              dir.file("a") +
              "\n[MODBUS PORT 1 COMMANDS]\nSTART\n2, 10, 0, 1, 0, 1, 6, 30\nEND\n"
              "[GATEWAY]\nTick Period : 60000\n[HTTP SERVER]\nEnabled : Y\nPort : 0\n"
              "[MQTT]\nBroker : 127.0.0.1\nPort : " +
              std::to_string(brokerPort) +
              "\nBase Topic : gw\nClient Id : loop-gw\nQoS : 0\nScan Period : 60000\n"
              "[MQTT PUBLISH]\nSTART\nu 10 u16 rw\nEND\n");
        ASSERT_TRUE(gw.waitFor("MQTT connected", Ms(10000))) << gw.output();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(gw.output(), m, std::regex(R"(HTTP on [0-9.]+:(\d+))"))) << gw.output();
        httpPort = std::stoi(m[1]);
        web = connectLocal(httpPort);
        modbus = connectLocal(tcpPort);
        ASSERT_GE(web, 0);
        ASSERT_GE(modbus, 0);
    }

    // One request over the kept-alive connection: the status line and the body.
    std::pair<std::string, std::string> ask(const std::string &method, const std::string &path,
                                            const std::string &headers = "") {
        const std::string rq = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                               (method == "POST" ? "Content-Length: 0\r\n" : "") + "\r\n";
        if (!sendAll(web, rq.data(), rq.size())) return {};
        std::string got;
        char c;
        while (got.find("\r\n\r\n") == std::string::npos && got.size() < 4096 && recvExact(web, &c, 1, Ms(5000)))
            got += c;
        std::smatch m;
        if (!std::regex_search(got, m, std::regex(R"(Content-Length: (\d+))", std::regex::icase))) return {};
        std::string body(std::stoul(m[1]), '\0');
        if (!recvExact(web, body.data(), body.size(), Ms(5000))) return {};
        return {got.substr(0, got.find("\r\n")), body};
    }
    std::string metrics() { return ask("GET", "/metrics").second; }
    long sample(const std::string &body, const std::string &name) {
        std::smatch m;
        return std::regex_search(body, m, std::regex(name + R"((\{[^}]*\})? (\d+))")) ? std::stol(m[2]) : -1;
    }

    // The request the master put on the line, whole (an FC 6 write: 8 bytes).
    std::vector<uint8_t> request(int waits = 100) {
        std::vector<uint8_t> got;
        uint8_t buf[64];
        for (int n = 0; got.size() < 8 && n < waits; ++n) {
            pollfd p{line, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t r = read(line, buf, sizeof buf);
            if (r > 0) got.insert(got.end(), buf, buf + r);
        }
        return got;
    }

    // Rounds from the one that answered a metrics request to the one that
    // answers the next, with act (a database write that goes out to the
    // device) between them; the request is answered once counted.
    long roundsFor(const std::function<void()> &act, uint16_t value) {
        const std::string before = metrics();
        const long w0 = sample(before, "mbgateway_loop_wakeups_total");
        const long answers = sample(before, "mbgateway_port_command_responses_total");
        act();
        std::vector<uint8_t> rq = request();
        const long w1 = sample(metrics(), "mbgateway_loop_wakeups_total");
        EXPECT_EQ(rq.size(), 8u) << gw.output();
        if (rq.size() < 8) return -1;
        EXPECT_EQ(rq[1], 6);
        EXPECT_EQ((rq[4] << 8) | rq[5], value);
        EXPECT_EQ(write(line, rq.data(), rq.size()), 8);  // an FC 6 answer repeats the request
        EXPECT_TRUE(eventually(
            [&] { return sample(metrics(), "mbgateway_port_command_responses_total") == answers + 1; }, Ms(5000)));
        return w1 - w0;
    }

    void writeRegister(int ref, long v) { mbpollTcp({"-t", "4", "-r", std::to_string(ref)}, {std::to_string(v)}); }

    // The fewest of a few tries: a keep-alive timer of the MQTT client may
    // fall into one of them.
    long fewest(const std::function<long(int)> &rounds) {
        long best = -1;
        for (int k = 0; k < 3; ++k)
            if (long r = rounds(k); r >= 0 && (best < 0 || r < best)) best = r;
        return best;
    }
};

TEST_F(LoopRounds, AnMqttSetReachesTheDeviceInTheRoundThatBroughtItAsATcpWriteDoes) {
    ASSERT_NO_FATAL_FAILURE(startAll());
    uint16_t tid = 0;
    const long tcpRounds = fewest([&](int k) {
        const uint16_t v = static_cast<uint16_t>(100 + k);
        return roundsFor(
            [&] {
                const auto rq = mbapFrame(++tid, 1, {6, 0, 10, uint8_t(v >> 8), uint8_t(v)});
                ASSERT_TRUE(sendAll(modbus, rq.data(), rq.size()));
                EXPECT_EQ(mbapAnswer(modbus).size(), 12u);
            },
            v);
    });
    // The set topic is subscribed once a first set has reached the device
    // (the client subscribes on its first keep-alive after connecting).
    const long answers = sample(metrics(), "mbgateway_port_command_responses_total");
    std::vector<uint8_t> first;
    ASSERT_TRUE(eventually(
        [&] {
            std::string out;
            run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(brokerPort), "-t", "gw/u/set", "-m", "7"},
                out);
            return (first = request(6)).size() == 8;
        },
        Ms(10000)))
        << gw.output();
    ASSERT_EQ(write(line, first.data(), first.size()), 8);
    ASSERT_TRUE(eventually([&] { return sample(metrics(), "mbgateway_port_command_responses_total") == answers + 1; },
                           Ms(5000)));
    const long mqttRounds = fewest([&](int k) {
        const uint16_t v = static_cast<uint16_t>(200 + k);
        return roundsFor(
            [&] {
                std::string out;
                ASSERT_EQ(run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(brokerPort), "-t", "gw/u/set",
                               "-m", std::to_string(v)},
                              out),
                          0)
                    << out;
            },
            v);
    });
    ASSERT_GT(tcpRounds, 0);
    EXPECT_LE(mqttRounds, tcpRounds) << "rounds from one metrics request to the next with a write between: TCP "
                                     << tcpRounds << ", MQTT " << mqttRounds;
}

// POST /api/reload is answered once the loop has reloaded between two
// rounds, on a connection that goes on serving; a refused file leaves the
// library's data map as it was, and a taken one puts its own in.
TEST_F(LoopRounds, HttpReloadAnsweredBetweenRoundsRefusedFileLeavesTheMap) {
    dir.write("token", "loop-Token_7-0123456\n");
    chmod(dir.file("token").c_str(), 0600);
    const std::string http = "[HTTP SERVER]\nEnabled : Y\nPort : 0\nToken File : " + dir.file("token") + "\n";
    auto cfg = [&](int registers, const std::string &rule) {
        return database(false, registers) + tcp() + http + "[GATEWAY]\nMap Period : 20\n[DATA MAP]\nSTART\n" + rule +
               "\nEND\n";
    };
    start(cfg(1000, "100 200 1 0 0"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(gw.output(), m, std::regex(R"(HTTP on [0-9.]+:(\d+))"))) << gw.output();
    web = connectLocal(std::stoi(m[1]));
    ASSERT_GE(web, 0);
    const std::string token = "Authorization: Bearer loop-Token_7-0123456\r\n";
    auto copied = [&](long v, long at200, long at300) {
        writeRegister(100, v);
        return eventually([&] {
            auto r = readTcp(200, 101);
            return r[200] == at200 && r[300] == at300;
        });
    };

    ASSERT_TRUE(copied(7, 7, 0)) << gw.output();
    struct Case {
        const char *name;
        std::string file;
        const char *status;
        std::vector<std::string> says;
        long value, at200, at300;  // written to 100 afterwards, and where it must show
    } cases[] = {
        {"refused: another database size",
         cfg(2000, "100 300 1 0 0"),
         "HTTP/1.1 422",
         {"\"applied\":false", "Registers (the database size)", "nothing changed"},
         8,
         8,
         0},
        {"taken: the map's new rule",
         cfg(1000, "100 300 1 0 0"),
         "HTTP/1.1 200",
         {"\"applied\":true", "[DATA MAP]"},
         9,
         8,
         9},
    };
    for (const Case &c : cases) {
        dir.write("gateway.cfg", c.file);
        auto [status, body] = ask("POST", "/api/reload", token);
        EXPECT_EQ(status.substr(0, 12), c.status) << c.name << ": " << body;
        for (const std::string &w : c.says) EXPECT_NE(body.find(w), std::string::npos) << c.name << ": " << body;
        // The connection goes on after its answer waited for the reload.
        EXPECT_NE(metrics().find("mbgateway_loop_wakeups_total"), std::string::npos) << c.name;
        EXPECT_TRUE(copied(c.value, c.at200, c.at300))
            << c.name << ": " << readTcp(200, 101)[200] << " " << readTcp(200, 101)[300];
    }
}

}  // namespace
}  // namespace gwt
