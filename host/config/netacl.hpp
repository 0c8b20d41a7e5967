// Allow-list of client networks for the Modbus TCP listener: IPv4 networks
// written "a.b.c.d/len" or single addresses, separated by blanks or commas.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

class AllowList {
public:
    struct Net {
        uint32_t addr;  // host byte order, masked
        uint32_t mask;
    };

    // Replaces the list; false with the offending entry named in err (the
    // list is then left as it was).
    bool parse(std::string_view text, std::string &err);
    bool allows(uint32_t addrHostOrder) const;
    const std::vector<Net> &nets() const { return nets_; }
    std::string describe() const;

    static AllowList loopback();

private:
    std::vector<Net> nets_;
};

// "a.b.c.d/n" of a network (host byte order).
std::string netText(uint32_t addr, uint32_t mask);

// "a.b.c.d" into host byte order; false when it is not a dotted IPv4 address.
bool parseIPv4(std::string_view text, uint32_t &addr);

}  // namespace gw
