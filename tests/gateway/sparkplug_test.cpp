// Sparkplug B: the values of each point type as they come out of a payload,
// and the session's rules (births, aliases, seq, bdSeq, the host's state,
// devices, commands, historical values), with the clock passed in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config/mqttcfg.hpp"
#include "mqtt/sparkplug.hpp"
#include "sparkplug.pb-c.h"

using namespace gw;
using namespace gw::spb;

namespace {

// Loads the codec before each test that encodes or decodes. A failed ASSERT in SetUp makes
// googletest skip the test body, so no test runs on a codec that did not load.
class Spb : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(codecLoad(err)) << err;
    }
};

// EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void. After a
// parse failure the test goes on with whatever p holds, and why is printed with the failure.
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

// Sets only u; type and isNull keep the defaults of Value, so this fits the UInt16 metrics of
// defs().
Value u16(uint16_t v) {
    Value x;
    x.u = v;
    return x;
}

// The pointer points into p.metrics, so p must outlive it. Calls on a temporary, such as
// named(decoded(m), "a")->v.u, are fine only within that one expression. Gives nullptr when no
// metric has the name, so tests that are not sure of it assert before dereferencing.
const MetricIn *named(const PayloadIn &p, const std::string &name) {
    for (const MetricIn &m : p.metrics)
        if (m.name == name) return &m;
    return nullptr;
}

// Two metrics of the node (-1) and one for each device, 0 and 1 being places in the device list of
// session(). The last field says whether a command may write the metric. The order matters: tests
// pass the position here to set(), setQuality() and alias(), and find it again in Command::metric.
std::vector<MetricDef> defs() {
    return {{"a", -1, DataType::UInt16, true},
            {"b", -1, DataType::UInt16, false},
            {"c", 0, DataType::UInt16, true},
            {"d", 1, DataType::UInt16, false}};
}

// With no host named, the session publishes as soon as it is connected and flushed; with one, it
// first waits for that host's state.
Session session(const std::string &host = "") { return Session("plant", "gw1", host, defs(), {"p1-s1", "p1-s2"}); }

// The topics of the messages handed out, which are then taken.
std::vector<std::string> topics(Session &s) {
    // Reads s.out() without emptying it, so a test can still decode the messages by index
    // afterwards and calls s.out().clear() before the next step.
    std::vector<std::string> t;
    for (const Message &m : s.out()) t.push_back(m.topic);
    return t;
}

// An empty name leaves the name out and alias 0 leaves the alias out, so a command can address its
// metric either way. The topic stays empty because the callers hand it to onMessage themselves.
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

// The same metrics packed by protobuf-c from its generated structures: the
// bytes the codec writes itself must be these.
std::vector<uint8_t> packedByProtobufC(uint64_t ts, const uint64_t *seq, const std::vector<MetricOut> &in) {
    static char quality[] = "Quality";
    static char *keys[] = {quality};
    // These vectors get their full size before the loop because the structures point into them: mp
    // at m, qp at qv, and properties at sets. Growing one inside the loop would move its elements
    // and leave those pointers dangling.
    std::vector<Mbgw__Spb__Payload__Metric> m(in.size());
    std::vector<Mbgw__Spb__Payload__Metric *> mp;
    std::vector<Mbgw__Spb__Payload__PropertySet> sets(in.size());
    std::vector<Mbgw__Spb__Payload__PropertyValue> qv(in.size());
    std::vector<Mbgw__Spb__Payload__PropertyValue *> qp(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const MetricOut &o = in[i];
        const Value &v = *o.v;
        Mbgw__Spb__Payload__Metric &x = m[i];
        mbgw__spb__payload__metric__init(&x);
        mp.push_back(&x);
        x.name = o.name ? const_cast<char *>(o.name->c_str()) : nullptr;
        // protobuf-c packs an optional scalar only when its has_ flag is set, so the alias can be
        // copied even when there is none.
        x.has_alias = o.hasAlias, x.alias = o.alias;
        x.has_timestamp = 1, x.timestamp = o.tsMs;
        x.has_datatype = 1, x.datatype = static_cast<uint32_t>(v.type);
        // One value for both the flag and the field: is_historical is written only when true,
        // never as an explicit false.
        x.has_is_historical = x.is_historical = o.historical;
        if (o.hasQuality) {
            mbgw__spb__payload__property_value__init(&qv[i]);
            qv[i].has_type = 1, qv[i].type = static_cast<uint32_t>(DataType::Int32);
            qv[i].value_case = MBGW__SPB__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE;
            qv[i].int_value = static_cast<uint32_t>(o.quality);
            qp[i] = &qv[i];
            mbgw__spb__payload__property_set__init(&sets[i]);
            sets[i].n_keys = sets[i].n_values = 1;
            // The property set wants an array of pointers; &qp[i] serves as an array of one, which
            // matches n_values.
            sets[i].keys = keys, sets[i].values = &qp[i];
            x.properties = &sets[i];
        }
        // A null metric still carries its datatype, but no value: the continue leaves value_case
        // as the init function set it.
        if (v.isNull) {
            x.has_is_null = x.is_null = 1;
            continue;
        }
        // Signed values of up to 32 bits travel as the low half of the 64-bit u: -5 is held as
        // 0xFFFFFFFFFFFFFFFB and goes out as 0xFFFFFFFB.
        switch (v.type) {
        case DataType::Int16:
        case DataType::Int32:
        case DataType::UInt16:
            x.value_case = MBGW__SPB__PAYLOAD__METRIC__VALUE_INT_VALUE, x.int_value = static_cast<uint32_t>(v.u);
            break;
        case DataType::Int64:
        case DataType::UInt32:
        case DataType::UInt64:
            x.value_case = MBGW__SPB__PAYLOAD__METRIC__VALUE_LONG_VALUE, x.long_value = v.u;
            break;
        case DataType::Float:
            x.value_case = MBGW__SPB__PAYLOAD__METRIC__VALUE_FLOAT_VALUE, x.float_value = v.f;
            break;
        case DataType::Double:
            x.value_case = MBGW__SPB__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE, x.double_value = v.d;
            break;
        case DataType::Boolean:
            x.value_case = MBGW__SPB__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE, x.boolean_value = v.b;
            break;
        case DataType::String:
            x.value_case = MBGW__SPB__PAYLOAD__METRIC__VALUE_STRING_VALUE;
            x.string_value = const_cast<char *>(v.s.c_str());
            break;
        }
    }
    Mbgw__Spb__Payload p;
    mbgw__spb__payload__init(&p);
    p.has_timestamp = 1, p.timestamp = ts;
    p.n_metrics = mp.size(), p.metrics = mp.data();
    // Without a seq the field is left out altogether, which is not the same as a seq of 0.
    if (seq) p.has_seq = 1, p.seq = *seq;
    std::vector<uint8_t> out(mbgw__spb__payload__get_packed_size(&p));
    out.resize(mbgw__spb__payload__pack(&p, out.data()));
    return out;
}

}  // namespace

// The codec's bytes against protobuf-c's for every value type, null, a
// name or none, an alias or none, a length past one byte, historical and
// the quality property; with a seq and without, and no metric at all.
TEST_F(Spb, PayloadBytesAreProtobufCs) {
    // Fills all members from few arguments: f is d narrowed to float, and b is true for any u but
    // 0, so the two Boolean cases differ only in u.
    auto value = [](DataType t, uint64_t u = 0, double d = 0, const std::string &s = "") {
        Value v;
        v.type = t, v.u = u, v.d = d, v.f = static_cast<float>(d), v.b = u != 0, v.s = s;
        return v;
    };
    Value null = value(DataType::Double);
    null.isNull = true;
    // Chosen for the edges of the encoding: 127 is the largest number that fits a one-byte varint,
    // -1 as Int64 takes ten bytes, and the 300-character string needs a two-byte length. The empty
    // string and false must still be written as values.
    const std::vector<Value> values = {
        value(DataType::UInt16, 65535),
        value(DataType::Int16, static_cast<uint64_t>(-5)),
        value(DataType::Int32, static_cast<uint64_t>(INT64_C(-2147483648))),
        value(DataType::UInt32, 0xFFFFFFFFu),
        value(DataType::Int64, static_cast<uint64_t>(-1)),
        value(DataType::UInt64, 127),
        value(DataType::Float, 0, -1.5),
        value(DataType::Double, 0, 1e300),
        value(DataType::Boolean, 1),
        value(DataType::Boolean, 0),
        value(DataType::String),
        value(DataType::String, 0, 0, std::string(300, 'x')),
        null,
    };
    // 200 characters push the name's length past 127 and so into a second byte. The metrics below
    // keep pointers to these strings and to values, which therefore have to outlive them.
    const std::string shortName = "Node/a", longName(200, 'n');
    std::vector<MetricOut> all;
    for (const Value &v : values)
        for (int variant = 0; variant < 5; ++variant) {
            // Variant 0 has an alias alone, 1 adds a name, 2 is historical with bad quality and a
            // timestamp of 0 that must still be written, 3 has the largest alias there is, and 4
            // has a long name and no alias. With 13 values that makes 65 metrics.
            MetricOut m;
            m.v = &v;
            m.alias = variant == 3 ? UINT64_MAX : 3000000000u + static_cast<uint64_t>(variant);
            m.tsMs = variant == 2 ? 0 : 1798848000123u;
            m.name = variant == 1 ? &shortName : variant == 4 ? &longName : nullptr;
            m.hasAlias = variant != 4;
            m.historical = variant == 2;
            m.hasQuality = variant >= 2;
            m.quality = variant == 2 ? kQualityBad : variant == 3 ? kQualityStale : kQualityGood;
            all.push_back(m);
        }
    // Above 127, so the seq takes two bytes as well.
    const uint64_t seq = 200;
    std::vector<uint8_t> ours;
    // First all metrics in one payload, then each on its own, so that a difference can be traced
    // to a type.
    for (const uint64_t *s : {&seq, static_cast<const uint64_t *>(nullptr)}) {
        ASSERT_TRUE(encode(1798848000999u, s, all.data(), all.size(), ours));
        EXPECT_EQ(ours, packedByProtobufC(1798848000999u, s, all));
        for (const MetricOut &m : all) {
            ASSERT_TRUE(encode(7, s, &m, 1, ours));
            ASSERT_EQ(ours, packedByProtobufC(7, s, {m})) << "type " << static_cast<int>(m.v->type);
        }
    }
    ASSERT_TRUE(encode(7, &seq, nullptr, 0, ours));
    EXPECT_EQ(ours, packedByProtobufC(7, &seq, {}));
}

// Each point type's metric type and value, through the codec and back: the
// signed types sign extended, UInt32 in the 64-bit field, a scale a double.
TEST_F(Spb, PointTypesComeBackWithTheirValues) {
    // Only one expected field counts for each type: u for integers and Boolean, d for Double and
    // Float, s for String. In regs the low word comes first: 0x0000, 0x3FC0 is 0x3FC00000, or 1.5.
    // Strings take the high byte first and end at the zero byte, so 0x4142, 0x4300 is ABC and the
    // 0x4444 after it is dropped.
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
        // The scaled value, -5 times 0.1, is compared with a tolerance of a few units in the last
        // place; the float 1.5 is exact in binary and can be compared directly.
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
        // Compares all 64 bits, so -5 sent in a 32-bit field passes only if decoding fills the
        // upper half with ones again.
        default:
            EXPECT_EQ(back.u, c.u);
        }
    }
}

// A written value comes to the text a set topic takes, and so to its checks.
TEST_F(Spb, WrittenValuesMeetTheSetTopicsChecks) {
    // The type sent need not be the point's own: an Int32 of -7 is taken by an s16 point. What
    // counts is whether the value fits: -1 and 70000 lie outside u16, and at a scale of 0.1 the
    // value 2.5 is 25 steps while 2.55 would be 25.5.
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
        // Either step may refuse the value. The && keeps parseSetPayload from running on a text
        // that setText did not produce.
        bool ok = setText(c.v, text, why) && parseSetPayload(point(c.line), text, out, why);
        EXPECT_EQ(ok, c.taken) << text << ": " << why;
    }
}

// NBIRTH names every node metric with its alias and the bdSeq of the will;
// devices' births follow; data messages carry only the changed metrics, by
// alias; seq starts at 0 at each birth and wraps after 255.
TEST_F(Spb, BirthsThenChangesByAliasWithSeq) {
    Session s = session();
    // Takes the last number used and returns the next one, wrapping from 255 to 0.
    int bd = s.nextBdSeq(254);
    EXPECT_EQ(bd, 255);
    // The will is built before connecting and carries no seq, as it stands outside the numbered
    // messages. Its bdSeq is what ties it to the birth checked below.
    PayloadIn will = decoded({s.deathTopic(), s.death(10)});
    EXPECT_FALSE(will.hasSeq);
    ASSERT_NE(named(will, "bdSeq"), nullptr);
    EXPECT_EQ(named(will, "bdSeq")->v.u, 255u);
    EXPECT_EQ(s.deathTopic(), "spBv1.0/plant/NDEATH/gw1");
    EXPECT_EQ(s.nextBdSeq(255), 0);
    // The wrap check just above moved the session on to 0; this puts it back to 255, the number
    // already in the will.
    s.nextBdSeq(254);

    // Values set before the connection go out in the births rather than as data messages.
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
    // The births share one counter: the node takes 0, the devices 1 and 2.
    EXPECT_EQ(decoded(s.out()[2]).seq, 2u);
    s.out().clear();

    s.flush(300);
    EXPECT_TRUE(s.out().empty());  // nothing changed
    // A new value each round, since an unchanged metric sends nothing. The messages pile up in
    // out(), which is not cleared until all 300 can be checked.
    for (int k = 0; k < 300; ++k) {
        s.set(1, u16(static_cast<uint16_t>(1000 + k)), 400);
        s.flush(400);
    }
    ASSERT_EQ(s.out().size(), 300u);
    for (size_t k = 0; k < s.out().size(); ++k) {
        PayloadIn d = decoded(s.out()[k]);
        ASSERT_EQ(s.out()[k].topic, "spBv1.0/plant/NDATA/gw1");
        // The three births used 0 to 2, so data starts at 3. Message k = 252 has seq 255 and k =
        // 253 starts again at 0.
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
    // Here "a" sits at index 2 instead of 0, "b" stays at 1, and "x" is new in front of them.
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
    // Set after the first birth, so the rebirth below has to carry the current value 5 and not
    // repeat the earlier birth.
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
    // Exactly one command, although cmds was not cleared after the rebirth: the session handles a
    // rebirth itself and hands nothing to the caller.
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
    // Both cmds and err are cleared for each case, so what is found comes from this message alone.
    // A refused write must leave no command behind as well as give a reason.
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
    // A retained message still becomes a command; the flag is passed on in it for the caller to
    // see.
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
    // Bytes that all have their top bit set form a varint that never ends, so decoding has to fail
    // and report it.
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
    // Set before the first birth, so it is simply part of that birth: three messages follow the
    // online state, and none of them is a historical one.
    s.set(0, u16(1), 10);
    s.connected(20);
    s.flush(20);
    EXPECT_TRUE(s.out().empty());
    std::vector<Command> cmds;
    std::string err;
    // One text has spaces around the colon and the other has none; both have to be understood.
    std::string online = "{\"online\" : true, \"timestamp\": 5}", offline = "{\"online\":false,\"timestamp\":6}";
    s.onMessage("spBv1.0/STATE/scada", online.data(), online.size(), true, 30, cmds, err);
    s.flush(30);
    ASSERT_EQ(topics(s).size(), 3u);
    EXPECT_EQ(topics(s)[0], "spBv1.0/plant/NBIRTH/gw1");
    s.out().clear();
    s.onMessage("spBv1.0/STATE/scada", offline.data(), offline.size(), false, 40, cmds, err);
    // Values 2, 3 and 4 at times 42, 43 and 44.
    for (uint16_t v = 2; v <= 4; ++v) {
        s.set(0, u16(v), 40 + v);
        s.flush(40 + v);
    }
    // No flush follows, yet the history grows to 4: set() itself keeps the change while the host
    // is away.
    s.set(2, u16(7), 45);
    EXPECT_TRUE(s.out().empty());
    EXPECT_EQ(s.historyDepth(), 4u);
    // The state is also taken in its plain form, on a topic without the spBv1.0 prefix and with
    // bare text instead of JSON.
    s.onMessage("STATE/scada", "ONLINE", 6, false, 50, cmds, err);
    EXPECT_TRUE(err.empty()) << err;
    s.flush(50);
    ASSERT_EQ(topics(s), (std::vector<std::string>{"spBv1.0/plant/NBIRTH/gw1", "spBv1.0/plant/DBIRTH/gw1/p1-s1",
                                                   "spBv1.0/plant/DBIRTH/gw1/p1-s2", "spBv1.0/plant/NDATA/gw1",
                                                   "spBv1.0/plant/DDATA/gw1/p1-s1"}));
    // The birth shows the present value, 4; the values on the way there come after it as history.
    EXPECT_EQ(named(decoded(s.out()[0]), "a")->v.u, 4u);
    PayloadIn past = decoded(s.out()[3]);
    ASSERT_EQ(past.metrics.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_TRUE(past.metrics[k].historical);
        EXPECT_EQ(past.metrics[k].v.u, k + 2);
        EXPECT_EQ(past.metrics[k].tsMs, 42 + k);
    }
    EXPECT_EQ(decoded(s.out()[4]).metrics.at(0).v.u, 7u);
    // Three births take 0 to 2 and the node's history 3, leaving 4 for the device's.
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
    // Death and birth of a device are queued at once, without a flush, and take their seq from the
    // same counter as the rest: 3 after the three births.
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
    // A change of quality alone is enough to send the metric, with no new value set.
    s.setQuality(2, kQualityStale);
    s.flush(13);
    ASSERT_EQ(s.out().size(), 1u);
    MetricIn m = decoded(s.out()[0]).metrics.at(0);
    EXPECT_TRUE(m.hasQuality);
    EXPECT_EQ(m.quality, kQualityStale);
    s.out().clear();
    // The return to good must be sent explicitly too, or the host would go on showing the metric
    // as stale.
    s.setQuality(2, kQualityGood);
    s.flush(14);
    m = decoded(s.out().at(0)).metrics.at(0);
    EXPECT_TRUE(m.hasQuality);
    EXPECT_EQ(m.quality, kQualityGood);
}

// A plain TEST without the fixture, as no payload is encoded here. mkdtemp writes the name it made
// into dir, which must therefore be a writable array; the new directory makes sure that no file
// exists at the first load.
TEST(SpbBdSeq, KeptInAFile) {
    char dir[] = "/tmp/spbXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/bdseq";
    EXPECT_EQ(loadBdSeq(path), -1);
    std::string why;
    ASSERT_TRUE(saveBdSeq(path, 42, why)) << why;
    EXPECT_EQ(loadBdSeq(path), 42);
    // 900 is a number but lies outside 0 to 255, so it counts as no stored value and gives -1,
    // just like an absent file.
    FILE *f = std::fopen(path.c_str(), "w");
    std::fputs("900\n", f);
    std::fclose(f);
    EXPECT_EQ(loadBdSeq(path), -1);
    EXPECT_FALSE(saveBdSeq(std::string(dir) + "/no/such", 1, why));
    // The file has to go first, because rmdir removes only an empty directory.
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
    // Keeps "a", drops "b" and both devices with their metrics, and adds one metric that has no
    // value yet but must still be named in the birth.
    Session next("plant", "gw1", "", {defs()[0], {"new", -1, DataType::UInt16, false}}, {});
    // connected() is never called on next: the connection comes from old. The bdSeq stays at 7 and
    // is not advanced, since the will given for this connection carries that number, while seq
    // starts again at 0 with the new birth.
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
