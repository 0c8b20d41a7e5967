// The gateway as a Sparkplug B edge node against a real mosquitto. A host
// of the test's own (sparkplug/host.js) decodes every payload with npm's
// sparkplug-payload, independent of the gateway's codec, and checks the
// session's rules as a host applies them: it prints each message as JSON and
// a VIOLATION line for each rule broken.
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "config/mqttcfg.hpp"
#include "fixture.hpp"

namespace gwt {
namespace {

using nlohmann::json;

const std::string kHostDir = MBS_SOURCE_DIR "/tests/gateway/sparkplug";
constexpr int kGood = 192, kStale = 500;  // the Quality property

class Sparkplug : public Gateway {
protected:
    Child broker, host, slave, socat;
    int brokerPort = freeLoopbackPort();
    size_t taken = 0;                   // messages of host's output already looked at
    std::string brokers = "127.0.0.1";  // the Broker key

    void SetUp() override {
        if (!gw::sparkplugBuiltIn()) GTEST_SKIP() << "built without Sparkplug B";
        struct stat st;
        ASSERT_EQ(stat((kHostDir + "/node_modules/sparkplug-payload").c_str(), &st), 0)
            << "npm's sparkplug-payload is not installed: run scripts/deps";
        startBroker();
        ASSERT_TRUE(host.start({"node", kHostDir + "/host.js", "watch", std::to_string(brokerPort)}));
        ASSERT_TRUE(host.waitFor("WATCHING", Ms(10000))) << host.output();
    }

    void TearDown() override {
        for (Child *c : {&host, &slave, &socat})
            if (c->running()) c->stop(SIGTERM, Ms(3000));
        Gateway::TearDown();
        if (broker.running()) broker.stop(SIGTERM, Ms(3000));
    }

    void startBroker() {
        dir.write("mosquitto.conf", "listener " + std::to_string(brokerPort) +
                                        " 127.0.0.1\npersistence false\nuser root\nallow_anonymous true\n");
        ASSERT_TRUE(broker.start({"mosquitto", "-c", dir.file("mosquitto.conf")}));
        ASSERT_TRUE(broker.waitFor(" running", Ms(5000))) << broker.output();
    }

    std::string mqtt(const std::string &points, const std::string &extra = "") const {
        return "[MQTT]\nBroker : " + brokers + "\nPort : " + std::to_string(brokerPort) +
               "\nClient Id : spb-gw\nPayload : sparkplug\nGroup Id : plant\nEdge Node Id : gw1\nbdSeq File : " +
               dir.file("bdseq") + "\n" + extra + "[MQTT PUBLISH]\nSTART\n" + points + "END\n";
    }

    void startGateway(const std::string &points, const std::string &extra = "", const std::string &ports = "") {
        start(database(false) + ports + tcp() + mqtt(points, extra));
        ASSERT_TRUE(gw.waitFor("MQTT connected", Ms(10000))) << gw.output();
    }

    // Every message the host has printed so far.
    std::vector<json> messages() {
        host.drain();
        std::vector<json> out;
        const std::string &t = host.output();
        for (size_t at = t.find("MSG "); at != std::string::npos; at = t.find("MSG ", at + 1)) {
            size_t end = t.find('\n', at);
            if (end == std::string::npos) break;
            out.push_back(json::parse(t.substr(at + 4, end - at - 4)));
        }
        return out;
    }

    // The next message of type (after those already taken), within the time.
    json next(const std::string &type, Ms timeout = Ms(8000)) {
        json found;
        eventually(
            [&] {
                std::vector<json> all = messages();
                for (; taken < all.size(); ++taken)
                    if (all[taken]["type"] == type) {
                        found = all[taken++];
                        return true;
                    }
                return false;
            },
            timeout);
        return found;
    }

    void expectNoViolation() {
        host.drain();
        EXPECT_EQ(host.output().find("VIOLATION"), std::string::npos) << host.output();
    }

    void writeRegs(int ref, std::vector<long> values) {
        std::vector<std::string> v;
        for (long x : values) v.push_back(std::to_string(x));
        mbpollTcp({"-t", "4", "-r", std::to_string(ref)}, v);
    }

    // A command from the host, encoded by sparkplug-payload.
    void command(const std::string &topic, const json &metrics) {
        std::string out;
        json p = {{"metrics", metrics}};
        ASSERT_EQ(run({"sh", "-c",
                       "node '" + kHostDir + "/host.js' encode '" + p.dump() + "' > '" + dir.file("cmd.bin") + "'"},
                      out),
                  0)
            << out;
        ASSERT_EQ(run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(brokerPort), "-q", "1", "-t", topic,
                       "-f", dir.file("cmd.bin")},
                      out),
                  0)
            << out;
    }

    static const json *metric(const json &msg, const std::string &name) {
        for (const json &m : msg["metrics"])
            if (m["name"] == name) return &m;
        return nullptr;
    }
};

const std::string kPoints =
    "u 10 u16 rw\ns 11 s16\nbig 12 u32\nneg 14 s32\nf 16 float\nsc 18 s16 0.1 rw\nb 20 bit.2 rw\nt 21 str.4\n";

// Every type with its value, an alias in the birth and only the alias after,
// seq on from 0; the stop's death certificate has the birth's bdSeq, and a
// restarted gateway goes on with the next bdSeq.
TEST_F(Sparkplug, TypesAliasesSeqAndBdSeqAcrossRestarts) {
    startGateway(kPoints);
    writeRegs(10, {65535, 65531, 0xFFF0, 0xFFFF, 0xFFFE, 0xFFFF, 0x0000, 0x3FC0, 65531, 0, 4, 0x4142, 0x4300});
    json birth = next("NBIRTH");
    ASSERT_FALSE(birth.is_null()) << host.output();
    EXPECT_EQ(birth["seq"], 0);
    const int bd = birth["bdSeq"];
    std::map<std::string, std::string> alias;
    for (const json &m : birth["metrics"])
        if (m["name"] != "bdSeq") alias[m["alias"]] = m["name"];
    EXPECT_EQ(alias.size(), 10u);  // the points and the two node controls
    // The changes, by alias, possibly over several messages.
    std::map<std::string, json> last;
    ASSERT_TRUE(eventually(
        [&] {
            json d = next("NDATA", Ms(100));
            if (!d.is_null())
                for (const json &m : d["metrics"]) last[alias[m["alias"]]] = m;
            return last.count("t") && last["t"]["value"] == "ABC";
        },
        Ms(8000)))
        << host.output();
    struct Want {
        const char *name, *type;
        json value;
    } want[] = {{"u", "UInt16", 65535}, {"s", "Int16", -5},    {"big", "UInt32", 4294967280.0},
                {"neg", "Int32", -2},   {"f", "Float", 1.5},   {"sc", "Double", -0.5},
                {"b", "Boolean", true}, {"t", "String", "ABC"}};
    for (const Want &w : want) {
        SCOPED_TRACE(w.name);
        ASSERT_TRUE(last.count(w.name));
        EXPECT_EQ(last[w.name]["type"], w.type);
        EXPECT_EQ(last[w.name]["name"], nullptr);
        if (w.value.is_number())
            EXPECT_DOUBLE_EQ(last[w.name]["value"].get<double>(), w.value.get<double>());
        else
            EXPECT_EQ(last[w.name]["value"], w.value);
    }
    gw.stop(SIGTERM, Ms(5000));
    json death = next("NDEATH");
    ASSERT_FALSE(death.is_null()) << host.output();
    EXPECT_EQ(death["bdSeq"], bd);

    startGateway(kPoints);
    json again = next("NBIRTH");
    ASSERT_FALSE(again.is_null()) << host.output();
    EXPECT_EQ(again["bdSeq"], (bd + 1) % 256);
    for (const json &m : again["metrics"])
        if (m["name"] != "bdSeq") {
            EXPECT_EQ(alias[m["alias"]], m["name"]) << "aliases stay across restarts";
        }
    // A gateway that dies leaves its will: the NDEATH of this session's bdSeq.
    gw.stop(SIGKILL, Ms(5000));
    json will = next("NDEATH");
    ASSERT_FALSE(will.is_null()) << host.output();
    EXPECT_EQ(will["bdSeq"], again["bdSeq"]);
    expectNoViolation();
}

// Rebirth on command within 5 s; writes to rw metrics take the set topics'
// checks: a value out of range, a read-only metric and an unknown one
// change nothing.
TEST_F(Sparkplug, RebirthAndWritesByCommand) {
    startGateway(kPoints);
    ASSERT_FALSE(next("NBIRTH").is_null()) << host.output();
    auto asked = Clock::now();
    command("spBv1.0/plant/NCMD/gw1",
            json::array({{{"name", "Node Control/Rebirth"}, {"type", "Boolean"}, {"value", true}}}));
    json reborn = next("NBIRTH", Ms(5000));
    ASSERT_FALSE(reborn.is_null()) << host.output();
    EXPECT_LT(Clock::now() - asked, Ms(5000));
    EXPECT_EQ(reborn["seq"], 0);

    command("spBv1.0/plant/NCMD/gw1", json::array({{{"name", "u"}, {"type", "UInt16"}, {"value", 77}},
                                                   {{"name", "sc"}, {"type", "Double"}, {"value", -2.5}},
                                                   {{"name", "b"}, {"type", "Boolean"}, {"value", true}}}));
    ASSERT_TRUE(eventually([&] { return readTcp(10, 1) == std::map<int, long>{{10, 77}}; }, Ms(5000)));
    EXPECT_EQ(readTcp(18, 1), (std::map<int, long>{{18, 65511}}));
    EXPECT_EQ(readTcp(20, 1), (std::map<int, long>{{20, 4}}));
    command("spBv1.0/plant/NCMD/gw1", json::array({{{"name", "u"}, {"type", "Int32"}, {"value", -1}},
                                                   {{"name", "s"}, {"type", "Int16"}, {"value", 3}},
                                                   {{"name", "nope"}, {"type", "Int16"}, {"value", 3}}}));
    // The refused ones: nothing changes, while a later write is taken.
    command("spBv1.0/plant/NCMD/gw1", json::array({{{"name", "sc"}, {"type", "Double"}, {"value", 1.5}}}));
    ASSERT_TRUE(eventually([&] { return readTcp(18, 1) == std::map<int, long>{{18, 15}}; }, Ms(5000)));
    EXPECT_EQ(readTcp(10, 2), (std::map<int, long>{{10, 77}, {11, 0}}));
    expectNoViolation();
}

// Next Server: a death certificate of this session on this broker, then the
// next broker of the list.
TEST_F(Sparkplug, NextServerGoesToTheNextBroker) {
    Child second;
    const int secondPort = freeLoopbackPort();
    dir.write("second.conf", "listener " + std::to_string(secondPort) +
                                 " 127.0.0.1\npersistence false\nuser root\nallow_anonymous true\n");
    ASSERT_TRUE(second.start({"mosquitto", "-c", dir.file("second.conf")}));
    ASSERT_TRUE(second.waitFor(" running", Ms(5000))) << second.output();
    brokers = "127.0.0.1:" + std::to_string(brokerPort) + ", 127.0.0.1:" + std::to_string(secondPort);
    startGateway("u 10 u16\n");
    json birth = next("NBIRTH");
    ASSERT_FALSE(birth.is_null()) << host.output();
    command("spBv1.0/plant/NCMD/gw1",
            json::array({{{"name", "Node Control/Next Server"}, {"type", "Boolean"}, {"value", true}}}));
    json death = next("NDEATH");
    ASSERT_FALSE(death.is_null()) << host.output();
    EXPECT_EQ(death["bdSeq"], birth["bdSeq"]);
    EXPECT_TRUE(gw.waitFor("MQTT connected to 127.0.0.1:" + std::to_string(secondPort), Ms(10000))) << gw.output();
    second.stop(SIGTERM, Ms(3000));
    expectNoViolation();
}

// Changes while the broker is away come after the next birth as historical
// metrics: the same values in the same order, with their times. Without a
// buffer the session keeps them; with one they come from the buffer's file,
// also after the gateway itself was restarted meanwhile.
struct Away {
    const char *name;
    bool buffer, restart;
    bool frozen;  // the broker stops answering while the changes go out, then dies
};

class SparkplugAway : public Sparkplug, public ::testing::WithParamInterface<Away> {};

TEST_P(SparkplugAway, HistoricalMetricsAfterTheBrokerIsBack) {
    const std::string extra = GetParam().buffer ? "Buffer File : " + dir.file("buffer.sqlite") + "\n" : "";
    startGateway("u 10 u16\n", extra);
    ASSERT_FALSE(next("NBIRTH").is_null()) << host.output();
    host.stop(SIGTERM, Ms(3000));
    if (GetParam().frozen) {
        // The data messages are written but never acknowledged (QoS 1).
        ASSERT_EQ(kill(broker.pid(), SIGSTOP), 0);
    } else {
        broker.stop(SIGTERM, Ms(3000));
        ASSERT_TRUE(gw.waitFor("MQTT lost", Ms(5000))) << gw.output();
    }
    std::vector<long> away = {11, 12, 13, 14, 15};
    for (long v : away) {
        writeRegs(10, {v});
        // Each change seen by the scan before the next (100 ms period).
        ASSERT_TRUE(eventually([&] { return readTcp(10, 1) == std::map<int, long>{{10, v}}; }));
        usleep(150000);
    }
    if (GetParam().frozen) {
        broker.stop(SIGKILL, Ms(3000));
        ASSERT_TRUE(gw.waitFor("MQTT lost", Ms(5000))) << gw.output();
    }
    if (GetParam().restart) {
        gw.stop(SIGTERM, Ms(5000));  // the buffer is written out at the stop
        start(database(false) + tcp() + mqtt("u 10 u16\n", extra));
        writeRegs(10, {15});  // the new process's database starts empty
    }
    // The gateway waits until the host watches: a birth before it would be missed.
    ASSERT_EQ(kill(gw.pid(), SIGSTOP), 0);
    startBroker();
    taken = 0;
    ASSERT_TRUE(host.start({"node", kHostDir + "/host.js", "watch", std::to_string(brokerPort)}));
    const bool watching = host.waitFor("WATCHING", Ms(10000));
    kill(gw.pid(), SIGCONT);
    ASSERT_TRUE(watching) << host.output();
    json birth = next("NBIRTH", Ms(15000));
    ASSERT_FALSE(birth.is_null()) << gw.output() << host.output();
    EXPECT_EQ(metric(birth, "u")->at("value"), 15);
    std::vector<long> got;
    int64_t lastTs = 0;
    for (json d = next("NDATA"); !d.is_null() && got.size() < away.size(); d = next("NDATA", Ms(1000)))
        for (const json &m : d["metrics"]) {
            EXPECT_TRUE(m["hist"].get<bool>());
            got.push_back(m["value"]);
            int64_t ts = std::stoll(m["ts"].get<std::string>());
            EXPECT_GE(ts, lastTs);
            lastTs = ts;
        }
    EXPECT_EQ(got, away) << gw.output() << host.output();
    expectNoViolation();
}

INSTANTIATE_TEST_SUITE_P(Buffering, SparkplugAway,
                         ::testing::Values(Away{"InTheSession", false, false, false},
                                           Away{"InTheBuffer", true, false, false},
                                           Away{"InTheBufferAcrossARestart", true, true, false},
                                           Away{"UnacknowledgedAtTheLoss", true, false, true}),
                         [](const ::testing::TestParamInfo<Away> &i) { return std::string(i.param.name); });

// With a primary host, nothing is published until its STATE says online;
// while it is offline the changes wait and follow the birth as historical.
TEST_F(Sparkplug, PrimaryHostStateIsHonoured) {
    auto state = [&](bool online) {
        std::string out;
        ASSERT_EQ(run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(brokerPort), "-q", "1", "-r", "-t",
                       "spBv1.0/STATE/scada", "-m",
                       std::string("{\"online\":") + (online ? "true" : "false") + ",\"timestamp\":1}"},
                      out),
                  0)
            << out;
    };
    state(false);
    startGateway("u 10 u16\n", "Primary Host Id : scada\n");
    writeRegs(10, {3});
    EXPECT_TRUE(next("NBIRTH", Ms(1500)).is_null()) << host.output();
    state(true);
    json birth = next("NBIRTH");
    ASSERT_FALSE(birth.is_null()) << host.output();
    EXPECT_EQ(metric(birth, "u")->at("value"), 3);
    state(false);
    usleep(300000);  // the state reaches the gateway before the change
    writeRegs(10, {4});
    EXPECT_TRUE(next("NDATA", Ms(1000)).is_null()) << host.output();
    state(true);
    ASSERT_FALSE(next("NBIRTH").is_null()) << host.output();
    json past = next("NDATA");
    ASSERT_FALSE(past.is_null()) << host.output();
    EXPECT_EQ(past["metrics"][0]["value"], 4);
    EXPECT_TRUE(past["metrics"][0]["hist"].get<bool>());
    expectNoViolation();
}

// A point stored by a master command is its slave's device's metric: DBIRTH
// with it, DDEATH when the slave stops answering, DBIRTH when it is back.
TEST_F(Sparkplug, DeviceFollowsItsSlave) {
    nullModem(socat);
    ASSERT_NO_FATAL_FAILURE(rtuSlave(slave));
    const std::string port =
        "[MODBUS PORT 1]\nEnabled : Y\nType : M\nBaud Rate : 192\nResponse Timeout : 100\nRetry Count : 1\n"
        "Error Delay Counter : 1\nDevice : " +
        dir.file("a") +
        "\n[MODBUS PORT 1 COMMANDS]\nSTART\n1, 100, 1, 2, 0, 1, 3, 0\nEND\n[GATEWAY]\nTick Period : 20\n";
    startGateway("polled 100 u16\nlocal 10 u16\n", "", port);
    json nb = next("NBIRTH");
    ASSERT_FALSE(nb.is_null()) << host.output();
    EXPECT_NE(metric(nb, "local"), nullptr);
    EXPECT_EQ(metric(nb, "polled"), nullptr);
    json db = next("DBIRTH");
    ASSERT_FALSE(db.is_null()) << host.output();
    EXPECT_EQ(db["topic"], "spBv1.0/plant/DBIRTH/gw1/port1-slave1");
    ASSERT_NE(metric(db, "polled"), nullptr);
    // Until the slave's value is in, good (a birth before the first answer
    // says the value is bad, never read).
    const std::string alias = metric(db, "polled")->at("alias");
    ASSERT_TRUE(eventually(
        [&] {
            for (const json &m : messages())
                for (const json &x : m["metrics"])
                    if (x["alias"] == alias && x["value"] == 1000 && x["quality"] == kGood) return true;
            return false;
        },
        Ms(10000)))
        << host.output();
    taken = messages().size();
    slave.stop(SIGTERM, Ms(5000));
    json dd = next("DDEATH", Ms(10000));
    ASSERT_FALSE(dd.is_null()) << host.output() << gw.output();
    EXPECT_EQ(dd["topic"], "spBv1.0/plant/DDEATH/gw1/port1-slave1");
    ASSERT_NO_FATAL_FAILURE(rtuSlave(slave));
    json back = next("DBIRTH", Ms(10000));
    ASSERT_FALSE(back.is_null()) << host.output() << gw.output();
    EXPECT_EQ(metric(back, "polled")->at("value"), 1000) << host.output();
    EXPECT_EQ(metric(back, "polled")->at("quality"), kStale) << "not read again yet";
    expectNoViolation();
}

}  // namespace
}  // namespace gwt
