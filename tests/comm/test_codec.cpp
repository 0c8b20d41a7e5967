// CRC, LRC and the RTU <-> ASCII conversions.
#include <gtest/gtest.h>

#include <cstring>

#include "mbserial.h"
#include "support.h"

using namespace commtest;

// Checks the two checksums and the conversions between RTU frames and ASCII lines. The converters
// work in place: one buffer holds input and output, and the length goes in and comes back through
// the same pointer, so the tests enlarge the buffer first. Expected values are literals or come
// from refCrc and asciiOf, which share no code with the functions under test.
TEST(Crc, AppendAndCheck) {
    Bytes f = hex("01 03 00 00 00 0A 00 00");
    MB_AddMBCRC(f.data(), 6);
    EXPECT_EQ(toHex(f), "01 03 00 00 00 0A C5 CD");
    EXPECT_EQ(MB_Check_CRC(f.data(), 8), 1);
    // The CRC travels low byte first, so the same two bytes in the other order must fail.
    std::swap(f[6], f[7]);
    EXPECT_EQ(MB_Check_CRC(f.data(), 8), 0);
    EXPECT_EQ(MB_Check_CRC(f.data(), 1), 0);
    // Sealing a frame and computing again over everything gives 0.
    Bytes g = rtu("11 10 00 01 00 02 04 00 0A 01 02");
    // This works because the low byte goes first: it cancels the low half of the running CRC, and
    // the high byte then cancels what is left.
    EXPECT_EQ(refCrc(g.data(), g.size()), 0);
    EXPECT_EQ(MB_Check_CRC(g.data(), static_cast<int32_t>(g.size())), 1);
}

TEST(Lrc, Examples) {
    Bytes f = hex("01 03 00 00 00 0A");
    // The LRC is the negated byte sum: 01 + 03 + 0A = 0E, and 0x100 - 0x0E = 0xF2.
    EXPECT_EQ(MB_ComputeLRC(f.data(), 6), 0xF2);
    EXPECT_EQ(MB_ComputeLRC(f.data(), 0), 0);
    EXPECT_EQ(MB_ComputeLRC(f.data(), -3), 0);
}

TEST(RtuToAscii, Conversions) {
    struct Case {
        const char *rtuHex;
        const char *ascii;
    } cases[] = {
        {"01 03 00 00 00 0A C5 CD", ":01030000000AF2\r\n"},
        {"01 83 02 C0 F1", ":0183027A\r\n"},
        {"AB CD", ":00\r\n"},
        {"", ":00\r\n"},
    };
    for (const auto &c : cases) {
        Bytes f = hex(c.rtuHex);
        // The text overwrites the frame and is longer: 8 RTU bytes become 17 characters. The last
        // two bytes count as CRC and are dropped, which is why AB CD gives the same line as an
        // empty frame.
        f.resize(600);
        int32_t len = static_cast<int32_t>(hex(c.rtuHex).size());
        EXPECT_EQ(MB_RTU2ASCII(f.data(), &len), 0);
        EXPECT_EQ(std::string(f.begin(), f.begin() + len), c.ascii) << c.rtuHex;
    }
}

TEST(RtuToAscii, TooLongForTheLineIsNotConverted) {
    Bytes f(1200, 0x11);
    // A frame of n bytes gives 2n + 1 characters, so 500 would need 1001 and 499 needs 999. A
    // refusal shows as length 0.
    int32_t len = 500;
    MB_RTU2ASCII(f.data(), &len);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(f[0], 0x11);
    len = 499;  // the largest that fits 1000 characters
    MB_RTU2ASCII(f.data(), &len);
    EXPECT_EQ(len, 999);
}

TEST(AsciiToRtu, Table) {
    struct Case {
        std::string text;
        char floatFlag;
        int16_t floatStart;
        // Above 0 it is the RTU length including the CRC. Here -254 marks a wrong LRC, -4 a text
        // too short for its request and -1 a function the converter does not take.
        int result;
        const char *rtuHex;  // expected frame when result > 0
    } cases[] = {
        {":01030000000AF2\r\n", 'N', 0, 8, "01 03 00 00 00 0A C5 CD"},
        {":01030000000af2\r\n", 'N', 0, 8, "01 03 00 00 00 0A C5 CD"},
        {":01030000000AF3\r\n", 'N', 0, -254, nullptr},
        {":010300", 'N', 0, -4, nullptr},
        {":0109000000", 'N', 0, -1, nullptr},
        {":0128000000", 'N', 0, -1, nullptr},  // 40 is served by the RTU receiver only
        {asciiOf(rtu("01 07")), 'N', 0, 4, "01 07 41 E2"},
        // Function 6 to register 7000 (0x1B58): a 32-bit value in the float range.
        {asciiOf(rtu("01 06 1B 58 12 34 56 78")), 'Y', 7000, 10, nullptr},
        {asciiOf(rtu("01 06 1B 58 12 34")), 'Y', 7001, 8, nullptr},
        {asciiOf(rtu("01 06 1B 58 12 34")), 'N', 7000, 8, nullptr},
        {asciiOf(rtu("01 10 00 01 00 02 04 00 0A 01 02")), 'N', 0, 13, nullptr},
        {asciiOf(rtu("01 17 00 00 00 01 00 05 00 01 02 12 34")), 'N', 0, 15, nullptr},
        // A byte count announcing more data than the text holds.
        {":01100001000204000A\r\n", 'N', 0, -4, nullptr},
        {":011700000001000500010A1234\r\n", 'N', 0, -4, nullptr},
    };
    for (const auto &c : cases) {
        Bytes f = bytesOf(c.text);
        f.resize(600);
        int32_t len = static_cast<int32_t>(c.text.size());
        int r = MB_ASCII2RTU(f.data(), &len, c.floatFlag, c.floatStart);
        EXPECT_EQ(r, c.result) << c.text;
        // A failed conversion must also clear the length, so that no stale frame is processed.
        EXPECT_EQ(len, r > 0 ? r : 0) << c.text;
        if (r > 0) {
            EXPECT_EQ(MB_Check_CRC(f.data(), len), 1) << c.text;
        }
        if (c.rtuHex) {
            EXPECT_EQ(toHex(f.data(), static_cast<size_t>(len)), c.rtuHex);
        }
    }
}

TEST(AsciiToRtu, RoundTripOfServedRequests) {
    const char *bodies[] = {"01 01 00 13 00 25", "11 05 00 AC FF 00", "01 08 00 00 A5 37", "0A 0F 00 13 00 0A 02 CD 01",
                            "01 16 00 04 00 F2 00 25"};
    for (const char *b : bodies) {
        Bytes frame = rtu(b);
        Bytes buf = frame;
        buf.resize(600);
        int32_t len = static_cast<int32_t>(frame.size());
        MB_RTU2ASCII(buf.data(), &len);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + len), asciiOf(frame));
        EXPECT_EQ(MB_ASCII2RTU(buf.data(), &len, 'N', 0), static_cast<int>(frame.size())) << b;
        // The ASCII line carries no CRC, so equality here means that the converter computed it
        // anew.
        EXPECT_EQ(toHex(buf.data(), static_cast<size_t>(len)), toHex(frame));
    }
}
