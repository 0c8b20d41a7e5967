// The obvious host loop, for comparison with mbgateway's idle cost: every
// port is stepped once a millisecond whether or not anything happened.
//   mbsteploop --device D[,D...] --seconds S [--period-us 1000]
#include <time.h>

#include "common.hpp"
#include "mbserial.h"
#include "vornutil.h"

// Opens each listed device as a port numbered from 1, prints ready once they are all open, then
// steps them in turn from this one thread until the run time is over. Each pass hands the ports
// the measured time since the previous pass, so oversleeping and the time spent in the steps
// themselves are counted.
int main(int argc, char **argv) {
    mbb::Args a(argc, argv);
    std::vector<std::string> devices = mbb::splitList(a.get("--device"));
    int64_t runNs = static_cast<int64_t>(a.real("--seconds", 1) * 1e9);
    long periodUs = a.num("--period-us", 1000);
    if (devices.empty() || devices.size() > 32) {
        std::fprintf(stderr, "usage: mbsteploop --device D[,D...] --seconds S\n");
        return 2;
    }
    useSharedMemory = 0;
    if (MB_Open(1000) != 0) return 1;
    std::vector<MBPort> ports(devices.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        MBPort &p = ports[i];
        std::memset(&p, 0, sizeof p);
        MBP_InitConfig(&p);
        p.enabled = 'Y';
        p.baudIndex = 12;
        p.minRespDelay = 0;
        int n = static_cast<int>(i) + 1;
        spSetDevice(n, devices[i].c_str());
        if (MBP_OpenPort(&p, n) != 0) return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int64_t start = mbb::nowNs(), last = start;
    for (int64_t now = start; now - start < runNs; now = mbb::nowNs()) {
        // Whole microseconds, the remainder dropped: 1,060,700 ns gives 1060. The first pass gives
        // 0, as now and last both equal start.
        int32_t elapsed = static_cast<int32_t>((now - last) / 1000);
        last = now;
        for (MBPort &p : ports) ModbusRun(&p, elapsed);
        timespec ts{0, periodUs * 1000};
        nanosleep(&ts, nullptr);
    }
    for (MBPort &p : ports) MBP_ClosePort(&p);
    MB_Close();
    return 0;
}
