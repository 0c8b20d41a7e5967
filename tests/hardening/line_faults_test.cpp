// Line faults on the scripted serial line: noise between frames, bytes
// dropped or doubled, frames split at every byte boundary, and an answer
// that comes late.
#include <cstdint>

#include "fixture.h"

namespace {

using hard::Bytes;
using hard::sealed;

constexpr int kOwn = 0x11;

// Deterministic noise bursts of 1..40 bytes.
std::vector<Bytes> noiseBursts() {
    std::vector<Bytes> out;
    uint32_t x = 12345;
    auto next = [&] { return x = x * 1103515245u + 12345u, static_cast<unsigned char>(x >> 16); };
    for (int i = 0; i < 30; ++i) {
        Bytes b(1 + next() % 40);
        for (auto &c : b) c = next();
        out.push_back(b);
    }
    return out;
}

class SlaveLine : public hard::CanaryPort {
protected:
    const Bytes request = sealed("11 06 00 05 12 34");
    const Bytes answer = sealed("11 06 00 05 12 34");

    void SetUp() override {
        CanaryPort::SetUp();
        port.type = 1;
        port.slaveId = kOwn;
        open();
    }
    // Steps 100 us at a time until the port listens with nothing waiting.
    void settle() {
        for (int i = 0; i < 400; ++i) {
            ModbusRun(&port, kStepUs);
            if (port.state == 0 && line().rx.empty()) return;
        }
    }
    std::vector<Bytes> send(const Bytes &wire) {
        line().frames.clear();
        fake::arrive(kLine, wire);
        settle();
        return line().frames;
    }
    void expectServed(const char *context) {
        auto sent = send(onWire(sealed("11 03 00 05 00 01")));
        ASSERT_EQ(sent.size(), 1u) << context;
        const uint16_t v = static_cast<uint16_t>(MB_GetWord(5));
        EXPECT_EQ(
            sent[0],
            onWire(frames::withCrc({kOwn, 3, 2, static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)})))
            << context;
    }
};

TEST_P(SlaveLine, NoiseBetweenFramesIsDropped) {
    for (const Bytes &noise : noiseBursts()) {
        EXPECT_TRUE(send(noise).empty()) << hard::toHex(noise);
        expectServed(hard::toHex(noise).c_str());
    }
    EXPECT_EQ(databaseDiff(), "");
}

TEST_P(SlaveLine, FrameSplitAtEveryByteBoundary) {
    const Bytes wire = onWire(request);
    expected[5] = 0x1234;
    for (size_t cut = 1; cut < wire.size(); ++cut) {
        SCOPED_TRACE(cut);
        line().frames.clear();
        fake::arrive(kLine, Bytes(wire.begin(), wire.begin() + static_cast<long>(cut)));
        ModbusRun(&port, kStepUs);
        ModbusRun(&port, kStepUs);
        fake::arrive(kLine, Bytes(wire.begin() + static_cast<long>(cut), wire.end()));
        settle();
        ASSERT_EQ(line().frames.size(), 1u);
        EXPECT_EQ(line().frames[0], onWire(answer));
    }
    // One byte per step.
    line().frames.clear();
    for (unsigned char b : wire) {
        fake::arrive(kLine, Bytes{b});
        ModbusRun(&port, kStepUs);
    }
    settle();
    ASSERT_EQ(line().frames.size(), 1u);
    EXPECT_EQ(line().frames[0], onWire(answer));
    EXPECT_EQ(databaseDiff(), "");
}

// A byte lost or doubled anywhere: silence, or (a doubled last byte falls
// past the frame) the right answer; never a wrong answer or a wrong write.
TEST_P(SlaveLine, DroppedAndDoubledBytes) {
    const Bytes wire = onWire(request);
    for (size_t at = 0; at < wire.size(); ++at) {
        for (bool doubled : {false, true}) {
            SCOPED_TRACE(std::to_string(at) + (doubled ? " doubled" : " dropped"));
            Bytes w = wire;
            if (doubled)
                w.insert(w.begin() + static_cast<long>(at), w[at]);
            else
                w.erase(w.begin() + static_cast<long>(at));
            auto sent = send(w);
            for (const Bytes &s : sent) EXPECT_EQ(s, onWire(answer));
            if (!sent.empty()) MB_SetWord(5, expected[5]);
            EXPECT_EQ(databaseDiff(), "");
            expectServed("after the damaged frame");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Framing, SlaveLine, ::testing::Values(0, 1), hard::protocolName);

class MasterLine : public hard::CanaryPort {
protected:
    const MBCmd kRead = {1, 100, kOwn, 3, 0, 2, 0, 0, 0};
    std::function<void()> onRequest = [] {};

    void SetUp() override {
        CanaryPort::SetUp();
        port.type = 0;
        port.respTimeout = 10;
        port.retryCount = 0;
        port.errDelay = 0;
        port.minCmdDelay = 0;
        MBP_EmptyCommands(&port);
        port.cmds[0] = kRead;
        port.cmdCount = 1;
        line().onSend = [this](int, const Bytes &) { onRequest(); };
        open();
    }
    // Steps (elapsed us each) until the current command's turn ends.
    void finishTurn(int32_t elapsed = 1000) {
        for (int i = 0; i < 2000 && port.state != 7; ++i) ModbusRun(&port, elapsed);
        ASSERT_EQ(port.state, 7);
        ModbusRun(&port, elapsed);  // on to the next command
    }
};

TEST_P(MasterLine, AnswerSplitAtEveryByteBoundary) {
    const Bytes wire = onWire(sealed("11 03 04 00 0A 01 02"));
    for (size_t cut = 1; cut < wire.size(); ++cut) {
        SCOPED_TRACE(cut);
        MB_SetWord(100, 0);
        onRequest = [&] { fake::arrive(kLine, Bytes(wire.begin(), wire.begin() + static_cast<long>(cut))); };
        // The second part comes a few steps after the first.
        int steps = 0;
        for (; steps < 2000 && port.state != 3; ++steps) ModbusRun(&port, 100);
        ModbusRun(&port, 100);
        fake::arrive(kLine, Bytes(wire.begin() + static_cast<long>(cut), wire.end()));
        finishTurn(100);
        EXPECT_EQ(port.cmdErrList[0], 0);
        EXPECT_EQ(MB_GetWord(100), 10);
        EXPECT_EQ(MB_GetWord(101), 0x0102);
    }
}

// A slave answers after the timeout, while the port already sends the next
// command to it. Bytes that were waiting before a request went out cannot be
// its answer; taking them stores the old command's data in the new one's
// registers, so the master discards stale input before sending.
TEST_P(MasterLine, LateAnswerIsNotTakenForTheNextCommand) {
    port.cmds[1] = {1, 200, kOwn, 3, 10, 2, 0, 0, 0};
    port.cmdCount = 2;
    const Bytes late = onWire(sealed("11 03 04 AA AA BB BB"));
    int sent = 0;
    onRequest = [&] {
        if (++sent == 2) fake::arrive(kLine, onWire(sealed("11 03 04 00 01 00 02")));
    };
    finishTurn();  // command 0: no answer within the timeout
    EXPECT_EQ(port.cmdErrList[0], 0xFFF5);
    fake::arrive(kLine, late);  // its answer, late
    finishTurn();               // command 1
    EXPECT_EQ(MB_GetWord(200), 1);
    EXPECT_EQ(MB_GetWord(201), 2);
    expected[200] = 1;
    expected[201] = 2;
    EXPECT_EQ(databaseDiff(), "");
}

INSTANTIATE_TEST_SUITE_P(Framing, MasterLine, ::testing::Values(0, 1), hard::protocolName);

}  // namespace
