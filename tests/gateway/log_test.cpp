// Folding of the event lines, on a clock the test moves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"

using namespace gw;

namespace {

constexpr int64_t kS = 1000000;

// Addresses, ports and times vary between lines of one kind; the things a
// line is about (a port, a slave, a device) do not.
TEST(LogKind, AddressesAndTimesAreOneKindThePortsAndSlavesAreNot) {
    struct Case {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"TCP client 10.0.0.1:4711 refused: not in the allow-list",
         "TCP client 10.0.0.2:51 refused: not in the allow-list", true},
        {"TCP client 127.0.0.1 refused", "TCP client 192.168.1.20 refused", true},
        {"TLS client [2001:db8::5]:443 refused", "TLS client [fe80::abcd:ef01]:9 refused", true},
        {"TLS client [::1]:443 refused: no handshake within 2.5 s",
         "TLS client [::1]:80 refused: no handshake within 3.0 s", true},
        {"port 1: slave 3 not answering", "port 1: slave 4 not answering", false},
        {"port 1: slave 3 not answering", "port 2: slave 3 not answering", false},
        {"port 1 (/dev/ttyUSB0) lost", "port 1 (/dev/ttyUSB1) lost", false},
        {"port 1: slave 3 not answering", "port 1: slave 3 answering again", false},
        {"reload: bad value", "reload: dead value", false},  // hex letters alone are a word
    };
    for (const Case &c : cases)
        EXPECT_EQ(logKind(c.a) == logKind(c.b), c.same) << c.a << " / " << c.b << ": " << logKind(c.a);
}

TEST(LogFold, ABurstThenOneSummaryAMinute) {
    LogFold f;
    std::vector<LogFold::Summary> due;
    int written = 0;
    for (int i = 0; i < 100; ++i)
        written += f.admit(4, "TCP client 10.0.0." + std::to_string(i) + ":1 refused", i * 10000, due);
    EXPECT_EQ(written, int(LogFold::kBurst));
    EXPECT_TRUE(due.empty());
    // Another kind and another level are not held back by the flood.
    EXPECT_TRUE(f.admit(4, "port 1: lost", 2 * kS, due));
    EXPECT_TRUE(f.admit(3, "TCP client 10.0.0.1:1 refused", 2 * kS, due));

    EXPECT_EQ(f.nextDueUs(), 60 * kS);
    f.expire(59 * kS, false, due);
    EXPECT_TRUE(due.empty()) << "told before the minute was over";
    f.expire(60 * kS, false, due);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].level, 4);
    EXPECT_EQ(due[0].text, "TCP client 10.0.0.99:1 refused ... 95 more in the last 60 s");

    // Still coming: no new burst, the next minute is one summary again.
    due.clear();
    EXPECT_FALSE(f.admit(4, "TCP client 10.0.0.7:1 refused", 61 * kS, due));
    f.expire(120 * kS, false, due);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].text, "TCP client 10.0.0.7:1 refused ... 1 more in the last 60 s");
    // A quiet minute ends the fold: the kind starts over with its burst.
    due.clear();
    f.expire(180 * kS, false, due);
    EXPECT_TRUE(due.empty());
    EXPECT_TRUE(f.admit(4, "TCP client 10.0.0.7:1 refused", 181 * kS, due));
}

TEST(LogFold, AtExitTheOpenFoldsAreToldWithTheirTime) {
    LogFold f;
    std::vector<LogFold::Summary> due;
    for (unsigned i = 0; i < LogFold::kBurst + 3; ++i) f.admit(6, "x 1", 0, due);
    f.admit(6, "y", 0, due);  // nothing folded: nothing to tell
    f.expire(12 * kS + 1, true, due);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].text, "x 1 ... 3 more in the last 13 s");
}

// More kinds than are followed: the oldest fold is told early, nothing is lost.
TEST(LogFold, AFullTableTellsTheOldestEarly) {
    LogFold f;
    std::vector<LogFold::Summary> due;
    for (unsigned i = 0; i < LogFold::kBurst + 2; ++i) f.admit(4, "first kind", 0, due);
    for (size_t k = 1; k <= LogFold::kKinds; ++k) EXPECT_TRUE(f.admit(4, "kind " + std::string(k, 'x'), kS, due));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].text, "first kind ... 2 more in the last 1 s");
}

}  // namespace
