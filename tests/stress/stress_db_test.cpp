// Eight processes read and write the shared table through the accessors
// while mbgateway serves it over TCP and a libmodbus client reads and writes
// it: no update may get lost, no 32- or 64-bit value may be seen half
// written, and nothing may be left behind in the system afterwards.
#include <gtest/gtest.h>
#include <modbus.h>

#include <cstring>
#include <regex>

#include "layout.h"
#include "stress.hpp"

using namespace stress;
using gwt::Ms;

namespace {

constexpr int kRunMs = 6000;

struct TcpFigures {
    long ops = 0, failed = 0, torn = 0, mismatched = 0;
    uint16_t last[kTcpCount] = {};
};

// Writes its own registers, reads them back and reads the writers' doubles
// for as long as the helpers run (bounded by count and time).
TcpFigures tcpClient(int port) {
    TcpFigures f;
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    if (ctx == nullptr || modbus_connect(ctx) != 0) {
        f.failed = 1;
        if (ctx) modbus_free(ctx);
        return f;
    }
    modbus_set_response_timeout(ctx, 2, 0);
    const auto end = gwt::Clock::now() + Ms(kRunMs);
    for (uint32_t n = 1; n < 1000000 && gwt::Clock::now() < end; ++n) {
        uint16_t mine[kTcpCount], back[kTcpCount];
        for (int k = 0; k < kTcpCount; ++k) mine[k] = static_cast<uint16_t>(n * (k + 1));
        f.failed += modbus_write_registers(ctx, kTcpBlock, kTcpCount, mine) != kTcpCount;
        f.failed += modbus_read_registers(ctx, kTcpBlock, kTcpCount, back) != kTcpCount;
        f.mismatched += std::memcmp(mine, back, sizeof mine) != 0;
        std::memcpy(f.last, mine, sizeof mine);
        uint16_t q[4];
        const int w = static_cast<int>(n % kWriters);
        if (modbus_read_registers(ctx, doubleRegister(w), 4, q) == 4)
            f.torn += !quartersWhole(q);
        else
            ++f.failed;
        f.ops += 3;
    }
    modbus_close(ctx);
    modbus_free(ctx);
    return f;
}

long field(const std::string &out, const std::string &name) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(name + "=(-?\\d+)"))) return -1;
    return std::stol(m[1]);
}

}  // namespace

TEST(SharedDbLoad, NoLostUpdateNoTornValueNothingLeaked) {
    Ipc ipc;
    gwt::TempDir dir;
    gwt::Child gw;
    const int port =
        startGateway(gw, dir,
                     "[MODBUS DATABASE]\nRegisters : " + std::to_string(kRegisters) +
                         "\nShared Memory : Y\nKey : " + std::to_string(ipc.key) + "\nSemaphore : " + ipc.sem +
                         "\nClear At Start : Y\nMode : 0600\n[MODBUS TCP SERVER]\nEnabled : Y\n");
    ASSERT_GT(port, 0) << gw.output();

    gwt::Child writers[kWriters], readers[kReaders];
    for (int w = 0; w < kWriters; ++w) {
        ASSERT_TRUE(writers[w].start(ipc.helper({"writer", std::to_string(w), std::to_string(kRunMs)})));
    }
    for (auto &r : readers) {
        ASSERT_TRUE(r.start(ipc.helper({"reader", std::to_string(kRunMs)})));
    }
    const TcpFigures tcp = tcpClient(port);

    long iterations[kWriters] = {}, lost = 0, reads = 0, torn = 0, backwards = 0;
    for (int w = 0; w < kWriters; ++w) {
        ASSERT_EQ(writers[w].wait(Ms(10000)), 0) << writers[w].output();
        iterations[w] = field(writers[w].output(), "iterations");
        lost += field(writers[w].output(), "lost");
        ASSERT_GT(iterations[w], 0) << writers[w].output();
    }
    for (auto &r : readers) {
        ASSERT_EQ(r.wait(Ms(10000)), 0) << r.output();
        reads += field(r.output(), "reads");
        torn += field(r.output(), "torn");
        backwards += field(r.output(), "backwards");
    }

    // Each writer's registers hold its last values, its toggle bit the
    // parity of its count, and the TCP client's registers its last write.
    {
        Segment seg(ipc.key);
        ASSERT_TRUE(seg.ok());
        for (int w = 0; w < kWriters; ++w) {
            const auto n = static_cast<uint32_t>(iterations[w]);
            EXPECT_EQ(seg.longAt(counterLong(w)), n) << "writer " << w;
            EXPECT_EQ(seg.longAt(patternLong(w)), static_cast<uint32_t>(longPattern(n))) << "writer " << w;
            uint16_t q[4];
            quarters(n, q);
            for (int k = 0; k < 4; ++k) EXPECT_EQ(seg.reg(doubleRegister(w) + k), q[k]) << "writer " << w;
            EXPECT_EQ((seg.reg(kToggleByte / 2) >> w) & 1, n & 1) << "toggle bit of writer " << w;
        }
        for (int k = 0; k < kTcpCount; ++k) EXPECT_EQ(seg.reg(kTcpBlock + k), tcp.last[k]);
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(backwards, 0);
    EXPECT_EQ(tcp.torn, 0);
    EXPECT_EQ(tcp.failed, 0);
    EXPECT_EQ(tcp.mismatched, 0);
    EXPECT_GT(tcp.ops, 100);

    EXPECT_EQ(gw.stop(SIGTERM, Ms(5000)), 0) << gw.output();
    // Nobody is attached any more; once the last user removed the names,
    // neither the segment nor the lock is left in the system.
    int id = shmget(ipc.key, 0, 0);
    long attached = -1;
    if (id >= 0) {
        shmid_ds ds{};
        if (shmctl(id, IPC_STAT, &ds) == 0) attached = static_cast<long>(ds.shm_nattch);
        EXPECT_EQ(attached, 0);
    }
    const bool semAfterStop = ipc.semExists();
    ipc.remove();
    EXPECT_EQ(shmget(ipc.key, 0, 0), -1);
    EXPECT_FALSE(ipc.semExists());

    long total = 0;
    for (long n : iterations) total += n;
    std::printf(
        "figures: writer iterations %ld (%ld %ld %ld %ld), reader reads %ld, tcp ops %ld; "
        "lost %ld, torn %ld (tcp %ld), backwards %ld; after stop: segment %s (attached %ld), "
        "lock %s\n",
        total, iterations[0], iterations[1], iterations[2], iterations[3], reads, tcp.ops, lost, torn, tcp.torn,
        backwards, id >= 0 ? "present" : "removed", attached, semAfterStop ? "present" : "removed");
}
