// A port record on a fake serial line over a private register database.
#ifndef MBS_TESTS_ENGINE_FIXTURE_H
#define MBS_TESTS_ENGINE_FIXTURE_H

#include "fake_serial.h"
#include "frames.h"
#include "mbserial.h"

#include <gtest/gtest.h>

#include <functional>

class PortTest : public ::testing::Test {
protected:
    static constexpr int kLine = 4;
    static constexpr int kDbSize = 2000;
    MBPort port{};

    void SetUp() override {
        fake::reset();
        ASSERT_EQ(MB_Open(kDbSize), 0);
        MB_Zero();
        MBP_InitConfig(&port);
        port.enabled = 'Y';
    }
    void TearDown() override { MB_Close(); }

    void open() {
        ASSERT_EQ(MBP_OpenPort(&port, kLine), 0);
        fake::clearCalls();
    }
    void step(int32_t elapsed) { ModbusRun(&port, elapsed); }
    // Steps until done() holds; false when it does not within maxSteps.
    bool stepUntil(const std::function<bool()> &done, int32_t elapsed, int maxSteps = 10000) {
        for (int i = 0; i < maxSteps; ++i) {
            if (done()) return true;
            step(elapsed);
        }
        return done();
    }
    fake::Line &line() { return fake::line(kLine); }
    std::vector<int> rtsLevels() {
        std::vector<int> out;
        for (const fake::Call &c : fake::callsOf(fake::Op::SetRTS)) out.push_back(c.value);
        return out;
    }
};

// State and sub-state after one step.
struct After {
    int state;
    int comState;
};

inline std::string protocolName(const ::testing::TestParamInfo<int> &info) { return info.param == 0 ? "RTU" : "ASCII"; }

#endif
