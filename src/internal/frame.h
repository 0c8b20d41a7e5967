// Bounds-checked access to Modbus frames.
//
// Every index that comes out of a frame (a byte count, a quantity, a length
// field) goes through these cursors, so a lying frame can at worst produce a
// wrong answer, never a read or write outside its buffer. A read outside the
// span yields 0; a write outside it is dropped and marks the writer bad, so a
// caller may compose a whole frame and check once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace mbs {

class FrameReader {
public:
    constexpr FrameReader() = default;
    constexpr explicit FrameReader(std::span<const uint8_t> bytes) : buf_(bytes) {}

    constexpr std::size_t size() const { return buf_.size(); }
    constexpr std::span<const uint8_t> bytes() const { return buf_; }

    // True when bytes [off, off + n) all lie inside the frame.
    constexpr bool has(std::size_t off, std::size_t n = 1) const {
        return off <= buf_.size() && n <= buf_.size() - off;
    }

    constexpr uint8_t u8(std::size_t off) const { return off < buf_.size() ? buf_[off] : 0; }

    // Modbus fields are big-endian on the wire.
    constexpr uint16_t be16(std::size_t off) const { return static_cast<uint16_t>((u8(off) << 8) | u8(off + 1)); }

    // The part [off, off + n) of the frame, cut to what exists.
    constexpr std::span<const uint8_t> sub(std::size_t off, std::size_t n) const {
        if (off >= buf_.size()) return {};
        std::size_t room = buf_.size() - off;
        return buf_.subspan(off, n < room ? n : room);
    }

private:
    std::span<const uint8_t> buf_{};
};

class FrameWriter {
public:
    constexpr explicit FrameWriter(std::span<uint8_t> bytes) : buf_(bytes) {}

    constexpr std::size_t pos() const { return pos_; }
    constexpr bool ok() const { return !bad_; }

    constexpr FrameWriter &u8(uint8_t v) {
        if (pos_ < buf_.size())
            buf_[pos_] = v;
        else
            bad_ = true;
        ++pos_;
        return *this;
    }
    constexpr FrameWriter &be16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }
    // The CRC is the one field sent low byte first.
    constexpr FrameWriter &le16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }

    constexpr FrameWriter &bytes(std::span<const uint8_t> src) {
        for (uint8_t b : src) u8(b);
        return *this;
    }

    // n bytes to fill in directly, checked once: for hot loops over a block.
    // Null (and the writer marked bad) when they do not fit.
    constexpr uint8_t *reserve(std::size_t n) {
        if (pos_ > buf_.size() || n > buf_.size() - pos_) {
            bad_ = true;
            return nullptr;
        }
        uint8_t *p = buf_.data() + pos_;
        pos_ += n;
        return p;
    }

private:
    std::span<uint8_t> buf_;
    std::size_t pos_ = 0;
    bool bad_ = false;
};

// Hex digit as the line decodes it: no validation, any character maps to some
// digit and the LRC is what catches damage. Accepts either letter case.
constexpr uint8_t hexDigit(uint8_t c) { return static_cast<uint8_t>(c <= '9' ? (c & 0x0F) : ((c + 9) & 0x0F)); }

// The byte written as the two characters at [off, off + 1]; 0 beyond the span.
constexpr uint8_t hexByte(std::span<const uint8_t> text, std::size_t off) {
    if (off >= text.size() || text.size() - off < 2) return 0;
    return static_cast<uint8_t>((hexDigit(text[off]) << 4) | hexDigit(text[off + 1]));
}

constexpr char kHexUpper[] = "0123456789ABCDEF";

}  // namespace mbs
