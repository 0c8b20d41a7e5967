// The gateway as an MQTT client against a real mosquitto broker, started per
// test on a free loopback port with a configuration of its own and stopped
// by its pid; mosquitto_sub and mosquitto_pub on the other side, mbpoll on
// the Modbus TCP side to write and read the database.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "fixture.hpp"

namespace gwt {
namespace {

class Mqtt : public Gateway {
protected:
    Child broker, broker2, sub;  // broker2: the same broker started again
    int brokerPort = freeLoopbackPort();
    std::string brokerExtra;  // more lines for the broker's configuration

    void TearDown() override {
        if (sub.running()) sub.stop(SIGTERM, Ms(3000));
        Gateway::TearDown();
        for (Child *b : {&broker, &broker2})
            if (b->running()) b->stop(SIGTERM, Ms(3000));
    }

    // The broker's own configuration; as root it keeps root, so that it can
    // read the test's files.
    void startBroker(const std::string &listener = "", Child *b = nullptr) {
        if (!b) b = &broker;
        dir.write("mosquitto.conf", "listener " + std::to_string(brokerPort) + " 127.0.0.1\n" + listener +
                                        "persistence false\nuser root\n" +
                                        (brokerExtra.empty() ? "allow_anonymous true\n" : brokerExtra));
        ASSERT_TRUE(b->start({"mosquitto", "-c", dir.file("mosquitto.conf")}));
        ASSERT_TRUE(b->waitFor(" running", Ms(5000))) << b->output();
    }

    std::string mqttSection(const std::string &points, const std::string &extra = "") const {
        return "[MQTT]\nBroker : 127.0.0.1\nPort : " + std::to_string(brokerPort) +
               "\nBase Topic : gw\nClient Id : test-gw\n" + extra + "[MQTT PUBLISH]\nSTART\n" + points + "END\n";
    }

    // ports: more sections, the master ports of a test that goes on to a device.
    void startGateway(const std::string &points, const std::string &extra = "", const std::string &ports = "") {
        start(database(false) + ports + tcp() + mqttSection(points, extra));
        ASSERT_TRUE(gw.waitFor("MQTT connected", Ms(10000))) << gw.output();
    }

    void subscribe(const std::string &topic = "gw/#", std::vector<std::string> more = {}) {
        std::vector<std::string> argv = {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(brokerPort), "-t",
                                         topic,           "-v"};
        argv.insert(argv.end(), more.begin(), more.end());
        ASSERT_TRUE(sub.start(argv));
    }

    // Waits until the subscriber has printed line n times.
    bool seen(const std::string &line, size_t n = 1, Ms timeout = Ms(5000)) {
        return eventually(
            [&] {
                sub.drain();
                return occurrences(sub.output() + "\n", line + "\n") >= n;
            },
            timeout);
    }

    int publish(const std::string &topic, const std::string &payload) {
        std::string out;
        return run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(brokerPort), "-q", "1", "-t", topic, "-m",
                    payload},
                   out);
    }

    void writeRegs(int ref, std::vector<long> values) {
        std::vector<std::string> v;
        for (long x : values) v.push_back(std::to_string(x));
        mbpollTcp({"-t", "4", "-r", std::to_string(ref)}, v);
    }
};

// Every type and swap code as text: the registers hold what a master stored.
TEST_F(Mqtt, EveryTypeAndSwapCodePublishedAsText) {
    struct Case {
        const char *point;
        const char *payload;
    } cases[] = {
        {"u 10 u16", "65535"},
        {"s 11 s16 0.1", "-23.5"},
        {"u32 12 u32", "305419896"},      // 0x12345678, low register first
        {"u32s1 14 u32:1", "305419896"},  // registers exchanged
        {"s32s2 16 s32:2", "-2"},         // registers and bytes exchanged
        {"f3 18 float:3", "23.5"},        // bytes of each register exchanged
        {"f0 20 float", "23.5"},
        {"b 22 bit.3", "1"},
        {"c 370 coil", "1"},  // bit 2 of register 23
        {"t 24 str.3", "AB"},
        {"big 27 u32 0.001", "4294967.295"},
    };
    std::string points;
    for (const Case &c : cases) points += std::string(c.point) + "\n";
    ASSERT_NO_FATAL_FAILURE(startBroker());
    ASSERT_NO_FATAL_FAILURE(startGateway(points));
    writeRegs(10, {65535, 65301, 0x5678, 0x1234, 0x1234, 0x5678, 0xFFFF, 0xFEFF, 0x0000, 0xBC41, 0x0000, 0x41BC, 0x0008,
                   0x0004, 0x4142, 0, 0, 0xFFFF, 0xFFFF});
    ASSERT_NO_FATAL_FAILURE(subscribe());
    for (const Case &c : cases) {
        std::string topic = std::string(c.point).substr(0, std::string(c.point).find(' '));
        EXPECT_TRUE(seen("gw/" + topic + " " + c.payload)) << c.point << "\n" << sub.output();
    }
    EXPECT_TRUE(seen("gw/status online")) << sub.output();
}

TEST_F(Mqtt, JsonPayloadCarriesValueAndTime) {
    ASSERT_NO_FATAL_FAILURE(startBroker());
    ASSERT_NO_FATAL_FAILURE(startGateway("temp 10 s16 0.1\nname 11 str.2\n", "Payload : json\n"));
    writeRegs(10, {235, 0x4222});  // 'B', '"'
    ASSERT_NO_FATAL_FAILURE(subscribe());
    EXPECT_TRUE(eventually([&] {
        sub.drain();
        return std::regex_search(sub.output(), std::regex(R"(gw/temp \{"value":23\.5,"ts":1\d{12}\})")) &&
               sub.output().find(R"(gw/name {"value":"B\"","ts":)") != std::string::npos;
    })) << sub.output();
}

// Change mode sends each new value once and nothing while the value stands;
// period mode sends on its own rhythm.
TEST_F(Mqtt, ChangeModeOncePerChangePeriodModeRepeats) {
    ASSERT_NO_FATAL_FAILURE(startBroker());
    ASSERT_NO_FATAL_FAILURE(startGateway("c 10 u16 1 change\np 11 u16 1 period 100\nb 12 bit.0\n"));
    ASSERT_NO_FATAL_FAILURE(subscribe());
    ASSERT_TRUE(seen("gw/c 0"));
    writeRegs(10, {5});
    ASSERT_TRUE(seen("gw/c 5")) << sub.output();
    writeRegs(10, {5});       // the same value again
    writeRegs(12, {0xFFFE});  // other bits of a bit point's register
    writeRegs(10, {6});
    ASSERT_TRUE(seen("gw/c 6")) << sub.output();
    EXPECT_TRUE(seen("gw/p 0", 4)) << sub.output();
    sub.drain();
    EXPECT_EQ(occurrences(sub.output(), "gw/c 5\n"), 1u) << sub.output();
    EXPECT_EQ(occurrences(sub.output(), "gw/b "), 1u) << sub.output();
}

// Writes of each type reach the database in the point's own form.
TEST_F(Mqtt, WritesOfEachTypeReachTheDatabase) {
    struct Case {
        const char *point;
        const char *payload;
        int reg;
        std::vector<long> regs;
    } cases[] = {
        {"u 10 u16 1 change rw", "77", 10, {77}},
        {"sc 11 s16 0.1 rw", "7.7", 11, {77}},
        {"neg 12 s16 0.1 rw", "-23.5", 12, {65301}},
        {"l 13 u32:1 rw", "305419896", 13, {0x1234, 0x5678}},
        {"f 15 float rw", "23.5", 15, {0, 0x41BC}},
        {"b 17 bit.3 rw", "1", 17, {8}},
        {"c 288 coil rw", "on", 18, {1}},
        {"t 19 str.2 rw", "Hi", 19, {0x4869, 0}},
    };
    std::string points;
    for (const Case &c : cases) points += std::string(c.point) + "\n";
    ASSERT_NO_FATAL_FAILURE(startBroker());
    ASSERT_NO_FATAL_FAILURE(startGateway(points));
    ASSERT_NO_FATAL_FAILURE(subscribe("gw/#"));
    ASSERT_TRUE(seen("gw/u 0"));  // subscriptions are in place once the state is out
    for (const Case &c : cases) {
        std::string topic = std::string(c.point).substr(0, std::string(c.point).find(' '));
        ASSERT_EQ(publish("gw/" + topic + "/set", c.payload), 0);
        std::map<int, long> want;
        for (size_t k = 0; k < c.regs.size(); ++k) want[c.reg + static_cast<int>(k)] = c.regs[k];
        EXPECT_TRUE(eventually([&] { return readTcp(c.reg, static_cast<int>(c.regs.size())) == want; }))
            << c.point << " <- " << c.payload;
    }
    EXPECT_TRUE(seen("gw/t Hi")) << sub.output();  // the new value is published back
}

// A write goes all the way to a device: the database takes it, and a master
// port's on-change command carries it to a pymodbus RTU slave on a pty,
// whose store then holds it. One point and one command per type.
TEST_F(Mqtt, WritesOfEachTypeReachTheSlaveThroughOnChangeCommands) {
    struct Case {
        const char *point;
        const char *command;  // EN MBREG POLLINT COUNT SWAP NODE FUNC ADDRS
        const char *payload;
        const char *store;  // what the slave prints once its store holds the value
    } cases[] = {
        {"u 10 u16 1 change rw", "2, 10, 0, 1, 0, 1, 6, 30", "77", "SET 30 77"},
        {"sc 11 s16 0.1 rw", "2, 11, 0, 1, 0, 1, 6, 31", "-23.5", "SET 31 65301"},
        {"l 12 u32:1 rw", "2, 12, 0, 2, 0, 1, 16, 32", "305419896", "SET 32 4660 22136"},
        {"s 14 s32 rw", "2, 14, 0, 2, 0, 1, 16, 34", "-2", "SET 34 65534 65535"},
        {"f 16 float rw", "2, 16, 0, 2, 0, 1, 16, 36", "23.5", "SET 36 0 16828"},
        {"b 18 bit.3 rw", "2, 18, 0, 1, 0, 1, 6, 38", "1", "SET 38 8"},
        {"c 304 coil rw", "2, 304, 0, 1, 0, 1, 5, 7", "on", "SETBIT 7 1"},  // bit 0 of register 19
        {"t 20 str.2 rw", "2, 20, 0, 2, 0, 1, 16, 40", "Hi", "SET 40 18537 0"},
    };
    std::string points, commands;
    for (const Case &c : cases) {
        points += std::string(c.point) + "\n";
        commands += std::string(c.command) + "\n";
    }
    Child socat, slave;
    nullModem(socat);
    ASSERT_NO_FATAL_FAILURE(rtuSlave(slave));
    ASSERT_NO_FATAL_FAILURE(startBroker());
    ASSERT_NO_FATAL_FAILURE(startGateway(points, "",
                                         "[MODBUS PORT 1]\nEnabled : Y\nType : M\nBaud Rate : 192\n"
                                         "Response Timeout : 300\nRetry Count : 2\nDevice : " +
                                             dir.file("a") + "\n[MODBUS PORT 1 COMMANDS]\nSTART\n" + commands +
                                             "END\n[GATEWAY]\nTick Period : 50\n"));
    ASSERT_NO_FATAL_FAILURE(subscribe());
    ASSERT_TRUE(seen("gw/u 0"));  // subscriptions are in place once the state is out
    for (const Case &c : cases) {
        std::string topic = std::string(c.point).substr(0, std::string(c.point).find(' '));
        ASSERT_EQ(publish("gw/" + topic + "/set", c.payload), 0);
        EXPECT_TRUE(slave.waitFor(std::string(c.store) + "\n", Ms(5000)))
            << c.point << " <- " << c.payload << "\nslave:\n"
            << slave.output() << "\ngateway:\n"
            << gw.output();
    }
    slave.stop(SIGTERM, Ms(5000));
}

// Home Assistant discovery: one retained config per point, its JSON sound
// for a topic that holds a quote, with a value template under json payloads.
class MqttDiscovery : public Mqtt, public ::testing::WithParamInterface<const char *> {};

TEST_P(MqttDiscovery, RetainedConfigPerPoint) {
    const bool json = std::string(GetParam()) == "json";
    struct Case {
        const char *point;
        const char *objectId;
        const char *stateTopic;
    } cases[] = {
        {"temp 10 s16 0.1", "temp", "gw/temp"},
        {"a/b\"c 11 u16", "a_b_c", "gw/a/b\"c"},
    };
    std::string points;
    for (const Case &c : cases) points += std::string(c.point) + "\n";
    ASSERT_NO_FATAL_FAILURE(startBroker());
    ASSERT_NO_FATAL_FAILURE(
        startGateway(points, std::string("Home Assistant Discovery : Y\nPayload : ") + GetParam() + "\n"));
    // Subscribed after the gateway connected: what arrives is what the broker retained.
    ASSERT_NO_FATAL_FAILURE(subscribe("homeassistant/#", {"-F", "%r %t %p"}));
    // The fields a reader takes from the config, as a JSON parser sees them.
    const std::string reader =
        "import json,sys\nd=json.loads(sys.argv[1])\n"
        "print(d['name'],d['unique_id'],d['state_topic'],d['availability_topic'],d['payload_available'],"
        "d['payload_not_available'],d.get('value_template'),d['device']['identifiers'][0],sep='|')\n";
    for (const Case &c : cases) {
        std::string topic = std::string("homeassistant/sensor/test-gw/") + c.objectId + "/config";
        std::string head = "1 " + topic + " ";
        ASSERT_TRUE(eventually([&] {
            sub.drain();
            return sub.output().find(head) != std::string::npos;
        })) << topic
            << "\n"
            << sub.output();
        size_t at = sub.output().find(head) + head.size();
        std::string payload = sub.output().substr(at, sub.output().find('\n', at) - at), fields;
        EXPECT_EQ(run({"/usr/bin/python3", "-c", reader, payload}, fields), 0) << payload << "\n" << fields;
        EXPECT_EQ(fields, std::string(c.objectId) + "|test-gw_" + c.objectId + "|" + c.stateTopic +
                              "|gw/status|online|offline|" + (json ? "{{ value_json.value }}" : "None") + "|test-gw\n")
            << payload;
    }
}

INSTANTIATE_TEST_SUITE_P(Payload, MqttDiscovery, ::testing::Values("text", "json"));

// The console's main menu carries the client's line: connected, its
// counters, and the last error once a write was rejected.
TEST_F(Mqtt, ConsoleShowsTheClientsLine) {
    ASSERT_NO_FATAL_FAILURE(startBroker());
    dir.write("console.cfg", database(false) + mqttSection("x 10 u16 1 rw\n"));
    Tmux t;
    ASSERT_TRUE(t.start(kGateway + " --console " + dir.file("console.cfg"), 200));
    ASSERT_TRUE(t.shows("MAIN MENU> ")) << t.screen();
    const std::string at = "MQTT 127.0.0.1:" + std::to_string(brokerPort);
    auto menuShows = [&](const std::string &pattern) {
        std::regex re(pattern);
        return eventually(
            [&] {
                t.keys("?");
                // The console breaks its lines at a blank before column 80,
                // the rest indented by four.
                return std::regex_search(std::regex_replace(t.visible(), std::regex("\n    "), " "), re);
            },
            Ms(10000));
    };
    EXPECT_TRUE(menuShows(at + R"( connected, 1 connect\(s\), [1-9]\d* message\(s\) out, 0 in, 0 rejected )"
                               R"(write\(s\), last error: none)"))
        << t.visible();
    ASSERT_EQ(publish("gw/x/set", "abc"), 0);
    EXPECT_TRUE(menuShows(at + R"( connected, 1 connect\(s\), [1-9]\d* message\(s\) out, 1 in, 1 rejected )"
                               R"(write\(s\), last error: write to x rejected: "abc" is not a number)"))
        << t.visible();
    t.keys("q");
    EXPECT_TRUE(t.shows("mbgateway: stopping")) << t.screen();
}

// A rejected payload writes nothing and is answered on the error topic.
TEST_F(Mqtt, BadPayloadsRejectedWithNothingWritten) {
    struct Case {
        const char *topic;
        std::string payload;
        const char *why;
    } cases[] = {
        {"u", "abc", "is not a number"},
        {"u", "70000", "out of range for u16"},
        {"u", "-1", "out of range for u16"},
        {"u", "NaN", "NaN"},
        {"u", "inf", "infinite"},
        {"u", "1.5", "not a multiple"},
        {"sc", "7.75", "not a multiple of the scale 0.1"},
        {"sc", "3276.8", "out of range for s16 times 0.1"},
        {"f", "1e39", "out of range for float"},
        {"b", "2", "not a bit value"},
        {"t", "ABCDE", "the point holds 4"},
        {"u", std::string(65, '1'), "payload of 65 bytes"},
    };
    ASSERT_NO_FATAL_FAILURE(startBroker());
    ASSERT_NO_FATAL_FAILURE(
        startGateway("u 10 u16 1 rw\nsc 11 s16 0.1 change rw\nf 12 float rw\nb 14 bit.0 rw\n"
                     "t 15 str.2 rw\n"));
    writeRegs(10, {1234, 1234, 1234, 1234, 1234, 1234, 1234});
    ASSERT_NO_FATAL_FAILURE(subscribe("gw/+/error"));
    ASSERT_TRUE(eventually([&] { return readTcp(10, 1) == std::map<int, long>{{10, 1234}}; }));
    size_t n = 0;
    for (const Case &c : cases) {
        ASSERT_EQ(publish(std::string("gw/") + c.topic + "/set", c.payload), 0);
        ++n;
        EXPECT_TRUE(eventually([&] {
            sub.drain();
            return occurrences(sub.output(), "/error ") >= n;
        })) << c.topic
            << " <- " << c.payload;
        sub.drain();
        size_t last = sub.output().rfind(std::string("gw/") + c.topic + "/error ");
        ASSERT_NE(last, std::string::npos) << sub.output();
        EXPECT_NE(sub.output().find(c.why, last), std::string::npos) << sub.output().substr(last);
    }
    std::map<int, long> untouched;
    for (int r = 10; r < 17; ++r) untouched[r] = 1234;
    EXPECT_EQ(readTcp(10, 7), untouched);
}

// The broker goes away and comes back: the gateway serves Modbus TCP on,
// retries with its back-off, and (without a buffer) sends the latest value,
// not what came between. The outage is logged once, then its end.
TEST_F(Mqtt, BrokerRestartReconnectsWithLatestValues) {
    ASSERT_NO_FATAL_FAILURE(startBroker());
    ASSERT_NO_FATAL_FAILURE(startGateway("x 10 u16\n"));
    ASSERT_EQ(broker.stop(SIGTERM, Ms(5000)), 0);
    ASSERT_TRUE(gw.waitFor("MQTT lost", Ms(5000))) << gw.output();
    writeRegs(10, {1});
    writeRegs(10, {2});
    EXPECT_EQ(readTcp(10, 1), (std::map<int, long>{{10, 2}}));  // served meanwhile
    ASSERT_TRUE(gw.waitFor("cannot connect to", Ms(8000))) << gw.output();
    ASSERT_NO_FATAL_FAILURE(startBroker("", &broker2));
    ASSERT_NO_FATAL_FAILURE(subscribe());
    ASSERT_TRUE(eventually(
        [&] {
            gw.drain();
            return occurrences(gw.output(), "MQTT connected") >= 2;
        },
        Ms(20000)))
        << gw.output();
    EXPECT_TRUE(seen("gw/x 2")) << sub.output();
    EXPECT_TRUE(seen("gw/status online")) << sub.output();
    EXPECT_EQ(occurrences(sub.output(), "gw/x 1\n"), 0u) << sub.output();
    EXPECT_EQ(occurrences(gw.output(), "MQTT lost"), 1u) << gw.output();
    EXPECT_EQ(occurrences(gw.output(), "cannot connect to"), 1u) << gw.output();
    EXPECT_TRUE(std::regex_search(gw.output(), std::regex("MQTT connected to .* back after [0-9.]+ s"))) << gw.output();
    EXPECT_TRUE(gw.running());
}

// The client's events go through the gateway's log: under the journal with
// their priority, left out below --log-level, and in one sentence each.
TEST_F(Mqtt, EventsGoThroughTheLogWithPriority) {
    ASSERT_NO_FATAL_FAILURE(startBroker());
    dir.write("gateway.cfg", database(false) + tcp() + mqttSection("x 10 u16\n"));
    const std::string err = dir.file("stderr.txt");
    ASSERT_TRUE(gw.start({"sh", "-c",
                          "exec 2>" + err + "; export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); exec " +
                              kGateway + " --log-level warning " + dir.file("gateway.cfg")}));
    ASSERT_NO_FATAL_FAILURE(subscribe("gw/status"));
    ASSERT_TRUE(seen("gw/status online")) << gw.output();
    ASSERT_EQ(broker.stop(SIGTERM, Ms(5000)), 0);
    std::string text;
    const std::string lost = "<4>mbgateway: MQTT lost 127.0.0.1:" + std::to_string(brokerPort) +
                             ": The connection was lost; next attempt in ";
    EXPECT_TRUE(eventually([&] {
        run({"cat", err}, text);
        return text.find(lost) != std::string::npos;
    })) << text;
    EXPECT_EQ(text.find("MQTT connected"), std::string::npos) << text;  // a notice, below the level
    gw.drain();
    EXPECT_EQ(gw.output().find("MQTT"), std::string::npos) << gw.output();  // nothing on standard output
}

// The broker hands a retained set message out again at every connect: it
// is refused, and said on the error topic, unless the configuration takes it.
TEST_F(Mqtt, RetainedSetRefusedUnlessAccepted) {
    ASSERT_NO_FATAL_FAILURE(startBroker());
    std::string out;
    ASSERT_EQ(run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(brokerPort), "-q", "1", "-r", "-t",
                   "gw/x/set", "-m", "7"},
                  out),
              0)
        << out;
    ASSERT_NO_FATAL_FAILURE(subscribe("gw/#"));
    ASSERT_NO_FATAL_FAILURE(startGateway("x 10 u16 1 rw\n"));
    ASSERT_TRUE(eventually([&] {
        sub.drain();
        return sub.output().find("gw/x/error a retained set message is not taken") != std::string::npos;
    })) << sub.output();
    EXPECT_EQ(readTcp(10, 1), (std::map<int, long>{{10, 0}}));
    gw.stop(SIGTERM, Ms(5000));
    ASSERT_NO_FATAL_FAILURE(startGateway("x 10 u16 1 rw\n", "Accept Retained Set : Y\n"));
    EXPECT_TRUE(seen("gw/x 7")) << sub.output();  // stored, and published back
    EXPECT_EQ(occurrences(sub.output(), "gw/x/error a retained set message is not taken"), 1u) << sub.output();
}

// A reload that changes points keeps the connection: no offline, the new
// point published, no unchanged point again, a point made writable takes
// writes. A change of the connection's settings restarts the client.
TEST_F(Mqtt, ReloadChangesPointsInPlace) {
    ASSERT_NO_FATAL_FAILURE(startBroker());
    ASSERT_NO_FATAL_FAILURE(startGateway("a 10 u16\nb 11 u16\n"));
    writeRegs(10, {1, 2});
    ASSERT_NO_FATAL_FAILURE(subscribe());
    ASSERT_TRUE(seen("gw/a 1") && seen("gw/b 2") && seen("gw/status online")) << sub.output();
    auto reload = [&](const std::string &points, const std::string &extra, const std::string &line) {
        dir.write("gateway.cfg", database(false) + tcp() + mqttSection(points, extra));
        ASSERT_EQ(kill(gw.pid(), SIGHUP), 0);
        ASSERT_TRUE(gw.waitFor(line, Ms(5000))) << gw.output();
    };
    ASSERT_NO_FATAL_FAILURE(
        reload("a 10 u16\nb 11 u16 rw\nc 12 u16\n", "", "[MQTT] points and publishing taken in place"));
    EXPECT_TRUE(seen("gw/c 0")) << sub.output();
    ASSERT_EQ(publish("gw/b/set", "9"), 0);
    EXPECT_TRUE(seen("gw/b 9")) << sub.output();
    sub.drain();
    EXPECT_EQ(occurrences(sub.output(), "gw/status offline"), 0u) << sub.output();
    EXPECT_EQ(occurrences(sub.output(), "gw/a 1\n"), 1u) << sub.output();

    ASSERT_NO_FATAL_FAILURE(reload("a 10 u16\n", "Keep Alive : 20\n", "[MQTT] client restarted"));
    EXPECT_TRUE(seen("gw/status offline")) << sub.output();
    EXPECT_TRUE(seen("gw/a 1", 2)) << sub.output();
}

// A gateway that stops says offline itself; one that dies leaves its will.
TEST_F(Mqtt, StatusOfflineOnStop) {
    ASSERT_NO_FATAL_FAILURE(startBroker());
    ASSERT_NO_FATAL_FAILURE(startGateway("x 10 u16\n"));
    ASSERT_NO_FATAL_FAILURE(subscribe("gw/status"));
    ASSERT_TRUE(seen("gw/status online"));
    EXPECT_EQ(gw.stop(SIGTERM, Ms(5000)), 0);
    EXPECT_TRUE(seen("gw/status offline")) << sub.output();
}

TEST_F(Mqtt, StatusOfflineAsWillWhenKilled) {
    ASSERT_NO_FATAL_FAILURE(startBroker());
    ASSERT_NO_FATAL_FAILURE(startGateway("x 10 u16\n", "Keep Alive : 5\n"));
    ASSERT_NO_FATAL_FAILURE(subscribe("gw/status"));
    ASSERT_TRUE(seen("gw/status online"));
    gw.stop(SIGKILL, Ms(5000));
    EXPECT_TRUE(seen("gw/status offline")) << sub.output();
}

class MqttTls : public Mqtt {
protected:
    void makeCa(const std::string &name) {
        std::string out;
        ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", dir.file(name + ".key"), "-out", dir.file(name + ".crt"), "-days", "2", "-subj",
                       "/CN=" + name},
                      out),
                  0)
            << out;
    }
    // A certificate for the address name, signed by ca.
    void makeCert(const std::string &file, const std::string &ca, const std::string &name = "127.0.0.1") {
        std::string out;
        dir.write(file + ".ext", "subjectAltName=IP:" + name + "\n");
        ASSERT_EQ(run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", dir.file(file + ".key"), "-out", dir.file(file + ".csr"), "-subj", "/CN=" + name},
                      out),
                  0)
            << out;
        ASSERT_EQ(run({"openssl", "x509", "-req", "-in", dir.file(file + ".csr"), "-CA", dir.file(ca + ".crt"),
                       "-CAkey", dir.file(ca + ".key"), "-CAcreateserial", "-out", dir.file(file + ".crt"), "-days",
                       "2", "-extfile", dir.file(file + ".ext")},
                      out),
                  0)
            << out;
    }
    // certFor: the address the broker's certificate is made out to.
    void startTlsBroker(const std::string &certFor = "127.0.0.1") {
        ASSERT_NO_FATAL_FAILURE(makeCa("ca"));
        ASSERT_NO_FATAL_FAILURE(makeCert("server", "ca", certFor));
        ASSERT_NO_FATAL_FAILURE(startBroker("cafile " + dir.file("ca.crt") + "\ncertfile " + dir.file("server.crt") +
                                            "\nkeyfile " + dir.file("server.key") + "\n"));
    }
    std::string tlsKeys(const std::string &ca) const { return "TLS CA File : " + dir.file(ca + ".crt") + "\n"; }
};

// A refused certificate says OpenSSL's reason at the first attempt.
TEST_F(MqttTls, RefusedCertificateSaysWhy) {
    struct Case {
        const char *certFor, *ca, *why;
    } cases[] = {
        {"127.0.0.1", "other", "the broker's certificate is refused: self-signed certificate in certificate chain"},
        {"127.0.0.2", "ca", "the broker's certificate is refused: IP address mismatch"},
    };
    ASSERT_NO_FATAL_FAILURE(makeCa("other"));
    for (const Case &c : cases) {
        ASSERT_NO_FATAL_FAILURE(startTlsBroker(c.certFor));
        start(database(false) + tcp() + "[MQTT]\nBroker : 127.0.0.1\nPort : " + std::to_string(brokerPort) +
              "\nBase Topic : gw\n" + tlsKeys(c.ca) + "[MQTT PUBLISH]\nSTART\nx 10 u16\nEND\n");
        EXPECT_TRUE(gw.waitFor(
            "MQTT cannot connect to 127.0.0.1:" + std::to_string(brokerPort) + ": " + c.why + "; next attempt",
            Ms(3000)))
            << c.certFor << "\n"
            << gw.output();
        gw.drain();
        EXPECT_EQ(gw.output().find("MQTT connected"), std::string::npos) << gw.output();
        gw.stop(SIGTERM, Ms(5000));
        broker.stop(SIGTERM, Ms(3000));
    }
}

// Nothing listens: the refusal is said at once, as without TLS, and the
// gateway stops at once while the client retries.
TEST_F(MqttTls, ClosedPortRefusedAtOnceAndStopIsPrompt) {
    ASSERT_NO_FATAL_FAILURE(makeCa("ca"));
    for (const std::string &tls : {tlsKeys("ca"), std::string()}) {
        start(database(false) + tcp() + "[MQTT]\nBroker : 127.0.0.1\nPort : " + std::to_string(brokerPort) +
              "\nBase Topic : gw\n" + tls + "[MQTT PUBLISH]\nSTART\nx 10 u16\nEND\n");
        EXPECT_TRUE(gw.waitFor(
            "MQTT cannot connect to 127.0.0.1:" + std::to_string(brokerPort) + ": Connection refused; next attempt",
            Ms(2000)))
            << tls << gw.output();
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_NE(gw.stop(SIGTERM, Ms(5000)), -1) << gw.output();
        // Well inside the documented 5 s (a retry on the dead socket took 7 s),
        // with room for a sanitizer's slow exit.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, Ms(3000)) << tls;
    }
}

TEST_F(MqttTls, VerifiedBrokerConnects) {
    ASSERT_NO_FATAL_FAILURE(startTlsBroker());
    start(database(false) + tcp() + "[MQTT]\nBroker : 127.0.0.1\nPort : " + std::to_string(brokerPort) +
          "\nBase Topic : gw\n" + tlsKeys("ca") + "[MQTT PUBLISH]\nSTART\nx 10 u16\nEND\n");
    ASSERT_TRUE(gw.waitFor("MQTT connected", Ms(10000))) << gw.output();
    writeRegs(10, {42});
    ASSERT_NO_FATAL_FAILURE(subscribe("gw/x", {"--cafile", dir.file("ca.crt")}));
    EXPECT_TRUE(seen("gw/x 42")) << sub.output();
}

// The broker is an address or a host name; anything else stops the start.
TEST_F(Mqtt, BrokerTakenAsAnAddressOrAHostName) {
    struct Case {
        const char *broker;
        bool taken, name;
    } cases[] = {{"127.0.0.1", true, false},
                 {"::1", true, false},
                 {"localhost", true, true},
                 {"broker.example.com", true, true},
                 {"Broker-2.example.", true, true},
                 {"x.example:1883", true, true},  // a port of its own, as in a list of brokers
                 {"127.0.0.256", false, false},
                 {"bad_name", false, false},
                 {"-x.example", false, false},
                 {"a..b", false, false}};
    for (const Case &c : cases) {
        dir.write("gateway.cfg", database(false) + "[MQTT]\nBroker : " + c.broker + "\n[MQTT PUBLISH]\nSTART\nEND\n");
        std::string out;
        EXPECT_EQ(run({kGateway, "--check", dir.file("gateway.cfg")}, out), c.taken ? 0 : 1) << c.broker << "\n" << out;
        EXPECT_EQ(out.find("accepted is an IPv4 or IPv6 address or a host name") != std::string::npos, !c.taken)
            << c.broker << "\n"
            << out;
        EXPECT_EQ(out.find("(a name, resolved at each connect)") != std::string::npos, c.name) << c.broker << "\n"
                                                                                               << out;
    }
    std::string out;
    EXPECT_EQ(run({kGateway, dir.file("gateway.cfg")}, out), 1) << "the gateway does not start on a bad broker\n"
                                                                << out;
}

// The password comes from a file only the gateway's user may read.
TEST_F(Mqtt, PasswordFileModeCheckedAndPasswordNeverShown) {
    std::string out;
    dir.write("passwd", "");
    ASSERT_EQ(run({"mosquitto_passwd", "-b", dir.file("passwd"), "gwuser", "s3cret-word"}, out), 0) << out;
    brokerExtra = "allow_anonymous false\npassword_file " + dir.file("passwd") + "\n";
    ASSERT_NO_FATAL_FAILURE(startBroker());
    dir.write("pw", "s3cret-word\n");
    std::string keys = "Username : gwuser\nPassword File : " + dir.file("pw") + "\n";
    std::string cfg = database(false) + tcp() + mqttSection("x 10 u16\n", keys);

    chmod(dir.file("pw").c_str(), 0644);
    dir.write("gateway.cfg", cfg);
    EXPECT_EQ(run({kGateway, "--check", dir.file("gateway.cfg")}, out), 1);
    EXPECT_NE(out.find("lets others read it"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    EXPECT_EQ(run({kGateway, dir.file("gateway.cfg")}, out), 1);
    EXPECT_NE(out.find("lets others read it"), std::string::npos) << out;

    chmod(dir.file("pw").c_str(), 0600);
    ASSERT_NO_FATAL_FAILURE(startGateway("x 10 u16\n", keys));
    EXPECT_EQ(gw.output().find("s3cret"), std::string::npos) << gw.output();
    EXPECT_EQ(run({kGateway, "--check", dir.file("gateway.cfg")}, out), 0) << out;
    EXPECT_NE(out.find("user gwuser (password file)"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
}

// The set topics are subscribed in the round that took the broker's
// answer, not at the next keep-alive step: a set published as soon as the
// gateway says it is connected is taken, at start and after a reconnect.
TEST_F(Mqtt, SetTakenRightAfterConnect) {
    ASSERT_NO_FATAL_FAILURE(startBroker());
    ASSERT_NO_FATAL_FAILURE(startGateway("x 10 u16 1 change rw\n"));
    for (long value : {7L, 8L}) {
        const auto t0 = Clock::now();
        ASSERT_EQ(publish("gw/x/set", std::to_string(value)), 0);
        EXPECT_TRUE(eventually(
            [&] {
                return readTcp(10, 1) == std::map<int, long>{{10, value}};
            },
            Ms(2000)))
            << value << "\n"
            << gw.output();
        // Well inside the keep-alive step of a second that used to carry it.
        EXPECT_LT(Clock::now() - t0, Ms(600)) << value;
        if (value == 8) break;
        ASSERT_EQ(broker.stop(SIGTERM, Ms(5000)), 0);
        ASSERT_TRUE(gw.waitFor("MQTT lost", Ms(5000))) << gw.output();
        ASSERT_NO_FATAL_FAILURE(startBroker("", &broker2));
        ASSERT_TRUE(eventually(
            [&] {
                gw.drain();
                return occurrences(gw.output(), "MQTT connected") >= 2;
            },
            Ms(15000)))
            << gw.output();
    }
}

// A reload reads the password file again, though the section's text is the
// same: a new password restarts the client on it, an unreadable file is
// refused with the reason and the client goes on as it was.
TEST_F(Mqtt, ReloadTakesTheNewPasswordFromTheSameFile) {
    std::string out;
    dir.write("passwd", "");
    ASSERT_EQ(run({"mosquitto_passwd", "-b", dir.file("passwd"), "gwuser", "new-word"}, out), 0) << out;
    brokerExtra = "allow_anonymous false\npassword_file " + dir.file("passwd") + "\n";
    ASSERT_NO_FATAL_FAILURE(startBroker());
    dir.write("pw", "old-word\n");
    chmod(dir.file("pw").c_str(), 0600);
    start(database(false) + tcp() +
          mqttSection("x 10 u16\n", "Username : gwuser\nPassword File : " + dir.file("pw") + "\n"));
    ASSERT_TRUE(gw.waitFor("not authorised", Ms(5000))) << gw.output();

    chmod(dir.file("pw").c_str(), 0644);
    ASSERT_EQ(kill(gw.pid(), SIGHUP), 0);
    ASSERT_TRUE(gw.waitFor("not taken; nothing changed", Ms(5000))) << gw.output();
    EXPECT_NE(gw.output().find("lets others read it"), std::string::npos) << gw.output();

    dir.write("pw", "new-word\n");
    chmod(dir.file("pw").c_str(), 0600);
    ASSERT_EQ(kill(gw.pid(), SIGHUP), 0);
    EXPECT_TRUE(gw.waitFor("[MQTT] client restarted", Ms(5000))) << gw.output();
    EXPECT_TRUE(gw.waitFor("MQTT connected", Ms(5000))) << gw.output();
    EXPECT_EQ(gw.output().find("-word"), std::string::npos) << gw.output();
}

// Certificates replaced under the same names are taken at a reload: the
// broker's new CA checks out, the old one no longer does.
TEST_F(MqttTls, ReloadTakesReplacedCertificateFiles) {
    ASSERT_NO_FATAL_FAILURE(startTlsBroker());
    ASSERT_NO_FATAL_FAILURE(makeCa("other"));
    dir.write("trust.crt", "");
    ASSERT_EQ(std::rename(dir.file("other.crt").c_str(), dir.file("trust.crt").c_str()), 0);
    start(database(false) + tcp() + "[MQTT]\nBroker : 127.0.0.1\nPort : " + std::to_string(brokerPort) +
          "\nBase Topic : gw\n" + tlsKeys("trust") + "[MQTT PUBLISH]\nSTART\nx 10 u16\nEND\n");
    ASSERT_TRUE(gw.waitFor("the broker's certificate is refused", Ms(5000))) << gw.output();
    ASSERT_EQ(std::rename(dir.file("ca.crt").c_str(), dir.file("trust.crt").c_str()), 0);
    ASSERT_EQ(kill(gw.pid(), SIGHUP), 0);
    EXPECT_TRUE(gw.waitFor("[MQTT] client restarted", Ms(5000))) << gw.output();
    EXPECT_TRUE(gw.waitFor("MQTT connected", Ms(5000))) << gw.output();
}

}  // namespace
}  // namespace gwt
