/*
 * Checks two parts of the library: the CRC16 function and the pass-through command hook. The CRC
 * is held against fixed vectors, against its own residue, and against a bit-by-bit reference over
 * many lengths and start offsets. For the hook, a handler records its arguments and a call count
 * in g_seen and returns g_answer, so a test can tell a forwarded command from a refused one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vornutil.h"

namespace {

struct CrcCase {
    std::vector<unsigned char> data;
    uint16_t crc;
};

TEST(Crc16, KnownVectorsAndResidue) {
    const CrcCase cases[] = {
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xCDC5},  // C5 CD on the line
        {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x4B37},
        {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x8776},
        {{}, 0xFFFF},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CRC16(c.data.data(), static_cast<int>(c.data.size())), c.crc);
        std::vector<unsigned char> framed = c.data;
        // The low byte goes first: 0xCDC5 appends C5, then CD. Only in that order does the CRC
        // over data and checksum come to 0; the empty case appends FF FF and ends at 0 too.
        framed.push_back(static_cast<unsigned char>(c.crc & 0xFF));
        framed.push_back(static_cast<unsigned char>(c.crc >> 8));
        EXPECT_EQ(CRC16(framed.data(), static_cast<int>(framed.size())), 0);
    }
    unsigned char frame[258];
    for (int i = 0; i < 256; ++i) frame[i] = static_cast<unsigned char>(i * 37 + 11);
    uint16_t crc = CRC16(frame, 256);
    frame[256] = static_cast<unsigned char>(crc);
    frame[257] = static_cast<unsigned char>(crc >> 8);
    EXPECT_EQ(CRC16(frame, 258), 0);
    EXPECT_EQ(CRC16(nullptr, 10), 0xFFFF);
    EXPECT_EQ(CRC16(frame, -3), 0xFFFF);
}

uint16_t bitwiseCrc(const unsigned char *p, int n) {
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// Every length and alignment, so that whole blocks and the tail both count.
TEST(Crc16, MatchesTheBitwiseDefinitionAtEveryLengthAndOffset) {
    unsigned char buf[300];
    for (size_t i = 0; i < sizeof buf; ++i) buf[i] = static_cast<unsigned char>(i * 73 + 5);
    // Eight offsets cover each alignment within an 8-byte word, and the limit of 280 stays inside
    // the 300-byte buffer.
    for (int off = 0; off < 8; ++off)
        for (int n = 0; n + off <= 280; ++n)
            ASSERT_EQ(CRC16(buf + off, n), bitwiseCrc(buf + off, n)) << off << "+" << n;
}

struct Seen {
    int kind = -1;
    void *cmd = nullptr;
    int calls = 0;
};
Seen g_seen;
int g_answer = 0;

int handler(int kind, void *cmd) {
    g_seen.kind = kind;
    g_seen.cmd = cmd;
    ++g_seen.calls;
    return g_answer;
}

TEST(PassThrough, RefusedWithoutHandlerElseHandlersAnswer) {
    int block = 0;
    SetPTHandler(nullptr);
    EXPECT_NE(SchedulePT(3, &block), 0);

    SetPTHandler(handler);
    for (int answer : {0, 7}) {
        g_answer = answer;
        EXPECT_EQ(SchedulePT(3, &block), answer);
    }
    EXPECT_EQ(g_seen.kind, 3);
    EXPECT_EQ(g_seen.cmd, &block);
    EXPECT_EQ(g_seen.calls, 2);

    SetPTHandler(nullptr);
    EXPECT_NE(SchedulePT(3, &block), 0);
    // The count still stands at 2, so the refused call never reached the removed handler.
    EXPECT_EQ(g_seen.calls, 2);
}

}  // namespace
