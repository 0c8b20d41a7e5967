// Data quality and Home Assistant discovery as a real mosquitto receives
// them: a master port polling pymodbus on a pty, the slave stopped under the
// running gateway; mosquitto_sub on the other side.
#include <nlohmann/json.hpp>

#include <functional>

#include "fixture.hpp"

namespace gwt {
namespace {

using nlohmann::json;

json parsed(const std::string &s) { return json::parse(s, nullptr, false); }

class QualityMqtt : public Gateway {
protected:
    Child socat, slave, broker, sub;
    int brokerPort = freeLoopbackPort();

    void TearDown() override {
        for (Child *c : {&sub, &slave, &socat})
            if (c->running()) c->stop(SIGKILL, Ms(5000));
        Gateway::TearDown();
        if (broker.running()) broker.stop(SIGTERM, Ms(3000));
    }

    void startAll(const std::string &points) {
        dir.write("mosquitto.conf", "listener " + std::to_string(brokerPort) +
                                        " 127.0.0.1\npersistence false\nuser root\nallow_anonymous true\n");
        ASSERT_TRUE(broker.start({"mosquitto", "-c", dir.file("mosquitto.conf")}));
        ASSERT_TRUE(broker.waitFor(" running", Ms(5000))) << broker.output();
        nullModem(socat);
        ASSERT_NO_FATAL_FAILURE(rtuSlave(slave));
        start(config(points));
        ASSERT_TRUE(gw.waitFor("MQTT connected", Ms(10000))) << gw.output();
        ASSERT_TRUE(sub.start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(brokerPort), "-t",
                               "homeassistant/#", "-t", "gw/#", "-F", "%t %p"}));
    }

    // node: the slave of the command that stores 100..101.
    std::string config(const std::string &points, int node = 1) const {
        return database(false) +
               "[MODBUS PORT 1]\nEnabled : Y\nType : M\nBaud Rate : 192\nResponse Timeout : 100\nRetry Count : 1\n"
               "Error Delay Counter : 1\nDevice : " +
               dir.file("a") + "\n[MODBUS PORT 1 COMMANDS]\nSTART\n1, 100, 1, 2, 0, " + std::to_string(node) +
               ", 3, 0\n1, 8000, 1, 4, 0, 1, 1, 0\nEND\n"
               "[GATEWAY]\nTick Period : 20\n" +
               tcp() + "[HTTP SERVER]\nEnabled : Y\nPort : 0\n[MQTT]\nBroker : 127.0.0.1\nPort : " +
               std::to_string(brokerPort) +
               "\nBase Topic : gw\nClient Id : test-gw\nPayload : json\nHome Assistant Discovery : Y\n"
               "[MQTT PUBLISH]\nSTART\n" +
               points + "END\n";
    }

    // The data state HTTP gives the n-th point, "" where none.
    std::string pointState(size_t n) {
        std::smatch m;
        if (!std::regex_search(gw.output(), m, std::regex(R"(HTTP on [0-9.]+:(\d+))"))) return "";
        std::string out;
        run({"curl", "-s", "--max-time", "5", "http://127.0.0.1:" + m[1].str() + "/api/status"}, out);
        const json j = parsed(out);
        if (!j.is_object() || !j["points"].is_array() || j["points"].size() <= n) return "";
        const json &d = j["points"][n]["data"];
        return d.is_object() ? d["state"].get<std::string>() : "null";
    }

    // How many messages the subscriber saw on topic.
    size_t messages(const std::string &topic) {
        sub.drain();
        return occurrences("\n" + sub.output(), "\n" + topic + " ");
    }

    // The last payload the subscriber saw on topic ("" while none).
    std::string last(const std::string &topic) {
        sub.drain();
        const std::string &out = sub.output();
        const std::string head = topic + " ";
        std::string found;
        for (size_t at = 0; (at = out.find(head, at)) != std::string::npos; at += head.size()) {
            if (at > 0 && out[at - 1] != '\n') continue;
            const size_t end = out.find('\n', at);
            if (end == std::string::npos) break;
            found = out.substr(at + head.size(), end - at - head.size());
        }
        return found;
    }

    bool becomes(const std::string &topic, const std::function<bool(const std::string &)> &ok, Ms t = Ms(5000)) {
        return eventually([&] { return ok(last(topic)); }, t);
    }
};

// What each kind of point is announced as: the component, and the fields
// Home Assistant takes for it.
TEST_F(QualityMqtt, DiscoveryAnnouncesEachKindOfPointAsWhatItIs) {
    ASSERT_NO_FATAL_FAILURE(
        startAll("temp 100 s16 0.1 rw\nlevel 101 u16\nsetp 300 u32 rw\nflow 302 float rw\n"
                 "relay 8000 coil rw\nalarm 8001 coil\nflag 303 bit.3\nname 310 str.4 rw\n"));
    const std::string dev = "gw/status/port1/slave1";
    const struct Case {
        const char *component, *id;
        const char *fields;  // the config's members beside the common ones, as JSON
        bool fed;            // by the slave: availability bound to it too
    } cases[] = {
        {"number", "temp", R"({"command_topic":"gw/temp/set","min":-3276.8,"max":3276.7,"step":0.1,"mode":"box"})",
         true},
        {"sensor", "level", "{}", true},
        {"number", "setp", R"({"command_topic":"gw/setp/set","min":0,"max":4294967295,"step":1})", false},
        {"number", "flow",
         R"({"command_topic":"gw/flow/set","min":-3.402823466e+38,"max":3.402823466e+38,"step":0.001})", false},
        {"switch", "relay",
         R"({"command_topic":"gw/relay/set","payload_on":"1","payload_off":"0","state_on":"1","state_off":"0"})", true},
        {"binary_sensor", "alarm", R"({"payload_on":"1","payload_off":"0"})", true},
        {"binary_sensor", "flag", R"({"payload_on":"1","payload_off":"0"})", false},
        {"text", "name", R"({"command_topic":"gw/name/set","min":0,"max":8})", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        const std::string topic = std::string("homeassistant/") + c.component + "/test-gw/" + c.id + "/config";
        ASSERT_TRUE(becomes(topic, [](const std::string &p) { return !p.empty(); })) << sub.output();
        const json d = parsed(last(topic));
        ASSERT_TRUE(d.is_object()) << last(topic);
        EXPECT_EQ(d["state_topic"], std::string("gw/") + c.id);
        EXPECT_EQ(d["value_template"], "{{ value_json.value }}");
        const json want = parsed(c.fields);
        for (auto &[k, v] : want.items()) EXPECT_EQ(d[k], v) << k << " in " << d;
        if (c.fed) {
            EXPECT_EQ(d["availability"], parsed(R"([{"topic":"gw/status"},{"topic":")" + dev + R"("}])")) << d;
            EXPECT_EQ(d["availability_mode"], "all") << d;
        } else {
            EXPECT_EQ(d["availability_topic"], "gw/status") << d;
        }
        if (std::string(c.component) == "sensor" || std::string(c.component) == "binary_sensor") {
            EXPECT_FALSE(d.contains("command_topic")) << d;
        }
    }
    // Nothing announced twice under another kind.
    EXPECT_EQ(last("homeassistant/sensor/test-gw/temp/config"), "");
}

// A point that takes writes after a reload is announced as a number, and
// its sensor is taken away (an empty retained config), not left beside it.
TEST_F(QualityMqtt, ReloadThatMakesAPointWritableReplacesItsEntity) {
    ASSERT_NO_FATAL_FAILURE(startAll("x 300 u16\n"));
    const std::string sensor = "homeassistant/sensor/test-gw/x/config",
                      number = "homeassistant/number/test-gw/x/config";
    ASSERT_TRUE(eventually([&] { return messages(sensor) == 1; })) << sub.output();
    dir.write("gateway.cfg", config("x 300 u16 rw\n"));
    ASSERT_EQ(kill(gw.pid(), SIGHUP), 0);
    ASSERT_TRUE(eventually([&] { return messages(number) == 1 && messages(sensor) == 2; })) << sub.output();
    EXPECT_EQ(last(sensor), "");
    EXPECT_EQ(parsed(last(number))["command_topic"], "gw/x/set") << last(number);
}

// A json payload carries its block's state, and the slave's availability
// follows it: online while it answers, offline once it stops.
TEST_F(QualityMqtt, PayloadQualityAndAvailabilityFollowTheSlave) {
    ASSERT_NO_FATAL_FAILURE(startAll("temp 100 s16 0.1\nrelay 8000 coil\nfree 400 u16\n"));
    auto quality = [](const char *want) {
        return [want](const std::string &p) {
            json j = parsed(p);
            return j.is_object() && j.value("quality", "") == want;
        };
    };
    const std::string dev = "gw/status/port1/slave1";
    EXPECT_TRUE(becomes("gw/temp", quality("good"))) << sub.output();
    EXPECT_EQ(parsed(last("gw/temp"))["value"], 100.0) << last("gw/temp");
    EXPECT_TRUE(becomes("gw/relay", quality("good"))) << sub.output();
    EXPECT_TRUE(becomes(dev, [](const std::string &p) { return p == "online"; })) << sub.output();
    // A point no command stores says nothing of a quality.
    ASSERT_TRUE(becomes("gw/free", [](const std::string &p) { return !p.empty(); })) << sub.output();
    EXPECT_FALSE(parsed(last("gw/free")).contains("quality")) << last("gw/free");
    EXPECT_EQ(pointState(0), "good");  // and HTTP says the same of the points
    EXPECT_EQ(pointState(2), "null");

    slave.stop(SIGTERM, Ms(5000));
    EXPECT_TRUE(becomes(dev, [](const std::string &p) { return p == "offline"; })) << sub.output();
    EXPECT_TRUE(becomes("gw/temp", quality("stale"))) << sub.output();
    EXPECT_EQ(parsed(last("gw/temp"))["value"], 100.0) << "the last value, marked";
    EXPECT_TRUE(becomes("gw/relay", quality("stale"))) << sub.output();
    EXPECT_EQ(pointState(1), "stale");

    ASSERT_TRUE(slave.start({"/usr/bin/python3", kServerPy, dir.file("b"), "rtu"}));
    EXPECT_TRUE(becomes(
        dev, [](const std::string &p) { return p == "online"; }, Ms(10000)))
        << sub.output();
    EXPECT_TRUE(becomes("gw/temp", quality("good"))) << sub.output();
}

// A reload that has another slave feed a point: the first one's availability
// is cleared (it feeds none now) and the point is announced bound to the other.
TEST_F(QualityMqtt, ReloadThatMovesAPointToAnotherSlaveMovesItsAvailability) {
    ASSERT_NO_FATAL_FAILURE(startAll("temp 100 s16\n"));
    const std::string one = "gw/status/port1/slave1", two = "gw/status/port1/slave2",
                      announce = "homeassistant/sensor/test-gw/temp/config";
    ASSERT_TRUE(becomes(one, [](const std::string &p) { return p == "online"; })) << sub.output();
    ASSERT_TRUE(becomes(announce, [](const std::string &p) { return !p.empty(); })) << sub.output();
    dir.write("gateway.cfg", config("temp 100 s16\n", 2));
    ASSERT_EQ(kill(gw.pid(), SIGHUP), 0);
    EXPECT_TRUE(eventually([&] { return messages(one) == 2 && last(one).empty(); })) << sub.output();
    EXPECT_TRUE(becomes(announce, [&](const std::string &p) {
        const json d = parsed(p);
        return d.is_object() && d["availability"].dump().find(two) != std::string::npos;
    })) << sub.output();
}

}  // namespace
}  // namespace gwt
