// The TCP defaults come from the CPUs the gateway may run on: a gateway
// pinned to one CPU of a large machine must size itself as on a one-core
// device, not as on the machine.
#include <sched.h>

#include <string>
#include <vector>

#include "fixture.hpp"

namespace gwt {
namespace {

// The first n CPUs this test may run on, as a taskset list ("3,5"); empty
// when it may run on fewer.
std::string ownCpus(int n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return "";
    std::string list;
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        list += (taken++ ? "," : "") + std::to_string(cpu);
    }
    return taken == n ? list : "";
}

TEST_F(Gateway, TcpDefaultsFollowTheCpusItMayRunOn) {
    struct Case {
        int cpus;
        const char *line;
    } const cases[] = {
        {1, "(1 thread(s), busy poll up to 0 us)"},
        {2, "(1 thread(s), busy poll up to 50 us)"},
        {4, "(2 thread(s), busy poll up to 50 us)"},
    };
    dir.write("gateway.cfg", database(false) + tcp());
    for (const Case &c : cases) {
        std::string cpus = ownCpus(c.cpus);
        if (cpus.empty()) continue;  // a smaller machine: nothing to pin to
        Child pinned;
        ASSERT_TRUE(pinned.start({"taskset", "-c", cpus, kGateway, dir.file("gateway.cfg")}));
        ASSERT_TRUE(pinned.waitFor("mbgateway: running", Ms(10000))) << pinned.output();
        EXPECT_NE(pinned.output().find(c.line), std::string::npos) << "on CPUs " << cpus << ": " << pinned.output();
        EXPECT_EQ(pinned.stop(SIGTERM, Ms(5000)), 0);
    }
}

}  // namespace
}  // namespace gwt
