// The libmodbus baseline on a serial line: an RTU server for slave 1 on
// --device. With --cycle K --requests N it notes when each request arrives
// and, after N requests, prints the spacing of every K-th one (one master
// poll cycle of K commands) and exits. With --mark-addr A it notes only
// requests for start address A (one command of a master's table, while
// other requests share the line) until stopped, then prints their spacing
// and how many requests came in all between the first and the last; it
// ends --seconds S after the first marked request (it must be on the line).
#include <modbus.h>
#include <signal.h>

#include <cerrno>

#include "common.hpp"

namespace {
volatile sig_atomic_t g_stop = 0;
extern "C" void onStop(int) { g_stop = 1; }
}  // namespace

int main(int argc, char **argv) {
    mbb::Args a(argc, argv);
    const char *device = a.get("--device");
    if (!device) {
        std::fprintf(stderr, "usage: mbbase_rtu --device D [--cycle K --requests N | --mark-addr A --seconds S]\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    int cycle = static_cast<int>(a.num("--cycle", 0));
    long requests = a.num("--requests", 0);
    long mark = a.num("--mark-addr", -1);
    int64_t markNs = static_cast<int64_t>(a.real("--seconds", 0) * 1e9);
    uint64_t seen = 0;     // requests since the first marked one
    uint64_t between = 0;  // of those, up to the last marked one
    modbus_t *ctx = modbus_new_rtu(device, 115200, 'N', 8, 1);
    modbus_mapping_t *map = modbus_mapping_new(10000, 10000, 10000, 10000);
    if (!ctx || !map) return 1;
    for (int i = 0; i < 10000; ++i) map->tab_registers[i] = mbb::seedValue(i);
    modbus_set_slave(ctx, 1);
    if (modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "mbbase_rtu: %s: %s\n", device, modbus_strerror(errno));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<int64_t> arrivals;
    arrivals.reserve(static_cast<size_t>(requests > 0 ? requests : 0));
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!g_stop && (requests == 0 || static_cast<long>(arrivals.size()) < requests)) {
        int rc = modbus_receive(ctx, query);
        if (rc > 0) {
            bool marked = rc >= 4 && ((query[2] << 8) | query[3]) == mark;
            if (mark >= 0 && !arrivals.empty()) ++seen;
            if (marked) {
                arrivals.push_back(mbb::nowNs());
                between = seen;
                if (markNs > 0 && arrivals.back() - arrivals.front() >= markNs) g_stop = 1;
            }
            if (requests > 0 && mark < 0) arrivals.push_back(mbb::nowNs());
            modbus_reply(ctx, query, rc, map);
        }
    }
    if (cycle > 0 && static_cast<int>(arrivals.size()) > cycle) {
        mbb::Histogram h;
        // The first cycles still carry the start-up: skip two of them.
        for (size_t i = static_cast<size_t>(2 * cycle); i + static_cast<size_t>(cycle) < arrivals.size(); ++i)
            h.add(arrivals[i + static_cast<size_t>(cycle)] - arrivals[i]);
        double secs = static_cast<double>(arrivals.back() - arrivals.front()) / 1e9;
        mbb::printResult("cycle", secs, 0, h);
    }
    if (mark >= 0 && arrivals.size() > 3) {
        mbb::Histogram h;
        for (size_t i = 0; i + 1 < arrivals.size(); ++i) h.add(arrivals[i + 1] - arrivals[i]);
        double secs = static_cast<double>(arrivals.back() - arrivals.front()) / 1e9;
        mbb::printResult("cycle", secs, 0, h);
        std::printf("{\"what\":\"share\",\"cycles\":%zu,\"requests\":%llu}\n", arrivals.size() - 1,
                    static_cast<unsigned long long>(between));
        std::fflush(stdout);
    }
    modbus_close(ctx);
    modbus_mapping_free(map);
    modbus_free(ctx);
    return 0;
}
