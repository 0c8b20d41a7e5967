// The HTTP server under abuse: bursts of requests left half-sent, clients
// that trickle their heads or bodies, many connections from one address,
// and Host headers of names that are not the gateway's (DNS rebinding).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "proc.hpp"

using namespace gwt;

namespace {

constexpr const char *kToken = "abuse-Token_4242x";

// A connection to the loopback port from the loopback address src.
int connectFrom(const char *src, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, src, &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendText(int fd, const std::string &s) { return sendAll(fd, s.data(), s.size()); }

// The status of the answer on fd; -1 when none came within the time.
int answerStatus(int fd, Ms timeout = Ms(3000)) {
    char buf[16] = {};
    if (!recvExact(fd, buf, 12, timeout) || std::string(buf, 9) != "HTTP/1.1 ") return -1;
    return std::atoi(buf + 9);
}

// The status of the answer to a whole request (text up to its blank line)
// sent from src.
int statusOf(int port, const std::string &head, const char *src = "127.0.0.1") {
    int fd = connectFrom(src, port);
    if (fd < 0) return -1;
    sendText(fd, head);
    const int status = answerStatus(fd);
    close(fd);
    return status;
}

int httpPortOf(const std::string &output) {
    std::smatch m;
    return std::regex_search(output, m, std::regex(R"(HTTP on [0-9.]+:(\d+))")) ? std::stoi(m[1]) : 0;
}

std::string getStatus(const std::string &host) {
    return "GET /api/registers?start=0&count=1 HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

class HttpAbuse : public Gateway {
protected:
    int httpPort = 0;

    std::string httpSection(const std::string &extra = "") {
        dir.write("token", std::string(kToken) + "\n");
        chmod(dir.file("token").c_str(), 0600);
        return "[HTTP SERVER]\nEnabled : Y\nPort : 0\nToken File : " + dir.file("token") + "\n" + extra;
    }

    void startHttp(const std::string &cfg) {
        start(cfg);
        httpPort = httpPortOf(gw.output());
        ASSERT_GT(httpPort, 0) << gw.output();
    }

    int good(const char *src = "127.0.0.1") { return statusOf(httpPort, getStatus("127.0.0.1"), src); }
};

// Runs of connections that send a request line and a header, then close:
// more at once than the server takes. It answers again by itself.
TEST_F(HttpAbuse, AnswersAgainAfterBurstsOfHalfSentRequests) {
    startHttp(database(false) + httpSection());
    const std::string half = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int run = 0; run < 3; ++run) {
        std::vector<int> fds;
        for (int i = 0; i < 200; ++i) {
            int fd = connectLocal(httpPort);
            ASSERT_GE(fd, 0) << "run " << run << ", connection " << i;
            sendText(fd, half);
            fds.push_back(fd);
        }
        for (int fd : fds) close(fd);
    }
    EXPECT_TRUE(eventually([&] { return good() == 200; }, Ms(3000))) << gw.output();
    EXPECT_TRUE(gw.running());
}

// Out of descriptors, with connections open and with none: the listener
// waits without spinning the loop, and takes the waiting client once
// descriptors are free again.
TEST_F(HttpAbuse, OutOfDescriptorsNeitherSpinsNorStopsHttpForGood) {
    startHttp(database(false) + httpSection());
    for (int open : {0, 2}) {
        DescriptorLimit tight(gw.pid(), lowestFreeDescriptor(gw.pid()) + open);
        ASSERT_TRUE(tight.ok());
        std::vector<int> held;
        for (int i = 0; i < open; ++i) held.push_back(connectLocal(httpPort));
        int waiting = connectLocal(httpPort);  // no descriptor is left for it
        ASSERT_GE(waiting, 0);
        const long before = cpuMs(gw.pid());
        struct timespec pause {
            0, 500000000
        };
        nanosleep(&pause, nullptr);  // a spinning loop would burn this half second
        EXPECT_LT(cpuMs(gw.pid()) - before, 200) << "CPU ms while out of descriptors, " << open << " open";
        ASSERT_TRUE(tight.restore());
        for (int fd : held) close(fd);
        sendText(waiting, getStatus("127.0.0.1"));
        EXPECT_EQ(answerStatus(waiting), 200) << open << " open\n" << gw.output();
        close(waiting);
    }
}

// Slowloris: a head sent a line at a time and a body a byte at a time are
// cut at Request Timeout from their start; one address holds Clients Per
// Address connections at most, and a new request from it takes the place of
// its slowest one, so neither it nor another address is kept out.
TEST_F(HttpAbuse, SlowRequestsAreCutAndOneAddressCannotCrowdOthersOut) {
    startHttp(database(false) + httpSection("Request Timeout : 2\nClients Per Address : 4\n"));
    const auto t0 = Clock::now();
    auto elapsedMs = [&] { return std::chrono::duration_cast<Ms>(Clock::now() - t0).count(); };

    std::vector<int> crowd;
    for (int i = 0; i < 20; ++i) {
        int fd = connectFrom("127.0.0.1", httpPort);
        ASSERT_GE(fd, 0) << i;
        sendText(fd, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        crowd.push_back(fd);
    }
    int refused = 0;
    for (size_t i = 4; i < crowd.size(); ++i) refused += closedByPeer(crowd[i], Ms(1000));
    EXPECT_EQ(refused, 16) << "the address's connections past the fourth are closed at once";

    struct Trickler {
        const char *what;
        int fd;
        std::string more;  // sent a piece at a time
        long closedMs = -1;
    };
    Trickler trick[] = {
        {"head", connectFrom("127.0.0.3", httpPort), "X-Slow: 1\r\n"},
        {"body", connectFrom("127.0.0.4", httpPort), "1"},
    };
    sendText(trick[0].fd, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    sendText(trick[1].fd, "PUT /api/registers/5 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              std::string(kToken) +
                              "\r\nContent-Type: application/json\r\nContent-Length: 4000\r\n\r\n[");
    int sameAddress = 0, otherAddress = 0;
    while (elapsedMs() < 5000 && (trick[0].closedMs < 0 || trick[1].closedMs < 0)) {
        for (Trickler &t : trick) {
            if (t.closedMs >= 0) continue;
            if (closedByPeer(t.fd, Ms(150)))
                t.closedMs = elapsedMs();
            else
                sendText(t.fd, t.more);
        }
        if (sameAddress == 0 && elapsedMs() > 1200) {
            sameAddress = good("127.0.0.1");
            otherAddress = good("127.0.0.2");
        }
    }
    for (const Trickler &t : trick) {
        EXPECT_GE(t.closedMs, 0) << t.what << " trickled for 5 s without being cut";
        EXPECT_LT(t.closedMs, 3500) << t.what;
        close(t.fd);
    }
    EXPECT_EQ(sameAddress, 200) << "a request from the crowding address";
    EXPECT_EQ(otherAddress, 200) << "a request from another address";
    for (int fd : crowd) close(fd);
    EXPECT_EQ(good(), 200);
}

// A DNS-rebinding page sends its own name as Host: only addresses,
// localhost, this host's name and Host Names are answered.
TEST_F(HttpAbuse, AnswersOnlyItsOwnNamesAndAddresses) {
    startHttp(database(false) + httpSection("Host Names : gw.plant.example, Other-Name\n"));
    const std::string port = std::to_string(httpPort);
    char self[256] = "";
    gethostname(self, sizeof self - 1);
    struct Case {
        std::string host;
        int status;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:" + port, 200},
        {"127.0.0.1", 200},
        {"localhost:" + port, 200},
        {"LocalHost.", 200},
        {"[::1]:" + port, 200},
        {"192.168.7.7:" + port, 200},  // an address cannot be rebound
        {"gw.plant.example:" + port, 200},
        {"GW.Plant.Example.", 200},
        {"other-name", 200},
        {std::string(self) + ":" + port, 200},
        {"rebind.attacker.example:" + port, 421},
        {"127.0.0.1.nip.io", 421},
        {"plant.example", 421},
        {"localhost.attacker.example", 421},
        {"127.0.0.1:80x", 421},
        {"[::1", 421},
        {"", 421},
    };
    for (const Case &c : cases) EXPECT_EQ(statusOf(httpPort, getStatus(c.host)), c.status) << "Host: " << c.host;
    EXPECT_EQ(statusOf(httpPort, "GET /api/status HTTP/1.0\r\n\r\n"), 200) << "HTTP/1.0 without a Host";
    EXPECT_EQ(
        statusOf(httpPort, "PUT /api/registers/0 HTTP/1.1\r\nHost: rebind.attacker.example\r\nAuthorization: Bearer " +
                               std::string(kToken) + "\r\nContent-Length: 3\r\n\r\n[1]"),
        421);

    // Host Names : any answers every name; a name that is none is refused.
    Child open;
    dir.write("any.cfg", database(false) + httpSection("Host Names : any\n"));
    ASSERT_TRUE(open.start({kGateway, dir.file("any.cfg")}));
    ASSERT_TRUE(open.waitFor("mbgateway: running", Ms(10000))) << open.output();
    EXPECT_EQ(statusOf(httpPortOf(open.output()), getStatus("rebind.attacker.example")), 200);
    open.stop(SIGTERM, Ms(5000));
    dir.write("bad.cfg", database(false) + httpSection("Host Names : good.example bad_name\n"));
    std::string out;
    run({kGateway, "--check", dir.file("bad.cfg")}, out);
    EXPECT_NE(out.find("\"bad_name\" is not a host name"), std::string::npos) << out;
}

}  // namespace
