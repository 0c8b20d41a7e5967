// Database view: report labels and items per mode, the screen, and the menu.
#include "diag_fixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <vector>

using diagtest::render;

namespace {

// A count of 0 or less gives an empty string.
std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Gives each test a fresh 1000-register database, which is pages 0 to 9. The menu's page and mode
// are kept by the library and not reset here, so they carry over from one test to the next; a test
// that depends on them presses '0' or a mode key first.
class DbView : public ::testing::Test {
protected:
    // SetUp has already opened a database, so a test that wants another size must close that one
    // first.
    void open(unsigned regs) {
        MB_Close();
        ASSERT_EQ(MB_Open(regs), 0);
    }
    void SetUp() override { open(1000); }
    void TearDown() override { MB_Close(); }
};

// Results of 0 and -1 both come back as an empty string; MenuKeys calls the menu directly to tell
// them apart.
std::string menu(int key) {
    return render([&](char *b, int n) { return ediag_mdb_view_menu(key, b, n); });
}
std::string screen(int page, int mode) {
    return render([&](char *b, int n) { return ediag_mdb_display(page, mode, b, n); });
}
std::string report(int page, int mode) {
    return render([&](char *b, int n) { return diagMDBView(page, mode, b, n); });
}

// The first register of the page the menu shows, read from its heading.
int menuFirstReg(int key) {
    // This is a real key press: it moves the menu as well as reading it.
    const std::string t = menu(key);
    long long first = -1;
    // Help text does not match the heading, so it yields -1.
    if (std::sscanf(t.c_str(), "\nDATABASE DISPLAY %lld", &first) != 1) return -1;
    return static_cast<int>(first);
}

// Must stay the first test of the file: it sees the menu as the library
// starts it when the test binary runs all tests in one process.
TEST_F(DbView, FirstMenuUseShowsDecimalPageZero) {
    // rfind with position 0 can only match at the start, which makes it a "starts with" check.
    EXPECT_EQ(menu('S').rfind("\nDATABASE DISPLAY 0 TO 99 (DECIMAL)\n", 0), 0u);
}

TEST_F(DbView, ItemsPerMode) {
    // 1.0f is 0x3F800000. The low word 0 goes to register 0 and the high word 0x3F80, decimal
    // 16256, to register 1.
    MB_SetFloat(0, 1.0f);  // registers 0 and 1
    // 0x4241 is decimal 16961. The ASCII view shows the low byte first, so it reads A, then B.
    MB_SetWord(4, 'B' << 8 | 'A');
    // Register 10 opens the second row, and the largest value fills the most digits.
    MB_SetWord(10, 65535);
    struct Case {
        int mode;
        std::string start;
    };
    // The ASCII text needs an explicit length because a plain literal would end at its first NUL:
    // 35 characters of heading, then ten bytes at three characters each.
    const Case cases[] = {
        {1, "\nDATABASE DISPLAY 0 TO 99 (DECIMAL)\n\n      0  16256      0      0  16961" + repeat("      0", 5) +
                "\n  65535"},
        {2, "\nDATABASE DISPLAY 0 TO 99 (HEXADECIMAL)\n\n  0000  3F80  0000  0000  4241" + repeat("  0000", 5) +
                "\n  FFFF"},
        {3, "\nDATABASE DISPLAY 0 TO 99 (FLOAT)\n\n 1.00000000E+00 0.00000000E+00"},
        // bytes are shown as they are, NUL included
        {4, std::string("\nDATABASE DISPLAY 0 TO 99 (ASCII)\n\n \0  \0  \x80  ?  \0  \0  \0  \0  A  B ", 35 + 30)},
    };
    for (const Case &c : cases) EXPECT_EQ(screen(0, c.mode).substr(0, c.start.size()), c.start) << c.mode;
}

TEST_F(DbView, ScreenLayout) {
    MB_SetWord(0, 1);
    MB_SetWord(99, 2);
    // Register 0 is the first item and register 99 the last, with eight rows of zeros between the
    // first and last rows.
    EXPECT_EQ(screen(0, 1), "\nDATABASE DISPLAY 0 TO 99 (DECIMAL)\n\n      1" + repeat("      0", 9) +
                                repeat("\n" + repeat("      0", 10), 8) + "\n" + repeat("      0", 9) + "      2\n\n");
    const std::string ascii = screen(0, 4);
    // 34 characters run up to the first row; each of the ten rows is a newline plus 20 bytes at
    // three characters, and two newlines close the screen.
    EXPECT_EQ(ascii.size(), 34 + 10 * (1 + 20 * 3) + 2u);
    EXPECT_EQ(ascii.substr(0, 38), std::string("\nDATABASE DISPLAY 0 TO 99 (ASCII)\n\n \x01 "));
    EXPECT_EQ(ascii.substr(ascii.size() - 8), std::string(" \x02  \0 \n\n", 8));
    // Two registers make one float, so a row of ten registers shows five values of 15 characters.
    EXPECT_EQ(screen(0, 3).size(), 34 + 10 * (1 + 5 * 15) + 2u);
    // An unknown mode leaves the heading open after the bracket and shows no items.
    for (int mode : {0, 5, -1, INT_MAX}) EXPECT_EQ(screen(0, mode), "\nDATABASE DISPLAY 0 TO 99 (\n\n") << mode;
}

TEST_F(DbView, ScreenOutsideTheDatabaseReadsZero) {
    struct Case {
        int page;
        const char *head;
    };
    // Headings need arithmetic wider than int: page INT_MAX starts at 2147483647 * 100 =
    // 214748364700.
    for (Case c : {Case{30, "\nDATABASE DISPLAY 3000 TO 3099 (DECIMAL)\n"},
                   Case{-1, "\nDATABASE DISPLAY -100 TO -1 (DECIMAL)\n"},
                   Case{INT_MAX, "\nDATABASE DISPLAY 214748364700 TO 214748364799 (DECIMAL)\n"},
                   Case{INT_MIN, "\nDATABASE DISPLAY -214748364800 TO -214748364701 (DECIMAL)\n"}}) {
        EXPECT_EQ(screen(c.page, 1), c.head + repeat("\n" + repeat("      0", 10), 10) + "\n\n") << c.page;
        for (int mode : {2, 3, 4}) EXPECT_GT(screen(c.page, mode).size(), 0u);
    }
}

TEST_F(DbView, ReportLabels) {
    // Page 1 begins at register 100.
    MB_SetWord(100, 65535);
    MB_SetWord(101, 0x00FF);
    EXPECT_EQ(report(1, 1).substr(0, 26), "D100,  65535    255      0");
    EXPECT_EQ(report(1, 2).substr(0, 23), "H100,  FFFF  00FF  0000");
    struct Case {
        int mode;
        std::vector<std::string> labels;
    };
    // The first label carries the register number in each mode, while later ones count in the
    // mode's own unit. The row at register 110 is D110 or H110, but F55 as floats (110 / 2) and
    // A220 as characters (110 * 2).
    const Case cases[] = {
        {1, {"D100,", ",D110,", ",D120,", ",D190,"}},
        {2, {"H100,", ",H110,", ",H190,"}},
        {3, {"F100,", ",F55,", ",F60,", ",F95,"}},
        {4, {"A100,", ",A220,", ",A240,", ",A380,"}},
    };
    for (const Case &c : cases) {
        const std::string r = report(1, c.mode);
        EXPECT_EQ(r.rfind(c.labels[0], 0), 0u) << c.mode;
        for (const std::string &l : c.labels) EXPECT_NE(r.find(l), std::string::npos) << c.mode << " " << l;
        // Searching from position 1 skips the opening label and shows that it is not repeated.
        EXPECT_EQ(r.find(c.labels[0], 1), std::string::npos) << c.mode;
    }
}

TEST_F(DbView, ReportOutsideReturnsZero) {
    struct Case {
        int page, mode;
    };
    // With 1000 registers the report accepts pages 0 to 9 and modes 1 to 4; each case breaks one
    // of these limits.
    for (Case c : {Case{10, 1}, Case{-1, 1}, Case{0, 0}, Case{0, 5}, Case{INT_MAX, 2}, Case{INT_MIN, 3}}) {
        // The preset text shows that a refused report leaves the buffer alone, without even
        // storing a terminator.
        char buf[8] = "canary";
        EXPECT_EQ(diagMDBView(c.page, c.mode, buf, sizeof buf), 0) << c.page << " " << c.mode;
        EXPECT_STREQ(buf, "canary");
    }
    // 32000 registers give pages 0 to 319, so 319 must work and 320 must not.
    open(32000);
    EXPECT_EQ(report(319, 1).rfind("D31900,", 0), 0u);
    EXPECT_NE(report(319, 1).find(",D31990,"), std::string::npos);
    EXPECT_EQ(report(320, 1), "");
    // The report needs all 100 registers of a page, whereas the screen fills missing ones with
    // zero.
    open(99);  // no complete page
    EXPECT_EQ(report(0, 1), "");
}

// Reach a page of a 32000-register database from page 0, by the shorter way.
void goToPage(int page) {
    int first = menuFirstReg('0');
    // 'P' on page 0 wraps to 319, so page 317 is three presses back instead of 317 forward.
    const int key = page <= 160 ? 'N' : 'P';
    // The farthest target, page 160, takes 160 presses; the limit ends the loop if paging never
    // arrives.
    for (int i = 0; i < 161 && first != page * 100; ++i) first = menuFirstReg(key);
    ASSERT_EQ(first, page * 100);
}

TEST_F(DbView, MenuPaging) {
    open(32000);
    struct Case {
        int fromPage;
        int key;
        int toPage;
    };
    // Overshooting goes to the opposite end and not to a remainder: 317 + 5 gives page 0, not 2,
    // and 2 - 5 gives 319. A digit selects thousands of registers, so '2' is page 20.
    const Case cases[] = {
        {319, 'N', 0}, {317, '+', 0}, {0, 'P', 319}, {2, '-', 319}, {5, '-', 0},    {314, '+', 319}, {7, 'n', 8},
        {7, 'p', 6},   {7, 's', 7},   {7, '2', 20},  {7, '0', 0},   {300, '1', 10}, {7, '3', 30},
    };
    for (const Case &c : cases) {
        goToPage(c.fromPage);
        EXPECT_EQ(menuFirstReg(c.key), c.toPage * 100) << c.fromPage << " " << char(c.key);
    }
    EXPECT_EQ(menu('2').rfind("\nDATABASE DISPLAY 2000 TO 2099 (", 0), 0u);
}

// Expects decimal mode on entry; the tests above it in this file press no mode key.
TEST_F(DbView, MenuDigitsAreNotLimitedToTheDatabase) {
    MB_SetWord(999, 7);
    EXPECT_EQ(menu('3'),
              "\nDATABASE DISPLAY 3000 TO 3099 (DECIMAL)\n" + repeat("\n" + repeat("      0", 10), 10) + "\n\n");
    EXPECT_EQ(menuFirstReg('N'), 0);  // past the last page (9): wraps to 0
    EXPECT_EQ(menuFirstReg('P'), 900);
    // The 7 in register 999 closes page 9, which shows that 'S' stayed where 'P' had landed.
    EXPECT_NE(menu('S').find("      7\n\n"), std::string::npos);
}

TEST_F(DbView, MenuModes) {
    // Mode and page survive from earlier tests, so both are set to known values first.
    menu('D');
    menu('0');
    struct Case {
        int key;
        const char *word;
    };
    // The order matters, as each key acts on what the previous one left: 'S' must keep
    // hexadecimal, and 'N' must keep float while moving to page 1.
    for (Case c : {Case{'h', "(HEXADECIMAL)"}, Case{'S', "(HEXADECIMAL)"}, Case{'F', "(FLOAT)"}, Case{'N', "(FLOAT)"},
                   Case{'a', "(ASCII)"}, Case{'d', "(DECIMAL)"}}) {
        EXPECT_NE(menu(c.key).find(c.word), std::string::npos) << char(c.key);
    }
    EXPECT_EQ(menuFirstReg('S'), 100);  // modes keep the page
}

TEST_F(DbView, MenuKeys) {
    const std::string text =
        "\nMODBUS DATABASE VIEW MENU\n ?=Display Menu\n 0-3=Display Pages 0 to 3000\n"
        " S=Show Again\n -=Back 5 Pages\n P=Previous Page\n +=Skip 5 Pages\n N=Next Page\n"
        " D=Decimal Display\n H=Hexadecimal Display\n F=Float Display\n A=ASCII Display\n"
        " M=Main Menu\n\n";
    // Only digits 0 to 3 select pages, so '4' and '9' bring up the help like any unknown key.
    for (int key : {int('?'), int('X'), int('4'), int('9'), int('z'), -1}) EXPECT_EQ(menu(key), text) << key;
    for (int key : {0, int('M'), int('m')}) {
        char buf[8] = "canary";
        // Key 0 means no input and returns 0, 'M' asks to leave and returns -1; neither touches
        // the buffer.
        EXPECT_EQ(ediag_mdb_view_menu(key, buf, sizeof buf), key == 0 ? 0 : -1);
        EXPECT_STREQ(buf, "canary");
    }
}

TEST_F(DbView, SmallDatabaseHasOnlyPageZero) {
    open(50);
    MB_SetWord(49, 3);
    // An earlier test may have left the menu on another page.
    menu('0');
    for (int key : {'N', 'P', '+', '-'}) EXPECT_EQ(menuFirstReg(key), 0) << char(key);
    const std::string t = menu('D');
    // Register 49 ends the fifth row. The sixth row lies past the database and shows zeros.
    EXPECT_NE(t.find("\n" + repeat("      0", 9) + "      3\n" + repeat("      0", 10)), std::string::npos);
    MB_Close();
    EXPECT_EQ(menuFirstReg('N'), 0);  // a closed database reads as all zero
}

}  // namespace
