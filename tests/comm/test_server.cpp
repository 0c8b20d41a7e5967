// The slave server and its three front-ends, against a real database.
#include <gtest/gtest.h>

#include <semaphore.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "mbserial.h"
#include "support.h"
#include "vornutil.h"

using namespace commtest;

namespace {

// Sends request frames written as hex to the RTU slave server and to its ASCII, function 99 and
// TCP front-ends, then checks the reply, the counters and the registers left behind. The main
// table runs once per framing: serve() seals or converts the request and brings the reply back to
// RTU hex, so one expected string fits both. The database, mbtcpCmd and the pass-through handler
// are process-wide, so tests reset what they change. The later tests cover frame lengths, small or
// closed tables, concurrent mask writes and random frames.
struct Cfg {
    char floatFlag = 'N';
    // Offsets count registers, for bit functions too: outputOffset 2 moves coil 0xAC by 2 * 16 =
    // 32 bits. The float range takes effect only with floatFlag 'Y'; an address in it maps to
    // floatOffset + 2 * (address - floatStart), and holdingOffset is then not added.
    int16_t floatStart = 0, floatOffset = 0, outputOffset = 0, bitInOffset = 0, wordInOffset = 0, holdingOffset = 0;
};

// Expected counter values after one request. The requests counter is checked separately, since the
// table test starts it at its maximum.
struct Delta {
    int responses, errorsSent, errorsReceived;
};
// A refused address or value counts as one error sent. A function code that is not served counts
// as an error received as well.
constexpr Delta kServed{1, 0, 0}, kException{0, 1, 0}, kNotServed{0, 1, 1};

struct Case {
    const char *name;
    Cfg cfg;
    // Runs after the database and mbtcpCmd are reset, so it describes the complete starting state.
    // A nullptr here or in check leaves an empty std::function, which the test skips.
    std::function<void()> setup;
    std::string request;   // hex, without CRC
    std::string response;  // hex, without CRC
    Delta delta;
    std::function<void()> check;
    bool asciiConverts = true;  // false: MB_ASCII2RTU refuses it, so nothing is served or counted
};

void setRegs(int start, std::initializer_list<uint16_t> v) {
    for (uint16_t x : v) MB_SetWord(start++, x);
}

// n registers start, start + 1, ... as they appear on the wire.
std::string ramp(uint16_t first, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        uint16_t v = static_cast<uint16_t>(first + i);
        // Registers travel high byte first, so 0x0102 becomes 01 02.
        s += toHex(Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}) + " ";
    }
    return s;
}
// Expected data for untouched items: 2000 clear coils are 250 zero bytes.
std::string zeros(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "00 ";
    return s;
}

// The database side of ramp(): with the same first value and count, a read of these registers must
// return exactly that hex text.
void rampRegs(int start, uint16_t first, int n) {
    for (int i = 0; i < n; ++i) MB_SetWord(start + i, first + i);
}

// Built once on first use and shared by both framings. Several cases sit on a limit. A block read
// passes while start plus quantity is at most 9999: 0x2705 is 9989, and 9989 + 10 = 9999 is
// served, while 0x2706 gives 10000 and is refused. Function 6 names a single register and does
// reach 9999. Function 22 computes (old AND and-mask) OR (or-mask AND NOT and-mask): 0x12 with
// masks 0xF2 and 0x25 gives 0x12 OR 0x05 = 0x17.
const std::vector<Case> &cases() {
    static const std::vector<Case> all = {
        {"3 with holding offset",
         {.holdingOffset = 100},
         [] { rampRegs(100, 0x0100, 10); },
         "01 03 00 00 00 0A",
         "01 03 14 " + ramp(0x0100, 10),
         kServed,
         nullptr},
        {"3 block ending at 9999",
         {},
         [] { rampRegs(9989, 0x5000, 10); },
         "01 03 27 05 00 0A",
         "01 03 14 " + ramp(0x5000, 10),
         kServed,
         nullptr},
        {"3 block past 9999", {}, nullptr, "01 03 27 06 00 0A", "01 83 02", kException, nullptr},
        {"3 quantity 126", {}, nullptr, "01 03 00 00 00 7E", "01 83 02", kException, nullptr},
        {"3 quantity 200", {}, nullptr, "01 03 00 00 00 C8", "01 83 02", kException, nullptr},
        {"3 quantity 0", {}, nullptr, "01 03 00 00 00 00", "01 03 00", kServed, nullptr},
        {"3 extended range",
         {},
         [] {
             // Lets function 3 read beyond 9999; address 0x2AF8 is register 11000. The flag is
             // global and is cleared before the next case.
             mbtcpCmd.extendedRange = 1;
             rampRegs(11000, 0x0A00, 10);
         },
         "01 03 2A F8 00 0A",
         "01 03 14 " + ramp(0x0A00, 10),
         kServed,
         nullptr},
        {"3 past the extended range",
         {},
         [] { mbtcpCmd.extendedRange = 1; },
         "01 03 2E D6 00 0A",
         "01 83 02",
         kException,
         nullptr},
        {"4 has no extended range",
         {},
         [] { mbtcpCmd.extendedRange = 1; },
         "01 04 27 10 00 01",
         "01 84 02",
         kException,
         nullptr},
        {"4 with input offset",
         {.wordInOffset = 50},
         [] {
             // Request address 1 plus the offset 50 is register 51, so the two words come from 51
             // and 52.
             setRegs(51, {0xBEEF, 0x1234});
         },
         "01 04 00 01 00 02",
         "01 04 04 BE EF 12 34",
         kServed,
         nullptr},
        {"99 served as 3", {}, [] { setRegs(5, {0x4242}); }, "07 63 00 05 00 01", "07 63 02 42 42", kServed, nullptr},
        {"1 with output offset",
         {.outputOffset = 5},
         [] {
             // The offset of 5 registers is 80 bits, so the request covers bits 83 to 92. Bits 83
             // and 85 land in places 0 and 2 of the first byte (05), 91 and 92 in places 0 and 1
             // of the second (03). Bit 93 lies just behind the block and must not show up in the
             // padding.
             for (int b : {83, 85, 91, 92, 93}) MB_SetBit(b);
         },
         "01 01 00 03 00 0A",
         "01 01 02 05 03",
         kServed,
         nullptr},
        {"1 quantity 0", {}, nullptr, "01 01 00 00 00 00", "01 01 00", kServed, nullptr},
        {"1 quantity 2000", {}, nullptr, "01 01 00 00 07 D0", "01 01 FA " + zeros(250), kServed, nullptr},
        {"1 quantity 2001", {}, nullptr, "01 01 00 00 07 D1", "01 81 02", kException, nullptr},
        {"2 with input bit offset",
         {.bitInOffset = 1},
         [] {
             // One register of offset is 16 bits, so coils 0 and 2 of the request are bits 16 and
             // 18, giving binary 101.
             MB_SetBit(16);
             MB_SetBit(18);
         },
         "01 02 00 00 00 03",
         "01 02 01 05",
         kServed,
         nullptr},
        {"5 on with output offset",
         {.outputOffset = 2},
         nullptr,
         "01 05 00 AC FF 00",
         "01 05 00 AC FF 00",
         kServed,
         [] { EXPECT_EQ(MB_GetBit(0xAC + 32), 1); }},
        {"5 off",
         {},
         [] { MB_SetBit(7); },
         "01 05 00 07 00 00",
         "01 05 00 07 00 00",
         kServed,
         [] { EXPECT_EQ(MB_GetBit(7), 0); }},
        {"5 bad value", {}, nullptr, "01 05 00 07 12 34", "01 85 03", kException, nullptr},
        {"6 to register 9999",
         {},
         nullptr,
         "01 06 27 0F 12 34",
         "01 06 27 0F 12 34",
         kServed,
         [] { EXPECT_EQ(MB_GetWord(9999), 0x1234); }},
        {"6 past 9999", {}, nullptr, "01 06 27 10 12 34", "01 86 02", kException, nullptr},
        {"6 with holding offset",
         {.holdingOffset = 3},
         nullptr,
         "01 06 00 01 00 2A",
         "01 06 00 01 00 2A",
         kServed,
         [] { EXPECT_EQ(MB_GetWord(4), 0x2A); }},
        {"6 float value",
         {.floatFlag = 'Y', .floatStart = 7000, .floatOffset = 2000},
         nullptr,
         "01 06 1B 58 12 34 56 78",
         "01 06 1B 58 12 34 56 78",
         kServed,
         [] {
             // Address 0x1B58 is 7000, the start of the float range, so the value goes to the pair
             // at 2000, in the order of the request's words.
             EXPECT_EQ(MB_GetWord(2000), 0x1234);
             EXPECT_EQ(MB_GetWord(2001), 0x5678);
         }},
        {"3 float block",
         {.floatFlag = 'Y', .floatStart = 7000, .floatOffset = 2000},
         [] { rampRegs(2002, 0x0700, 4); },
         "01 03 1B 59 00 02",
         "01 03 08 " + ramp(0x0700, 4),
         kServed,
         nullptr},
        {"3 below the float range",
         {.floatFlag = 'Y', .floatStart = 7000, .floatOffset = 2000, .holdingOffset = 10},
         [] { setRegs(7009, {0x7009}); },
         "01 03 1B 57 00 01",
         "01 03 02 70 09",
         kServed,
         nullptr},
        {"3 float block doubled past 125",
         {.floatFlag = 'Y', .floatStart = 7000, .floatOffset = 2000},
         nullptr,
         "01 03 1B 58 00 3F",
         "01 83 02",
         kException,
         nullptr},
        {"3 float range off with flag N",
         {.floatFlag = 'N', .floatStart = 7000, .floatOffset = 2000},
         [] { setRegs(7001, {0x0071}); },
         "01 03 1B 59 00 01",
         "01 03 02 00 71",
         kServed,
         nullptr},
        {"8 echoes the request", {}, nullptr, "01 08 00 00 A5 37", "01 08 00 00 A5 37", kServed, nullptr},
        {"15 sets and clears",
         {},
         [] {
             // Bits 20 and 28 are two the request clears. Setting them first proves that zeros are
             // written and not merely skipped.
             MB_SetBit(20);
             MB_SetBit(28);
         },
         "01 0F 00 13 00 0A 02 CD 01",
         "01 0F 00 13 00 0A",
         kServed,
         [] {
             // The data bytes are taken lowest bit first from bit 19: CD is 1,0,1,1,0,0,1,1 and
             // the low two bits of 01 are 1,0.
             const int want[] = {1, 0, 1, 1, 0, 0, 1, 1, 1, 0};
             for (int i = 0; i < 10; ++i) EXPECT_EQ(MB_GetBit(19 + i), want[i]) << "bit " << 19 + i;
         }},
        {"15 quantity 2001", {}, nullptr, "01 0F 00 00 07 D1 00", "01 8F 02", kException, nullptr},
        {"16 writes registers",
         {},
         nullptr,
         "01 10 00 01 00 02 04 00 0A 01 02",
         "01 10 00 01 00 02",
         kServed,
         [] {
             EXPECT_EQ(MB_GetWord(1), 0x000A);
             EXPECT_EQ(MB_GetWord(2), 0x0102);
         }},
        {"16 float values",
         {.floatFlag = 'Y', .floatStart = 7000, .floatOffset = 2000},
         nullptr,
         "01 10 1B 58 00 01 04 11 11 22 22",
         "01 10 1B 58 00 01",
         kServed,
         [] {
             // Quantity 1 in the float range means one value of two registers, hence four data
             // bytes.
             EXPECT_EQ(MB_GetWord(2000), 0x1111);
             EXPECT_EQ(MB_GetWord(2001), 0x2222);
         }},
        {"16 to register 9999",
         {},
         nullptr,
         "01 10 27 0F 00 01 02 00 01",
         "01 90 02",
         kException,
         [] { EXPECT_EQ(MB_GetWord(9999), 0); }},
        {"16 quantity 126", {}, nullptr, "01 10 00 00 00 7E 00", "01 90 02", kException, nullptr},
        {"22 mask write",
         {},
         [] { setRegs(4, {0x0012}); },
         "01 16 00 04 00 F2 00 25",
         "01 16 00 04 00 F2 00 25",
         kServed,
         [] { EXPECT_EQ(MB_GetWord(4), 0x0017); }},
        {"22 with holding offset",
         {.holdingOffset = 100},
         [] { setRegs(4, {0x00FF}), setRegs(104, {0x00FF}); },
         "01 16 00 04 00 0F 00 00",
         "01 16 00 04 00 0F 00 00",
         kServed,
         [] {
             // 0x00FF masked with 0x000F and nothing to set leaves 0x000F in register 4 + 100.
             // Register 4 held the same value and must keep it, which shows that the offset was
             // used.
             EXPECT_EQ(MB_GetWord(104), 0x000F);
             EXPECT_EQ(MB_GetWord(4), 0x00FF);
         }},
        {"22 with the offset past 9999",
         {.holdingOffset = 100},
         nullptr,
         "01 16 26 AC FF FF 00 00",
         "01 96 02",
         kException,
         nullptr},
        {"22 below the float range",
         {.floatFlag = 'Y', .floatStart = 7000, .floatOffset = 2000, .holdingOffset = 10},
         [] { setRegs(7009, {0x00F0}); },
         "01 16 1B 57 FF 0F 00 10",
         "01 16 1B 57 FF 0F 00 10",
         kServed,
         [] { EXPECT_EQ(MB_GetWord(7009), 0x0010); }},
        {"22 in the float range",
         {.floatFlag = 'Y', .floatStart = 7000, .floatOffset = 2000},
         [] {
             // Both halves of the float are filled so that a mask write reaching either one would
             // be noticed.
             setRegs(2000, {0x1234, 0x5678});
         },
         "01 16 1B 58 00 00 FF FF",
         "01 96 02",
         kException,
         [] {
             EXPECT_EQ(MB_GetWord(2000), 0x1234);
             EXPECT_EQ(MB_GetWord(2001), 0x5678);
             // The address as sent must not be written either; it has been zero since the reset.
             EXPECT_EQ(MB_GetWord(7000), 0);
         }},
        {"22 past 9999", {}, nullptr, "01 16 27 10 FF FF 00 00", "01 96 02", kException, nullptr},
        {"23 writes then reads",
         {},
         nullptr,
         "01 17 00 0A 00 02 00 0A 00 02 04 AB CD 12 34",
         "01 17 04 AB CD 12 34",
         kServed,
         nullptr},
        {"23 with holding offset",
         {.holdingOffset = 100},
         [] { setRegs(120, {0x0120}); },
         "01 17 00 14 00 01 00 0A 00 01 02 AB CD",
         "01 17 02 01 20",
         kServed,
         [] { EXPECT_EQ(MB_GetWord(110), 0xABCD); }},
        {"23 bad read block writes nothing",
         {},
         nullptr,
         "01 17 27 0F 00 01 00 05 00 01 02 12 34",
         "01 97 02",
         kException,
         [] { EXPECT_EQ(MB_GetWord(5), 0); }},
        {"23 read quantity 126 writes nothing",
         {},
         nullptr,
         "01 17 00 00 00 7E 00 05 00 01 02 12 34",
         "01 97 02",
         kException,
         [] { EXPECT_EQ(MB_GetWord(5), 0); }},
        {"23 bad write block",
         {},
         nullptr,
         "01 17 00 00 00 01 27 0F 00 01 02 12 34",
         "01 97 02",
         kException,
         [] { EXPECT_EQ(MB_GetWord(9999), 0); }},
        {"17 not served", {}, nullptr, "01 11 00 00 00 00", "01 91 01", kNotServed, nullptr, false},
        {"0 not served", {}, nullptr, "01 00 00 00 00 00", "01 80 01", kNotServed, nullptr, false},
        {"broadcast executed",
         {},
         nullptr,
         "00 06 00 03 00 09",
         "00 06 00 03 00 09",
         kServed,
         [] { EXPECT_EQ(MB_GetWord(3), 9); }},
        // A frame shorter than its quantity needs writes nothing.
        {"16 data missing",
         {},
         [] {
             // Quantity 10 needs 20 data bytes and the frame has 4. Data for registers 1 and 2 is
             // present, so the marks show whether a partial write took place.
             setRegs(1, {0x7777, 0x7777, 0x7777});
         },
         "01 10 00 01 00 0A 04 11 11 22 22",
         "01 90 03",
         kException,
         [] {
             EXPECT_EQ(MB_GetWord(1), 0x7777);
             EXPECT_EQ(MB_GetWord(2), 0x7777);
             EXPECT_EQ(MB_GetWord(3), 0x7777);
         }},
        {"15 data missing",
         {},
         nullptr,
         "01 0F 00 00 00 10 01 FF",
         "01 8F 03",
         kException,
         [] { EXPECT_EQ(MB_GetWord(0), 0); }},
        {"23 write data missing",
         {},
         [] { setRegs(5, {0x7777}); },
         "01 17 00 00 00 01 00 05 00 05 04 11 11 22 22",
         "01 97 03",
         kException,
         [] { EXPECT_EQ(MB_GetWord(5), 0x7777); }},
    };
    return all;
}

enum class Framing { Rtu, Ascii };

// Every TEST_P of this fixture runs once with RTU and once with ASCII frames, each time on a
// freshly opened and zeroed database.
class Server : public ::testing::TestWithParam<Framing>, public DbFixture {
protected:
    void SetUp() override { openDb(); }
    void TearDown() override {
        closeDb();
        // Cases switch on extendedRange in this global, and later tests expect it off.
        mbtcpCmd = MBTcpCmd{};
    }

    // Serves body (hex, no CRC) in the framing under test; returns the
    // response in RTU form, or "" when there is none.
    std::string serve(const std::string &body, const Cfg &c, MBCounters &cnt, int *result = nullptr) {
        Bytes frame = rtu(body);
        std::array<uint8_t, 600> req{};
        std::array<uint8_t, 600> resp{};
        // A length of -1 is none the server would report, so it cannot be mistaken for an answer.
        int32_t rlen = -1, r;
        if (GetParam() == Framing::Rtu) {
            std::memcpy(req.data(), frame.data(), frame.size());
            r = MBInternalServer(req.data(), static_cast<int32_t>(frame.size()), resp.data(), &rlen, &cnt, c.floatFlag,
                                 c.floatStart, c.floatOffset, c.outputOffset, c.bitInOffset, c.wordInOffset,
                                 c.holdingOffset);
        } else {
            // asciiOf drops the CRC and appends an LRC in its place; the server gets the length of
            // this text, not of the frame.
            std::string text = asciiOf(frame);
            std::memcpy(req.data(), text.data(), text.size());
            r = MBInternalServerASCII(req.data(), static_cast<int32_t>(text.size()), resp.data(), &rlen, &cnt,
                                      c.floatFlag, c.floatStart, c.floatOffset, c.outputOffset, c.bitInOffset,
                                      c.wordInOffset, c.holdingOffset);
        }
        if (result) *result = r;
        if (r == 1 && GetParam() == Framing::Ascii) return decodeAscii(Bytes(resp.begin(), resp.begin() + rlen));
        // A result other than 1 means that there is no reply, and the response buffer is then not
        // looked at.
        return r == 1 ? toHex(resp.data(), static_cast<size_t>(rlen)) : "";
    }

    // Responses are not all requests, so decode them here rather than with
    // MB_ASCII2RTU: check the LRC and the line end, then seal as RTU.
    static std::string decodeAscii(const Bytes &t) {
        // The smallest text is a colon, two digits each for address, function and LRC, and the two
        // line end characters: 1 + 6 + 2 = 9.
        EXPECT_GE(t.size(), 9u);
        EXPECT_EQ(t.front(), ':');
        EXPECT_EQ(t[t.size() - 2], '\r');
        EXPECT_EQ(t.back(), '\n');
        Bytes b = hex(std::string(t.begin() + 1, t.end() - 2));
        uint8_t sum = 0;
        for (uint8_t x : b) sum = static_cast<uint8_t>(sum + x);
        // The LRC is the negated sum of the bytes before it, so adding it brings the total to zero
        // modulo 256: 01 03 00 00 00 0A sums to 0E, and 0E + F2 = 100.
        EXPECT_EQ(sum, 0) << "LRC";
        // The LRC goes before the CRC is computed, since an RTU frame does not contain it.
        b.pop_back();
        return toHex(rtu(toHex(b)));
    }
};

}  // namespace

// Runs the whole table on one database. The reset comes before the setup, which may itself change
// registers or mbtcpCmd.
TEST_P(Server, Functions) {
    for (const auto &c : cases()) {
        MB_Zero();
        mbtcpCmd = MBTcpCmd{};
        if (c.setup) c.setup();
        MBCounters cnt{};
        // One counted request takes 0xFFFF to 0, so the later check for 0 proves the count and the
        // wrap together.
        cnt.requests = 0xFFFF;  // counters wrap
        std::string got = serve(c.request, c.cfg, cnt);
        // The converter refuses these texts before the server sees them, so the counter still has
        // its starting value and the other expectations do not apply.
        if (!c.asciiConverts && GetParam() == Framing::Ascii) {
            EXPECT_EQ(got, "") << c.name;
            EXPECT_EQ(cnt.requests, 0xFFFF) << c.name;
            continue;
        }
        EXPECT_EQ(got, toHex(rtu(c.response))) << c.name;
        EXPECT_EQ(cnt.requests, 0) << c.name;
        EXPECT_EQ(cnt.responses, c.delta.responses) << c.name;
        EXPECT_EQ(cnt.errorsSent, c.delta.errorsSent) << c.name;
        EXPECT_EQ(cnt.errorsReceived, c.delta.errorsReceived) << c.name;
        // Serving a request leaves the three command counters alone.
        EXPECT_EQ(cnt.cmdRequests + cnt.cmdResponses + cnt.cmdErrors, 0) << c.name;
        if (c.check) c.check();
    }
}

namespace {
// ptHandler is a plain function without captures, so it records its calls here and takes its
// answer from g_ptAnswer.
int g_ptCalls, g_ptKind, g_ptAnswer;
uint16_t g_ptValue;
Bytes g_ptFrame;
int ptHandler(int kind, void *cmd) {
    ++g_ptCalls;
    g_ptKind = kind;
    auto *c = static_cast<MBTcpCmd *>(cmd);
    // The argument must be the global command block itself, not a copy.
    EXPECT_EQ(c, &mbtcpCmd);
    g_ptValue = c->value;
    // Copied during the call, because the frame pointer is null again once the server has
    // returned.
    g_ptFrame.assign(c->u.frame, c->u.frame + 2);
    return g_ptAnswer;
}
}  // namespace

// A function 16 write to 0x2AF8, register 11000, goes to the registered handler instead of the
// database. The answer 0 produces the normal write reply; the answer 5 becomes exception 07.
TEST_P(Server, PassThrough) {
    struct PtCase {
        const char *name;
        int answer;
        std::string response;
        Delta delta;
    } pts[] = {{"accepted", 0, "01 10 2A F8 00 02", kServed}, {"refused", 5, "01 90 07", kException}};
    for (const auto &p : pts) {
        SetPTHandler(ptHandler);
        // The handler adds to this global, so it starts from zero for each answer; exactly one
        // call per request is expected.
        g_ptCalls = 0;
        g_ptAnswer = p.answer;
        MBCounters cnt{};
        std::string got = serve("01 10 2A F8 00 02 04 12 34 56 78", {}, cnt);
        // Taken out right after the request, since the handler is global and the checks at the end
        // need the state without one.
        SetPTHandler(nullptr);
        EXPECT_EQ(got, toHex(rtu(p.response))) << p.name;
        EXPECT_EQ(g_ptCalls, 1) << p.name;
        EXPECT_EQ(g_ptKind, 3);
        // The first data word of the request, with its high byte first.
        EXPECT_EQ(g_ptValue, 0x1234);
        EXPECT_EQ(toHex(g_ptFrame), "01 10") << "the handler sees the request frame";
        EXPECT_EQ(mbtcpCmd.u.frame, nullptr);
        EXPECT_EQ(cnt.responses, p.delta.responses);
        EXPECT_EQ(cnt.errorsSent, p.delta.errorsSent);
        EXPECT_EQ(MB_GetWord(11000), 0) << "nothing reaches the database";
    }
    // Without a handler the service refuses; a short frame never reaches it.
    MBCounters cnt{};
    // Two registers need four bytes and two are there. The reply is 03 and not 07, so the data is
    // checked before the absence of a handler counts.
    EXPECT_EQ(serve("01 10 2A F8 00 02 02 12 34", {}, cnt), toHex(rtu("01 90 03")));
    EXPECT_EQ(serve("01 10 2A F8 00 01 02 12 34", {}, cnt), toHex(rtu("01 90 07")));
}

// Every item a request names must lie in the table: past its end is an
// illegal address for reads and writes alike, and a refused request changes
// nothing. The limits of 9999 and 11999 still hold for larger tables.
TEST_P(Server, ItemsPastTheTable) {
    // Replaces the fixture's 12000 registers with 1000, which leaves bits 0 to 15999.
    closeDb();
    ASSERT_EQ(MB_Open(1000), 0);
    // Each register holds 0x4000 plus its own number, so the check after each case can tell which
    // one was changed.
    rampRegs(0, 0x4000, 1000);
    // The cases sit at the edge of the table. 0x03E7 is 999, the last register, and reads 43E7;
    // 0x03E3 is 995, and 995 + 7 goes past 1000. 0x3E7F is bit 15999, the last one, while 0x3E60
    // is 15968 and 48 bits from there need 16016. A quantity of 0 does not excuse a start address
    // outside the table.
    struct C {
        const char *name;
        Cfg cfg;
        std::string request, response;
    } cases[] = {
        {"3 to the last register", {}, "01 03 03 E7 00 01", "01 03 02 43 E7"},
        {"3 across the end", {}, "01 03 03 E3 00 07", "01 83 02"},
        {"3 past the end", {}, "01 03 13 88 00 01", "01 83 02"},
        {"3 past the end by the offset", {.holdingOffset = 10}, "01 03 03 DE 00 01", "01 83 02"},
        {"3 quantity 0 past the end", {}, "01 03 13 88 00 00", "01 83 02"},
        {"3 float block past the end",
         {.floatFlag = 'Y', .floatStart = 7000, .floatOffset = 998},
         "01 03 1B 58 00 02",
         "01 83 02"},
        {"4 across the end", {}, "01 04 03 E6 00 03", "01 84 02"},
        {"1 to the last bit", {}, "01 01 3E 7F 00 01", "01 01 01 00"},
        {"1 across the end", {}, "01 01 3E 60 00 30", "01 81 02"},
        {"1 past the end by the offset", {.outputOffset = 1000}, "01 01 00 00 00 01", "01 81 02"},
        {"2 across the end", {}, "01 02 3E 70 00 11", "01 82 02"},
        {"1 wrapping at bit 65535", {}, "01 01 FF FE 00 04", "01 81 02"},
        {"5 past the end", {}, "01 05 4E 20 FF 00", "01 85 02"},
        {"6 past the end", {}, "01 06 13 88 12 34", "01 86 02"},
        {"6 float value across the end",
         {.floatFlag = 'Y', .floatStart = 7000, .floatOffset = 999},
         "01 06 1B 58 12 34 56 78",
         "01 86 02"},
        {"15 across the end", {}, "01 0F 3E 7C 00 08 01 FF", "01 8F 02"},
        {"16 across the end", {}, "01 10 03 E6 00 04 08 AA AA BB BB CC CC DD DD", "01 90 02"},
        {"22 past the end", {}, "01 16 03 E8 00 00 FF FF", "01 96 02"},
        {"23 read block past the end", {}, "01 17 03 E8 00 01 00 00 00 01 02 12 34", "01 97 02"},
        {"23 write block past the end", {}, "01 17 00 00 00 01 03 E8 00 01 02 12 34", "01 97 02"},
    };
    for (const auto &c : cases) {
        MBCounters cnt{};
        EXPECT_EQ(serve(c.request, c.cfg, cnt), toHex(rtu(c.response))) << c.name;
        std::array<uint16_t, 1000> now{};
        // Fetches the whole table after every request, so a partial write before a refusal is
        // found wherever it landed.
        ASSERT_NE(MB_GetRegs(0, 1000, reinterpret_cast<unsigned char *>(now.data())), nullptr);
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(now[static_cast<std::size_t>(i)], 0x4000 + i) << c.name << ": " << i;
    }
    // The pass-through register is no database register.
    SetPTHandler([](int, void *) { return 0; });
    MBCounters cnt{};
    // Register 11000 lies far outside this table, yet the write succeeds because the handler takes
    // it.
    EXPECT_EQ(serve("01 10 2A F8 00 01 02 12 34", {}, cnt), toHex(rtu("01 10 2A F8 00 01")));
    SetPTHandler(nullptr);
}

// With no table open there is nothing to serve: the server's failure, not
// the address's. A diagnostic echo needs no table.
TEST_P(Server, NoDatabase) {
    // The fixture opened a database; from here on there is none, and closing again in TearDown
    // follows.
    closeDb();
    for (const char *rq : {"01 03 00 00 00 01", "01 04 00 00 00 01", "01 01 00 00 00 01", "01 05 00 00 FF 00",
                           "01 06 00 00 12 34", "01 0F 00 00 00 01 01 01", "01 10 00 00 00 01 02 12 34",
                           "01 16 00 00 00 00 FF FF", "01 17 00 00 00 01 00 00 00 01 02 12 34"}) {
        MBCounters cnt{};
        Bytes f = hex(rq);
        // The expected reply keeps the address, sets the top bit of the function code and carries
        // exception 04: a request 01 03 is answered with 01 83 04.
        EXPECT_EQ(serve(rq, {}, cnt), toHex(rtu(toHex(Bytes{f[0], static_cast<uint8_t>(0x80 | f[1]), 0x04})))) << rq;
    }
    MBCounters cnt{};
    EXPECT_EQ(serve("01 08 00 00 A5 37", {}, cnt), toHex(rtu("01 08 00 00 A5 37")));
}

// Runs the suite for both framings and ends the test names in Rtu or Ascii instead of a number.
INSTANTIATE_TEST_SUITE_P(Framings, Server, ::testing::Values(Framing::Rtu, Framing::Ascii),
                         [](const auto &i) { return i.param == Framing::Rtu ? "Rtu" : "Ascii"; });

// ---- RTU-only rules: frame lengths the ASCII path never produces ----------

class RtuServer : public ::testing::Test, public DbFixture {
protected:
    void SetUp() override { openDb(); }
    void TearDown() override { closeDb(); }
    // Passes the frame on exactly as given, without adding a CRC, so tests can hand in bad
    // lengths. The frame must fit the 600-byte request buffer.
    int call(const Bytes &frame, std::string &out, MBCounters &cnt, Cfg c = {}) {
        std::array<uint8_t, 600> req{}, resp{};
        std::memcpy(req.data(), frame.data(), frame.size());
        int32_t rlen = -1;
        int r = MBInternalServer(req.data(), static_cast<int32_t>(frame.size()), resp.data(), &rlen, &cnt, c.floatFlag,
                                 c.floatStart, c.floatOffset, c.outputOffset, c.bitInOffset, c.wordInOffset,
                                 c.holdingOffset);
        EXPECT_EQ(std::memcmp(req.data(), frame.data(), frame.size()), 0) << "the request is left as it was";
        // The length starts at -1; without this guard a server that never set it would turn into a
        // huge size here.
        out = toHex(resp.data(), static_cast<size_t>(rlen > 0 ? rlen : 0));
        if (r == 0) {
            // When there is no reply the server has to say so in the length too, not just in its
            // result.
            EXPECT_EQ(rlen, 0);
        }
        return r;
    }
};

TEST_F(RtuServer, LengthLimits) {
    // A status read returns the low byte of register 0, so 5A is expected. The two halves differ,
    // which would expose the wrong one.
    MB_SetWord(0, 0xA55A);
    // An empty response together with result 1 marks an echo, which is compared with the request
    // frame itself.
    struct L {
        const char *name;
        Bytes frame;
        int result;
        std::string response;
    } cases[] = {
        {"4-byte status read", rtu("01 07"), 1, toHex(rtu("01 07 5A"))},
        {"status read of 6 bytes is not served", rtu("01 07 00 00"), 1, toHex(rtu("01 87 01"))},
        {"5-byte read", hex("01 03 00 00 00"), 0, ""},
        {"1 byte", hex("01"), 0, ""},
        {"561 bytes", Bytes(561, 0x03), 0, ""},
        {"560-byte echo",
         [] {
             // 558 bytes plus the 2 of the CRC make 560, the longest frame served; the 561-byte
             // case gets no reply. Filling with 08 also puts function 8 in the second byte.
             Bytes b(558, 0x08);
             b[0] = 1;
             return rtu(toHex(b));
         }(),
         1, ""},
    };
    for (auto &c : cases) {
        MBCounters cnt{};
        std::string out;
        EXPECT_EQ(call(c.frame, out, cnt), c.result) << c.name;
        if (!c.response.empty()) {
            EXPECT_EQ(out, c.response) << c.name;
        }
        if (c.result == 1 && c.response.empty()) {
            EXPECT_EQ(out, toHex(c.frame)) << c.name;
        }
        // A frame that gets no reply because of its length is still counted as a request.
        EXPECT_EQ(cnt.requests, 1) << c.name;
    }
    MBCounters cnt{};
    // Not zero, so the check below shows that the server writes the length even when the request
    // pointer is null.
    int32_t rlen = 7;
    std::array<uint8_t, 600> resp{};
    EXPECT_EQ(MBInternalServer(nullptr, 8, resp.data(), &rlen, &cnt, 'N', 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(rlen, 0);
}

// Blocks are copied in one piece; where bit numbers wrap at 65536 in a
// table that holds every one of them, the block wraps with them.
TEST_F(RtuServer, BlocksInOnePieceAndTheBitWrap) {
    // Bit numbers are 16-bit: bits 65534 and 65535, then 0 and 1.
    for (int b : {65535, 1}) MB_SetBit(b);
    MBCounters cnt{};
    std::string out;
    EXPECT_EQ(call(rtu("01 01 FF FE 00 04"), out, cnt), 1);
    // Bits 65534, 65535, 0 and 1 read 0, 1, 0, 1, which with the lowest bit first is binary 1010,
    // or 0A.
    EXPECT_EQ(out, toHex(rtu("01 01 01 0A")));
    // A full-size block inside the table, read and written in one piece.
    EXPECT_EQ(call(rtu("01 10 00 64 00 7B F6 " + ramp(0x1000, 123)), out, cnt), 1);
    EXPECT_EQ(MB_GetWord(100), 0x1000);
    // 0x7B is 123 registers from 100 on, so 222 is the last one written and holds the last value
    // of the ramp.
    EXPECT_EQ(MB_GetWord(222), 0x1000 + 122);
    EXPECT_EQ(call(rtu("01 03 00 64 00 7D"), out, cnt), 1);
    // 125 registers were asked for and 123 were written, so the last two are still zero: 246 + 4 =
    // 250 bytes, or FA.
    EXPECT_EQ(out, toHex(rtu("01 03 FA " + ramp(0x1000, 123) + zeros(4))));
    // Makes the bit pattern irregular on both sides of bit 3600, so a block shifted by a few bits
    // would not match by chance.
    for (int b = 16 * 100; b < 16 * 100 + 2000; b += 7) MB_ClearBit(b);
    for (int b = 16 * 225; b < 16 * 240; b += 3) MB_SetBit(b);
    // The largest block on a register boundary, one that starts at bit 5 of a register, and one
    // that lies wholly inside register 225 (bits 3600 to 3615).
    for (auto [start, qty] : {std::pair{1600, 2000}, std::pair{1605, 1995}, std::pair{3601, 13}}) {
        Bytes request{0x01,
                      0x01,
                      static_cast<uint8_t>(start >> 8),
                      static_cast<uint8_t>(start),
                      static_cast<uint8_t>(qty >> 8),
                      static_cast<uint8_t>(qty)};
        // Rounds up to whole bytes: 1995 bits need 250 bytes and 13 bits need 2.
        Bytes expect{0x01, 0x01, static_cast<uint8_t>((qty + 7) / 8)};
        for (int i = 0; i < qty; ++i) {
            if (i % 8 == 0) expect.push_back(0);
            // The expected bytes are gathered bit by bit with MB_GetBit, a different route from
            // the block copy under test. The first bit of the block goes to the lowest place.
            if (MB_GetBit(start + i)) expect.back() = static_cast<uint8_t>(expect.back() | (1u << (i % 8)));
        }
        EXPECT_EQ(call(rtu(toHex(request)), out, cnt), 1) << start;
        EXPECT_EQ(out, toHex(rtu(toHex(expect)))) << start;
    }
}

TEST_F(RtuServer, DataPresenceDecidesNotTheByteCount) {
    MBCounters cnt{};
    std::string out;
    // Byte count 0 but the register is in the frame: written as described.
    EXPECT_EQ(call(rtu("01 10 00 01 00 01 00 12 34"), out, cnt), 1);
    EXPECT_EQ(out, toHex(rtu("01 10 00 01 00 01")));
    EXPECT_EQ(MB_GetWord(1), 0x1234);
    // A float write whose second register is missing writes nothing.
    Cfg f{.floatFlag = 'Y', .floatStart = 7000, .floatOffset = 2000};
    // In the float range function 6 needs four data bytes; with two it is answered with exception
    // 03.
    EXPECT_EQ(call(rtu("01 06 1B 58 12 34"), out, cnt, f), 1);
    EXPECT_EQ(out, toHex(rtu("01 86 03")));
    EXPECT_EQ(MB_GetWord(2000), 0);
    // The serial echo of function 8 is the request itself, CRC included.
    Bytes diag = rtu("11 08 00 00 12 34");
    EXPECT_EQ(call(diag, out, cnt), 1);
    EXPECT_EQ(out, toHex(diag));
}

TEST_F(RtuServer, ErrorResponse) {
    std::array<uint8_t, 8> r{};
    int32_t len = 0;
    // Of each argument only the low byte reaches the frame: 0x101, 0x183 and 0x102 become 01 83
    // 02. With the CRC that makes 5 bytes.
    EXPECT_EQ(MB_BuildErrorResponse(0x101, 0x183, 0x102, r.data(), &len), 0);
    EXPECT_EQ(len, 5);
    EXPECT_EQ(toHex(r.data(), 5), toHex(rtu("01 83 02")));
}

// ---- front-ends -------------------------------------------------------------

class FrontEnds : public ::testing::Test, public DbFixture {
protected:
    void SetUp() override { openDb(); }
    void TearDown() override { closeDb(); }
};

// MBInternalServer99 serves the request and then adds one to the register func99Offset, but only
// for function 99 with a normal reply. Quantity C8 is 200, which is refused and so not counted.
// Offset 0 switches the counting off.
TEST_F(FrontEnds, Function99Counter) {
    struct C {
        const char *name;
        int16_t func99Offset;
        uint16_t before;
        std::string request;
        uint16_t after;
    } cases[] = {
        {"counted", 500, 7, "01 63 00 00 00 02", 8},
        {"exception not counted", 500, 7, "01 63 00 00 00 C8", 7},
        {"function 3 not counted", 500, 7, "01 03 00 00 00 02", 7},
        {"offset 0 counts nothing", 0, 7, "01 63 00 00 00 02", 7},
        {"wraps", 500, 0xFFFF, "01 63 00 00 00 01", 0},
    };
    for (const auto &c : cases) {
        // Set anew for each case, so that no count carries over from the one before.
        MB_SetWord(500, c.before);
        Bytes f = rtu(c.request);
        std::array<uint8_t, 600> resp{};
        int32_t rlen = 0;
        MBCounters cnt{};
        EXPECT_EQ(MBInternalServer99(f.data(), static_cast<int32_t>(f.size()), resp.data(), &rlen, &cnt, 'N', 0, 0, 0,
                                     0, 0, 0, c.func99Offset),
                  1)
            << c.name;
        EXPECT_EQ(MB_GetWord(500), c.after) << c.name;
    }
    Bytes f = rtu("01 63 00 00 00 02");
    std::array<uint8_t, 600> resp{};
    int32_t rlen = 0;
    MBCounters cnt{};
    // Register 32000 is outside the 12000 of the fixture. The request is still answered; just the
    // count is dropped.
    EXPECT_EQ(MBInternalServer99(f.data(), static_cast<int32_t>(f.size()), resp.data(), &rlen, &cnt, 'N', 0, 0, 0, 0, 0,
                                 0, 32000),
              1)
        << "a counter register outside the database is ignored";
}

TEST_F(FrontEnds, ModbusTcp) {
    // Register 0 serves two cases: the read returns both words, and the status request returns its
    // low byte 02.
    setRegs(0, {0x0102, 0x0304});
    // Six header bytes come before the unit address, and bytes 4 and 5 hold the length of what
    // follows. For the first reply that is unit, function, byte count and four data bytes, 7 in
    // all. The reply repeats the first two bytes of the request and has no CRC.
    struct C {
        const char *name;
        std::string request;
        int result;
        std::string response;
    } cases[] = {
        {"read", "00 01 00 00 00 06 01 03 00 00 00 02", 1, "00 01 00 00 00 07 01 03 04 01 02 03 04"},
        {"not served", "00 01 00 00 00 06 01 11 00 00 00 00", 1, "00 01 00 00 00 03 01 91 01"},
        {"status", "12 34 00 00 00 02 05 07", 1, "12 34 00 00 00 03 05 07 02"},
        {"diagnostics echo is exact", "AB CD 00 00 00 06 01 08 00 00 12 34", 1, "AB CD 00 00 00 06 01 08 00 00 12 34"},
        {"coil echo", "00 07 00 00 00 06 01 05 00 10 FF 00", 1, "00 07 00 00 00 06 01 05 00 10 FF 00"},
        {"mask write echo", "00 07 00 00 00 08 01 16 00 01 FF FF 00 00", 1,
         "00 07 00 00 00 08 01 16 00 01 FF FF 00 00"},
        {"write registers", "00 09 00 00 00 0B 01 10 00 05 00 02 04 00 01 00 02", 1,
         "00 09 00 00 00 06 01 10 00 05 00 02"},
        {"write registers, data missing", "00 09 00 00 00 09 01 10 00 05 00 02 04 00 01", 1,
         "00 09 00 00 00 03 01 90 03"},
        {"header only", "00 01 00 00 00 01 01", 0, ""},
    };
    for (const auto &c : cases) {
        Bytes f = hex(c.request);
        std::array<uint8_t, 566> resp{};
        int32_t rlen = -1;
        MBCounters cnt{};
        EXPECT_EQ(QMBInternalServer(f.data(), static_cast<int32_t>(f.size()), resp.data(), &rlen, &cnt, 'N', 0, 0, 0, 0,
                                    0, 0),
                  c.result)
            << c.name;
        EXPECT_EQ(toHex(resp.data(), static_cast<size_t>(rlen)), c.response) << c.name;
        EXPECT_EQ(toHex(f), toHex(hex(c.request))) << "the frame is left as it was: " << c.name;
        // Here a frame that is too short is not counted at all, unlike in the RTU server.
        EXPECT_EQ(cnt.requests, c.result == 1 ? 1 : 0) << c.name;
    }
    // Left by the complete write to registers 5 and 6; the later write with missing data starts at
    // the same address and must not disturb it.
    EXPECT_EQ(MB_GetWord(6), 2);
}

// Workers masking their own bit of one register each see their bit as they
// left it: the read, the mask and the write are one step under the lock.
TEST_F(FrontEnds, ConcurrentMaskWritesKeepEachOthersBits) {
    // A semaphore shared between the threads of this process, with a count of 1 so that it works
    // as a mutex. It stands in for the database lock until the workers have finished.
    sem_t lock;
    ASSERT_EQ(sem_init(&lock, 0, 1), 0);
    ASSERT_EQ(MB_UsePrivateLock(&lock), 0);
    constexpr int kWorkers = 4, kRounds = 20000;
    std::atomic<int> ready{0}, lost{0};
    // Limits the test to about three seconds on a slow machine; the number of rounds is then
    // smaller, but the check is the same.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    auto worker = [&](int t) {
        // Worker 0 owns bit 0, worker 1 owns bit 1 and so on, all in register 7, so every write
        // touches a word that the others are changing.
        const auto bit = static_cast<uint16_t>(1u << t);
        auto mask = [&](uint16_t andMask, uint16_t orMask) {
            // A TCP mask write to register 7 without its two masks. The length field 8 already
            // counts the four bytes appended next.
            Bytes f = hex("00 01 00 00 00 08 01 16 00 07");
            for (uint16_t v : {andMask, orMask}) f.push_back(static_cast<uint8_t>(v >> 8)), f.push_back(uint8_t(v));
            std::array<uint8_t, 566> resp{};
            int32_t rlen = 0;
            MBCounters cnt{};
            QMBInternalServer(f.data(), static_cast<int32_t>(f.size()), resp.data(), &rlen, &cnt, 'N', 0, 0, 0, 0, 0,
                              0);
        };
        // Each worker waits until all have arrived, so that their writes really overlap.
        ++ready;
        while (ready < kWorkers) std::this_thread::yield();
        for (int i = 0; i < kRounds && std::chrono::steady_clock::now() < deadline; ++i) {
            // Sets the worker's own bit and keeps the rest: for worker 1 the masks are 0xFFFD and
            // 0x0002.
            mask(static_cast<uint16_t>(~bit), bit);
            // Looks at the worker's own bit only, as the others may change at any time. If read
            // and write were separate steps, another worker could write back an old word and undo
            // this bit.
            if ((MB_GetWord(7) & bit) == 0) ++lost;
            mask(static_cast<uint16_t>(~bit), 0);
            if ((MB_GetWord(7) & bit) != 0) ++lost;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kWorkers; ++t) threads.emplace_back(worker, t);
    // The order matters from here: all workers end first, then the library lets go of the
    // semaphore, and only then is it destroyed.
    for (auto &t : threads) t.join();
    MB_UsePrivateLock(nullptr);
    sem_destroy(&lock);
    EXPECT_EQ(lost, 0);
}

TEST_F(FrontEnds, TcpLongestEchoFitsTheResponse) {
    // 566 bytes are the longest TCP frame served. The filler also covers the header's length
    // field, so the length argument is what decides here.
    Bytes f(566, 0x5A);
    f[6] = 1;
    f[7] = 8;
    std::array<uint8_t, 567> resp{};
    // A mark one byte behind the 566 the reply may use; it must survive the echo.
    resp[566] = 0xEE;
    int32_t rlen = 0;
    MBCounters cnt{};
    EXPECT_EQ(QMBInternalServer(f.data(), 566, resp.data(), &rlen, &cnt, 'N', 0, 0, 0, 0, 0, 0), 1);
    EXPECT_EQ(rlen, 566);
    EXPECT_EQ(resp[566], 0xEE);
    EXPECT_EQ(QMBInternalServer(f.data(), 567, resp.data(), &rlen, &cnt, 'N', 0, 0, 0, 0, 0, 0), 0);
}

// The reply to ten registers has a colon, 24 bytes as digit pairs (address, function, count, 20
// data bytes, LRC) and the line end: 1 + 48 + 2 = 51. A text with a wrong LRC gets no reply and is
// not counted.
TEST_F(FrontEnds, Ascii) {
    rampRegs(0, 0x1000, 10);
    struct C {
        const char *name;
        std::string text;
        int result;
        int32_t length;
        int requests;
    } cases[] = {
        {"ten registers", ":01030000000AF2\r\n", 1, 51, 1}, {"lower case", ":01030000000af2\r\n", 1, 51, 1},
        {"wrong LRC", ":01030000000AF3\r\n", 0, 0, 0},      {"too short", ":010300\r", 0, 0, 0},
        {"not served", ":01090000000AF2\r\n", 0, 0, 0},
    };
    for (const auto &c : cases) {
        Bytes f = bytesOf(c.text);
        f.resize(600);
        std::array<uint8_t, 600> resp{};
        int32_t rlen = -1;
        MBCounters cnt{};
        EXPECT_EQ(MBInternalServerASCII(f.data(), static_cast<int32_t>(c.text.size()), resp.data(), &rlen, &cnt, 'N', 0,
                                        0, 0, 0, 0, 0),
                  c.result)
            << c.name;
        EXPECT_EQ(rlen, c.length) << c.name;
        EXPECT_EQ(cnt.requests, c.requests) << c.name;
        if (c.result == 1) {
            // The reply uses upper-case digits even when the request came in lower case.
            EXPECT_EQ(std::string(resp.begin(), resp.begin() + rlen), asciiOf(rtu("01 03 14 " + ramp(0x1000, 10))))
                << c.name;
        }
    }
}

// Whatever a frame says, nothing is read or written outside the buffers:
// every buffer here has exactly its documented size, so the sanitizer pass
// sees any stray access. Frames are random but lean towards served codes.
TEST_F(FrontEnds, ArbitraryFramesStayInsideTheirBuffers) {
    // A fixed seed gives the same frames on every run, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&seed] {
        // A linear congruential generator that relies on unsigned wrap-around. Its low bits repeat
        // after short periods, so the lowest eight are dropped.
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    const uint8_t codes[] = {1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 22, 23, 99, 0x83, 200};
    // An accepting handler, so frames that hit the pass-through register take the full path.
    SetPTHandler([](int, void *) { return 0; });
    for (int round = 0; round < 20000; ++round) {
        // Lengths run from 1 to 600, which goes beyond the limits of both the RTU and the TCP
        // server.
        size_t len = 1 + next() % 600;
        std::vector<uint8_t> frame(len);
        for (auto &b : frame) b = static_cast<uint8_t>(next());
        if (len > 1) frame[1] = codes[next() % std::size(codes)];
        // In an RTU frame byte 4 is the high byte of the quantity; clearing it in about half of
        // the frames keeps the quantity below 256.
        if (len > 5 && next() % 2) frame[4] = 0;  // plausible quantities
        std::vector<uint8_t> resp(562), tcpResp(566);
        int32_t n = 0;
        MBCounters cnt{};
        // Each server gets the original bytes in a buffer exactly as long as the frame, so reading
        // one byte too many leaves the allocation.
        std::vector<uint8_t> copy = frame;
        if (MBInternalServer(copy.data(), static_cast<int32_t>(len), resp.data(), &n, &cnt, 'Y', 100, 50, 1, 2, 3, 4) ==
            1) {
            ASSERT_LE(n, 562);
            ASSERT_EQ(MB_Check_CRC(resp.data(), n), 1);
        }
        copy = frame;
        if (QMBInternalServer(copy.data(), static_cast<int32_t>(len), tcpResp.data(), &n, &cnt, 'N', 0, 0, 0, 0, 0,
                              0) == 1) {
            ASSERT_LE(n, 566);
            // The length field of the reply must count exactly the bytes behind the six of the
            // header.
            ASSERT_EQ(tcpResp[4] << 8 | tcpResp[5], n - 6);
        }
        // The same bytes as ASCII text: the converter reads only what it was given.
        std::vector<uint8_t> text(len);
        // Turns each byte into one upper-case hex digit by its low four bits, so the text consists
        // of valid digits.
        for (size_t i = 0; i < len; ++i) text[i] = static_cast<uint8_t>("0123456789ABCDEF"[frame[i] & 15]);
        text[0] = ':';
        // Characters 3 and 4 are the function code, after the colon and the address. The chosen
        // code is written there in hex, so 15 becomes 0F and the text can pass as a served
        // function.
        if (len > 4) {
            text[3] = '0' + frame[1] / 16 % 10;
            text[4] = "0123456789ABCDEF"[frame[1] % 16];
        }
        // Cleared so that the limit below judges this call and not the length left by the TCP
        // server, which may be up to 566.
        n = 0;
        MBInternalServerASCII(text.data(), static_cast<int32_t>(len), resp.data(), &n, &cnt, 'Y', 0, 0, 0, 0, 0, 0);
        ASSERT_LE(n, 562);
    }
    SetPTHandler(nullptr);
}
