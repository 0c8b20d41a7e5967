// The page's history ring and the slaves' answer times, on a clock and
// port records made up here.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "state/history.hpp"

using namespace gw;

namespace {

std::vector<std::pair<int64_t, float>> samples(const History &h, size_t k, int64_t from = 0) {
    std::vector<std::pair<int64_t, float>> out;
    h.each(k, from, [&](int64_t t, float v) { out.push_back({t, v}); });
    return out;
}

TEST(History, KeepsTheLastHourAndMarksSkippedSeconds) {
    History h;
    h.setup(2);
    EXPECT_EQ(h.bytes(), 2u * 3600 * sizeof(float));
    const int64_t t0 = 1'800'000'000;
    for (int64_t s = 0; s < History::kSeconds + 10; ++s) {
        const float row[2] = {static_cast<float>(s), -static_cast<float>(s)};
        h.put(t0 + s, row);
    }
    auto all = samples(h, 1);
    ASSERT_EQ(all.size(), static_cast<size_t>(History::kSeconds));
    EXPECT_EQ(all.front().first, t0 + 10);  // the oldest ten seconds gave their slots
    EXPECT_EQ(all.back().second, -static_cast<float>(History::kSeconds + 9));
    // Three seconds the loop missed hold nothing; an older second is ignored.
    const int64_t last = all.back().first;
    const float late[2] = {1, 2}, old[2] = {7, 7};
    h.put(last + 4, late);
    h.put(last + 1, old);
    auto tail = samples(h, 0, last + 1);
    ASSERT_EQ(tail.size(), 4u);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isnan(tail[static_cast<size_t>(k)].second)) << k;
    EXPECT_EQ(tail[3], (std::pair<int64_t, float>{last + 4, 1.0f}));
    EXPECT_EQ(samples(h, 0).size(), static_cast<size_t>(History::kSeconds));
    EXPECT_TRUE(samples(h, 2).empty());  // no such series

    // The clock set back an hour: sampling goes on from the new time rather
    // than waiting an hour for the old newest second.
    const float now[2] = {5, 6};
    h.put(last + 4 - 3600, now);
    auto after = samples(h, 0);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0], (std::pair<int64_t, float>{last + 4 - 3600, 5.0f}));
}

// One master port whose command 0 asks slave 5.
struct Port {
    MBPort p{};
    Port() {
        p.type = 0;
        p.cmdCount = 1;
        p.cmds[0] = MBCmd{1, 100, 5, 3, 0, 2, 0, 1, 0};
        p.slaveStatus[5] = MB_NODE_NEVER_ADDRESSED;
    }
    // A command built at t, on the line from t+1 ms, answered after tookUs
    // (or failed, the engine then holding the slave failing).
    void exchange(SlaveTimes &st, int64_t t, int64_t tookUs, bool answered) {
        ++p.cmdRequests;
        p.state = MB_MASTER_CMD_DELAY;
        st.onStep(0, p, t);
        p.state = MB_MASTER_RECEIVE;
        st.onStep(0, p, t + 1000);
        p.state = MB_MASTER_NEXT;
        if (answered) {
            ++p.cmdResponses;
            p.slaveStatus[5] = MB_NODE_ANSWERING;
        } else {
            ++p.cmdErrors;
            p.cmdErrList[0] = static_cast<uint16_t>(MB_CMDERR_NO_ANSWER);
            p.slaveStatus[5] = MB_NODE_FAILING;
        }
        st.onStep(0, p, t + 1000 + tookUs);
    }
};

TEST(SlaveTimes, AnswerTimesErrorsAndSinceWhen) {
    Port port;
    SlaveTimes st;
    const int number = 3;
    st.watch(&port.p, &number, 1, 1);
    ASSERT_EQ(st.count(), 1u);
    EXPECT_EQ(st.indexOf(3, 5), 0);
    EXPECT_EQ(st.indexOf(3, 6), -1);
    EXPECT_FALSE(st.view(0, 1).known);
    // 100 answers a tenth of a second apart, 2 ms each but every tenth 9 ms.
    const int64_t t0 = 10'000'000;
    for (int k = 0; k < 100; ++k) port.exchange(st, t0 + k * 100'000, k % 10 == 9 ? 9000 : 2000, true);
    int64_t now = t0 + 100 * 100'000;
    SlaveTimes::View v = st.view(0, now);
    EXPECT_TRUE(v.known && v.answering);
    EXPECT_EQ(v.port, 3);
    EXPECT_EQ(v.answers, 100u);
    EXPECT_EQ(v.errors, 0u);
    EXPECT_DOUBLE_EQ(v.p50Ms, 2.0);  // from the attempt's going on the line, not from its building
    EXPECT_DOUBLE_EQ(v.p99Ms, 9.0);
    float mean[1];
    st.takeMeans(mean);
    EXPECT_NEAR(mean[0], 2.7, 1e-4);
    st.takeMeans(mean);
    EXPECT_TRUE(std::isnan(mean[0]));  // nothing since
    // It stops answering: since then, with an error a command.
    port.exchange(st, now, 300'000, false);
    port.exchange(st, now + 400'000, 300'000, false);
    v = st.view(0, now + 800'000);
    EXPECT_FALSE(v.answering);
    EXPECT_EQ(v.sinceUs, now + 301'000);
    EXPECT_EQ(v.errors, 2u);
    EXPECT_EQ(v.lastError, MB_CMDERR_NO_ANSWER);
    // A minute later the old answers are out of the window.
    v = st.view(0, now + 61'000'000);
    EXPECT_EQ(v.answers, 0u);
    EXPECT_TRUE(std::isnan(v.p50Ms));
}

}  // namespace
