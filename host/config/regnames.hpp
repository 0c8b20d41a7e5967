// [REGISTER NAMES]: what a register means to the people who run the
// gateway, one line a register ("100 : Boiler temperature, °C, s16"). The
// page shows the names, and keeps the named registers' history.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gw {

class ConfigText;
struct Problem;

enum class NamedType { U16, S16, U32, S32, Float };

struct RegisterName {
    int reg = 0;
    std::string name, unit;
    NamedType type = NamedType::U16;
    int line = 0;
    int words() const { return type == NamedType::U16 || type == NamedType::S16 ? 1 : 2; }
};

// "NAME[, UNIT[, TYPE]]", TYPE one of u16 s16 u32 s32 float (u16 when
// left out); false with the reason in why.
bool parseRegisterName(std::string_view value, RegisterName &out, std::string &why);

// Reads the section; registers is the database size. A line in error is
// left out, with a problem that names it.
void readRegisterNames(const ConfigText &cfg, int registers, std::vector<RegisterName> &out,
                       std::vector<Problem> &problems);

// "u16", "s16", "u32", "s32" or "float".
std::string_view namedTypeName(NamedType t);

}  // namespace gw
