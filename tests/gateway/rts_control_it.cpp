// RTS Control over socat pty pairs, with RTS as the gateway drives it
// recorded by a preloaded ioctl: Y raises RTS around every frame of a slave
// port's answers and a master port's routed requests and waits RTS On and
// RTS Off; N never touches RTS and waits neither.
#include <chrono>
#include <fstream>

#include "fixture.hpp"

namespace {

using namespace gwt;

constexpr int kRtsMs = 50;  // RTS On and RTS Off each

struct RtsEdge {
    char what;  // 'U' raised, 'D' dropped
    int64_t us;
};

std::vector<RtsEdge> edges(const std::string &path) {
    std::vector<RtsEdge> out;
    std::ifstream in(path);
    RtsEdge e{};
    while (in >> e.what >> e.us) out.push_back(e);
    return out;
}

class GatewayRtsControl : public GatewayWithDevices, public ::testing::WithParamInterface<bool> {
protected:
    bool keyed() const { return GetParam(); }
    std::string rtsKeys() const {
        return "RTS On : " + std::to_string(kRtsMs) + "\nRTS Off : " + std::to_string(kRtsMs) +
               "\nRTS Control : " + (keyed() ? "Y" : "N") + "\n";
    }
    void startSpied(const std::string &cfg, const std::string &log) {
        setenv("MBS_RTS_LOG", log.c_str(), 1);
        setenv("LD_PRELOAD", MBS_RTS_SPY, 1);
        start(cfg);
        unsetenv("LD_PRELOAD");
        unsetenv("MBS_RTS_LOG");
    }
};

INSTANTIATE_TEST_SUITE_P(RtsControl, GatewayRtsControl, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Y" : "N"; });

TEST_P(GatewayRtsControl, RoutedRequestsAndSlaveAnswers) {
    line(0, "rtu", "1");  // the routed device on m0 <-> d0
    Child slaveLine;
    nullModem(slaveLine, "s", "c");  // our slave port on s, mbpoll on c
    const std::string log = dir.file("rts.log");
    startSpied(database(false) + tcp("Route : 1 1\n") + "[MODBUS PORT 1]\nEnabled : Y\nDevice : " + dir.file("m0") +
                   "\nType : M\nBaud Rate : 19200\nResponse Timeout : 1000\n" + rtsKeys() +
                   "[MODBUS PORT 2]\nEnabled : Y\nDevice : " + dir.file("s") +
                   "\nType : S\nBaud Rate : 19200\nInternal Slave ID : 1\nMinimum Response Delay : 0\n" + rtsKeys(),
               log);

    const int fd = connectLocal(tcpPort);
    ASSERT_GE(fd, 0);
    std::vector<int64_t> trips;
    for (uint16_t tid = 1; tid <= 3; ++tid) {
        auto req = mbapFrame(tid, 1, {3, 0, 10, 0, 2});
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(sendAll(fd, req.data(), req.size()));
        auto a = mbapAnswer(fd);
        trips.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
        ASSERT_EQ(a.size(), 13u) << "routed answer " << tid;
        EXPECT_EQ((a[9] << 8 | a[10]), 110);
    }
    close(fd);
    const size_t masterEdges = edges(log).size();
    std::string out;
    run({"mbpoll", "-m", "rtu", "-b", "19200", "-P", "none", "-a", "1", "-0", "-1", "-t", "4", "-r", "0", "-c", "2",
         dir.file("c")},
        out);
    EXPECT_EQ(mbpollValues(out).size(), 2u) << out;

    // The slave drops RTS RTS Off after its answer, which mbpoll already has.
    auto held = [&] {
        const std::vector<RtsEdge> e = edges(log);
        std::vector<int64_t> out;
        for (size_t i = 0; i + 1 < e.size(); ++i)
            if (e[i].what == 'U' && e[i + 1].what == 'D') out.push_back(e[i + 1].us - e[i].us);
        return out;
    };
    if (keyed()) eventually([&] { return held().size() >= 4; }, Ms(3000));
    const std::vector<RtsEdge> e = edges(log);
    const int64_t fastest = *std::min_element(trips.begin(), trips.end());
    if (!keyed()) {
        EXPECT_TRUE(e.empty()) << e.size() << " RTS changes";
        EXPECT_LT(fastest, 2 * kRtsMs * 1000) << "a routed round trip waits for no RTS";
        return;
    }
    // Each frame: RTS up, and down again no sooner than RTS On and RTS Off
    // later; three routed requests, then the slave's answer.
    const std::vector<int64_t> frames = held();
    EXPECT_EQ(frames.size(), 4u);
    for (int64_t us : frames) EXPECT_GE(us, 2 * kRtsMs * 1000);
    EXPECT_GT(e.size(), masterEdges) << "the slave port's answer raised RTS too";
    EXPECT_GE(fastest, 2 * kRtsMs * 1000);
}

}  // namespace
