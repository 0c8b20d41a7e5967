// The gateway out of file descriptors: the listener stays readable while
// nothing can be accepted, which must neither spin the run loop nor leave
// clients waiting without an answer.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "proc.hpp"

using namespace gwt;

namespace {

TEST_F(Gateway, OutOfDescriptorsRefusesClientsWithoutSpinningAndRecovers) {
    start(database(false) + tcp("Maximum Clients : 50\n"));
    int a = connectLocal(tcpPort);
    ASSERT_TRUE(served(a, 1));
    // Room for one more descriptor: the next client after it cannot be
    // accepted (descriptors inherited above the limit stay open).
    DescriptorLimit tight(gw.pid(), lowestFreeDescriptor(gw.pid()) + 1);
    ASSERT_TRUE(tight.ok());
    std::vector<int> held;
    int c = -1;
    for (uint16_t tid = 10; tid < 20 && c < 0; ++tid) {
        int fd = connectLocal(tcpPort);
        if (served(fd, tid))
            held.push_back(fd);
        else
            c = fd;
    }
    ASSERT_GE(c, 0) << "every client was accepted\n" << gw.output();
    EXPECT_TRUE(closedByPeer(c, Ms(3000))) << "a client that cannot be accepted is refused\n" << gw.output();

    long before = cpuMs(gw.pid());
    int d = connectLocal(tcpPort);
    EXPECT_TRUE(closedByPeer(d, Ms(3000))) << gw.output();
    struct timespec pause {
        1, 0
    };
    nanosleep(&pause, nullptr);  // a spinning loop would burn this whole second
    long spent = cpuMs(gw.pid()) - before;
    EXPECT_LT(spent, 500) << "CPU ms while out of descriptors";
    EXPECT_TRUE(served(a, 3)) << "connected clients are still served\n" << gw.output();
    gw.drain();
    const std::string &out = gw.output();
    size_t first = out.find("out of file descriptors");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find("out of file descriptors", first + 1), std::string::npos) << "logged once:\n" << out;

    for (int fd : held) close(fd);
    close(c);
    close(d);
    int e = -1;
    EXPECT_TRUE(eventually([&] {
        if (e >= 0) close(e);
        e = connectLocal(tcpPort);
        return served(e, 4);
    }));
    // At least the two above: a reconnect that came before the gateway had
    // closed what the test let go is refused too.
    ASSERT_TRUE(gw.waitFor("file descriptors available again; ", Ms(3000))) << gw.output();
    std::smatch m;
    const std::string &log = gw.output();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("available again; (\\d+) client\\(s\\) refused meanwhile")))
        << log;
    EXPECT_GE(std::stoi(m[1]), 2) << log;
    close(a);
    close(e);
    EXPECT_EQ(gw.stop(SIGTERM, Ms(5000)), 0);
}

}  // namespace
