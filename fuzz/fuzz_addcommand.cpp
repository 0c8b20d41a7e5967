// MBP_AddCommand on any lines, then the table scheduled and built: every
// request built is a sound frame for its command.
#include "fuzz_support.h"

namespace {

// Turns the input into port settings, database contents and newline-separated command lines, and
// checks the result and the slot after each line. An accepted line must leave its fields in range;
// a refused one must leave the slot disabled, with an error code from -46 to -40. Three rounds
// then bump the timers, build each slot and ask for the next command.
bool validCode(int16_t code) { return code >= -46 && code <= -40; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::openDb(10000);
    fz::Input in(data, size);
    const uint8_t flags = in.u8();
    MBPort *port = new MBPort{};
    MBP_InitConfig(port);
    port->type = 0;
    port->floatFlag = (flags & 1) ? 'Y' : 'N';
    port->floatStart = in.i16();
    port->cmdControlReg = (flags & 2) ? static_cast<int16_t>(in.u16() % 10000) : int16_t{-1};
    fz::fillDb(in.take(in.u8()));
    MBP_EmptyCommands(port);

    int slots = 0;
    while (!in.empty() && slots < MB_MAX_CMDS + 2) {
        // One line up to its newline; the slot runs one past either end.
        const auto rest = in.rest();
        // n leaves the newline out while the input moves past it: "ab\ncd" gives n 2 and skips 3
        // bytes. A last line without a newline takes all that remains.
        const auto *nl = static_cast<const uint8_t *>(std::memchr(rest.data(), '\n', rest.size()));
        const std::size_t n = nl ? static_cast<std::size_t>(nl - rest.data()) : rest.size();
        in = fz::Input(rest.data() + (nl ? n + 1 : n), rest.size() - (nl ? n + 1 : n));
        auto line = fz::cString(rest.first(n));
        // The first line goes to slot -1, so cmds and cmdErrList may be read only after the range
        // check below.
        const int slot = slots - 1;
        ++slots;
        const int r = MBP_AddCommand(port, slot, line.get());
        if (slot < 0 || slot >= MB_MAX_CMDS) {
            FUZZ_CHECK(r == -1);
            continue;
        }
        const MBCmd &c = port->cmds[slot];
        if (r == 0) {
            FUZZ_CHECK(c.enable <= 3 && c.swapCode <= 3 && c.node <= 255 && c.count >= 1);
        } else {
            FUZZ_CHECK(r == -1 && c.enable == 0);
            FUZZ_CHECK(validCode(static_cast<int16_t>(port->cmdErrList[slot])));
        }
    }
    // Slot -1 is counted too: three lines go to slots -1, 0 and 1 but cmdCount becomes 3, so slot
    // 2 is built as MBP_EmptyCommands left it.
    port->cmdCount = static_cast<int16_t>(std::min(slots, MB_MAX_CMDS));

    auto out = std::make_unique<uint8_t[]>(264);
    for (int round = 0; round < 3; ++round) {
        MBP_BumpCmdTimers(port, 1);
        for (int slot = 0; slot < port->cmdCount; ++slot) {
            const int len = MBP_BuildCommand(port, out.get(), slot);
            FUZZ_CHECK(len >= 0 && len <= 264);
            if (len == 0) continue;
            const MBCmd &c = port->cmds[slot];
            FUZZ_CHECK(fz::crcOk({out.get(), static_cast<std::size_t>(len)}));
            FUZZ_CHECK(out[0] == (c.node & 0xFF) && out[1] == c.func);
        }
        const int next = MBP_NextCommand(port, round);
        FUZZ_CHECK(next >= 0 && (next == 0 || next < port->cmdCount));
    }
    delete port;
    return 0;
}
