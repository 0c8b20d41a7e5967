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
  EXPECT_EQ(g_seen.calls, 2);
}

}  // namespace
