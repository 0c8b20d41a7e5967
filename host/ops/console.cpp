#include "ops/console.hpp"

#include "listeners/router.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>

#include "base/log.hpp"
#include "listeners/tcpserver.hpp"
#include "ports/names.hpp"
#include "ports/netline.hpp"

namespace gw {
namespace {

// Every line the console writes itself fits an 80-column terminal.
constexpr size_t kWidth = 79;
// Health lines of the main menu; more ports show a window round the selected one.
constexpr size_t kHealthRows = 8;
// The slave list: every address the table has, in rows of kCells.
constexpr int kSlaveAddresses = static_cast<int>(sizeof(MBPort::slaveStatus) / sizeof(MBPort::slaveStatus[0]));
constexpr int kCells = 16;

// line, broken at blanks into rows of kWidth at most, the rows after the
// first indented by four.
void wrapped(TextBuf &t, std::string_view line) {
    std::string_view indent;
    while (line.size() + indent.size() > kWidth) {
        size_t room = kWidth - indent.size();
        size_t cut = line.rfind(' ', room);
        if (cut == std::string_view::npos || cut == 0) cut = room;
        t.put(indent);
        t.put(line.substr(0, cut));
        t.put("\n");
        line.remove_prefix(std::min(line.size(), cut + (line[cut] == ' ' ? 1 : 0)));
        indent = "    ";
    }
    t.put(indent);
    t.put(line);
    t.put("\n");
}

void codeLine(TextBuf &t, const char *label, int code, std::string_view words) {
    char head[40];
    std::snprintf(head, sizeof head, "  %s %d: ", label, code);
    wrapped(t, std::string(head) + std::string(words.empty() ? "not a code of the library" : words));
}

// The words of the codes on the port status screen.
void statusWords(TextBuf &t, const MBPort &p) {
    codeLine(t, "State", p.state, stateText(p.type, p.state));
    codeLine(t, "ComState", p.comState, comStateText(p.type, p.comState));
    codeLine(t, "Cur Err", p.curErr, portErrorText(p.curErr));
    codeLine(t, "Last Err", p.lastErr, portErrorText(p.lastErr));
    for (const CfgErrBit &b : kCfgErrBits)
        if (p.cfgErr & b.bit) {
            char head[32];
            std::snprintf(head, sizeof head, "  Cfg Err 0x%04X: ", b.bit);
            wrapped(t, std::string(head) + std::string(b.keys));
        }
}

// Addresses of one status as ranges: "1-5 17 30-31".
std::string addressesOf(const MBPort &p, int status) {
    std::string out;
    for (int a = 0; a < kSlaveAddresses; ++a) {
        if (p.slaveStatus[a] != status) continue;
        int b = a;
        while (b + 1 < kSlaveAddresses && p.slaveStatus[b + 1] == status) ++b;
        out += (out.empty() ? "" : " ") + std::to_string(a) + (b > a ? "-" + std::to_string(b) : "");
        a = b;
    }
    return out;
}

// The slave list on one 80 x 24 screen: who answers and who fails first,
// then every address in rows of 16 labelled by their first address, '.'
// where the master never addressed it.
int slaveList(const MBPort *p, int number, char *buf, int size) {
    if (!p || size <= 0) return 0;
    TextBuf t({buf, static_cast<size_t>(size)});
    t.printf("\nMODBUS SLAVE STATUS LIST FOR PORT %d\n", number);
    const std::string answering = addressesOf(*p, MB_NODE_ANSWERING), failing = addressesOf(*p, MB_NODE_FAILING);
    if (answering.empty() && failing.empty()) t.put(" no slave addressed yet\n");
    if (!answering.empty()) wrapped(t, " answering: " + answering);
    if (!failing.empty()) wrapped(t, " failing (skipped for Error Delay Counter turns): " + failing);
    t.put("      ");
    for (int c = 0; c < kCells; ++c) t.printf("%3s", ("+" + std::to_string(c)).c_str());
    t.put("\n");
    for (int row = 0; row < kSlaveAddresses; row += kCells) {
        t.printf(" %3d: ", row);
        for (int c = 0; c < kCells; ++c) {
            const int st = p->slaveStatus[row + c];
            t.printf("  %c", st == MB_NODE_NEVER_ADDRESSED ? '.' : st >= 0 && st <= 9 ? '0' + st : '?');
        }
        t.put("\n");
    }
    const std::string legend = " . " + std::string(slaveStatusText(MB_NODE_NEVER_ADDRESSED)) + ", " +
                               std::to_string(MB_NODE_ANSWERING) + " " +
                               std::string(slaveStatusText(MB_NODE_ANSWERING)) + ", " +
                               std::to_string(MB_NODE_FAILING) + " " + std::string(slaveStatusText(MB_NODE_FAILING));
    wrapped(t, legend);
    return static_cast<int>(t.size());
}

// The distinct codes of the port's command error list, each once.
void errorListWords(TextBuf &t, const MBPort &p) {
    int n = std::clamp<int>(p.cmdCount, 0, MB_MAX_CMDS);
    uint16_t seen[MB_MAX_CMDS];
    int count = 0;
    for (int slot = 0; slot < n; ++slot) {
        uint16_t v = p.cmdErrList[slot];
        if (std::find(seen, seen + count, v) != seen + count) continue;
        seen[count++] = v;
        char head[32];
        std::snprintf(head, sizeof head, "  %d (%04X): ", static_cast<int16_t>(v), v);
        wrapped(t, std::string(head) + commandListErrorText(static_cast<int16_t>(v)));
    }
}

// A listener's requests are the database's and the routed ones, as on
// the status page and in the metrics.
void listenerCounts(TextBuf &t, const TcpCounters &c) {
    if (c.routed)
        t.printf("   %u requests (%u routed), %u responses, %u exceptions\n", c.requests + c.routed, c.routed,
                 c.responses, c.errorsSent);
    else
        t.printf("   %u requests, %u responses, %u exceptions\n", c.requests, c.responses, c.errorsSent);
}

constexpr const char *modeName(int m) {
    constexpr const char *kNames[] = {"MAIN MENU", "COMMAND LIST MENU", "ERROR LIST MENU", "DATABASE VIEW MENU",
                                      "DATA MAP MENU"};
    return kNames[m];
}

}  // namespace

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
    if (raw_) {
        logConsoleWrite(STDOUT_FILENO, "\n");  // no prompt waits any more
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    raw_ = false;
}

// Through the event lines' lock: a line of another thread never lands in
// the middle of a screen, and one that comes while the prompt waits takes
// the prompt's row and puts the prompt back after it.
void Console::out(char *text, size_t n, bool isPrompt) {
    std::fflush(stdout);
    if (tty_) terminalSafe(text, n);
    const std::string_view shown(text, n);
    logConsoleWrite(STDOUT_FILENO, shown, isPrompt ? shown : std::string_view{});
}

void Console::show(int length) {
    if (length <= 0) return;
    size_t n = static_cast<size_t>(length);
    if (n >= sizeof text_) n = std::strlen(text_);
    out(text_, n);
}

void Console::prompt() {
    char p[48];
    int n = std::snprintf(p, sizeof p, "%s> ", modeName(static_cast<int>(mode_)));
    out(p, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof p) - 1)), true);
}

// One line a port, a window of them round the selected port when there are many.
void Console::healthLines(TextBuf &t, const ConsoleView &v) const {
    size_t first = port_ >= kHealthRows ? port_ - kHealthRows + 1 : 0;
    size_t last = std::min(v.count, first + kHealthRows);
    for (size_t i = first; i < last; ++i)
        wrapped(t, " " + healthLine(v.records[i], v.numbers[i], watch_.silent(i), kWidth - 1));
    if (v.count > kHealthRows) t.printf(" (%zu ports: < > move the window)\n", v.count);
}

void Console::mainMenu(const ConsoleView &v) {
    TextBuf t(text_);
    t.printf("\nMBGATEWAY MAIN MENU (library %s)\n", MB_Version());
    std::string ports = " ports:";
    for (size_t i = 0; i < v.count; ++i)
        ports += (i == port_ ? " [" : " ") + std::to_string(v.numbers[i]) + (i == port_ ? "]" : "");
    if (v.count == 0) ports += " none";
    wrapped(t, ports);
    for (ListenerId id : kShownOrder) {
        const TcpServer *s = v.listeners[id];
        if (!s) continue;
        const TcpCounters c = s->counters();
        t.printf(" %s on port %d, %d client(s)\n", kListenerInfo[id].name, s->port(), s->clientCount());
        listenerCounts(t, c);
        t.printf("   %u requests refused by the access rules", c.refused);
        if (kListenerInfo[id].tls) t.printf(", %u handshakes failed", c.handshakeFailures);
        t.put("\n");
    }
    healthLines(t, v);
    if (!v.mqtt.empty()) wrapped(t, " " + v.mqtt);  // the MQTT client's counters
    t.put(
        " 0-9 = Select Port      < > = Previous/Next Port\n"
        " S=Port Status   C=Port Configuration   L=Slave List\n"
        " K=Command List Menu   E=Error List Menu\n"
        " D=Database View Menu   A=Data Map Menu\n"
        " ?=Display Menu   Q=Quit\n\n");
    out(text_, t.size());
    prompt();
}

// The console's words for the codes of the screen just shown.
void Console::explain(Words words, const ConsoleView &v) {
    if (words == Words::None || v.count == 0) return;
    const MBPort &p = v.records[port_];
    char raw[sizeof note_];
    TextBuf t(raw);
    switch (words) {
    case Words::Status:
        statusWords(t, p);
        routedWords(t, v);
        if (v.numbers) lineWords(v.numbers[port_], t);
        break;
    case Words::ErrorList:
        errorListWords(t, p);
        break;
    case Words::None:
        break;
    }
    // Lines of other layers (the network line's) are as long as they come.
    TextBuf fit(note_);
    for (std::string_view rest = t.view(); !rest.empty();) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        wrapped(fit, rest.substr(0, end));
        rest.remove_prefix(std::min(rest.size(), end + 1));
    }
    out(note_, fit.size());
}

// A paged menu's key list as it comes (its heading, then one key a line),
// with the keys run together into rows: the page above it keeps its
// heading on a 24-row terminal.
void Console::foldedKeys(int length) {
    if (length <= 0) return;
    std::string_view in(text_, std::min(static_cast<size_t>(length), std::strlen(text_)));
    TextBuf t(note_);
    std::string row;
    auto flush = [&] {
        if (!row.empty()) wrapped(t, row);
        row.clear();
    };
    while (!in.empty()) {
        size_t end = std::min(in.find('\n'), in.size());
        std::string_view line = in.substr(0, end);
        in.remove_prefix(std::min(in.size(), end + 1));
        if (line.empty() || line[0] != ' ') {
            flush();
            t.put(line);
            t.put("\n");
            continue;
        }
        std::string_view key = line.substr(line.find_first_not_of(' '));
        if (!row.empty() && row.size() + 3 + key.size() > kWidth) flush();
        row += row.empty() ? " " : "   ";
        row += key;
    }
    flush();
    out(note_, t.size());
}

bool Console::onInput(const ConsoleView &v) {
    unsigned char keys[64];
    ssize_t n = read(STDIN_FILENO, keys, sizeof keys);
    if (n == 0) return false;  // the terminal went away
    for (ssize_t i = 0; i < n; ++i)
        if (!key(keys[i], v)) return false;
    return true;
}

// The port's routed-request counters after its status screen, when it
// carries routes.
void Console::routedWords(TextBuf &t, const ConsoleView &v) const {
    if (!v.router || !v.router->routes(port_)) return;
    const RouteCounters c = v.router->counters(port_);
    t.printf("Routed %u  Answers %u  Exceptions %u  Timeouts %u  Busy %u  Unavailable %u  Errors %u  Queue high %u\n",
             c.routed, c.answers, c.exceptions, c.timeouts, c.busy, c.unavailable, c.errors, c.highWater);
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
    explain(m == Mode::ErrorList ? Words::ErrorList : Words::None, v);
    foldedKeys(menu(m, '?', v));
    prompt();
}

// One of the port's single screens.
void Console::showPort(int (*screen)(const MBPort *, int, char *, int), Words words, const ConsoleView &v) {
    if (v.count) show(screen(&v.records[port_], v.numbers[port_], text_, sizeof text_));
    explain(words, v);
    prompt();
}

// A key while a paged menu has the keys: M (or whatever it hands back on)
// returns to the main menu.
void Console::menuKey(int k, const ConsoleView &v) {
    int r = menu(mode_, k, v);
    if (r >= 0) {
        show(r);
        if (mode_ == Mode::ErrorList && k != '?') explain(Words::ErrorList, v);
        prompt();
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
        Words words;
    } kScreens[] = {
        {'S', ediag_mport_stat, Words::Status}, {'C', ediag_mport_cfg, Words::None}, {'L', slaveList, Words::None}};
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
            showPort(s.screen, s.words, v);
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
