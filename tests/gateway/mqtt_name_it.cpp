// A broker given by name: looked up off the run loop before each attempt,
// connected to by the address found, its TLS certificate checked against
// the name. mosquitto on a free loopback port; "localhost" is the name.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "fixture.hpp"

namespace gwt {
namespace {

class MqttName : public Gateway {
protected:
    Child broker;
    int brokerPort = freeLoopbackPort();

    void TearDown() override {
        Gateway::TearDown();
        if (broker.running()) broker.stop(SIGTERM, Ms(3000));
    }

    void startBroker(const std::string &tls = "") {
        dir.write("mosquitto.conf", "listener " + std::to_string(brokerPort) + " 127.0.0.1\n" + tls +
                                        "persistence false\nuser root\nallow_anonymous true\n");
        ASSERT_TRUE(broker.start({"mosquitto", "-c", dir.file("mosquitto.conf")}));
        ASSERT_TRUE(broker.waitFor(" running", Ms(5000))) << broker.output();
    }

    std::string config(const std::string &name, const std::string &extra = "") const {
        return database(false) + tcp() + "[MQTT]\nBroker : " + name + "\nPort : " + std::to_string(brokerPort) +
               "\nBase Topic : gw\nClient Id : test-gw\n" + extra + "[MQTT PUBLISH]\nSTART\nx 10 u16\nEND\n";
    }

    // Modbus TCP round trips while the MQTT side looks up or retries:
    // each one answered, for about ms milliseconds in all.
    void servedThroughout(int ms) {
        int fd = connectLocal(tcpPort);
        ASSERT_GE(fd, 0);
        auto until = std::chrono::steady_clock::now() + Ms(ms);
        for (uint16_t tid = 1; tid < 2000 && std::chrono::steady_clock::now() < until; ++tid) {
            ASSERT_TRUE(served(fd, tid)) << "Modbus TCP stalled\n" << gw.output();
            pollfd idle{-1, 0, 0};
            poll(&idle, 0, 20);  // paces the client, not a wait for the gateway
        }
        close(fd);
    }
};

TEST_F(MqttName, PlainBrokerByNamePublishes) {
    ASSERT_NO_FATAL_FAILURE(startBroker());
    start(config("localhost"));
    ASSERT_TRUE(gw.waitFor("MQTT connected to localhost:" + std::to_string(brokerPort) + " (127.0.0.1)", Ms(10000)))
        << gw.output();
    Child sub;
    ASSERT_TRUE(sub.start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(brokerPort), "-t", "gw/x", "-v"}));
    mbpollTcp({"-t", "4", "-r", "10"}, {"42"});
    EXPECT_TRUE(sub.waitFor("gw/x 42", Ms(5000))) << sub.output();
    sub.stop(SIGTERM, Ms(3000));
}

// The certificate is checked against the name given, not the address the
// name resolved to: one made out to the address is refused as well.
struct TlsCase {
    const char *san;
    bool connects;
};
// googletest prints each value when it registers the cases; without this
// it would print the struct's bytes, padding and all.
void PrintTo(const TlsCase &c, std::ostream *os) { *os << c.san << (c.connects ? " connects" : " is refused"); }

class MqttNameTls : public MqttName, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(MqttNameTls, CertificateCheckedAgainstTheName) {
    auto ssl = [&](std::vector<std::string> argv) {
        std::string out;
        ASSERT_EQ(run(argv, out), 0) << out;
    };
    const std::string ec = "ec_paramgen_curve:prime256v1";
    ssl({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", dir.file("ca.key"), "-out",
         dir.file("ca.crt"), "-days", "2", "-subj", "/CN=test ca"});
    dir.write("server.ext", std::string("subjectAltName=") + GetParam().san + "\n");
    ssl({"openssl", "req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", dir.file("server.key"), "-out",
         dir.file("server.csr"), "-subj", "/CN=broker"});
    ssl({"openssl", "x509", "-req", "-in", dir.file("server.csr"), "-CA", dir.file("ca.crt"), "-CAkey",
         dir.file("ca.key"), "-CAcreateserial", "-out", dir.file("server.crt"), "-days", "2", "-extfile",
         dir.file("server.ext")});
    ASSERT_NO_FATAL_FAILURE(startBroker("cafile " + dir.file("ca.crt") + "\ncertfile " + dir.file("server.crt") +
                                        "\nkeyfile " + dir.file("server.key") + "\n"));
    start(config("localhost", "TLS CA File : " + dir.file("ca.crt") + "\n"));
    if (GetParam().connects) {
        EXPECT_TRUE(gw.waitFor("MQTT connected to localhost", Ms(10000))) << gw.output();
        return;
    }
    // OpenSSL's reason, at the first attempt.
    EXPECT_TRUE(gw.waitFor("MQTT cannot connect to localhost:" + std::to_string(brokerPort) +
                               " (127.0.0.1): the broker's certificate is refused: hostname mismatch; next attempt",
                           Ms(3000)))
        << gw.output();
    gw.drain();
    EXPECT_EQ(gw.output().find("MQTT connected"), std::string::npos) << gw.output();
}

INSTANTIATE_TEST_SUITE_P(Certificates, MqttNameTls,
                         ::testing::Values(TlsCase{"DNS:localhost", true}, TlsCase{"IP:127.0.0.1", false},
                                           TlsCase{"DNS:otherhost", false}));

// A name that does not resolve: one clear line, retried on the back-off
// without another, and the loop goes on meanwhile.
TEST_F(MqttName, UnknownNameSaysWhyOnceAndStallsNothing) {
    start(config("no-such-broker.invalid"));
    ASSERT_TRUE(gw.waitFor("MQTT cannot connect to no-such-broker.invalid:" + std::to_string(brokerPort) +
                               ": cannot resolve no-such-broker.invalid: ",
                           Ms(15000)))
        << gw.output();
    // The first retries come after 0.5-1 s and 1-2 s.
    ASSERT_NO_FATAL_FAILURE(servedThroughout(3500));
    gw.drain();
    EXPECT_EQ(occurrences(gw.output(), "cannot resolve no-such-broker.invalid"), 1u) << gw.output();
    EXPECT_TRUE(gw.running());
}

// A name whose first address has no broker (the preloaded lookup answers
// ::1 first): its next address is tried at once, not after the back-off.
TEST_F(MqttName, DeadFirstAddressCostsNoBackOff) {
    ASSERT_NO_FATAL_FAILURE(startBroker());
    setenv("LD_PRELOAD", MBS_HANG_LOOKUP, 1);
    start(config("localhost.dual.invalid"));
    unsetenv("LD_PRELOAD");
    const std::string at = "localhost.dual.invalid:" + std::to_string(brokerPort);
    ASSERT_TRUE(gw.waitFor("MQTT connected to " + at + " (127.0.0.1)", Ms(10000))) << gw.output();
    EXPECT_NE(gw.output().find("cannot connect to " + at + " (::1): Connection refused; next attempt in 0 ms"),
              std::string::npos)
        << gw.output();
}

// getaddrinfo hangs (the preloaded lookup) until the test lets it go: the
// gateway starts, serves Modbus TCP meanwhile, and connects once the name
// resolves.
TEST_F(MqttName, HangingLookupHoldsNothingUp) {
    ASSERT_NO_FATAL_FAILURE(startBroker());
    const std::string fifo = dir.file("release");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    setenv("MBS_HANG_FIFO", fifo.c_str(), 1);
    setenv("LD_PRELOAD", MBS_HANG_LOOKUP, 1);
    start(config("localhost.hang.invalid"));
    unsetenv("LD_PRELOAD");
    unsetenv("MBS_HANG_FIFO");
    ASSERT_NO_FATAL_FAILURE(servedThroughout(1000));
    gw.drain();
    EXPECT_EQ(gw.output().find("MQTT connected"), std::string::npos) << gw.output();

    // The lookup waits in its open of the FIFO: a writer that does not wait
    // gets in as soon as it does.
    int w = -1;
    ASSERT_TRUE(eventually([&] { return (w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
        << "the lookup never started";
    ASSERT_EQ(write(w, "x", 1), 1);
    close(w);
    EXPECT_TRUE(gw.waitFor("MQTT connected to localhost.hang.invalid", Ms(15000))) << gw.output();
}

}  // namespace
}  // namespace gwt
