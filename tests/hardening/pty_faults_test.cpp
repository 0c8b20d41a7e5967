// A device that vanishes and comes back, on real pseudo-terminals through the
// platform layer: the other end closes (reads fail, writes hang up), the port
// keeps stepping without a crash, and once the host opens it on the device
// again it serves as before. Noise bursts between frames on the same line.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "engine/frames.h"
#include "mbserial.h"
#include "support/pty.h"
#include "vornutil.h"

namespace {

using frames::Bytes;
using Clock = std::chrono::steady_clock;

constexpr int kPortNo = 9;
constexpr int kOwn = 0x11;

// The far end of a pty; the port opens the near end through spSetDevice.
struct FarEnd : testpty::Pty {
    void write(const Bytes &b) { ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
};

class VanishingDevice : public ::testing::Test {
protected:
    MBPort port{};
    FarEnd far;

    void SetUp() override {
        useSharedMemory = 0;
        ASSERT_EQ(MB_Open(1000), 0);
        MB_Zero();
        MBP_InitConfig(&port);
        port.enabled = 'Y';
        port.slaveId = kOwn;
        port.minRespDelay = port.rtsOn = port.rtsOff = 0;
        port.interMsgTimeout = 2000;
    }
    void TearDown() override {
        MBP_ClosePort(&port);
        spSetDevice(kPortNo, nullptr);
        MB_Close();
    }
    // The device appears (again) and the host opens the port on it.
    void attach() {
        ASSERT_TRUE(far.open());
        ASSERT_EQ(spSetDevice(kPortNo, far.name.c_str()), 0);
        ASSERT_EQ(MBP_OpenPort(&port, kPortNo), 0);
    }
    // Steps the port (500 us a step) while reading the far end, until n bytes
    // came or 5 s passed.
    Bytes run(size_t n) {
        Bytes got;
        unsigned char buf[600];
        for (auto end = Clock::now() + std::chrono::seconds(5); got.size() < n && Clock::now() < end;) {
            ModbusRun(&port, 500);
            ssize_t r = read(far.fd, buf, sizeof buf);
            if (r > 0) got.insert(got.end(), buf, buf + r);
            pollfd p{far.fd, POLLIN, 0};
            poll(&p, 1, 1);
        }
        return got;
    }
    static uint16_t taken() {
        uint16_t n = 0;
        spGetDMACount(kPortNo, &n);
        return n;
    }
    // Steps until the port has taken in `bytes` more than `before` and listens
    // again (or 5 s passed); true when nothing was sent back meanwhile.
    bool silent(uint16_t before, size_t bytes) {
        auto end = Clock::now() + std::chrono::seconds(5);
        int quiet = 0;
        while (quiet < 20 && Clock::now() < end) {
            ModbusRun(&port, 500);
            const bool allIn = static_cast<uint16_t>(taken() - before) >= bytes;
            quiet = allIn && port.state == 0 && MB_DataReady(kPortNo) <= 0 ? quiet + 1 : 0;
            pollfd p{far.fd, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) return false;
        }
        return quiet >= 20;
    }
    // Steps until done() or 2000 steps; each step first waits up to 1 ms for
    // input, so that the port's 500 us steps do not outrun the pty.
    template <class Done>
    void stepUntil(Done done) {
        for (int i = 0; i < 2000 && !done(); ++i) {
            pollfd p{spGetFd(kPortNo), POLLIN, 0};
            poll(&p, 1, 1);
            ModbusRun(&port, 500);
        }
    }
    void expectSlaveAnswers() {
        MB_SetWord(5, 0x4242);
        far.write(frames::rtu({kOwn, 3, 0, 5, 0, 1}));
        EXPECT_EQ(run(7), frames::rtu({kOwn, 3, 2, 0x42, 0x42}));
    }
    // The far end has gone: the port keeps stepping for a while.
    void stepVanished() {
        far.close();
        for (int i = 0; i < 2000; ++i) ModbusRun(&port, 1000);
    }
};

TEST_F(VanishingDevice, SlaveServesAgainOnceTheDeviceIsBack) {
    port.type = 1;
    attach();
    expectSlaveAnswers();
    stepVanished();
    EXPECT_TRUE(port.state == -1 || port.state == 0 || port.state == 1) << port.state;
    attach();
    expectSlaveAnswers();
}

TEST_F(VanishingDevice, MasterRecordsTimeoutsAndPollsAgainOnceTheDeviceIsBack) {
    port.type = 0;
    port.respTimeout = 20;
    port.retryCount = 0;
    port.errDelay = 0;
    MBP_EmptyCommands(&port);
    port.cmds[0] = {1, 10, kOwn, 3, 0, 1, 0, 0, 0};
    port.cmdCount = 1;
    attach();
    const Bytes request = frames::rtu({kOwn, 3, 0, 0, 0, 1});
    EXPECT_EQ(run(request.size()), request);
    far.write(frames::rtu({kOwn, 3, 2, 0, 7}));
    stepUntil([] { return MB_GetWord(10) == 7; });
    EXPECT_EQ(MB_GetWord(10), 7);

    stepVanished();
    EXPECT_EQ(port.cmdErrList[0], 0xFFF5) << "no answer while the device is gone";

    MB_SetWord(10, 0);
    attach();
    // Reopening restarts the command; its request goes out on the new device.
    EXPECT_EQ(run(request.size()), request);
    far.write(frames::rtu({kOwn, 3, 2, 0, 9}));
    stepUntil([] { return MB_GetWord(10) == 9; });
    EXPECT_EQ(MB_GetWord(10), 9);
    EXPECT_EQ(port.cmdErrList[0], 0);
}

TEST_F(VanishingDevice, NoiseBurstsBetweenRequestsOnAPty) {
    port.type = 1;
    attach();
    uint32_t x = 7;
    for (int burst = 0; burst < 20; ++burst) {
        Bytes noise(1 + burst * 3);
        for (auto &c : noise) c = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 16);
        const uint16_t before = taken();
        far.write(noise);
        EXPECT_TRUE(silent(before, noise.size())) << "noise burst " << burst << " was answered";
        expectSlaveAnswers();
    }
}

}  // namespace
