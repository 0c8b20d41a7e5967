// Bounded text writer shared by every renderer that fills a caller's buffer.
//
// Pieces are appended where the previous one ended. The writer never touches
// more than `size` bytes and keeps the text NUL-terminated once it has written
// anything. When a piece does not fit, the text is cut at the end of the
// buffer (the last byte is the NUL) and every later piece is dropped, so a
// cut text is always a prefix of the full text.
//
// length() is the number of characters actually in the buffer, always less
// than the size; renderers return it as their result. A NULL buffer or a size
// below 1 takes nothing: length() stays 0 and the buffer is not touched.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace mbs {

class TextWriter {
public:
    TextWriter(char *buffer, int size) noexcept
        : buf_(buffer != nullptr && size > 0 ? buffer : nullptr),
          cap_(buf_ != nullptr ? static_cast<std::size_t>(size) : 0) {}

    TextWriter(const TextWriter &) = delete;
    TextWriter &operator=(const TextWriter &) = delete;

    // Append one printf-style piece.
    __attribute__((format(printf, 2, 3))) void put(const char *fmt, ...) noexcept {
        va_list ap;
        va_start(ap, fmt);
        vput(fmt, ap);
        va_end(ap);
    }

    // Append a piece whose format is not a literal. The caller has checked
    // with intConversions() that it reads only the arguments given.
    void putChecked(const char *fmt, ...) noexcept {
        va_list ap;
        va_start(ap, fmt);
        vput(fmt, ap);
        va_end(ap);
    }

    // Append text as it is, without interpreting '%'.
    void text(std::string_view s) noexcept {
        if (!open()) return;
        const std::size_t room = cap_ - len_ - 1;
        const std::size_t n = s.size() <= room ? s.size() : room;
        std::memcpy(buf_ + len_, s.data(), n);
        len_ += n;
        buf_[len_] = '\0';
        if (n < s.size()) cut_ = true;
    }

    int length() const noexcept { return static_cast<int>(len_); }

private:
    bool open() const noexcept { return buf_ != nullptr && !cut_; }

    __attribute__((format(printf, 2, 0))) void vput(const char *fmt, va_list ap) noexcept {
        if (!open()) return;
        const std::size_t room = cap_ - len_;
        const int n = std::vsnprintf(buf_ + len_, room, fmt, ap);
        if (n < 0) {
            buf_[len_] = '\0';
            cut_ = true;
        } else if (static_cast<std::size_t>(n) >= room) {
            len_ = cap_ - 1;
            cut_ = true;
        } else {
            len_ += static_cast<std::size_t>(n);
        }
    }

    char *buf_;
    std::size_t cap_;
    std::size_t len_ = 0;
    bool cut_ = false;
};

// Number of conversions in a host-supplied format, when every one of them
// takes a plain int (d i o u x X with flags, width and precision written as
// at most three digits; "%%" takes nothing); -1 when the text has any other
// conversion or is not NUL-terminated within cap bytes. Lets a replaceable
// template be used as a format without reading arguments that are not there,
// and without a width that has vsnprintf pad for seconds (or fail past INT_MAX)
// however small the buffer.
inline int intConversions(const char *fmt, std::size_t cap) noexcept {
    constexpr int kMaxDigits = 3;
    const auto digits = [](const char *&q) {
        const char *from = q;
        while (*q >= '0' && *q <= '9') ++q;
        return q - from <= kMaxDigits;
    };
    if (fmt == nullptr || std::memchr(fmt, '\0', cap) == nullptr) return -1;
    int count = 0;
    for (const char *p = fmt; *p != '\0'; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') ++p;
        if (!digits(p)) return -1;
        if (*p == '.' && !digits(++p)) return -1;
        if (*p == '\0' || std::strchr("diouxX", *p) == nullptr) return -1;
        ++count;
    }
    return count;
}

// Menu keys: letters act alike in either case.
constexpr int menuKey(int key) noexcept { return key >= 'a' && key <= 'z' ? key - 'a' + 'A' : key; }

// A page step that leaves 0..last lands on the opposite end, not on the
// remainder: forwards on 0, backwards on last.
constexpr int stepPage(int page, int delta, int last) noexcept {
    const long long next = static_cast<long long>(page) + delta;
    if (next > last) return 0;
    if (next < 0) return last;
    return static_cast<int>(next);
}

}  // namespace mbs
