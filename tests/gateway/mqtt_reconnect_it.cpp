// How the MQTT client comes back: a list of brokers tried in turn with the
// failed one last, a bounded back-off, a frozen broker told in words, QoS 2
// stops that leave "offline", and the keys' checks. Real mosquitto brokers on
// free loopback ports. KeepAliveLossToldInWords waits for its keep-alive
// (about 8 s), BackWhileTheSynIsUnanswered for the kernel's SYNs to spread
// out (about 8 s); the others are short.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "fixture.hpp"

namespace gwt {
namespace {

class MqttReconnect : public Gateway {
protected:
    Child brokers[2], sub;
    int ports[2] = {freeLoopbackPort(), freeLoopbackPort()};

    void TearDown() override {
        for (Child &b : brokers)
            if (b.running()) kill(b.pid(), SIGCONT);
        if (sub.running()) sub.stop(SIGTERM, Ms(3000));
        Gateway::TearDown();
        for (Child &b : brokers)
            if (b.running()) b.stop(SIGTERM, Ms(3000));
    }

    // extra: more lines of the broker's configuration.
    void startBroker(int n, const std::string &extra = "") {
        const std::string conf = "mosquitto" + std::to_string(n) + ".conf";
        dir.write(conf,
                  "listener " + std::to_string(ports[n]) + " 127.0.0.1\nallow_anonymous true\nuser root\n" + extra);
        ASSERT_TRUE(brokers[n].start({"mosquitto", "-c", dir.file(conf)}));
        ASSERT_TRUE(brokers[n].waitFor(" running", Ms(5000))) << brokers[n].output();
    }

    std::string config(const std::string &broker, const std::string &extra = "",
                       const std::string &point = "x 10 u16\n") const {
        return database(false) + tcp() + "[MQTT]\nBroker : " + broker + "\nBase Topic : gw\nClient Id : test-gw\n" +
               extra + "[MQTT PUBLISH]\nSTART\n" + point + "END\n";
    }

    // The waits the gateway stated after each loss ("MQTT lost ...; next
    // attempt in N ms"), in order.
    std::vector<long> lossWaits() {
        gw.drain();
        std::vector<long> out;
        static const std::regex re(R"(MQTT lost [^\n]*; next attempt in (\d+) ms)");
        const std::string text = gw.output();
        for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
            out.push_back(std::stol((*it)[1]));
        return out;
    }

    std::string at(int n) const { return "127.0.0.1:" + std::to_string(ports[n]); }

    bool connectedTo(int n, size_t times = 1, Ms timeout = Ms(5000)) {
        return eventually(
            [&] {
                gw.drain();
                return occurrences(gw.output(), "MQTT connected to " + at(n)) >= times;
            },
            timeout);
    }
};

// The dead first entry costs no back-off; after a loss the broker that
// failed is tried last, so the other one takes over at the next attempt.
TEST_F(MqttReconnect, BrokerListTriedInTurnFailedOneLast) {
    ASSERT_NO_FATAL_FAILURE(startBroker(1));
    auto t0 = std::chrono::steady_clock::now();
    start(config(at(0) + ", " + at(1)));
    ASSERT_TRUE(connectedTo(1)) << gw.output();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500)) << gw.output();
    ASSERT_NO_FATAL_FAILURE(startBroker(0));
    ASSERT_EQ(brokers[1].stop(SIGTERM, Ms(5000)), 0);
    ASSERT_TRUE(connectedTo(0)) << gw.output();
    EXPECT_EQ(occurrences(gw.output(), "cannot connect to " + at(1)), 0u) << gw.output();
    EXPECT_NE(gw.output().find("back after"), std::string::npos) << gw.output();
}

// After several failed attempts the wait stays within Reconnect Max: the
// broker back, the gateway is too within about a second.
TEST_F(MqttReconnect, BackOffBoundedByReconnectMax) {
    ASSERT_NO_FATAL_FAILURE(startBroker(0));
    start(config(at(0), "Reconnect Max : 1\n"), {"--log-level", "debug"});
    ASSERT_TRUE(connectedTo(0)) << gw.output();
    ASSERT_EQ(brokers[0].stop(SIGTERM, Ms(5000)), 0);
    // Five attempts: a doubling back-off would wait 16 s by now.
    ASSERT_TRUE(eventually(
        [&] {
            gw.drain();
            return occurrences(gw.output(), "cannot connect to") >= 5;
        },
        Ms(10000)))
        << gw.output();
    EXPECT_EQ(occurrences(gw.output(), "<4>"), 0u);
    auto back = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(startBroker(0));
    ASSERT_TRUE(connectedTo(0, 2)) << gw.output();
    EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::milliseconds(2000)) << gw.output();
}

// Brokers that take the connection and drop it at once (a publish larger
// than they accept) do not make the gateway reconnect in a tight loop: a
// connection that did not last counts as a failure, the back-off grows
// round after round, and the status names the broker of the moment.
TEST_F(MqttReconnect, ConnectionsDroppedYoungKeepTheBackOff) {
    const std::string tooBig = "max_packet_size 100\n";
    ASSERT_NO_FATAL_FAILURE(startBroker(0, tooBig));
    ASSERT_NO_FATAL_FAILURE(startBroker(1, tooBig));
    start(config(at(0) + ", " + at(1), "", std::string(150, 'x') + " 10 u16\n"));
    ASSERT_TRUE(eventually([&] { return lossWaits().size() >= 6; }, Ms(10000))) << gw.output();
    const std::vector<long> w = lossWaits();
    // Each round: the other broker at once, then the back-off of the round
    // (1, 2, 4 s, half of it drawn).
    EXPECT_EQ(w[0], 0) << gw.output();
    EXPECT_GE(w[1], 500) << gw.output();
    EXPECT_EQ(w[2], 0) << gw.output();
    EXPECT_GE(w[3], 1000) << gw.output();
    EXPECT_EQ(w[4], 0) << gw.output();
    EXPECT_GE(w[5], 2000) << gw.output();
    EXPECT_TRUE(connectedTo(0, 3, Ms(0)) && connectedTo(1, 3, Ms(0))) << gw.output();
}

// The console's line names the broker connected to, not the first of the
// list.
TEST_F(MqttReconnect, ConsoleNamesTheBrokerConnected) {
    ASSERT_NO_FATAL_FAILURE(startBroker(1));
    dir.write("console.cfg", config(at(0) + ", " + at(1)));
    Tmux t;
    ASSERT_TRUE(t.start(kGateway + " --console " + dir.file("console.cfg"), 200));
    ASSERT_TRUE(t.shows("MAIN MENU> ")) << t.screen();
    EXPECT_TRUE(eventually(
        [&] {
            t.keys("?");
            return t.visible().find("MQTT " + at(1) + " connected") != std::string::npos;
        },
        Ms(10000)))
        << t.visible();
    EXPECT_EQ(t.visible().find("MQTT " + at(0)), std::string::npos) << t.visible();
    t.keys("q");
    EXPECT_TRUE(t.shows("mbgateway: stopping")) << t.screen();
}

// A broker address whose SYNs go unanswered (here a listener whose queue is
// full), and the broker there again after the kernel has spread its SYNs
// out: a new attempt goes out within Reconnect Max, not at the next SYN the
// kernel would send seconds later.
TEST_F(MqttReconnect, BackWhileTheSynIsUnanswered) {
    struct Fds {
        int lsn = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), filler = -1;  // not the gateway's
        void close() {
            for (int *fd : {&lsn, &filler})  // the queued connection reset, not left in TIME_WAIT
                if (*fd >= 0) ::close(std::exchange(*fd, -1));
        }
        ~Fds() { close(); }
    } fds;
    ASSERT_GE(fds.lsn, 0);
    const int one = 1;
    setsockopt(fds.lsn, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(ports[0]));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fds.lsn, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);
    // A queue of one, taken by the filler: further SYNs are dropped.
    ASSERT_EQ(listen(fds.lsn, 0), 0);
    fds.filler = connectLocal(ports[0]);
    ASSERT_GE(fds.filler, 0);
    const auto t0 = std::chrono::steady_clock::now();
    start(config(at(0), "Reconnect Max : 1\n"));
    // The kernel has sent its SYNs a second apart for a few seconds, then
    // further apart; the last before the wait ends is at about 7 s.
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(7500));
    fds.close();
    EXPECT_EQ(occurrences(gw.output(), "MQTT connected"), 0u) << gw.output();
    ASSERT_NO_FATAL_FAILURE(startBroker(0));
    auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(connectedTo(0, 1, Ms(10000))) << gw.output();
    EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::milliseconds(2000)) << gw.output();
    EXPECT_NE(gw.output().find("no TCP connection within 2 s"), std::string::npos) << gw.output();
}

// A broker that stops answering (SIGSTOP) is told as such, with how long
// it has been silent: the keep-alive's ping, then as long again for its
// answer.
TEST_F(MqttReconnect, KeepAliveLossToldInWords) {
    ASSERT_NO_FATAL_FAILURE(startBroker(0));
    start(config(at(0), "Keep Alive : 5\n"));
    ASSERT_TRUE(connectedTo(0)) << gw.output();
    ASSERT_EQ(kill(brokers[0].pid(), SIGSTOP), 0);
    ASSERT_TRUE(gw.waitFor("no answer from the broker for ", Ms(15000))) << gw.output();
    ASSERT_TRUE(gw.waitFor(" s; next attempt", Ms(1000))) << gw.output();
    std::smatch m;
    const std::string out = gw.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(MQTT lost [^\n]*: no answer from the broker for (\d+) s;)")))
        << out;
    EXPECT_GE(std::stoi(m[1]), 9) << out;
    EXPECT_LE(std::stoi(m[1]), 12) << out;
    kill(brokers[0].pid(), SIGCONT);
}

// At QoS 2 a stop still leaves "offline": the disconnect waits for the
// broker to have taken the status.
TEST_F(MqttReconnect, StopAtEachQosLeavesOffline) {
    ASSERT_NO_FATAL_FAILURE(startBroker(0));
    for (int qos : {0, 1, 2}) {
        start(config(at(0), "QoS : " + std::to_string(qos) + "\n"));
        ASSERT_TRUE(connectedTo(0)) << gw.output();
        std::string out;
        ASSERT_EQ(gw.stop(SIGTERM, Ms(5000)), 0) << gw.output();
        ASSERT_EQ(run({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(ports[0]), "-t", "gw/status", "-C", "1",
                       "-W", "3"},
                      out),
                  0)
            << out;
        EXPECT_EQ(out, "offline\n") << "QoS " << qos;
    }
}

// The keys through --check: the list and what is kept said in words, and
// each mistake refused with its reason.
TEST_F(MqttReconnect, KeysCheckedAndShown) {
    struct Case {
        std::string extra;
        std::string said;  // in --check's output
        bool taken;        // --check exits 0
    } cases[] = {
        {"Buffer File : " + dir.file("b.sqlite") + "\nBuffer Size : 5000\nBuffer Sync : 2\nReconnect Max : 3\n",
         "kept in " + dir.file("b.sqlite") +
             ", at most 5000 values, written every 2 s, sent again at up to 30000 a second; reconnect waits at most 3 "
             "s",
         true},
        {"", "not kept (latest values only; set \"Buffer File\"); reconnect waits at most 10 s", true},
        {"Buffer File : " + dir.file("none/b.sqlite") + "\n",
         "its directory " + dir.file("none") + " cannot be written", false},
        {"Buffer File : " + dir.file("gateway.cfg") + "\n", "is not the gateway's buffer", false},
        {"Buffer Size : 5\n", "accepted values are 100 to 100000000 (values kept); default kept", false},
        {"Reconnect Max : 0\n", "accepted values are 1 to 3600; default kept", false},
    };
    for (const Case &c : cases) {
        dir.write("gateway.cfg", config("a, b:1884, [::1]", c.extra));
        std::string out;
        int rc = run({kGateway, "--check", dir.file("gateway.cfg")}, out);
        EXPECT_EQ(rc == 0, c.taken) << c.extra << out;
        EXPECT_NE(out.find(c.said), std::string::npos) << c.extra << out;
        if (c.taken) {
            EXPECT_NE(out.find("MQTT: broker a:1883, b:1884, [::1]:1883 "), std::string::npos) << out;
        }
    }
    // Under a service manager's state directory the buffer is on by default.
    dir.write("gateway.cfg", config("a"));
    std::string out;
    EXPECT_EQ(run({"env", "STATE_DIRECTORY=" + dir.path(), kGateway, "--check", dir.file("gateway.cfg")}, out), 0);
    EXPECT_NE(out.find("kept in " + dir.file("mqtt-buffer.sqlite")), std::string::npos) << out;
}

// A reload that lowers Reconnect Max shortens the wait under way: with
// 3600 the third failure waits 2 to 4 s, with 1 the next attempt comes
// within about a second of the reload.
TEST_F(MqttReconnect, LowerReconnectMaxHoldsForTheWaitUnderWay) {
    start(config(at(0), "Reconnect Max : 3600\n"), {"--log-level", "debug"});
    auto failures = [&] {
        gw.drain();
        return occurrences(gw.output(), "cannot connect to");
    };
    ASSERT_TRUE(eventually([&] { return failures() >= 3; }, Ms(10000))) << gw.output();
    dir.write("gateway.cfg", config(at(0), "Reconnect Max : 1\n"));
    ASSERT_EQ(kill(gw.pid(), SIGHUP), 0);
    ASSERT_TRUE(gw.waitFor("[MQTT] points and publishing taken in place", Ms(5000))) << gw.output();
    const auto reloaded = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return failures() >= 4; }, Ms(10000))) << gw.output();
    EXPECT_LT(std::chrono::steady_clock::now() - reloaded, std::chrono::milliseconds(1500)) << gw.output();
}

// Reconnect Max changes in place; a buffer key restarts the client on it.
TEST_F(MqttReconnect, ReloadOfTheKeys) {
    ASSERT_NO_FATAL_FAILURE(startBroker(0));
    start(config(at(0)));
    ASSERT_TRUE(connectedTo(0)) << gw.output();
    auto reload = [&](const std::string &extra, const std::string &line) {
        dir.write("gateway.cfg", config(at(0), extra));
        ASSERT_EQ(kill(gw.pid(), SIGHUP), 0);
        ASSERT_TRUE(gw.waitFor(line, Ms(5000))) << gw.output();
    };
    ASSERT_NO_FATAL_FAILURE(reload("Reconnect Max : 2\n", "[MQTT] points and publishing taken in place"));
    ASSERT_NO_FATAL_FAILURE(
        reload("Reconnect Max : 2\nBuffer File : " + dir.file("b.sqlite") + "\n", "[MQTT] client restarted"));
    ASSERT_TRUE(connectedTo(0, 2)) << gw.output();
    EXPECT_NE(gw.output().find("kept in " + dir.file("b.sqlite")), std::string::npos) << gw.output();
}

}  // namespace
}  // namespace gwt
