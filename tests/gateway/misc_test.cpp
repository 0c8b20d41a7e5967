// Trace lines and the step scheduling of a port.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "config/cfgtext.hpp"
#include "ports/names.hpp"
#include "ops/nodewatch.hpp"
#include "listeners/pollwindow.hpp"
#include "ports/schedule.hpp"
#include "ports/wakelead.hpp"
#include "config/settings.hpp"
#include "ops/tracefmt.hpp"

using namespace gw;

namespace {

TEST(Trace, LineFormat) {
    char buf[128];
    const uint8_t bytes[] = {0x01, 0x03, 0x00, 0xAB};
    size_t n = formatTrace(buf, 1700000000123456LL, "COM1", 'T', bytes);
    EXPECT_STREQ(buf, "1700000000.123456 COM1 T 01 03 00 AB\n");
    EXPECT_EQ(n, std::strlen(buf));
    n = formatTrace(buf, 5, "TCP0", 'R', {});
    EXPECT_STREQ(buf, "0.000005 TCP0 R \n");
    char tiny[12];
    n = formatTrace(tiny, 1, "COM1", 'R', bytes);
    EXPECT_EQ(n, sizeof tiny - 1);
    EXPECT_EQ(tiny[sizeof tiny - 1], '\0');
}

MBPort port(int16_t type, int16_t state, int32_t comState) {
    MBPort p{};
    p.type = type;
    p.state = state;
    p.comState = comState;
    p.baudIndex = 8;
    p.dataBitsCode = 3;
    p.timer = 5000;
    p.charTimer = 1800;
    return p;
}

// The wake-up times themselves are checked against the real engines in
// tests/engine/wake_test.cpp.
TEST(Schedule, ProgressAndCharTime) {
    MBPort p = port(1, 1, 0);
    StepMark a = markOf(p);
    EXPECT_FALSE(progressed(a, markOf(p)));
    p.timer -= 100;  // a timer counting down is no progress
    EXPECT_FALSE(progressed(a, markOf(p)));
    p.rxCount = 3;
    EXPECT_TRUE(progressed(a, markOf(p)));
    p = port(1, 1, 0);
    p.errorsSent = 1;
    EXPECT_TRUE(progressed(a, markOf(p)));
    EXPECT_EQ(charTimeUs(port(1, 0, 0)), 520);  // 19200 8N1: 10 bits
}

// Waits that ended on an event within reach grow the window; long ones and
// timeouts shrink it by an eighth until it is off; it never leaves 0..max.
TEST(PollWindow, GrowsOnShortWaitsShrinksOnLongOnes) {
    struct Step {
        int64_t waitedUs;
        bool event;
        int64_t windowAfter;
    } const steps[] = {
        {20, true, 25},                   // caught at 20 us: 20 + a quarter
        {30, true, 50},                   // doubled, up to the largest window
        {40, true, 50}, {300, true, 43},  // one slow answer: 50 - 50/8 - 1
        {20, true, 50}, {10, false, 43},  // a timeout is no reason to poll longer
        {1, true, 50},
    };
    PollWindow w(50);
    EXPECT_EQ(w.us(), 0);
    for (const Step &s : steps) {
        w.waited(s.waitedUs, s.event);
        EXPECT_EQ(w.us(), s.windowAfter) << "after a wait of " << s.waitedUs << " us";
    }
    int far = 0;
    for (; w.us() > 0 && far < 100; ++far) w.waited(300, true);
    EXPECT_EQ(w.us(), 0);
    EXPECT_LE(far, 20) << "a far client turns busy polling off within twenty waits";
    w.waited(1, true);
    EXPECT_EQ(w.us(), PollWindow::kMinUs) << "and a fast one starts it again";

    PollWindow off(0);
    off.waited(10, true);
    EXPECT_EQ(off.us(), 0) << "0 switches busy polling off";
}

// The lead rises by a quarter of each late wake (lateness beyond the most
// it polls counts as that most), falls by a sixteenth of each early one,
// settles just under a steady lateness and goes back to nothing where wakes
// come on time.
TEST(WakeLead, FollowsTheLatenessWithinItsBound) {
    struct Step {
        int64_t lateUs;
        int64_t leadAfter;
    } const steps[] = {
        {40, 10},  {40, 18},  // a quarter of the shortfall, rounded up
        {0, 16},   {16, 16},  // early: down by a sixteenth; on time: unchanged
        {500, 37}, {-5, 34},  // at most 100 us counts; a wake before time as on time
    };
    WakeLead lead(100);
    EXPECT_TRUE(lead.on());
    EXPECT_EQ(lead.us(), 0);
    for (const Step &s : steps) {
        lead.woke(s.lateUs);
        EXPECT_EQ(lead.us(), s.leadAfter) << "after a wake " << s.lateUs << " us late";
    }
    int onTime = 0;
    for (; lead.us() > 0 && onTime < 200; ++onTime) lead.woke(0);
    EXPECT_EQ(lead.us(), 0);
    EXPECT_LE(onTime, 64) << "wakes on time turn the polling off";
    for (int n = 0; n < 50; ++n) lead.woke(30);
    EXPECT_GE(lead.us(), 27);
    EXPECT_LE(lead.us(), 30) << "never ahead of the lateness it sees";
    for (int n = 0; n < 50; ++n) lead.woke(1000);
    EXPECT_EQ(lead.us(), 100);

    WakeLead off;
    off.woke(50);
    EXPECT_FALSE(off.on());
    EXPECT_EQ(off.us(), 0);
}

TEST(Names, CodesInWords) {
    EXPECT_EQ(commandErrorText(-42), "database address outside the database for the function");
    EXPECT_EQ(commandErrorText(0), "");
    uint16_t all = 0;
    for (const CfgErrBit &b : kCfgErrBits) all |= b.bit;
    EXPECT_EQ(all, 0x7FFF);
}

// A code of each family the console explains, and values outside it.
TEST(Names, EveryFamilyTheOperatorSees) {
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {std::string(portErrorText(-11)), "slave gave no valid answer within the attempts"},
        {std::string(portErrorText(0)), "no error"},
        {std::string(portErrorText(7)), ""},
        {std::string(slaveStatusText(2)), "failing: skipped for errDelay turns"},
        {std::string(slaveStatusText(3)), ""},
        {std::string(stateText(0, 10000)), "held: nothing until someone changes the state"},
        {std::string(stateText(1, 2000)), "sending the response (steps in comState)"},
        {std::string(comStateText(0, 3)), "handing the request to the serial port"},
        {std::string(comStateText(1, 3)), "waiting rtsOn, then CTS sampled once"},
        {std::string(cfgErrText(0x0010)), "\"Baud Rate\""},
        {std::string(cfgErrText(0x4000)), "\"RTS Control\""},
        {std::string(cfgErrText(0x8000)), ""},
        // cmdErrList: the library's codes, a parse code, exceptions known and not
        {commandListErrorText(0), "answered"},
        {commandListErrorText(-11), "no response within respTimeout"},
        {commandListErrorText(255), "response CRC mismatch"},
        {commandListErrorText(-45), "function not supported, or enable code 3 with a function other than 5 and 15"},
        {commandListErrorText(2), "exception: illegal data address"},
        {commandListErrorText(99), "exception: the slave's own code"},
        {commandListErrorText(-3), ""},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.want);
}

// The keys each cfgErr bit names are the keys the settings check reports
// under that bit: the library's list and the host's key table agree.
TEST(Names, CfgErrKeysAreTheCheckedKeys) {
    ConfigText cfg;
    cfg.setText("[MODBUS PORT 1]\n");
    const ConfigText::Section *sec = cfg.find("MODBUS PORT 1");
    ASSERT_NE(sec, nullptr);
    for (const CfgErrBit &b : kCfgErrBits) {
        std::vector<std::string> msg = cfgErrMessages(cfg, *sec, b.bit, 1000);
        ASSERT_EQ(msg.size(), 1u) << b.keys;
        // Every quoted key of the words is one the message names, and no other.
        std::vector<std::string> words, named;
        std::regex quoted("\"([^\"]+)\"");
        std::string keys(b.keys);
        for (auto it = std::sregex_iterator(keys.begin(), keys.end(), quoted); it != std::sregex_iterator(); ++it)
            words.push_back((*it)[1]);
        std::string accepted = msg[0].substr(msg[0].find("accepted values are"));
        for (auto it = std::sregex_iterator(accepted.begin(), accepted.end(), quoted); it != std::sregex_iterator();
             ++it)
            named.push_back((*it)[1]);
        if (words.size() == 1) {
            // One key: the message says it is not given.
            EXPECT_NE(msg[0].find("\"" + words[0] + "\" not given"), std::string::npos) << msg[0];
        } else {
            EXPECT_EQ(named, words) << msg[0];
        }
    }
}

}  // namespace

namespace {

// A master record with commands for the given nodes, zero-filled otherwise.
std::unique_ptr<MBPort> masterFor(std::initializer_list<int> nodes) {
    auto p = std::make_unique<MBPort>();
    std::memset(p.get(), 0, sizeof(MBPort));
    p->enabled = 'Y';
    p->type = 0;
    for (int node : nodes) {
        MBCmd &c = p->cmds[p->cmdCount++];
        c.enable = 1;
        c.node = static_cast<uint16_t>(node);
        c.func = 3;
        c.count = 1;
    }
    return p;
}

// The watch marks a node once the engine holds it failing with an error on
// its command, keeps the first time through later looks, and forgets it at
// its next answer; a first attempt (failing, no error yet) is not silence.
TEST(NodeWatch, SilentSinceTheFirstLookAndUntilTheAnswer) {
    auto p = masterFor({17, 18});
    NodeWatch w;
    struct Look {
        int16_t status17, status18;
        uint16_t err17, err18;
        int64_t now;
        int node, count;
        int64_t since;
    } looks[] = {
        {MB_NODE_FAILING, MB_NODE_NEVER_ADDRESSED, 0, 0, 100, 0, 0, 0},          // first attempt at 17
        {MB_NODE_FAILING, MB_NODE_NEVER_ADDRESSED, 0xFFF5, 0, 101, 17, 1, 101},  // -11: silent
        {MB_NODE_FAILING, MB_NODE_FAILING, 0xFFF5, 0xFFF5, 105, 17, 2, 101},     // 18 too; 17 the first
        {MB_NODE_ANSWERING, MB_NODE_FAILING, 0, 0xFFF5, 106, 18, 1, 105},        // 17 answered
        {MB_NODE_ANSWERING, MB_NODE_ANSWERING, 0, 0, 107, 0, 0, 0},
    };
    for (const Look &l : looks) {
        p->slaveStatus[17] = l.status17;
        p->slaveStatus[18] = l.status18;
        p->cmdErrList[0] = l.err17;
        p->cmdErrList[1] = l.err18;
        w.observe({p.get(), 1}, l.now);
        NodeWatch::Silent s = w.silent(0);
        EXPECT_EQ(s.node, l.node) << l.now;
        EXPECT_EQ(s.count, l.count) << l.now;
        EXPECT_EQ(s.sinceS, l.since) << l.now;
    }
    EXPECT_EQ(w.silent(5).count, 0) << "a port it was never fed";
}

TEST(NodeWatch, HealthLineStaysWithinItsWidth) {
    auto p = masterFor({17, 18, 19});
    NodeWatch::Silent none;
    EXPECT_EQ(healthLine(*p, 2, none, 78), "port 2: master, 3 slaves");
    for (int node : {17, 18, 19}) p->slaveStatus[node] = MB_NODE_ANSWERING;
    EXPECT_EQ(healthLine(*p, 2, none, 78), "port 2: master, 3 slaves, all answering");
    p->curErr = MB_ERR_CTS_LOW;
    p->cfgErr = MB_CFGERR_BAUD | MB_CFGERR_PARITY;
    NodeWatch::Silent s{17, 0, 3};
    std::string line = healthLine(*p, 2, s, 78);
    EXPECT_EQ(line.size(), 78u) << line;
    EXPECT_EQ(line.rfind("port 2: master, 3 slaves, slave 17 not answering since ", 0), 0u) << line;
    p->enabled = 'N';
    EXPECT_EQ(healthLine(*p, 4, none, 78), "port 4: disabled, Cfg Err 0x0030");
}

}  // namespace
