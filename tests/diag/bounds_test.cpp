// Every renderer, with every buffer size from 0 to its full length plus one:
// nothing is written past the size, the text is NUL-terminated whenever the
// size is at least 1, and a cut text is the full text's prefix with the
// result being the characters kept (size - 1).
#include "diag_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using Render = std::function<int(char *, int)>;

// Pairs a label with a render call whose other arguments are already fixed, leaving buffer and
// size open. That lets one test body drive renderers with different signatures; the label becomes
// the test name.
struct Renderer {
    const char *name;
    Render run;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Renderer's namespace; a
// failing parameter then prints as its label.
void PrintTo(const Renderer &r, std::ostream *os) { *os << r.name; }

// The record is built on the first call and lives until exit, so the returned pointer is borrowed.
// It is shared between entries, hence const.
const MBPort *master() {
    static auto p = diagtest::masterPort();
    return p.get();
}
const MBPort *slave() {
    static auto p = diagtest::slavePort();
    return p.get();
}

// The list is built while tests are registered, before Contents::SetUp has run, so the lambdas
// must only defer their calls. Menu entries use 'S' or '?': a paging key would change the text
// between two calls and break the prefix comparison.
std::vector<Renderer> renderers() {
    return {
        {"diagMPortStatus", [](char *b, int n) { return diagMPortStatus(master(), 1, b, n); }},
        {"diagMPortConfigSlave", [](char *b, int n) { return diagMPortConfig(slave(), 1, b, n); }},
        {"diagMPortConfigMaster", [](char *b, int n) { return diagMPortConfig(master(), 1, b, n); }},
        {"diagMPortCmds", [](char *b, int n) { return diagMPortCmds(master(), 0, 1, b, n); }},
        {"diagMPortCmdErrorsDec", [](char *b, int n) { return diagMPortCmdErrors(master(), 0, 1, 0, b, n); }},
        {"diagMPortCmdErrorsHex", [](char *b, int n) { return diagMPortCmdErrors(master(), 4, 1, 1, b, n); }},
        {"diagMPortSlaveStatus", [](char *b, int n) { return diagMPortSlaveStatus(master(), 2, 1, b, n); }},
        {"ediag_mport_stat", [](char *b, int n) { return ediag_mport_stat(master(), 1, b, n); }},
        {"ediag_mport_cfgSlave", [](char *b, int n) { return ediag_mport_cfg(slave(), 1, b, n); }},
        {"ediag_mport_cfgMaster", [](char *b, int n) { return ediag_mport_cfg(master(), 1, b, n); }},
        {"ediag_mport_slaves", [](char *b, int n) { return ediag_mport_slaves(master(), 1, b, n); }},
        {"ediag_mport_cmd_list", [](char *b, int n) { return ediag_mport_cmd_list(master(), 1, 0, b, n); }},
        {"ediag_mport_err_list", [](char *b, int n) { return ediag_mport_err_list(master(), 1, 0, 1, b, n); }},
        {"ediag_mport_cmd_list_menuS",
         [](char *b, int n) { return ediag_mport_cmd_list_menu(master(), 1, 'S', b, n); }},
        {"ediag_mport_cmd_list_menuHelp",
         [](char *b, int n) { return ediag_mport_cmd_list_menu(master(), 1, '?', b, n); }},
        {"ediag_mport_err_list_menuS",
         [](char *b, int n) { return ediag_mport_err_list_menu(master(), 1, 'S', b, n); }},
        {"ediag_mport_err_list_menuHelp",
         [](char *b, int n) { return ediag_mport_err_list_menu(master(), 1, '?', b, n); }},
        {"diagDataMap", [](char *b, int n) { return diagDataMap(0, b, n); }},
        {"diagDataMapEmpty", [](char *b, int n) { return diagDataMap(5, b, n); }},
        {"ediag_mapdata", [](char *b, int n) { return ediag_mapdata(b, n, 0); }},
        {"ediag_mapdataBlank", [](char *b, int n) { return ediag_mapdata(b, n, 3); }},
        {"ediag_mapdata_menuS", [](char *b, int n) { return ediag_mapdata_menu('S', b, n); }},
        {"ediag_mapdata_menuHelp", [](char *b, int n) { return ediag_mapdata_menu('?', b, n); }},
        {"diagMDBViewDec", [](char *b, int n) { return diagMDBView(0, 1, b, n); }},
        {"diagMDBViewHex", [](char *b, int n) { return diagMDBView(1, 2, b, n); }},
        {"diagMDBViewFloat", [](char *b, int n) { return diagMDBView(0, 3, b, n); }},
        {"diagMDBViewAscii", [](char *b, int n) { return diagMDBView(1, 4, b, n); }},
        {"ediag_mdb_displayDec", [](char *b, int n) { return ediag_mdb_display(0, 1, b, n); }},
        {"ediag_mdb_displayFloat", [](char *b, int n) { return ediag_mdb_display(0, 3, b, n); }},
        {"ediag_mdb_displayAscii", [](char *b, int n) { return ediag_mdb_display(1, 4, b, n); }},
        {"ediag_mdb_view_menuS", [](char *b, int n) { return ediag_mdb_view_menu('S', b, n); }},
        {"ediag_mdb_view_menuHelp", [](char *b, int n) { return ediag_mdb_view_menu('?', b, n); }},
    };
}

// A database with text, floats and NUL bytes, and a short data map.
class Contents : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(MB_Open(1000), 0);
        // 257 is 0x0101, so the high byte is r and the low byte r + 1: register 2 holds 0x0203.
        for (int r = 0; r < 200; ++r) MB_SetWord(r, r * 257 + 1);
        // Written after the loop, which would otherwise overwrite it.
        MB_SetFloat(3, -12.5f);
        // Entry 2, for example, maps 3 registers from 200 to 2. The pointers can be null because
        // these tests only render the map and never run it.
        for (int i = 0; i < 4; ++i)
            mapdata[i] = MapDataEntry{uint16_t(100 * i), uint16_t(i), uint16_t(i + 1), 1, 9, nullptr, nullptr, 3};
        mapdata_count = 4;
    }
    void TearDown() override { MB_Close(); }
};
// Registered during static initialization, ahead of RUN_ALL_TESTS. GoogleTest takes ownership of
// the object, so it must not be deleted here.
const auto *const kContents = ::testing::AddGlobalTestEnvironment(new Contents);

class EveryRenderer : public ::testing::TestWithParam<Renderer> {};

// The full text serves as reference for the shorter renderings, so a renderer must give the same
// text on repeated calls.
TEST_P(EveryRenderer, NeverPassesTheBufferSize) {
    const Render &run = GetParam().run;
    const std::string full = diagtest::render(run);
    // diagtest::render turns a result of 0 or less into an empty string, so a renderer that fails
    // outright stops here.
    ASSERT_GT(full.size(), 0u);
    constexpr std::size_t kCanary = 32;
    // Not zero, so a terminator written just past the size is noticed.
    constexpr char kFill = 0x5A;
    // The NUL needs a place too: a 10-character text is still cut at size 10 and first fits at
    // size 11.
    for (std::size_t size = 0; size <= full.size() + 1; ++size) {
        std::vector<char> buf(size + kCanary, kFill);
        const int n = run(buf.data(), static_cast<int>(size));
        for (std::size_t i = size; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], kFill) << "size " << size << " wrote byte " << i;
        // There is no room even for the NUL. Leaving here also keeps size - 1 below from wrapping
        // around.
        if (size == 0) {
            ASSERT_EQ(n, 0);
            continue;
        }
        // With a 10-character text, size 5 keeps 4 characters and size 11 keeps 10.
        const std::size_t kept = full.size() < size ? full.size() : size - 1;
        ASSERT_EQ(n, static_cast<int>(kept)) << "size " << size;
        ASSERT_EQ(buf[kept], '\0') << "size " << size;
        // Compared by length, since ASCII views can contain NUL bytes.
        ASSERT_EQ(std::string(buf.data(), kept), full.substr(0, kept)) << "size " << size;
    }
    EXPECT_EQ(run(nullptr, 100), 0);
    EXPECT_EQ(run(nullptr, 0), 0);
    // A negative size must count as no room: not even a terminator may be stored.
    char one = kFill;
    EXPECT_EQ(run(&one, -1), 0);
    EXPECT_EQ(one, kFill);
}

// GoogleTest needs unique names made of letters, digits and underscores, hence suffixes such as
// Dec and Hex.
INSTANTIATE_TEST_SUITE_P(All, EveryRenderer, ::testing::ValuesIn(renderers()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
