// Database view: a page of 100 registers as a one-line report or a screen,
// in decimal, hexadecimal, float or ASCII, and the menu that pages through
// it. Every value is read through the database accessors, so nothing is read
// outside the table; an index no accessor can take reads as 0, as the
// accessors do for any index outside the database.
#include "mbserial.h"

#include "internal/textwriter.h"

#include <climits>

using mbs::TextWriter;

namespace {

constexpr int kPageRegs = 100;

// How one display mode walks a page: items per page (in the mode's index
// unit), items per label or row, the report label and the heading word.
struct Mode {
    int perPage;       // items of one page
    int group;         // items per label (report) or row (screen)
    char label;        // report label letter
    const char *word;  // screen heading word
};

constexpr Mode kModes[] = {
    {kPageRegs, 10, 'D', "DECIMAL)\n"},
    {kPageRegs, 10, 'H', "HEXADECIMAL)\n"},
    {kPageRegs / 2, 5, 'F', "FLOAT)\n"},
    {kPageRegs * 2, 20, 'A', "ASCII)\n"},
};

const Mode *modeOf(int mode) { return mode >= 1 && mode <= 4 ? &kModes[mode - 1] : nullptr; }

// One item at an index of the mode's unit.
void putItem(TextWriter &w, int mode, long long index) {
    const bool valid = index >= 0 && index <= INT_MAX;
    const int k = valid ? static_cast<int>(index) : 0;
    switch (mode) {
    case 1:
        w.put("%7d", valid ? MB_GetWord(k) : 0);
        break;
    case 2:
        w.put("  %04X", valid ? MB_GetWord(k) : 0);
        break;
    case 3:
        w.put("%15.8E", valid ? static_cast<double>(MB_GetFloat(k)) : 0.0);
        break;
    default:
        w.put(" %c ", valid ? MB_GetByte(k) : 0);
        break;
    }
}

// The menu's page and mode, process-wide, for the life of the library.
int menuPage = 0;
int menuMode = 1;

}  // namespace

extern "C" {

MBS_API int diagMDBView(int page, int mode, char *buffer, int size) {
    const Mode *m = modeOf(mode);
    if (m == nullptr || page < 0 || page >= MB_GetMax() / kPageRegs) return 0;
    const int first = page * m->perPage;
    TextWriter w(buffer, size);
    w.put("%c%d,", m->label, page * kPageRegs);
    for (int k = 0; k < m->perPage; ++k) {
        if (k != 0 && k % m->group == 0) w.put(",%c%d,", m->label, first + k);
        putItem(w, mode, first + k);
    }
    return w.length();
}

MBS_API int ediag_mdb_display(int page, int mode, char *buffer, int size) {
    const long long firstReg = static_cast<long long>(page) * kPageRegs;
    TextWriter w(buffer, size);
    w.put("\nDATABASE DISPLAY %lld TO %lld (", firstReg, firstReg + kPageRegs - 1);
    if (const Mode *m = modeOf(mode)) {
        w.text(m->word);
        const long long first = static_cast<long long>(page) * m->perPage;
        for (int k = 0; k < m->perPage; ++k) {
            if (k % m->group == 0) w.text("\n");
            putItem(w, mode, first + k);
        }
    }
    w.text("\n\n");
    return w.length();
}

// A database without a complete page has page 0 as its only page.
MBS_API int ediag_mdb_view_menu(int key, char *buffer, int size) {
    const int pages = MB_GetMax() / kPageRegs;
    const int last = pages > 0 ? pages - 1 : 0;
    if (key == 0) return 0;
    switch (mbs::menuKey(key)) {
    case 'S':
        break;
    case 'N':
        menuPage = mbs::stepPage(menuPage, 1, last);
        break;
    case 'P':
        menuPage = mbs::stepPage(menuPage, -1, last);
        break;
    case '+':
        menuPage = mbs::stepPage(menuPage, 5, last);
        break;
    case '-':
        menuPage = mbs::stepPage(menuPage, -5, last);
        break;
    case '0':
    case '1':
    case '2':
    case '3':
        menuPage = 10 * (key - '0');
        break;
    case 'D':
        menuMode = 1;
        break;
    case 'H':
        menuMode = 2;
        break;
    case 'F':
        menuMode = 3;
        break;
    case 'A':
        menuMode = 4;
        break;
    case 'M':
        return -1;
    default: {
        TextWriter w(buffer, size);
        w.text(
            "\nMODBUS DATABASE VIEW MENU\n ?=Display Menu\n 0-3=Display Pages 0 to 3000\n"
            " S=Show Again\n -=Back 5 Pages\n P=Previous Page\n +=Skip 5 Pages\n"
            " N=Next Page\n D=Decimal Display\n H=Hexadecimal Display\n F=Float Display\n"
            " A=ASCII Display\n M=Main Menu\n\n");
        return w.length();
    }
    }
    return ediag_mdb_display(menuPage, menuMode, buffer, size);
}

}  // extern "C"
