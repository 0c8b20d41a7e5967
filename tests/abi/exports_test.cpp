// libmbserial exports exactly the names its public header marks as exported:
// the header is the one list of the interface.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

namespace {

// The identifier an MBS_API declaration line names: the last word before
// its '(' (functions), '[' (arrays) or ';' (variables).
std::string declaredName(const std::string &line) {
    size_t end = line.find_first_of("([;");
    if (end == std::string::npos) return {};
    while (end > 0 && std::isspace(static_cast<unsigned char>(line[end - 1]))) --end;
    size_t begin = end;
    while (begin > 0 && (std::isalnum(static_cast<unsigned char>(line[begin - 1])) || line[begin - 1] == '_')) --begin;
    return line.substr(begin, end - begin);
}

std::set<std::string> headerNames() {
    std::ifstream in(MBS_SOURCE_DIR "/include/mbserial.h");
    std::set<std::string> names;
    std::string line;
    for (int i = 0; i < 100000 && std::getline(in, line); ++i) {
        size_t at = line.find("MBS_API ");
        if (at == std::string::npos || line.find("#define") != std::string::npos) continue;
        std::string name = declaredName(line.substr(at));
        if (!name.empty()) names.insert(name);
    }
    return names;
}

std::set<std::string> exportedNames(const char *lib) {
    const std::string cmd = std::string("nm -D --defined-only ") + lib;
    std::set<std::string> got;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return got;
    char addr[64], type[8], name[256];
    for (int i = 0; i < 100000 && std::fscanf(p, "%63s %7s %255s", addr, type, name) == 3; ++i) {
        // AddressSanitizer marks each exported variable with an ODR indicator.
        if (std::string(name).rfind("__odr_asan", 0) == 0) continue;
        got.insert(name);
    }
    pclose(p);
    return got;
}

}  // namespace

TEST(Exports, LibraryExportsExactlyTheHeadersNames) {
    const auto want = headerNames();
    ASSERT_GT(want.size(), 100u) << "the header could not be read";
    const auto got = exportedNames(MBS_BINARY_DIR "/lib/libmbserial.so");
    std::set<std::string> extra, missing;
    for (const auto &n : got)
        if (!want.count(n)) extra.insert(n);
    for (const auto &n : want)
        if (!got.count(n)) missing.insert(n);
    std::string e, m;
    for (const auto &n : extra) e += n + " ";
    for (const auto &n : missing) m += n + " ";
    EXPECT_TRUE(extra.empty()) << "exported but not in the header: " << e;
    EXPECT_TRUE(missing.empty()) << "declared but not exported: " << m;
}
