// Run dispatch and response handling of the port engines. The engines
// themselves are in mbdrvsn_slave.cpp and mbdrvsn_master.cpp.
#include "internal/cmds.h"
#include "internal/engine.h"
#include "internal/swap.h"
#include "mbserial.h"
#include "vornutil.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

namespace mbs::engine {

// A negative enableReg means the port has no gate. Otherwise the register is read anew on each
// call, so writing 0 to it stops the port at its next step; the master then returns to its reset
// state.
bool gateClosed(const MBPort &port) noexcept { return port.enableReg >= 0 && MB_GetWord(port.enableReg) == 0; }

void releaseRts(const MBPort &port) noexcept {
    if (rtsKeyed(port)) {
        spSetRTS(port.comPort, 0);
    }
}

void abandonTransmission(const MBPort &port) noexcept {
    spPurgeDataUnsent(port.comPort);
    releaseRts(port);
}

namespace {

// Without 'Y' the line is not even queried. With it, a failed query counts the same as a low CTS.
bool ctsAllows(const MBPort &p) noexcept {
    int cts = 0;
    return p.useCts != 'Y' || (spGetCTS(p.comPort, &cts) == 0 && cts == 1);
}

// CTS sampled once, then the transmit limit armed for the hand-over.
TxResult clearToSend(MBPort &p, const TxSteps &steps) noexcept {
    if (!ctsAllows(p)) {
        abandonTransmission(p);
        return TxResult::CtsLow;
    }
    p.comState = steps.put;
    p.timer = kTransmitLimit;
    return TxResult::Busy;
}

void handOver(MBPort &p, const TxSteps &steps, unsigned char *frame, int32_t length) noexcept {
    int n = length;
    spPutData(p.comPort, frame, &n, 0);
    p.comState = steps.drain;
}

// The frame has left the port: rtsOff, or done at once without keying.
TxResult drained(MBPort &p, const TxSteps &steps, int32_t elapsed) noexcept {
    int unsent = 0;
    spGetCountUnsent(p.comPort, &unsent);
    if (unsent > 0) {
        if (countDown(p.timer, elapsed)) {
            abandonTransmission(p);
            return TxResult::NotDrained;
        }
        return TxResult::Busy;
    }
    if (!rtsKeyed(p)) {
        return TxResult::Done;
    }
    p.comState = steps.rtsOff;
    p.timer = msToUs(p.rtsOff);
    return TxResult::Busy;
}

}  // namespace

TxResult transmitStep(MBPort &p, const TxSteps &steps, unsigned char *frame, int32_t length, int32_t elapsed) noexcept {
    const int32_t at = p.comState;
    if (at == steps.rtsUp) {
        if (!rtsKeyed(p)) {  // nothing to key or wait for: out in this step
            if (const TxResult r = clearToSend(p, steps); r != TxResult::Busy) {
                return r;
            }
            handOver(p, steps, frame, length);
            return drained(p, steps, 0);
        }
        spSetRTS(p.comPort, 1);
        p.comState = steps.rtsOn;
        p.timer = msToUs(p.rtsOn);
        return TxResult::Busy;
    }
    if (at == steps.rtsOn) {
        if (!countDown(p.timer, elapsed)) {
            return TxResult::Busy;
        }
        return clearToSend(p, steps);
    }
    if (at == steps.put) {
        handOver(p, steps, frame, length);
        return TxResult::Busy;
    }
    if (at == steps.drain) {
        return drained(p, steps, elapsed);
    }
    if (at == steps.rtsOff) {
        if (!countDown(p.timer, elapsed)) {
            return TxResult::Busy;
        }
        releaseRts(p);
        return TxResult::Done;
    }
    return TxResult::NotAStep;
}

}  // namespace mbs::engine

namespace {

// Address, function, byte count ahead of the data; CRC after it.
constexpr int kReadHeader = 3;
constexpr int kCrcSize = 2;

// The data of a read response that were both received and announced.
std::span<unsigned char> receivedData(MBPort &p) {
    // For a 9-byte frame, 9 - 3 - 2 leaves 4 data bytes; if the frame announces 200, still only 4
    // are used. A frame too short for header and CRC gives a negative number and thus an empty
    // span. The span points into the port's buffer, so it holds only until the next receive.
    const int32_t frame = std::min<int32_t>(p.cmdRxCount, int32_t{sizeof p.cmdRxBuffer});
    const int32_t carried = frame - kReadHeader - kCrcSize;
    const int32_t n = std::min<int32_t>(p.cmdRxBuffer[2], carried);
    if (n <= 0) {
        return {};
    }
    return {p.cmdRxBuffer + kReadHeader, static_cast<size_t>(n)};
}

// Keeps an address within 0 to 65535: one past 65535 continues at 0.
int wrap(int index) { return index & 0xFFFF; }

void storeBits(const MBCmd &c, std::span<const unsigned char> data) {
    // Bits come lowest first: bit 10 is bit 2 of byte 1. A command for 10 bits takes 10 of the 16
    // in two bytes and ignores the padding.
    const int bits = std::min<int>(c.count, static_cast<int>(data.size()) * 8);
    for (int i = 0; i < bits; ++i) {
        if ((data[static_cast<size_t>(i / 8)] >> (i % 8)) & 1) {
            MB_SetBit(wrap(c.dbAddr + i));
        } else {
            MB_ClearBit(wrap(c.dbAddr + i));
        }
    }
}

// The high byte comes first on the line: 0x12, 0x34 gives 0x1234. The caller makes sure that k + 1
// is still inside data.
uint16_t wordAt(std::span<const unsigned char> data, size_t k) {
    return static_cast<uint16_t>(data[k] << 8 | data[k + 1]);
}

// The received registers in host order, reordered by the command's swap code.
// Codes that exchange registers store them one by one; the others store the
// block in one piece.
void storeRegisters(MBPort &p, const MBCmd &c) {
    const std::span<unsigned char> data = receivedData(p);
    // An odd last byte is dropped. The byte count is a single byte, so there are never more than
    // 127 registers.
    const int regs = std::min(static_cast<int>(data.size() / 2), mbs::cmdRegisterSpan(p, c));
    if (regs <= 0) {
        return;
    }
    std::array<uint16_t, MB_PORT_BUFFER / 2> block{};
    const std::span<uint16_t> values = std::span(block).first(static_cast<size_t>(regs));
    for (size_t j = 0; j < values.size(); ++j) {
        values[j] = wordAt(data, 2 * j);
    }
    mbs::reorderRegisters(values, c.swapCode);
    if (c.swapCode == 1 || c.swapCode == 2) {
        for (int j = 0; j < regs; ++j) {
            MB_SetWord(wrap(c.dbAddr + j), values[static_cast<size_t>(j)]);
        }
        return;
    }
    unsigned char bytes[sizeof block];
    std::memcpy(bytes, values.data(), values.size_bytes());
    MB_SetRegs(c.dbAddr, regs, bytes);
}

// The master reads a positive result as the length of a complete frame, a negative one as a
// receive error and 0 as not complete yet; a null argument therefore looks like a response still
// on its way.
int receiveResponse(MBPort *port, unsigned char *buffer, int32_t *count, int32_t *stage) {
    if (port == nullptr || buffer == nullptr || count == nullptr || stage == nullptr) {
        return 0;
    }
    if (port->protocol == 0) {
        return new_MB_ReceiveMB(port->comPort, buffer, count, &port->cmdRxExpected, stage, port->floatFlag,
                                port->floatStart);
    }
    return new_MB_ReceiveMBASCII(port->comPort, buffer, count, &port->cmdRxExpected, stage, &port->cmdRxFrameLength,
                                 port->floatFlag, port->floatStart);
}

}  // namespace

extern "C" MBS_API int new_MB_Get_Response(MBPort *port, unsigned char *buffer, int32_t *count, int32_t *stage) {
    return receiveResponse(port, buffer, count, stage);
}

// Stores only what the response carries and the command asked for: never
// bytes that were not received, never registers outside the command's block.
extern "C" MBS_API int MB_parse_response(MBPort *port) {
    // curCmd is a plain field of the port and this function is exported, so the index is tested
    // here too.
    if (port == nullptr || port->curCmd < 0 || port->curCmd >= MB_MAX_CMDS) {
        return 0;
    }
    MBPort &p = *port;
    const MBCmd &c = p.cmds[p.curCmd];
    switch (p.cmdRxBuffer[1]) {
    case 1:
    case 2:
        storeBits(c, receivedData(p));
        break;
    case 3:
    case 4:
        storeRegisters(p, c);
        break;
    case 7:
        // This answer has no byte count; its single data byte sits where the count would be, so
        // receivedData cannot be used. Five bytes are the whole frame: address, function, data and
        // CRC.
        if (p.cmdRxCount >= kReadHeader + kCrcSize) {
            MB_SetByte(c.dbAddr, p.cmdRxBuffer[2]);
        }
        break;
    default:  // write echoes and everything else carry no data to store
        break;
    }
    return 0;
}

extern "C" MBS_API void ModbusRun(MBPort *port, int32_t elapsed) {
    if (port == nullptr || port->enabled != 'Y') {
        return;
    }
    if (port->type != 0) {
        // A slave port runs whatever its cmdCount; a master without commands has nothing to poll
        // and is not stepped.
        mbscheck(port, elapsed);
    } else if (port->cmdCount > 0) {
        mbmcheck(port, elapsed);
    }
}

extern "C" MBS_API void ModbusRunRouted(MBPort *port, MBRoute *route, int32_t elapsed) {
    if (port == nullptr || port->enabled != 'Y') {
        return;
    }
    if (port->type != 0 || route == nullptr) {
        ModbusRun(port, elapsed);
    } else {
        // cmdCount is not tested on this path, because a master with an empty command table can
        // still carry routed requests.
        mbs::engine::masterStep(*port, route, elapsed);
    }
}
