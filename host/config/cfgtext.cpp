/*
 * Holds a configuration file as one string and answers lookups in it with views, not copies. load
 * reads the bytes and hands them to setText, which stores them and rebuilds the index: first the
 * lines, then the section heads with the range of lines each covers. A lookup goes from find to a
 * Section and from there to entry, value or block, which scan that range again at each call. Views
 * and Section pointers last at most until the next setText. The free functions do the trimming,
 * comparing and number parsing.
 */
#include "config/cfgtext.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace gw {

std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

static char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalsNoCase(s.substr(0, prefix.size()), prefix);
}

bool ConfigText::load(const std::string &path, std::string &err) {
    struct stat st {};
    // Opening a directory for reading can succeed and fail only at the first read, so it is caught
    // here with a clear message.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        err = path + ": " + std::strerror(EISDIR);
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        err = path + ": read error";
        return false;
    }
    // An empty file gets here too, with empty text; on each failure above, the text held before
    // stays as it was.
    setText(ss.str());
    return true;
}

void ConfigText::setText(std::string text) {
    text_ = std::make_unique<const std::string>(std::move(text));
    // The old text is gone, so the index must be rebuilt before anything reads lines_.
    index();
}

void ConfigText::index() {
    lines_.clear();
    sections_.clear();
    std::string_view all(*text_);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        if (nl == std::string_view::npos) nl = all.size();
        std::string_view line = all.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines_.push_back(line);
        pos = nl + 1;
    }
    for (int i = 0; i < static_cast<int>(lines_.size()); ++i) {
        std::string_view t = trim(lines_[i]);
        if (t.empty() || t.front() != '[') continue;
        size_t close = t.find(']');
        if (close == std::string_view::npos) continue;
        if (!sections_.empty()) sections_.back().end = i;
        // The end is the file's end for now and is cut back when the next head turns up, so the
        // last section runs to the end.
        sections_.push_back({std::string(trim(t.substr(1, close - 1))), i, lineCount()});
    }
}

const ConfigText::Section *ConfigText::find(std::string_view name) const {
    for (const Section &s : sections_)
        if (equalsNoCase(s.name, trim(name))) return &s;
    return nullptr;
}

bool isCommentLine(std::string_view t) { return !t.empty() && (t.front() == '#' || t.front() == ';'); }

static std::string_view stripComment(std::string_view v) {
    // A '#' opens a comment only at the start or after a blank: "a#b" stays whole, "10 # ten"
    // gives "10".
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] == '#' && (i == 0 || v[i - 1] == ' ' || v[i - 1] == '\t')) return trim(v.substr(0, i));
    return trim(v);
}

bool splitKeyLine(std::string_view t, std::string_view &key, std::string_view &value) {
    // Only the first separator splits, so a value may itself hold colons, as host:1883 does.
    size_t sep = t.find_first_of(":=");
    if (sep == std::string_view::npos) return false;
    key = trim(t.substr(0, sep));
    value = stripComment(t.substr(sep + 1));
    return true;
}

std::optional<ConfigText::Entry> ConfigText::entry(const Section &s, std::string_view key) const {
    for (int i = s.head + 1; i < s.end; ++i) {
        std::string_view t = trim(lines_[i]);
        std::string_view k, v;
        if (t.empty() || isCommentLine(t) || !splitKeyLine(t, k, v)) continue;
        // The first line with the key wins; later ones are not looked at.
        if (equalsNoCase(k, trim(key))) return Entry{v, i + 1};
    }
    return std::nullopt;
}

std::optional<std::string_view> ConfigText::value(const Section &s, std::string_view key) const {
    if (auto e = entry(s, key)) return e->value;
    return std::nullopt;
}

std::vector<CfgLine> ConfigText::block(const Section &s, bool *hasStart) const {
    std::vector<CfgLine> out;
    bool started = false;
    for (int i = s.head + 1; i < s.end; ++i) {
        std::string_view t = trim(lines_[i]);
        if (!started) {
            started = startsWithNoCase(t, "START");
            continue;
        }
        if (startsWithNoCase(t, "END")) break;
        if (t.empty() || isCommentLine(t)) continue;
        out.push_back({i + 1, std::string(t)});
    }
    if (hasStart) *hasStart = started;
    return out;
}

std::optional<int64_t> parseNumber(std::string_view s, bool octalZero) {
    s = trim(s);
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (octalZero && s.size() > 1 && s[0] == '0') {
        // "0640" reads as 6 * 64 + 4 * 8 = 416.
        base = 8;
        s.remove_prefix(1);
    }
    int64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        if (d >= base) return std::nullopt;
        v = v * base + d;
        // Checked at each digit, so v never passes 0xFFFFFFFF * 16 + 15 and cannot overflow 64
        // bits.
        if (v > 0xFFFFFFFFLL) return std::nullopt;
    }
    return neg ? -v : v;
}

std::optional<bool> parseYesNo(std::string_view s) {
    s = trim(s);
    if (s.empty()) return std::nullopt;
    if (s.front() == 'Y' || s.front() == 'y') return true;
    if (s.front() == 'N' || s.front() == 'n') return false;
    return std::nullopt;
}

}  // namespace gw
