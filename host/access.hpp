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

#include "cfgtext.hpp"
#include "settings.hpp"

namespace gw {

// What a range names: a table of the database, or the unit ids a client may
// reach through routing.
enum class AccessTable : uint8_t { Coil, DiscreteInput, InputRegister, HoldingRegister, Route };
constexpr size_t kAccessTables = 5;

enum class AccessKind : uint8_t { Read, Write };

// What one client may do; immutable once built.
struct Rights {
    struct Span {
        uint16_t first, last;
    };
    // Per kind: every table (a rule line without ranges), or the spans of
    // each table, sorted and merged so that one span covers any block the
    // union covers.
    std::array<bool, 2> all{};
    std::array<std::array<std::vector<Span>, kAccessTables>, 2> spans;

    bool covers(AccessKind kind, AccessTable table, uint32_t first, uint32_t last) const;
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

// 0 when rights allow the request (unit id and PDU, function code first;
// routed: it goes to a serial device), else the exception code to answer
// (kIllegalFunction). Null rights: unrestricted.
uint8_t checkRequest(const Rights *rights, uint8_t unit, std::span<const uint8_t> pdu, bool routed);

}  // namespace gw
