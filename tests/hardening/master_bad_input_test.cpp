// Answers that broke other Modbus masters, given to a master port: each ends
// its command with the documented code, stores only what it should, and the
// port takes the next answer as usual.
#include "fixture.h"

namespace {

using hard::Bytes;
using hard::sealed;

constexpr int kNode = 0x11;
constexpr uint16_t kTimeout = 0xFFF5;  // -11
constexpr uint16_t kBadLrc = 0xFF02;   // -254, from the ASCII receiver

const MBCmd kRead2 = {1, 100, kNode, 3, 0, 2, 0, 0, 0};
const MBCmd kCoils3 = {1, 3200, kNode, 1, 0, 3, 0, 0, 0};

enum class Wire { Sealed, BadCheck, Short, NoiseFirst };

struct Case {
    const char *name;
    MBCmd cmd;
    std::string answer;  // hex RTU body, without CRC
    uint16_t codeRtu, codeAscii;
    std::function<void(hard::CanaryPort &)> stores = nullptr;
    Wire wire = Wire::Sealed;
};

class MasterBadInput : public hard::CanaryPort {
protected:
    Bytes reply;  // what the slave puts on the line for each request

    void SetUp() override {
        CanaryPort::SetUp();
        port.type = 0;
        port.respTimeout = 10;
        port.retryCount = 0;
        port.errDelay = 0;
        port.minCmdDelay = 0;
        MBP_EmptyCommands(&port);
        port.cmdCount = 1;
        line().onSend = [this](int, const Bytes &) { fake::arrive(kLine, reply); };
        open();
    }

    // Runs one turn of command 0 (1 ms steps) with `wire` as the answer.
    void turn(const MBCmd &cmd, const Bytes &wire) {
        port.cmds[0] = cmd;
        port.cmds[0].pollTimer = 0;
        port.slaveStatus[kNode] = 0;
        reply = wire;
        port.state = 0;
        port.curCmd = 0;
        for (int i = 0; i < 200 && port.state != 7; ++i) ModbusRun(&port, 1000);
        ASSERT_EQ(port.state, 7) << "the command's turn did not end";
        line().rx.clear();
    }

    Bytes wireOf(const Case &c) {
        Bytes f = sealed(c.answer);
        switch (c.wire) {
        case Wire::Sealed:
            return onWire(f);
        case Wire::BadCheck:
            return frames::damageCheck(protocol(), onWire(f));
        case Wire::Short: {  // the byte count promises more than comes
            Bytes w = onWire(f);
            w.erase(w.end() - (protocol() == 0 ? 4 : 6), w.end() - (protocol() == 0 ? 2 : 2));
            if (protocol() == 0) w = frames::withCrc(Bytes(w.begin(), w.end() - 2));
            return w;
        }
        case Wire::NoiseFirst: {
            Bytes w{0xFF, 0x00, 0xAA};
            Bytes f2 = onWire(f);
            w.insert(w.end(), f2.begin(), f2.end());
            return w;
        }
        }
        return {};
    }
};

const Case kCases[] = {
    {"as asked", kRead2, "11 03 04 00 0A 01 02", 0, 0,
     [](hard::CanaryPort &t) { t.expected[100] = 10, t.expected[101] = 0x0102; }},
    {"byte count below what was asked", kRead2, "11 03 02 00 0A", 0, 0,
     [](hard::CanaryPort &t) { t.expected[100] = 10; }},
    {"byte count above what was asked", kRead2, "11 03 06 00 0A 01 02 03 04", 0, 0,
     [](hard::CanaryPort &t) { t.expected[100] = 10, t.expected[101] = 0x0102; }},
    {"byte count 0", kRead2, "11 03 00", 0, 0},
    {"byte count above the data sent", kRead2, "11 03 04 00 0A 01 02", kTimeout, kTimeout, nullptr, Wire::Short},
    {"extra bits", kCoils3, "11 01 02 FF FF", 0, 0,
     [](hard::CanaryPort &t) {
         for (int b = 3200; b < 3203; ++b) t.setBit(b, true);
     }},
    {"another address", kRead2, "12 03 04 00 0A 01 02", 253, 253},
    {"another function", kRead2, "11 04 04 00 0A 01 02", 254, 254},
    {"an exception", kRead2, "11 83 02", 2, 2},
    {"bad check", kRead2, "11 03 04 00 0A 01 02", 255, kBadLrc, nullptr, Wire::BadCheck},
    // RTU takes the noise as the frame's start; ASCII skips it up to ':'.
    {"noise before the answer", kRead2, "11 03 04 00 0A 01 02", 253, 0,
     [](hard::CanaryPort &t) {
         if (t.GetParam() == 1) t.expected[100] = 10, t.expected[101] = 0x0102;
     },
     Wire::NoiseFirst},
};

TEST_P(MasterBadInput, DocumentedCodeAndNothingElseStored) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.stores) c.stores(*this);
        turn(c.cmd, wireOf(c));
        EXPECT_EQ(port.cmdErrList[0], protocol() == 0 ? c.codeRtu : c.codeAscii);
        EXPECT_EQ(databaseDiff(), "");

        // The next answer is taken as usual.
        turn(kRead2, onWire(sealed("11 03 04 12 34 56 78")));
        expected[100] = 0x1234;
        expected[101] = 0x5678;
        EXPECT_EQ(port.cmdErrList[0], 0);
        EXPECT_EQ(databaseDiff(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Framing, MasterBadInput, ::testing::Values(0, 1), hard::protocolName);

}  // namespace
