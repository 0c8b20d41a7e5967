/*
 * Turns the text of an allow-list into address/mask pairs and tests IPv4 addresses against them.
 * Addresses are held in host byte order throughout, so a caller must convert a socket's address
 * before asking. Parsing builds a separate list and installs it only when every item was good, so
 * a failed parse leaves the earlier list in force. A list with no entries allows nobody.
 */
#include "config/netacl.hpp"

#include <arpa/inet.h>

#include <cstdio>

#include "config/cfgtext.hpp"

namespace gw {

bool parseIPv4(std::string_view text, uint32_t &addr) {
    char tmp[INET_ADDRSTRLEN];
    if (text.empty() || text.size() >= sizeof tmp) return false;
    text.copy(tmp, text.size());
    tmp[text.size()] = '\0';
    in_addr a{};
    if (inet_pton(AF_INET, tmp, &a) != 1) return false;
    addr = ntohl(a.s_addr);
    return true;
}

static bool parseNet(std::string_view item, AllowList::Net &net) {
    uint32_t bits = 32;
    size_t slash = item.find('/');
    if (slash != std::string_view::npos) {
        auto len = parseNumber(item.substr(slash + 1));
        // The length must be plain digits: "/+8" and "/0x8" are refused whatever the number parser
        // makes of them.
        if (!len || *len < 0 || *len > 32 || item.substr(slash + 1).find_first_of("xX+-") != std::string_view::npos)
            return false;
        bits = static_cast<uint32_t>(*len);
        item = item.substr(0, slash);
    }
    uint32_t addr;
    if (!parseIPv4(item, addr)) return false;
    // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask separately; /8 shifts by 24
    // and gives 0xFF000000.
    net.mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    net.addr = addr & net.mask;
    return true;
}

bool AllowList::parse(std::string_view text, std::string &err) {
    std::vector<Net> nets;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of(" \t,", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view item = text.substr(pos, end - pos);
        pos = end + 1;
        // Adjacent separators, as in "a, b", leave empty items between them.
        if (item.empty()) continue;
        Net n{};
        if (equalsNoCase(item, "any")) {
            n = {0, 0};
        } else if (!parseNet(item, n)) {
            err = "not an IPv4 network: \"" + std::string(item) + "\"";
            return false;
        }
        nets.push_back(n);
    }
    if (nets.empty()) {
        err = "empty allow-list";
        return false;
    }
    nets_ = std::move(nets);
    return true;
}

bool AllowList::allows(uint32_t addr) const {
    for (const Net &n : nets_)
        if ((addr & n.mask) == n.addr) return true;
    return false;
}

std::string netText(uint32_t addr, uint32_t mask) {
    char text[20];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", addr >> 24, addr >> 16 & 255, addr >> 8 & 255, addr & 255);
    int bits = 0;
    // Counts shifts until the mask is empty, 8 for 0xFF000000; right only for masks whose ones are
    // contiguous from the top.
    for (uint32_t m = mask; m; m <<= 1) ++bits;
    return std::string(text) + "/" + std::to_string(bits);
}

std::string AllowList::describe() const {
    std::string out;
    for (const Net &n : nets_) {
        if (!out.empty()) out += ", ";
        out += netText(n.addr, n.mask);
    }
    return out;
}

AllowList AllowList::loopback() {
    AllowList l;
    l.nets_.push_back({0x7F000000u, 0xFF000000u});
    return l;
}

}  // namespace gw
