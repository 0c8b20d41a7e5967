/*
 * Reads the lines that give registers a name, a unit and a type: each is split into key and value,
 * the value is cut at its commas, and a line that fails a check becomes a problem and adds nothing
 * to the output list. parseRegisterName judges the value alone, without knowing the register;
 * readRegisterNames then tests what needs the number, the fit inside the database and duplicates.
 * The type decides how many registers are taken, so the value has to be parsed before the range is
 * tested.
 */
#include "config/regnames.hpp"

#include "config/cfgtext.hpp"
#include "config/problems.hpp"

namespace gw {

namespace {

struct TypeName {
    std::string_view name;
    NamedType type;
};
constexpr TypeName kTypes[] = {{"u16", NamedType::U16},
                               {"s16", NamedType::S16},
                               {"u32", NamedType::U32},
                               {"s32", NamedType::S32},
                               {"float", NamedType::Float}};

// The next comma-separated field, trimmed.
std::string_view field(std::string_view &rest) {
    // With no comma left, find gives npos: substr then takes the whole remainder and rest becomes
    // empty, so further calls yield empty fields rather than fail.
    const size_t comma = rest.find(',');
    std::string_view f = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    return f;
}

bool printable(std::string_view s) {
    // Bytes from 0x80 up pass, so UTF-8 text such as a degree sign is accepted; the length limits
    // count bytes, not letters.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

}  // namespace

std::string_view namedTypeName(NamedType t) {
    for (const TypeName &n : kTypes)
        if (n.type == t) return n.name;
    return "u16";
}

bool parseRegisterName(std::string_view value, RegisterName &out, std::string &why) {
    std::string_view rest = value;
    // The declarators are initialised from left to right, so the three calls take name, unit and
    // type in that order.
    const std::string_view name = field(rest), unit = field(rest), type = field(rest);
    if (name.empty() || name.size() > 64 || !printable(name)) {
        why = "a name of 1 to 64 characters is expected";
        return false;
    }
    if (unit.size() > 16 || !printable(unit)) {
        why = "a unit is at most 16 characters";
        return false;
    }
    out.name = name;
    out.unit = unit;
    out.type = NamedType::U16;
    if (!type.empty()) {
        const TypeName *t = nullptr;
        for (const TypeName &n : kTypes)
            if (equalsNoCase(n.name, type)) t = &n;
        if (!t) {
            why = "the type \"" + std::string(type) + "\" is none of u16, s16, u32, s32 or float";
            return false;
        }
        out.type = t->type;
    }
    if (!trim(rest).empty()) {
        why = "expected NAME, UNIT, TYPE at most";
        return false;
    }
    return true;
}

void readRegisterNames(const ConfigText &cfg, int registers, std::vector<RegisterName> &out,
                       std::vector<Problem> &problems) {
    const ConfigText::Section *sec = cfg.find("REGISTER NAMES");
    if (!sec) return;
    auto refuse = [&](int line, const std::string &what) {
        problems.push_back({sec->name, "line " + std::to_string(line) + ": " + what + "; the line is left out", line});
    };
    for (int i = sec->head + 1; i < sec->end; ++i) {
        const std::string_view t = trim(cfg.line(i));
        if (t.empty() || isCommentLine(t)) continue;
        std::string_view key, value;
        RegisterName n;
        n.line = i + 1;
        std::string why;
        const bool keyLine = splitKeyLine(t, key, value);
        // A trailing comment is not part of the name.
        if (const size_t hash = value.find(" #"); keyLine && hash != std::string_view::npos)
            value = trim(value.substr(0, hash));
        const auto reg = keyLine ? parseNumber(trim(key)) : std::nullopt;
        if (!reg) {
            refuse(n.line, "\"" + std::string(t.substr(0, 40)) + "\" is not REGISTER : NAME[, UNIT[, TYPE]]");
            continue;
        }
        if (!parseRegisterName(value, n, why)) {
            refuse(n.line, why);
            continue;
        }
        n.reg = static_cast<int>(*reg);
        // A 32-bit type takes two registers: with 100 registers, a u32 at 98 ends at 100 and fits,
        // while at 99 it reaches 101 and is refused.
        if (*reg < 0 || *reg + n.words() > registers) {
            refuse(n.line, "register " + std::to_string(*reg) + " is outside the database (0 to " +
                               std::to_string(registers - 1) + ")");
            continue;
        }
        bool twice = false;
        for (const RegisterName &o : out) twice = twice || o.reg == n.reg;
        if (twice) {
            refuse(n.line, "register " + std::to_string(n.reg) + " is named twice");
            continue;
        }
        out.push_back(std::move(n));
    }
}

}  // namespace gw
