#include "ports/reassert.hpp"

namespace gw {

int reassertWrites(MBPort &p, int node, const Quality &quality, size_t i) {
    int n = 0;
    for (int s = 0; s < p.cmdCount && s < MB_MAX_CMDS; ++s) {
        const MBCmd &c = p.cmds[s];
        if (c.enable != 2 || (c.node & 0xFF) != node || !quality.sent(i, s)) continue;
        // One element of the block changed makes the whole block go out.
        switch (c.func) {
        case 5:
        case 15:
            MBBitChangeLast(c.dbAddr);
            break;
        case 6:
        case 16:
            MBChangeLast(c.dbAddr);
            break;
        default:
            continue;
        }
        ++n;
    }
    return n;
}

}  // namespace gw
