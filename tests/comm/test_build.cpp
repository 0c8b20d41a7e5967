// Master request builder: the frames it lays out and the requests it refuses.
#include <gtest/gtest.h>

#include <array>

#include "mbserial.h"
#include "support.h"

using namespace commtest;

namespace {

// Lays out Modbus requests with MB_BuildModbusFunction and compares them with bodies written by
// hand. The CRC of an expected frame comes from the bitwise refCrc through sealed(), so the
// builder's own CRC is measured against separate code. The other two tests work at the limits: a
// refused request must return 1 and leave the outputs alone, and the largest accepted ones must
// end exactly at the reported length.
struct Case {
    const char *name;
    // Registers lie low byte first, so {0x34, 0x12} goes out as 12 34. Coil bytes keep their
    // order: CD 01 stays CD 01.
    Bytes data;
    unsigned node, function, address;
    int32_t count;
    // With 'Y', an address from floatStart upwards holds 32-bit values: function 6 at 7000 then
    // sends four data bytes, at 6999 still two. For function 16 a count of 2 means 8 data bytes,
    // while the quantity field stays 2.
    char floatFlag;
    int16_t floatStart;
    std::string frame;  // body as hex, CRC added by the test
};

std::string sealed(const std::string &body) { return toHex(rtu(body)); }

}  // namespace

TEST(Builder, Frames) {
    std::string block128;
    // The alternating 5A and A5 would show a byte swap: function 66 must send its block in the
    // order given, unlike the registers of function 16.
    for (int i = 0; i < 128; ++i) block128 += (i & 1) ? "A5 " : "5A ";
    Bytes blockData = hex(block128);
    const Case cases[] = {
        {"read holding", {}, 1, 3, 0, 10, 'N', 0, "01 03 00 00 00 0A"},
        {"read coils", {}, 0x11, 1, 0x13, 0x25, 'N', 0, "11 01 00 13 00 25"},
        {"read inputs, count 16 bits sent", {}, 2, 4, 0x1234, 0x10002, 'N', 0, "02 04 12 34 00 02"},
        {"user read 'A'", {}, 1, 65, 7, 3, 'N', 0, "01 41 00 07 00 03"},
        {"coil on", {1}, 1, 5, 0xAC, 99, 'N', 0, "01 05 00 AC FF 00"},
        {"coil off", {0}, 1, 5, 0xAC, 99, 'N', 0, "01 05 00 AC 00 00"},
        {"single register", {0x34, 0x12}, 1, 6, 7000, 1, 'N', 7000, "01 06 1B 58 12 34"},
        {"single register below float range", {0x34, 0x12}, 1, 6, 6999, 1, 'Y', 7000, "01 06 1B 57 12 34"},
        {"single float", {0x34, 0x12, 0x78, 0x56}, 1, 6, 7000, 1, 'Y', 7000, "01 06 1B 58 12 34 56 78"},
        {"status", {}, 9, 7, 0x1234, 5, 'N', 0, "09 07"},
        {"coils, count 10", {0xCD, 0x01}, 1, 15, 0x13, 10, 'N', 0, "01 0F 00 13 00 0A 02 CD 01"},
        {"coils, count 8", {0xCD}, 1, 15, 0x13, 8, 'N', 0, "01 0F 00 13 00 08 01 CD"},
        {"registers", {0x01, 0x00, 0x02, 0x00}, 1, 16, 1, 2, 'N', 0, "01 10 00 01 00 02 04 00 01 00 02"},
        {"registers in float mode",
         {1, 0, 2, 0, 3, 0, 4, 0},
         1,
         16,
         7000,
         2,
         'Y',
         7000,
         "01 10 1B 58 00 02 08 00 01 00 02 00 03 00 04"},
        {"registers, count 0", {}, 1, 16, 1, 0, 'N', 0, "01 10 00 01 00 00 00"},
        {"broadcast", {5, 0}, 0, 6, 1, 1, 'N', 0, "00 06 00 01 00 05"},
        {"user block 'B'", blockData, 3, 66, 0x100, 1, 'N', 0, "03 42 01 00 00 01 " + block128},
    };
    for (const auto &c : cases) {
        std::array<uint8_t, 300> frame{};
        Bytes data = c.data;
        // Rows without data still hand over a valid pointer, since the builder refuses a write
        // whose data is null.
        data.resize(300);
        int32_t len = -1;
        ASSERT_EQ(MB_BuildModbusFunction(data.data(), c.node, c.function, c.address, c.count, frame.data(), &len,
                                         c.floatFlag, c.floatStart),
                  0)
            << c.name;
        EXPECT_EQ(toHex(frame.data(), static_cast<size_t>(len)), sealed(c.frame)) << c.name;
    }
}

TEST(Builder, RefusesWhatItCannotBuild) {
    struct Refused {
        const char *name;
        unsigned function;
        // The limits are 250 data bytes for function 16 and 255 for function 15: 126 registers or
        // 63 floats need 252, and 2041 coils need 256, more than the one-byte count can express.
        int32_t count;
        char floatFlag;
    } cases[] = {
        {"function 8", 8, 1, 'N'},       {"function 17", 17, 1, 'N'},     {"function 0", 0, 1, 'N'},
        {"function 300", 300, 1, 'N'},   {"126 registers", 16, 126, 'N'}, {"63 floats", 16, 63, 'Y'},
        {"negative count", 16, -1, 'N'}, {"2041 coils", 15, 2041, 'N'},   {"negative coils", 15, -8, 'N'},
    };
    std::array<uint8_t, 600> data{};
    for (const auto &c : cases) {
        std::array<uint8_t, 300> frame;
        frame.fill(0xEE);
        int32_t len = 1234;
        EXPECT_EQ(MB_BuildModbusFunction(data.data(), 1, c.function, 0, c.count, frame.data(), &len, c.floatFlag, 0), 1)
            << c.name;
        EXPECT_EQ(len, 1234) << c.name;
        EXPECT_EQ(frame[0], 0xEE) << c.name;
    }
    int32_t len = 0;
    std::array<uint8_t, 300> frame{};
    EXPECT_EQ(MB_BuildModbusFunction(nullptr, 1, 16, 0, 1, frame.data(), &len, 'N', 0), 1) << "writes need data";
}

TEST(Builder, LargestFramesStayInTheirLength) {
    std::array<uint8_t, 600> data{};
    struct Max {
        unsigned function;
        int32_t count;
        char floatFlag;
        // Header, data and CRC: 7 + 250 + 2 = 259 for 125 registers, 7 + 248 + 2 = 257 for 62
        // floats, 7 + 255 + 2 = 264 for 2040 coils. Function 66 sends 6 + 128 + 2 = 136 even with
        // count 0.
        int32_t length;
    } cases[] = {{16, 125, 'N', 259}, {16, 62, 'Y', 257}, {15, 2040, 'N', 264}, {66, 0, 'N', 136}};
    for (const auto &c : cases) {
        std::array<uint8_t, 300> frame;
        frame.fill(0xEE);
        int32_t len = 0;
        ASSERT_EQ(MB_BuildModbusFunction(data.data(), 1, c.function, 0, c.count, frame.data(), &len, c.floatFlag, 0),
                  0);
        EXPECT_EQ(len, c.length);
        EXPECT_EQ(frame[static_cast<size_t>(len)], 0xEE) << "nothing written past the frame";
        EXPECT_EQ(MB_Check_CRC(frame.data(), len), 1);
    }
}
