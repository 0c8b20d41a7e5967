// The optional libraries are mapped only once their feature is configured:
// a plain gateway (database and Modbus TCP) maps none of the three.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "proc.hpp"

using namespace gwt;

namespace {

// Each case starts a gateway with one extra configuration section, reads the process's memory map
// from /proc and looks for these names in it. The comparison runs both ways, so a library mapped
// without need fails a case just as a missing one does. The MQTT cases get a local port that the
// test holds but never listens on, so no broker is needed.
const std::vector<std::string> kOptional = {"libmicrohttpd.so", "libmosquitto.so", "libsystemd.so", "libprotobuf-c.so"};

// An unreadable file yields an empty string, not an error; the caller has to rule that out.
std::string maps(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A port that refuses: bound, never listening.
class RefusingPort {
public:
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back.
    // If a step fails, port_ stays 0.
    RefusingPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), len) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~RefusingPort() {
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

struct Feature {
    const char *name;
    // Used as a printf format, so a literal percent sign must be doubled.
    const char *section;  // what the configuration adds; %d: a refusing broker's port
    const char *mapped;   // the ones mapped, separated by blanks; "" when none
};

class LazyLibs : public Gateway, public ::testing::WithParamInterface<Feature> {};

TEST_P(LazyLibs, OnlyAConfiguredFeatureMapsItsLibrary) {
    RefusingPort broker;
    ASSERT_GT(broker.port(), 0);
    // snprintf cuts a longer section without an error.
    char section[256];
    std::snprintf(section, sizeof section, GetParam().section, broker.port());
    ASSERT_NO_FATAL_FAILURE(start(database(false) + tcp() + section));
    std::string m = maps(gw.pid());
    // Without this, an empty map would pass the cases that expect nothing.
    ASSERT_NE(m.find("libmbserial"), std::string::npos) << m;
    // The added blanks make only whole names match in the expected list, while the map search also
    // accepts a version suffix, as in libmosquitto.so.1.
    for (const std::string &lib : kOptional)
        EXPECT_EQ(m.find(lib) != std::string::npos,
                  (" " + std::string(GetParam().mapped) + " ").find(" " + lib + " ") != std::string::npos)
            << lib << " in\n"
            << m;
}

// libsystemd.so is in no expected list, so its absence is checked in every case.
INSTANTIATE_TEST_SUITE_P(Features, LazyLibs,
                         ::testing::Values(Feature{"Plain", "", ""},
                                           Feature{"Http", "[HTTP SERVER]\nEnabled : Y\nPort : 0\n",
                                                   "libmicrohttpd.so"},
                                           Feature{"HttpDisabled", "[HTTP SERVER]\nEnabled : N\nPort : 0\n", ""},
                                           Feature{"Mqtt",
                                                   "[MQTT]\nBroker : 127.0.0.1\nPort : %d\nBase Topic : gw\n"
                                                   "[MQTT PUBLISH]\nSTART\nx 10 u16\nEND\n",
                                                   "libmosquitto.so"},
                                           Feature{"Sparkplug",
                                                   "[MQTT]\nBroker : 127.0.0.1\nPort : %d\nPayload : sparkplug\n"
                                                   "Group Id : g\n[MQTT PUBLISH]\nSTART\nx 10 u16\nEND\n",
                                                   "libmosquitto.so libprotobuf-c.so"}),
                         [](const ::testing::TestParamInfo<Feature> &i) { return std::string(i.param.name); });

}  // namespace
