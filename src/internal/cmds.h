// Command-table helpers shared by the master engine and response handling.
#ifndef MBSERIAL_INTERNAL_CMDS_H
#define MBSERIAL_INTERNAL_CMDS_H

#include "internal/floatrule.h"
#include "mbserial.h"

#include <cstdint>

namespace mbs {

// Under the float rule each item of a register command is a 32-bit value of
// two consecutive database registers.
inline bool cmdFloatRule(const MBPort &port, const MBCmd &cmd) {
    return floatItems(port.floatFlag, port.floatStart, cmd.slaveAddr);
}

// Database registers covered by a register command's block.
inline int cmdRegisterSpan(const MBPort &port, const MBCmd &cmd) {
    return cmdFloatRule(port, cmd) ? 2 * cmd.count : cmd.count;
}

}  // namespace mbs

// Nonzero when the on-change block of cmd changed since it was last examined.
// Every element of the block is examined, so each change is recorded once.
int check_changed(MBPort *port, MBCmd *cmd);

#endif
