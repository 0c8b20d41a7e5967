// Data map diagnostics: the one-line report, the page screen and its menu.
// The three templates are exported for the host to replace; a replacement is
// used as a format only when its conversions are the ones the built-in text
// has, so a wrong template can never make the formatter read arguments that
// were not passed.
#include "mbserial.h"

#include "internal/textwriter.h"

#include <climits>

using mbs::TextWriter;

namespace {

constexpr char kHeader[] =
    "DATA MAP LIST FOR %d TO %d OF %d MAX\n\n"
    "FROM ADDRESS     TO ADDRESS          REG  SWAP   DELAY  DELAY\n"
    " START - STOP     START - STOP     COUNT  CODE  PRESET  COUNT\n";
constexpr char kBlank[] = "\n********************************* BLANK PAGE **********************************\n\n";
constexpr char kMenu[] =
    "\nDATABASE MAP MENU\n ?=Display Menu\n S=Show Again\n -=Back 5 Pages\n"
    " P=Previous Page\n +=Skip 5 Pages\n N=Next Page\n"
    " M=Return to Main Menu\n";

static_assert(sizeof kHeader <= MAPDATA_TEXT_SIZE && sizeof kBlank <= MAPDATA_TEXT_SIZE &&
              sizeof kMenu <= MAPDATA_TEXT_SIZE);

constexpr int kPageEntries = 10;
constexpr int kLastMenuPage = MAPDATA_MAX / kPageEntries - 1;  // 19

// The menu's page, process-wide, kept for the life of the library.
int menuPage = 0;

template <std::size_t N>
const char *checked(const char (&text)[N], const char *builtin, int ints) {
    return mbs::intConversions(text, N) == ints ? text : builtin;
}

// Entries first..last of a page; empty (first > last) for a negative page
// or one past the valid entries.
struct Page {
    long long first;
    long long last;
};

Page pageOf(int page) {
    const long long first = static_cast<long long>(page) * kPageEntries;
    const long long count = mapdata_count < MAPDATA_MAX ? mapdata_count : MAPDATA_MAX;
    long long last = first + kPageEntries - 1;
    if (last >= count) last = count - 1;
    if (page < 0) last = first - 1;
    return {first, last};
}

// A page number as the header's int conversions take it.
int asInt(long long v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v); }

}  // namespace

extern "C" {

MBS_API char mapdataheader[MAPDATA_TEXT_SIZE] =
    "DATA MAP LIST FOR %d TO %d OF %d MAX\n\n"
    "FROM ADDRESS     TO ADDRESS          REG  SWAP   DELAY  DELAY\n"
    " START - STOP     START - STOP     COUNT  CODE  PRESET  COUNT\n";
MBS_API char mapdatablank[MAPDATA_TEXT_SIZE] =
    "\n********************************* BLANK PAGE **********************************\n\n";
MBS_API char mapdatamenu[MAPDATA_TEXT_SIZE] =
    "\nDATABASE MAP MENU\n ?=Display Menu\n S=Show Again\n -=Back 5 Pages\n"
    " P=Previous Page\n +=Skip 5 Pages\n N=Next Page\n M=Return to Main Menu\n";

MBS_API int diagDataMap(int page, char *buffer, int size) {
    const Page pg = pageOf(page);
    TextWriter w(buffer, size);
    w.text(
        "DATA MAP LIST,  FROM ADDR       TO ADDR    REG COUNT  SWAP CODE  DELAY PRESET  "
        "DELAY COUNT,");
    for (long long i = pg.first; i <= pg.last; ++i) {
        const MapDataEntry &e = mapdata[i];
        w.put("Map%d,%6d - %-6d %6d - %-6d %-6d  %4d      %6u       %6u,", static_cast<int>(i), e.fromAddr,
              e.fromAddr + e.regCount - 1, e.toAddr, e.toAddr + e.regCount - 1, e.regCount, e.swapCode, e.delayPreset,
              e.delayCount);
    }
    return w.length();
}

MBS_API int ediag_mapdata(char *buffer, int size, int page) {
    const Page pg = pageOf(page);
    TextWriter w(buffer, size);
    w.putChecked(checked(mapdataheader, kHeader, 3), asInt(pg.first), asInt(pg.first + kPageEntries - 1),
                 static_cast<int>(mapdata_count));
    if (pg.first > pg.last) w.putChecked(checked(mapdatablank, kBlank, 0));
    for (long long i = pg.first; i <= pg.last; ++i) {
        const MapDataEntry &e = mapdata[i];
        w.put("%6d - %-6d  %6d - %-6d  %6d  %4d  %6u  %5u\n", e.fromAddr, e.fromAddr + e.regCount - 1, e.toAddr,
              e.toAddr + e.regCount - 1, e.regCount, e.swapCode, e.delayPreset, e.delayCount);
    }
    w.text("\n");
    return w.length();
}

MBS_API int ediag_mapdata_menu(int key, char *buffer, int size) {
    if (key == 0) return 0;
    switch (mbs::menuKey(key)) {
    case '+':
        menuPage = mbs::stepPage(menuPage, 5, kLastMenuPage);
        break;
    case '-':
        menuPage = mbs::stepPage(menuPage, -5, kLastMenuPage);
        break;
    case 'N':
        menuPage = mbs::stepPage(menuPage, 1, kLastMenuPage);
        break;
    case 'P':
        menuPage = mbs::stepPage(menuPage, -1, kLastMenuPage);
        break;
    case 'S':
        break;
    case 'M':
        return -1;
    default: {
        TextWriter w(buffer, size);
        w.putChecked(checked(mapdatamenu, kMenu, 0));
        return w.length();
    }
    }
    return ediag_mapdata(buffer, size, menuPage);
}

}  // extern "C"
