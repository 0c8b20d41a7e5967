// The request classes that broke other Modbus stacks, sent to a slave port
// on the line: each gets its documented answer or silence, changes no
// register it should not, and the port answers the next request.
#include "fixture.h"

namespace {

using hard::Bytes;
using hard::sealed;

constexpr int kOwn = 0x11;
constexpr unsigned kRtu = 1, kAscii = 2, kBoth = 3;

enum class Wire { Sealed, BadCheck };

struct Case {
    const char *name;
    std::string request;  // hex RTU body, without CRC
    const char *answer;   // hex RTU body of the answer; nullptr: silence
    unsigned protocols = kBoth;
    std::function<void(hard::CanaryPort &)> writes = nullptr;  // what it may change
    Wire wire = Wire::Sealed;
};

std::string repeat(const char *byte, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string(byte) + " ";
    return s;
}

class SlaveBadInput : public hard::CanaryPort {
protected:
    void SetUp() override {
        CanaryPort::SetUp();
        port.type = 1;
        port.slaveId = kOwn;
        open();
    }

    // Puts bytes on the line and steps until the port listens again with
    // nothing waiting (or the step budget is spent); returns what it sent.
    std::vector<Bytes> exchange(const Bytes &wire) {
        line().frames.clear();
        fake::arrive(kLine, wire);
        for (int i = 0; i < 400; ++i) {
            ModbusRun(&port, kStepUs);
            if (port.state == 0 && line().rx.empty()) break;
        }
        return line().frames;
    }

    Bytes wireOf(const Case &c) {
        Bytes w = onWire(sealed(c.request));
        return c.wire == Wire::BadCheck ? frames::damageCheck(protocol(), w) : w;
    }

    // A read of register 5 must be answered with what it holds.
    void expectServing(const std::string &context) {
        const uint16_t v = expected[5];
        std::string want =
            "11 03 02 " + hard::toHex({static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)});
        auto sent = exchange(onWire(sealed("11 03 00 05 00 01")));
        ASSERT_EQ(sent.size(), 1u) << context << ": the next request went unanswered";
        EXPECT_EQ(sent[0], onWire(sealed(want))) << context;
    }
};

const Case kCases[] = {
    {"7: exception status (register 0 holds 0xC000)", "11 07", "11 07 00"},
    // Quantities that promise more data than the frame carries.
    {"16: quantity 123, byte count 2", "11 10 00 00 00 7B 02 12 34", "11 90 03"},
    {"16: quantity 2, data for one", "11 10 00 05 00 02 02 12 34", "11 90 03"},
    {"15: 2000 coils, byte count 1", "11 0F 00 00 07 D0 01 FF", "11 8F 03"},
    {"23: write values missing", "11 17 00 00 00 01 00 05 00 02 02 12 34", "11 97 03"},
    {"23: write block past 9999", "11 17 00 00 00 01 27 0F 00 02 04 00 01 00 02", "11 97 02"},
    // Both blocks are checked before anything is written.
    {"23: read block past 9999, nothing written", "11 17 27 0F 00 01 00 05 00 01 02 12 34", "11 97 02"},
    // Quantity 0 is served and writes nothing.
    {"3: quantity 0", "11 03 00 00 00 00", "11 03 00"},
    {"1: quantity 0", "11 01 00 00 00 00", "11 01 00"},
    {"16: quantity 0", "11 10 00 05 00 00 00", "11 10 00 05 00 00"},
    {"15: quantity 0", "11 0F 00 05 00 00 00", "11 0F 00 05 00 00"},
    // Quantities past the limits.
    {"3: quantity 126", "11 03 00 00 00 7E", "11 83 02"},
    {"4: quantity 126", "11 04 00 00 00 7E", "11 84 02"},
    {"3: quantity 65535", "11 03 00 00 FF FF", "11 83 02"},
    {"16: quantity 126 with its data", "11 10 00 00 00 7E FC " + repeat("AA", 252), "11 90 02"},
    {"23: read quantity 126, nothing written", "11 17 00 00 00 7E 00 05 00 01 02 12 34", "11 97 02"},
    {"1: 2001 coils", "11 01 00 00 07 D1", "11 81 02"},
    {"2: 2001 inputs", "11 02 00 00 07 D1", "11 82 02"},
    {"15: 2001 coils with their data", "11 0F 00 00 07 D1 FB " + repeat("FF", 251), "11 8F 02"},
    // Address plus quantity past 0xFFFF.
    {"3: start 0xFFFF", "11 03 FF FF 00 02", "11 83 02"},
    {"16: start 0xFFFF", "11 10 FF FF 00 02 04 00 01 00 02", "11 90 02"},
    {"6: register 0xFFFF", "11 06 FF FF 12 34", "11 86 02"},
    {"22: register 0xFFFF", "11 16 FF FF 00 00 FF FF", "11 96 02"},
    {"15: coils wrap at 65536", "11 0F FF F8 00 10 02 00 FF", "11 0F FF F8 00 10", kBoth,
     [](hard::CanaryPort &t) {
         for (int i = 0; i < 16; ++i) t.setBit((0xFFF8 + i) & 0xFFFF, i >= 8);
     }},
    // Function codes: the request receivers refuse what they have no length
    // for; the RTU one takes 40 and 126, which the server refuses.
    {"9: unknown", "11 09 00 00 00 01", nullptr},
    {"43: device identification", "11 2B 0E 01 00 00", nullptr},
    {"0x80: exception bit set", "11 83 00 00 00 01", nullptr},
    {"7 as a 6-byte frame", "11 07 00 00", nullptr, kRtu},
    {"40: user function", "11 28 00 00 00 00", "11 A8 01", kRtu},
    {"126: user function", "11 7E 02 00 00", "11 FE 01", kRtu},
    {"40 over ASCII", "11 28 00 00 00 00", nullptr, kAscii},
    // Addresses and checks.
    {"another slave", "12 06 00 05 12 34", nullptr},
    {"bad check to another slave", "12 06 00 05 12 34", nullptr, kBoth, nullptr, Wire::BadCheck},
    {"bad check to us", "11 06 00 05 12 34", nullptr, kBoth, nullptr, Wire::BadCheck},
    {"bad check broadcast", "00 06 00 05 12 34", nullptr, kBoth, nullptr, Wire::BadCheck},
    {"broadcast write: done, not answered", "00 06 00 05 12 34", nullptr, kBoth,
     [](hard::CanaryPort &t) { t.expected[5] = 0x1234; }},
    {"broadcast 16 with data missing", "00 10 00 05 00 02 02 12 34", nullptr},
    // Frames shorter than their function code implies end at the quiet line.
    {"3 without its last byte", "11 03 00 00 00", nullptr, kRtu},
    {"bare function 3", "11 03", nullptr, kRtu},
    {"bare function 16", "11 10", nullptr, kRtu},
    {"16 header without data", "11 10 00 00 00 7B F6", nullptr, kRtu},
    {"23 cut before its byte count", "11 17 00 00 00 01 00 05 00 01", nullptr, kRtu},
};

TEST_P(SlaveBadInput, AnswersOrSilenceAndNothingElse) {
    const unsigned mine = protocol() == 0 ? kRtu : kAscii;
    for (const Case &c : kCases) {
        if (!(c.protocols & mine)) continue;
        SCOPED_TRACE(c.name);
        if (c.writes) c.writes(*this);
        auto sent = exchange(wireOf(c));
        if (c.answer) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], onWire(sealed(c.answer)));
        } else {
            EXPECT_TRUE(sent.empty()) << hard::toHex(sent.empty() ? Bytes{} : sent[0]);
        }
        EXPECT_EQ(databaseDiff(), "");
        expectServing(c.name);
    }
}

// ASCII has no quiet-line timer: a request cut short waits until the next
// one's ':' starts a new frame (':' never occurs inside one), and that one is
// answered; the cut one would otherwise take in up to 511 characters of the
// requests after it.
class AsciiSlaveBadInput : public SlaveBadInput {};

TEST_P(AsciiSlaveBadInput, RequestCutShortDoesNotCostTheNext) {
    for (const char *body : {"11 03 00 00 00", "11 03", "11 10 00 00 00 7B F6", "11 17 00 00 00 01 00 05 00 01"}) {
        SCOPED_TRACE(body);
        EXPECT_TRUE(exchange(onWire(sealed(body))).empty());
        expectServing(body);
    }
}

INSTANTIATE_TEST_SUITE_P(Framing, SlaveBadInput, ::testing::Values(0, 1), hard::protocolName);
INSTANTIATE_TEST_SUITE_P(Framing, AsciiSlaveBadInput, ::testing::Values(1), hard::protocolName);

}  // namespace
