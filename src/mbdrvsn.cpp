// Run dispatch and response handling of the port engines. The engines
// themselves are in mbdrvsn_slave.cpp and mbdrvsn_master.cpp.
#include "internal/engine.h"
#include "mbserial.h"
#include "vornutil.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace mbs::engine {

bool gateClosed(const MBPort &port) noexcept {
    return port.enableReg >= 0 && MB_GetWord(port.enableReg) == 0;
}

void abandonTransmission(const MBPort &port) noexcept {
    spPurgeDataUnsent(port.comPort);
    spSetRTS(port.comPort, 0);
}

} // namespace mbs::engine

namespace {

// Address, function, byte count ahead of the data; CRC after it.
constexpr int kReadHeader = 3;
constexpr int kCrcSize = 2;

// The data of a read response that were both received and announced.
std::span<unsigned char> receivedData(MBPort &p) {
    const int32_t frame = std::min<int32_t>(p.cmdRxCount, int32_t{sizeof p.cmdRxBuffer});
    const int32_t carried = frame - kReadHeader - kCrcSize;
    const int32_t n = std::min<int32_t>(p.cmdRxBuffer[2], carried);
    if (n <= 0) {
        return {};
    }
    return {p.cmdRxBuffer + kReadHeader, static_cast<size_t>(n)};
}

// Registers of the command's block in the database: two per item for a
// command under the float rule.
int blockRegisters(const MBPort &p, const MBCmd &c) {
    const bool floats = p.floatFlag != 'N' && int{c.slaveAddr} >= int{p.floatStart};
    return floats ? 2 * int{c.count} : int{c.count};
}

int wrap(int index) { return index & 0xFFFF; }

void storeBits(const MBCmd &c, std::span<const unsigned char> data) {
    const int bits = std::min<int>(c.count, static_cast<int>(data.size()) * 8);
    for (int i = 0; i < bits; ++i) {
        if ((data[static_cast<size_t>(i / 8)] >> (i % 8)) & 1) {
            MB_SetBit(wrap(c.dbAddr + i));
        } else {
            MB_ClearBit(wrap(c.dbAddr + i));
        }
    }
}

uint16_t wordAt(std::span<const unsigned char> data, size_t k) {
    return static_cast<uint16_t>(data[k] << 8 | data[k + 1]);
}

uint16_t byteSwapped(uint16_t v) { return static_cast<uint16_t>(v << 8 | v >> 8); }

// Swap codes 0 and 3: the registers are laid out in host order in place and
// stored as one block.
void storeBlock(const MBCmd &c, std::span<unsigned char> data, int regs, bool swapBytes) {
    for (int j = 0; j < regs; ++j) {
        uint16_t v = wordAt(data, static_cast<size_t>(2 * j));
        if (swapBytes) {
            v = byteSwapped(v);
        }
        std::memcpy(data.data() + 2 * j, &v, sizeof v);
    }
    MB_SetRegs(c.dbAddr, regs, data.data());
}

// Swap codes 1 and 2: pairs of registers exchanged (code 2 also exchanges the
// bytes of each). A last register without a partner is stored by itself, its
// bytes exchanged under code 2, so nothing is read past the data received.
void storePairs(const MBCmd &c, std::span<const unsigned char> data, int regs,
                bool swapBytes) {
    auto put = [&](int j, uint16_t v) {
        MB_SetWord(wrap(c.dbAddr + j), swapBytes ? byteSwapped(v) : v);
    };
    int j = 0;
    for (; j + 1 < regs; j += 2) {
        const uint16_t a = wordAt(data, static_cast<size_t>(2 * j));
        const uint16_t b = wordAt(data, static_cast<size_t>(2 * j + 2));
        put(j, b);
        put(j + 1, a);
    }
    if (j < regs) {
        put(j, wordAt(data, static_cast<size_t>(2 * j)));
    }
}

void storeRegisters(MBPort &p, const MBCmd &c) {
    const std::span<unsigned char> data = receivedData(p);
    const int regs = std::min(static_cast<int>(data.size() / 2), blockRegisters(p, c));
    if (regs <= 0) {
        return;
    }
    switch (c.swapCode) {
    case 1: storePairs(c, data, regs, false); break;
    case 2: storePairs(c, data, regs, true); break;
    case 3: storeBlock(c, data, regs, true); break;
    default: storeBlock(c, data, regs, false); break;
    }
}

int receiveResponse(MBPort *port, unsigned char *buffer, int32_t *count, int32_t *stage) {
    if (port == nullptr || buffer == nullptr || count == nullptr || stage == nullptr) {
        return 0;
    }
    if (port->protocol == 0) {
        return new_MB_ReceiveMB(port->comPort, buffer, count, &port->cmdRxExpected, stage,
                                port->floatFlag, port->floatStart);
    }
    return new_MB_ReceiveMBASCII(port->comPort, buffer, count, &port->cmdRxExpected, stage,
                                 &port->cmdRxFrameLength, port->floatFlag,
                                 port->floatStart);
}

} // namespace

extern "C" MBS_API int new_MB_Get_Response(MBPort *port, unsigned char *buffer,
                                           int32_t *count, int32_t *stage) {
    return receiveResponse(port, buffer, count, stage);
}

// Stores only what the response carries and the command asked for: never
// bytes that were not received, never registers outside the command's block.
extern "C" MBS_API int MB_parse_response(MBPort *port) {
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
        if (p.cmdRxCount >= kReadHeader + kCrcSize) {
            MB_SetByte(c.dbAddr, p.cmdRxBuffer[2]);
        }
        break;
    default: // write echoes and everything else carry no data to store
        break;
    }
    return 0;
}

extern "C" MBS_API void ModbusRun(MBPort *port, int32_t elapsed) {
    if (port == nullptr || port->enabled != 'Y') {
        return;
    }
    if (port->type != 0) {
        mbscheck(port, elapsed);
    } else if (port->cmdCount > 0) {
        mbmcheck(port, elapsed);
    }
}
