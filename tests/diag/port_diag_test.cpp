// Port reports, screens and the two list menus: exact texts, paging rules and
// the menus' shared position.
#include "diag_fixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>

using diagtest::masterPort;
using diagtest::render;
using diagtest::slavePort;

namespace {

// A count of zero or less gives an empty string. The column width lives in s: ten copies of "
// 0" are ten fields of seven characters.
std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The seven counters run from 1 to 7, so two of them printed in each other's place would change
// the text. Note the order at the end: errorsReceived (7) is printed before errorsSent (6). The
// comma-separated report and the screen are both rendered from this one port, so they must agree
// on each value.
TEST(PortReport, StatusExact) {
    auto p = masterPort();
    p->retries = 2;
    p->curCmd = 3;
    p->state = 4;
    p->comState = 5;
    // Error codes are shown as signed decimals, so -40 stays -40, while cfgErr is shown as four
    // hex digits and 0x12 becomes 0x0012.
    p->curErr = -40;
    p->lastErr = -2;
    p->cfgErr = 0x12;
    p->cmdRequests = 1;
    p->cmdResponses = 2;
    p->cmdErrors = 3;
    p->requests = 4;
    p->responses = 5;
    p->errorsSent = 6;
    p->errorsReceived = 7;
    EXPECT_EQ(render([&](char *b, int n) { return diagMPortStatus(p.get(), 1, b, n); }),
              "Enabled,Y,Retries,2,Cur Cmd,3,State,4,ComState,5,Cur Err,-40,Last Err,-2,"
              "Cfg Err,0x0012,Inter-message Timeout,1.8,Number of Command Requests,1,"
              "Number of Cmd Responses,2,Number of Command Errors,3,Number of Requests,4,"
              "Number of Responses,5,Number of Errors Received,7,Number of Errors Send,6");
    EXPECT_EQ(render([&](char *b, int n) { return ediag_mport_stat(p.get(), 1, b, n); }),
              "\nPORT 1 MODBUS STATUS:\n  Enabled : Y\n"
              "  Retries : 2       Cur Cmd : 3       State   : 4     \n"
              "  ComState: 5       Cur Err : -40     Last Err: -2      Cfg Err: 0x0012\n"
              "  Inter-message Timeout   : 1.8\n  Number of Command Requests: 1\n"
              "  Number of Cmd Responses   : 2\n  Number of Command Errors  : 3\n"
              "  Number of Requests        : 4\n  Number of Responses       : 5\n"
              "  Number of Errors Received : 7\n  Number of Errors Send     : 6\n\n");
}

TEST(PortReport, InterMessageTimeoutInMilliseconds) {
    struct Case {
        int32_t us;
        // The text ends with the comma that closes the field, so extra decimals such as 1.80 would
        // not match.
        const char *shown;
    };
    for (Case c : {Case{1750, "Inter-message Timeout,1.8,"}, Case{1000, "Inter-message Timeout,1.0,"},
                   Case{-2500, "Inter-message Timeout,-2.5,"}}) {
        auto p = slavePort();
        p->interMsgTimeout = c.us;
        const std::string t = render([&](char *b, int n) { return diagMPortStatus(p.get(), 0, b, n); });
        EXPECT_NE(t.find(c.shown), std::string::npos) << c.us << ": " << t;
    }
}

// Text fields keep their padding even between commas: "9600  " fills six characters, just as
// "115200" does. The two port types share the fields up to End of Message Delay and differ after
// it. The slave text ends without a comma and the master text with one, so a parser of these
// reports meets both endings.
TEST(PortReport, ConfigExact) {
    auto s = slavePort();
    EXPECT_EQ(render([&](char *b, int n) { return diagMPortConfig(s.get(), 1, b, n); }),
              "Enabled,Y,RS Interface,RS-485,Port Type,(1) - SLAVE,Floating-point Data, "
              "Flag=N   Start=7000   Offset=0,Protocol,0 (Modbus RTU),Baud,9600  ,"
              "Parity,EVEN  ,Databits,8 ,Stopbits,1 ,RTS On,1,RTS Off,2,Use CTS Line,N,"
              "End of Message Delay,5,Modbus Slave ID,17,Offsets, BitIn=100   WordIn=200   "
              "Output=300   Holding=400,Min Response Delay,30");
    auto m = masterPort();
    EXPECT_EQ(render([&](char *b, int n) { return diagMPortConfig(m.get(), 1, b, n); }),
              "Enabled,Y,RS Interface,RS-485,Port Type,(0) - MASTER,Floating-point Data, "
              "Flag=N   Start=7000   Offset=0,Protocol,1 (Modbus ASCII),Baud,115200,"
              "Parity,NONE  ,Databits,8 ,Stopbits,1 ,RTS On,1,RTS Off,2,Use CTS Line,N,"
              "End of Message Delay,5,MASTER SETUP, Command Count=5   Cmd Delay=10   "
              "Err Delay=3   DB Cmd Cntrl=-1    ,Response Timeout,1000,Retries,2,");
}

// Codes with no table entry must give "?" instead of reading past a table. The rows cover small
// positive codes, negative ones and the limits of the type. baudIndex is unsigned, so its
// counterpart to -1 is 65535.
TEST(PortReport, CodesOutsideTheTablesShowPlaceholder) {
    struct Case {
        int16_t rsIf;
        uint16_t baud;
        int16_t parity;
    };
    for (Case c : {Case{4, 13, 5}, Case{-1, 65535, -1}, Case{INT16_MAX, 200, INT16_MIN}}) {
        auto p = slavePort();
        p->rsInterface = c.rsIf;
        p->baudIndex = c.baud;
        p->parityIndex = c.parity;
        const std::string r = render([&](char *b, int n) { return diagMPortConfig(p.get(), 1, b, n); });
        // In the report the placeholder is not padded to the column: it is "Baud,?," where a valid
        // rate gives "Baud,9600  ,". On the screen below, the three spaces after "?" separate it
        // from the next label.
        EXPECT_NE(r.find("RS Interface,?,"), std::string::npos) << r;
        EXPECT_NE(r.find("Baud,?,Parity,?,"), std::string::npos) << r;
        const std::string e = render([&](char *b, int n) { return ediag_mport_cfg(p.get(), 1, b, n); });
        EXPECT_NE(e.find("RS Interface : ?   "), std::string::npos) << e;
        EXPECT_NE(e.find("Baud  : ?   Parity : ?   "), std::string::npos) << e;
    }
}

// The port number argument appears in the heading here, while the report form of the same data
// does not print it. The type decides which setup block is shown: offsets and response delay for a
// slave, command and retry settings for a master. The communication block follows in both cases.
TEST(PortScreen, ConfigExact) {
    auto s = slavePort();
    EXPECT_EQ(render([&](char *b, int n) { return ediag_mport_cfg(s.get(), 2, b, n); }),
              "\nMODBUS PORT 2 CONFIGURATION:\n"
              "Enabled    : Y   RS Interface : RS-485   Port Type : (1) - SLAVE\n"
              "Floating-point Data:  Flag: N   Start: 7000     Offset: 0     \n"
              "  SLAVE SETUP:\n    Modbus Slave ID: 17  \n    Offsets:\n"
              "    BitIn: 100      WordIn: 200      Output: 300      Holding: 400   \n"
              "    Min Response Delay: 30    \n"
              "  COMMUNICATION PARAMETERS:\n    Protocol: 0 (Modbus RTU)\n"
              "    Baud  : 9600     Parity : EVEN     Databits: 8    Stopbits: 1 \n"
              "    RTS On: 1        RTS Off: 2        Use CTS Line: N\n"
              "    End of Message Delay: 5     \n");
    auto m = masterPort();
    EXPECT_EQ(render([&](char *b, int n) { return ediag_mport_cfg(m.get(), 2, b, n); }),
              "\nMODBUS PORT 2 CONFIGURATION:\n"
              "Enabled    : Y   RS Interface : RS-485   Port Type : (0) - MASTER\n"
              "Floating-point Data:  Flag: N   Start: 7000     Offset: 0     \n"
              "  MASTER SETUP:\n    Command Count: 5        Cmd Delay: 10       Err Delay: 3     \n"
              "    DB Cmd Cntrl : -1    \n    Response Timeout: 1000     Retries  : 2     \n"
              "  COMMUNICATION PARAMETERS:\n    Protocol: 1 (Modbus ASCII)\n"
              "    Baud  : 115200   Parity : NONE     Databits: 8    Stopbits: 1 \n"
              "    RTS On: 1        RTS Off: 2        Use CTS Line: N\n"
              "    End of Message Delay: 5     \n");
}

// Mind the argument order: this call takes the page first and then the port, so 0 is the page and
// 4 the port. The screen version, ediag_mport_cmd_list, takes the port first. Both are plain ints,
// so swapping them compiles.
TEST(PortReport, CommandList) {
    auto p = masterPort();
    const std::string page0 = render([&](char *b, int n) { return diagMPortCmds(p.get(), 0, 4, b, n); });
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check; the later rows are checked separately.
    EXPECT_EQ(page0.rfind("COMMAND LIST FOR PORT 4, EN MBREG POLLINT COUNT SWAP NODE FUNC "
                          "ADDRS LASTERR,C0,  0     0       0     0    0    0    0     0  0X0000,",
                          0),
              0u)
        << page0;
    // Errors appear here as 16-bit two's complement: -40 is 65536 - 40 = 65496, or 0XFFD8.
    EXPECT_NE(page0.find(",C3,  1   100      10     5    0    1    3     0  0XFFD8,"), std::string::npos);
    // Slot 7 lies beyond this port's command count of 5 and is not enabled, yet its row is listed
    // and still shows its error, -41 as 0XFFD7.
    EXPECT_NE(page0.find(",C7,  0     0       0     0    0    0    0     0  0XFFD7,"), std::string::npos);
    // the last page lists its ten slots whatever cmdCount is
    const std::string page9 = render([&](char *b, int n) { return diagMPortCmds(p.get(), 9, 4, b, n); });
    EXPECT_NE(page9.find("ADDRS LASTERR,C90, "), std::string::npos);
    // 57 is the length of one "Cnn," row with its closing comma, so this compares exactly the last
    // row. It has to change along with the column widths.
    EXPECT_EQ(page9.substr(page9.size() - 57), "C99,  0     0       0     0    0    0    0     0  0X0000,");
    // Pages run from 0 to 9. Any other page returns 0 and leaves the buffer as it was. The two
    // extremes matter because page * 10 does not fit in an int for them.
    for (int page : {-1, 10, INT_MAX, INT_MIN}) {
        char buf[8] = "canary";
        EXPECT_EQ(diagMPortCmds(p.get(), page, 4, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, "canary");
    }
}

// A page holds 20 errors in two labelled rows of ten. The argument before the buffer is the mode:
// 1 gives hex with "H" labels, 0 gives signed decimal with "D" labels. The same stored word
// therefore reads FFFE in one and -2 in the other.
TEST(PortReport, CommandErrors) {
    auto p = masterPort();
    EXPECT_EQ(render([&](char *b, int n) { return diagMPortCmdErrors(p.get(), 0, 1, 1, b, n); }),
              "H0, 0000 FFFE 0000 FFD8 0000 0000 0000 FFD7 0000 0000,H10," + repeat(" 0000", 10));
    EXPECT_EQ(render([&](char *b, int n) { return diagMPortCmdErrors(p.get(), 0, 1, 0, b, n); }),
              "D0,      0     -2      0    -40      0      0      0    -41      0      0,D10," + repeat("      0", 10));
    // Slot 99 is the last one on the last page, since page 4 covers 80 to 99. A row that stopped
    // one short would lose this value.
    p->cmdErrList[99] = 1;
    EXPECT_EQ(render([&](char *b, int n) { return diagMPortCmdErrors(p.get(), 4, 1, 0, b, n); }),
              "D80," + repeat("      0", 10) + ",D90," + repeat("      0", 9) + "      1");
    EXPECT_EQ(render([&](char *b, int n) { return diagMPortCmdErrors(p.get(), 4, 1, 1, b, n); }),
              "H80," + repeat(" 0000", 10) + ",H90," + repeat(" 0000", 9) + " 0001");
    struct Bad {
        int page, mode;
    };
    // Each pair has one bad argument and one good one, so the page check and the mode check are
    // tested apart from each other. Page 5 would begin at slot 100.
    for (Bad c : {Bad{5, 0}, Bad{-1, 1}, Bad{0, 2}, Bad{0, -1}, Bad{INT_MIN, 0}}) {
        char buf[8] = "canary";
        EXPECT_EQ(diagMPortCmdErrors(p.get(), c.page, 1, c.mode, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, "canary");
    }
}

// A page holds 100 slave addresses, so 256 of them need pages 0 to 2. The last page stops at
// address 255 after 56 values, not at 299.
TEST(PortReport, SlaveStatus) {
    auto p = masterPort();
    p->slaveStatus[1] = 1;
    p->slaveStatus[2] = 2;
    p->slaveStatus[255] = -1;
    const std::string page0 = render([&](char *b, int n) { return diagMPortSlaveStatus(p.get(), 0, 1, b, n); });
    // The length is "S0," (3) plus ten values of seven characters (70) plus ",S10," (5), 78 in
    // all. It ends just after the second row label, which shows that the row breaks after ten
    // values.
    EXPECT_EQ(page0.substr(0, 3 + 7 * 10 + 5), "S0,      0      1      2" + repeat("      0", 7) + ",S10,");
    const std::string page2 = render([&](char *b, int n) { return diagMPortSlaveStatus(p.get(), 2, 1, b, n); });
    std::string want = "S200,";
    for (int a = 200; a <= 255; ++a) {
        // The label for 200 is already in want, so the loop adds labels from 210 on. The comma
        // before each label ends the previous row; nothing follows the last value.
        if (a % 10 == 0 && a != 200) want += ",S" + std::to_string(a) + ",";
        want += a == 255 ? "     -1" : "      0";
    }
    EXPECT_EQ(page2, want);
    // Page 3 would begin at address 300, past the last slave address.
    for (int page : {3, -1, INT_MAX}) {
        char buf[8] = "canary";
        EXPECT_EQ(diagMPortSlaveStatus(p.get(), page, 1, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, "canary");
    }
}

// Unlike the report, the screen shows all 256 addresses at once: 3 values, then 252 zeros, then
// address 255. Each value is left-aligned in four characters, so -1 is followed by two spaces.
TEST(PortScreen, SlaveList) {
    auto p = masterPort();
    p->slaveStatus[1] = 1;
    p->slaveStatus[2] = 2;
    p->slaveStatus[255] = -1;
    EXPECT_EQ(render([&](char *b, int n) { return ediag_mport_slaves(p.get(), 3, b, n); }),
              "MODBUS SLAVE STATUS LIST FOR PORT 3\n0   1   2   " + repeat("0   ", 252) + "-1  \n\n");
}

const std::string kCmdHead = "EN MBREG POLLINT COUNT SWAP NODE FUNC ADDRS LASTERR\n";
// This matches a report row for an empty slot, but without the "Cn," label and with a newline in
// place of the comma.
const std::string kZeroRow = " 0     0       0     0    0    0    0     0  0X0000\n";

// Slots 1 and 7 hold no command but do hold an error, so their rows are zero except for the last
// column. A screen that skipped unused slots would fail here.
TEST(PortScreen, CommandList) {
    auto p = masterPort();
    std::string rows;
    for (int slot = 0; slot < 10; ++slot)
        rows += slot == 1   ? " 0     0       0     0    0    0    0     0  0XFFFE\n"
                : slot == 3 ? " 1   100      10     5    0    1    3     0  0XFFD8\n"
                : slot == 7 ? " 0     0       0     0    0    0    0     0  0XFFD7\n"
                            : kZeroRow;
    EXPECT_EQ(render([&](char *b, int n) { return ediag_mport_cmd_list(p.get(), 1, 0, b, n); }),
              "\nCOMMAND LIST FOR PORT 1 -- COMMANDS 0 TO 9\n\n" + kCmdHead + rows + "\n\n");
    EXPECT_EQ(render([&](char *b, int n) { return ediag_mport_cmd_list(p.get(), 1, 9, b, n); }),
              "\nCOMMAND LIST FOR PORT 1 -- COMMANDS 90 TO 99\n\n" + kCmdHead + repeat(kZeroRow, 10) + "\n\n");
}

// The list screens treat a bad page differently from the reports: they print the heading with the
// computed range and no rows, instead of returning 0.
TEST(PortScreen, ListsOutsideTheTableShowNoRows) {
    auto p = masterPort();
    struct Case {
        int page;
        const char *range;
    };
    // The range must be computed in more than 32 bits: INT_MAX * 10 is 21474836470, which would
    // overflow an int. A negative page gives a negative range, so -1 shows -10 TO -1.
    for (Case c : {Case{10, "100 TO 109"}, Case{-1, "-10 TO -1"}, Case{INT_MAX, "21474836470 TO 21474836479"}}) {
        EXPECT_EQ(render([&](char *b, int n) { return ediag_mport_cmd_list(p.get(), 1, c.page, b, n); }),
                  std::string("\nCOMMAND LIST FOR PORT 1 -- COMMANDS ") + c.range + "\n\n" + kCmdHead + "\n\n");
    }
    EXPECT_EQ(render([&](char *b, int n) { return ediag_mport_err_list(p.get(), 1, 5, 0, b, n); }),
              "\nCOMMAND ERROR LIST FOR PORT 1, COMMANDS 100 TO 119 (DECIMAL)\n\n\n\n\n\n\n");
    // The same holds for 20 slots a page: INT_MIN * 20 is -42949672960, and adding 19 gives the
    // upper end.
    EXPECT_EQ(render([&](char *b, int n) { return ediag_mport_err_list(p.get(), 1, INT_MIN, 1, b, n); }),
              "\nCOMMAND ERROR LIST FOR PORT 1, COMMANDS -42949672960 TO -42949672941 "
              "(HEXADECIMAL)\n\n\n\n\n\n\n");
}

TEST(PortScreen, ErrorList) {
    auto p = masterPort();
    // With slot 7 cleared, slots 1 and 3 hold the errors in the expected rows.
    p->cmdErrList[7] = 0;
    struct Case {
        int mode;
        std::string text;
    };
    // Decimal values take seven characters and hex values six, including two leading spaces. With
    // a mode other than 0 or 1 the text breaks off after the opening bracket and no rows follow,
    // but the heading is still returned.
    const Case cases[] = {
        {0,
         "\nCOMMAND ERROR LIST FOR PORT 1, COMMANDS 0 TO 19 (DECIMAL)\n\n\n"
         "      0     -2      0    -40      0      0      0      0      0      0\n\n" +
             repeat("      0", 10) + "\n\n"},
        {1,
         "\nCOMMAND ERROR LIST FOR PORT 1, COMMANDS 0 TO 19 (HEXADECIMAL)\n\n\n"
         "  0000  FFFE  0000  FFD8  0000  0000  0000  0000  0000  0000\n\n" +
             repeat("  0000", 10) + "\n\n"},
        {2, "\nCOMMAND ERROR LIST FOR PORT 1, COMMANDS 0 TO 19 (\n\n"},
        {-1, "\nCOMMAND ERROR LIST FOR PORT 1, COMMANDS 0 TO 19 (\n\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(render([&](char *b, int n) { return ediag_mport_err_list(p.get(), 1, 0, c.mode, b, n); }), c.text)
            << "mode " << c.mode;
}

// ---- menus -------------------------------------------------------------------

const char kCmdMenu[] =
    "\nMODBUS MASTER COMMAND LIST MENU (PORT 1)\n ?=Display Menu\n S=Show Again\n"
    " -=Back 5 Pages\n P=Previous Page\n +=Skip 5 Pages\n N=Next Page\n"
    " M=Main Menu\n\n";
// The two menus skip by different amounts, 5 pages of commands or 2 pages of errors, and only this
// one has the D and H keys. The paging tables below rely on these distances.
const char kErrMenu[] =
    "\nCOMMAND ERROR LIST MENU (MODBUS PORT 1)\n ?=Display Menu\n S=Show Again\n"
    " -=Back 2 Pages\n P=Previous Page\n +=Skip 2 Pages\n N=Next Page\n"
    " D=Decimal Display\n H=Hexadecimal Display\n M=Main Menu\n\n";

// The page a list screen shows, read back from its heading.
int shownPage(const std::string &text, int slotsPerPage) {
    int first = -1;
    // The trailing space matters: "COMMAND LIST" and "COMMAND ERROR LIST" come earlier in the
    // headings and must not match.
    const auto at = text.find("COMMANDS ");
    if (at == std::string::npos || std::sscanf(text.c_str() + at, "COMMANDS %d", &first) != 1) return -1;
    // Integer division turns the first slot into a page: 30 / 10 is page 3 in the command list, 40
    // / 20 is page 2 in the error list.
    return first / slotsPerPage;
}

// A positive result is turned into the page shown; 0 and negative results are passed through. A
// return of -1 can therefore mean either that the menu was left or that the text had no page
// heading, as with the menu text.
int cmdMenu(const MBPort *p, int key, std::string *out = nullptr) {
    char buf[2048];
    const int n = ediag_mport_cmd_list_menu(p, 1, key, buf, sizeof buf);
    if (out) *out = n > 0 ? std::string(buf, n) : std::string();
    return n > 0 ? shownPage(std::string(buf, n), 10) : n;
}

// Works like cmdMenu but divides by 20, the number of errors on a page.
int errMenu(const MBPort *p, int key, std::string *out = nullptr) {
    char buf[2048];
    const int n = ediag_mport_err_list_menu(p, 1, key, buf, sizeof buf);
    if (out) *out = n > 0 ? std::string(buf, n) : std::string();
    return n > 0 ? shownPage(std::string(buf, n), 20) : n;
}

// Walk a menu to a page with N, at most one lap.
template <class Menu>
void goTo(Menu menu, const MBPort *p, int page, int pages) {
    // S shows the current page without moving, which is needed because the position outlives a
    // test and the start is unknown. The nullptr must be written out: menu is a function pointer
    // here, and default arguments do not carry over to one.
    int now = menu(p, 'S', nullptr);
    for (int i = 0; i < pages && now != page; ++i) now = menu(p, 'N', nullptr);
    ASSERT_EQ(now, page);
}

TEST(PortMenu, CommandListPaging) {
    auto p = masterPort();
    struct Case {
        int from;
        int key;
        int to;
    };
    // A skip past either end stops at the opposite end instead of counting on round: 7 + 5 = 12
    // shows page 0, not 2, and 2 - 5 = -3 shows page 9, not 7. Landing exactly on an end is no
    // wrap, so 4 + 5 stays 9. Keys work in both cases.
    const Case cases[] = {
        {7, '+', 0}, {2, '-', 9}, {9, 'N', 0}, {0, 'P', 9}, {4, '+', 9},
        {5, '-', 0}, {3, 'n', 4}, {3, 'p', 2}, {6, 'S', 6}, {6, 's', 6},
    };
    for (const Case &c : cases) {
        goTo(cmdMenu, p.get(), c.from, 10);
        EXPECT_EQ(cmdMenu(p.get(), c.key), c.to) << c.from << " " << char(c.key);
    }
}

TEST(PortMenu, ErrorListPagingAndMode) {
    auto p = masterPort();
    struct Case {
        int from;
        int key;
        int to;
    };
    // With five pages and a skip of 2, 3 + 2 = 5 wraps to 0 and 1 - 2 = -1 wraps to 4. D and H
    // redraw the page they were pressed on, so changing the mode does not lose the place.
    const Case cases[] = {
        {3, '+', 0}, {1, '-', 4}, {4, 'N', 0}, {0, 'P', 4}, {2, '+', 4},
        {2, '-', 0}, {3, 'd', 3}, {3, 'h', 3}, {2, 's', 2},
    };
    for (const Case &c : cases) {
        goTo(errMenu, p.get(), c.from, 5);
        EXPECT_EQ(errMenu(p.get(), c.key), c.to) << c.from << " " << char(c.key);
    }
    std::string t;
    errMenu(p.get(), 'H', &t);
    EXPECT_NE(t.find("(HEXADECIMAL)"), std::string::npos);
    errMenu(p.get(), 'N', &t);  // the mode stays with the menu while paging
    EXPECT_NE(t.find("(HEXADECIMAL)"), std::string::npos);
    // Switching back to decimal tests D and also leaves the lasting mode in decimal for whatever
    // runs next.
    errMenu(p.get(), 'D', &t);
    EXPECT_NE(t.find("(DECIMAL)"), std::string::npos);
}

// Two kinds of key are covered: those that return without writing, and those that bring up the
// menu text.
TEST(PortMenu, KeysWithoutPaging) {
    auto p = masterPort();
    using Menu = int (*)(const MBPort *, int, int, char *, int);
    struct Case {
        Menu menu;
        const char *text;
    };
    for (Case m : {Case{ediag_mport_cmd_list_menu, kCmdMenu}, Case{ediag_mport_err_list_menu, kErrMenu}}) {
        // Key 0 stands for no input and returns 0, while M in either case returns -1. A caller
        // must tell the two apart by the return value, since neither touches the buffer.
        for (int key : {0, int('M'), int('m')}) {
            char buf[8] = "canary";
            EXPECT_EQ(m.menu(p.get(), 1, key, buf, sizeof buf), key == 0 ? 0 : -1);
            EXPECT_STREQ(buf, "canary");
        }
        // Unknown keys show the menu just as "?" does. 0x80 and -5 lie outside ASCII, so the key
        // has to be handled as an int without assuming a character range.
        for (int key : {int('?'), int('X'), int('x'), int('7'), int(' '), 0x80, -5}) {
            EXPECT_EQ(render([&](char *b, int n) { return m.menu(p.get(), 1, key, b, n); }), m.text) << key;
        }
    }
}

// Page and display mode belong to the menu, not to the port: moving on one port changes what S
// shows on another. The error menu is checked for both.
TEST(PortMenu, PositionIsSharedAcrossPorts) {
    auto p1 = masterPort();
    auto p2 = masterPort();
    goTo(cmdMenu, p1.get(), 3, 10);
    char buf[2048];
    const int n = ediag_mport_cmd_list_menu(p2.get(), 2, 'S', buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n).rfind("\nCOMMAND LIST FOR PORT 2 -- COMMANDS 30 TO 39\n", 0), 0u);

    goTo(errMenu, p1.get(), 2, 5);
    errMenu(p1.get(), 'H');
    const int m = ediag_mport_err_list_menu(p2.get(), 2, 'S', buf, sizeof buf);
    EXPECT_EQ(std::string(buf, m).rfind("\nCOMMAND ERROR LIST FOR PORT 2, COMMANDS 40 TO 59 (HEXADECIMAL)\n", 0), 0u);
    // The shared mode is put back to decimal, because it would otherwise stay hexadecimal after
    // this test.
    errMenu(p1.get(), 'D');
}

}  // namespace
