// Sparkplug B: the values of each point type as they come out of a payload,
// and the session's rules (births, aliases, seq, bdSeq, the host's state,
// devices, commands, historical values), with the clock passed in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config/mqttcfg.hpp"
#include "mqtt/sparkplug.hpp"

using namespace gw;
using namespace gw::spb;

namespace {

class Spb : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(codecLoad(err)) << err;
    }
};

MqttPoint point(const char *line) {
    MqttPoint p;
    std::string why;
    EXPECT_TRUE(parsePoint(line, 1000, p, why)) << why;
    return p;
}

PayloadIn decoded(const Message &m) {
    PayloadIn in;
    std::string why;
    EXPECT_TRUE(decode(m.payload.data(), m.payload.size(), in, why)) << why;
    return in;
}

Value u16(uint16_t v) {
    Value x;
    x.u = v;
    return x;
}

const MetricIn *named(const PayloadIn &p, const std::string &name) {
    for (const MetricIn &m : p.metrics)
        if (m.name == name) return &m;
    return nullptr;
}

std::vector<MetricDef> defs() {
    return {{"a", -1, DataType::UInt16, true},
            {"b", -1, DataType::UInt16, false},
            {"c", 0, DataType::UInt16, true},
            {"d", 1, DataType::UInt16, false}};
}

Session session(const std::string &host = "") { return Session("plant", "gw1", host, defs(), {"p1-s1", "p1-s2"}); }

// The topics of the messages handed out, which are then taken.
std::vector<std::string> topics(Session &s) {
    std::vector<std::string> t;
    for (const Message &m : s.out()) t.push_back(m.topic);
    return t;
}

Message ncmd(const Session &s, const std::string &name, const Value &v, uint64_t alias = 0) {
    MetricOut m;
    m.name = name.empty() ? nullptr : &name;
    m.hasAlias = alias != 0;
    m.alias = alias;
    m.v = &v;
    Message msg;
    encode(1, nullptr, &m, 1, msg.payload);
    (void)s;
    return msg;
}

}  // namespace

// Each point type's metric type and value, through the codec and back: the
// signed types sign extended, UInt32 in the 64-bit field, a scale a double.
TEST_F(Spb, PointTypesComeBackWithTheirValues) {
    struct Case {
        const char *line;
        std::vector<uint16_t> regs;
        DataType type;
        uint64_t u;
        double d;
        const char *s;
    } cases[] = {
        {"t 0 u16", {65535}, DataType::UInt16, 65535, 0, ""},
        {"t 0 s16", {0xFFFB}, DataType::Int16, static_cast<uint64_t>(-5), 0, ""},
        {"t 0 u32", {0xFFF0, 0xFFFF}, DataType::UInt32, 0xFFFFFFF0u, 0, ""},
        {"t 0 s32", {0xFFFE, 0xFFFF}, DataType::Int32, static_cast<uint64_t>(-2), 0, ""},
        {"t 0 s16 0.1", {0xFFFB}, DataType::Double, 0, -0.5, ""},
        {"t 0 float", {0x0000, 0x3FC0}, DataType::Float, 0, 1.5, ""},
        {"t 0 bit.3", {0x0008}, DataType::Boolean, 1, 0, ""},
        {"t 33 coil", {0x0002}, DataType::Boolean, 1, 0, ""},
        {"t 0 str.3", {0x4142, 0x4300, 0x4444}, DataType::String, 0, 0, "ABC"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        MqttPoint p = point(c.line);
        Value v = metricValue(p, c.regs.data());
        ASSERT_EQ(v.type, c.type);
        MetricOut m;
        m.alias = 7;
        m.v = &v;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(encode(5, nullptr, &m, 1, bytes));
        PayloadIn in;
        std::string why;
        ASSERT_TRUE(decode(bytes.data(), bytes.size(), in, why)) << why;
        ASSERT_EQ(in.metrics.size(), 1u);
        const Value &back = in.metrics[0].v;
        EXPECT_EQ(back.type, c.type);
        switch (c.type) {
        case DataType::Double:
            EXPECT_DOUBLE_EQ(back.d, c.d);
            break;
        case DataType::Float:
            EXPECT_EQ(back.f, static_cast<float>(c.d));
            break;
        case DataType::Boolean:
            EXPECT_EQ(back.b, c.u != 0);
            break;
        case DataType::String:
            EXPECT_EQ(back.s, c.s);
            break;
        default:
            EXPECT_EQ(back.u, c.u);
        }
    }
}

// A written value comes to the text a set topic takes, and so to its checks.
TEST_F(Spb, WrittenValuesMeetTheSetTopicsChecks) {
    struct Case {
        const char *line;
        Value v;
        bool taken;
    } cases[] = {
        {"t 0 s16",
         [] {
             Value v;
             v.type = DataType::Int32;
             v.u = static_cast<uint64_t>(-7);
             return v;
         }(),
         true},
        {"t 0 u16",
         [] {
             Value v;
             v.type = DataType::Int32;
             v.u = static_cast<uint64_t>(-1);
             return v;
         }(),
         false},
        {"t 0 u16",
         [] {
             Value v;
             v.type = DataType::UInt64;
             v.u = 70000;
             return v;
         }(),
         false},
        {"t 0 u16 0.1",
         [] {
             Value v;
             v.type = DataType::Double;
             v.d = 2.5;
             return v;
         }(),
         true},
        {"t 0 u16 0.1",
         [] {
             Value v;
             v.type = DataType::Double;
             v.d = 2.55;
             return v;
         }(),
         false},
        {"t 0 bit.1",
         [] {
             Value v;
             v.type = DataType::Boolean;
             v.b = true;
             return v;
         }(),
         true},
        {"t 0 str.1",
         [] {
             Value v;
             v.type = DataType::String;
             v.s = "abc";
             return v;
         }(),
         false},
        {"t 0 u16",
         [] {
             Value v;
             v.isNull = true;
             return v;
         }(),
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::string text, why;
        SetValue out;
        bool ok = setText(c.v, text, why) && parseSetPayload(point(c.line), text, out, why);
        EXPECT_EQ(ok, c.taken) << text << ": " << why;
    }
}

// NBIRTH names every node metric with its alias and the bdSeq of the will;
// devices' births follow; data messages carry only the changed metrics, by
// alias; seq starts at 0 at each birth and wraps after 255.
TEST_F(Spb, BirthsThenChangesByAliasWithSeq) {
    Session s = session();
    int bd = s.nextBdSeq(254);
    EXPECT_EQ(bd, 255);
    PayloadIn will = decoded({s.deathTopic(), s.death(10)});
    EXPECT_FALSE(will.hasSeq);
    ASSERT_NE(named(will, "bdSeq"), nullptr);
    EXPECT_EQ(named(will, "bdSeq")->v.u, 255u);
    EXPECT_EQ(s.deathTopic(), "spBv1.0/plant/NDEATH/gw1");
    EXPECT_EQ(s.nextBdSeq(255), 0);
    s.nextBdSeq(254);

    for (size_t i = 0; i < 4; ++i) s.set(i, u16(static_cast<uint16_t>(i)), 100);
    s.connected(200);
    s.flush(200);
    EXPECT_EQ(topics(s), (std::vector<std::string>{"spBv1.0/plant/NBIRTH/gw1", "spBv1.0/plant/DBIRTH/gw1/p1-s1",
                                                   "spBv1.0/plant/DBIRTH/gw1/p1-s2"}));
    PayloadIn birth = decoded(s.out()[0]);
    EXPECT_TRUE(birth.hasSeq);
    EXPECT_EQ(birth.seq, 0u);
    EXPECT_EQ(named(birth, "bdSeq")->v.u, 255u);
    ASSERT_NE(named(birth, "Node Control/Rebirth"), nullptr);
    ASSERT_NE(named(birth, "a"), nullptr);
    EXPECT_EQ(named(birth, "a")->alias, s.alias(0));
    EXPECT_EQ(named(birth, "c"), nullptr);  // a device's metric is in its own birth
    EXPECT_EQ(named(decoded(s.out()[1]), "c")->alias, s.alias(2));
    EXPECT_EQ(decoded(s.out()[2]).seq, 2u);
    s.out().clear();

    s.flush(300);
    EXPECT_TRUE(s.out().empty());  // nothing changed
    for (int k = 0; k < 300; ++k) {
        s.set(1, u16(static_cast<uint16_t>(1000 + k)), 400);
        s.flush(400);
    }
    ASSERT_EQ(s.out().size(), 300u);
    for (size_t k = 0; k < s.out().size(); ++k) {
        PayloadIn d = decoded(s.out()[k]);
        ASSERT_EQ(s.out()[k].topic, "spBv1.0/plant/NDATA/gw1");
        ASSERT_EQ(d.seq, (3 + k) % 256);
        ASSERT_EQ(d.metrics.size(), 1u);
        EXPECT_FALSE(d.metrics[0].hasName);
        EXPECT_EQ(d.metrics[0].alias, s.alias(1));
    }
}

// Aliases follow the names: another order, another set of points, the same
// alias for the same metric.
TEST_F(Spb, AliasesStayWithTheirNames) {
    Session a = session();
    Session b("plant", "gw1", "", {{"x", -1, DataType::UInt16, false}, {"b", -1, DataType::UInt16, false}, defs()[0]},
              {"p1-s1", "p1-s2"});
    EXPECT_EQ(a.alias(0), b.alias(2));
    EXPECT_EQ(a.alias(1), b.alias(1));
    EXPECT_NE(a.alias(0), a.alias(1));
}

// Rebirth by name or alias resets seq; a write to an rw metric becomes a
// command, to another metric or an unknown one an error; Next Server too.
TEST_F(Spb, NodeCommands) {
    Session s = session();
    s.nextBdSeq(-1);
    s.connected(0);
    s.flush(0);
    s.set(0, u16(5), 1);
    s.flush(1);
    s.out().clear();
    std::vector<Command> cmds;
    std::string err;
    Value on;
    on.type = DataType::Boolean;
    on.b = true;
    Message m = ncmd(s, "Node Control/Rebirth", on);
    s.onMessage("spBv1.0/plant/NCMD/gw1", m.payload.data(), m.payload.size(), false, 2, cmds, err);
    EXPECT_TRUE(err.empty()) << err;
    s.flush(2);
    ASSERT_FALSE(s.out().empty());
    EXPECT_EQ(s.out()[0].topic, "spBv1.0/plant/NBIRTH/gw1");
    EXPECT_EQ(decoded(s.out()[0]).seq, 0u);
    EXPECT_EQ(named(decoded(s.out()[0]), "a")->v.u, 5u);

    m = ncmd(s, "", u16(9), s.alias(0));
    s.onMessage("spBv1.0/plant/NCMD/gw1", m.payload.data(), m.payload.size(), false, 3, cmds, err);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].kind, Command::Write);
    EXPECT_EQ(cmds[0].metric, 0u);
    EXPECT_EQ(cmds[0].v.u, 9u);
    struct Bad {
        std::string topic, name;
        const char *why;
    } bad[] = {{"spBv1.0/plant/NCMD/gw1", "b", "not writable"},
               {"spBv1.0/plant/NCMD/gw1", "zz", "no metric"},
               {"spBv1.0/plant/NCMD/gw1", "c", "no metric"},  // a device's metric, sent to the node
               {"spBv1.0/plant/DCMD/gw1/p9", "c", "unknown device"}};
    for (const Bad &b : bad) {
        cmds.clear();
        err.clear();
        m = ncmd(s, b.name, u16(1));
        s.onMessage(b.topic, m.payload.data(), m.payload.size(), false, 4, cmds, err);
        EXPECT_TRUE(cmds.empty()) << b.name;
        EXPECT_NE(err.find(b.why), std::string::npos) << b.name << ": " << err;
    }
    cmds.clear();
    m = ncmd(s, "c", u16(3));
    s.onMessage("spBv1.0/plant/DCMD/gw1/p1-s1", m.payload.data(), m.payload.size(), true, 5, cmds, err);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].metric, 2u);
    EXPECT_TRUE(cmds[0].retained);
    cmds.clear();
    m = ncmd(s, "Node Control/Next Server", on);
    s.onMessage("spBv1.0/plant/NCMD/gw1", m.payload.data(), m.payload.size(), false, 6, cmds, err);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].kind, Command::NextServer);
    err.clear();
    const char junk[] = "\xff\xff\xff";
    s.onMessage("spBv1.0/plant/NCMD/gw1", junk, 3, false, 7, cmds, err);
    EXPECT_FALSE(err.empty());
}

// With a primary host nothing goes out until its STATE says online; while it
// is away the changes are kept and follow the next birth as historical
// values, in order, with their times.
TEST_F(Spb, PrimaryHostStateAndHistoricalValues) {
    Session s = session("scada");
    EXPECT_EQ(s.subscriptions().size(), 4u);
    s.nextBdSeq(-1);
    s.set(0, u16(1), 10);
    s.connected(20);
    s.flush(20);
    EXPECT_TRUE(s.out().empty());
    std::vector<Command> cmds;
    std::string err;
    std::string online = "{\"online\" : true, \"timestamp\": 5}", offline = "{\"online\":false,\"timestamp\":6}";
    s.onMessage("spBv1.0/STATE/scada", online.data(), online.size(), true, 30, cmds, err);
    s.flush(30);
    ASSERT_EQ(topics(s).size(), 3u);
    EXPECT_EQ(topics(s)[0], "spBv1.0/plant/NBIRTH/gw1");
    s.out().clear();
    s.onMessage("spBv1.0/STATE/scada", offline.data(), offline.size(), false, 40, cmds, err);
    for (uint16_t v = 2; v <= 4; ++v) {
        s.set(0, u16(v), 40 + v);
        s.flush(40 + v);
    }
    s.set(2, u16(7), 45);
    EXPECT_TRUE(s.out().empty());
    EXPECT_EQ(s.historyDepth(), 4u);
    s.onMessage("STATE/scada", "ONLINE", 6, false, 50, cmds, err);
    EXPECT_TRUE(err.empty()) << err;
    s.flush(50);
    ASSERT_EQ(topics(s), (std::vector<std::string>{"spBv1.0/plant/NBIRTH/gw1", "spBv1.0/plant/DBIRTH/gw1/p1-s1",
                                                   "spBv1.0/plant/DBIRTH/gw1/p1-s2", "spBv1.0/plant/NDATA/gw1",
                                                   "spBv1.0/plant/DDATA/gw1/p1-s1"}));
    EXPECT_EQ(named(decoded(s.out()[0]), "a")->v.u, 4u);
    PayloadIn past = decoded(s.out()[3]);
    ASSERT_EQ(past.metrics.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_TRUE(past.metrics[k].historical);
        EXPECT_EQ(past.metrics[k].v.u, k + 2);
        EXPECT_EQ(past.metrics[k].tsMs, 42 + k);
    }
    EXPECT_EQ(decoded(s.out()[4]).metrics.at(0).v.u, 7u);
    EXPECT_EQ(decoded(s.out()[4]).seq, 4u);
    s.out().clear();
    s.onMessage("STATE/scada", "maybe", 5, false, 60, cmds, err);
    EXPECT_FALSE(err.empty());
}

// A device that stops answering dies (DDEATH); its metrics wait for its
// next birth, which carries them. Quality goes out with the data.
TEST_F(Spb, DevicesDieAndAreBornAgain) {
    Session s = session();
    s.nextBdSeq(-1);
    s.connected(0);
    s.flush(0);
    s.out().clear();
    s.setDeviceAlive(1, false, 10);
    ASSERT_EQ(topics(s), std::vector<std::string>{"spBv1.0/plant/DDEATH/gw1/p1-s2"});
    EXPECT_EQ(decoded(s.out()[0]).seq, 3u);
    s.out().clear();
    s.set(3, u16(8), 11);
    s.flush(11);
    EXPECT_TRUE(s.out().empty());
    s.setDeviceAlive(1, true, 12);
    ASSERT_EQ(topics(s), std::vector<std::string>{"spBv1.0/plant/DBIRTH/gw1/p1-s2"});
    EXPECT_EQ(named(decoded(s.out()[0]), "d")->v.u, 8u);
    s.out().clear();
    s.setQuality(2, kQualityStale);
    s.flush(13);
    ASSERT_EQ(s.out().size(), 1u);
    MetricIn m = decoded(s.out()[0]).metrics.at(0);
    EXPECT_TRUE(m.hasQuality);
    EXPECT_EQ(m.quality, kQualityStale);
    s.out().clear();
    s.setQuality(2, kQualityGood);
    s.flush(14);
    m = decoded(s.out().at(0)).metrics.at(0);
    EXPECT_TRUE(m.hasQuality);
    EXPECT_EQ(m.quality, kQualityGood);
}

TEST(SpbBdSeq, KeptInAFile) {
    char dir[] = "/tmp/spbXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/bdseq";
    EXPECT_EQ(loadBdSeq(path), -1);
    std::string why;
    ASSERT_TRUE(saveBdSeq(path, 42, why)) << why;
    EXPECT_EQ(loadBdSeq(path), 42);
    FILE *f = std::fopen(path.c_str(), "w");
    std::fputs("900\n", f);
    std::fclose(f);
    EXPECT_EQ(loadBdSeq(path), -1);
    EXPECT_FALSE(saveBdSeq(std::string(dir) + "/no/such", 1, why));
    std::remove(path.c_str());
    rmdir(dir);
}

// A new layout (a reload) takes over the connection, bdSeq and the values of
// the metrics that stay, and is born again at the next flush.
TEST_F(Spb, NewLayoutTakesOverAndIsBornAgain) {
    Session old = session();
    old.nextBdSeq(6);
    old.connected(0);
    old.set(0, u16(42), 5);
    old.flush(10);
    old.out().clear();
    Session next("plant", "gw1", "", {defs()[0], {"new", -1, DataType::UInt16, false}}, {});
    next.adopt(old);
    EXPECT_EQ(next.bdSeq(), 7);
    next.flush(20);
    ASSERT_EQ(topics(next), std::vector<std::string>{"spBv1.0/plant/NBIRTH/gw1"});
    PayloadIn birth = decoded(next.out()[0]);
    EXPECT_EQ(birth.seq, 0u);
    EXPECT_EQ(named(birth, "bdSeq")->v.u, 7u);
    EXPECT_EQ(named(birth, "a")->v.u, 42u);
    EXPECT_EQ(named(birth, "a")->alias, old.alias(0));
    ASSERT_NE(named(birth, "new"), nullptr);
    EXPECT_EQ(named(birth, "b"), nullptr);
}
