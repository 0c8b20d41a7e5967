#include "config/access.hpp"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "base/mbcodes.hpp"
#include "config/netacl.hpp"
#include "config/slavekeys.hpp"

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
    size_t dash = w.find('-', 1);
    auto a = parseNumber(w.substr(0, dash));
    auto b = dash == std::string_view::npos ? a : parseNumber(w.substr(dash + 1));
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
    for (size_t k = 0; k <= static_cast<size_t>(g.kind); ++k) {
        if (g.ranges.empty()) r.all[k] = true;
        for (const auto &[table, span] : g.ranges) r.spans[k][static_cast<size_t>(table)].push_back(span);
    }
}

// Sorted and merged (touching spans too), so that covers() needs one span.
void merge(std::vector<Rights::Span> &v) {
    std::sort(v.begin(), v.end(), [](const Rights::Span &a, const Rights::Span &b) { return a.first < b.first; });
    std::vector<Rights::Span> out;
    for (const Rights::Span &s : v)
        if (!out.empty() && s.first <= static_cast<uint32_t>(out.back().last) + 1)
            out.back().last = std::max(out.back().last, s.last);
        else
            out.push_back(s);
    v = std::move(out);
}

void seal(Rights &r) {
    for (auto &kind : r.spans)
        for (auto &table : kind) merge(table);
}

void addRights(Rights &to, const Rights &from) {
    for (size_t k = 0; k < 2; ++k) {
        to.all[k] = to.all[k] || from.all[k];
        for (size_t t = 0; t < kAccessTables; ++t)
            to.spans[k][t].insert(to.spans[k][t].end(), from.spans[k][t].begin(), from.spans[k][t].end());
    }
    seal(to);
}

}  // namespace

// Every line not taken is fatal: a gateway running on part of its rules
// would give clients rights nobody wrote (a lost Network line would leave
// the plain listener open).
std::shared_ptr<const AccessPolicy> AccessPolicy::read(const ConfigText &cfg, std::vector<Problem> &problems) {
    auto policy = std::make_shared<AccessPolicy>();
    const ConfigText::Section *sec = cfg.find(kSection);
    if (!sec) return policy;
    auto bad = [&](int line, std::string_view text, const std::string &why) {
        problems.push_back({sec->name,
                            "line " + std::to_string(line) + ": \"" + std::string(text) + "\": " + why + "; " +
                                std::string(kForms) + "; the gateway does not start on it",
                            0, Severity::Fatal});
    };
    for (const ConfigText::Section &other : cfg.sections())
        if (&other != sec && equalsNoCase(other.name, kSection))
            problems.push_back({other.name,
                                "a second [" + other.name + "] section at line " + std::to_string(other.head + 1) +
                                    " (the first is at line " + std::to_string(sec->head + 1) +
                                    "): write every rule in one; the gateway does not start on it",
                                0, Severity::Fatal});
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
            auto at = std::find_if(policy->nets_.begin(), policy->nets_.end(),
                                   [&](const Net &x) { return x.addr == n.addr && x.mask == n.mask; });
            if (at == policy->nets_.end())
                at = policy->nets_.insert(policy->nets_.end(), {n.addr, n.mask, std::make_shared<Rights>()});
            grant(*at->rights, g);
        } else {
            auto at = std::find_if(policy->roles_.begin(), policy->roles_.end(),
                                   [&](const Role &x) { return x.name == w[0]; });
            if (at == policy->roles_.end())
                at = policy->roles_.insert(policy->roles_.end(), {std::string(w[0]), std::make_shared<Rights>()});
            grant(*at->rights, g);
        }
    }
    for (Net &n : policy->nets_) seal(*n.rights);
    for (Role &r : policy->roles_) seal(*r.rights);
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
    for (const Net &n : nets_) s += " " + netText(n.addr, n.mask);
    return s + "; an address in none has no rights";
}

std::shared_ptr<const Rights> AccessPolicy::forRole(std::optional<std::string_view> role) const {
    if (!role) return default_;
    for (const Role &r : roles_)
        if (r.name == *role) return r.rights;
    return none_;
}

// The rights of every network the address is in add up.
std::shared_ptr<const Rights> AccessPolicy::forPeer(uint32_t addr) const {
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

constexpr uint32_t kBitsPerRegister = 16;
constexpr uint32_t kWrap = 65536;  // addresses, and the server's bit indexes
constexpr size_t kDbTables = 4;    // coil, di, ir, hr: the views of the database

// How a run of a table's addresses lands in the database: address a at
// location (base + step * a) mod 65536, step locations each, the locations
// bits or registers.
struct Lane {
    bool bits;
    uint32_t base, step;
};

bool isFloat(const SlaveKeys *k, uint32_t address) {
    return k && k->floatFlag == 'Y' && static_cast<int16_t>(address) >= k->floatStart;
}

// As the server maps them: coils and discrete inputs are bits 16 * offset
// on; registers of the float range are two a value from Float Offset.
Lane laneOf(AccessTable t, uint32_t address, const SlaveKeys *k) {
    const SlaveKeys none{};
    const SlaveKeys &o = k ? *k : none;
    switch (t) {
    case AccessTable::Coil:
        return {true, static_cast<uint16_t>(kBitsPerRegister * o.outputOffset), 1};
    case AccessTable::DiscreteInput:
        return {true, static_cast<uint16_t>(kBitsPerRegister * o.bitInOffset), 1};
    case AccessTable::InputRegister:
        return {false, static_cast<uint16_t>(o.wordInOffset), 1};
    default:
        if (isFloat(k, address)) return {false, static_cast<uint16_t>(o.floatOffset - 2 * o.floatStart), 2};
        return {false, static_cast<uint16_t>(o.holdingOffset), 1};
    }
}

uint32_t locationOf(const Lane &l, uint32_t address) { return (l.base + l.step * address) % kWrap; }

void addUnits(DbRuns &out, const Lane &l, uint32_t first, uint32_t last) {
    if (l.bits)
        out.add({first, last});
    else
        out.add({first * kBitsPerRegister, last * kBitsPerRegister + kBitsPerRegister - 1});
}

// The first address after a where the float rule may change (65536: none):
// at the float start, and where the signed reading of addresses turns.
uint32_t nextFloatChange(const SlaveKeys *k, uint32_t a) {
    uint32_t next = kWrap;
    if (!k || k->floatFlag != 'Y') return next;
    for (uint32_t b : {static_cast<uint32_t>(static_cast<uint16_t>(k->floatStart)), uint32_t{32768}})
        if (b > a) next = std::min(next, b);
    return next;
}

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
// the kind of access granted without ranges. statusByte: the exception
// status read, the low byte of register 0.
struct FunctionRule {
    uint8_t blocks = 0;
    Block block[2]{};
    AccessKind unranged = AccessKind::Write;
    bool statusByte = false;
};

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
    t[23] = {2, {{T::HoldingRegister, K::Read, 1, 3}, {T::HoldingRegister, K::Write, 5, 7}}};
    t[99] = {1, {{T::HoldingRegister, K::Read, 1, 3}}};  // the extended holding-register read
    t[7] = {0, {}, K::Read, true};
    // Reports the server does not serve; diagnostics (8) may restart or
    // clear counters, so it stays with write, as every function not listed.
    t[11].unranged = K::Read;
    t[12].unranged = K::Read;
    t[17].unranged = K::Read;
    return t;
}

constexpr auto kRules = makeRules();

// Routed: the kind the function needs (write when any block writes).
AccessKind kindOf(const FunctionRule &r) {
    if (r.blocks == 0) return r.unranged;
    for (uint8_t i = 0; i < r.blocks; ++i)
        if (r.block[i].kind == AccessKind::Write) return AccessKind::Write;
    return AccessKind::Read;
}

// Every run of database bits the rules of kind grant, table by table.
template <class Visit>
void forEachGrant(const Rights &r, AccessKind kind, const SlaveKeys *keys, Visit visit) {
    const auto k = static_cast<size_t>(kind);
    for (size_t t = 0; t < kDbTables; ++t)
        for (const Rights::Span &s : r.spans[k][t]) {
            const DbRuns runs = tableBits(static_cast<AccessTable>(t), s.first, s.last - s.first + 1u, keys, false);
            for (uint8_t i = 0; i < runs.n; ++i) visit(static_cast<AccessTable>(t), runs.run[i]);
        }
}

std::vector<DbBits> merged(std::vector<DbBits> v) {
    std::sort(v.begin(), v.end(), [](const DbBits &a, const DbBits &b) { return a.first < b.first; });
    std::vector<DbBits> out;
    for (const DbBits &b : v)
        if (!out.empty() && b.first <= static_cast<uint64_t>(out.back().last) + 1)
            out.back().last = std::max(out.back().last, b.last);
        else
            out.push_back(b);
    return out;
}

}  // namespace

void DbRuns::add(DbBits b) {
    // Callers stay within the capacity (a rule's range makes at most six
    // runs, a request's block two); past it a rule would grant less, never more.
    if (n < run.size()) run[n++] = b;
}

DbRuns tableBits(AccessTable table, uint16_t start, uint32_t count, const SlaveKeys *keys, bool block) {
    DbRuns out;
    if (count == 0 || table == AccessTable::Route) return out;
    if (block) {
        const Lane l = laneOf(table, start, keys);
        const uint32_t loc = locationOf(l, start), units = l.step * count;
        if (!l.bits) {
            addUnits(out, l, loc, loc + units - 1);  // the server reads on past 65535 (and refuses it)
            return out;
        }
        const uint32_t first = std::min(units, kWrap - loc);
        addUnits(out, l, loc, loc + first - 1);
        if (units > first) addUnits(out, l, 0, std::min(units - first, kWrap) - 1);
        return out;
    }
    const uint32_t end = std::min<uint32_t>(start + count - 1, kWrap - 1);
    for (uint32_t a = start; a <= end;) {
        const Lane l = laneOf(table, a, keys);
        uint32_t stop = end;
        if (table == AccessTable::HoldingRegister) stop = std::min(stop, nextFloatChange(keys, a) - 1);
        const uint32_t loc = locationOf(l, a);
        stop = std::min(stop, a + (kWrap - loc + l.step - 1) / l.step - 1);  // before the location wraps
        addUnits(out, l, loc, loc + l.step * (stop - a + 1) - 1);
        a = stop + 1;
    }
    return out;
}

RequestBits requestBits(std::span<const uint8_t> pdu, const SlaveKeys *keys) {
    RequestBits rb;
    if (pdu.empty()) {
        rb.unranged = true;
        return rb;
    }
    const FunctionRule &rule = kRules[pdu[0]];
    if (rule.statusByte) {
        rb.touch[rb.n++] = {AccessKind::Read, {0, 7}};
        return rb;
    }
    if (rule.blocks == 0) {
        rb.unranged = true;
        rb.kind = rule.unranged;
        return rb;
    }
    for (uint8_t i = 0; i < rule.blocks; ++i) {
        const Block &b = rule.block[i];
        // A request too short to tell its block is served (with exception 3)
        // only to a client that may reach everything anyway.
        const size_t need = (b.count ? b.count : b.start) + 2u;
        if (pdu.size() < need) {
            rb = {};
            rb.unranged = true;
            rb.kind = b.kind;
            return rb;
        }
        // A count of 0 touches nothing but is still checked at its start.
        const uint32_t count = b.count ? std::max<uint32_t>(1, be16(pdu, b.count)) : 1;
        const DbRuns runs = tableBits(b.table, static_cast<uint16_t>(be16(pdu, b.start)), count, keys, true);
        for (uint8_t r = 0; r < runs.n; ++r) rb.touch[rb.n++] = {b.kind, runs.run[r]};
    }
    return rb;
}

// The grants need not be merged: each round moves past the grant that holds
// the first bit not yet covered, so a round that finds none ends the search.
bool Rights::covers(AccessKind kind, const SlaveKeys *keys, DbBits bits) const {
    if (all[static_cast<size_t>(kind)]) return true;
    uint64_t next = bits.first;
    for (;;) {
        bool moved = false;
        forEachGrant(*this, kind, keys, [&](AccessTable, DbBits g) {
            if (g.first <= next && next <= g.last) {
                next = static_cast<uint64_t>(g.last) + 1;
                moved = true;
            }
        });
        if (next > bits.last) return true;
        if (!moved) return false;
    }
}

bool Rights::coversUnit(AccessKind kind, uint8_t unit) const {
    const auto k = static_cast<size_t>(kind);
    if (all[k]) return true;
    for (const Span &s : spans[k][static_cast<size_t>(AccessTable::Route)])
        if (s.first <= unit && unit <= s.last) return true;
    return false;
}

std::vector<DbBits> Rights::database(AccessKind kind, const SlaveKeys *keys) const {
    std::vector<DbBits> v;
    forEachGrant(*this, kind, keys, [&](AccessTable, DbBits g) { v.push_back(g); });
    return merged(std::move(v));
}

uint8_t checkRequest(const Rights *rights, const SlaveKeys *keys, std::span<const uint8_t> pdu) {
    if (!rights) return 0;
    if (pdu.empty()) return kIllegalFunction;
    const RequestBits rb = requestBits(pdu, keys);
    if (rb.unranged) return rights->all[static_cast<size_t>(rb.kind)] ? 0 : kIllegalFunction;
    for (uint8_t i = 0; i < rb.n; ++i)
        if (!rights->covers(rb.touch[i].kind, keys, rb.touch[i].bits)) return kIllegalFunction;
    return 0;
}

uint8_t checkRouted(const Rights *rights, uint8_t unit, std::span<const uint8_t> pdu) {
    if (!rights) return 0;
    if (pdu.empty()) return kIllegalFunction;
    return rights->coversUnit(kindOf(kRules[pdu[0]]), unit) ? 0 : kIllegalFunction;
}

}  // namespace gw

// --check's account of the rights.
namespace gw {
namespace {

constexpr size_t kMostItems = 12;  // of a list in one line of the report

std::string joined(const std::vector<std::string> &items) {
    std::string s;
    for (size_t i = 0; i < items.size() && i < kMostItems; ++i) s += (i ? ", " : "") + items[i];
    if (items.size() > kMostItems) s += " and " + std::to_string(items.size() - kMostItems) + " more";
    return s;
}

std::string range(uint32_t a, uint32_t b) {
    return a == b ? std::to_string(a) : std::to_string(a) + "-" + std::to_string(b);
}

// "registers 0-199", "register 300", "bits 0-7 of register 301".
std::string databaseText(const std::vector<DbBits> &runs) {
    std::vector<std::string> items;
    auto regs = [&](uint32_t a, uint32_t b) { items.push_back((a == b ? "register " : "registers ") + range(a, b)); };
    auto bits = [&](uint32_t reg, uint32_t a, uint32_t b) {
        items.push_back((a == b ? "bit " : "bits ") + range(a, b) + " of register " + std::to_string(reg));
    };
    for (const DbBits &r : runs) {
        uint32_t first = r.first / kBitsPerRegister;
        const uint32_t last = r.last / kBitsPerRegister, head = r.first % kBitsPerRegister,
                       tail = r.last % kBitsPerRegister;
        if (first == last && (head != 0 || tail != kBitsPerRegister - 1)) {
            bits(first, head, tail);
            continue;
        }
        if (head != 0) bits(first++, head, kBitsPerRegister - 1);
        const bool partTail = tail != kBitsPerRegister - 1;
        if (first + partTail <= last) regs(first, last - partTail);
        if (partTail) bits(last, 0, tail);
    }
    return items.empty() ? "nothing" : joined(items);
}

std::string rightsText(const Rights &r, const SlaveKeys *keys) {
    auto kind = [&](AccessKind k) {
        return r.all[static_cast<size_t>(k)] ? std::string("everything") : databaseText(r.database(k, keys));
    };
    return "may read " + kind(AccessKind::Read) + "; may write " + kind(AccessKind::Write);
}

std::string spansText(AccessTable t, const std::vector<Rights::Span> &spans) {
    std::vector<std::string> items;
    for (const Rights::Span &s : spans) items.push_back(range(s.first, s.last));
    return std::string(kTableNames[static_cast<size_t>(t)].word) + " " + joined(items);
}

// The addresses of table `to` that the role's rules for it leave out but
// whose bits the rules for table `from` grant (part: some only in part).
struct Alias {
    std::vector<Rights::Span> addresses;
    bool part = false;
};

Alias aliasOf(const Rights &r, AccessKind kind, AccessTable to, AccessTable from, const SlaveKeys *keys) {
    Alias out;
    const auto k = static_cast<size_t>(kind);
    const auto &own = r.spans[k][static_cast<size_t>(to)];
    std::vector<DbBits> granted;
    for (const Rights::Span &s : r.spans[k][static_cast<size_t>(from)]) {
        const DbRuns runs = tableBits(from, s.first, s.last - s.first + 1u, keys, false);
        granted.insert(granted.end(), runs.run.begin(), runs.run.begin() + runs.n);
    }
    granted = merged(std::move(granted));
    size_t at = 0;  // the first of own that may hold a
    for (uint32_t a = 0; a < kWrap; ++a) {
        while (at < own.size() && own[at].last < a) ++at;
        if (at < own.size() && own[at].first <= a) continue;
        const DbBits bits = tableBits(to, static_cast<uint16_t>(a), 1, keys, false).run[0];
        // The first grant that ends at or after the address's first bit.
        auto g = std::lower_bound(granted.begin(), granted.end(), bits.first,
                                  [](const DbBits &x, uint32_t v) { return x.last < v; });
        if (g == granted.end() || g->first > bits.last) continue;
        if (g->first > bits.first || g->last < bits.last) out.part = true;
        if (!out.addresses.empty() && out.addresses.back().last + 1u == a)
            out.addresses.back().last = static_cast<uint16_t>(a);
        else
            out.addresses.push_back({static_cast<uint16_t>(a), static_cast<uint16_t>(a)});
    }
    return out;
}

bool sameAlias(const Alias &a, const Alias &b) {
    return a.part == b.part && std::equal(a.addresses.begin(), a.addresses.end(), b.addresses.begin(),
                                          b.addresses.end(), [](const Rights::Span &x, const Rights::Span &y) {
                                              return x.first == y.first && x.last == y.last;
                                          });
}

// Only where the role names the other table for that kind: a role that
// names none of it restricts nothing there by table.
void aliasWarnings(const std::string &who, const Rights &r, const SlaveKeys *keys, std::vector<Problem> &out) {
    for (size_t to = 0; to < kDbTables; ++to)
        for (size_t from = 0; from < kDbTables; ++from) {
            if (to == from) continue;
            Alias found[2];
            for (AccessKind k : {AccessKind::Read, AccessKind::Write}) {
                const auto ki = static_cast<size_t>(k);
                if (r.all[ki] || r.spans[ki][to].empty() || r.spans[ki][from].empty()) continue;
                found[ki] = aliasOf(r, k, static_cast<AccessTable>(to), static_cast<AccessTable>(from), keys);
            }
            auto warn = [&](const Alias &a, AccessKind k, const char *verb) {
                if (a.addresses.empty()) return;
                const auto toT = static_cast<AccessTable>(to), fromT = static_cast<AccessTable>(from);
                out.push_back({"MODBUS ACCESS",
                               who + ": " + spansText(fromT, r.spans[static_cast<size_t>(k)][from]) + " lies on " +
                                   (a.part ? "part of " : "") + "the database bits of " + spansText(toT, a.addresses) +
                                   ", which its " + std::string(kTableNames[to].word) +
                                   " rules leave out: rights are about the database, so it may " + verb +
                                   " them through either table",
                               0, Severity::Warning});
            };
            const Alias &rd = found[0], &wr = found[1];
            if (!wr.addresses.empty() && sameAlias(rd, wr)) {
                warn(wr, AccessKind::Write, "read and write");
                continue;
            }
            warn(rd, AccessKind::Read, "read");
            warn(wr, AccessKind::Write, "write");
        }
}

auto keyTuple(const SlaveKeys &k) {
    return std::tuple(k.floatFlag, k.floatStart, k.floatOffset, k.outputOffset, k.bitInOffset, k.wordInOffset,
                      k.holdingOffset);
}

}  // namespace

void AccessPolicy::describeRights(std::span<const AccessListener> listeners, std::vector<std::string> &lines,
                                  std::vector<Problem> &warnings) const {
    for (size_t i = 0; i < listeners.size(); ++i) {
        const AccessListener &l = listeners[i];
        // Plain listeners on the same keys give the same rights: said once.
        bool said = false;
        for (size_t j = 0; j < i; ++j)
            said = said || (!l.byRole && !listeners[j].byRole && l.keys && listeners[j].keys &&
                            keyTuple(*l.keys) == keyTuple(*listeners[j].keys));
        if (said) continue;
        std::string name = l.name;
        for (size_t j = i + 1; j < listeners.size(); ++j)
            if (!l.byRole && !listeners[j].byRole && l.keys && listeners[j].keys &&
                keyTuple(*l.keys) == keyTuple(*listeners[j].keys))
                name += " and " + listeners[j].name;
        if (l.byRole) {
            for (const Role &r : roles_) {
                const std::string who = name + ", role " + r.name;
                lines.push_back(who + ": " + rightsText(*r.rights, l.keys));
                aliasWarnings(who, *r.rights, l.keys, warnings);
            }
            lines.push_back(name + ", a certificate without a role: " +
                            (default_ == none_ ? std::string("nothing") : "as role " + defaultName_));
            continue;
        }
        if (!hasNetworks_) {
            lines.push_back(name + ": every client may read and write everything (no Network rules)");
            continue;
        }
        for (const Net &n : nets_) {
            const std::string who = name + ", network " + netText(n.addr, n.mask);
            lines.push_back(who + ": " + rightsText(*n.rights, l.keys));
            aliasWarnings(who, *n.rights, l.keys, warnings);
        }
        lines.push_back(name + ", an address in no network: nothing");
    }
}

}  // namespace gw
