// What every fuzz target shares: a cursor over the input, exact-size heap
// copies (so ASan sees any byte read past what was handed in), an oracle
// check that stops the run, and a process-local database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "fake_serial.h"
#include "mbserial.h"
#include "vornutil.h"

#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "%s:%d: oracle failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

namespace fz {

// Reads fixed fields from the front of the input; past its end every field is 0.
class Input {
public:
    Input(const uint8_t *data, std::size_t size) : p_(data), n_(size) {}

    std::size_t left() const { return n_ - at_; }
    bool empty() const { return at_ >= n_; }

    uint8_t u8() { return at_ < n_ ? p_[at_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    int16_t i16() { return static_cast<int16_t>(u16()); }
    int32_t i32() { return static_cast<int32_t>(u16() | static_cast<uint32_t>(u16()) << 16); }

    std::span<const uint8_t> take(std::size_t n) {
        if (n > left()) n = left();
        std::span<const uint8_t> s{p_ + at_, n};
        at_ += n;
        return s;
    }
    std::span<const uint8_t> rest() { return take(left()); }

private:
    const uint8_t *p_;
    std::size_t n_;
    std::size_t at_ = 0;
};

// A heap block of exactly `size` bytes holding `bytes` (zero-padded).
inline std::unique_ptr<uint8_t[]> heapCopy(std::span<const uint8_t> bytes, std::size_t size) {
    auto p = std::make_unique<uint8_t[]>(size ? size : 1);
    std::memcpy(p.get(), bytes.data(), bytes.size() < size ? bytes.size() : size);
    return p;
}

// Every fake line forgotten; calls on a closed port fail as on the real layer.
inline void resetLines() {
    fake::reset();
    fake::requireOpen(true);
}
inline std::size_t waiting(int port) { return fake::line(port).rx.size(); }

// A burst's last byte of env (0x80) makes the output drain late: three polls
// late, or never until purged when the step is the 6 s one (low bits 0x1F).
inline void drainLate(fake::Line &line, uint8_t env) {
    line.drainPolls = (env & 0x80) ? 3 : 0;
    line.neverDrains = (env & 0x9F) == 0x9F;
}

inline constexpr unsigned kDbRegs = 12000;

// A process-local database, opened once per process.
inline void openDb(unsigned regs = kDbRegs) {
    static bool open = false;
    if (open) return;
    useSharedMemory = 0;
    if (MB_Open(regs) != 0) std::abort();
    open = true;
}

// Fills the first `bytes.size()` bytes of the database (the rest zero).
inline void fillDb(std::span<const uint8_t> bytes) {
    MB_Zero();
    std::size_t n = bytes.size() < 2u * MB_GetMax() ? bytes.size() : 2u * MB_GetMax();
    if (n) MB_SetBuff(0, static_cast<int>(n), bytes.data());
}

// Bitwise Modbus CRC, independent of the library's.
inline uint16_t crc(std::span<const uint8_t> b) {
    uint16_t c = 0xFFFF;
    for (uint8_t x : b) {
        c ^= x;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
    }
    return c;
}

inline bool crcOk(std::span<const uint8_t> f) {
    if (f.size() < 2) return false;
    uint16_t c = crc(f.first(f.size() - 2));
    return f[f.size() - 2] == (c & 0xFF) && f[f.size() - 1] == (c >> 8);
}

inline void appendCrc(std::vector<uint8_t> &f) {
    uint16_t c = crc(f);
    f.push_back(static_cast<uint8_t>(c));
    f.push_back(static_cast<uint8_t>(c >> 8));
}

// ':' hex digits LRC CR LF for the bytes of an RTU frame without its CRC.
inline std::vector<uint8_t> asciiText(std::span<const uint8_t> body) {
    static const char *d = "0123456789ABCDEF";
    std::vector<uint8_t> t{':'};
    uint8_t sum = 0;
    auto put = [&](uint8_t v) {
        t.push_back(static_cast<uint8_t>(d[v >> 4]));
        t.push_back(static_cast<uint8_t>(d[v & 15]));
    };
    for (uint8_t b : body) {
        put(b);
        sum = static_cast<uint8_t>(sum + b);
    }
    put(static_cast<uint8_t>(-sum));
    t.push_back('\r');
    t.push_back('\n');
    return t;
}

inline int hexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// True when text is ':' uppercase digits with a right LRC, CR LF.
inline bool asciiOk(std::span<const uint8_t> t) {
    if (t.size() < 5 || t[0] != ':' || t[t.size() - 2] != '\r' || t[t.size() - 1] != '\n' || t.size() % 2 == 0)
        return false;
    uint8_t sum = 0;
    for (std::size_t i = 1; i + 2 < t.size(); i += 2) {
        int hi = hexValue(t[i]), lo = hexValue(t[i + 1]);
        if (hi < 0 || lo < 0) return false;
        sum = static_cast<uint8_t>(sum + (hi << 4 | lo));
    }
    return sum == 0;
}

// Holds the config bytes of a port's server in the order the calls take them.
struct ServerArgs {
    char floatFlag;
    int16_t floatStart, floatOffset, outputOffset, bitInOffset, wordInOffset, holdingOffset, func99Offset;
    uint8_t extendedRange;
    uint8_t ptRefuse;
    uint8_t nulls;  // also call with each pointer argument NULL

    static ServerArgs read(Input &in) {
        ServerArgs a{};
        uint8_t flags = in.u8();
        a.floatFlag = (flags & 1) ? 'Y' : 'N';
        a.extendedRange = (flags >> 1) & 1;
        a.ptRefuse = (flags >> 2) & 1;
        a.nulls = (flags >> 3) & 1;
        a.floatStart = in.i16();
        a.floatOffset = in.i16();
        a.outputOffset = in.i16();
        a.bitInOffset = in.i16();
        a.wordInOffset = in.i16();
        a.holdingOffset = in.i16();
        a.func99Offset = in.i16();
        return a;
    }
};
inline constexpr std::size_t kServerArgsSize = 15;

inline int ptAccept(int, void *) { return 0; }
inline int ptRefuse(int, void *) { return 1; }

inline void applyServerArgs(const ServerArgs &a) {
    mbtcpCmd = MBTcpCmd{};
    mbtcpCmd.extendedRange = a.extendedRange;
    SetPTHandler(a.ptRefuse ? ptRefuse : ptAccept);
}

// One input of a server target: a cleared database, the port's settings
// applied, the request as an exact-size heap copy and a response area of
// the size the entry point documents.
struct ServerCase {
    ServerArgs a;
    std::span<const uint8_t> frame;
    std::unique_ptr<uint8_t[]> req;
    std::unique_ptr<uint8_t[]> resp;
    int32_t len = -1;
    MBCounters cnt{};

    ServerCase(const uint8_t *data, std::size_t size, std::size_t respSize) {
        openDb();
        MB_Zero();
        Input in(data, size);
        a = ServerArgs::read(in);
        applyServerArgs(a);
        frame = in.rest();
        req = heapCopy(frame, frame.size());
        resp = std::make_unique<uint8_t[]>(respSize);
    }
};

}  // namespace fz

namespace fz {

// An RTU answer of the serial server: its CRC, its address, and the length
// its own fields imply.
inline void checkRtuAnswer(std::span<const uint8_t> req, const uint8_t *resp, int32_t len) {
    FUZZ_CHECK(len >= 5 && len <= 562);
    std::span<const uint8_t> a{resp, static_cast<std::size_t>(len)};
    FUZZ_CHECK(crcOk(a));
    FUZZ_CHECK(a[0] == req[0]);
    if (a[1] & 0x80) {
        FUZZ_CHECK(len == 5);
        FUZZ_CHECK(a[2] == 1 || a[2] == 2 || a[2] == 3 || a[2] == 7);
        FUZZ_CHECK((a[1] & 0x7F) == (req[1] & 0x7F));
        return;
    }
    FUZZ_CHECK(a[1] == req[1]);
    switch (a[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 23:
    case 99:
        FUZZ_CHECK(len == a[2] + 5);
        break;
    case 5:
    case 15:
    case 16:
        FUZZ_CHECK(len == 8);
        break;
    case 6:
        FUZZ_CHECK(len == 8 || len == 10);
        break;
    case 22:
        FUZZ_CHECK(len == 10);
        break;
    case 7:
        FUZZ_CHECK(len == 5);
        break;
    default:
        break;
    }
}

// One burst of the line, as the line-driven targets read it: a control byte,
// a length byte, then that many bytes.
struct Burst {
    bool seal;        // complete the bytes into a frame (CRC, or ASCII text)
    bool noStep;      // let the next burst arrive before the port looks
    bool overReport;  // the driver reports a byte more than waits
    bool shortRead;   // reads deliver a byte less than asked
    int idleSteps;    // further steps with nothing new, 0..15
    std::span<const uint8_t> bytes;

    static Burst read(Input &in) {
        uint8_t c = in.u8();
        Burst b{};
        b.seal = c & 1;
        b.noStep = c & 2;
        b.overReport = c & 4;
        b.shortRead = c & 8;
        b.idleSteps = c >> 4;
        b.bytes = in.take(in.u8());
        return b;
    }
};

// The bytes a burst puts on the line.
inline std::vector<uint8_t> onLine(const Burst &b, bool ascii) {
    if (!b.seal) return {b.bytes.begin(), b.bytes.end()};
    if (ascii) return asciiText(b.bytes);
    std::vector<uint8_t> f(b.bytes.begin(), b.bytes.end());
    appendCrc(f);
    return f;
}

}  // namespace fz

namespace fz {

// A NUL-terminated heap copy of exactly the text and its NUL.
inline std::unique_ptr<char[]> cString(std::span<const uint8_t> bytes) {
    auto p = std::make_unique<char[]>(bytes.size() + 1);
    std::memcpy(p.get(), bytes.data(), bytes.size());
    p[bytes.size()] = '\0';
    return p;
}

// The input's text as a read-only stream; NULL when empty.
struct MemFile {
    std::unique_ptr<char[]> text;
    FILE *f = nullptr;
    explicit MemFile(std::span<const uint8_t> bytes) : text(cString(bytes)) {
        if (!bytes.empty()) f = fmemopen(text.get(), bytes.size(), "r");
    }
    ~MemFile() {
        if (f) fclose(f);
    }
};

// A caller's text buffer of `size` bytes followed by a canary; every
// renderer must stay inside, NUL-terminate and return the text length.
class TextBuffer {
public:
    static constexpr std::size_t kCanary = 32;
    explicit TextBuffer(int size) : size_(size), room_(static_cast<std::size_t>(size > 0 ? size : 0)) {
        mem_ = std::make_unique<char[]>(room_ + kCanary);
        std::memset(mem_.get(), 0x5A, room_ + kCanary);
    }
    char *data() { return mem_.get(); }
    int size() const { return size_; }
    void check(int result) {
        for (std::size_t i = 0; i < kCanary; ++i) FUZZ_CHECK(mem_[room_ + i] == 0x5A);
        if (size_ < 1) {
            FUZZ_CHECK(result == 0);
            return;
        }
        FUZZ_CHECK(result >= 0 && result < size_);
        if (result == 0 && untouched()) return;  // "nothing written"
        FUZZ_CHECK(mem_[static_cast<std::size_t>(result)] == '\0');
        // Characters are written as they are, a 0 one-letter field or a 0
        // byte of the database view included, so the text may hold a NUL.
        FUZZ_CHECK(std::strlen(mem_.get()) <= static_cast<std::size_t>(result));
        std::memset(mem_.get(), 0x5A, room_);
    }

private:
    bool untouched() const {
        for (std::size_t i = 0; i < room_; ++i)
            if (mem_[i] != 0x5A) return false;
        return true;
    }
    int size_;
    std::size_t room_;
    std::unique_ptr<char[]> mem_;
};

}  // namespace fz
