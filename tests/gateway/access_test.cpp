// The access rules: reading [MODBUS ACCESS], the rights they give and the
// check each request passes before it is served or routed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "config/access.hpp"
#include "config/netacl.hpp"
#include "config/slavekeys.hpp"
#include "listeners/mbap.hpp"

using namespace gw;
using Bytes = std::vector<uint8_t>;

namespace {

std::shared_ptr<const AccessPolicy> policyOf(const std::string &section, std::vector<Problem> &problems) {
    ConfigText cfg;
    cfg.setText("[MODBUS ACCESS]\n" + section);
    return AccessPolicy::read(cfg, problems);
}

std::shared_ptr<const AccessPolicy> policyOf(const std::string &section) {
    std::vector<Problem> problems;
    auto p = policyOf(section, problems);
    for (const Problem &pr : problems) ADD_FAILURE() << pr.what;
    return p;
}

uint32_t ip(const char *text) {
    uint32_t a = 0;
    EXPECT_TRUE(parseIPv4(text, a)) << text;
    return a;
}

constexpr uint8_t kOk = 0;
constexpr uint8_t kNo = kIllegalFunction;

uint8_t check(const Rights *r, uint8_t unit, const Bytes &pdu, bool routed, const SlaveKeys *keys = nullptr) {
    return routed ? checkRouted(r, unit, pdu) : checkRequest(r, keys, pdu);
}

const char *const kRules =
    "Role : Viewer read\n"
    "Role : Operator write hr 100-199 coil 0-15\n"
    "Role : Operator read ir 0-9, di 0-9\n"
    "Role : Split write hr 0-9\n"
    "Role : Split write hr 10-19\n"  // lines of one role add up, touching blocks merge
    "Role : Router write route 1-5\n"
    "Role : Router read route 0-0\n"
    "Role : Admin write\n";

TEST(Access, RequestsAgainstRoles) {
    auto policy = policyOf(kRules);
    struct Case {
        const char *role;
        bool routed;
        uint8_t unit;
        Bytes pdu;
        uint8_t want;
    } cases[] = {
        // Read without ranges: every table and every routed unit, no writes.
        {"Viewer", false, 1, {3, 0x27, 0x0F, 0, 1}, kOk},
        {"Viewer", false, 1, {1, 0, 0, 0x07, 0xD0}, kOk},
        {"Viewer", true, 9, {4, 0, 0, 0, 1}, kOk},
        {"Viewer", false, 1, {6, 0, 0, 0, 1}, kNo},
        {"Viewer", false, 1, {16, 0, 0, 0, 1, 2, 0, 1}, kNo},
        {"Viewer", true, 9, {5, 0, 0, 0xFF, 0}, kNo},
        {"Viewer", false, 1, {22, 0, 0, 0, 0, 0, 0}, kNo},  // mask write reads and writes
        {"Viewer", false, 1, {23, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0}, kNo},
        {"Viewer", false, 1, {17}, kOk},             // a report changes nothing
        {"Viewer", false, 1, {8, 0, 1, 0, 0}, kNo},  // diagnostics may restart
        {"Viewer", false, 1, {43, 14, 1, 0}, kNo},   // not listed: needs write
        // Ranges: every address a request touches must be inside, per kind;
        // write implies read of the same ranges.
        {"Operator", false, 1, {6, 0, 100, 0, 1}, kOk},
        {"Operator", false, 1, {6, 0, 199, 0, 1}, kOk},
        {"Operator", false, 1, {6, 0, 200, 0, 1}, kNo},
        {"Operator", false, 1, {6, 0, 99, 0, 1}, kNo},
        {"Operator", false, 1, {16, 0, 190, 0, 10, 20}, kOk},  // 190..199
        {"Operator", false, 1, {16, 0, 190, 0, 11, 22}, kNo},  // 190..200: one past
        {"Operator", false, 1, {3, 0, 150, 0, 50}, kOk},       // read of a written block
        {"Operator", false, 1, {3, 0, 150, 0, 51}, kNo},
        {"Operator", false, 1, {3, 0, 150, 0, 0}, kOk},  // count 0: judged at its start
        {"Operator", false, 1, {3, 0, 50, 0, 0}, kNo},
        {"Operator", false, 1, {5, 0, 15, 0xFF, 0}, kOk},
        {"Operator", false, 1, {15, 0, 8, 0, 9, 2, 0, 0}, kNo},  // coils 8..16
        {"Operator", false, 1, {1, 0, 0, 0, 16}, kOk},
        {"Operator", false, 1, {4, 0, 0, 0, 10}, kOk},
        {"Operator", false, 1, {4, 0, 5, 0, 10}, kNo},  // ir 5..14
        {"Operator", false, 1, {2, 0, 9, 0, 1}, kOk},
        {"Operator", false, 1, {2, 0, 100, 0, 1}, kOk},   // di 100: bit 4 of register 6, in ir 0-9
        {"Operator", false, 1, {2, 0, 160, 0, 1}, kNo},   // bit 0 of register 10
        {"Operator", false, 1, {99, 0, 100, 0, 1}, kOk},  // the extended read is a holding read
        {"Operator", false, 1, {22, 0, 100, 0, 0, 0, 0}, kOk},
        {"Operator", false, 1, {22, 0, 5, 0, 0, 0, 0}, kNo},
        {"Operator", false, 1, {23, 0, 100, 0, 2, 0, 110, 0, 1, 2, 0, 0}, kOk},
        {"Operator", false, 1, {23, 0, 20, 0, 2, 0, 110, 0, 1, 2, 0, 0}, kNo},   // read part outside
        {"Operator", false, 1, {23, 0, 100, 0, 2, 0, 250, 0, 1, 2, 0, 0}, kNo},  // write part outside
        {"Operator", false, 1, {17}, kNo},                                       // reports need read without ranges
        {"Operator", true, 1, {3, 0, 100, 0, 1}, kNo},                           // no route range: nothing routed
        {"Operator", false, 1, {0xFF, 0xFF, 0xFF, 0, 1}, kNo},                   // the block runs past 65535
        {"Split", false, 1, {16, 0, 5, 0, 10, 20}, kOk},                         // 5..14 across both lines
        {"Split", false, 1, {16, 0, 5, 0, 16, 32}, kNo},                         // 5..20
        // Routed: the unit alone, for the kind the function needs.
        {"Router", true, 1, {16, 0, 0, 0, 1, 2, 0, 0}, kOk},
        {"Router", true, 5, {3, 0x27, 0x0F, 0, 125}, kOk},
        {"Router", true, 6, {3, 0, 0, 0, 1}, kNo},
        {"Router", true, 0, {3, 0, 0, 0, 1}, kOk},  // a broadcast needs unit 0
        {"Router", true, 0, {6, 0, 0, 0, 1}, kNo},
        {"Router", false, 1, {3, 0, 0, 0, 1}, kNo},  // route ranges say nothing of the database
        {"Admin", false, 1, {8, 0, 1, 0, 0}, kOk},
        {"Admin", true, 200, {43, 14, 1, 0}, kOk},
        // A request too short to tell its block: only for unranged rights.
        {"Operator", false, 1, {6, 0}, kNo},
        {"Admin", false, 1, {6, 0}, kOk},
        {"Viewer", false, 1, {3, 0, 0}, kOk},
        {"Operator", false, 1, {23, 0, 100, 0, 1, 0}, kNo},
        {"Nobody", false, 1, {3, 0, 0, 0, 1}, kNo},  // a role no rule names
    };
    for (const Case &c : cases) {
        auto rights = policy->forRole(std::string_view(c.role));
        ASSERT_TRUE(rights);
        EXPECT_EQ(check(rights.get(), c.unit, c.pdu, c.routed), c.want)
            << c.role << (c.routed ? " routed" : "") << " unit " << int(c.unit) << " function " << int(c.pdu[0])
            << " pdu size " << c.pdu.size();
    }
    EXPECT_EQ(check(nullptr, 1, Bytes{6, 0, 0, 0, 1}, false), kOk);  // null: unrestricted
    EXPECT_EQ(check(nullptr, 1, Bytes{6, 0, 0, 0, 1}, true), kOk);
    EXPECT_EQ(check(policy->forRole("Admin").get(), 1, Bytes{}, false), kNo);
    EXPECT_EQ(check(policy->forRole("Admin").get(), 1, Bytes{}, true), kNo);
}

TEST(Access, DefaultRole) {
    // Without a Default Role a certificate without a role gets nothing.
    EXPECT_EQ(check(policyOf(kRules)->forRole(std::nullopt).get(), 1, Bytes{3, 0, 0, 0, 1}, false), kNo);
    EXPECT_EQ(check(policyOf("")->forRole(std::nullopt).get(), 1, Bytes{3, 0, 0, 0, 1}, false), kNo);
    auto viewer = policyOf(std::string(kRules) + "Default Role : Viewer\n");
    EXPECT_EQ(check(viewer->forRole(std::nullopt).get(), 1, Bytes{3, 0, 0, 0, 1}, false), kOk);
    EXPECT_EQ(check(viewer->forRole(std::nullopt).get(), 1, Bytes{6, 0, 0, 0, 1}, false), kNo);
    auto none = policyOf(std::string(kRules) + "Default Role : none\n");
    EXPECT_EQ(check(none->forRole(std::nullopt).get(), 1, Bytes{3, 0, 0, 0, 1}, false), kNo);
    // Role names are compared as written.
    EXPECT_EQ(check(viewer->forRole("viewer").get(), 1, Bytes{3, 0, 0, 0, 1}, false), kNo);
}

TEST(Access, NetworksByPeerAddress) {
    EXPECT_EQ(policyOf(kRules)->forPeer(ip("127.0.0.1")), nullptr);  // no Network rules: unrestricted
    auto p = policyOf(
        "Network : 10.0.0.0/8 read\n"
        "Network : 10.1.0.0/16 write hr 0-9\n"
        "Network : 192.168.1.7 write\n");
    const Bytes read{3, 0, 50, 0, 1}, write{6, 0, 5, 0, 1}, writeOut{6, 0, 50, 0, 1};
    struct Case {
        const char *peer;
        uint8_t read, write, writeOut;
    } cases[] = {
        {"10.2.3.4", kOk, kNo, kNo},    {"10.1.3.4", kOk, kOk, kNo},     // both networks add up
        {"192.168.1.7", kOk, kOk, kOk}, {"192.168.1.8", kNo, kNo, kNo},  // in no network: no rights
        {"127.0.0.1", kNo, kNo, kNo},
    };
    for (const Case &c : cases) {
        auto r = p->forPeer(ip(c.peer));
        ASSERT_TRUE(r) << c.peer;
        EXPECT_EQ(check(r.get(), 1, read, false), c.read) << c.peer;
        EXPECT_EQ(check(r.get(), 1, write, false), c.write) << c.peer;
        EXPECT_EQ(check(r.get(), 1, writeOut, false), c.writeOut) << c.peer;
    }
}

TEST(Access, EveryBadLineIsFatalAndNamed) {
    struct Case {
        const char *line;
        const char *why;
    } cases[] = {
        {"Role : Operator", "access kind is missing"},
        {"Role :", "role name is missing"},
        {"Role : Operator change", "\"change\" is not an access kind"},
        {"Role : Operator write hr", "has no block"},
        {"Role : Operator write hr 10-5", "A <= B <= 65535"},
        {"Role : Operator write hr 0-65536", "A <= B <= 65535"},
        {"Role : Operator write hr x-5", "is not a block"},
        {"Role : Operator write route 1-248", "A <= B <= 247"},
        {"Role : Operator write holding 0-9", "\"holding\" is not a table"},
        {"Network : 10.0.0.0/33 read", "not an IPv4 network"},
        {"Network : 10.0.0 read", "not an IPv4 network"},
        {"Network : read", "access kind is missing"},
        {"Netwrk : 10.0.0.0/8 read", "unknown key \"Netwrk\""},
        {"Operator write hr 0-9", "not a rule line"},
        {"Default Role : Ghost", "no Role line names \"Ghost\""},
        {"Default Role : a b", "one role name or none"},
    };
    for (const Case &c : cases) {
        std::vector<Problem> problems;
        policyOf(std::string("# rules\n") + c.line + "\n", problems);
        ASSERT_EQ(problems.size(), 1u) << c.line;
        const Problem &p = problems[0];
        EXPECT_EQ(p.severity, Severity::Fatal) << c.line;
        EXPECT_EQ(p.where, "MODBUS ACCESS");
        EXPECT_NE(p.what.find("line 3: \"" + std::string(c.line) + "\""), std::string::npos) << p.what;
        EXPECT_NE(p.what.find(c.why), std::string::npos) << c.line << ": " << p.what;
        EXPECT_NE(p.what.find("accepted lines are"), std::string::npos) << p.what;
    }
    std::vector<Problem> problems;
    policyOf("Default Role : none\nDefault Role : none\n", problems);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].what.find("a second Default Role (the first is at line 2)"), std::string::npos);
    // Rules in a second section are not dropped in silence.
    problems.clear();
    policyOf("Role : A read\n[MODBUS ACCESS]\nNetwork : 10.0.0.0/8 read\n", problems);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].severity, Severity::Fatal);
    EXPECT_NE(problems[0].what.find("a second [MODBUS ACCESS] section at line 3 (the first is at line 1)"),
              std::string::npos)
        << problems[0].what;
}

TEST(Access, NetworkLineNotTakenStillRestricts) {
    // A Network line lost to a typo must not leave the plain listener open.
    std::vector<Problem> problems;
    auto p = policyOf("Network : 10.0.0.0/40 write\n", problems);
    EXPECT_EQ(problems.size(), 1u);
    auto r = p->forPeer(ip("10.0.0.1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(check(r.get(), 1, Bytes{3, 0, 0, 0, 1}, false), kNo);
}

TEST(Access, CommentsAndSpellingsTaken) {
    auto p = policyOf(
        "; a comment\n"
        "ROLE = Ops WRITE HR 0x10-0x1F   # trailing comment\n"
        "role : Ops read coil 7\n");
    auto r = p->forRole("Ops");
    EXPECT_EQ(check(r.get(), 1, Bytes{6, 0, 0x1F, 0, 1}, false), kOk);
    EXPECT_EQ(check(r.get(), 1, Bytes{6, 0, 0x20, 0, 1}, false), kNo);
    EXPECT_EQ(check(r.get(), 1, Bytes{1, 0, 7, 0, 1}, false), kOk);
    EXPECT_EQ(check(r.get(), 1, Bytes{1, 0, 7, 0, 2}, false), kNo);
}

// Every table is a view of one register database: a request is served when
// every database bit it reads or writes, under the listener's offsets and
// float range, is granted by a rule of that kind, whatever table the rule
// names. The README's own example role on several listeners' keys.
TEST(Access, RightsAreAboutTheDatabase) {
    auto policy = policyOf(
        "Role : Operator write hr 100-199 coil 0-15\n"
        "Role : Operator read ir 0-99 route 1-5\n"
        "Role : Wrap write coil 10-29\n");
    const auto op = policy->forRole("Operator"), wrap = policy->forRole("Wrap");
    const SlaveKeys plain{}, holding1000{'N', 0, 0, 0, 0, 0, 1000}, output10{'N', 0, 0, 10, 0, 0, 0},
        wordIn100{'N', 0, 0, 0, 0, 100, 0}, floats{'Y', 150, 2000, 0, 0, 0, 0},
        wrapping{'N', 0, 0, 4095, 0, 0, 0};  // coil 16 is bit 65536: bit 0 again
    struct Case {
        const char *what;
        const SlaveKeys &keys;
        Bytes pdu;
        uint8_t want;
        const Rights *rights = nullptr;  // null: Operator
    } cases[] = {
        {"ir 50", plain, {4, 0, 50, 0, 1}, kOk},
        {"hr 50 is the register ir 50 reads", plain, {3, 0, 50, 0, 1}, kOk},
        {"hr 0-199: ir 0-99 and hr 100-199 meet", plain, {3, 0, 0, 0, 125}, kOk},
        {"hr 200", plain, {3, 0, 200, 0, 1}, kNo},
        {"coils 0-15 are register 0", plain, {15, 0, 0, 0, 16, 2, 0xFF, 0xFF}, kOk},
        {"so hr 0 may be written", plain, {6, 0, 0, 0x80, 0}, kOk},
        {"and masked", plain, {22, 0, 0, 0, 0, 0, 1}, kOk},
        {"coil 16 is bit 0 of register 1, read only", plain, {15, 0, 0, 0, 17, 3, 0xFF, 0xFF, 1}, kNo},
        {"coils 16-31 read as ir 1", plain, {1, 0, 16, 0, 16}, kOk},
        {"di 0-1599 are registers 0-99", plain, {2, 0, 0, 0x06, 0x40}, kOk},
        {"di 1600 is register 100", plain, {2, 0x06, 0x40, 0, 1}, kOk},
        {"coil 1600 written as bit 0 of hr 100", plain, {5, 0x06, 0x40, 0xFF, 0}, kOk},
        {"hr 1 written", plain, {6, 0, 1, 0, 1}, kNo},
        {"23: read hr 0-1, write hr 100", plain, {23, 0, 0, 0, 2, 0, 100, 0, 1, 2, 0, 0}, kOk},
        {"the exception status is register 0's low byte", plain, {7}, kOk},
        // The listener's offsets move where a request lands and what a rule grants.
        {"hr 100 is register 1100", holding1000, {6, 0, 100, 0, 1}, kOk},
        {"hr 50 is register 1050", holding1000, {3, 0, 50, 0, 1}, kNo},
        {"hr 0 is register 1000", holding1000, {6, 0, 0, 0, 1}, kNo},
        {"mask write on hr 100", holding1000, {22, 0, 100, 0, 0, 0, 1}, kOk},
        {"mask write on hr 50", holding1000, {22, 0, 50, 0, 0, 0, 1}, kNo},
        {"coil 17600 is bit 0 of register 1100", holding1000, {5, 0x44, 0xC0, 0xFF, 0}, kOk},
        {"coils 0-15 are register 10", output10, {15, 0, 0, 0, 16, 2, 0xFF, 0xFF}, kOk},
        {"hr 10 is all of them", output10, {6, 0, 10, 0, 1}, kOk},
        {"hr 0 is none of them", output10, {6, 0, 0, 0, 1}, kNo},
        {"ir 0-99 are registers 100-199", wordIn100, {3, 0, 50, 0, 1}, kNo},
        {"ir 99 is hr 199", wordIn100, {4, 0, 99, 0, 1}, kOk},
        // hr 150-199 are float values: registers 2000-2099, two a value.
        {"hr 150 is registers 2000-2001", floats, {3, 0, 150, 0, 1}, kOk},
        {"hr 199 is registers 2098-2099", floats, {16, 0, 199, 0, 1, 4, 0, 0, 0, 0}, kOk},
        {"hr 199-200 run past", floats, {16, 0, 199, 0, 2, 8, 0, 0, 0, 0, 0, 0, 0, 0}, kNo},
        {"a block from hr 140 reads registers 140-159 plainly", floats, {3, 0, 140, 0, 20}, kNo},
        {"hr 140-149", floats, {3, 0, 140, 0, 10}, kOk},
        {"ir 2000 is the register hr 150 names", floats, {4, 0x07, 0xD0, 0, 2}, kOk},
        {"hr 2000 is a float value elsewhere", floats, {6, 0x07, 0xD0, 0, 1, 0, 1}, kNo},
        {"mask write in the float range", floats, {22, 0, 160, 0, 0, 0, 1}, kOk},
        // Coils 0-15 are bits 65520-65535, coil 16 bit 0: a rule and a block
        // across the wrap are two runs each.
        {"coils 0-15 are register 4095", wrapping, {6, 0x0F, 0xFF, 0, 1}, kOk},
        {"coils 10-29 across the wrap", wrapping, {15, 0, 10, 0, 20, 3, 0, 0, 0}, kOk, wrap.get()},
        {"coils 9-28", wrapping, {15, 0, 9, 0, 20, 3, 0, 0, 0}, kNo, wrap.get()},
        {"coils 11-30", wrapping, {15, 0, 11, 0, 20, 3, 0, 0, 0}, kNo, wrap.get()},
        {"bits 0-13 are part of hr 0", wrapping, {6, 0, 0, 0, 1}, kNo, wrap.get()},
        {"without the wrap", plain, {15, 0, 10, 0, 20, 3, 0, 0, 0}, kOk, wrap.get()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(checkRequest(c.rights ? c.rights : op.get(), &c.keys, c.pdu), c.want) << c.what;
    // Routed requests keep to their unit.
    EXPECT_EQ(checkRouted(op.get(), 3, Bytes{3, 0, 0, 0, 1}), kOk);
    EXPECT_EQ(checkRouted(op.get(), 3, Bytes{6, 0, 100, 0, 1}), kNo);
}

// A rule's range grants what its addresses grant one by one, across the
// float start, the signed turn at 32768 and the wrap of locations.
TEST(Access, RuleRangesMapAddressByAddress) {
    const SlaveKeys cases[] = {
        {},
        {'Y', 100, 5000, 3, 4, 5, 30000},
        {'Y', 0, 1, 4095, 4000, -536, 7},  // negative: as the library would take them modulo 65536
        {'Y', -5, -1, 0, 0, 0, 0},
    };
    const Rights::Span ranges[] = {{0, 65535}, {90, 110}, {32760, 32780}, {65530, 65535}, {5, 5}};
    for (const SlaveKeys &k : cases)
        for (AccessTable t :
             {AccessTable::Coil, AccessTable::DiscreteInput, AccessTable::InputRegister, AccessTable::HoldingRegister})
            for (const Rights::Span &r : ranges) {
                std::vector<bool> want(1u << 21), got(1u << 21);
                auto mark = [](std::vector<bool> &v, const DbRuns &runs) {
                    for (uint8_t i = 0; i < runs.n; ++i)
                        for (uint32_t b = runs.run[i].first; b <= runs.run[i].last; ++b) v[b] = true;
                };
                for (uint32_t a = r.first; a <= r.last; ++a)
                    mark(want, tableBits(t, static_cast<uint16_t>(a), 1, &k, true));
                const DbRuns runs = tableBits(t, r.first, r.last - r.first + 1u, &k, false);
                EXPECT_LT(runs.n, runs.run.size()) << "room to spare";
                mark(got, runs);
                EXPECT_TRUE(want == got) << "table " << int(t) << " " << r.first << "-" << r.last << " float "
                                         << k.floatFlag << " " << k.floatStart;
            }
}

// --check: what each role and network may reach in the database, and the
// rules whose table reaches addresses another table's rules leave out.
TEST(Access, DescribesDatabaseRightsAndAliases) {
    auto policy = policyOf(
        "Role : Operator write hr 100-199 coil 0-15\n"
        "Role : Operator read ir 0-99\n"
        "Role : Viewer read\n"
        "Role : Bits write coil 0-7 hr 5\n"
        "Network : 10.0.0.0/8 read hr 0-9\n");
    const SlaveKeys plain{}, holding{'N', 0, 0, 0, 0, 0, 1000};
    const AccessListener listeners[] = {
        {"Modbus TCP", &plain, false}, {"RTU over TCP", &plain, false}, {"Modbus TLS", &holding, true}};
    std::vector<std::string> lines;
    std::vector<Problem> warnings;
    policy->describeRights(listeners, lines, warnings);
    std::string all;
    for (const std::string &l : lines) all += l + "\n";
    for (const char *want : {
             "Modbus TCP and RTU over TCP, network 10.0.0.0/8: may read registers 0-9; may write nothing\n",
             "Modbus TCP and RTU over TCP, an address in no network: nothing\n",
             "Modbus TLS, role Operator: may read registers 0-99, registers 1100-1199; may write register 0, "
             "registers 1100-1199\n",
             "Modbus TLS, role Viewer: may read everything; may write nothing\n",
             "Modbus TLS, role Bits: may read bits 0-7 of register 0, register 1005; may write bits 0-7 of register 0, "
             "register 1005\n",
             "Modbus TLS, a certificate without a role: nothing\n",
         })
        EXPECT_NE(all.find(want), std::string::npos) << want << "\nin\n" << all;
    std::string said;
    for (const Problem &p : warnings) {
        EXPECT_EQ(p.severity, Severity::Warning);
        said += p.what + "\n";
    }
    // Under the TLS listener's offset, ir 0-99 is not what hr 0-99 names:
    // only coil 0-15 and hr 100-199 overlap other tables there.
    for (const char *want : {
             "Modbus TLS, role Operator: coil 0-15 lies on the database bits of hr 64536, which its hr rules leave "
             "out: rights are about the database, so it may read and write them through either table",
             "Modbus TLS, role Operator: hr 100-199 lies on the database bits of coil 17600-19199, which its coil "
             "rules leave out",
             "Modbus TLS, role Operator: ir 0-99 lies on the database bits of coil 16-1599, which its coil rules "
             "leave out: rights are about the database, so it may read them",
             "Modbus TLS, role Bits: coil 0-7 lies on part of the database bits of hr 64536",
         })
        EXPECT_NE(said.find(want), std::string::npos) << want << "\nin\n" << said;
    EXPECT_EQ(said.find("Viewer"), std::string::npos) << "read without ranges names no table";
    EXPECT_EQ(said.find("10.0.0.0/8"), std::string::npos) << "one table only";

    // The README's role on a listener without offsets: reading ir 0-99 is
    // reading hr 0-99.
    lines.clear();
    warnings.clear();
    const AccessListener tls[] = {{"Modbus TLS", &plain, true}};
    policy->describeRights(tls, lines, warnings);
    said.clear();
    for (const Problem &p : warnings) said += p.what + "\n";
    EXPECT_NE(said.find("Modbus TLS, role Operator: ir 0-99 lies on the database bits of hr 0-99, which its hr rules "
                        "leave out: rights are about the database, so it may read them through either table"),
              std::string::npos)
        << said;
}

// The session's part: a refused request never reaches the server or the
// router's queue, is answered with exception 1 in its place in the batch,
// and is counted.
struct Recorder {
    std::vector<uint8_t> functions;
    static int serve(void *ctx, uint8_t *f, int32_t, uint8_t *resp, int32_t *rlen) {
        static_cast<Recorder *>(ctx)->functions.push_back(f[7]);
        std::memcpy(resp, f, 8);
        resp[4] = 0;
        resp[5] = 3;
        resp[8] = 0;
        *rlen = 9;
        return 1;
    }
};

struct RouteFake {
    std::vector<uint8_t> units;  // requests the router queued
    const TcpSession *session = nullptr;
    static RouteVerdict submit(void *ctx, int, std::span<const uint8_t> req, std::span<uint8_t, 9>, size_t &) {
        auto *self = static_cast<RouteFake *>(ctx);
        if (req[6] < 10) return RouteVerdict::NotRouted;
        if (checkRouted(self->session->rights(), req[6], req.subspan(kMbapHeader)) != 0) return RouteVerdict::Refused;
        self->units.push_back(req[6]);
        return RouteVerdict::Deferred;
    }
};

Bytes frame(uint16_t tid, uint8_t unit, Bytes pdu) {
    const auto l = static_cast<uint8_t>(pdu.size() + 1);
    Bytes f(kMbapHeader + pdu.size());
    const uint8_t head[kMbapHeader] = {uint8_t(tid >> 8), uint8_t(tid), 0, 0, 0, l, unit};
    std::copy(head, head + kMbapHeader, f.begin());
    std::copy(pdu.begin(), pdu.end(), f.begin() + kMbapHeader);
    return f;
}

TEST(Access, SessionRefusesBeforeServingOrRouting) {
    auto s = std::make_unique<TcpSession>();
    s->reset();
    s->setRights(policyOf(kRules)->forRole("Operator"));
    Recorder rec;
    RouteFake router;
    router.session = s.get();
    Bytes in;
    for (const Bytes &f : {frame(1, 1, {6, 0, 5, 0, 1}), frame(2, 1, {6, 0, 100, 0, 1}), frame(3, 1, {3, 0, 50, 0, 1}),
                           frame(4, 20, {6, 0, 0, 0, 1}), frame(5, 1, {1, 0, 0, 0, 1})})
        in.insert(in.end(), f.begin(), f.end());
    auto space = s->readSpace();
    std::memcpy(space.data(), in.data(), in.size());
    s->received(in.size());
    const TcpRouteHook hook{RouteFake::submit, &router};
    ASSERT_TRUE(s->serve({Recorder::serve, &rec}, ServeOptions{}, nullptr, 0, &hook));
    EXPECT_EQ(rec.functions, (std::vector<uint8_t>{6, 1}));  // transactions 2 and 5
    EXPECT_TRUE(router.units.empty());
    EXPECT_EQ(s->refused(), 3u);
    auto out = s->pending();
    ASSERT_EQ(out.size(), 5 * 9u);
    const uint8_t wantExc[] = {1, 0, 1, 1, 0};
    for (size_t k = 0; k < 5; ++k) {
        const uint8_t *a = out.data() + 9 * k;
        EXPECT_EQ(a[1], k + 1) << "answers in order";
        if (wantExc[k]) {
            EXPECT_EQ(a[7], (k == 0 || k == 3 ? 6 : 3) | 0x80) << k;
            EXPECT_EQ(a[8], kIllegalFunction) << k;
        } else {
            EXPECT_EQ(a[7] & 0x80, 0) << k;
        }
    }
    s->reset();  // a slot's next connection starts without the last one's rights
    EXPECT_EQ(s->rights(), nullptr);
    EXPECT_EQ(s->refused(), 0u);
}

}  // namespace
