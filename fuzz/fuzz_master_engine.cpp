// The master engine over a fuzzed command table, answered by fuzzed bytes on
// a fake line; and MB_parse_response on any received frame, which may write
// only inside its command's block.
#include "fuzz_support.h"

namespace {

// Input bytes take one of two paths through the master engine. With bit 3 of flags set,
// parseDirect plants one command and one received frame, calls MB_parse_response once and compares
// the registers before and after. Otherwise a table of one to six commands is opened on the fake
// line, and ModbusRun is stepped through at most 64 bursts, each of which sets the line's
// condition first. After each step the receive count must be in range, and a newly sent frame must
// carry a good checksum.
constexpr int kPort = 3;
constexpr uint16_t kFuncs[] = {1, 2, 3, 4, 5, 6, 7, 15, 16};

// One byte steers several choices: bits 0-1 give enable, and the upper six pick the function. With
// sel 0x20 the index is 8, so func is 16; an index of 9 or more takes a raw byte instead. A 16-bit
// count needs bit 7, which puts the index at 32 or above, so it always comes with a raw function
// byte.
MBCmd readCmd(fz::Input &in) {
    MBCmd c{};
    const uint8_t sel = in.u8();
    c.enable = sel % 4;
    c.func = (sel >> 2) < 9 ? kFuncs[sel >> 2] : in.u8();
    c.dbAddr = in.u16();
    c.node = in.u8();
    c.slaveAddr = in.u16();
    c.count = (sel & 0x80) ? in.u16() : in.u8();
    c.swapCode = in.u8() % 5;
    c.pollInterval = in.u8() % 4;
    return c;
}

// Registers under the float rule count double, as the engine stores them.
int blockRegs(const MBPort &p, const MBCmd &c) {
    // With floatStart 7000 and count 10, a slaveAddr of 7000 gives 20 registers and 6999 gives 10.
    return p.floatFlag != 'N' && int{c.slaveAddr} >= int{p.floatStart} ? 2 * c.count : c.count;
}

void parseDirect(MBPort &p, fz::Input &in) {
    p.curCmd = static_cast<int16_t>(in.u8() % MB_MAX_CMDS);
    p.cmds[p.curCmd] = readCmd(in);
    // Read apart from the frame, so the count may be negative or disagree with the bytes copied
    // below.
    p.cmdRxCount = static_cast<int16_t>(in.u16());
    const auto frame = in.rest();
    std::memcpy(p.cmdRxBuffer, frame.data(), std::min(frame.size(), sizeof p.cmdRxBuffer));
    // Copied before the parse, so the checks use the block as configured, whatever the parse does
    // to the table.
    const MBCmd c = p.cmds[p.curCmd];

    const std::size_t regs = MB_GetMax();
    std::vector<uint16_t> before(getMBiptr(0), getMBiptr(0) + regs);
    MB_parse_response(&p);
    const uint16_t *after = getMBiptr(0);
    for (std::size_t r = 0; r < regs; ++r) {
        if (before[r] == after[r]) continue;
        // The frame's function byte picks the rule, not c.func, since the two can differ.
        switch (p.cmdRxBuffer[1]) {
        case 1:
        case 2:
            // Each changed bit is checked by its distance from dbAddr, modulo 65536. With dbAddr
            // 20 and count 5, bit 4 of register 1 is at distance 0 and passes, while bit 9 is at
            // distance 5 and fails.
            for (int bit = 0; bit < 16; ++bit)
                if (((before[r] ^ after[r]) >> bit) & 1) FUZZ_CHECK(((16 * r + bit - c.dbAddr) & 0xFFFF) < c.count);
            break;
        case 3:
        case 4:
            FUZZ_CHECK(((r - c.dbAddr) & 0xFFFF) < static_cast<std::size_t>(blockRegs(p, c)));
            break;
        case 7:
            // dbAddr counts bytes here, two to a register: 11 means register 5, the only one that
            // may change.
            FUZZ_CHECK(r == c.dbAddr / 2u);
            break;
        default:
            // A string literal is never null, so its negation is false and any change that gets
            // here fails with this text.
            FUZZ_CHECK(!"a write answer stored data");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::openDb();
    MB_Zero();
    fz::resetLines();
    fz::Input in(data, size);
    const uint8_t flags = in.u8();

    auto port = std::make_unique<MBPort>();
    MBPort &p = *port;
    MBP_InitConfig(&p);
    p.enabled = 'Y';
    p.type = 0;
    p.protocol = flags & 1;
    p.floatFlag = (flags & 2) ? 'Y' : 'N';
    p.floatStart = in.i16();
    p.retryCount = in.u8() % 4;
    p.respTimeout = in.u8() % 8;
    p.minCmdDelay = in.u8() % 3;
    p.errDelay = in.u8() % 4;
    p.rtsOn = p.rtsOff = 0;
    p.cmdControlReg = (flags & 4) ? 100 : int16_t{-1};
    p.useCts = (flags & 0x10) ? 'Y' : 'N';
    p.enableReg = (flags & 0x20) ? 5 : int16_t{-1};
    if (flags & 8) {
        parseDirect(p, in);
        return 0;
    }
    MBP_EmptyCommands(&p);
    const int n = 1 + in.u8() % 6;
    for (int i = 0; i < n; ++i) p.cmds[i] = readCmd(in);
    p.cmdCount = static_cast<int16_t>(n);
    fz::fillDb(in.take(in.u8()));
    if (MBP_OpenPort(&p, kPort) != 0) return 0;
    fake::Line &line = fake::line(kPort);
    line.cts = 1;
    // A host may hold the port (10000) or leave garbage in its state fields.
    static constexpr int16_t kStates[] = {-1, 0, 10000, 1234, 7};
    // Planted after the port opens. curCmd may be any 16-bit value, so unless the port is held,
    // the first step must bring it back inside the table.
    if (flags & 0x40) {
        p.state = kStates[in.u8() % 5];
        p.comState = in.u8() % 8;
        p.curCmd = in.i16();
    }

    for (int bursts = 0; bursts < 64 && !in.empty(); ++bursts) {
        const fz::Burst b = fz::Burst::read(in);
        const uint8_t env = in.u8();
        fake::arrive(kPort, fz::onLine(b, p.protocol != 0));
        line.overReport = b.overReport;
        line.shortRead = b.shortRead;
        line.hangup = env & 0x20;
        line.cts = !(env & 0x40);
        fz::drainLate(line, env);
        // The value 0x1E writes 0 and holds the port; other values write 1, so the long step of
        // 0x1F runs with the port enabled.
        if (p.enableReg >= 0) MB_SetWord(p.enableReg, (env & 0x1F) != 0x1E);
        // Comes before the noStep test, so the timers advance in bursts that do not step the
        // engine too.
        MBP_BumpCmdTimers(&p, 1);
        if (b.noStep) continue;
        // 0x1F: a step of 6 s, past any transmit limit.
        const int32_t elapsed = (env & 0x1F) == 0x1F ? 6'000'000 : (env & 0x1F) * 300;
        for (int step = 0; step <= b.idleSteps; ++step) {
            const std::size_t sentBefore = line.sent.size();
            ModbusRun(&p, elapsed);
            // A port held by its enable register is left as the host set it.
            const bool held = p.enableReg >= 0 && MB_GetWord(p.enableReg) == 0;
            FUZZ_CHECK(held || (p.curCmd >= 0 && p.curCmd < MB_MAX_CMDS));
            FUZZ_CHECK(p.cmdRxCount >= 0 && p.cmdRxCount <= MB_PORT_BUFFER);
            if (line.sent.size() != sentBefore) {
                const fake::Bytes &f = line.frames.back();
                FUZZ_CHECK(p.protocol == 0 ? fz::crcOk(f) : fz::asciiOk(f));
            }
        }
    }
    return 0;
}
