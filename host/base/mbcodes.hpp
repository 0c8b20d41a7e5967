// The Modbus exception codes the host answers with itself: one home for
// the listeners that frame the answers and the access rules that choose them.
#pragma once

#include <cstdint>

namespace gw {

// Exception codes the host answers with itself.
constexpr uint8_t kIllegalFunction = 0x01;
constexpr uint8_t kIllegalValue = 0x03;
constexpr uint8_t kGatewayTargetFailed = 0x0B;

}  // namespace gw
