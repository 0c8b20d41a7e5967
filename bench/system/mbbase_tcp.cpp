// The libmodbus baseline over TCP, written the way libmodbus's own
// bandwidth servers are: "--one" serves a single connection with
// modbus_receive/modbus_reply; the default serves many through select().
// Listens on 127.0.0.1 at a free port and prints "port N". With --cycle K
// --requests N it notes when each request arrives and, after N requests,
// prints the spacing of every K-th one (one master poll cycle of K
// commands) and exits.
#include <modbus.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common.hpp"
#include "modbus_select.hpp"

namespace {

volatile sig_atomic_t g_stop = 0;
extern "C" void onStop(int) { g_stop = 1; }

// One connection after another, each served until it closes.
void serveOne(modbus_t *ctx, modbus_mapping_t *map, int listener) {
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!g_stop) {
        int s = modbus_tcp_accept(ctx, &listener);
        if (s < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (;;) {
            int rc = modbus_receive(ctx, query);
            if (rc > 0) {
                modbus_reply(ctx, query, rc, map);
            } else if (rc == -1) {
                break;  // closed by the client, or an error
            }
        }
        close(s);
    }
}

void serveMany(modbus_t *ctx, modbus_mapping_t *map, int listener, int cycle, long requests) {
    std::vector<int64_t> arrivals;
    arrivals.reserve(static_cast<size_t>(requests > 0 ? requests : 0));
    mbb::serveSelect(ctx, listener, g_stop, false, [&](int, const uint8_t *query, int length) {
        if (requests > 0) {
            arrivals.push_back(mbb::nowNs());
            if (static_cast<long>(arrivals.size()) >= requests) g_stop = 1;
        }
        modbus_reply(ctx, query, length, map);
    });
    if (cycle > 0 && static_cast<int>(arrivals.size()) > 3 * cycle) {
        mbb::Histogram h;
        // The first cycles still carry the start-up: skip two of them.
        for (size_t i = static_cast<size_t>(2 * cycle); i + static_cast<size_t>(cycle) < arrivals.size(); ++i)
            h.add(arrivals[i + static_cast<size_t>(cycle)] - arrivals[i]);
        mbb::printResult("cycle", static_cast<double>(arrivals.back() - arrivals.front()) / 1e9, 0, h);
    }
}

}  // namespace

int main(int argc, char **argv) {
    mbb::Args a(argc, argv);
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int port = 0;
    int listener = mbb::listenAny("mbbase_tcp", port);
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_mapping_t *map = modbus_mapping_new(10000, 10000, 10000, 10000);
    if (!ctx || !map) return 1;
    mbb::announcePort(port);
    if (a.flag("--one"))
        serveOne(ctx, map, listener);
    else
        serveMany(ctx, map, listener, static_cast<int>(a.num("--cycle", 0)), a.num("--requests", 0));
    close(listener);
    modbus_mapping_free(map);
    modbus_free(ctx);
    return 0;
}
