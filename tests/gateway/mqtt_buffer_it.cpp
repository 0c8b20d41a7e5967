// Store and forward against a real mosquitto: changes made while the broker
// is away reach a subscriber afterwards, in order and with the time of the
// change, across a gateway killed with SIGKILL too. The broker keeps the
// subscriber's session on disk, so that it gets what was sent while it was
// itself reconnecting. Two tests here take their outage's time (about 30 s
// and 8 s); the others are short.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "fixture.hpp"

namespace gwt {
namespace {

int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Delivered {
    long value;
    int64_t ts;
};

class MqttBuffer : public Gateway {
protected:
    Child broker, sub;
    int brokerPort = freeLoopbackPort();
    int writer = -1;  // a Modbus TCP connection for the changes
    uint16_t tid = 0;

    void TearDown() override {
        if (writer >= 0) close(writer);
        if (sub.running()) sub.stop(SIGTERM, Ms(3000));
        Gateway::TearDown();
        if (broker.running()) broker.stop(SIGTERM, Ms(3000));
    }

    void startBroker() {
        dir.write("mosquitto.conf", "listener " + std::to_string(brokerPort) +
                                        " 127.0.0.1\nallow_anonymous true\nuser root\npersistence true\n"
                                        "persistence_location " +
                                        dir.path() + "/\nmax_queued_messages 0\nmax_inflight_messages 0\n");
        ASSERT_TRUE(broker.start({"mosquitto", "-c", dir.file("mosquitto.conf")}));
        ASSERT_TRUE(broker.waitFor(" running", Ms(5000))) << broker.output();
    }

    std::string config(const std::string &extra = "") const {
        return database(false) + tcp() + "[MQTT]\nBroker : 127.0.0.1\nPort : " + std::to_string(brokerPort) +
               "\nBase Topic : gw\nClient Id : test-gw\nPayload : json\nReconnect Max : 1\nBuffer File : " +
               dir.file("buffer.sqlite") + "\n" + extra + "[MQTT PUBLISH]\nSTART\nx 10 u16\nEND\n";
    }

    void startGateway(const std::string &extra = "") {
        start(config(extra));
        ASSERT_TRUE(gw.waitFor("MQTT connected", Ms(10000))) << gw.output();
        writer = connectLocal(tcpPort);
        ASSERT_GE(writer, 0);
    }

    // A persistent session at QoS 1: what the broker queued for it while it
    // was away comes when it is back.
    void subscribe() {
        ASSERT_TRUE(sub.start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(brokerPort), "-t", "gw/x", "-v",
                               "-q", "1", "-c", "-i", "buffer-test-sub"}));
        // Subscribed once the retained value is there: the session holds the
        // subscription from then on.
        ASSERT_TRUE(sub.waitFor("gw/x ", Ms(5000))) << sub.output();
    }

    bool change(long v) {
        if (writer < 0) return false;
        auto f = mbapFrame(++tid, 1, {6, 0, 10, uint8_t(v >> 8), uint8_t(v)});
        return sendAll(writer, f.data(), f.size()) && mbapAnswer(writer).size() == 12;
    }

    // Changes 1..n at 10/s from first; the wall time of each, by value.
    void changes(long first, long n, std::map<long, int64_t> &at) {
        auto next = std::chrono::steady_clock::now();
        for (long v = first; v < first + n; ++v) {
            std::this_thread::sleep_until(next);
            next += std::chrono::milliseconds(100);
            at[v] = wallMs();
            ASSERT_TRUE(change(v)) << v;
        }
    }

    std::vector<Delivered> delivered() {
        sub.drain();
        std::vector<Delivered> out;
        static const std::regex re(R"(gw/x \{"value":(\d+),"ts":(\d+)\})");
        const std::string &t = sub.output();
        for (auto it = std::sregex_iterator(t.begin(), t.end(), re); it != std::sregex_iterator(); ++it)
            out.push_back({std::stol((*it)[1]), std::stoll((*it)[2])});
        return out;
    }

    // Every value of at delivered, with a time from its change to the next
    // scan, and the values that came from the buffer in their order.
    void expectAllDelivered(const std::map<long, int64_t> &at, int64_t replayedBefore) {
        ASSERT_TRUE(eventually(
            [&] {
                std::set<long> seen;
                for (const Delivered &d : delivered()) seen.insert(d.value);
                return std::all_of(at.begin(), at.end(), [&](auto &a) { return seen.count(a.first) > 0; });
            },
            Ms(15000)))
            << sub.output() << gw.output();
        std::map<long, int64_t> ts;
        long lastReplayed = 0;
        for (const Delivered &d : delivered()) {
            ts.emplace(d.value, d.ts);
            if (d.ts < replayedBefore && at.count(d.value)) {
                // One in flight at the loss may come twice (at least once).
                EXPECT_GE(d.value, lastReplayed) << "out of order:\n" << sub.output();
                lastReplayed = d.value;
            }
        }
        for (auto &[v, t] : at) {
            EXPECT_GE(ts[v], t - 50) << "value " << v;
            EXPECT_LE(ts[v], t + 600) << "value " << v;
        }
    }
};

// A 30 s outage with a change every 100 ms: all of them come after it, the
// replayed ones in order, each with the time of its change; the gateway's
// log tells the outage once and how long it lasted.
TEST_F(MqttBuffer, OutageOf30sDeliversEveryChangeInOrderWithItsTime) {
    ASSERT_NO_FATAL_FAILURE(startBroker());
    ASSERT_NO_FATAL_FAILURE(startGateway());
    ASSERT_NO_FATAL_FAILURE(subscribe());
    std::map<long, int64_t> at;
    ASSERT_NO_FATAL_FAILURE(changes(1, 10, at));
    ASSERT_EQ(broker.stop(SIGTERM, Ms(5000)), 0);
    ASSERT_TRUE(gw.waitFor("MQTT lost", Ms(5000))) << gw.output();
    ASSERT_NO_FATAL_FAILURE(changes(11, 300, at));
    const int64_t back = wallMs();
    ASSERT_NO_FATAL_FAILURE(startBroker());
    ASSERT_NO_FATAL_FAILURE(changes(311, 20, at));  // live while the replay runs
    ASSERT_NO_FATAL_FAILURE(expectAllDelivered(at, back));
    gw.drain();
    EXPECT_EQ(occurrences(gw.output(), "MQTT lost"), 1u) << gw.output();
    EXPECT_LE(occurrences(gw.output(), "cannot connect"), 1u) << gw.output();
    EXPECT_TRUE(std::regex_search(gw.output(), std::regex(R"(back after (29|3\d)\.\d s \(30\d change\(s\) kept)")))
        << gw.output();
}

// SIGKILL while changes come in during an outage: the restarted gateway
// opens its buffer and delivers every change the file held at the kill.
TEST_F(MqttBuffer, KilledDuringAnOutageDeliversWhatWasSynced) {
    ASSERT_NO_FATAL_FAILURE(startBroker());
    ASSERT_NO_FATAL_FAILURE(startGateway());
    ASSERT_NO_FATAL_FAILURE(subscribe());
    ASSERT_EQ(broker.stop(SIGTERM, Ms(5000)), 0);
    ASSERT_TRUE(gw.waitFor("MQTT lost", Ms(5000))) << gw.output();
    std::map<long, int64_t> at;
    ASSERT_NO_FATAL_FAILURE(changes(1, 35, at));
    // What the file holds now (a reader beside the gateway's writer; the
    // values from the first are in the first segment table).
    std::string out;
    ASSERT_EQ(run({"sqlite3", dir.file("buffer.sqlite"), "SELECT COUNT(*) FROM seg1"}, out), 0) << out;
    const long synced = std::stol(out);
    EXPECT_GE(synced, 20) << "more than a second of changes not on disk";
    ASSERT_NO_FATAL_FAILURE(changes(36, 3, at));
    gw.stop(SIGKILL, Ms(5000));
    close(writer);
    writer = -1;
    ASSERT_NO_FATAL_FAILURE(startBroker());
    const int64_t back = wallMs();
    ASSERT_NO_FATAL_FAILURE(startGateway());
    EXPECT_NE(gw.output().find("value(s) kept from before"), std::string::npos) << gw.output();
    std::map<long, int64_t> kept;
    for (auto &[v, t] : at)
        if (v <= synced) kept[v] = t;
    ASSERT_NO_FATAL_FAILURE(expectAllDelivered(kept, back));
}

// A full buffer drops its oldest values, says so once, and keeps the
// newest in order for when the broker is back.
TEST_F(MqttBuffer, FullBufferDropsTheOldestOnce) {
    ASSERT_NO_FATAL_FAILURE(startBroker());
    ASSERT_NO_FATAL_FAILURE(startGateway("Buffer Size : 100\n"));
    ASSERT_NO_FATAL_FAILURE(subscribe());
    ASSERT_EQ(broker.stop(SIGTERM, Ms(5000)), 0);
    ASSERT_TRUE(gw.waitFor("MQTT lost", Ms(5000))) << gw.output();
    std::map<long, int64_t> at;
    for (long v = 1; v <= 200; ++v) {
        ASSERT_TRUE(change(v));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(gw.waitFor("MQTT buffer full (100 values): the oldest changes are dropped", Ms(3000))) << gw.output();
    const int64_t back = wallMs();
    ASSERT_NO_FATAL_FAILURE(startBroker());
    std::vector<long> replayed;
    ASSERT_TRUE(eventually(
        [&] {
            replayed.clear();
            for (const Delivered &d : delivered())
                if (d.ts < back && d.value > 0 && (replayed.empty() || d.value > replayed.back()))
                    replayed.push_back(d.value);
            return !replayed.empty() && replayed.back() == 200;
        },
        Ms(10000)))
        << sub.output() << gw.output();
    // The newest 100 changes the gateway saw; the first ones are gone.
    EXPECT_EQ(replayed.size(), 100u) << sub.output();
    EXPECT_GT(replayed.front(), 50) << sub.output();
    gw.drain();
    EXPECT_EQ(occurrences(gw.output(), "MQTT buffer full"), 1u) << gw.output();
}

}  // namespace
}  // namespace gwt
