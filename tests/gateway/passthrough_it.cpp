// Pass-through writes (function 16 to register 11000) from several TCP
// clients on different workers and from a master on a serial slave port at
// once, against a gateway that has a pass-through handler installed. The
// pass-through block is one for all of them: the handler must see one call
// at a time, each with its own request.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>

#include <atomic>
#include <thread>

#include "fixture.hpp"
#include "vornutil.h"

namespace {

using namespace gwt;

constexpr uint16_t kPassThroughReg = 11000;

// Reads exactly n bytes from a non-blocking descriptor within the time.
bool readExact(int fd, uint8_t *p, size_t n, Ms timeout) {
    const auto end = Clock::now() + timeout;
    while (n > 0) {
        const auto left = std::chrono::duration_cast<Ms>(end - Clock::now()).count();
        if (left <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t r = read(fd, p, n);
        if (r <= 0) continue;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One write of value to the pass-through register over TCP; true when it is
// answered with the echo, false on an exception or no answer.
bool tcpPassThrough(int fd, uint16_t tid, uint16_t value) {
    const uint8_t rq[] = {
        uint8_t(tid >> 8),   uint8_t(tid),  0, 0, 0, 9, 1, 16, kPassThroughReg >> 8, kPassThroughReg & 0xFF, 0, 1, 2,
        uint8_t(value >> 8), uint8_t(value)};
    uint8_t rsp[12];
    if (!sendAll(fd, rq, sizeof rq) || !recvExact(fd, rsp, 8, Ms(3000))) return false;
    if (rsp[7] != 16) return recvExact(fd, rsp + 8, 1, Ms(3000)) && false;  // the exception code
    return recvExact(fd, rsp + 8, 4, Ms(3000)) && std::equal(rq + 8, rq + 12, rsp + 8) && rsp[0] == rq[0] &&
           rsp[1] == rq[1];
}

// The same over RTU on the serial line.
bool rtuPassThrough(int fd, uint16_t value) {
    std::vector<uint8_t> rq = {1, 16, kPassThroughReg >> 8, kPassThroughReg & 0xFF, 0,
                               1, 2,  uint8_t(value >> 8),  uint8_t(value)};
    const uint16_t crc = CRC16(rq.data(), static_cast<int>(rq.size()));
    rq.push_back(uint8_t(crc));
    rq.push_back(uint8_t(crc >> 8));
    if (write(fd, rq.data(), rq.size()) != static_cast<ssize_t>(rq.size())) return false;
    uint8_t rsp[8];
    if (!readExact(fd, rsp, 2, Ms(3000))) return false;
    if (rsp[1] != 16) return readExact(fd, rsp + 2, 3, Ms(3000)) && false;  // code and CRC of the exception
    return readExact(fd, rsp + 2, 6, Ms(3000)) && std::equal(rq.begin(), rq.begin() + 6, rsp) &&
           CRC16(rsp, 6) == (rsp[6] | rsp[7] << 8);
}

int openLine(const std::string &path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) != 0) return -1;
    cfmakeraw(&t);
    cfsetspeed(&t, B19200);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

class GatewayPassThrough : public Gateway {
protected:
    // The gateway with the checking handler loaded into it, through the
    // environment rather than a wrapper program, so that a tool that traces
    // children (valgrind) follows the gateway.
    void startWithHandler(const std::string &cfg) {
        const char *old = getenv("LD_PRELOAD");
        const std::string saved = old ? old : "";
        const std::string preload = saved.empty() ? MBS_PT_CHECKER : MBS_PT_CHECKER ":" + saved;
        setenv("LD_PRELOAD", preload.c_str(), 1);
        start(cfg);
        if (old)
            setenv("LD_PRELOAD", saved.c_str(), 1);
        else
            unsetenv("LD_PRELOAD");
    }
};

TEST_F(GatewayPassThrough, WritesFromEveryWorkerAndSerialPortReachTheHandlerOneAtATime) {
    Child socat;
    nullModem(socat);
    // Workers that do not poll spread their clients, one each.
    startWithHandler(database(false) +
                     "[MODBUS PORT 1]\nEnabled : Y\nType : S\nBaud Rate : 192\nInternal Slave ID : 1\n"
                     "Minimum Response Delay : 0\nDevice : " +
                     dir.file("a") + "\n" + tcp("Threads : 2\nIdle Timeout : 0\nBusy Poll : 0\n"));
    {
        const int fd = connectLocal(tcpPort);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(tcpPassThrough(fd, 1, 7)) << "the handler is not installed\n" << gw.output();
        close(fd);
    }

    constexpr int kTcpClients = 2, kTcpWrites = 1000, kSerialWrites = 200;
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    for (int k = 0; k < kTcpClients; ++k) {
        clients.emplace_back([&, k] {
            const int fd = connectLocal(tcpPort);
            for (int i = 0; i < kTcpWrites; ++i) {
                if (fd < 0 || !tcpPassThrough(fd, uint16_t(i), uint16_t(10000 * (k + 1) + i))) ++refused;
            }
            if (fd >= 0) close(fd);
        });
    }
    clients.emplace_back([&] {
        const int fd = openLine(dir.file("b"));
        for (int i = 0; i < kSerialWrites; ++i) {
            if (fd < 0 || !rtuPassThrough(fd, uint16_t(40000 + i))) ++refused;
        }
        if (fd >= 0) close(fd);
    });
    for (auto &t : clients) t.join();
    gw.drain();
    EXPECT_EQ(refused.load(), 0) << gw.output();
    EXPECT_EQ(gw.output().find("pt_checker: refused"), std::string::npos) << gw.output();
}

}  // namespace
