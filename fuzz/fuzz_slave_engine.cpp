// The slave engine stepped over a fake line: any config, any bytes in any
// bursts, CTS, a line that hangs up, an output that drains late. Every frame
// the port puts on the line is a sound answer from its own address.
#include "fuzz_support.h"

namespace {

constexpr int kPort = 0;

int digit(uint8_t c) { return c <= '9' ? (c & 0x0F) : ((c + 9) & 0x0F); }

void checkSent(const MBPort &p, const fake::Line &line) {
    const fake::Bytes &f = line.frames.back();
    const uint8_t own = static_cast<uint8_t>(p.slaveId);
    if (p.protocol == 0) {
        FUZZ_CHECK(fz::crcOk(f) && f.size() >= 5);
        FUZZ_CHECK(f[0] == own && own != 0);
    } else {
        FUZZ_CHECK(fz::asciiOk(f) && f.size() >= 11);
        FUZZ_CHECK((digit(f[1]) << 4 | digit(f[2])) == own && own != 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::openDb();
    MB_Zero();
    fz::resetLines();
    fz::Input in(data, size);
    const fz::ServerArgs a = fz::ServerArgs::read(in);
    fz::applyServerArgs(a);
    const uint8_t flags = in.u8();

    auto port = std::make_unique<MBPort>();
    MBPort &p = *port;
    MBP_InitConfig(&p);
    p.enabled = 'Y';
    p.type = 1;
    p.protocol = flags & 1;
    p.useCts = (flags & 2) ? 'Y' : 'N';
    p.slaveId = in.u8();
    p.enableReg = (flags & 4) ? 5 : int16_t{-1};
    p.minRespDelay = in.u8() % 4;
    p.rtsOn = in.u8() % 3;
    p.rtsOff = in.u8() % 3;
    p.floatFlag = a.floatFlag;
    p.floatStart = a.floatStart;
    p.floatOffset = a.floatOffset;
    p.outputOffset = a.outputOffset;
    p.bitInOffset = a.bitInOffset;
    p.wordInOffset = a.wordInOffset;
    p.holdingOffset = a.holdingOffset;
    p.func99Offset = a.func99Offset;
    if (MBP_OpenPort(&p, kPort) != 0) return 0;
    fake::Line &line = fake::line(kPort);
    line.cts = 1;
    if (flags & 8) {  // garbage left by a host: the first step must bring it back
        p.state = static_cast<int16_t>(in.u16());
        ModbusRun(&p, 0);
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
        if (p.enableReg >= 0) MB_SetWord(p.enableReg, (env & 0x1F) != 0x1F);
        if (b.noStep) continue;
        // 0x1F: a step of 6 s, past any transmit limit.
        const int32_t elapsed = (env & 0x1F) == 0x1F ? 6'000'000 : (env & 0x1F) * 200;
        for (int step = 0; step <= b.idleSteps; ++step) {
            const std::size_t sentBefore = line.sent.size();
            ModbusRun(&p, elapsed);
            FUZZ_CHECK(p.state == -1 || p.state == 0 || p.state == 1 || p.state == 2 || p.state == 2000);
            FUZZ_CHECK(p.rxCount >= 0 && p.rxCount <= MB_PORT_BUFFER);
            FUZZ_CHECK(p.txLength >= 0 && p.txLength <= MB_PORT_BUFFER);
            if (line.sent.size() != sentBefore) checkSent(p, line);
        }
    }
    return 0;
}
