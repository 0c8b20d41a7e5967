// The data-quality bookkeeping on records driven by hand: what each engine
// step's outcome does to the blocks and the slave, and which Modbus reads the
// refusal map turns away, through the listener's offsets and float range.
#include <gtest/gtest.h>

#include <vector>

#include "state/quality.hpp"

namespace {

using gw::BlockState;
using gw::Quality;
using gw::StaleCause;

// A master port of four commands: slave 1's holding 0..1 into 100..101 and
// coils 0..3 into bits 8000..8003, slave 2's holding 0 into 102, and slave
// 1's on-change write of 200 to its register 5.
struct Fixture {
    std::vector<MBPort> ports = std::vector<MBPort>(1);
    Quality q;
    MBPort &p = ports[0];

    explicit Fixture(bool exception = true) {
        p.type = 0;
        p.enabled = 'Y';
        p.retryCount = 1;
        p.floatFlag = 'N';
        p.cmdCount = 4;
        p.cmds[0] = {1, 100, 1, 3, 0, 2, 0, 1, 0};
        p.cmds[1] = {1, 8000, 1, 1, 0, 4, 0, 1, 0};
        p.cmds[2] = {1, 102, 2, 3, 0, 1, 0, 1, 0};
        p.cmds[3] = {2, 200, 1, 6, 5, 1, 0, 1, 0};
        const int numbers[] = {1};
        const gw::PortQualityKeys keys[] = {{exception, true}};
        q.configure(ports, numbers, keys, 1000, 0);
    }

    // One step of command slot that ends as the engine ends it.
    enum class End { Answered, NoAnswer, Exception, NotSent, Routed, Built, NotDue };
    int step(int slot, End end, int64_t now) {
        p.curCmd = static_cast<int16_t>(slot);
        p.state = end == End::Answered  ? MB_MASTER_STORE
                  : end == End::NotSent ? MB_MASTER_SENT
                  : end >= End::Built   ? MB_MASTER_BUILD
                                        : MB_MASTER_SEND;
        p.retries = static_cast<int16_t>(end == End::NotSent ? 0 : p.retryCount + 1);
        MBRoute route{};
        route.state = end == End::Routed ? MB_ROUTE_ACTIVE : MB_ROUTE_EMPTY;
        const Quality::Mark m = Quality::mark(p, &route);
        switch (end) {
        case End::Answered:
            ++p.cmdResponses;
            p.cmdErrList[slot] = MB_CMDERR_OK;
            p.state = MB_MASTER_NEXT;
            break;
        case End::NoAnswer:
        case End::Routed:
            p.cmdErrList[slot] = static_cast<uint16_t>(MB_CMDERR_NO_ANSWER);
            p.state = MB_MASTER_NEXT;
            break;
        case End::Exception:
            p.cmdErrList[slot] = 2;
            p.state = MB_MASTER_NEXT;
            break;
        case End::NotSent:
            ++p.cmdErrors;
            p.cmdErrList[slot] = static_cast<uint16_t>(MB_CMDERR_CTS_LOW);
            p.curCmd = static_cast<int16_t>((slot + 1) % p.cmdCount);
            p.state = MB_MASTER_BUILD;
            break;
        case End::Built:
            ++p.cmdRequests;
            p.state = MB_MASTER_CMD_DELAY;
            break;
        case End::NotDue:
            p.state = MB_MASTER_NEXT;
            break;
        }
        return q.observe(0, p, m, now);
    }
};

TEST(Quality, OutcomesOfStepsMakeBlocksGoodOrStaleAndTellASlaveBack) {
    Fixture f;
    EXPECT_EQ(f.q.ofRegisters(100, 2).state, BlockState::Never);
    EXPECT_FALSE(f.q.ofRegisters(103, 1).stored);
    for (int s : {0, 1, 2}) EXPECT_EQ(f.step(s, Fixture::End::Answered, 1000 + s), -1);
    EXPECT_EQ(f.q.ofRegisters(100, 3).state, BlockState::Good);
    EXPECT_EQ(f.q.ofBits(8001, 2).state, BlockState::Good);
    EXPECT_EQ(f.q.ofRegisters(500, 1).state, BlockState::Good) << "the register holding the coils";

    // A routed request that went unanswered is no command's.
    EXPECT_EQ(f.step(0, Fixture::End::Routed, 2000), -1);
    EXPECT_EQ(f.q.ofCommand(0, 0).state, BlockState::Good);

    // Slave 1 gives no answer: both its blocks are stale, slave 2's is not.
    EXPECT_EQ(f.step(0, Fixture::End::NoAnswer, 3000), -1);
    gw::DataQuality a = f.q.ofCommand(0, 0), b = f.q.ofCommand(0, 1);
    EXPECT_EQ(a.state, BlockState::Stale);
    EXPECT_EQ(a.cause, StaleCause::Command);
    EXPECT_EQ(a.code, MB_CMDERR_NO_ANSWER);
    EXPECT_EQ(a.staleSinceUs, 3000);
    EXPECT_EQ(a.lastGoodUs, 1000);
    EXPECT_EQ(b.state, BlockState::Stale);
    EXPECT_EQ(b.cause, StaleCause::SlaveDown);
    EXPECT_EQ(f.q.ofRegisters(102, 1).state, BlockState::Good);
    EXPECT_EQ(f.q.ofRegisters(101, 2).state, BlockState::Stale) << "the worst block of the range";
    EXPECT_EQ(f.q.device(0, 1), Quality::Device::Down);
    EXPECT_EQ(f.q.device(0, 2), Quality::Device::Answering);

    // Its first answer again says it is back, once.
    EXPECT_EQ(f.step(1, Fixture::End::Answered, 4000), 1);
    EXPECT_EQ(f.step(0, Fixture::End::Answered, 4100), -1);
    EXPECT_EQ(f.q.device(0, 1), Quality::Device::Answering);

    // An exception is the slave's answer: its block is stale, the slave is there.
    EXPECT_EQ(f.step(2, Fixture::End::Exception, 5000), -1);
    EXPECT_EQ(f.q.ofCommand(0, 2).state, BlockState::Stale);
    EXPECT_EQ(f.q.ofCommand(0, 2).code, 2);
    EXPECT_EQ(f.q.device(0, 2), Quality::Device::Answering);
    // A request that could not go out fails its command alone.
    EXPECT_EQ(f.step(0, Fixture::End::NotSent, 6000), -1);
    EXPECT_EQ(f.q.ofCommand(0, 0).state, BlockState::Stale);
    EXPECT_EQ(f.q.ofCommand(0, 1).state, BlockState::Good);

    f.q.lineDown(0, 7000);
    EXPECT_EQ(f.q.ofCommand(0, 1).cause, StaleCause::LineDown);
    EXPECT_EQ(f.q.device(0, 2), Quality::Device::Down);
}

// What the refusal map turns away: reads touching a block not good, through
// the listener's offsets and float range; every other request goes on.
TEST(Quality, RefusalMapFollowsTheListenersMapping) {
    Fixture f;
    f.step(2, Fixture::End::Answered, 1);  // 102 good; 100..101 and the coils never read
    const gw::StaleMap &m = f.q.staleMap();
    gw::SlaveKeys plain, offset, floats;
    offset.holdingOffset = 90;
    offset.wordInOffset = 100;
    offset.outputOffset = 500;  // bits 8000 on at coil 0
    floats.floatFlag = 'Y';
    floats.floatStart = 1000;
    floats.floatOffset = 100;  // float 1000 in registers 100..101
    const struct Case {
        const char *what;
        const gw::SlaveKeys &keys;
        std::vector<uint8_t> pdu;  // unit, function, data
        bool refused;
    } cases[] = {
        {"fc3 on the block", plain, {1, 3, 0, 100, 0, 2}, true},
        {"fc3 overlapping its end", plain, {1, 3, 0, 101, 0, 5}, true},
        {"fc3 next to it, good", plain, {1, 3, 0, 102, 0, 1}, false},
        {"fc3 stored by none", plain, {1, 3, 0, 103, 0, 50}, false},
        {"fc3 through the holding offset", offset, {1, 3, 0, 10, 0, 1}, true},
        {"fc4 through the input offset", offset, {1, 4, 0, 2, 0, 1}, false},
        {"fc4 on the block", plain, {1, 4, 0, 99, 0, 2}, true},
        {"fc99 like fc3", plain, {1, 99, 0, 100, 0, 1}, true},
        {"fc23's read block", plain, {1, 23, 0, 101, 0, 1, 0, 200, 0, 1, 2, 0, 0}, true},
        {"fc3 in the float range", floats, {1, 3, 0x03, 0xE8, 0, 1}, true},
        {"fc1 on the coils", plain, {1, 1, 0x1F, 0x40, 0, 4}, true},
        {"fc1 through the coil offset", offset, {1, 1, 0, 3, 0, 1}, true},
        {"fc2 beside the coils", plain, {1, 2, 0x1F, 0x44, 0, 12}, false},
        {"fc3 of the register holding the coils", plain, {1, 3, 0x01, 0xF4, 0, 1}, true},
        {"fc1 of bits in the stale registers", plain, {1, 1, 0x06, 0x40, 0, 1}, true},
        {"a write", plain, {1, 6, 0, 100, 0, 7}, false},
        {"too short to be a read", plain, {1, 3, 0, 100}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(m.refuses(c.keys, c.pdu.data(), static_cast<int32_t>(c.pdu.size())), c.refused) << c.what;

    Fixture last(false);
    EXPECT_FALSE(last.q.staleMap().refuses(plain, cases[0].pdu.data(), 6)) << "Stale Answer : last";
}

// Reassert writes only what went to the slave before: a write the engine
// never built leaves the slave's own value alone.
TEST(Quality, AWriteCountsAsSentOnceTheEngineBuiltIt) {
    Fixture f;
    EXPECT_FALSE(f.q.sent(0, 3));
    f.step(3, Fixture::End::NotDue, 1);
    EXPECT_FALSE(f.q.sent(0, 3)) << "not due: nothing went out";
    f.step(3, Fixture::End::Built, 2);
    EXPECT_TRUE(f.q.sent(0, 3));
    f.step(3, Fixture::End::NoAnswer, 3);
    EXPECT_TRUE(f.q.sent(0, 3)) << "sent, unanswered: due again";
    f.q.configure(f.ports, std::vector<int>{1}, std::vector<gw::PortQualityKeys>{{true, true}}, 1000, 10);
    EXPECT_TRUE(f.q.sent(0, 3)) << "a reload that leaves the command as it was";
}

// A request that cannot go out on a port of one command fails that command,
// though the engine comes back to the same slot.
TEST(Quality, ARequestNotSentOnAPortOfOneCommandMakesItsBlockStale) {
    Fixture f;
    f.p.cmdCount = 1;
    f.q.configure(f.ports, std::vector<int>{1}, std::vector<gw::PortQualityKeys>{{true, true}}, 1000, 10);
    f.step(0, Fixture::End::Answered, 1);
    f.step(0, Fixture::End::NotSent, 2);
    EXPECT_EQ(f.q.ofCommand(0, 0).state, BlockState::Stale);
    EXPECT_EQ(f.q.ofCommand(0, 0).code, MB_CMDERR_CTS_LOW);
}

// The bit table is registers 0 to 4095; bit numbers wrap at 65536.
TEST(Quality, RefusalMapAtTheEndOfTheBitTable) {
    std::vector<MBPort> ports(1);
    MBPort &p = ports[0];
    p.type = 0;
    p.enabled = 'Y';
    p.floatFlag = 'N';
    p.cmdCount = 2;
    p.cmds[0] = {1, 0, 1, 3, 0, 1, 0, 1, 0};   // register 0: bits 0..15
    p.cmds[1] = {1, 16, 1, 1, 0, 4, 0, 1, 0};  // bits 16..19, in register 1
    Quality q;
    q.configure(ports, std::vector<int>{1}, std::vector<gw::PortQualityKeys>{{true, true}}, 8000, 0);
    const gw::SlaveKeys plain;
    const struct Case {
        const char *what;
        std::vector<uint8_t> pdu;
        bool refused;
    } cases[] = {
        {"fc3 across register 4095: the registers past it hold no bits", {1, 3, 0x0F, 0xFA, 0, 10}, false},
        {"fc3 of register 1", {1, 3, 0, 1, 0, 1}, true},
        {"fc1 of bit 65535 alone", {1, 1, 0xFF, 0xFF, 0, 1}, false},
        {"fc1 wrapping to bit 0, in register 0", {1, 1, 0xFF, 0xFF, 0, 2}, true},
        {"fc2 wrapping to bits 16..", {1, 2, 0xFF, 0xF0, 0, 20}, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(q.staleMap().refuses(plain, c.pdu.data(), static_cast<int32_t>(c.pdu.size())), c.refused) << c.what;
}

// A reload that leaves the commands as they were keeps their blocks' state,
// unless the port is no longer enabled: nothing polls them then.
TEST(Quality, AReloadThatDisablesAPortMakesItsBlocksStale) {
    Fixture f;
    f.step(0, Fixture::End::Answered, 1);
    f.q.configure(f.ports, std::vector<int>{1}, std::vector<gw::PortQualityKeys>{{true, true}}, 1000, 5);
    EXPECT_EQ(f.q.ofCommand(0, 0).state, BlockState::Good);
    f.p.enabled = 'N';
    f.q.configure(f.ports, std::vector<int>{1}, std::vector<gw::PortQualityKeys>{{true, true}}, 1000, 9);
    const gw::DataQuality d = f.q.ofCommand(0, 0);
    EXPECT_EQ(d.state, BlockState::Stale);
    EXPECT_EQ(d.cause, StaleCause::LineDown);
    EXPECT_EQ(d.staleSinceUs, 9);
    EXPECT_EQ(f.q.device(0, 1), Quality::Device::Down);
    const uint8_t read[] = {1, 3, 0, 100, 0, 1};
    EXPECT_TRUE(f.q.staleMap().refuses(gw::SlaveKeys{}, read, 6));
}

}  // namespace
