// The [MQTT PUBLISH] line reader: what it takes and why it refuses a line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/mqttcfg.hpp"

namespace gw {
namespace {

// Topic, register and type come first; scale, mode, period and rw may follow. A word is taken for
// what it is when one before it is left out: in "n 1 u16 period rw" the fourth field is the mode,
// not a scale.
TEST(MqttPoint, LinesTakenWithOptionalFieldsFromTheRight) {
    MqttPoint p;
    std::string why;
    // The 100 is the number of registers in the database, so 0 to 99 are accepted, and 0 to 1599
    // for coils, sixteen to a register.
    ASSERT_TRUE(parsePoint("temp 10 s16 0.1 change", 100, p, why)) << why;
    EXPECT_EQ(p.topic, "temp");
    EXPECT_EQ(p.type, PointType::S16);
    EXPECT_EQ(p.decimals, 1);
    EXPECT_FALSE(p.rw);
    // Commas and tabs part the fields as spaces do. With no mode on the line the point publishes
    // on change.
    ASSERT_TRUE(parsePoint("setp, 20,\tu16 rw", 100, p, why)) << why;
    EXPECT_TRUE(p.rw);
    EXPECT_EQ(p.mode, PublishMode::Change);
    // The register may be hexadecimal, 0x10 being 16, the digit after the colon is the swap code,
    // and text from # on is ignored.
    ASSERT_TRUE(parsePoint("a/b 0x10 float:2 1 both 250 rw  # comment", 100, p, why)) << why;
    EXPECT_EQ(p.reg, 16);
    EXPECT_EQ(p.swap, 2);
    EXPECT_EQ(p.periodMs, 250);
    EXPECT_EQ(p.mode, PublishMode::Both);
    // The scale left out before a mode.
    ASSERT_TRUE(parsePoint("flow 30 float:1 both 1000", 100, p, why)) << why;
    EXPECT_EQ(p.scale, 1);
    EXPECT_EQ(p.mode, PublishMode::Both);
    EXPECT_EQ(p.periodMs, 1000);
    ASSERT_TRUE(parsePoint("n 1 u16 period rw", 100, p, why)) << why;
    EXPECT_EQ(p.mode, PublishMode::Period);
    EXPECT_TRUE(p.rw);
    ASSERT_TRUE(parsePoint("c 1599 coil", 100, p, why)) << why;
    // A coil number counts bits through the registers: 1599 = 99 * 16 + 15, so it is bit 15 of
    // register 99.
    EXPECT_EQ(p.firstRegister(), 99);
    EXPECT_EQ(p.bitInWord(), 15);
}

TEST(MqttPoint, BadLinesRefusedWithTheReason) {
    // The range cases count every register a value covers: u32 at 99 would need 99 and 100, and
    // str.3 at 98 would need 98 to 100, both past the last one.
    struct Case {
        const char *line;
        const char *why;
    } cases[] = {
        {"temp 10", "fewer than three fields"},
        {"t 1 u16 1 change 100 x y", "more than seven fields"},
        {"t 1 u16 rw change", "\"rw\" must be the last field"},
        {"t 1 u8", "type \"u8\""},
        {"t 1 u16:1", "type \"u16:1\""},  // a swap code on a 16-bit type
        {"t 1 float:4", "swap code \"4\""},
        {"t 1 bit", "type \"bit\""},
        {"t 1 bit.16", "bit.16: accepted are 0 to 15"},
        {"t 1 str.33", "str.33: accepted are 1 to 32"},
        {"t 100 u16", "register \"100\""},
        {"t 99 u32", "run past the database's last register 99"},
        {"t 98 str.3", "run past"},
        {"t 1600 coil", "register \"1600\": accepted are 0 to 1599"},
        {"t 1 u16 0", "scale \"0\""},
        {"t 1 u16 abc", "scale \"abc\""},
        {"t 1 float 0.1", "a scale applies to u16, s16, u32 and s32 only"},
        {"t 1 u16 1 often", "mode \"often\""},
        {"t 1 u16 1 period 5", "period \"5\""},
        {"t 1 u16 1 change 100", "the mode is change"},
        {"t 1 u16 period 100 7", "\"7\" after the period"},
        {"t 1 str.2:1", "str.N takes :swap only"},
        {"a/+ 1 u16", "wildcard"},
        {"/a 1 u16", "starts or ends with '/'"},
    };
    for (const Case &c : cases) {
        MqttPoint p;
        std::string why;
        EXPECT_FALSE(parsePoint(c.line, 100, p, why)) << c.line;
        // Only a part of the message is compared, so its wording around that part can change
        // without breaking the case.
        EXPECT_NE(why.find(c.why), std::string::npos) << c.line << ": " << why;
    }
}

// Scaled integers print with the scale's decimals, never a binary tail.
TEST(MqttPoint, ScaledTextAndWritesRoundTrip) {
    struct Case {
        const char *line;
        // The raw register as stored. For s16 0xFFFF is -1, which a scale of 0.25 turns into
        // -0.25.
        uint16_t reg;
        const char *text;
    } cases[] = {
        {"t 0 u16 0.1", 235, "23.5"}, {"t 0 u16 0.01", 7, "0.07"}, {"t 0 s16 0.25", 0xFFFF, "-0.25"},
        {"t 0 u16 10", 12, "120"},    {"t 0 s16 -0.5", 3, "-1.5"},
    };
    for (const Case &c : cases) {
        MqttPoint p;
        std::string why;
        ASSERT_TRUE(parsePoint(c.line, 10, p, why)) << c.line << ": " << why;
        char out[64];
        uint16_t regs[1] = {c.reg};
        size_t n = formatValue(p, regs, false, 0, out, sizeof out);
        EXPECT_EQ(std::string(out, n), c.text) << c.line;
        SetValue v;
        // The way back divides by the scale: "-1.5" over -0.5 must give exactly 3 again, and
        // "23.5" over 0.1 must give 235.
        ASSERT_TRUE(parseSetPayload(p, c.text, v, why)) << c.line << ": " << why;
        EXPECT_EQ(v.regs[0], c.reg) << c.line;
    }
}

// What Home Assistant is told a point takes: a number's bounds from its type
// and scale (a negative scale turns them round), a switch's payloads, and
// the command topic only where the point takes writes.
TEST(MqttDiscovery, ConfigsBoundWhatThePointTakes) {
    // Bounds are the type's limits times the scale: s16 at -0.5 runs from 32767 * -0.5 = -16383.5
    // to -32768 * -0.5 = 16384, and its step is the positive 0.5. With a scale of 0.0001 the step
    // stays at 0.001.
    const struct Case {
        const char *line, *component;
        double min, max, step;  // a number's; 0 0 0: none
    } cases[] = {
        {"t 0 u16 0.1 rw", "number", 0, 6553.5, 0.1},
        {"t 0 s16 -0.5 rw", "number", -16383.5, 16384, 0.5},
        {"t 0 u16 0.0001 rw", "number", 0, 6.5535, 0.001},
        {"t 0 bit.3 rw", "switch", 0, 0, 0},
        {"t 0 coil", "binary_sensor", 0, 0, 0},
        {"t 0 u16", "sensor", 0, 0, 0},
    };
    for (const Case &c : cases) {
        MqttPoint p;
        std::string why;
        ASSERT_TRUE(parsePoint(c.line, 10, p, why)) << c.line << ": " << why;
        EXPECT_EQ(discoveryComponent(p), c.component) << c.line;
        const DiscoveryContext ctx{"gw", "t", "base/t", "base/status", "", false};
        // The last argument turns exceptions off: text that is not JSON gives a discarded value,
        // which the is_object check below reports with the case's line.
        const nlohmann::json j = nlohmann::json::parse(discoveryConfig(p, ctx), nullptr, false);
        ASSERT_TRUE(j.is_object()) << c.line;
        EXPECT_EQ(j.contains("command_topic"), p.rw) << c.line;
        if (p.rw) {
            EXPECT_EQ(j["command_topic"], "base/t/set") << c.line;
        }
        if (c.step > 0) {
            EXPECT_DOUBLE_EQ(j["min"].get<double>(), c.min) << c.line;
            EXPECT_DOUBLE_EQ(j["max"].get<double>(), c.max) << c.line;
            EXPECT_DOUBLE_EQ(j["step"].get<double>(), c.step) << c.line;
        }
        // The string_view makes == compare the characters; on the bare pointers it would compare
        // addresses. A read-only coil has payloads too, as its state arrives as "1" or "0".
        if (const std::string_view kind = c.component; kind == "switch" || kind == "binary_sensor") {
            EXPECT_EQ(j["payload_on"], "1") << c.line;
            EXPECT_EQ(j["payload_off"], "0") << c.line;
        }
    }
}

// Values of two registers, published and set alike, from register values
// (after the swap code's reordering): 32-bit and float values are low
// register first; text is high byte first, as Modbus devices store it, and
// :swap is for those that store the low byte first.
TEST(MqttPoint, TwoRegisterValuesBothWays) {
    // Worked through: 0x5678 then 0x1234 is 0x12345678 = 305419896, and 0x0000 then 0x41BC is the
    // float 0x41BC0000 = 23.5. Text shorter than its registers is filled up with zero bytes, so
    // "ABC" ends in 0x4300, or in 0x0043 with swap.
    struct Case {
        const char *line;
        uint16_t regs[2];
        const char *text;
    } cases[] = {
        {"t 0 str.2", {0x4142, 0x4344}, "ABCD"},
        {"t 0 str.2:swap", {0x4142, 0x4344}, "BADC"},
        {"t 0 str.2", {0x4142, 0x4300}, "ABC"},
        {"t 0 str.2:SWAP", {0x4241, 0x0043}, "ABC"},
        {"t 0 u32", {0x5678, 0x1234}, "305419896"},
        {"t 0 s32", {0xFFFE, 0xFFFF}, "-2"},
        {"t 0 u32 0.001", {0xFFFF, 0xFFFF}, "4294967.295"},
        {"t 0 float", {0x0000, 0x41BC}, "23.5"},
        {"t 0 float", {0xCCCD, 0x3DCC}, "0.1"},
    };
    for (const Case &c : cases) {
        MqttPoint p;
        std::string why;
        ASSERT_TRUE(parsePoint(c.line, 10, p, why)) << c.line << ": " << why;
        char out[64];
        size_t n = formatValue(p, c.regs, false, 0, out, sizeof out);
        EXPECT_EQ(std::string(out, n), c.text) << c.line;
        SetValue v;
        ASSERT_TRUE(parseSetPayload(p, c.text, v, why)) << c.line << ": " << why;
        // Both registers are written even for the three characters of "ABC", so nothing of a
        // longer text before it stays behind.
        EXPECT_EQ(v.count, 2) << c.line;
        EXPECT_EQ(v.regs[0], c.regs[0]) << c.line;
        EXPECT_EQ(v.regs[1], c.regs[1]) << c.line;
    }
}

}  // namespace
}  // namespace gw

TEST(MqttBrokers, ListTakenInOrderWithPortsOrRefusedWithTheReason) {
    // A port of 0 in want means that the entry named none; it cannot be mistaken for a given port,
    // since "a:0" is refused. An IPv6 address needs brackets only to carry a port: a bare ::1 is
    // taken whole.
    struct Case {
        const char *text;
        std::vector<gw::MqttBroker> want;  // empty: refused
        const char *why;
    } cases[] = {
        {"a", {{"a", 0}}, ""},
        {"a, b:1884, [::1]", {{"a", 0}, {"b", 1884}, {"::1", 0}}, ""},
        {"10.0.0.1:1883,[fe80::1]:8883 ,::1", {{"10.0.0.1", 1883}, {"fe80::1", 8883}, {"::1", 0}}, ""},
        {"a,,b", {}, "an empty entry"},
        {"a:0", {}, "the port must be 1 to 65535"},
        {"a:", {}, "the port must be 1 to 65535"},
        {"a:x", {}, "the port must be 1 to 65535"},
        {"[::1", {}, "no closing ]"},
        {"[::1]x", {}, "after ] only :port"},
        {"[a]:1", {}, "brackets hold an IPv6 address"},
        {"bad_name", {}, "accepted is an IPv4 or IPv6 address or a host name"},
        {"127.0.0.256", {}, "accepted is an IPv4 or IPv6 address or a host name"},
    };
    for (const Case &c : cases) {
        std::vector<gw::MqttBroker> got;
        std::string why;
        bool ok = gw::parseBrokerList(c.text, got, why);
        // An empty want stands for a refusal, so success is expected exactly where brokers are
        // listed.
        EXPECT_EQ(ok, !c.want.empty()) << c.text << ": " << why;
        if (ok) {
            EXPECT_EQ(got, c.want) << c.text;
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
        }
    }
}
