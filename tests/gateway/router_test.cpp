// The router's exchange with a port's slot, without a line: the engine's
// part is played by setting the slot's state by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "listeners/router.hpp"

namespace {

struct Delivered {
    int slot;
    std::vector<uint8_t> answer;
};
std::vector<Delivered> g_delivered;

void record(const gw::RouteClient &to, std::span<const uint8_t> answer) {
    g_delivered.push_back({to.slot, {answer.begin(), answer.end()}});
}

class RouterSlot : public ::testing::Test {
protected:
    void SetUp() override {
        g_delivered.clear();
        gw::RouteSettings cfg;
        cfg.routes.push_back({1, 1, 1, -1, 1});
        std::vector<gw::PortSettings> ports(1);
        ports[0].number = 1;
        std::vector<MBPort> records(1);
        records[0].type = 0;
        records[0].comPort = 1;
        std::string err;
        ASSERT_TRUE(router.open(cfg, ports, records, record, err)) << err;
        router.setOpen(0, true);
    }
    void submit(int slot, uint16_t transaction) {
        const uint8_t req[] = {uint8_t(transaction >> 8), uint8_t(transaction), 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
        uint8_t exc[9];
        size_t excLen = 0;
        gw::RouteClient from;
        from.slot = slot;
        ASSERT_EQ(router.submit(from, req, std::span<uint8_t, 9>(exc), excLen), gw::RouteVerdict::Deferred);
    }
    // The engine takes the slot's request and the device answers it.
    void answer() {
        MBRoute &s = *router.slot(0);
        ASSERT_EQ(s.state, MB_ROUTE_WAITING);
        s.state = MB_ROUTE_DONE;
        s.result = MB_ROUTE_ANSWERED;
        const uint8_t frame[] = {1, 3, 2, 0x12, 0x34};
        std::memcpy(s.response, frame, sizeof frame);
        s.responseLength = sizeof frame;
    }
    gw::Router router;
};

// With a request waiting, the answer waits until the next one is in the
// slot and the port has stepped on; alone, it goes at once. None is lost.
TEST_F(RouterSlot, AnswerGoesOnceTheNextRequestIsInTheSlot) {
    submit(0, 7);
    submit(1, 8);
    ASSERT_TRUE(router.exchange(0));
    answer();
    ASSERT_TRUE(router.exchange(0));
    EXPECT_TRUE(g_delivered.empty());
    EXPECT_EQ(router.slot(0)->state, MB_ROUTE_WAITING);  // the second client's request
    EXPECT_FALSE(router.exchange(0));                    // the engine has not taken it: still parked
    EXPECT_TRUE(g_delivered.empty());
    router.flush(0);
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(g_delivered[0].slot, 0);
    const std::vector<uint8_t> first = {0, 7, 0, 0, 0, 5, 1, 3, 2, 0x12, 0x34};
    EXPECT_EQ(g_delivered[0].answer, first);
    router.flush(0);
    EXPECT_EQ(g_delivered.size(), 1u);

    answer();
    ASSERT_TRUE(router.exchange(0));  // nothing waits: delivered at once
    ASSERT_EQ(g_delivered.size(), 2u);
    EXPECT_EQ(g_delivered[1].slot, 1);
    EXPECT_EQ(g_delivered[1].answer[1], 8);
}

// A port that goes away with an answer parked still delivers it, and the
// request in the slot is answered with 0x0A.
TEST_F(RouterSlot, ParkedAnswerSurvivesThePortGoingAway) {
    submit(0, 7);
    submit(1, 8);
    router.exchange(0);
    answer();
    router.exchange(0);
    router.slot(0)->state = MB_ROUTE_ACTIVE;
    router.setOpen(0, false);
    ASSERT_EQ(g_delivered.size(), 2u);
    EXPECT_EQ(g_delivered[0].slot, 0);
    EXPECT_EQ(g_delivered[0].answer.back(), 0x34);
    EXPECT_EQ(g_delivered[1].slot, 1);
    EXPECT_EQ(g_delivered[1].answer[7], 0x83);
    EXPECT_EQ(g_delivered[1].answer[8], 0x0A);
}

}  // namespace
