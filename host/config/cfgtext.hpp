// The gateway's configuration file held in memory: "[SECTION]" heads,
// "Key : value" / "Key = value" lines, '#' or ';' comment lines, and record
// blocks between START and END. Keys and section names compare without
// regard to letter case or surrounding blanks, as the platform's lookups do.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

struct CfgLine {
    int number;        // 1-based line number in the file
    std::string text;  // trimmed, without the line end
};

class ConfigText {
public:
    // Lines and sections are views into the text held here: never copied.
    ConfigText() = default;
    ConfigText(const ConfigText &) = delete;
    ConfigText &operator=(const ConfigText &) = delete;
    // Moving keeps the text where it is, so views into it stay valid (a
    // reload moves the new file's text and everything read from it).
    ConfigText(ConfigText &&) = default;
    ConfigText &operator=(ConfigText &&) = default;

    struct Section {
        std::string name;  // as written between the brackets, trimmed
        int head;          // index of the head line
        int end;           // index one past the section's last line
    };

    // Reads the whole file; false with a message in err when it cannot.
    bool load(const std::string &path, std::string &err);
    void setText(std::string text);

    const std::vector<Section> &sections() const { return sections_; }
    const Section *find(std::string_view name) const;

    // The value of key inside the section, trimmed, without a trailing
    // " # comment"; nullopt when the key is absent.
    std::optional<std::string_view> value(const Section &s, std::string_view key) const;

    // The same with the 1-based number of the line that gave it.
    struct Entry {
        std::string_view value;
        int line;
    };
    std::optional<Entry> entry(const Section &s, std::string_view key) const;

    // The record lines between a "START" line and an "END" line (or the end
    // of the section), comments and blank lines left out. *hasStart tells
    // whether a START line was there at all.
    std::vector<CfgLine> block(const Section &s, bool *hasStart = nullptr) const;

    int lineCount() const { return static_cast<int>(lines_.size()); }
    // Line index as written, without its line end.
    std::string_view line(int index) const { return lines_[index]; }

private:
    void index();

    std::unique_ptr<const std::string> text_ = std::make_unique<const std::string>();
    std::vector<std::string_view> lines_;
    std::vector<Section> sections_;
};

std::string_view trim(std::string_view s);
bool equalsNoCase(std::string_view a, std::string_view b);
bool startsWithNoCase(std::string_view s, std::string_view prefix);

// An optional sign, then decimal digits or 0x and hex digits, and nothing
// else. With octalZero a leading 0 reads octal (for permission bits).
std::optional<int64_t> parseNumber(std::string_view s, bool octalZero = false);
// 'Y'/'N' (first letter, either case, as the port keys).
std::optional<bool> parseYesNo(std::string_view s);

// A trimmed line that is a comment ('#' or ';' first).
bool isCommentLine(std::string_view trimmed);
// Splits a trimmed "Key : value" / "Key = value" line; false when it is none.
bool splitKeyLine(std::string_view trimmed, std::string_view &key, std::string_view &value);

}  // namespace gw
