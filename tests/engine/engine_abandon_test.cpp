// A transmission the engine gave up on must never reach the line later. The
// port runs on a pty through the real platform layer; a stalled line (CTS
// held off, an adapter that stopped) is played by the system-call table:
// either the kernel refuses every write (the frame waits in the port's
// backlog) or it takes the frame and holds it in its output queue. When the
// line frees, whatever is still held goes out ahead of anything new.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <tuple>
#include <utility>

#include "comm/pty.h"
#include "engine/frames.h"
#include "mbserial.h"
#include "vornutil.h"

namespace {

using frames::Bytes;
using frames::onWire;
using frames::rtu;

constexpr int kPort = 9;
constexpr int kNode = 0x11;

enum class Stall { Refused, HeldByKernel };

struct StalledLine {
    int fd = -1;
    bool held = false;
    Stall mode = Stall::Refused;
    Bytes kernelQueue;  // taken by the "driver", not yet on the line
    vu_syscalls real{};
};
StalledLine g_line;

ssize_t stalledWrite(int fd, const void *buf, size_t n) {
    if (fd != g_line.fd) return g_line.real.write(fd, buf, n);
    if (g_line.held && g_line.mode == Stall::Refused) {
        errno = EAGAIN;
        return -1;
    }
    if (g_line.held) {
        auto *b = static_cast<const unsigned char *>(buf);
        g_line.kernelQueue.insert(g_line.kernelQueue.end(), b, b + n);
        return static_cast<ssize_t>(n);
    }
    // The line is free again: the driver sends what it held first.
    if (!g_line.kernelQueue.empty()) {
        g_line.real.write(fd, g_line.kernelQueue.data(), g_line.kernelQueue.size());
        g_line.kernelQueue.clear();
    }
    return g_line.real.write(fd, buf, n);
}

int stalledIoctl(int fd, unsigned long request, void *arg) {
    if (fd == g_line.fd && request == TIOCOUTQ) {
        *static_cast<int *>(arg) = static_cast<int>(g_line.kernelQueue.size());
        return 0;
    }
    return g_line.real.ioctl(fd, request, arg);
}

int stalledTcflush(int fd, int queue) {
    if (fd == g_line.fd && (queue == TCOFLUSH || queue == TCIOFLUSH)) g_line.kernelQueue.clear();
    return g_line.real.tcflush(fd, queue);
}

using Param = std::tuple<int, Stall>;

std::string paramName(const ::testing::TestParamInfo<Param> &info) {
    return std::string(std::get<0>(info.param) == 0 ? "RTU" : "ASCII") +
           (std::get<1>(info.param) == Stall::Refused ? "_WriteRefused" : "_HeldByKernel");
}

class AbandonedTransmission : public ::testing::TestWithParam<Param> {
protected:
    MBPort port{};
    commtest::Pty pty;

    int protocol() const { return std::get<0>(GetParam()); }
    Bytes wire(const Bytes &rtuFrame) const { return onWire(protocol(), rtuFrame); }

    void SetUp() override {
        useSharedMemory = 0;
        ASSERT_EQ(MB_Open(100), 0);
        MB_Zero();
        MBP_InitConfig(&port);
        port.enabled = 'Y';
        port.protocol = static_cast<int16_t>(protocol());
        port.minRespDelay = port.rtsOn = port.rtsOff = 0;
        port.interMsgTimeout = 1000;
        port.useCts = 'N';
    }
    void TearDown() override {
        vuSetSyscalls(nullptr);
        pty.close();
        MB_Close();
    }

    // Opens the port on a pty with the stall in the system-call table.
    void open() {
        ASSERT_TRUE(pty.open(kPort));
        g_line = {};
        g_line.real = *vuGetSyscalls();
        g_line.mode = std::get<1>(GetParam());
        vu_syscalls t{};
        t.write = stalledWrite;
        t.ioctl = stalledIoctl;
        t.tcflush = stalledTcflush;
        vuSetSyscalls(&t);
        ASSERT_EQ(MBP_OpenPort(&port, kPort), 0);
        g_line.fd = spGetFd(kPort);
    }

    // What reached the far end so far, waiting up to 1 ms for it.
    Bytes lineBytes() {
        Bytes got;
        pollfd p{pty.master(), POLLIN, 0};
        if (poll(&p, 1, 1) <= 0) return got;
        unsigned char buf[512];
        for (ssize_t r; (r = read(pty.master(), buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + r);
        return got;
    }
    void farEndSends(const Bytes &b) {
        ASSERT_EQ(write(pty.master(), b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
};

// Command 0 times out in the stalled transmission; command 1 then goes out
// on a free line to the same slave, which answers every request it hears.
TEST_P(AbandonedTransmission, MasterDropsTheFrameItGaveUpOn) {
    port.type = 0;
    port.respTimeout = 2000;
    port.retryCount = 0;
    port.errDelay = 0;
    port.minCmdDelay = 0;
    MBP_EmptyCommands(&port);
    port.cmds[0] = {1, 10, kNode, 3, 0, 2, 0, 0, 0};
    port.cmds[1] = {1, 20, kNode, 3, 40, 2, 0, 0, 0};
    port.cmdCount = 2;
    open();
    const Bytes request0 = wire(rtu({kNode, 3, 0, 0, 0, 2}));
    const Bytes request1 = wire(rtu({kNode, 3, 0, 40, 0, 2}));
    const Bytes answer0 = wire(rtu({kNode, 3, 4, 0xAA, 0xAA, 0xBB, 0xBB}));
    const Bytes answer1 = wire(rtu({kNode, 3, 4, 0x00, 0x01, 0x00, 0x02}));

    g_line.held = true;
    for (int s = 0; s < 20 && port.cmdErrList[0] != 0xFFFE; ++s) ModbusRun(&port, 1'000'000);
    ASSERT_EQ(port.cmdErrList[0], 0xFFFE) << "command 0 gives up on the transmit limit";
    ASSERT_EQ(port.curCmd, 1);
    g_line.held = false;

    // The far end answers each request as it completes, like a slave.
    Bytes heard, pending;
    for (int i = 0; i < 5000 && !(port.curCmd == 1 && port.state == 7); ++i) {
        ModbusRun(&port, 100);
        const Bytes got = lineBytes();
        heard.insert(heard.end(), got.begin(), got.end());
        pending.insert(pending.end(), got.begin(), got.end());
        for (const auto &[rq, answer] : {std::pair{request0, answer0}, std::pair{request1, answer1}}) {
            if (pending.size() >= rq.size() && std::equal(rq.begin(), rq.end(), pending.begin())) {
                pending.erase(pending.begin(), pending.begin() + static_cast<long>(rq.size()));
                farEndSends(answer);
            }
        }
    }
    ASSERT_EQ(port.state, 7) << "command 1's turn did not end";
    EXPECT_EQ(commtest::toHex(heard), commtest::toHex(request1)) << "only command 1's request reaches the line";
    EXPECT_EQ(port.cmdErrList[1], 0);
    EXPECT_EQ(MB_GetWord(20), 1);
    EXPECT_EQ(MB_GetWord(21), 2);
    EXPECT_EQ(MB_GetWord(10), 0) << "command 0 never got an answer";
}

// The slave gives up on a response it could not send; the master's next
// request gets its own answer and nothing else.
TEST_P(AbandonedTransmission, SlaveDropsTheResponseItGaveUpOn) {
    port.type = 1;
    port.slaveId = kNode;
    MB_SetWord(5, 0x0505);
    MB_SetWord(6, 0x0606);
    open();
    const Bytes answerA = wire(rtu({kNode, 3, 2, 0x05, 0x05}));
    const Bytes answerB = wire(rtu({kNode, 3, 2, 0x06, 0x06}));

    g_line.held = true;
    farEndSends(wire(rtu({kNode, 3, 0, 5, 0, 1})));
    for (int i = 0; i < 5000 && !(port.state == 2000 && port.comState == 5); ++i) {
        ModbusRun(&port, 100);
        pollfd p{spGetFd(kPort), POLLIN, 0};
        if (port.state == 0) poll(&p, 1, 1);
    }
    ASSERT_EQ(port.comState, 5) << "the response was not handed over";
    for (int s = 0; s < 10 && port.state != -1; ++s) ModbusRun(&port, 1'000'000);
    ASSERT_EQ(port.curErr, -2) << "the slave gives up on the transmit limit";
    g_line.held = false;

    farEndSends(wire(rtu({kNode, 3, 0, 6, 0, 1})));
    Bytes heard;
    for (int i = 0; i < 5000 && heard.size() < answerB.size(); ++i) {
        ModbusRun(&port, 100);
        const Bytes got = lineBytes();
        heard.insert(heard.end(), got.begin(), got.end());
    }
    EXPECT_EQ(commtest::toHex(heard), commtest::toHex(answerB))
        << "answer to the abandoned request: " << commtest::toHex(answerA);
}

INSTANTIATE_TEST_SUITE_P(Stalls, AbandonedTransmission,
                         ::testing::Combine(::testing::Values(0, 1),
                                            ::testing::Values(Stall::Refused, Stall::HeldByKernel)),
                         paramName);

}  // namespace
