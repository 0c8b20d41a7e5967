#include "console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tcpserver.hpp"
#include "textbuf.hpp"

namespace gw {

void terminalSafe(char *text, size_t n) {
    for (size_t i = 0; i < n; ++i) {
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
    termios t = saved_;
    // One key at a time, no echo; output processing and the interrupt
    // keys stay, so Ctrl-C still stops the gateway in order.
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | IEXTEN));
    t.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) {
        err = std::string("tcsetattr: ") + std::strerror(errno);
        return false;
    }
    raw_ = true;
    tty_ = isatty(STDOUT_FILENO);
    return true;
}

void Console::stop() {
    if (raw_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    raw_ = false;
}

void Console::out(char *text, size_t n) {
    std::fflush(stdout);
    if (tty_) terminalSafe(text, n);
    size_t off = 0;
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
    for (ssize_t i = 0; i < n; ++i)
        if (!key(keys[i], v)) return false;
    return true;
}

// The library's paged menu of mode m given key k: the length of its text,
// or negative once it hands back. A port's menu without a port shows nothing.
int Console::menu(Mode m, int k, const ConsoleView &v) {
    const MBPort *p = v.count ? &v.records[port_] : nullptr;
    int num = v.count ? v.numbers[port_] : 0;
    switch (m) {
    case Mode::CommandList:
        return p ? ediag_mport_cmd_list_menu(p, num, k, text_, sizeof text_) : 0;
    case Mode::ErrorList:
        return p ? ediag_mport_err_list_menu(p, num, k, text_, sizeof text_) : 0;
    case Mode::DatabaseView:
        return ediag_mdb_view_menu(k, text_, sizeof text_);
    case Mode::DataMap:
        return ediag_mapdata_menu(k, text_, sizeof text_);
    case Mode::Main:
        break;
    }
    return 0;
}

// Hands the keys to a paged menu, which starts on its status page and its
// key list; a port's menu needs a port.
void Console::enter(Mode m, const ConsoleView &v) {
    bool forPort = m == Mode::CommandList || m == Mode::ErrorList;
    if (forPort && v.count == 0) return;
    mode_ = m;
    show(menu(m, 'S', v));
    show(menu(m, '?', v));
}

// One of the port's single screens.
void Console::showPort(int (*screen)(const MBPort *, int, char *, int), const ConsoleView &v) {
    if (v.count) show(screen(&v.records[port_], v.numbers[port_], text_, sizeof text_));
}

// A key while a paged menu has the keys: M (or whatever it hands back on)
// returns to the main menu.
void Console::menuKey(int k, const ConsoleView &v) {
    int r = menu(mode_, k, v);
    if (r >= 0) {
        show(r);
        return;
    }
    mode_ = Mode::Main;
    mainMenu(v);
}

// The previous or the next port, round the list.
void Console::turnPort(bool back, const ConsoleView &v) {
    if (v.count) port_ = (port_ + (back ? v.count - 1 : 1)) % v.count;
    mainMenu(v);
}

// A key of the main menu; false for Q.
bool Console::mainKey(int k, const ConsoleView &v) {
    using Screen = int (*)(const MBPort *, int, char *, int);
    static constexpr struct {
        int key;
        Screen screen;
    } kScreens[] = {{'S', ediag_mport_stat}, {'C', ediag_mport_cfg}, {'L', ediag_mport_slaves}};
    static constexpr struct {
        int key;
        Mode mode;
    } kMenus[] = {{'K', Mode::CommandList}, {'E', Mode::ErrorList}, {'D', Mode::DatabaseView}, {'A', Mode::DataMap}};

    if (k >= 'a' && k <= 'z') k -= 32;
    if (k >= '0' && k <= '9') {
        for (size_t i = 0; i < v.count; ++i)
            if (v.numbers[i] == k - '0') port_ = i;
        mainMenu(v);
        return true;
    }
    for (const auto &s : kScreens)
        if (k == s.key) {
            showPort(s.screen, v);
            return true;
        }
    for (const auto &m : kMenus)
        if (k == m.key) {
            enter(m.mode, v);
            return true;
        }
    switch (k) {
    case 'Q':
        return false;
    case '<':
        turnPort(true, v);
        break;
    case '>':
        turnPort(false, v);
        break;
    case '\r':
    case '\n':
        break;
    default:
        mainMenu(v);
        break;
    }
    return true;
}

bool Console::key(int k, const ConsoleView &v) {
    if (mode_ == Mode::Main) return mainKey(k, v);
    menuKey(k, v);
    return true;
}

}  // namespace gw
