// A port on the scripted serial line over a database filled with a canary
// pattern, so that a test sees every register a request changed.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/frames.h"
#include "fake_serial.h"
#include "mbserial.h"
#include "support/hex.h"

namespace hard {

using frames::Bytes;

using testhex::hex;
using testhex::toHex;

// The RTU frame of a hex body, sealed with its CRC.
inline Bytes sealed(const std::string &body) { return frames::withCrc(hex(body)); }

inline std::string protocolName(const ::testing::TestParamInfo<int> &info) { return info.param == 0 ? "RTU" : "ASCII"; }

class CanaryPort : public ::testing::TestWithParam<int> {
protected:
    static constexpr int kLine = 6;
    static constexpr int kRegs = 12000;
    static constexpr int kStepUs = 100;
    MBPort port{};

public:
    std::vector<uint16_t> expected;  // what the database must hold
    void setBit(int k, bool on) {
        uint16_t &w = expected[static_cast<size_t>(k / 16)];
        w = static_cast<uint16_t>(on ? w | 1u << (k % 16) : w & ~(1u << (k % 16)));
    }

protected:
    int protocol() const { return GetParam(); }
    static uint16_t canary(int r) { return static_cast<uint16_t>(0xC000 ^ (r * 0x9E37)); }

    void SetUp() override {
        fake::reset();
        useSharedMemory = 0;
        ASSERT_EQ(MB_Open(kRegs), 0);
        expected.resize(kRegs);
        for (int r = 0; r < kRegs; ++r) MB_SetWord(r, expected[r] = canary(r));
        MBP_InitConfig(&port);
        port.enabled = 'Y';
        port.protocol = static_cast<int16_t>(protocol());
        port.minRespDelay = port.rtsOn = port.rtsOff = 0;
        port.interMsgTimeout = 1000;
    }
    void TearDown() override {
        MB_Close();
        mbtcpCmd = MBTcpCmd{};
    }
    void open() {
        ASSERT_EQ(MBP_OpenPort(&port, kLine), 0);
        fake::clearCalls();
    }
    fake::Line &line() { return fake::line(kLine); }
    Bytes onWire(const Bytes &rtuFrame) const { return frames::onWire(protocol(), rtuFrame); }

    // Every register that differs from what was expected, as "reg: got/want".
    std::string databaseDiff() {
        std::string out;
        int shown = 0;
        for (int r = 0; r < kRegs && shown < 8; ++r) {
            uint16_t got = MB_GetWord(r);
            if (got != expected[static_cast<size_t>(r)]) {
                out += std::to_string(r) + ": " + std::to_string(got) + "/" +
                       std::to_string(expected[static_cast<size_t>(r)]) + " ";
                ++shown;
            }
        }
        return out;
    }
};

}  // namespace hard
