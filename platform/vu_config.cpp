// Configuration lookups ("[SECTION]", "Key : value" / "Key = value") and
// record fields of one text line.
#include "vornutil.h"
#include "vu_text.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

using vu::isBlank;

// Longer lines are read from their first kLineMax-1 characters; the rest is
// skipped, never taken for a line of its own.
constexpr int kLineMax = 512;

struct Line {
    char text[kLineMax];
    int len;
};

// One line without its CR LF; false at the end of the file. The caller
// holds the stream's lock (FileLock).
bool readLine(FILE *f, Line &l) {
    l.len = 0;
    bool any = false;
    for (int c = getc_unlocked(f); c != EOF; c = getc_unlocked(f)) {
        any = true;
        if (c == '\n') break;
        if (l.len < kLineMax - 1) l.text[l.len++] = static_cast<char>(c);
    }
    if (l.len > 0 && l.text[l.len - 1] == '\r') --l.len;
    l.text[l.len] = '\0';
    return any;
}

// One lock per lookup instead of one per character.
class FileLock {
public:
    explicit FileLock(FILE *f) : f_(f) { flockfile(f_); }
    ~FileLock() { funlockfile(f_); }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

private:
    FILE *f_;
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view content(const Line &l) { return trim(std::string_view(l.text, static_cast<size_t>(l.len))); }

bool isComment(std::string_view s) { return !s.empty() && (s.front() == '#' || s.front() == ';'); }
bool isHead(std::string_view s) { return !s.empty() && s.front() == '['; }

// A '#' at the start of the value or after a blank begins a comment.
std::string_view stripComment(std::string_view v) {
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] == '#' && (i == 0 || isBlank(v[i - 1]))) return trim(v.substr(0, i));
    return v;
}

// The value of key in the section starting at start, trimmed and without
// its comment, NUL-terminated inside l; false when the key is absent.
bool lookup(FILE *f, long start, const char *key, Line &l, std::string_view &value) {
    if (!f || !key || start < 0 || std::fseek(f, start, SEEK_SET) != 0) return false;
    const std::string_view want = trim(key);
    FileLock lock(f);
    while (readLine(f, l)) {
        std::string_view s = content(l);
        if (isHead(s)) return false;
        if (s.empty() || isComment(s)) continue;
        size_t sep = s.find_first_of(":=");
        if (sep == std::string_view::npos || !sameName(trim(s.substr(0, sep)), want)) continue;
        value = stripComment(trim(s.substr(sep + 1)));
        // value lies inside l.text; terminate it there for the number parser
        l.text[value.data() - l.text + static_cast<std::ptrdiff_t>(value.size())] = '\0';
        return true;
    }
    return false;
}

// The whole value must be the number.
bool valueNumber(FILE *f, long start, const char *key, int32_t &out) {
    Line l;
    std::string_view v;
    if (!lookup(f, start, key, l, v) || v.empty()) return false;
    vu::Number n = vu::parseNumber(v.data());
    if (!n.ok || *n.end != '\0') return false;
    out = n.value;
    return true;
}

constexpr bool isSep(char c) { return isBlank(c) || c == ','; }
constexpr bool isLineEnd(char c) { return c == '\0' || c == '\r' || c == '\n' || c == '#'; }

constexpr int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

namespace vu {

Number parseNumber(const char *s) noexcept {
    const char *p = s;
    bool neg = false;
    if (*p == '+' || *p == '-') neg = *p++ == '-';
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hexDigit(p[2]) >= 0) {
        base = 16;
        p += 2;
    }
    uint64_t v = 0;
    bool big = false;
    const char *digits = p;
    for (int d; (d = hexDigit(*p)) >= 0 && static_cast<unsigned>(d) < base; ++p) {
        v = v * base + static_cast<unsigned>(d);
        if (v > 0xFFFFFFFFu) {
            big = true;
            v = 0xFFFFFFFFu + 1ull;  // stays bounded while the digits run on
        }
    }
    if (p == digits) return {false, 0, s};
    if (big || (neg && v > 0x80000000u)) return {false, 0, p};
    uint32_t u = static_cast<uint32_t>(v);
    if (neg) u = 0u - u;
    return {true, static_cast<int32_t>(u), p};
}

}  // namespace vu

extern "C" {

VU_API int File_Find_Section(FILE *f, const char *section) {
    if (!f || !section || std::fseek(f, 0, SEEK_SET) != 0) return 0;
    const std::string_view want = trim(section);
    FileLock lock(f);
    Line l;
    while (readLine(f, l)) {
        std::string_view s = content(l);
        if (!isHead(s)) continue;
        size_t close = s.find(']');
        if (close != std::string_view::npos && sameName(trim(s.substr(1, close - 1)), want)) return 1;
    }
    return 0;
}

VU_API char File_GetChar_Seek(FILE *f, long start, const char *key) {
    Line l;
    std::string_view v;
    if (!lookup(f, start, key, l, v) || v.empty()) return ' ';
    return v.front();
}

VU_API int File_GetInt_Seek(FILE *f, long start, const char *key) {
    int32_t v = 0;
    return valueNumber(f, start, key, v) ? v : 0;
}

VU_API int File_GetPtr_Seek(FILE *f, long start, const char *key) {
    int32_t v = -1;
    return valueNumber(f, start, key, v) ? v : -1;
}

VU_API int Record_getval(const char *field) {
    if (!field) return 0;
    while (isBlank(*field)) ++field;
    vu::Number n = vu::parseNumber(field);
    return n.ok ? n.value : 0;
}

VU_API char *skiptonext(const char *field) {
    if (!field) return nullptr;
    while (!isLineEnd(*field) && !isSep(*field)) ++field;
    while (isSep(*field)) ++field;
    return isLineEnd(*field) ? nullptr : const_cast<char *>(field);
}

}  // extern "C"
