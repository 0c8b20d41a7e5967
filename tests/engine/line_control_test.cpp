// RTS Control: a line that switches its direction itself is sent on without
// RTS and without the RTS waits, by both engines and for routed requests;
// and a routed answer is taken as soon as it is whole.
#include "engine_fixture.h"

#include <cstring>

using fake::Op;
using frames::Bytes;
using frames::onWire;
using frames::rtu;

namespace {

constexpr int kNode = 0x11;

enum class Who { Slave, Command, Routed };

struct Exchange {
    const char *name;
    Who who;
    bool keyed;  // RTS Control Y
};

const Exchange kExchanges[] = {
    {"slave, Y", Who::Slave, true},      {"slave, N", Who::Slave, false},  {"command, Y", Who::Command, true},
    {"command, N", Who::Command, false}, {"routed, Y", Who::Routed, true}, {"routed, N", Who::Routed, false},
};

class LineControl : public PortTest, public ::testing::WithParamInterface<int> {
protected:
    int protocol() const { return GetParam(); }
    MBRoute route{};
    bool routed = false;

    void setUp(const Exchange &x) {
        fake::reset();
        MB_Zero();
        port = MBPort{};
        MBP_InitConfig(&port);
        port.enabled = 'Y';
        port.protocol = static_cast<int16_t>(protocol());
        port.baudIndex = 12;  // 115200: the line's inter-message timeout is the 1000 us InitConfig left
        port.rtsOn = 5;
        port.rtsOff = 5;
        port.minRespDelay = 0;
        port.minCmdDelay = 0;
        port.respTimeout = 100;
        port.lineFlags = x.keyed ? 0 : MB_LINE_NO_RTS;
        routed = x.who == Who::Routed;
        route = MBRoute{};
        if (x.who == Who::Slave) {
            port.type = 1;
            port.slaveId = kNode;
        } else {
            port.type = 0;
            if (x.who == Who::Command) {
                port.cmds[0] = MBCmd{1, 100, kNode, 3, 0, 2, 0, 0, 0};
                port.cmdCount = 1;
            }
            // The slave answers each request at once.
            line().onSend = [this](int, const Bytes &) { fake::arrive(kLine, onWire(protocol(), answer)); };
        }
        ASSERT_EQ(MBP_OpenPort(&port, kLine), 0);
    }

    void step(int32_t elapsed) {
        if (routed) {
            ModbusRunRouted(&port, &route, elapsed);
        } else {
            ModbusRun(&port, elapsed);
        }
    }

    // Microseconds of waiting the exchange needed: as many steps of no time
    // as it takes each time, then one of 1 ms.
    int64_t waited(const std::function<bool()> &done) {
        int64_t total = 0;
        for (int i = 0; i < 100; ++i) {
            for (int k = 0; k < 50 && !done(); ++k) step(0);
            if (done()) return total;
            step(1000);
            total += 1000;
        }
        return -1;
    }

    const Bytes answer = rtu({kNode, 0x03, 0x04, 0x00, 0x0A, 0x01, 0x02});
};

INSTANTIATE_TEST_SUITE_P(Framing, LineControl, ::testing::Values(0, 1), protocolName);

TEST_P(LineControl, NoRtsAndNoRtsWaitsWhenTheLineSwitchesItself) {
    for (const Exchange &x : kExchanges) {
        SCOPED_TRACE(x.name);
        setUp(x);
        const int opened = static_cast<int>(fake::callsOf(Op::SetRTS).size());
        EXPECT_EQ(opened, x.keyed ? 1 : 0) << "the open sets RTS low only where the engines drive it";
        std::function<bool()> done;
        switch (x.who) {
        case Who::Slave:
            ModbusRun(&port, 0);  // listening
            fake::arrive(kLine, onWire(protocol(), rtu({kNode, 0x03, 0x00, 0x00, 0x00, 0x02})));
            done = [&] { return line().frames.size() == 1 && port.state == MB_SLAVE_IDLE; };
            break;
        case Who::Command:
            done = [&] { return port.cmdResponses == 1 && port.state == MB_MASTER_NEXT; };
            break;
        case Who::Routed: {
            const unsigned char req[] = {kNode, 0x03, 0x00, 0x00, 0x00, 0x02};
            std::memcpy(route.request, req, sizeof req);
            route.length = sizeof req;
            route.state = MB_ROUTE_WAITING;
            done = [&] { return route.state == MB_ROUTE_DONE; };
            break;
        }
        }
        const int64_t t = waited(done);
        ASSERT_GE(t, 0) << "the exchange did not end";
        const std::vector<int> levels = rtsLevels();
        if (x.keyed) {
            EXPECT_GE(t, 10000) << "rtsOn and rtsOff are waited";
            const auto up = std::find(levels.begin() + opened, levels.end(), 1);
            ASSERT_NE(up, levels.end()) << "RTS raised";
            EXPECT_NE(std::find(up, levels.end(), 0), levels.end()) << "and dropped";
        } else {
            // The command table's RTU receiver still reads after its quiet line.
            const int64_t quiet = x.who == Who::Command && protocol() == 0 ? 1000 : 0;
            EXPECT_EQ(t, quiet);
            EXPECT_TRUE(levels.empty()) << "RTS never touched";
        }
        if (x.who == Who::Routed) {
            EXPECT_EQ(route.result, MB_ROUTE_ANSWERED);
            EXPECT_EQ(route.responseLength, static_cast<int32_t>(answer.size()) - 2);
        }
        if (x.who == Who::Command) {
            EXPECT_EQ(MB_GetWord(100), 10);
        }
    }
}

// CTS is still sampled once before the frame goes out.
TEST_P(LineControl, CtsLowStillHoldsTheFrameBack) {
    setUp({"command, N", Who::Command, false});
    port.useCts = 'Y';
    line().cts = 0;
    for (int i = 0; i < 10 && port.curErr == 0; ++i) step(0);
    EXPECT_EQ(port.curErr, MB_ERR_CTS_LOW);
    EXPECT_TRUE(line().frames.empty());
    EXPECT_TRUE(rtsLevels().empty());
}

// Routed answers on an RTU line at 115200 8N1 (one character 86 us, 3.5 of
// them 303 us; the inter-message timeout keeps its floor of 1000 us).
class RoutedAnswer : public PortTest {
protected:
    MBRoute route{};
    Bytes reply;  // what the slave sends back

    void SetUp() override {
        PortTest::SetUp();
        port.type = 0;
        port.baudIndex = 12;
        port.interMsgTimeout = 1000;
        port.minCmdDelay = 0;
        port.respTimeout = 100;
        port.lineFlags = MB_LINE_NO_RTS;
        open();
    }

    // Puts the request on the line; the port then awaits the answer.
    void send(std::initializer_list<unsigned char> req) {
        std::memcpy(route.request, req.begin(), req.size());
        route.length = static_cast<int32_t>(req.size());
        route.state = MB_ROUTE_WAITING;
        for (int i = 0; i < 20 && port.state != MB_MASTER_RECEIVE; ++i) ModbusRunRouted(&port, &route, 0);
        ASSERT_EQ(port.state, MB_MASTER_RECEIVE);
    }
    bool done() const { return route.state == MB_ROUTE_DONE; }
    // Steps of elapsed us until done; the time it took, or -1.
    int64_t until(int32_t elapsed, int steps) {
        for (int i = 0; i < steps; ++i) {
            ModbusRunRouted(&port, &route, elapsed);
            if (done()) return int64_t{elapsed} * i;
        }
        return -1;
    }
};

TEST_F(RoutedAnswer, KnownLengthEndsTheAnswerWithoutAQuietLine) {
    send({kNode, 0x03, 0x00, 0x00, 0x00, 0x02});
    const Bytes whole = rtu({kNode, 0x03, 0x04, 0x00, 0x0A, 0x01, 0x02});
    fake::arrive(kLine, std::span(whole).first(4));
    ModbusRunRouted(&port, &route, 0);
    EXPECT_FALSE(done());
    const int32_t rest = port.charTimer;
    EXPECT_EQ(rest, 5 * 86) << "the rest's time on the line is waited, not each byte";
    fake::arrive(kLine, std::span(whole).subspan(4));
    ModbusRunRouted(&port, &route, rest - 1);
    EXPECT_EQ(port.cmdRxCount, 4) << "not read before its time";
    ModbusRunRouted(&port, &route, 1);
    EXPECT_EQ(port.cmdRxCount, 9) << "taken once that time is up";
    EXPECT_EQ(until(0, 5), 0);
    EXPECT_EQ(route.result, MB_ROUTE_ANSWERED);
    EXPECT_EQ(route.responseLength, 7);
}

TEST_F(RoutedAnswer, AnswerOnTheLineAtOnceIsTakenInTheSameStep) {
    send({kNode, 0x06, 0x00, 0x01, 0x00, 0x07});
    fake::arrive(kLine, rtu({kNode, 0x06, 0x00, 0x01, 0x00, 0x07}));
    ModbusRunRouted(&port, &route, 0);
    for (int i = 0; i < 3 && !done(); ++i) ModbusRunRouted(&port, &route, 0);
    EXPECT_TRUE(done());
    EXPECT_EQ(route.result, MB_ROUTE_ANSWERED);
}

// A function without a length rule ends at the quiet line: 3.5 characters
// where interMsgTimeout is the one the line settings give, the host's own
// (a network line's frame gap) where it set one.
TEST_F(RoutedAnswer, UnknownLengthEndsAfterTheSilence) {
    const struct {
        int32_t interMsgTimeout;
        int64_t atLeast, below;
    } cases[] = {{1000, 300, 400}, {5000, 5000, 5100}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.interMsgTimeout);
        port.interMsgTimeout = c.interMsgTimeout;
        route = MBRoute{};
        send({kNode, 0x41, 0x01});
        fake::arrive(kLine, rtu({kNode, 0x41, 0x01, 0x02, 0x03}));
        ModbusRunRouted(&port, &route, 0);
        const int64_t t = until(10, 1000);
        EXPECT_GE(t, c.atLeast);
        EXPECT_LT(t, c.below);
        EXPECT_EQ(route.responseLength, 5);
        port.state = MB_MASTER_BUILD;
        route.state = MB_ROUTE_EMPTY;
    }
}

}  // namespace
