// The log lines of a port's health: one line when a slave stops answering and
// one when it answers again, one when a device cannot be opened and one when
// it opens, however many attempts fall in between.
#include <signal.h>
#include <unistd.h>

#include "fixture.hpp"

namespace gwt {
namespace {

size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::string masterPort(const std::string &device) {
    return "[MODBUS PORT 1]\nEnabled : Y\nType : M\nBaud Rate : 192\nResponse Timeout : 100\nRetry Count : 1\n"
           "Error Delay Counter : 1\nDevice : " +
           device + "\n[MODBUS PORT 1 COMMANDS]\nSTART\n1, 100, 1, 2, 0, 1, 3, 0\nEND\n[GATEWAY]\nTick Period : 20\n";
}

TEST_F(Gateway, SlaveThatGoesAwayAndComesBackIsToldOnceEachWay) {
    Child socat, slave;
    nullModem(socat);
    ASSERT_NO_FATAL_FAILURE(rtuSlave(slave));
    start(database(false) + masterPort(dir.file("a")) + tcp(), {"--trace"});
    const std::map<int, long> polled{{100, 1000}, {101, 1001}};
    ASSERT_TRUE(eventually([&] { return readTcp(100, 2) == polled; }, Ms(10000))) << gw.output();

    // Lines from here on.
    gw.drain();
    const size_t mark = gw.output().size();
    auto since = [&] {
        gw.drain();
        return gw.output().substr(mark);
    };
    slave.stop(SIGTERM, Ms(5000));
    const std::string away =
        "mbgateway: port 1: slave 1 not answering (no valid answer within 2 attempt(s) of 100 ms)\n";
    ASSERT_TRUE(eventually([&] { return since().find(away) != std::string::npos; }, Ms(5000))) << since();
    // The master goes on asking the silent slave: several more requests.
    size_t sentBefore = count(since(), " COM1 T ");
    ASSERT_TRUE(eventually([&] { return count(since(), " COM1 T ") >= sentBefore + 6; }, Ms(10000))) << since();

    ASSERT_TRUE(slave.start({"/usr/bin/python3", kServerPy, dir.file("b"), "rtu"}));
    ASSERT_TRUE(eventually(
        [&] { return since().find("mbgateway: port 1: slave 1 answering again after ") != std::string::npos; },
        Ms(10000)))
        << since();
    // Being asked the first time is no failure, however the steps fall.
    EXPECT_EQ(count(gw.output(), "not answering"), 1u) << gw.output();
    EXPECT_EQ(count(gw.output(), "answering again"), 1u) << gw.output();
    slave.stop(SIGTERM, Ms(5000));
}

TEST_F(Gateway, SlaveThatNeverAnsweredIsToldOnceItsAttemptsRanOut) {
    Child socat;
    nullModem(socat);
    start(database(false) + masterPort(dir.file("a")) + tcp(), {"--trace"});
    ASSERT_TRUE(gw.waitFor("mbgateway: port 1: slave 1 not answering", Ms(5000))) << gw.output();
    ASSERT_TRUE(eventually(
        [&] {
            gw.drain();
            return count(gw.output(), " COM1 T ") >= 8;
        },
        Ms(10000)))
        << gw.output();
    EXPECT_EQ(count(gw.output(), "not answering"), 1u) << gw.output();
    EXPECT_EQ(count(gw.output(), "answering again"), 0u) << gw.output();
}

TEST_F(Gateway, DeviceThatIsMissingIsToldOnceThenWhenItOpens) {
    const std::string device = dir.file("a");
    start(database(false) + masterPort(device) + tcp());
    const std::string missing = "mbgateway: port 1 (" + device +
                                ") cannot be opened: No such file or directory (errno 2); trying again every 3 s\n";
    EXPECT_NE(gw.output().find(missing), std::string::npos) << gw.output();
    // Two reopen attempts pass in silence: neither the serial layer's line
    // nor ours comes again.
    EXPECT_FALSE(eventually(
        [&] {
            gw.drain();
            return count(gw.output(), "annot") > 1;
        },
        Ms(7000)))
        << gw.output();

    Child socat;
    nullModem(socat);
    ASSERT_TRUE(gw.waitFor("mbgateway: port 1 (" + device + ") is open after ", Ms(10000))) << gw.output();
    EXPECT_EQ(count(gw.output(), "cannot be opened"), 1u) << gw.output();
    EXPECT_EQ(count(gw.output(), "Cannot open"), 0u) << gw.output();
}

// A device that exists but is no terminal gets its reason too.
TEST_F(Gateway, DeviceThatIsNoTerminalIsToldWithItsReason) {
    dir.write("plain", "");
    start(database(false) + masterPort(dir.file("plain")) + tcp());
    EXPECT_NE(gw.output().find("mbgateway: port 1 (" + dir.file("plain") +
                               ") cannot be opened: Inappropriate ioctl for device (errno 25)"),
              std::string::npos)
        << gw.output();
}

}  // namespace
}  // namespace gwt

namespace gwt {
namespace {

// The trace's own lines beside the frames: a connection opening with its
// peer and closing, a master's request left without an answer, and stamps in
// local time with --trace=local.
TEST_F(Gateway, TraceTellsConnectionsTimeoutsAndLocalTime) {
    Child socat;
    nullModem(socat);
    setenv("TZ", "UTC", 1);
    start(database(false) + masterPort(dir.file("a")) + tcp(), {"--trace=local"});
    int fd = connectLocal(tcpPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(served(fd, 1));
    ::close(fd);
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} )";
    const struct {
        const char *what;
        std::string line;
    } want[] = {
        {"connection opened", stamp + R"(TCP\d+ open 127\.0\.0\.1:\d+)"},
        {"request", stamp + R"(TCP\d+ R 00 01 00 00 00 06 01 03 00 00 00 01)"},
        {"connection closed", stamp + R"(TCP\d+ close)"},
        {"timeout", stamp + R"(COM1 timeout: slave 1 gave no answer within 100 ms)"},
        {"serial frame", stamp + R"(COM1 T 01 03 00 00 00 02 C4 0B)"},
    };
    for (const auto &w : want)
        EXPECT_TRUE(eventually(
            [&] {
                gw.drain();
                return std::regex_search(gw.output(), std::regex(w.line));
            },
            Ms(5000)))
            << w.what << "\n"
            << gw.output();
}

TEST_F(Gateway, TraceWithAnUnknownStampIsAUsageError) {
    std::string out;
    EXPECT_EQ(run({kGateway, "--trace=utc", "x.cfg"}, out), 2);
    EXPECT_NE(out.find("unknown option: --trace=utc"), std::string::npos) << out;
}

}  // namespace
}  // namespace gwt
