// Master command table: parsing of command lines, the choice of the next
// due command, the command timers and the building of each request.
#include "internal/cmds.h"
#include "internal/swap.h"
#include "mbserial.h"
#include "vornutil.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

namespace {

using mbs::cmdFloatRule;
using mbs::cmdRegisterSpan;

constexpr int kDataBlock = 300;

constexpr int16_t kErrShortLine = MB_CMD_SHORT_LINE;
constexpr int16_t kErrEnable = MB_CMD_BAD_ENABLE;
constexpr int16_t kErrDbAddr = MB_CMD_BAD_DBADDR;
constexpr int16_t kErrNode = MB_CMD_BAD_NODE;
constexpr int16_t kErrCount = MB_CMD_BAD_COUNT;
constexpr int16_t kErrFunction = MB_CMD_BAD_FUNCTION;
constexpr int16_t kErrSwap = MB_CMD_BAD_SWAP;

enum class FnClass { None, Register, Bit, Byte };

constexpr FnClass fnClass(unsigned func) {
    switch (func) {
    case 3:
    case 4:
    case 6:
    case 16:
        return FnClass::Register;
    case 1:
    case 2:
    case 5:
    case 15:
        return FnClass::Bit;
    case 7:
        return FnClass::Byte;
    default:
        return FnClass::None;
    }
}

constexpr bool isRead(unsigned func) { return func <= 4 || func == 7; }

bool validSlot(int slot) { return slot >= 0 && slot < MB_MAX_CMDS; }

int activeSlots(const MBPort &p) { return std::clamp<int>(p.cmdCount, 0, MB_MAX_CMDS); }

bool dbAddrAccepted(FnClass cls, unsigned dbAddr) {
    const unsigned regs = MB_GetMax();
    switch (cls) {
    case FnClass::Register:
        return dbAddr < regs;
    // The bit position is added to the register number on purpose: the test
    // is stricter than the register alone for bits in the last 15 registers.
    case FnClass::Bit:
        return dbAddr % 16 + dbAddr / 16 < regs;
    case FnClass::Byte:
        return dbAddr / 2 < regs;
    case FnClass::None:
        return false;
    }
    return false;
}

// Walks the fields of one command line with the platform's field reader.
class FieldCursor {
public:
    explicit FieldCursor(const char *line) : at_(line) {
        while (*at_ == ' ' || (*at_ >= '\t' && *at_ <= '\r')) ++at_;
    }
    uint16_t value() const { return static_cast<uint16_t>(Record_getval(at_)); }
    bool next() {
        const char *n = skiptonext(at_);
        if (n == nullptr) return false;
        at_ = n;
        return true;
    }

private:
    const char *at_;
};

int16_t parseInto(MBPort &port, MBCmd &c, int slot, const char *line) {
    FieldCursor f(line);
    c.enable = f.value();
    if (!f.next()) return kErrShortLine;
    if (c.enable > 3) return kErrEnable;
    c.dbAddr = f.value();
    if (!f.next()) return kErrShortLine;
    c.pollInterval = f.value();
    if (!f.next()) return kErrShortLine;
    c.count = f.value();
    if (!f.next()) return kErrShortLine;
    if (c.count == 0) return kErrCount;
    c.swapCode = f.value();
    if (!f.next()) return kErrShortLine;
    if (c.swapCode > 3) return kErrSwap;
    c.node = f.value();
    if (!f.next()) return kErrShortLine;
    if (c.node > 255) return kErrNode;
    c.func = f.value();
    if (!f.next()) return kErrShortLine;
    if (c.func > 16) return kErrFunction;

    const FnClass cls = fnClass(c.func);
    if (cls == FnClass::None) return kErrFunction;
    if (cls == FnClass::Byte) {
        c.count = 1;
        c.swapCode = 0;
    }
    if (!dbAddrAccepted(cls, c.dbAddr)) return kErrDbAddr;
    if (c.node == 0 && isRead(c.func)) return kErrNode;
    if (c.enable == 3 && c.func != 5 && c.func != 15) return kErrFunction;

    c.slaveAddr = c.func == 7 ? uint16_t{0} : f.value();
    c.pollTimer = 0;
    if (port.cmdControlReg >= 0) MB_SetWord((port.cmdControlReg + slot) & 0xFFFF, c.enable);
    return 0;
}

// Copies registers first.. of the live table in one hold of the lock, so
// that a block another process is writing is never taken half-written.
// The whole block must lie inside the database.
bool copyRegisters(unsigned first, std::span<uint16_t> dst) {
    return getMBiptr(static_cast<int>(first)) != nullptr &&
           MB_GetRegs(static_cast<int>(first), static_cast<int>(dst.size()),
                      reinterpret_cast<unsigned char *>(dst.data())) != nullptr;
}

// Register data go to the request builder low byte first, as the database
// holds them.
void storeRegisters(std::span<const uint16_t> regs, std::span<unsigned char> data) {
    for (std::size_t k = 0; k < regs.size(); ++k) {
        data[2 * k] = static_cast<unsigned char>(regs[k] & 0xFF);
        data[2 * k + 1] = static_cast<unsigned char>(regs[k] >> 8);
    }
}

bool isDue(MBPort &port, MBCmd &c) {
    switch (c.enable) {
    case 1:
        return c.pollTimer >= c.pollInterval;
    case 2:
    case 3:
        return check_changed(&port, &c) != 0;
    default:
        return false;
    }
}

bool prepareSingleCoil(MBPort &port, MBCmd &c, std::span<unsigned char> data) {
    data[0] = static_cast<unsigned char>(MB_GetBit(c.dbAddr));
    if (c.enable == 3) {
        MB_ClearBit(c.dbAddr);
        check_changed(&port, &c);
    }
    return true;
}

bool prepareCoils(MBPort &port, MBCmd &c, std::span<unsigned char> data) {
    // Bits outside the data block or past the database would be sent as
    // zeros the database never held; such a command is not sent.
    const unsigned bytes = (c.count + 7u) / 8u;
    if (bytes > data.size()) return false;
    if (static_cast<unsigned>(c.dbAddr) + c.count > 16u * MB_GetMax()) return false;
    std::fill(data.begin(), data.end(), 0);
    for (unsigned j = 0; j < c.count; ++j) {
        const int bit = static_cast<int>(c.dbAddr + j);
        const int v = MB_GetBit(bit);
        if (c.enable == 3) MB_ClearBit(bit);
        if (v != 0) data[j / 8] = static_cast<unsigned char>(data[j / 8] | 1u << (j % 8));
    }
    if (c.enable == 3) check_changed(&port, &c);
    return true;
}

bool prepareSingleRegister(const MBPort &port, const MBCmd &c, std::span<unsigned char> data) {
    // The group is dbAddr and dbAddr + 1. Swap codes 1 and 2, and the float
    // rule, send the second register: it must exist. Otherwise it is not
    // sent, and a missing one is taken as 0.
    const bool needsSecond = cmdFloatRule(port, c) || c.swapCode == 1 || c.swapCode == 2;
    std::array<uint16_t, 2> group{};
    const bool haveSecond = c.dbAddr + 1u < MB_GetMax();
    if (needsSecond && !haveSecond) return false;
    if (!copyRegisters(c.dbAddr, std::span(group).first(haveSecond ? 2 : 1))) return false;
    mbs::reorderPair(group[0], group[1], c.swapCode);
    storeRegisters(group, data);
    return true;
}

bool prepareRegisters(const MBPort &port, const MBCmd &c, std::span<unsigned char> data) {
    const auto regs = static_cast<std::size_t>(cmdRegisterSpan(port, c));
    if (getMBiptr(c.dbAddr) == nullptr) return false;
    if (2 * regs > data.size()) return false;
    std::array<uint16_t, kDataBlock / 2> block{};
    const std::span<uint16_t> used = std::span(block).first(regs);
    // A block that runs past the database is not sent at all: sending it
    // short or padded would write registers in the slave it never meant.
    if (!copyRegisters(c.dbAddr, used)) return false;
    mbs::reorderRegisters(used, c.swapCode);
    storeRegisters(used, data);
    return true;
}

bool prepareData(MBPort &port, MBCmd &c, std::span<unsigned char> data) {
    switch (c.func) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 7:
        return true;
    case 5:
        return prepareSingleCoil(port, c, data);
    case 6:
        return prepareSingleRegister(port, c, data);
    case 15:
        return prepareCoils(port, c, data);
    case 16:
        return prepareRegisters(port, c, data);
    default:
        return false;
    }
}

}  // namespace

int check_changed(MBPort *port, MBCmd *cmd) {
    if (port == nullptr || cmd == nullptr) return 0;
    if (cmd->enable != 2 && cmd->enable != 3) return 0;
    const int n = cmdRegisterSpan(*port, *cmd);
    int changed = 0;
    switch (cmd->func) {
    case 5:
        return MBBitChanged(cmd->dbAddr);
    case 6:
    case 16:
        for (int j = 0; j < n; ++j) changed |= MBChanged((cmd->dbAddr + j) & 0xFFFF);
        return changed;
    case 15:
        for (int j = 0; j < n; ++j) changed |= MBBitChanged(cmd->dbAddr + j);
        return changed;
    default:
        return 0;
    }
}

extern "C" MBS_API int MBP_AddCommand(MBPort *port, int slot, const char *line) {
    if (port == nullptr || !validSlot(slot)) return -1;
    MBCmd &c = port->cmds[slot];
    c = MBCmd{};
    const int16_t code = line == nullptr ? int16_t{kErrShortLine} : parseInto(*port, c, slot, line);
    if (code == 0) return 0;
    c.enable = 0;
    port->cmdErrList[slot] = static_cast<uint16_t>(code);
    return -1;
}

extern "C" MBS_API void MBP_EmptyCommands(MBPort *port) {
    if (port == nullptr) return;
    port->cmdCount = 0;
    std::fill(std::begin(port->cmds), std::end(port->cmds), MBCmd{});
}

extern "C" MBS_API int MBP_NextCommand(MBPort *port, int cur) {
    if (port == nullptr) return 0;
    const int n = activeSlots(*port);
    for (int i = std::clamp(cur, -1, n) + 1; i < n; ++i)
        if (port->cmds[i].enable != 0) return i;
    return 0;
}

extern "C" MBS_API void MBP_BumpCmdTimers(MBPort *ports, int number) {
    if (ports == nullptr) return;
    for (int k = 0; k < number; ++k) {
        MBPort &p = ports[k];
        const int n = activeSlots(p);
        for (int j = 0; j < n; ++j) {
            MBCmd &c = p.cmds[j];
            c.pollTimer = static_cast<int32_t>((static_cast<uint32_t>(c.pollTimer) + 1u) & 0xFFFFu);
            if (p.cmdControlReg >= 0) c.enable = MB_GetWord((p.cmdControlReg + j) & 0xFFFF);
        }
    }
}

extern "C" MBS_API int MBP_BuildCommand(MBPort *port, unsigned char *out, int slot) {
    if (port == nullptr || out == nullptr || !validSlot(slot)) return 0;
    MBCmd &c = port->cmds[slot];
    if (!isDue(*port, c)) return 0;
    c.pollTimer = 0;

    std::array<unsigned char, kDataBlock> data{};
    if (!prepareData(*port, c, data)) return 0;
    if (MB_BuildModbusFunction(data.data(), c.node, c.func, c.slaveAddr, c.count, out, &port->cmdTxLength,
                               port->floatFlag, port->floatStart) != 0)
        return 0;
    return port->cmdTxLength;
}
