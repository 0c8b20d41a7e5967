// Port diagnostics: one-line reports, terminal screens and the two list menus.
// Every text goes through the bounded writer; every table lookup is range
// tested, since the record fields are plain host-writable integers.
#include "mbserial.h"

#include "internal/textwriter.h"

#include <cstdint>
#include <span>

using mbs::TextWriter;

extern "C" {
// Indexed by rsInterface. These names have their natural width, while every BAUD and PARITY entry
// is padded to six characters, because the formats print them with %-s, which sets no width of its
// own.
const char *const rs[4] = {"NONE", "RS-232", "RS-485", "RS-422"};
const char *const BAUD[13] = {"110   ", "150   ", "300   ", "600   ", "1200  ", "2400  ", "4800  ",
                              "9600  ", "19200 ", "28800 ", "38400 ", "57600 ", "115200"};
const char *const PARITY[5] = {"NONE  ", "ODD   ", "EVEN  ", "MARK  ", "SPACE "};
}

namespace {

// Printed for an index outside its table. It is one character long, so the text after it on a
// screen line moves left.
constexpr const char *kUnknown = "?";

constexpr int kCmdPageSlots = 10;
// The division truncates, so a table size that is not a multiple of the page size would leave its
// last slots on no page.
constexpr int kCmdLastPage = MB_MAX_CMDS / kCmdPageSlots - 1;  // 9
constexpr int kErrPageSlots = 20;
constexpr int kErrLastPage = MB_MAX_CMDS / kErrPageSlots - 1;  // 4
// One status per possible one-byte slave address, 0 to 255.
constexpr int kSlaves = 256;
constexpr int kSlavePageSlots = 100;

// The sign is tested before the cast, since a negative index would turn into a huge unsigned one.
// The limit comes from the array itself: with BAUD's 13 entries, index 12 gives 115200 and index
// 13 gives the question mark.
const char *lookup(std::span<const char *const> table, long index) {
    return index >= 0 && static_cast<unsigned long>(index) < table.size() ? table[index] : kUnknown;
}

const char *portKind(const MBPort *p) { return p->type != 0 ? "SLAVE" : "MASTER"; }
const char *protocolName(const MBPort *p) { return p->protocol != 0 ? "ASCII" : "RTU"; }
// The master engine loads interMsgTimeout into its character timer without msToUs, so the field is
// in microseconds: 3500 prints as 3.5.
double timeoutMs(const MBPort *p) { return static_cast<float>(p->interMsgTimeout) / 1000.0f; }

// Takes a long long so that the screens can test a slot worked out from an arbitrary page number
// before narrowing it to int.
bool inTable(long long slot) { return slot >= 0 && slot < MB_MAX_CMDS; }

// The command list menu's page and the error list menu's page and mode: one
// set per menu, shared by every port, kept for the life of the library.
int cmdMenuPage = 0;
int errMenuPage = 0;
// 0 is decimal and 1 hexadecimal, the same values ediag_mport_err_list takes as its mode.
int errMenuMode = 0;

// Labels and values alternate between commas, so a reader can split the line by position; adding
// or moving a field shifts all that follow. ediag_mport_stat prints the same fields in the same
// order and should be kept in step.
void statusReport(const MBPort *p, TextWriter &w) {
    w.put(
        "Enabled,%c,Retries,%u,Cur Cmd,%d,State,%d,ComState,%d,Cur Err,%d,Last Err,%d,"
        "Cfg Err,0x%04X,Inter-message Timeout,%.1f,Number of Command Requests,%u,"
        "Number of Cmd Responses,%u,Number of Command Errors,%u,Number of Requests,%u,"
        "Number of Responses,%u,Number of Errors Received,%u,Number of Errors Send,%u",
        p->enabled, static_cast<unsigned>(p->retries), p->curCmd, p->state, p->comState, p->curErr, p->lastErr,
        p->cfgErr, timeoutMs(p), p->cmdRequests, p->cmdResponses, p->cmdErrors, p->requests, p->responses,
        p->errorsReceived, p->errorsSent);
}

// One command slot: as a report piece (labelled, comma-ended) or a screen row.
void cmdRow(const MBPort *p, int slot, bool screen, TextWriter &w) {
    // The slot is not tested here. diagMPortCmds derives it from a page it has already checked,
    // and ediag_mport_cmd_list asks inTable first; a new caller must do one or the other.
    const MBCmd &c = p->cmds[slot];
    const uint16_t err = p->cmdErrList[slot];
    // Both forms use the same column widths. The report adds the slot number in front and a comma
    // behind, because its rows follow each other without line breaks.
    if (screen)
        w.put("%2d%6u%8u%6u%5u%5u%5u%6u  0X%04X\n", c.enable, c.dbAddr, c.pollInterval, c.count, c.swapCode, c.node,
              c.func, c.slaveAddr, err);
    else
        w.put("C%d, %2d%6u%8u%6u%5u%5u%5u%6u  0X%04X,", slot, c.enable, c.dbAddr, c.pollInterval, c.count, c.swapCode,
              c.node, c.func, c.slaveAddr, err);
}

}  // namespace

extern "C" {

// The unnamed int is accepted and ignored; the report carries no port number.
MBS_API int diagMPortStatus(const MBPort *port, int, char *buffer, int size) {
    if (port == nullptr) return 0;
    TextWriter w(buffer, size);
    statusReport(port, w);
    return w.length();
}

MBS_API int diagMPortConfig(const MBPort *port, int, char *buffer, int size) {
    if (port == nullptr) return 0;
    const MBPort *p = port;
    TextWriter w(buffer, size);
    // The codes for data and stop bits are offsets: a dataBitsCode of 3 prints as 8 data bits and
    // a stopBitsCode of 0 as 1 stop bit.
    w.put(
        "Enabled,%c,RS Interface,%s,Port Type,(%d) - %s,Floating-point Data, Flag=%c   "
        "Start=%d   Offset=%d,Protocol,%d (Modbus %s),Baud,%-s,Parity,%-s,Databits,%-2d,"
        "Stopbits,%-2d,RTS On,%d,RTS Off,%d,Use CTS Line,%c,End of Message Delay,%u,",
        p->enabled, lookup(rs, p->rsInterface), p->type, portKind(p), p->floatFlag, p->floatStart, p->floatOffset,
        p->protocol, protocolName(p), lookup(BAUD, p->baudIndex), lookup(PARITY, p->parityIndex), p->dataBitsCode + 5,
        p->stopBitsCode + 1, p->rtsOn, p->rtsOff, p->useCts, p->eomDelay);
    // The end of the report depends on the port's role, so a reader has to look at Port Type
    // before it interprets the last fields.
    if (p->type != 0)
        w.put(
            "Modbus Slave ID,%d,Offsets, BitIn=%d   WordIn=%d   Output=%d   Holding=%d,"
            "Min Response Delay,%u",
            static_cast<int>(p->slaveId), p->bitInOffset, p->wordInOffset, p->outputOffset, p->holdingOffset,
            p->minRespDelay);
    else
        w.put(
            "MASTER SETUP, Command Count=%d   Cmd Delay=%u   Err Delay=%u   "
            "DB Cmd Cntrl=%-6d,Response Timeout,%u,Retries,%d,",
            p->cmdCount, p->minCmdDelay, p->errDelay, p->cmdControlReg, p->respTimeout, p->retryCount);
    return w.length();
}

MBS_API int diagMPortCmds(const MBPort *port, int page, int portNumber, char *buffer, int size) {
    // A refused page returns 0 before the writer exists, so the caller's buffer is left as it was.
    // The screen version prints a heading instead.
    if (port == nullptr || page < 0 || page > kCmdLastPage) return 0;
    TextWriter w(buffer, size);
    w.put("COMMAND LIST FOR PORT %d, EN MBREG POLLINT COUNT SWAP NODE FUNC ADDRS LASTERR,", portNumber);
    // Page 3 covers slots 30 to 39. The page test above keeps every slot inside the table.
    for (int slot = page * kCmdPageSlots; slot < (page + 1) * kCmdPageSlots; ++slot) cmdRow(port, slot, false, w);
    return w.length();
}

MBS_API int diagMPortCmdErrors(const MBPort *port, int page, int, int mode, char *buffer, int size) {
    if (port == nullptr || page < 0 || page > kErrLastPage || (mode != 0 && mode != 1)) return 0;
    const bool hex = mode == 1;
    const int first = page * kErrPageSlots;
    TextWriter w(buffer, size);
    w.put(hex ? "H%d," : "D%d,", first);
    for (int slot = first; slot < first + kErrPageSlots; ++slot) {
        // A second label goes in halfway: page 1 starts with D20 and gets D30 ahead of its
        // eleventh value.
        if (slot == first + kErrPageSlots / 2) w.put(hex ? ",H%d," : ",D%d,", slot);
        const uint16_t v = port->cmdErrList[slot];
        if (hex)
            w.put(" %04X", v);
        else
            w.put("%7d", static_cast<int16_t>(v));
    }
    return w.length();
}

MBS_API int diagMPortSlaveStatus(const MBPort *port, int page, int, char *buffer, int size) {
    // The last page is 255 / 100 = 2, rounded down, and is only partly filled.
    if (port == nullptr || page < 0 || page > (kSlaves - 1) / kSlavePageSlots) return 0;
    const int first = page * kSlavePageSlots;
    // Cuts the last page at address 255: page 2 would run from 200 to 299 but stops after 56
    // entries.
    const int last = first + kSlavePageSlots - 1 < kSlaves - 1 ? first + kSlavePageSlots - 1 : kSlaves - 1;
    TextWriter w(buffer, size);
    w.put("S%d,", first);
    for (int a = first; a <= last; ++a) {
        // A new label every ten addresses. The first address is left out because its label is
        // already written above the loop.
        if (a % 10 == 0 && a != first) w.put(",S%d,", a);
        w.put("%7d", port->slaveStatus[a]);
    }
    return w.length();
}

MBS_API int ediag_mport_stat(const MBPort *port, int portNumber, char *buffer, int size) {
    if (port == nullptr) return 0;
    const MBPort *p = port;
    TextWriter w(buffer, size);
    w.put(
        "\nPORT %d MODBUS STATUS:\n  Enabled : %c\n  Retries : %-6u  Cur Cmd : %-6d  "
        "State   : %-6d\n  ComState: %-6d  Cur Err : %-6d  Last Err: %-6d  Cfg Err: 0x%04X\n"
        "  Inter-message Timeout   : %.1f\n  Number of Command Requests: %u\n"
        "  Number of Cmd Responses   : %u\n  Number of Command Errors  : %u\n"
        "  Number of Requests        : %u\n  Number of Responses       : %u\n"
        "  Number of Errors Received : %u\n  Number of Errors Send     : %u\n\n",
        portNumber, p->enabled, static_cast<unsigned>(p->retries), p->curCmd, p->state, p->comState, p->curErr,
        p->lastErr, p->cfgErr, timeoutMs(p), p->cmdRequests, p->cmdResponses, p->cmdErrors, p->requests, p->responses,
        p->errorsReceived, p->errorsSent);
    return w.length();
}

MBS_API int ediag_mport_cfg(const MBPort *port, int portNumber, char *buffer, int size) {
    if (port == nullptr) return 0;
    const MBPort *p = port;
    TextWriter w(buffer, size);
    w.put(
        "\nMODBUS PORT %d CONFIGURATION:\nEnabled    : %c   RS Interface : %s   "
        "Port Type : (%d) - %s\nFloating-point Data:  Flag: %c   Start: %-6d   Offset: %-6d\n",
        portNumber, p->enabled, lookup(rs, p->rsInterface), p->type, portKind(p), p->floatFlag, p->floatStart,
        p->floatOffset);
    // Only the settings of the port's own role are shown. Unlike the report, the screen puts them
    // ahead of the communication parameters.
    if (p->type != 0)
        w.put(
            "  SLAVE SETUP:\n    Modbus Slave ID: %-4d\n    Offsets:\n    BitIn: %-6d   "
            "WordIn: %-6d   Output: %-6d   Holding: %-6d\n    Min Response Delay: %-6u\n",
            static_cast<int>(p->slaveId), p->bitInOffset, p->wordInOffset, p->outputOffset, p->holdingOffset,
            p->minRespDelay);
    else
        w.put(
            "  MASTER SETUP:\n    Command Count: %-6d   Cmd Delay: %-6u   Err Delay: %-6u\n"
            "    DB Cmd Cntrl : %-6d\n    Response Timeout: %-6u   Retries  : %-6d\n",
            p->cmdCount, p->minCmdDelay, p->errDelay, p->cmdControlReg, p->respTimeout, p->retryCount);
    w.put(
        "  COMMUNICATION PARAMETERS:\n    Protocol: %d (Modbus %s)\n    Baud  : %-s   "
        "Parity : %-s   Databits: %-2d   Stopbits: %-2d\n    RTS On: %-6d   RTS Off: %-6d   "
        "Use CTS Line: %c\n    End of Message Delay: %-6u\n",
        p->protocol, protocolName(p), lookup(BAUD, p->baudIndex), lookup(PARITY, p->parityIndex), p->dataBitsCode + 5,
        p->stopBitsCode + 1, p->rtsOn, p->rtsOff, p->useCts, p->eomDelay);
    return w.length();
}

MBS_API int ediag_mport_slaves(const MBPort *port, int portNumber, char *buffer, int size) {
    if (port == nullptr) return 0;
    TextWriter w(buffer, size);
    w.put("MODBUS SLAVE STATUS LIST FOR PORT %d\n", portNumber);
    // The entries carry no address and no line breaks, so a slave is found by its position: the
    // first entry is address 0. A value wider than four characters pushes the rest along.
    for (int a = 0; a < kSlaves; ++a) w.put("%-4d", port->slaveStatus[a]);
    w.text("\n\n");
    return w.length();
}

// A page outside the table shows its heading and no rows.
MBS_API int ediag_mport_cmd_list(const MBPort *port, int portNumber, int page, char *buffer, int size) {
    if (port == nullptr) return 0;
    // Widened before the multiplication, because the page comes unchecked from the caller and a
    // large one would overflow an int.
    const long long first = static_cast<long long>(page) * kCmdPageSlots;
    TextWriter w(buffer, size);
    w.put(
        "\nCOMMAND LIST FOR PORT %d -- COMMANDS %lld TO %lld\n\n"
        "EN MBREG POLLINT COUNT SWAP NODE FUNC ADDRS LASTERR\n",
        portNumber, first, first + kCmdPageSlots - 1);
    // Each slot is tested by itself: page -1 gives slots -10 to -1, and none of them passes. The
    // narrowing cast is reached only for slots inside the table.
    for (long long slot = first; slot < first + kCmdPageSlots; ++slot)
        if (inTable(slot)) cmdRow(port, static_cast<int>(slot), true, w);
    w.text("\n\n");
    return w.length();
}

// A page outside the table shows its heading and its row breaks, no entries.
MBS_API int ediag_mport_err_list(const MBPort *port, int portNumber, int page, int mode, char *buffer, int size) {
    if (port == nullptr) return 0;
    const long long first = static_cast<long long>(page) * kErrPageSlots;
    TextWriter w(buffer, size);
    w.put("\nCOMMAND ERROR LIST FOR PORT %d, COMMANDS %lld TO %lld (", portNumber, first, first + kErrPageSlots - 1);
    // With another mode only the start of the heading and the closing blank lines are written.
    if (mode == 0 || mode == 1) {
        const bool hex = mode == 1;
        w.text(hex ? "HEXADECIMAL)\n" : "DECIMAL)\n");
        for (int k = 0; k < kErrPageSlots; ++k) {
            // Falls before entries 0 and 10, which makes two rows of ten. It stands ahead of the
            // slot test so that the layout does not depend on the page.
            if (k % (kErrPageSlots / 2) == 0) w.text("\n\n");
            const long long slot = first + k;
            if (!inTable(slot)) continue;
            const uint16_t v = port->cmdErrList[slot];
            if (hex)
                w.put("  %04X", v);
            else
                w.put("%7d", static_cast<int16_t>(v));
        }
    }
    w.text("\n\n");
    return w.length();
}

MBS_API int ediag_mport_cmd_list_menu(const MBPort *port, int portNumber, int key, char *buffer, int size) {
    // Key 0 means there is nothing to handle: nothing is written and the page stays. Otherwise the
    // result is -1 for leaving the menu, or the length of the text written.
    if (key == 0) return 0;
    // A reference, so each step below changes the remembered page, and the next call continues
    // from there even if it is for another port.
    int &page = cmdMenuPage;
    switch (mbs::menuKey(key)) {
    case 'S':
        break;
    case 'N':
        page = mbs::stepPage(page, 1, kCmdLastPage);
        break;
    case 'P':
        page = mbs::stepPage(page, -1, kCmdLastPage);
        break;
    case '+':
        page = mbs::stepPage(page, 5, kCmdLastPage);
        break;
    case '-':
        page = mbs::stepPage(page, -5, kCmdLastPage);
        break;
    case 'M':
        return -1;
    // Every key without a case of its own lands here, the question mark included. The help needs
    // no port, so it appears even when port is null.
    default: {
        TextWriter w(buffer, size);
        w.put(
            "\nMODBUS MASTER COMMAND LIST MENU (PORT %d)\n ?=Display Menu\n S=Show Again\n"
            " -=Back 5 Pages\n P=Previous Page\n +=Skip 5 Pages\n N=Next Page\n"
            " M=Main Menu\n\n",
            portNumber);
        return w.length();
    }
    }
    // Reached by S and the paging keys alike: the page is moved first and then shown.
    return ediag_mport_cmd_list(port, portNumber, page, buffer, size);
}

MBS_API int ediag_mport_err_list_menu(const MBPort *port, int portNumber, int key, char *buffer, int size) {
    if (key == 0) return 0;
    int &page = errMenuPage;
    switch (mbs::menuKey(key)) {
    case 'S':
        break;
    case 'N':
        page = mbs::stepPage(page, 1, kErrLastPage);
        break;
    case 'P':
        page = mbs::stepPage(page, -1, kErrLastPage);
        break;
    case '+':
        // Steps by two rather than five, since this list has only five pages, 0 to 4.
        page = mbs::stepPage(page, 2, kErrLastPage);
        break;
    case '-':
        page = mbs::stepPage(page, -2, kErrLastPage);
        break;
    // D and H change only the number format; the same page is shown again in the new one.
    case 'D':
        errMenuMode = 0;
        break;
    case 'H':
        errMenuMode = 1;
        break;
    case 'M':
        return -1;
    default: {
        TextWriter w(buffer, size);
        w.put(
            "\nCOMMAND ERROR LIST MENU (MODBUS PORT %d)\n ?=Display Menu\n S=Show Again\n"
            " -=Back 2 Pages\n P=Previous Page\n +=Skip 2 Pages\n N=Next Page\n"
            " D=Decimal Display\n H=Hexadecimal Display\n M=Main Menu\n\n",
            portNumber);
        return w.length();
    }
    }
    return ediag_mport_err_list(port, portNumber, page, errMenuMode, buffer, size);
}

}  // extern "C"
