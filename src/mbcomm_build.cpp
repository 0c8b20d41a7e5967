// Master request builder: lays out one RTU request with its CRC.
#include <array>

#include "internal/floatrule.h"
#include "internal/frame.h"
#include "mbserial.h"
#include "vornutil.h"

using namespace mbs;

namespace {

enum class Shape : uint8_t {
    None,    // no such request
    Read,    // address, count
    Coil,    // address, FF 00 or 00 00
    Single,  // address, one register (two in float mode)
    Status,  // nothing after the function code
    Coils,   // address, count, byte count, packed bits
    Regs,    // address, count, byte count, registers
    Block,   // address, count, a fixed 128-byte block
};

constexpr std::array<Shape, 256> makeShapes() {
    std::array<Shape, 256> t{};
    for (int f : {1, 2, 3, 4, 65}) t[f] = Shape::Read;
    t[5] = Shape::Coil;
    t[6] = Shape::Single;
    t[7] = Shape::Status;
    t[15] = Shape::Coils;
    t[16] = Shape::Regs;
    t[66] = Shape::Block;
    return t;
}

constexpr auto kShapes = makeShapes();

constexpr int kBlockBytes = 128;
constexpr int kMaxCoilBytes = 255;  // the byte count field is one byte
constexpr int kMaxRegs = 125;
constexpr int kMaxFloats = 62;  // 4 * count must fit the byte count field

bool needsData(Shape s) {
    return s == Shape::Coil || s == Shape::Single || s == Shape::Coils || s == Shape::Regs || s == Shape::Block;
}

// Frame length without CRC, or 0 when count does not fit the frame's fields.
int bodyLength(Shape s, int32_t count, bool floatMode) {
    switch (s) {
    case Shape::Read:
    case Shape::Coil:
        return 6;
    case Shape::Single:
        return floatMode ? 8 : 6;
    case Shape::Status:
        return 2;
    case Shape::Coils: {
        if (count < 0 || (count + 7) / 8 > kMaxCoilBytes) return 0;
        return 7 + (count + 7) / 8;
    }
    case Shape::Regs: {
        if (count < 0 || count > (floatMode ? kMaxFloats : kMaxRegs)) return 0;
        return 7 + (floatMode ? 4 : 2) * count;
    }
    case Shape::Block:
        return 6 + kBlockBytes;
    case Shape::None:
        return 0;
    }
    return 0;
}

// The database holds registers low byte first; the wire wants them high first.
void putRegisters(FrameWriter &w, const unsigned char *data, int regs) {
    for (int k = 0; k < regs; ++k) w.u8(data[2 * k + 1]).u8(data[2 * k]);
}

}  // namespace

extern "C" MBS_API int MB_BuildModbusFunction(const unsigned char *data, unsigned int node, unsigned int function,
                                              unsigned int address, int32_t count, unsigned char *frame,
                                              int32_t *frameLength, char floatFlag, int16_t floatStart) {
    Shape shape = function < kShapes.size() ? kShapes[function] : Shape::None;
    if (shape == Shape::None || !frame || !frameLength || (needsData(shape) && !data)) return 1;
    bool floatMode = floatItems(floatFlag, floatStart, static_cast<uint16_t>(address));
    int body = bodyLength(shape, count, floatMode);
    if (body == 0) return 1;

    FrameWriter w({frame, static_cast<std::size_t>(body) + 2});
    w.u8(static_cast<uint8_t>(node)).u8(static_cast<uint8_t>(function));
    if (shape != Shape::Status) w.be16(static_cast<uint16_t>(address));
    switch (shape) {
    case Shape::Read:
        w.be16(static_cast<uint16_t>(count));
        break;
    case Shape::Coil:
        w.be16(data[0] ? 0xFF00 : 0x0000);
        break;
    case Shape::Single:
        putRegisters(w, data, floatMode ? 2 : 1);
        break;
    case Shape::Coils: {
        int n = (count + 7) / 8;
        w.be16(static_cast<uint16_t>(count)).u8(static_cast<uint8_t>(n)).bytes({data, static_cast<std::size_t>(n)});
        break;
    }
    case Shape::Regs: {
        int regs = floatMode ? 2 * count : count;
        w.be16(static_cast<uint16_t>(count)).u8(static_cast<uint8_t>(2 * regs));
        putRegisters(w, data, regs);
        break;
    }
    case Shape::Block:
        w.be16(static_cast<uint16_t>(count)).bytes({data, kBlockBytes});
        break;
    case Shape::Status:
    case Shape::None:
        break;
    }
    w.le16(CRC16(frame, static_cast<int>(w.pos())));
    *frameLength = static_cast<int32_t>(w.pos());
    return 0;
}
