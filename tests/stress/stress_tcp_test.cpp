// TCP abuse against the real mbgateway: hundreds of clients at once, a
// thousand connects and disconnects, clients that trickle a request byte by
// byte, connections beyond the limit and a peer outside the allow-list. A
// good client is served throughout, and the gateway's memory stays put.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "stress.hpp"

using namespace stress;
using gwt::Ms;

namespace {

constexpr int kMaxClients = 256;
constexpr size_t kReplySize = 9 + 4;  // MBAP + FC + count + two registers

// Read holding registers 0..1 under transaction id tid.
std::array<uint8_t, 12> request(uint16_t tid) {
    return {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0, 0, 6, 1, 3, 0, 0, 0, 2};
}

bool answered(int fd, uint16_t tid, Ms timeout = Ms(5000)) {
    uint8_t r[kReplySize];
    if (!gwt::recvExact(fd, r, sizeof r, timeout)) return false;
    return r[0] == (tid >> 8) && r[1] == (tid & 0xFF) && r[7] == 3 && r[8] == 4;
}

bool ask(int fd, uint16_t tid) {
    const auto q = request(tid);
    return gwt::sendAll(fd, q.data(), q.size()) && answered(fd, tid);
}

// Closed at once by the gateway, without a byte of answer.
bool refused(int fd) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 3000) <= 0) return false;
    char c;
    ssize_t r = recv(fd, &c, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

int connectFrom(const char *source, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void closeAll(std::vector<int> &fds) {
    for (int fd : fds)
        if (fd >= 0) close(fd);
    fds.clear();
}

// One client asking over and over on one connection, timing each answer.
class GoodClient {
public:
    explicit GoodClient(int port) : fd_(gwt::connectLocal(port)) {
        thread_ = std::thread([this] { run(); });
    }
    ~GoodClient() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    long successes() const { return ok_; }
    long failures() const { return failed_; }
    long maxLatencyUs() const { return maxUs_; }

private:
    void run() {
        for (uint16_t tid = 1; !stop_ && ok_ + failed_ < 10000000; ++tid) {
            const auto t0 = gwt::Clock::now();
            if (fd_ < 0 || !ask(fd_, tid)) {
                ++failed_;
                return;  // a good client that is dropped is a failure enough
            }
            const long us = std::chrono::duration_cast<std::chrono::microseconds>(gwt::Clock::now() - t0).count();
            maxUs_ = std::max<long>(maxUs_, us);
            ++ok_;
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<long> ok_{0}, failed_{0}, maxUs_{0};
    std::thread thread_;
};

}  // namespace

TEST(TcpAbuse, GoodClientServedThroughoutRestRefusedMemoryKept) {
    gwt::TempDir dir;
    gwt::Child gw;
    const int port = startGateway(gw, dir,
                                  "[MODBUS DATABASE]\nRegisters : 100\nShared Memory : N\n"
                                  "[MODBUS TCP SERVER]\nEnabled : Y\nMaximum Clients : " +
                                      std::to_string(kMaxClients) + "\nAllow : 127.0.0.1/32\n");
    ASSERT_GT(port, 0) << gw.output();

    GoodClient good(port);
    ASSERT_TRUE(gwt::eventually([&] { return good.successes() >= 100 || good.failures() > 0; }));
    const long rssBefore = rssKiB(gw.pid());

    // 200 clients at once, three requests each, all in flight together.
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) fds.push_back(gwt::connectLocal(port));
    int concurrentOk = 0;
    for (uint16_t round = 0; round < 3; ++round) {
        for (int fd : fds) {
            const auto q = request(round);
            if (fd >= 0) gwt::sendAll(fd, q.data(), q.size());
        }
        for (int fd : fds) concurrentOk += fd >= 0 && answered(fd, round);
    }
    closeAll(fds);
    EXPECT_EQ(concurrentOk, 600);

    // 1000 connects and disconnects: bare, after a request, and reset.
    int churnFailed = 0;
    for (int i = 0; i < 1000; ++i) {
        int fd = gwt::connectLocal(port);
        if (fd < 0) {
            ++churnFailed;
            continue;
        }
        if (i % 2) {
            const auto q = request(static_cast<uint16_t>(i));
            gwt::sendAll(fd, q.data(), q.size());
        }
        if (i % 3 == 0) {
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(fd);
    }
    EXPECT_EQ(churnFailed, 0);

    // Twenty clients sending one byte every 100 ms: nothing is answered
    // before the request is whole, and each is answered once it is.
    for (int i = 0; i < 20; ++i) fds.push_back(gwt::connectLocal(port));
    const auto slowQ = request(0x5107);
    int early = 0, slowOk = 0;
    for (size_t b = 0; b < slowQ.size(); ++b) {
        for (int fd : fds)
            if (fd >= 0) gwt::sendAll(fd, &slowQ[b], 1);
        if (b + 1 == slowQ.size()) break;
        std::vector<pollfd> pf;
        for (int fd : fds) pf.push_back({fd, POLLIN, 0});
        // The 100 ms between bytes doubles as the window for a reply that
        // must not come.
        const auto until = gwt::Clock::now() + Ms(100);
        for (int k = 0; k < 50 && gwt::Clock::now() < until; ++k) {
            auto left = std::chrono::duration_cast<Ms>(until - gwt::Clock::now()).count();
            if (poll(pf.data(), pf.size(), static_cast<int>(std::max<long>(left, 1))) > 0) {
                for (auto &p : pf)
                    if (p.revents != 0) ++early, p.fd = -1;
            }
        }
    }
    for (int fd : fds) slowOk += fd >= 0 && answered(fd, 0x5107);
    closeAll(fds);
    EXPECT_EQ(early, 0);
    EXPECT_EQ(slowOk, 20);

    // Beyond the limit: the good client holds one place, so 255 more are
    // served and every later one is closed at once. The gateway may still
    // be reaping the clients above, so a few more refusals are allowed.
    int served = 0, beyond = 0;
    for (int i = 0; i < kMaxClients + 44; ++i) {
        int fd = gwt::connectLocal(port);
        fds.push_back(fd);
        if (fd < 0) continue;
        const auto q = request(static_cast<uint16_t>(i));
        gwt::sendAll(fd, q.data(), q.size());
        if (answered(fd, static_cast<uint16_t>(i), Ms(3000)))
            ++served;
        else
            beyond += refused(fd);
    }
    closeAll(fds);
    EXPECT_LE(served, kMaxClients - 1);
    EXPECT_GE(served, kMaxClients - 6);
    EXPECT_EQ(served + beyond, kMaxClients + 44);

    // A peer outside the allow-list is closed without an answer.
    int denied = 0;
    for (int i = 0; i < 10; ++i) {
        int fd = connectFrom("127.0.0.2", port);
        ASSERT_GE(fd, 0) << "127.0.0.2 not usable as a source address";
        const auto q = request(1);
        gwt::sendAll(fd, q.data(), q.size());
        denied += refused(fd);
        close(fd);
    }
    EXPECT_EQ(denied, 10);

    // The good client still goes on after the storm.
    const long okAtEnd = good.successes();
    EXPECT_TRUE(gwt::eventually([&] { return good.successes() >= okAtEnd + 100 || good.failures() > 0; }));
    good.stop();
    const long rssAfter = rssKiB(gw.pid());
    EXPECT_EQ(good.failures(), 0);
    EXPECT_LT(good.maxLatencyUs(), 1000000);
    EXPECT_GT(rssBefore, 0);
#ifndef __SANITIZE_THREAD__
    // Under ThreadSanitizer its shadow memory grows the resident size by itself.
    EXPECT_LE(rssAfter, rssBefore + rssBefore / 10);
#endif
    EXPECT_EQ(gw.stop(SIGTERM, Ms(5000)), 0) << gw.output();

    std::printf(
        "figures: good client %ld answers, %ld failures, max latency %.2f ms; "
        "concurrent %d/600, churn failures %d, slow %d/20 (early %d), beyond limit served %d "
        "refused %d, denied %d/10; VmRSS %ld -> %ld KiB\n",
        good.successes(), good.failures(), good.maxLatencyUs() / 1000.0, concurrentOk, churnFailed, slowOk, early,
        served, beyond, denied, rssBefore, rssAfter);
}
