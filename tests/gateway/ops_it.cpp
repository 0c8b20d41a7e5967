// The service side: notifications caught on a test socket in NOTIFY_SOCKET,
// and the event lines' form with and without the journal.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "proc.hpp"

using namespace gwt;

namespace {

// A datagram socket standing in for the service manager's.
class NotifySocket {
public:
    explicit NotifySocket(const std::string &path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    bool bound() const { return bound_; }
    // Gathers messages until `times` of them hold needle or the time is up.
    bool waitFor(const std::string &needle, Ms timeout, size_t times = 1) {
        auto end = Clock::now() + timeout;
        while (Clock::now() < end) {
            if (count(needle) >= times) return true;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0) messages.emplace_back(buf, static_cast<size_t>(n));
        }
        return count(needle) >= times;
    }
    size_t count(const std::string &needle) const {
        size_t n = 0;
        for (const auto &m : messages) n += m.find(needle) != std::string::npos;
        return n;
    }
    std::vector<std::string> messages;

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

// Sets environment variables for the gateway started meanwhile.
struct EnvFor {
    std::vector<std::string> names;
    EnvFor(std::initializer_list<std::pair<const char *, std::string>> vars) {
        for (auto &[k, v] : vars) {
            setenv(k, v.c_str(), 1);
            names.push_back(k);
        }
    }
    ~EnvFor() {
        for (auto &k : names) unsetenv(k.c_str());
    }
};

TEST_F(Gateway, TellsTheServiceManagerReadyStatusAndWatchdog) {
    NotifySocket sock(dir.file("notify"));
    ASSERT_TRUE(sock.bound());
    Child socat;
    nullModem(socat);
    {
        EnvFor env{{"NOTIFY_SOCKET", dir.file("notify")}, {"WATCHDOG_USEC", "200000"}};
        start(database(false) + "[MODBUS PORT 1]\nEnabled : Y\nType : S\nDevice : " + dir.file("a") + "\n" +
              "[MODBUS PORT 2]\nEnabled : Y\nType : S\nDevice : " + dir.file("absent") + "\n" + tcp());
    }
    ASSERT_TRUE(sock.waitFor("READY=1", Ms(5000))) << gw.output();
    EXPECT_EQ(sock.count("READY=1"), 1u);
    EXPECT_TRUE(sock.count("STATUS=1 of 2 port(s) open, Modbus TCP on port " + std::to_string(tcpPort)))
        << sock.messages.front();
    // Every 100 ms while idle: the loop wakes for the keep-alive itself.
    EXPECT_TRUE(sock.waitFor("WATCHDOG=1", Ms(5000), 3)) << sock.messages.size();
    gw.stop(SIGTERM, Ms(5000));
    EXPECT_TRUE(sock.waitFor("STOPPING=1", Ms(2000)));
}

TEST_F(Gateway, NoWatchdogUnlessAskedFor) {
    NotifySocket sock(dir.file("notify"));
    ASSERT_TRUE(sock.bound());
    {
        EnvFor env{{"NOTIFY_SOCKET", dir.file("notify")}};
        start(database(false) + tcp());
    }
    ASSERT_TRUE(sock.waitFor("READY=1", Ms(5000)));
    gw.stop(SIGTERM, Ms(5000));
    EXPECT_TRUE(sock.waitFor("STOPPING=1", Ms(2000)));
    EXPECT_EQ(sock.count("WATCHDOG=1"), 0u);
}

// Under the journal (standard error is the stream JOURNAL_STREAM names) an
// event line carries its priority; elsewhere it is plain; --log-level
// leaves out what is below it.
TEST_F(Gateway, EventLinesCarryPriorityUnderTheJournal) {
    const std::string cfg =
        database(false) + "[MODBUS PORT 1]\nEnabled : Y\nType : S\nDevice : " + dir.file("absent") + "\n" + tcp();
    dir.write("gateway.cfg", cfg);
    struct Case {
        const char *name;
        bool journal;
        std::vector<std::string> args;
        const char *want;
        const char *notWant;
    };
    const Case cases[] = {
        {"plain", false, {}, "\nmbgateway: port 1 (", "<4>"},
        {"journal", true, {}, "<4>mbgateway: port 1 (", nullptr},
        {"journal, errors only", true, {"--log-level", "error"}, nullptr, "cannot be opened"},
    };
    for (const Case &c : cases) {
        // The journal's stream is the gateway's standard error: a file here.
        std::string out = dir.file("stderr.txt");
        std::string script = "exec 2>" + out + "; ";
        if (c.journal) script += "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); ";
        script += "exec " + kGateway;
        for (auto &a : c.args) script += " " + a;
        script += " " + dir.file("gateway.cfg");
        Child g;
        ASSERT_TRUE(g.start({"sh", "-c", script}));
        ASSERT_TRUE(g.waitFor("mbgateway: running", Ms(10000))) << c.name << g.output();
        g.stop(SIGTERM, Ms(5000));
        std::string text;
        run({"cat", out}, text);
        text = "\n" + text;
        if (c.want) {
            EXPECT_NE(text.find(c.want), std::string::npos) << c.name << "\n" << text;
        }
        if (c.notWant) {
            EXPECT_EQ(text.find(c.notWant), std::string::npos) << c.name << "\n" << text;
        }
    }
    std::string out;
    EXPECT_EQ(run({kGateway, "--log-level", "loud", dir.file("gateway.cfg")}, out), 2);
    EXPECT_NE(out.find("not a log level"), std::string::npos) << out;
}

// One event stream: under the journal every line on standard error has its
// priority, the library's own lines among them; standard output holds only
// the start lines; a flood of refused clients is folded into a few lines
// and a count, told at the stop.
TEST_F(Gateway, OneEventStreamWithPrioritiesAndFolding) {
    const std::string cfg = database(true) + "[MODBUS PORT 1]\nEnabled : Y\nType : S\nDevice : " + dir.file("absent") +
                            "\n" + tcp("Allow : 10.0.0.0/8\n");
    dir.write("gateway.cfg", cfg);
    const std::string errFile = dir.file("stderr.txt");
    Child g;
    ASSERT_TRUE(g.start({"sh", "-c",
                         "exec 2>" + errFile + "; export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); exec " +
                             kGateway + " " + dir.file("gateway.cfg")}));
    ASSERT_TRUE(g.waitFor("mbgateway: running", Ms(10000))) << g.output();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(g.output(), m, std::regex(R"(Modbus TCP on [0-9.]+:(\d+))"))) << g.output();
    constexpr int kRefused = 40;
    for (int i = 0; i < kRefused; ++i) {
        int fd = connectLocal(std::stoi(m[1]));
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(closedByPeer(fd, Ms(3000)));
        close(fd);
    }
    ASSERT_EQ(g.stop(SIGTERM, Ms(5000)), 0);
    std::string err;
    run({"cat", errFile}, err);

    static const std::regex startLine(R"(mbgateway: (.+ on \S+:\d+ \(.*|running with .*|stopping))");
    std::istringstream out(g.output());
    for (std::string line; std::getline(out, line);)
        EXPECT_TRUE(std::regex_match(line, startLine)) << "on standard output: " << line;

    static const std::regex eventLine(R"(<[3-7]>mbgateway: .+)");
    std::istringstream events(err);
    int refusedLines = 0;
    for (std::string line; std::getline(events, line);) {
        EXPECT_TRUE(std::regex_match(line, eventLine)) << "without its priority: " << line;
        refusedLines += line.find("not in the allow-list") != std::string::npos;
    }
    EXPECT_NE(err.find("<6>mbgateway: Initializing MB"), std::string::npos) << err;
    EXPECT_NE(err.find("<6>mbgateway: Shared Memory 0x"), std::string::npos) << err;
    EXPECT_EQ(refusedLines, 6) << err;  // five, then the count
    EXPECT_TRUE(
        std::regex_search(err, std::regex("refused: not in the allow-list \\.\\.\\. 35 more in the last \\d+ s")))
        << err;
}

}  // namespace
