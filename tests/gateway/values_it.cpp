// What a request does to the database, seen by libmodbus clients of a real
// gateway: over the TCP listener and over a serial slave port on a pty, which
// share one server.
#include <errno.h>
#include <modbus.h>
#include <sys/shm.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"

using namespace gwt;

namespace {

class GatewayValues : public Gateway, public ::testing::WithParamInterface<const char *> {
protected:
    Child socat;
    uint16_t *regs = nullptr;  // the shared table, as another process sees it

    void TearDown() override {
        if (regs) shmdt(regs);
        if (socat.running()) socat.stop(SIGTERM, Ms(5000));
        Gateway::TearDown();
    }

    // A shared table of `registers`, the TCP listener and a slave port on a
    // pty, both with the given slave keys.
    void startWith(int registers, const std::string &keys) {
        nullModem(socat);
        start(database(true, registers) +
              "[MODBUS PORT 1]\nEnabled : Y\nType : S\nBaud Rate : 192\nInternal Slave ID : 1\n"
              "Minimum Response Delay : 0\nDevice : " +
              dir.file("a") + "\n" + keys + tcp(keys));
        int id = shmget(shmKey, 0, 0);
        ASSERT_GE(id, 0);
        void *at = shmat(id, nullptr, 0);
        ASSERT_NE(at, reinterpret_cast<void *>(-1));
        regs = static_cast<uint16_t *>(at);
    }

    // A client of the link under test (GetParam(): "tcp" or "rtu").
    modbus_t *client() {
        modbus_t *ctx = std::string(GetParam()) == "tcp" ? modbus_new_tcp("127.0.0.1", tcpPort)
                                                         : modbus_new_rtu(dir.file("b").c_str(), 19200, 'N', 8, 1);
        if (!ctx) return nullptr;
        modbus_set_slave(ctx, 1);
        modbus_set_response_timeout(ctx, 2, 0);
        if (modbus_connect(ctx) != 0) {
            modbus_free(ctx);
            return nullptr;
        }
        return ctx;
    }
};

struct Ctx {
    modbus_t *p;
    explicit Ctx(modbus_t *c) : p(c) {}
    ~Ctx() {
        if (p) modbus_close(p), modbus_free(p);
    }
};

// Function 22 maps its register as 3 and 6 do: address 50 is register 1050.
TEST_P(GatewayValues, MaskWriteTakesTheHoldingOffset) {
    startWith(2000, "Holding Register Offset : 1000\n");
    regs[50] = 0xAAAA;
    regs[1050] = 0x00FF;
    Ctx c(client());
    ASSERT_TRUE(c.p) << modbus_strerror(errno);
    ASSERT_EQ(modbus_mask_write_register(c.p, 50, 0x0F0F, 0x3000), 1) << modbus_strerror(errno);
    uint16_t v = 0;
    ASSERT_EQ(modbus_read_registers(c.p, 50, 1, &v), 1) << modbus_strerror(errno);
    EXPECT_EQ(v, 0x300F);
    EXPECT_EQ(regs[1050], 0x300F);
    EXPECT_EQ(regs[50], 0xAAAA) << "the register the client did not address";
}

// Every item past the end of a table of 1000 registers (16000 bits) is an
// illegal address, reads too; the table is left as it was.
TEST_P(GatewayValues, ItemsPastASmallTableAreIllegalAddresses) {
    startWith(1000, "");
    for (int r = 0; r < 1000; ++r) regs[r] = static_cast<uint16_t>(0x5000 + r);
    Ctx c(client());
    ASSERT_TRUE(c.p) << modbus_strerror(errno);
    uint16_t four[4] = {1, 2, 3, 4};
    uint8_t bits[20] = {1};
    struct Case {
        const char *name;
        std::function<int()> call;
    } cases[] = {
        {"6 to 5000", [&] { return modbus_write_register(c.p, 5000, 7); }},
        {"16 to 998..1001", [&] { return modbus_write_registers(c.p, 998, 4, four); }},
        {"5 to coil 20000", [&] { return modbus_write_bit(c.p, 20000, 1); }},
        {"15 to coils 15990..16009", [&] { return modbus_write_bits(c.p, 15990, 20, bits); }},
        {"22 to 1000", [&] { return modbus_mask_write_register(c.p, 1000, 0, 0xFFFF); }},
        {"3 of 998..1001", [&] { return modbus_read_registers(c.p, 998, 4, four); }},
        {"4 of 1000", [&] { return modbus_read_input_registers(c.p, 1000, 1, four); }},
        {"1 of 15990..16009", [&] { return modbus_read_bits(c.p, 15990, 20, bits); }},
    };
    for (const auto &k : cases) {
        errno = 0;
        EXPECT_EQ(k.call(), -1) << k.name;
        EXPECT_EQ(errno, EMBXILADD) << k.name << ": " << modbus_strerror(errno);
    }
    for (int r = 0; r < 1000; ++r) ASSERT_EQ(regs[r], 0x5000 + r) << r;
    EXPECT_EQ(modbus_write_registers(c.p, 996, 4, four), 4) << "the last registers are the table's";
    EXPECT_EQ(regs[999], 4);
}

INSTANTIATE_TEST_SUITE_P(Links, GatewayValues, ::testing::Values("tcp", "rtu"),
                         [](const auto &i) { return std::string(i.param); });

// Four clients on four workers, each masking its own bit of one register:
// each sees its bit as it left it, so no update of another is lost.
TEST_F(Gateway, ConcurrentMaskWritesOnFourWorkersLoseNothing) {
    start(database(false) + tcp("Threads : 4\nBusy Poll : 0\nIdle Timeout : 0\n"));
    constexpr int kClients = 4;
    std::atomic<int> ready{0}, lost{0}, failed{0};
    const auto deadline = Clock::now() + Ms(1500);
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t)
        clients.emplace_back([&, t] {
            modbus_t *ctx = modbus_new_tcp("127.0.0.1", tcpPort);
            if (!ctx || modbus_connect(ctx) != 0) {
                ++failed, ++ready;
                if (ctx) modbus_free(ctx);
                return;
            }
            modbus_set_response_timeout(ctx, 2, 0);
            const auto bit = static_cast<uint16_t>(1u << t);
            ++ready;
            while (ready < kClients) std::this_thread::yield();
            for (int i = 0; i < 100000 && Clock::now() < deadline; ++i) {
                uint16_t v = 0;
                for (uint16_t orMask : {bit, uint16_t{0}}) {
                    if (modbus_mask_write_register(ctx, 7, static_cast<uint16_t>(~bit), orMask) != 1 ||
                        modbus_read_registers(ctx, 7, 1, &v) != 1) {
                        ++failed;
                        i = 100000;
                        break;
                    }
                    if ((v & bit) != orMask) ++lost;
                }
            }
            modbus_close(ctx);
            modbus_free(ctx);
        });
    for (auto &c : clients) c.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(lost, 0);
}

}  // namespace
