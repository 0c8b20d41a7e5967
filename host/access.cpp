/*
 * Turns the access section of a config into a policy of rights and decides for each request
 * whether a client's rights allow it. AccessPolicy::read() parses each rule line into a Grant,
 * adds it to the Rights of its network or role, and seals them all at the end, since covers()
 * relies on merged spans. forRole() and forPeer() then pick one client's Rights, shared with the
 * policy unless several networks have to be summed. checkRequest() finds the function code's
 * blocks in a table built at compile time and asks covers() about each of them.
 */
#include "access.hpp"

#include <algorithm>
#include <cstdio>

#include "mbap.hpp"
#include "netacl.hpp"

namespace gw {
namespace {

constexpr std::string_view kSection = "MODBUS ACCESS";
constexpr std::string_view kForms =
    "accepted lines are \"Role : NAME read|write [RANGE...]\", \"Network : a.b.c.d/n read|write [RANGE...]\" and "
    "\"Default Role : NAME|none\"; a range is coil, di, ir or hr with A-B (0 to 65535) or route with A-B "
    "(unit ids 0 to 247)";
constexpr uint32_t kLastAddress = 65535;
constexpr uint32_t kLastUnit = 247;

struct TableName {
    std::string_view word;
    AccessTable table;
};
constexpr TableName kTableNames[] = {{"coil", AccessTable::Coil},
                                     {"di", AccessTable::DiscreteInput},
                                     {"ir", AccessTable::InputRegister},
                                     {"hr", AccessTable::HoldingRegister},
                                     {"route", AccessTable::Route}};

// One grant as a rule line writes it: a kind and its ranges (none: every
// table and every routed unit).
struct Grant {
    AccessKind kind = AccessKind::Read;
    std::vector<std::pair<AccessTable, Rights::Span>> ranges;
};

// Splits at blanks, tabs and commas; a run of separators yields no empty word, so "hr 0-99, coil
// 5" gives hr, 0-99, coil and 5. The words are views into s, whose text must outlive them.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find_first_of(" \t,", i);
        if (j == std::string_view::npos) j = s.size();
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// "A-B" or "A" within 0..last.
bool parseBlock(std::string_view w, uint32_t last, Rights::Span &span) {
    // The search starts at 1 so that a leading minus stays with the number: "-5" reads as -5 and
    // is refused below, not split into an empty start and 5.
    size_t dash = w.find('-', 1);
    auto a = parseNumber(w.substr(0, dash));
    auto b = dash == std::string_view::npos ? a : parseNumber(w.substr(dash + 1));
    // With A not negative and B not below A, the one upper check on B bounds both. last is at most
    // 65535, so the narrowing casts below lose nothing.
    if (!a || !b || *a < 0 || *b < *a || *b > static_cast<int64_t>(last)) return false;
    span = {static_cast<uint16_t>(*a), static_cast<uint16_t>(*b)};
    return true;
}

// What is wrong with "read|write [RANGE...]", or "" when it reads.
std::string parseGrant(std::span<const std::string_view> w, Grant &g) {
    if (w.empty()) return "the access kind is missing";
    if (equalsNoCase(w[0], "read"))
        g.kind = AccessKind::Read;
    else if (equalsNoCase(w[0], "write"))
        g.kind = AccessKind::Write;
    else
        return "\"" + std::string(w[0]) + "\" is not an access kind (read or write)";
    // Ranges come as pairs of table word and block, hence the step of two. "read" alone never
    // enters the loop and leaves ranges empty, which grant() takes as everything.
    for (size_t i = 1; i < w.size(); i += 2) {
        const auto *name = std::find_if(std::begin(kTableNames), std::end(kTableNames),
                                        [&](const TableName &t) { return equalsNoCase(t.word, w[i]); });
        if (name == std::end(kTableNames))
            return "\"" + std::string(w[i]) + "\" is not a table (coil, di, ir, hr, route)";
        if (i + 1 >= w.size()) return "\"" + std::string(w[i]) + "\" has no block A-B after it";
        const bool route = name->table == AccessTable::Route;
        Rights::Span span{};
        if (!parseBlock(w[i + 1], route ? kLastUnit : kLastAddress, span))
            return "\"" + std::string(w[i]) + " " + std::string(w[i + 1]) +
                   "\" is not a block A-B with A <= B <= " + std::to_string(route ? kLastUnit : kLastAddress);
        g.ranges.push_back({name->table, span});
    }
    return "";
}

// Write implies read of the same ranges.
void grant(Rights &r, const Grant &g) {
    // Counts up from Read (0) to the granted kind, so a write grant also fills slot 0. This
    // depends on Read being declared before Write.
    for (size_t k = 0; k <= static_cast<size_t>(g.kind); ++k) {
        // Only ever adds: several lines for one role or network accumulate, and a later line with
        // ranges does not narrow an earlier one without.
        if (g.ranges.empty()) r.all[k] = true;
        for (const auto &[table, span] : g.ranges) r.spans[k][static_cast<size_t>(table)].push_back(span);
    }
}

// Sorted and merged (touching spans too), so that covers() needs one span.
void merge(std::vector<Rights::Span> &v) {
    // Ordering by first alone is enough, because the max() below copes with equal starts and with
    // a span inside another. 0-9, 21-30 and 5-20 sort to 0-9, 5-20, 21-30 and merge to the single
    // span 0-30.
    std::sort(v.begin(), v.end(), [](const Rights::Span &a, const Rights::Span &b) { return a.first < b.first; });
    std::vector<Rights::Span> out;
    // A span joins the previous one when it starts no later than one past its end. That sum is
    // made in 32 bits, so an end of 65535 gives 65536 and not 0.
    for (const Rights::Span &s : v)
        if (!out.empty() && s.first <= static_cast<uint32_t>(out.back().last) + 1)
            out.back().last = std::max(out.back().last, s.last);
        else
            out.push_back(s);
    v = std::move(out);
}

// Has to run after the last grant(), which only appends. Unmerged spans 0-9 and 10-19 would make
// covers() refuse a block 5-14 that the two together allow.
void seal(Rights &r) {
    for (auto &kind : r.spans)
        for (auto &table : kind) merge(table);
}

// Appends the other side's spans and seals again, so the result is ready for covers(). The target
// must be a private copy, as the Rights in a policy are shared with its clients.
void addRights(Rights &to, const Rights &from) {
    for (size_t k = 0; k < 2; ++k) {
        to.all[k] = to.all[k] || from.all[k];
        for (size_t t = 0; t < kAccessTables; ++t)
            to.spans[k][t].insert(to.spans[k][t].end(), from.spans[k][t].begin(), from.spans[k][t].end());
    }
    seal(to);
}

}  // namespace

// The block has to fit inside one span. The bounds are 32 bits wide so that a block running past
// 65535 keeps its true end and fits no span; only the flag for every table lets it through.
bool Rights::covers(AccessKind kind, AccessTable table, uint32_t first, uint32_t last) const {
    const auto k = static_cast<size_t>(kind);
    if (all[k]) return true;
    for (const Span &s : spans[k][static_cast<size_t>(table)])
        if (s.first <= first && last <= s.last) return true;
    return false;
}

// Every line not taken is fatal: a gateway running on part of its rules
// would give clients rights nobody wrote (a lost Network line would leave
// the plain listener open).
std::shared_ptr<const AccessPolicy> AccessPolicy::read(const ConfigText &cfg, std::vector<Problem> &problems) {
    auto policy = std::make_shared<AccessPolicy>();
    const ConfigText::Section *sec = cfg.find(kSection);
    // Without the section forPeer() returns null, which means unrestricted, while forRole()
    // returns rights to nothing.
    if (!sec) return policy;
    // Records the problem and lets the loop go on, so one run reports every bad line.
    auto bad = [&](int line, std::string_view text, const std::string &why) {
        problems.push_back({sec->name,
                            "line " + std::to_string(line) + ": \"" + std::string(text) + "\": " + why + "; " +
                                std::string(kForms) + "; the gateway does not start on it",
                            0, Severity::Fatal});
    };
    // find() returns the first section of that name, so the rules of a second one would otherwise
    // be dropped silently. head counts from 0, the reported line from 1.
    for (const ConfigText::Section &other : cfg.sections())
        if (&other != sec && equalsNoCase(other.name, kSection))
            problems.push_back({other.name,
                                "a second [" + other.name + "] section at line " + std::to_string(other.head + 1) +
                                    " (the first is at line " + std::to_string(sec->head + 1) +
                                    "): write every rule in one; the gateway does not start on it",
                                0, Severity::Fatal});
    // Kept as a name and looked up only after the loop, so the Default Role line may stand before
    // the Role line it names.
    std::optional<std::string> defaultName;
    int defaultLine = 0;
    for (int i = sec->head + 1; i < sec->end; ++i) {
        std::string_view t = trim(cfg.line(i)), key, value;
        if (t.empty() || isCommentLine(t)) continue;
        const int line = i + 1;
        if (!splitKeyLine(t, key, value)) {
            bad(line, t, "not a rule line");
            continue;
        }
        if (size_t hash = value.find(" #"); hash != std::string_view::npos) value = trim(value.substr(0, hash));
        const auto w = words(value);
        if (equalsNoCase(key, "Default Role")) {
            if (defaultName) {
                bad(line, t, "a second Default Role (the first is at line " + std::to_string(defaultLine) + ")");
            } else if (w.size() != 1) {
                bad(line, t, "expected one role name or none");
            } else {
                defaultName = std::string(w[0]);
                defaultLine = line;
            }
            continue;
        }
        const bool network = equalsNoCase(key, "Network");
        if (!network && !equalsNoCase(key, "Role")) {
            bad(line, t, "unknown key \"" + std::string(key) + "\"");
            continue;
        }
        if (network) policy->hasNetworks_ = true;  // taken or not: the plain listener is restricted
        if (w.empty()) {
            bad(line, t, network ? "the network is missing" : "the role name is missing");
            continue;
        }
        Grant g;
        // The rest of the line is parsed before any entry is created or changed, so a refused line
        // grants nothing. The subspan needs the check above that there is a first word.
        if (std::string why = parseGrant(std::span(w).subspan(1), g); !why.empty()) {
            bad(line, t, why);
            continue;
        }
        if (network) {
            AllowList one;
            std::string err;
            if (!one.parse(w[0], err)) {
                bad(line, t, err);
                continue;
            }
            const AllowList::Net n = one.nets().front();
            // Lines for the same address and mask share one entry and their grants add up, so
            // describe() lists that network once.
            auto at = std::find_if(policy->nets_.begin(), policy->nets_.end(),
                                   [&](const Net &x) { return x.addr == n.addr && x.mask == n.mask; });
            if (at == policy->nets_.end())
                at = policy->nets_.insert(policy->nets_.end(), {n.addr, n.mask, std::make_shared<Rights>()});
            grant(*at->rights, g);
        } else {
            // Role names are compared exactly, as in forRole(), although keys, kinds and table
            // words ignore case.
            auto at = std::find_if(policy->roles_.begin(), policy->roles_.end(),
                                   [&](const Role &x) { return x.name == w[0]; });
            if (at == policy->roles_.end())
                at = policy->roles_.insert(policy->roles_.end(), {std::string(w[0]), std::make_shared<Rights>()});
            grant(*at->rights, g);
        }
    }
    // The last change to these Rights; from here on they are handed out as shared and const.
    for (Net &n : policy->nets_) seal(*n.rights);
    for (Role &r : policy->roles_) seal(*r.rights);
    // "none" in any case keeps default_ at the empty rights, so a role with that name cannot be
    // made the default.
    if (defaultName && !equalsNoCase(*defaultName, "none")) {
        auto at = std::find_if(policy->roles_.begin(), policy->roles_.end(),
                               [&](const Role &x) { return x.name == *defaultName; });
        if (at == policy->roles_.end())
            bad(defaultLine, trim(cfg.line(defaultLine - 1)), "no Role line names \"" + *defaultName + "\"");
        else {
            policy->default_ = at->rights;
            policy->defaultName_ = *defaultName;
        }
    }
    return policy;
}

std::string AccessPolicy::describe() const {
    std::string s;
    if (!roles_.empty()) {
        s += std::to_string(roles_.size()) + " role(s):";
        for (const Role &r : roles_) s += " " + r.name;
        s += "; default role " + defaultName_ + "; ";
    }
    if (!hasNetworks_) return s + "plain listener unrestricted (no Network rules)";
    s += std::to_string(nets_.size()) + " network(s):";
    for (const Net &n : nets_) {
        char text[20];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", n.addr >> 24, n.addr >> 16 & 255, n.addr >> 8 & 255,
                      n.addr & 255);
        int bits = 0;
        for (uint32_t m = n.mask; m; m <<= 1) ++bits;
        s += " " + std::string(text) + "/" + std::to_string(bits);
    }
    return s + "; an address in none has no rights";
}

std::shared_ptr<const Rights> AccessPolicy::forRole(std::optional<std::string_view> role) const {
    // Only a missing role falls back to the default. A role that no rule names gets rights to
    // nothing, even when a default is set.
    if (!role) return default_;
    for (const Role &r : roles_)
        if (r.name == *role) return r.rights;
    return none_;
}

// The rights of every network the address is in add up.
std::shared_ptr<const Rights> AccessPolicy::forPeer(uint32_t addr) const {
    // Null means unrestricted to checkRequest(), unlike none_ at the end, which refuses. Mixing up
    // the two would open or close the listener entirely.
    if (!hasNetworks_) return nullptr;
    std::shared_ptr<const Rights> one;
    std::shared_ptr<Rights> sum;
    for (const Net &n : nets_) {
        if ((addr & n.mask) != n.addr) continue;
        if (!one) {
            one = n.rights;
            continue;
        }
        if (!sum) sum = std::make_shared<Rights>(*one);
        addRights(*sum, *n.rights);
    }
    if (sum) return sum;
    return one ? one : none_;
}

namespace {

// High byte first: 0x01 0x2C is 300. The caller must have checked that at + 1 lies inside the PDU.
uint32_t be16(std::span<const uint8_t> pdu, size_t at) { return static_cast<uint32_t>(pdu[at] << 8 | pdu[at + 1]); }

// Where a function's block is: its table, the kind of access, the offsets
// of its start and count in the PDU (count at 0: one item).
struct Block {
    AccessTable table;
    AccessKind kind;
    uint8_t start, count;
};

// A function's blocks; none: it touches no table the rules name
// (diagnostics, reports, functions the server does not know), so it needs
// the kind of access granted without ranges.
struct FunctionRule {
    // The defaults are the strict case: an entry that makeRules() leaves alone has no blocks and
    // needs write granted without ranges.
    uint8_t blocks = 0;
    Block block[2]{};
    AccessKind unranged = AccessKind::Write;
};

// One entry for each value of a byte, so the function code can index the table without a range
// check.
constexpr std::array<FunctionRule, 256> makeRules() {
    std::array<FunctionRule, 256> t{};
    using T = AccessTable;
    using K = AccessKind;
    t[1] = {1, {{T::Coil, K::Read, 1, 3}}};
    t[2] = {1, {{T::DiscreteInput, K::Read, 1, 3}}};
    t[3] = {1, {{T::HoldingRegister, K::Read, 1, 3}}};
    t[4] = {1, {{T::InputRegister, K::Read, 1, 3}}};
    t[5] = {1, {{T::Coil, K::Write, 1, 0}}};
    t[6] = {1, {{T::HoldingRegister, K::Write, 1, 0}}};
    t[15] = {1, {{T::Coil, K::Write, 1, 3}}};
    t[16] = {1, {{T::HoldingRegister, K::Write, 1, 3}}};
    t[22] = {1, {{T::HoldingRegister, K::Write, 1, 0}}};  // read and written: write implies read
    // Both blocks must pass: the one at offsets 1 and 3 for read, the one at 5 and 7 for write.
    t[23] = {2, {{T::HoldingRegister, K::Read, 1, 3}, {T::HoldingRegister, K::Write, 5, 7}}};
    t[99] = {1, {{T::HoldingRegister, K::Read, 1, 3}}};  // the extended holding-register read
    // Reports that change nothing; diagnostics (8) may restart or clear
    // counters, so it stays with write, as every function not listed.
    t[7].unranged = K::Read;
    t[11].unranged = K::Read;
    t[12].unranged = K::Read;
    t[17].unranged = K::Read;
    return t;
}

constexpr auto kRules = makeRules();

// Routed: a device's registers are its own, so the unit alone is checked,
// for the kind the function needs (write when any block writes).
AccessKind kindOf(const FunctionRule &r) {
    // Function 23 both reads and writes, so a routed one needs write on its unit.
    if (r.blocks == 0) return r.unranged;
    for (uint8_t i = 0; i < r.blocks; ++i)
        if (r.block[i].kind == AccessKind::Write) return AccessKind::Write;
    return AccessKind::Read;
}

}  // namespace

uint8_t checkRequest(const Rights *rights, uint8_t unit, std::span<const uint8_t> pdu, bool routed) {
    // Tested before the PDU is looked at, so an unrestricted client's empty request passes here
    // too.
    if (!rights) return 0;
    if (pdu.empty()) return kIllegalFunction;
    const FunctionRule &rule = kRules[pdu[0]];
    // The unit id is checked as a block of one. Coil or register ranges do not help here; a route
    // range or a grant without ranges does.
    if (routed) return rights->covers(kindOf(rule), AccessTable::Route, unit, unit) ? 0 : kIllegalFunction;
    if (rule.blocks == 0) return rights->all[static_cast<size_t>(rule.unranged)] ? 0 : kIllegalFunction;
    for (uint8_t i = 0; i < rule.blocks; ++i) {
        const Block &b = rule.block[i];
        // A request too short to tell its block is served (with exception 3)
        // only to a client that may reach every address anyway.
        const size_t need = (b.count ? b.count : b.start) + 2u;
        // Function 3 needs 5 bytes (count at 3, two bytes long) and function 5 needs 3. Past this
        // check both be16() calls below stay inside the PDU, as each count in the table lies
        // behind its start.
        if (pdu.size() < need) return rights->all[static_cast<size_t>(b.kind)] ? 0 : kIllegalFunction;
        const uint32_t first = be16(pdu, b.start);
        // A count of 0 touches nothing but is still checked at its start.
        const uint32_t count = b.count ? std::max<uint32_t>(1, be16(pdu, b.count)) : 1;
        // The last address is computed in 32 bits: start 65535 with count 2 ends at 65536, not at
        // 0. The first block refused refuses the whole request.
        if (!rights->covers(b.kind, b.table, first, first + count - 1)) return kIllegalFunction;
    }
    return 0;
}

}  // namespace gw
