// Findings of the fuzz targets, each kept as the input that showed it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mbserial.h"

namespace {

// A port record as the host allocates it, before its configuration is read:
// its one-letter fields (enabled, floatFlag, useCts) hold 0, printed as a
// character they end the text early, and a host showing the text gets less
// than the length it was told. Disabled until the renderers show a 0 letter
// as something printable.
TEST(RendererRegression, DISABLED_ZeroFilledRecordGivesTextAsLongAsItsLength) {
    const MBPort port{};
    using Render = std::function<int(char*, int)>;
    const std::vector<std::pair<const char*, Render>> renderers = {
        {"diagMPortStatus", [&](char* b, int n) { return diagMPortStatus(&port, 1, b, n); }},
        {"diagMPortConfig", [&](char* b, int n) { return diagMPortConfig(&port, 1, b, n); }},
        {"ediag_mport_stat", [&](char* b, int n) { return ediag_mport_stat(&port, 1, b, n); }},
        {"ediag_mport_cfg", [&](char* b, int n) { return ediag_mport_cfg(&port, 1, b, n); }},
    };
    for (const auto& [name, render] : renderers) {
        std::vector<char> buf(4096, 'x');
        const int n = render(buf.data(), static_cast<int>(buf.size()));
        EXPECT_EQ(std::strlen(buf.data()), static_cast<size_t>(n)) << name;
    }
}

}  // namespace
