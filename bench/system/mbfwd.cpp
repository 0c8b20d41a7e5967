// A TCP-to-RTU forwarder written the way an integrator would with
// libmodbus: a select() server that takes each request off its connection,
// sends its PDU through one RTU context and waits for the answer before it
// reads the next request from anyone. Every client waits behind the one
// being served. Listens on 127.0.0.1 at a free port and prints "port N".
//
//   mbfwd --device D [--timeout-ms 1000] [--rts-delay-us U]
//   --rts-delay-us: drive RTS around each request and wait U us before and
//   after sending, the waits a half-duplex line needs (default: none)
#include <modbus.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common.hpp"
#include "modbus_select.hpp"

namespace {

volatile sig_atomic_t g_stop = 0;
extern "C" void onStop(int) { g_stop = 1; }

// One request from a TCP client through the line; the answer (or
// exception 0x0B when the device is silent) goes back under its header.
void forward(modbus_t *rtu, int fd, const uint8_t *query, int len) {
    // query: MBAP (7 bytes, unit id last) then the PDU.
    uint8_t raw[MODBUS_RTU_MAX_ADU_LENGTH];
    int pduLen = len - 7;
    if (pduLen < 1 || pduLen + 1 > static_cast<int>(sizeof raw) - 2) return;
    raw[0] = query[6];
    std::memcpy(raw + 1, query + 7, static_cast<size_t>(pduLen));
    modbus_set_slave(rtu, query[6]);
    uint8_t rsp[MODBUS_RTU_MAX_ADU_LENGTH];
    int got = -1;
    if (modbus_send_raw_request(rtu, raw, pduLen + 1) > 0) got = modbus_receive_confirmation(rtu, rsp);
    uint8_t out[MODBUS_TCP_MAX_ADU_LENGTH];
    std::memcpy(out, query, 6);
    out[6] = query[6];
    int outPdu;
    if (got > 3) {
        outPdu = got - 3;  // less the address and the CRC
        std::memcpy(out + 7, rsp + 1, static_cast<size_t>(outPdu));
    } else {
        out[7] = static_cast<uint8_t>(query[7] | 0x80);
        out[8] = 0x0B;
        outPdu = 2;
    }
    out[4] = static_cast<uint8_t>((outPdu + 1) >> 8);
    out[5] = static_cast<uint8_t>(outPdu + 1);
    send(fd, out, static_cast<size_t>(7 + outPdu), MSG_NOSIGNAL);
}

void serve(modbus_t *tcp, modbus_t *rtu, int listener) {
    mbb::serveSelect(tcp, listener, g_stop, true,
                     [&](int fd, const uint8_t *query, int length) { forward(rtu, fd, query, length); });
}

}  // namespace

int main(int argc, char **argv) {
    mbb::Args a(argc, argv);
    const char *device = a.get("--device");
    if (!device) {
        std::fprintf(stderr, "usage: mbfwd --device D [--timeout-ms 1000] [--rts-delay-us U]\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int port = 0;
    int listener = mbb::listenAny("mbfwd", port);
    modbus_t *tcp = modbus_new_tcp("127.0.0.1", port);
    modbus_t *rtu = modbus_new_rtu(device, 115200, 'N', 8, 1);
    if (!tcp || !rtu) return 1;
    long ms = a.num("--timeout-ms", 1000);
    modbus_set_response_timeout(rtu, static_cast<uint32_t>(ms / 1000), static_cast<uint32_t>(ms % 1000) * 1000);
    if (modbus_connect(rtu) != 0) {
        std::fprintf(stderr, "mbfwd: %s: %s\n", device, modbus_strerror(errno));
        return 1;
    }
    long rts = a.num("--rts-delay-us", 0);
    if (rts > 0 && (modbus_rtu_set_rts(rtu, MODBUS_RTU_RTS_UP) != 0 ||
                    modbus_rtu_set_rts_delay(rtu, static_cast<int>(rts)) != 0)) {
        std::fprintf(stderr, "mbfwd: RTS: %s\n", modbus_strerror(errno));
        return 1;
    }
    mbb::announcePort(port);
    serve(tcp, rtu, listener);
    close(listener);
    modbus_close(rtu);
    modbus_free(rtu);
    modbus_free(tcp);
    return 0;
}
