// The internal slave server: executes one request against the register
// database and composes the normal or exception response.
#include <array>
#include <cstring>
#include <mutex>

#include "internal/frame.h"
#include "internal/mbcomm.h"
#include "internal/mbdata.h"
#include "mbserial.h"
#include "vornutil.h"

using namespace mbs;
using namespace mbs::comm;

extern "C" {
MBS_API MBTcpCmd mbtcpCmd = {};
}

namespace {

constexpr int kMinLength = 6;
constexpr int kMaxLength = 560;
constexpr int kMaxRegs = 125;
constexpr int kMaxBits = 2000;
constexpr int kLastReg = 9999;           // a block must end at or below it
constexpr int kLastRegExtended = 11999;  // reads of 3/99 with the extended range flag
constexpr int kPassThroughReg = 11000;
constexpr int kPassThroughKind = 3;

// The pass-through block is one for every port and TCP worker: one request
// fills it and is handed over at a time.
std::mutex g_passThrough;

enum Exception : uint8_t {
    kNone = 0,
    kIllegalFunction = 1,
    kIllegalAddress = 2,
    kIllegalValue = 3,
    kNoDatabase = 4,     // server device failure: there is no table to serve
    kDeviceFailure = 7,  // the pass-through service refused the frame
};

struct Ctx {
    FrameReader rq;       // the whole request as handed in
    std::size_t payload;  // bytes before the CRC (all of them over TCP)
    FrameWriter &out;     // response body, without CRC
    const ServerConfig &cfg;
};

// Database location of a holding-register block and the number of registers
// it spans: a block in the float range is one of 32-bit values.
struct Block {
    uint16_t loc;
    int regs;
};

Block holdingBlock(const ServerConfig &cfg, uint16_t start, uint16_t qty) {
    if (cfg.floatFlag == 'Y' && static_cast<int16_t>(start) >= cfg.floatStart)
        return {static_cast<uint16_t>(cfg.floatOffset + 2 * (start - cfg.floatStart)), 2 * qty};
    return {static_cast<uint16_t>(start + cfg.holdingOffset), qty};
}

bool blockFits(Block b, int last) { return b.regs <= kMaxRegs && b.loc <= last && b.loc + b.regs <= last; }

// Every register or bit a request names must lie in the database: an item
// past a small table is an illegal address, never a value of 0 read or a
// write acknowledged and dropped. With no table open nothing can be served,
// which is the server's failure and not the address's.
uint8_t registersIn(Block b) {
    const int regs = MB_GetMax();
    if (regs == 0) return kNoDatabase;
    return b.loc + b.regs <= regs ? kNone : kIllegalAddress;
}

// Bit numbers are 16-bit and wrap at 65536; a table of 4096 registers or
// more holds every one of them.
uint8_t bitsIn(uint16_t loc, int qty) {
    const long bits = 16L * MB_GetMax();
    if (bits == 0) return kNoDatabase;
    return bits >= 65536 || loc + qty <= bits ? kNone : kIllegalAddress;
}

// A register block checked against its limit and the table.
uint8_t blockIn(Block b, int last) {
    if (!blockFits(b, last)) return kIllegalAddress;
    return registersIn(b);
}

// Data that a request carries past its fixed header must all be in the frame:
// taking it from beyond would serve bytes left there by an earlier request.
bool present(const Ctx &c, std::size_t off, std::size_t n) { return off <= c.payload && n <= c.payload - off; }

void header(Ctx &c) { c.out.u8(c.rq.u8(0)).u8(c.rq.u8(1)); }

void echo(Ctx &c, std::size_t n) { c.out.bytes(c.rq.sub(0, n)); }

// Callers have checked the block against the table, so it is copied with
// one hold of the lock; a copy that fails all the same (the table closed
// meanwhile) is reported, not answered with zeros.
uint8_t readRegisters(Ctx &c, Block b) {
    std::array<uint16_t, kMaxRegs> block;
    if (b.regs > 0 && MB_GetRegs(b.loc, b.regs, reinterpret_cast<unsigned char *>(block.data())) == nullptr)
        return kNoDatabase;
    header(c);
    c.out.u8(static_cast<uint8_t>(2 * b.regs));
    uint8_t *p = c.out.reserve(2 * static_cast<std::size_t>(b.regs));
    if (!p) return kNone;  // no room: the writer is marked bad
    for (int i = 0; i < b.regs; ++i, p += 2) {
        uint16_t v = block[static_cast<std::size_t>(i)];
        p[0] = static_cast<uint8_t>(v >> 8);
        p[1] = static_cast<uint8_t>(v);
    }
    return kNone;
}

// Callers have checked the block against the table and that the data lie
// inside the request.
uint8_t writeRegisters(Ctx &c, Block b, std::size_t dataAt) {
    std::span<const uint8_t> d = c.rq.sub(dataAt, 2 * static_cast<std::size_t>(b.regs));
    const int n = static_cast<int>(d.size() / 2);
    std::array<uint16_t, kMaxRegs> block;
    for (int i = 0; i < n; ++i)
        block[static_cast<std::size_t>(i)] =
            static_cast<uint16_t>(d[2 * static_cast<std::size_t>(i)] << 8 | d[2 * static_cast<std::size_t>(i) + 1]);
    if (n > 0 && MB_SetRegs(b.loc, n, reinterpret_cast<const unsigned char *>(block.data())) != 0) return kNoDatabase;
    return kNone;
}

// Bits that do not wrap at bit 65535 are taken from one copy of the
// registers holding them; true when done.
bool readBitsInTable(uint16_t loc, int qty, uint8_t *data) {
    constexpr int kSpan = kMaxBits / 16 + 2;
    const int first = loc >> 4, last = (loc + qty - 1) >> 4;
    if (loc + qty > 65536 || last - first + 1 > kSpan) return false;
    std::array<uint16_t, kSpan + 1> regs{};
    if (MB_GetRegs(first, last - first + 1, reinterpret_cast<unsigned char *>(regs.data())) == nullptr) return false;
    // Eight items at a time: data byte j holds bits loc + 8j on, which lie
    // in the 32-bit window of two neighbouring registers (the spare last
    // entry is 0 and is never the table's).
    const int bytes = (qty + 7) / 8;
    for (int j = 0; j < bytes; ++j) {
        const int rel = (loc & 15) + 8 * j;
        const auto k = static_cast<std::size_t>(rel >> 4);
        const uint32_t window = regs[k] | static_cast<uint32_t>(regs[k + 1]) << 16;
        data[j] = static_cast<uint8_t>(window >> (rel & 15));
    }
    if (qty % 8) data[bytes - 1] = static_cast<uint8_t>(data[bytes - 1] & ((1u << (qty % 8)) - 1));
    return true;
}

uint8_t readBits(Ctx &c, int16_t offset) {
    uint16_t start = c.rq.be16(2), qty = c.rq.be16(4);
    if (qty > kMaxBits) return kIllegalAddress;
    auto loc = static_cast<uint16_t>(start + 16 * offset);
    if (uint8_t e = bitsIn(loc, qty)) return e;
    header(c);
    std::size_t n = (qty + 7u) / 8u;
    c.out.u8(static_cast<uint8_t>(n));
    uint8_t *data = c.out.reserve(n);
    if (!data || qty == 0) return kNone;  // no room: the writer is marked bad
    if (readBitsInTable(loc, qty, data)) return kNone;
    std::memset(data, 0, n);
    for (int i = 0; i < qty; ++i)
        if (MB_GetBit(static_cast<uint16_t>(loc + i)))
            data[i / 8] = static_cast<uint8_t>(data[i / 8] | (1u << (i % 8)));
    return kNone;
}

uint8_t fnReadCoils(Ctx &c) { return readBits(c, c.cfg.outputOffset); }
uint8_t fnReadInputs(Ctx &c) { return readBits(c, c.cfg.bitInOffset); }

uint8_t fnReadHolding(Ctx &c) {
    Block b = holdingBlock(c.cfg, c.rq.be16(2), c.rq.be16(4));
    if (uint8_t e = blockIn(b, mbtcpCmd.extendedRange ? kLastRegExtended : kLastReg)) return e;
    return readRegisters(c, b);
}

uint8_t fnReadInputRegs(Ctx &c) {
    Block b{static_cast<uint16_t>(c.rq.be16(2) + c.cfg.wordInOffset), c.rq.be16(4)};
    if (uint8_t e = blockIn(b, kLastReg)) return e;
    return readRegisters(c, b);
}

uint8_t fnWriteCoil(Ctx &c) {
    uint16_t value = c.rq.be16(4);
    if (value != 0xFF00 && value != 0x0000) return kIllegalValue;
    auto bit = static_cast<uint16_t>(c.rq.be16(2) + 16 * c.cfg.outputOffset);
    if (uint8_t e = bitsIn(bit, 1)) return e;
    if ((value ? MB_SetBit(bit) : MB_ClearBit(bit)) != 0) return kNoDatabase;
    echo(c, 6);
    return kNone;
}

// A single register: the limit applies to where it starts, and in the float
// range it is one 32-bit value of two registers.
uint8_t singleRegister(Block b) {
    if (b.loc > kLastReg) return kIllegalAddress;
    return registersIn(b);
}

uint8_t fnWriteRegister(Ctx &c) {
    Block b = holdingBlock(c.cfg, c.rq.be16(2), 1);
    if (uint8_t e = singleRegister(b)) return e;
    bool wide = b.regs == 2;
    if (wide && !present(c, 6, 2)) return kIllegalValue;
    if (uint8_t e = writeRegisters(c, b, 4)) return e;
    echo(c, wide ? 8 : 6);
    return kNone;
}

uint8_t fnDiagnostics(Ctx &c) {
    echo(c, c.payload);
    return kNone;
}

uint8_t fnWriteCoils(Ctx &c) {
    uint16_t start = c.rq.be16(2), qty = c.rq.be16(4);
    if (qty > kMaxBits) return kIllegalAddress;
    if (!present(c, 7, (qty + 7u) / 8u)) return kIllegalValue;
    auto loc = static_cast<uint16_t>(start + 16 * c.cfg.outputOffset);
    if (uint8_t e = bitsIn(loc, qty)) return e;
    for (int i = 0; i < qty; ++i) {
        auto bit = static_cast<uint16_t>(loc + i);
        (c.rq.u8(7 + static_cast<std::size_t>(i / 8)) >> (i % 8)) & 1 ? MB_SetBit(bit) : MB_ClearBit(bit);
    }
    echo(c, 6);
    return kNone;
}

// Writes to the pass-through register go to the device's pass-through
// service instead of the database; it sees the frame only during the call.
uint8_t passThrough(Ctx &c) {
    const std::lock_guard<std::mutex> hold(g_passThrough);
    mbtcpCmd.value = c.rq.has(8) ? c.rq.be16(7) : 0;
    mbtcpCmd.u.frame = const_cast<unsigned char *>(c.rq.bytes().data());
    int refused = SchedulePT(kPassThroughKind, &mbtcpCmd);
    mbtcpCmd.u.frame = nullptr;
    if (refused) return kDeviceFailure;
    echo(c, 6);
    return kNone;
}

uint8_t fnWriteRegisters(Ctx &c) {
    Block b = holdingBlock(c.cfg, c.rq.be16(2), c.rq.be16(4));
    if (b.regs > kMaxRegs) return kIllegalAddress;
    // The pass-through register is no database register, whatever the table's size.
    const bool pass = b.loc == kPassThroughReg;
    if (!pass)
        if (uint8_t e = blockIn(b, kLastReg)) return e;
    if (!present(c, 7, 2 * static_cast<std::size_t>(b.regs))) return kIllegalValue;
    if (pass) return passThrough(c);
    if (uint8_t e = writeRegisters(c, b, 7)) return e;
    echo(c, 6);
    return kNone;
}

// The register is mapped as function 6 maps it. In the float range a
// register is half of a 32-bit value, and a 16-bit mask has no single
// meaning there, so such a request is refused as an illegal address.
uint8_t fnMaskWrite(Ctx &c) {
    Block b = holdingBlock(c.cfg, c.rq.be16(2), 1);
    if (b.regs != 1) return kIllegalAddress;
    if (uint8_t e = singleRegister(b)) return e;
    if (!present(c, 6, 2)) return kIllegalValue;
    if (db::maskWord(b.loc, c.rq.be16(4), c.rq.be16(6)) != 0) return kNoDatabase;
    echo(c, 8);
    return kNone;
}

// Both blocks are checked before anything is written: a request refused is
// a request without effect.
uint8_t fnReadWrite(Ctx &c) {
    if (!present(c, 6, 5)) return kIllegalValue;
    Block w = holdingBlock(c.cfg, c.rq.be16(6), c.rq.be16(8));
    Block r = holdingBlock(c.cfg, c.rq.be16(2), c.rq.be16(4));
    if (uint8_t e = blockIn(w, kLastReg)) return e;
    if (uint8_t e = blockIn(r, kLastReg)) return e;
    if (!present(c, 11, 2 * static_cast<std::size_t>(w.regs))) return kIllegalValue;
    if (uint8_t e = writeRegisters(c, w, 11)) return e;
    return readRegisters(c, r);
}

using Handler = uint8_t (*)(Ctx &);

constexpr std::array<Handler, 256> makeDispatch() {
    std::array<Handler, 256> t{};
    t[1] = fnReadCoils;
    t[2] = fnReadInputs;
    t[3] = fnReadHolding;
    t[4] = fnReadInputRegs;
    t[5] = fnWriteCoil;
    t[6] = fnWriteRegister;
    t[8] = fnDiagnostics;
    t[15] = fnWriteCoils;
    t[16] = fnWriteRegisters;
    t[22] = fnMaskWrite;
    t[23] = fnReadWrite;
    t[99] = fnReadHolding;
    return t;
}

constexpr auto kDispatch = makeDispatch();

// Closes a composed body: the CRC on a serial link, the length either way.
int finish(FrameWriter &w, std::span<uint8_t> out, int32_t *outLen, Link link) {
    if (link == Link::Serial) w.le16(CRC16(out.data(), static_cast<int>(w.pos())));
    if (!w.ok()) {  // cannot happen with the limits above; never send a torn frame
        *outLen = 0;
        return 0;
    }
    *outLen = static_cast<int32_t>(w.pos());
    return 1;
}

}  // namespace

int mbs::comm::serve(const unsigned char *request, int32_t length, std::span<uint8_t> out, int32_t *outLen,
                     MBCounters *counters, const ServerConfig &cfg, Link link) {
    MBCounters scratch{};
    MBCounters &cnt = counters ? *counters : scratch;
    int32_t lenSink = 0;
    if (!outLen) outLen = &lenSink;
    ++cnt.requests;
    *outLen = 0;
    if (!request || length <= 1) return 0;

    std::size_t len = static_cast<std::size_t>(length);
    std::size_t crcLen = link == Link::Serial ? 2 : 0;
    FrameWriter w(out);
    Ctx c{FrameReader({request, len}), len > crcLen ? len - crcLen : 0, w, cfg};

    if (length < kMinLength || length > kMaxLength) {
        // Only a read of the exception status is this short.
        if (request[1] != 7) return 0;
        header(c);
        w.u8(static_cast<uint8_t>(MB_GetWord(0)));
        ++cnt.responses;
        return finish(w, out, outLen, link);
    }

    Handler h = kDispatch[request[1]];
    uint8_t exc = h ? h(c) : uint8_t{kIllegalFunction};
    if (exc == kNone) {
        ++cnt.responses;
        return finish(w, out, outLen, link);
    }
    ++cnt.errorsSent;
    if (exc == kIllegalFunction) ++cnt.errorsReceived;
    FrameWriter e(out);
    e.u8(request[0]).u8(static_cast<uint8_t>(0x80 | (request[1] & 0x7F))).u8(exc);
    return finish(e, out, outLen, link);
}

extern "C" {

MBS_API int MBInternalServer(unsigned char *request, int32_t length, unsigned char *response, int32_t *responseLength,
                             MBCounters *counters, char floatFlag, int16_t floatStart, int16_t floatOffset,
                             int16_t outputOffset, int16_t bitInOffset, int16_t wordInOffset, int16_t holdingOffset) {
    if (!response) {
        if (responseLength) *responseLength = 0;
        return 0;
    }
    ServerConfig cfg{floatFlag, floatStart, floatOffset, outputOffset, bitInOffset, wordInOffset, holdingOffset};
    return serve(request, length, {response, kServerOutSerial}, responseLength, counters, cfg, Link::Serial);
}

MBS_API int MB_BuildErrorResponse(unsigned int address, unsigned int function, unsigned int code,
                                  unsigned char *response, int32_t *responseLength) {
    if (!response) return 0;
    response[0] = static_cast<unsigned char>(address);
    response[1] = static_cast<unsigned char>(0x80 | (function & 0x7F));
    response[2] = static_cast<unsigned char>(code);
    MB_AddMBCRC(response, 3);
    if (responseLength) *responseLength = 5;
    return 0;
}

}  // extern "C"
