// One bounded text writer for everything the host renders: appends never
// run past the buffer, and the text stays NUL-terminated.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <span>
#include <string_view>

namespace gw {

// With non-empty storage, len_ stays at most size - 1 and buf_[len_] is the NUL, so 8 bytes hold 7
// characters. Empty storage is allowed: nothing is written and len_ stays 0.
class TextBuf {
public:
    explicit TextBuf(std::span<char> storage) : buf_(storage) {
        if (!buf_.empty()) buf_[0] = '\0';
    }

    [[gnu::format(printf, 2, 3)]] void printf(const char *fmt, ...) {
        if (buf_.empty() || len_ + 1 >= buf_.size()) return;
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(buf_.data() + len_, buf_.size() - len_, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted, not what fitted: with 8 bytes and len_ 5, "abcd"
        // returns 4, but advance() adds only the 2 that were stored.
        if (n > 0) advance(static_cast<size_t>(n));
    }

    void put(std::string_view s) {
        for (char c : s) {
            if (len_ + 1 >= buf_.size()) break;
            buf_[len_++] = c;
        }
        if (!buf_.empty()) buf_[len_] = '\0';
    }

    void clear() {
        len_ = 0;
        if (!buf_.empty()) buf_[0] = '\0';
    }

    std::string_view view() const { return {buf_.data(), len_}; }
    size_t size() const { return len_; }
    // Also true when the text fitted exactly, so it does not prove that something was cut.
    bool full() const { return buf_.empty() || len_ + 1 >= buf_.size(); }

private:
    void advance(size_t n) {
        size_t room = buf_.size() - len_ - 1;
        len_ += n < room ? n : room;
    }

    std::span<char> buf_;
    size_t len_ = 0;
};

}  // namespace gw
