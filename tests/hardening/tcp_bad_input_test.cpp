// The listener's framing with the real server behind it, as the gateway
// wires them: bad MBAP headers close the connection, bad requests get their
// documented answer, nothing is written that should not be, and the
// connection serves the next request.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "listeners/mbap.hpp"
#include "mbserial.h"
#include "support/hex.h"

namespace {

using Bytes = std::vector<uint8_t>;

using testhex::hex;

// A Modbus TCP frame: transaction 0x0102, protocol 0, its length, then the
// unit id and PDU given as hex.
Bytes mbap(const std::string &unitAndPdu) {
    Bytes body = hex(unitAndPdu);
    Bytes f = {0x01, 0x02, 0, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

std::string repeat(const char *byte, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string(byte) + " ";
    return s;
}

constexpr int kRegs = 12000;
uint16_t canary(int r) { return static_cast<uint16_t>(0x3C00 ^ (r * 0x9E37)); }

struct Case {
    const char *name;
    Bytes stream;
    std::vector<std::string> answers;  // unit id and PDU of each answer, in order
    bool closes = false;
    std::function<void(std::vector<uint16_t> &)> writes = nullptr;
};

const std::vector<Case> &cases() {
    static const std::vector<Case> all = {
        // Headers that cannot start a Modbus request close the connection.
        {"length 0", hex("01 02 00 00 00 00 01 03"), {}, true},
        {"length 1: unit id only", hex("01 02 00 00 00 01 01"), {}, true},
        {"length 255", hex("01 02 00 00 00 FF 01 03"), {}, true},
        {"length 0xFFFF with a 64 KiB body",
         [] {
             Bytes b = hex("01 02 00 00 FF FF 01 10 00 00 00 7B F6");
             b.resize(6 + 0xFFFF, 0x55);
             return b;
         }(),
         {},
         true},
        {"protocol id 1", hex("01 02 00 01 00 06 01 03 00 00 00 01"), {}, true},
        {"protocol id 0xFFFF", hex("01 02 FF FF 00 06 01 03 00 00 00 01"), {}, true},
        // A length beyond what was sent takes in the next frame's start; what
        // is left of that frame is no header, and the connection closes.
        {"length larger than what was sent, then another request",
         [] {
             Bytes a = hex("01 02 00 00 00 08 01 03 00 05 00 01"), b = mbap("01 03 00 05 00 01");
             a.insert(a.end(), b.begin(), b.end());
             return a;
         }(),
         {"01 03 02 " + std::string("__5__")},
         true},
        // Requests shorter than their function needs: exception 3 from the host.
        {"bare function code", mbap("01 03"), {"01 83 03"}},
        {"16: quantity 123, byte count 2", mbap("01 10 00 00 00 7B 02 12 34"), {"01 90 03"}},
        {"16: quantity 2, data for one", mbap("01 10 00 05 00 02 04 12 34"), {"01 90 03"}},
        {"15: 2000 coils, byte count 1", mbap("01 0F 00 00 07 D0 01 FF"), {"01 8F 03"}},
        {"23: write values missing", mbap("01 17 00 00 00 01 00 05 00 02 04 12 34"), {"01 97 03"}},
        {"3 without its quantity", mbap("01 03 00 00"), {"01 83 03"}},
        // Limits of the server.
        {"23: write block past 9999", mbap("01 17 00 00 00 01 27 0F 00 02 04 00 01 00 02"), {"01 97 02"}},
        {"23: read block past 9999 writes nothing", mbap("01 17 27 0F 00 01 00 05 00 01 02 12 34"), {"01 97 02"}},
        {"3: quantity 0", mbap("01 03 00 00 00 00"), {"01 03 00"}},
        {"16: quantity 0", mbap("01 10 00 05 00 00 00"), {"01 10 00 05 00 00"}},
        {"3: quantity 126", mbap("01 03 00 00 00 7E"), {"01 83 02"}},
        {"16: quantity 126 with its data", mbap("01 10 00 00 00 7E FC " + repeat("AA", 252)), {}, true},
        {"1: 2001 coils", mbap("01 01 00 00 07 D1"), {"01 81 02"}},
        {"15: 2001 coils: more data than a request can carry",
         mbap("01 0F 00 00 07 D1 FB " + repeat("FF", 247)),
         {"01 8F 03"}},
        {"3: start 0xFFFF", mbap("01 03 FF FF 00 02"), {"01 83 02"}},
        {"16: start 0xFFFF", mbap("01 10 FF FF 00 02 04 00 01 00 02"), {"01 90 02"}},
        {"9: unknown function", mbap("01 09 00 00 00 01"), {"01 89 01"}},
        // The server answers nothing under 6 bytes (unit id on, no CRC over TCP);
        // over TCP the host answers for it.
        {"43: device identification, 5 bytes", mbap("01 2B 0E 01 00"), {"01 AB 01"}},
        {"17: report server id", mbap("01 11"), {"01 91 01"}},
        {"8: diagnostics without its data", mbap("01 08 00 00"), {"01 88 03"}},
        {"43: device identification, 6 bytes", mbap("01 2B 0E 01 00 00"), {"01 AB 01"}},
        {"broadcast unit 0 write",
         mbap("00 06 00 05 12 34"),
         {"00 06 00 05 12 34"},
         false,
         [](std::vector<uint16_t> &e) { e[5] = 0x1234; }},
    };
    return all;
}

class TcpBadInput : public ::testing::Test {
protected:
    std::vector<uint16_t> expected;
    MBCounters counters{};
    std::unique_ptr<gw::TcpSession> session = std::make_unique<gw::TcpSession>();
    gw::TcpServe server{serve, this};
    gw::ServeOptions opt;

    static int serve(void *ctx, uint8_t *frame, int32_t length, uint8_t *response, int32_t *responseLength) {
        auto *t = static_cast<TcpBadInput *>(ctx);
        return QMBInternalServer(frame, length, response, responseLength, &t->counters, 'N', 7000, 0, 0, 0, 0, 0);
    }

    void SetUp() override {
        useSharedMemory = 0;
        ASSERT_EQ(MB_Open(kRegs), 0);
        expected.resize(kRegs);
        for (int r = 0; r < kRegs; ++r) MB_SetWord(r, expected[static_cast<size_t>(r)] = canary(r));
        session->reset();
    }
    void TearDown() override { MB_Close(); }

    // Feeds the stream as a socket would (as much as the session takes at a
    // time); false once the session wants the connection closed.
    bool feed(const Bytes &stream, Bytes &out) {
        size_t at = 0;
        while (at < stream.size()) {
            auto space = session->readSpace();
            if (space.empty()) break;
            size_t n = std::min(space.size(), stream.size() - at);
            std::memcpy(space.data(), stream.data() + at, n);
            session->received(n);
            at += n;
            bool ok = session->serve(server, opt, nullptr, 0);
            auto p = session->pending();
            out.insert(out.end(), p.begin(), p.end());
            session->sent(p.size());
            if (!ok) return false;
        }
        return true;
    }

    Bytes answerFrames(const std::vector<std::string> &answers) {
        Bytes all;
        for (std::string a : answers) {
            if (auto k = a.find("__5__"); k != std::string::npos) {
                char v[8];
                std::snprintf(v, sizeof v, "%02X %02X", expected[5] >> 8, expected[5] & 0xFF);
                a.replace(k, 5, v);
            }
            Bytes f = mbap(a);
            all.insert(all.end(), f.begin(), f.end());
        }
        return all;
    }

    std::string databaseDiff() {
        std::string out;
        for (int r = 0; r < kRegs; ++r)
            if (MB_GetWord(r) != expected[static_cast<size_t>(r)]) out += std::to_string(r) + " ";
        return out;
    }
};

TEST_F(TcpBadInput, AnswerOrCloseAndNothingElse) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        session->reset();
        if (c.writes) c.writes(expected);
        Bytes out;
        const bool open = feed(c.stream, out);
        EXPECT_EQ(open, !c.closes);
        EXPECT_EQ(out, answerFrames(c.answers));
        EXPECT_EQ(databaseDiff(), "");
        if (!open) continue;
        EXPECT_EQ(session->buffered(), 0u);
        Bytes next;
        ASSERT_TRUE(feed(mbap("01 03 00 05 00 01"), next));
        EXPECT_EQ(next, answerFrames({"01 03 02 __5__"})) << "the next request";
    }
}

}  // namespace
