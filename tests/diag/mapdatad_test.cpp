// Data map report, page and menu; host-replaced templates.
#include "diag_fixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>

using diagtest::render;

namespace {

// Pages without entries produce this text alone, so it is also the expected report for an empty
// map or a page out of range.
const std::string kHeading =
    "DATA MAP LIST,  FROM ADDR       TO ADDR    REG COUNT  SWAP CODE  DELAY PRESET  DELAY COUNT,";
// Takes the place of the rows; the page then adds one more newline of its own.
const std::string kBlank = "\n********************************* BLANK PAGE **********************************\n\n";
const std::string kMenu =
    "\nDATABASE MAP MENU\n ?=Display Menu\n S=Show Again\n -=Back 5 Pages\n"
    " P=Previous Page\n +=Skip 5 Pages\n N=Next Page\n M=Return to Main Menu\n";

// A macro, so that the one literal can be the format for snprintf and the expected content of
// mapdataheader.
#define HEADER_TEMPLATE                                               \
    "DATA MAP LIST FOR %d TO %d OF %d MAX\n\n"                        \
    "FROM ADDRESS     TO ADDRESS          REG  SWAP   DELAY  DELAY\n" \
    " START - STOP     START - STOP     COUNT  CODE  PRESET  COUNT\n"

std::string header(int first, int last, int count) {
    char buf[256];
    std::snprintf(buf, sizeof buf, HEADER_TEMPLATE, first, last, count);
    return buf;
}

// Entry i copies one register from i to i + 10.
void fill(int entries) {
    // Clears the whole table, not just the entries in use, so nothing from an earlier test stays
    // behind the count.
    std::memset(mapdata, 0, sizeof mapdata);
    for (int i = 0; i < entries; ++i)
        mapdata[i] = MapDataEntry{uint16_t(i), uint16_t(i + 10), 1, 0, 0, nullptr, nullptr, 0};
    mapdata_count = static_cast<uint16_t>(entries);
}

// The two renderers take the page at different places: last here, first in diagDataMap.
std::string page(int p) {
    return render([&](char *b, int n) { return ediag_mapdata(b, n, p); });
}
std::string report(int p) {
    return render([&](char *b, int n) { return diagDataMap(p, b, n); });
}

// The templates are global buffers that a host may overwrite, and some tests do. They are saved
// before and put back after each test, which also starts and ends with an empty map.
class MapDiag : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied by size and not as strings, because a test may leave the buffers without a
        // terminator.
        std::memcpy(saved_[0], mapdataheader, MAPDATA_TEXT_SIZE);
        std::memcpy(saved_[1], mapdatablank, MAPDATA_TEXT_SIZE);
        std::memcpy(saved_[2], mapdatamenu, MAPDATA_TEXT_SIZE);
        fill(0);
    }
    void TearDown() override {
        std::memcpy(mapdataheader, saved_[0], MAPDATA_TEXT_SIZE);
        std::memcpy(mapdatablank, saved_[1], MAPDATA_TEXT_SIZE);
        std::memcpy(mapdatamenu, saved_[2], MAPDATA_TEXT_SIZE);
        fill(0);
    }
    // Holds header, blank page and menu, in that order; SetUp and TearDown must agree on it.
    char saved_[3][MAPDATA_TEXT_SIZE];
};

TEST_F(MapDiag, InitialTemplates) {
    EXPECT_STREQ(mapdataheader, HEADER_TEMPLATE);
    EXPECT_EQ(std::string(mapdatablank), kBlank);
    EXPECT_EQ(std::string(mapdatamenu), kMenu);
}

TEST_F(MapDiag, EmptyMap) {
    EXPECT_EQ(page(0), header(0, 9, 0) + kBlank + "\n");
    EXPECT_EQ(report(0), kHeading);
    char buf[512];
    // The result counts the characters without the terminator.
    EXPECT_EQ(diagDataMap(0, buf, sizeof buf), static_cast<int>(kHeading.size()));
}

TEST_F(MapDiag, Example) {
    // Stop addresses are start + count - 1, here 103 and 203. Preset 9 and counter 3 differ, so
    // exchanged columns would show.
    mapdata[0] = MapDataEntry{100, 200, 4, 1, 9, nullptr, nullptr, 3};
    mapdata_count = 1;
    EXPECT_EQ(report(0), kHeading +
                             "Map0,   100 - 103       200 - 203    4          1           9"
                             "            3,");
    EXPECT_EQ(page(0), header(0, 9, 1) +
                           "   100 - 103        200 - 203          4     1       9"
                           "      3\n\n");
}

TEST_F(MapDiag, PagesCutAtTheCount) {
    fill(15);
    std::string rows;
    // Page 1 covers entries 10 to 19 but only 15 exist, so the rows end with entry 14.
    for (int i = 10; i < 15; ++i) {
        char row[128];
        std::snprintf(row, sizeof row, "%6d - %-6d  %6d - %-6d       1     0       0      0\n", i, i, i + 10, i + 10);
        rows += row;
    }
    EXPECT_EQ(page(1), header(10, 19, 15) + rows + "\n");
    // Page 2 begins at entry 20, past the 15 in use, yet its header still names the requested
    // range.
    EXPECT_EQ(page(2), header(20, 29, 15) + kBlank + "\n");
    EXPECT_EQ(page(-1), header(-10, -1, 15) + kBlank + "\n");
    // Ten times this page does not fit an int, so both bounds are held at INT_MAX.
    EXPECT_EQ(page(INT_MAX), header(INT_MAX, INT_MAX, 15) + kBlank + "\n");
    const std::string r1 = report(1);
    EXPECT_EQ(r1.substr(kHeading.size(), 76),
              "Map10,    10 - 10         20 - 20     1          0           0            0,");
    EXPECT_NE(r1.find("Map14,"), std::string::npos);
    EXPECT_EQ(r1.find("Map15,"), std::string::npos);
    for (int p : {2, -1, INT_MIN, INT_MAX}) EXPECT_EQ(report(p), kHeading) << p;
}

// Presses a key and returns the page now shown, worked out from the first entry number in the
// header. If no header is found it passes on the raw result: 0 for no key, -1 for leaving, or the
// length of the help text. The initial header template must be in place.
int menuPage(int key) {
    char buf[4096];
    const int n = ediag_mapdata_menu(key, buf, sizeof buf);
    int first = -1;
    if (n > 0 && std::sscanf(buf, "DATA MAP LIST FOR %d", &first) == 1) return first / 10;
    return n;
}

void goTo(int target) {
    // 'S' reads the current page without moving it.
    int now = menuPage('S');
    // The menu has 20 pages and 'N' wraps from 19 to 0, so 20 presses are enough to reach any of
    // them.
    for (int i = 0; i < 20 && now != target; ++i) now = menuPage('N');
    ASSERT_EQ(now, target);
}

TEST_F(MapDiag, MenuPaging) {
    struct Case {
        int from;
        int key;
        int to;
    };
    // Paging covers the whole table of 200 entries even though the map is empty here. Steps past
    // an end go to the opposite end: 17 + 5 gives page 0 and 3 - 5 gives page 19, while 14 + 5
    // lands exactly on 19.
    const Case cases[] = {
        {17, '+', 0}, {3, '-', 19}, {19, 'N', 0}, {0, 'P', 19}, {14, '+', 19},
        {5, '-', 0},  {4, 'n', 5},  {4, 'p', 3},  {8, 's', 8},  {8, 'S', 8},
    };
    for (const Case &c : cases) {
        goTo(c.from);
        EXPECT_EQ(menuPage(c.key), c.to) << c.from << " " << char(c.key);
    }
}

TEST_F(MapDiag, MenuKeys) {
    for (int key : {0, int('M'), int('m')}) {
        char buf[8] = "canary";
        EXPECT_EQ(ediag_mapdata_menu(key, buf, sizeof buf), key == 0 ? 0 : -1);
        EXPECT_STREQ(buf, "canary");
    }
    // A page other than 0, so that the check at the end can tell a kept page from a reset one.
    goTo(6);
    // 0x100 has a zero low byte: if the key were cut to 8 bits it would look like "no key" and
    // return 0 instead of the menu.
    for (int key : {int('?'), int('X'), int('q'), int('5'), int('0'), 0x100}) {
        EXPECT_EQ(render([&](char *b, int n) { return ediag_mapdata_menu(key, b, n); }), kMenu) << key;
    }
    EXPECT_EQ(menuPage('S'), 6);  // the page persists between calls
}

TEST_F(MapDiag, ReplacedTemplates) {
    struct Case {
        const char *header, *blank;
        std::string want;
    };
    // A header must use exactly three int conversions, a blank page none; "%%" is allowed in both.
    // Anything else, such as a string, a long, a star width, a positional argument or a lone
    // percent sign, brings back the initial text. Width 999 still passes and puts 998 blanks
    // before the 0.
    const Case cases[] = {
        {"P %d-%d/%d %%\n", "--%%--\n", "P 0-9/0 %\n--%--\n\n"},
        {"P %5d|%-3d|%x\n", "blank\n", "P     0|9  |0\nblank\n\n"},
        {"%s %s %s\n", "%s\n", header(0, 9, 0) + kBlank + "\n"},
        {"%d %d %d %d\n", "%d\n", header(0, 9, 0) + kBlank + "\n"},
        {"%d only\n", "%n\n", header(0, 9, 0) + kBlank + "\n"},
        {"%d %d %ld\n", "%*d\n", header(0, 9, 0) + kBlank + "\n"},
        {"%1$d %2$d %3$d\n", "%.*d\n", header(0, 9, 0) + kBlank + "\n"},
        {"%d %d %d %", "tail %", header(0, 9, 0) + kBlank + "\n"},
        {"%d %d %f\n", "%c\n", header(0, 9, 0) + kBlank + "\n"},
        // Widths and precisions of three digits at most: a wider one pads for seconds.
        {"%d %d %999d|\n", "b\n", "0 9 " + std::string(998, ' ') + "0|\nb\n\n"},
        {"%d %d %1000d\n", "%.1000d\n", header(0, 9, 0) + kBlank + "\n"},
        {"%d %d %00001644557861d\n", "%.2147483648d\n", header(0, 9, 0) + kBlank + "\n"},
    };
    for (const Case &c : cases) {
        // Copied through "%s" so that the template's own percent signs arrive unchanged.
        std::snprintf(mapdataheader, MAPDATA_TEXT_SIZE, "%s", c.header);
        std::snprintf(mapdatablank, MAPDATA_TEXT_SIZE, "%s", c.blank);
        EXPECT_EQ(page(0), c.want) << c.header << " / " << c.blank;
    }
    struct MenuCase {
        const char *menu;
        std::string want;
    };
    // The menu takes no values, so any conversion other than "%%" makes it fall back.
    for (const MenuCase &c :
         {MenuCase{"MENU %% keys\n", "MENU % keys\n"}, MenuCase{"MENU %s\n", kMenu}, MenuCase{"MENU %d\n", kMenu}}) {
        std::snprintf(mapdatamenu, MAPDATA_TEXT_SIZE, "%s", c.menu);
        EXPECT_EQ(render([&](char *b, int n) { return ediag_mapdata_menu('?', b, n); }), c.want);
    }
}

TEST_F(MapDiag, UnterminatedTemplatesFallBack) {
    // With no NUL in the whole buffer, reading it as a string would run past its end, so the
    // initial texts must be used.
    std::memset(mapdataheader, 'A', MAPDATA_TEXT_SIZE);
    std::memset(mapdatablank, 'B', MAPDATA_TEXT_SIZE);
    std::memset(mapdatamenu, 'C', MAPDATA_TEXT_SIZE);
    EXPECT_EQ(page(0), header(0, 9, 0) + kBlank + "\n");
    EXPECT_EQ(render([&](char *b, int n) { return ediag_mapdata_menu('?', b, n); }), kMenu);
}

}  // namespace
