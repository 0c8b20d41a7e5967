/*
 * Puts the terminal into key-at-a-time input and turns keystrokes into screens written to standard
 * output. The caller waits for input and passes a fresh view to onInput, which feeds the keys one
 * by one to key; that either acts on the main menu or hands the key to the library menu that mode_
 * names. Screens are built in the single buffer text_ and leave through out, so one must be shown
 * before the next is formatted. A false result travels from key through onInput to the run loop
 * and ends it.
 */
#include "console.hpp"

#include "router.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "tcpserver.hpp"
#include "textbuf.hpp"

namespace gw {

void terminalSafe(char *text, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and slip past the range tests
        // below. With the cast, 0x1B and 0x9B become '.', while 0xA0 and above stay.
        auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F)) text[i] = '.';
    }
}

bool Console::start(std::string &err) {
    if (!isatty(STDIN_FILENO)) {
        err = "--console needs a terminal on standard input";
        return false;
    }
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) {
        err = std::string("tcgetattr: ") + std::strerror(errno);
        return false;
    }
    // saved_ keeps the settings as found, so that stop can put them back; only the copy is
    // changed.
    termios t = saved_;
    // One key at a time, no echo; output processing and the interrupt
    // keys stay, so Ctrl-C still stops the gateway in order.
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | IEXTEN));
    // Without ICRNL the Enter key arrives as '\r', and without IXON Ctrl-S and Ctrl-Q arrive as
    // ordinary bytes.
    t.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) {
        err = std::string("tcsetattr: ") + std::strerror(errno);
        return false;
    }
    // Set only after both terminal calls succeeded, so stop never restores a saved_ that was not
    // filled.
    raw_ = true;
    tty_ = isatty(STDOUT_FILENO);
    return true;
}

// May be called repeatedly: after the first restore raw_ is false, and the destructor's call does
// nothing.
void Console::stop() {
    if (raw_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    raw_ = false;
}

void Console::out(char *text, size_t n) {
    // write() bypasses stdio's buffer, so pending printf output must go first to keep the order on
    // screen.
    std::fflush(stdout);
    if (tty_) terminalSafe(text, n);
    size_t off = 0;
    // Partial writes continue at off. The round limit also counts interrupted calls, so this loop
    // cannot run forever; on an error the rest of the text is dropped.
    for (int round = 0; off < n && round < 1000; ++round) {
        ssize_t w = write(STDOUT_FILENO, text + off, n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += static_cast<size_t>(w);
    }
}

void Console::show(int length) {
    if (length <= 0) return;
    size_t n = static_cast<size_t>(length);
    // A length that does not fit the buffer cannot be what it holds, so the terminated text is
    // measured instead: 20000 reported for 16384 bytes shows only what is there.
    if (n >= sizeof text_) n = std::strlen(text_);
    out(text_, n);
}

void Console::mainMenu(const ConsoleView &v) {
    TextBuf t(text_);
    t.printf("\nMBGATEWAY MAIN MENU (library %s)\n", MB_Version());
    t.put(" ports:");
    for (size_t i = 0; i < v.count; ++i)
        t.printf(" %s%d%s", i == port_ ? "[" : "", v.numbers[i], i == port_ ? "]" : "");
    if (v.count == 0) t.put(" none");
    t.put("\n");
    if (v.tcp) {
        MBCounters c = v.tcp->counters();
        t.printf(" Modbus TCP on port %d, %d client(s), %u requests, %u responses, %u exceptions", v.tcp->port(),
                 v.tcp->clientCount(), c.requests, c.responses, c.errorsSent);
        t.put("\n");
    }
    t.put(" 0-9 = Select Port      < > = Previous/Next Port\n"
          " S=Port Status   C=Port Configuration   L=Slave List\n"
          " K=Command List Menu   E=Error List Menu\n"
          " D=Database View Menu   A=Data Map Menu\n"
          " ?=Display Menu   Q=Quit\n\n");
    out(text_, t.size());
}

bool Console::onInput(const ConsoleView &v) {
    unsigned char keys[64];
    ssize_t n = read(STDIN_FILENO, keys, sizeof keys);
    if (n == 0) return false;  // the terminal went away
    // A failed read gives -1, skips the loop and keeps the console running. Keys behind a quit in
    // the same read are discarded.
    for (ssize_t i = 0; i < n; ++i)
        if (!key(keys[i], v)) return false;
    return true;
}

// The port's routed-request counters after its status screen, when it
// carries routes.
int Console::withRouted(const ConsoleView &v, int length) {
    // An error or oversized length passes through unchanged for show to deal with, since there is
    // no room to append.
    if (!v.router || length < 0 || static_cast<size_t>(length) >= sizeof text_) return length;
    if (!v.router->routes(port_)) return length;
    const RouteCounters c = v.router->counters(port_);
    const int n = std::snprintf(text_ + length, sizeof text_ - static_cast<size_t>(length),
                                "Routed %u  Answers %u  Exceptions %u  Timeouts %u  Busy %u  Unavailable %u  "
                                "Errors %u  Queue high %u\n",
                                c.routed, c.answers, c.exceptions, c.timeouts, c.busy, c.unavailable, c.errors,
                                c.highWater);
    if (n < 0) return length;
    // snprintf returns the untruncated length. With length 16300 and n 120, only 83 characters
    // fit, so the sum 16420 is cut to 16383.
    return std::min<int>(length + n, static_cast<int>(sizeof text_) - 1);
}

bool Console::key(int k, const ConsoleView &v) {
    // port_ is an index into the view's arrays, not a port number, and must stay below v.count;
    // with no ports p is null and the port screens do nothing.
    const MBPort *p = v.count ? &v.records[port_] : nullptr;
    int num = v.count ? v.numbers[port_] : 0;
    int r = 0;
    switch (mode_) {
    case Mode::CommandList:
        if (p) r = ediag_mport_cmd_list_menu(p, num, k, text_, sizeof text_);
        break;
    case Mode::ErrorList:
        if (p) r = ediag_mport_err_list_menu(p, num, k, text_, sizeof text_);
        break;
    case Mode::DatabaseView:
        r = ediag_mdb_view_menu(k, text_, sizeof text_);
        break;
    case Mode::DataMap:
        r = ediag_mapdata_menu(k, text_, sizeof text_);
        break;
    case Mode::Main:
        break;
    }
    if (mode_ != Mode::Main) {
        // A negative result is the library menu handing back control; zero keeps the mode and
        // shows nothing.
        if (r < 0) {
            mode_ = Mode::Main;
            mainMenu(v);
        } else {
            show(r);
        }
        return true;
    }

    // Only main menu keys are folded to upper case ('q' 113 becomes 'Q' 81); the library menus
    // above got the key as typed.
    if (k >= 'a' && k <= 'z') k -= 32;
    if (k >= '0' && k <= '9') {
        // Matches the configured number, so a port numbered above 9 is reachable only with < and
        // >. An unknown digit leaves the selection as it was.
        for (size_t i = 0; i < v.count; ++i)
            if (v.numbers[i] == k - '0') port_ = i;
        mainMenu(v);
        return true;
    }
    // For the menus that take no port: feeds 'S' and then '?' as if typed, showing each result
    // before the next call reuses text_.
    auto enter = [&](Mode m, int (*menu)(int, char *, int)) {
        mode_ = m;
        show(menu('S', text_, sizeof text_));
        show(menu('?', text_, sizeof text_));
    };
    switch (k) {
    case 'Q':
        return false;
    case '<':
        // Adding the count first keeps the unsigned index from wrapping below zero: from 0 with 3
        // ports, (0 + 3 - 1) % 3 gives 2.
        if (v.count) port_ = (port_ + v.count - 1) % v.count;
        mainMenu(v);
        break;
    case '>':
        if (v.count) port_ = (port_ + 1) % v.count;
        mainMenu(v);
        break;
    case 'S':
        if (p) show(withRouted(v, ediag_mport_stat(p, num, text_, sizeof text_)));
        break;
    case 'C':
        if (p) show(ediag_mport_cfg(p, num, text_, sizeof text_));
        break;
    case 'L':
        if (p) show(ediag_mport_slaves(p, num, text_, sizeof text_));
        break;
    case 'K':
        if (p) {
            // From here until the menu returns a negative value, digits, < > and Q go to it as
            // well, so the selected port cannot change underneath it.
            mode_ = Mode::CommandList;
            show(ediag_mport_cmd_list_menu(p, num, 'S', text_, sizeof text_));
            show(ediag_mport_cmd_list_menu(p, num, '?', text_, sizeof text_));
        }
        break;
    case 'E':
        if (p) {
            mode_ = Mode::ErrorList;
            show(ediag_mport_err_list_menu(p, num, 'S', text_, sizeof text_));
            show(ediag_mport_err_list_menu(p, num, '?', text_, sizeof text_));
        }
        break;
    case 'D':
        enter(Mode::DatabaseView, ediag_mdb_view_menu);
        break;
    case 'A':
        enter(Mode::DataMap, ediag_mapdata_menu);
        break;
    // Ignored here, because the default branch would redraw the menu on every Enter.
    case '\r':
    case '\n':
        break;
    default:
        mainMenu(v);
        break;
    }
    return true;
}

}  // namespace gw
