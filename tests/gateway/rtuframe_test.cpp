// RTU framing over a stream: where requests end, how a lost step is found
// again, and a connection's pipeline in RTU framing with a fake server.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "listeners/mbap.hpp"
#include "listeners/rtuframe.hpp"
#include "rtubytes.hpp"
#include "vornutil.h"

using namespace gw;
using rtut::Bytes;
using rtut::cat;
using rtut::rtu;

namespace {

// One request of every function with a length rule, and two without.
struct Shape {
    const char *name;
    Bytes frame;
    char floatFlag;
};
const Shape kShapes[] = {
    {"fc1", rtu({1, 1, 0, 0, 0, 10}), 'N'},
    {"fc3", rtu({1, 3, 0, 0, 0, 2}), 'N'},
    {"fc5", rtu({1, 5, 0, 2, 0xFF, 0}), 'N'},
    {"fc6", rtu({1, 6, 0, 1, 0, 7}), 'N'},
    {"fc6 float", rtu({1, 6, 0x1B, 0x58, 0, 1, 0, 2}), 'Y'},
    {"fc6 below float", rtu({1, 6, 0x1B, 0x57, 0, 1}), 'Y'},
    {"fc7", rtu({1, 7}), 'N'},
    {"fc8", rtu({1, 8, 0, 0, 0x12, 0x34}), 'N'},
    {"fc15", rtu({1, 15, 0, 0, 0, 10, 2, 0xFF, 3}), 'N'},
    {"fc16", rtu({1, 16, 0, 0, 0, 2, 4, 0, 1, 0, 2}), 'N'},
    {"fc20", rtu({1, 20, 7, 6, 0, 1, 0, 0, 0, 2}), 'N'},
    {"fc22", rtu({1, 22, 0, 1, 0, 0xF0, 0, 5}), 'N'},
    {"fc23", rtu({1, 23, 0, 0, 0, 1, 0, 5, 0, 1, 2, 0, 9}), 'N'},
    {"fc24", rtu({1, 24, 0, 4}), 'N'},
    {"fc43 (no rule)", rtu({1, 43, 14, 1, 0}), 'N'},
    {"fc65 (no rule)", rtu({1, 65, 1, 2, 3, 4, 5, 6, 7}), 'N'},
};

// Every request is found whole and only whole, however it is cut; two in a
// row end where the first does.
TEST(RtuFrame, EachFunctionEndsWhereItsFrameDoes) {
    for (const Shape &sh : kShapes) {
        RtuRules rules{sh.floatFlag, 7000};
        const Bytes &f = sh.frame;
        const bool ruled = std::string(sh.name).find("no rule") == std::string::npos;
        // Without a rule only what has arrived can end a request: no cut.
        for (size_t cut = ruled ? 0 : f.size(); cut < f.size(); ++cut) {
            RtuScan sc = scanRtu({f.data(), cut}, rules, false);
            EXPECT_FALSE(sc.complete) << sh.name << " cut at " << cut;
            EXPECT_EQ(sc.skip, 0u) << sh.name << " cut at " << cut;
        }
        const Bytes two = cat({f, f});
        RtuScan sc = scanRtu(two, rules, false);
        EXPECT_TRUE(sc.complete) << sh.name;
        EXPECT_EQ(sc.skip, 0u) << sh.name;
        EXPECT_EQ(sc.size, f.size()) << sh.name;
    }
}

TEST(RtuFrame, StepLostAndFoundAgain) {
    const Bytes good = rtu({1, 3, 0, 0, 0, 10});
    Bytes badCrc = good;
    badCrc[6] ^= 0x55;
    Bytes longCount = rtu({1, 16, 0, 0, 0, 1, 2, 0, 7});
    struct Case {
        const char *name;
        Bytes stream;
        bool outOfStep;
        bool complete;
        size_t skip, size;
    } cases[] = {
        {"bad CRC, then a good frame", cat({badCrc, good}), false, true, good.size(), good.size()},
        // Byte by byte; the last one may still begin a frame.
        {"bad CRC alone", badCrc, false, false, badCrc.size() - 1, 0},
        {"a stray byte first", cat({{0x55}, good}), false, true, 1, good.size()},
        {"two bad frames, then a good one", cat({badCrc, badCrc, good}), false, true, 2 * good.size(), good.size()},
        // Out of step a start that waits for 250 bytes is passed over for a
        // good frame behind it.
        {"hunting past a long count", cat({{1, 16, 0, 0, 0, 100, 240}, good}), true, true, 7, good.size()},
        {"in step a long count waits", cat({{1, 16, 0, 0, 0, 100, 240}, good}), false, false, 0, 0},
        {"hunting, no good frame yet", {1, 16, 0, 0, 0, 100, 240, 1, 2}, true, false, 0, 0},
        {"counted beyond the largest frame", cat({{1, 23, 0, 0, 0, 1, 0, 0, 0, 0, 250}, longCount}), false, true, 11,
         longCount.size()},
        // Dropped; what follows looks like the start of a function 1 request.
        {"no rule and no CRC among what arrived", {1, 65, 1, 2, 3, 4, 5}, false, false, 1, 0},
        {"no rule is not looked for while hunting", rtu({1, 65, 1, 2}), true, false, 1, 0},
    };
    for (const Case &c : cases) {
        RtuScan sc = scanRtu(c.stream, {}, c.outOfStep);
        EXPECT_EQ(sc.complete, c.complete) << c.name;
        EXPECT_EQ(sc.skip, c.skip) << c.name;
        if (c.complete) {
            EXPECT_EQ(sc.size, c.size) << c.name;
        }
    }
}

TEST(RtuFrame, ConvertsToTcpAndBack) {
    const Bytes req = rtu({9, 3, 0, 4, 0, 2});
    uint8_t tcp[300];
    ASSERT_EQ(rtuToTcp(req, tcp), 12u);
    EXPECT_EQ(Bytes(tcp, tcp + 12), (Bytes{0, 0, 0, 0, 0, 6, 9, 3, 0, 4, 0, 2}));
    const Bytes answer = {0, 0, 0, 0, 0, 7, 9, 3, 4, 0, 1, 0, 2};
    uint8_t out[300];
    ASSERT_EQ(tcpToRtu(answer, out), 9u);
    EXPECT_EQ(Bytes(out, out + 9), rtu({9, 3, 4, 0, 1, 0, 2}));
    EXPECT_EQ(tcpToRtu(answer, std::span<uint8_t>(out, 8)), 0u) << "no room";
    EXPECT_EQ(tcpToRtu(Bytes{0, 0, 0, 0, 0, 1, 9}, out), 0u) << "no PDU";
}

// Answers function 3 with its call number; leaves 65 unanswered as the
// server does a function it does not serve. Keeps the unit ids it saw.
struct Fake {
    std::vector<int> units;
    static int serve(void *ctx, uint8_t *f, int32_t, uint8_t *resp, int32_t *rlen) {
        auto *self = static_cast<Fake *>(ctx);
        self->units.push_back(f[6]);
        if (f[7] == 65) return 0;
        std::memcpy(resp, f, 8);
        resp[5] = 4;
        resp[8] = 1;
        resp[9] = static_cast<uint8_t>(self->units.size());
        *rlen = 10;
        return 1;
    }
};

struct Pipe {
    Fake fake;
    TcpSession s;
    ServeOptions opt{5, 'N', 7000, Framing::Rtu};
    TcpServe server{Fake::serve, &fake};

    void feed(const Bytes &b) {
        auto space = s.readSpace();
        ASSERT_GE(space.size(), b.size());
        std::memcpy(space.data(), b.data(), b.size());
        s.received(b.size());
        ASSERT_TRUE(s.serve(server, opt, nullptr, 0)) << "a line never hangs up";
    }
    Bytes take() {
        auto p = s.pending();
        Bytes out(p.begin(), p.end());
        s.sent(p.size());
        return out;
    }
};

TEST(RtuSession, PipelinedAnsweredInOrderAsOnALine) {
    auto p = std::make_unique<Pipe>();
    const Bytes read = rtu({5, 3, 0, 0, 0, 1});
    Bytes bad = read;
    bad[7] ^= 1;
    const Bytes lineBytes = cat({read, rtu({6, 3, 0, 0, 0, 1}), bad, rtu({0, 3, 0, 0, 0, 1})});
    // Byte by byte: every frame with a length rule is served once it is
    // whole; one without a rule ends with what has arrived.
    for (uint8_t b : lineBytes) p->feed({b});
    p->feed(rtu({5, 65, 1}));
    for (uint8_t b : read) p->feed({b});
    EXPECT_EQ(p->fake.units, (std::vector<int>{5, 0, 5, 5})) << "unit 6 not ours, the bad CRC dropped";
    EXPECT_EQ(p->take(), cat({rtu({5, 3, 1, 1}), rtu({5, 0xC1, 1}), rtu({5, 3, 1, 4})}))
        << "broadcast unanswered, unknown function gets exception 1";
    EXPECT_EQ(p->s.buffered(), 0u);
    EXPECT_FALSE(p->s.partial());
}

// A request cut short counts as begun (the listener bounds how long it may
// take); what is left of a bad frame does not, and the next good request is
// still served.
TEST(RtuSession, PartialRequestCountsAsBegunLeftoversDoNot) {
    auto p = std::make_unique<Pipe>();
    const Bytes read = rtu({5, 3, 0, 0, 0, 1});
    p->feed({read.begin(), read.begin() + 5});
    EXPECT_TRUE(p->s.partial());
    EXPECT_FALSE(p->s.hasRequest());
    p->feed({read.begin() + 5, read.end()});
    EXPECT_FALSE(p->s.partial());
    EXPECT_EQ(p->take(), rtu({5, 3, 1, 1}));

    Bytes bad = read;
    bad[6] ^= 0x5A;
    p->feed(bad);
    EXPECT_NE(p->s.buffered(), 0u) << "its last byte may begin a frame";
    EXPECT_FALSE(p->s.partial());
    p->feed(read);
    EXPECT_EQ(p->take(), rtu({5, 3, 1, 2}));
    EXPECT_FALSE(p->s.partial());
}

}  // namespace
