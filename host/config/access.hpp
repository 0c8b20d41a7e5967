// Access rules for the Modbus listeners ([MODBUS ACCESS]): what a client may
// read and write, by the role its certificate carries or by its network.
// A policy is immutable once read; a reload reads a new one, and each
// connection keeps the rights it was given when it was accepted.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/cfgtext.hpp"
#include "config/problems.hpp"

namespace gw {

// What a range names: a table of the database, or the unit ids a client may
// reach through routing.
enum class AccessTable : uint8_t { Coil, DiscreteInput, InputRegister, HoldingRegister, Route };
constexpr size_t kAccessTables = 5;

enum class AccessKind : uint8_t { Read, Write };

struct SlaveKeys;  // a listener's offsets and float keys (config/slavekeys.hpp)

// A run of database bits: bit b of register r is 16 * r + b, the index the
// library's bit functions take; a register is its 16 bits. Every table is a
// view of the one register database, so rights are kept in these terms.
struct DbBits {
    uint32_t first, last;
};

// Database bits of a table's items, at most a few runs.
struct DbRuns {
    std::array<DbBits, 8> run{};
    uint8_t n = 0;
    void add(DbBits b);
};

// Where count items of a table (coil, di, ir, hr) from address start lie in
// the database under keys; null keys: no offsets, no float range. block: as
// the server maps one request's block (the float rule decided by its first
// address, registers running on from there); else each address is mapped
// on its own, as the addresses of a rule. Bit indexes wrap at 65536 as the
// server's do. The one home of this mapping on the host side.
DbRuns tableBits(AccessTable table, uint16_t start, uint32_t count, const SlaveKeys *keys, bool block);

// What a request (PDU, function code first) reads and writes in the
// database. unranged: it names no block, or is too short to tell its
// block; it then needs kind granted without ranges.
struct RequestBits {
    struct Touch {
        AccessKind kind;
        DbBits bits;
    };
    bool unranged = false;
    AccessKind kind = AccessKind::Write;
    std::array<Touch, 4> touch{};
    uint8_t n = 0;
};
RequestBits requestBits(std::span<const uint8_t> pdu, const SlaveKeys *keys);

// What one client may do; immutable once built.
struct Rights {
    struct Span {
        uint16_t first, last;
    };
    // Per kind: everything (a rule line without ranges), or the spans of
    // each table as the rules name them, sorted and merged.
    std::array<bool, 2> all{};
    std::array<std::array<std::vector<Span>, kAccessTables>, 2> spans;

    // Whether the rules of kind, every table's mapped into the database
    // under keys, together cover every bit of bits.
    bool covers(AccessKind kind, const SlaveKeys *keys, DbBits bits) const;
    bool coversUnit(AccessKind kind, uint8_t unit) const;
    // The database bits the rules of kind grant under keys, merged.
    std::vector<DbBits> database(AccessKind kind, const SlaveKeys *keys) const;
};

// A listener as --check describes its rights: its name, its keys, and
// whether its clients' rights come from roles (TLS) or networks.
struct AccessListener {
    std::string name;
    const SlaveKeys *keys;
    bool byRole;
};

class AccessPolicy {
public:
    // Reads the [MODBUS ACCESS] section; every line not taken is a problem.
    static std::shared_ptr<const AccessPolicy> read(const ConfigText &cfg, std::vector<Problem> &problems);

    // A TLS client's rights: role is its certificate's role, nullopt when it
    // has none (then `Default Role`, default none: every request refused).
    std::shared_ptr<const Rights> forRole(std::optional<std::string_view> role) const;
    // A plain-listener client's rights by its IPv4 address; null:
    // unrestricted (no Network rules).
    std::shared_ptr<const Rights> forPeer(uint32_t addrHostOrder) const;

    bool hasNetworkRules() const { return hasNetworks_; }
    // One line for --check: the roles and networks named, the default role.
    std::string describe() const;
    // For --check: per listener, what each role or network may read and
    // write in the database (lines), and a warning where a rule's table
    // reaches addresses of another table that the same role's rules for
    // that table leave out (the same registers, granted by the first rule).
    void describeRights(std::span<const AccessListener> listeners, std::vector<std::string> &lines,
                        std::vector<Problem> &warnings) const;
    // Rights to nothing: every request refused.
    std::shared_ptr<const Rights> noRights() const { return none_; }

private:
    struct Net {
        uint32_t addr, mask;
        std::shared_ptr<Rights> rights;
    };
    struct Role {
        std::string name;
        std::shared_ptr<Rights> rights;
    };
    std::vector<Role> roles_;
    std::vector<Net> nets_;
    std::shared_ptr<const Rights> none_ = std::make_shared<const Rights>();
    std::shared_ptr<const Rights> default_ = none_;
    std::string defaultName_ = "none";
    bool hasNetworks_ = false;  // a Network line, taken or not: restricted
};

// 0 when rights allow the request (PDU, function code first) on a listener
// with keys (null: none), else the exception code to answer
// (kIllegalFunction): every database bit it reads or writes must be granted
// for that kind, whichever table's rule grants it. Null rights: unrestricted.
uint8_t checkRequest(const Rights *rights, const SlaveKeys *keys, std::span<const uint8_t> pdu);
// The same for a request routed to a serial device (unit id, PDU): its
// registers are the device's own, so the unit alone is checked.
uint8_t checkRouted(const Rights *rights, uint8_t unit, std::span<const uint8_t> pdu);

}  // namespace gw
