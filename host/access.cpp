#include "access.hpp"

#include "mbap.hpp"

namespace gw {

bool Rights::covers(AccessKind kind, AccessTable table, uint32_t first, uint32_t last) const {
    const auto k = static_cast<size_t>(kind);
    if (all[k]) return true;
    for (const Span &s : spans[k][static_cast<size_t>(table)])
        if (s.first <= first && last <= s.last) return true;
    return false;
}

std::shared_ptr<const AccessPolicy> AccessPolicy::read(const ConfigText &, std::vector<Problem> &) {
    return std::make_shared<const AccessPolicy>();
}

std::shared_ptr<const Rights> AccessPolicy::forRole(std::optional<std::string_view> role) const {
    if (!role) return default_;
    for (const Role &r : roles_)
        if (r.name == *role) return r.rights;
    return none_;
}

std::shared_ptr<const Rights> AccessPolicy::forPeer(uint32_t) const { return hasNetworks_ ? none_ : nullptr; }

uint8_t checkRequest(const Rights *rights, uint8_t, std::span<const uint8_t>, bool) {
    return rights ? kIllegalFunction : 0;
}

}  // namespace gw
