// Setpoints written again: the on-change writes of a slave that answers
// after it was down (it may have restarted and lost them, or missed the
// write while it was away).
#pragma once

#include <cstddef>

#include "mbserial.h"
#include "state/quality.hpp"

namespace gw {

// Marks the database block of each of node's on-change writes (enable 2)
// changed, so that the engine sends it at its next visit; only a block the
// engine has sent before (port i, as quality knows it): a value nobody set
// is never written. Writes with reset (enable 3) are pulses, not setpoints:
// never sent again. Returns how many.
int reassertWrites(MBPort &p, int node, const Quality &quality, size_t i);

}  // namespace gw
