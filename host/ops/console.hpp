// The operator console: a terminal in raw mode, a main menu that picks a
// port and one of its screens, and the library's own paged menus, which
// keep the keys until they hand back with M.
#pragma once

#include <termios.h>

#include <cstddef>
#include <string>

#include "base/loopsource.hpp"
#include "base/textbuf.hpp"
#include "listeners/listeners.hpp"
#include "mbserial.h"
#include "ops/nodewatch.hpp"

namespace gw {

class TcpServer;

// Replaces the bytes a terminal would act on (C0 controls but the line
// break, DEL, C1 controls) with '.': the database view shows whatever TCP
// clients wrote, and that must not reach the operator's terminal as escape
// sequences.
void terminalSafe(char *text, size_t n);

class Router;

struct ConsoleView {
    const MBPort *records;
    const int *numbers;
    size_t count;
    const TcpServer *listeners[kListenerCount];  // by ListenerId; null where not open
    std::string mqtt;                            // the MQTT client's status line; empty: none
    const Router *router = nullptr;              // routed requests' counters; may be null
};

class Console : public LoopSource {
public:
    ~Console() { stop(); }
    bool start(std::string &err);
    void stop();
    int fd() const { return 0; }

    void begin(const ConsoleView &view) { mainMenu(view); }
    // Looks at the records now and then (the run loop's tick): what the
    // health lines say about silent slaves. nowS: wall-clock seconds.
    void observe(const ConsoleView &view, int64_t nowS) { watch_.observe({view.records, view.count}, nowS); }
    // Reads the waiting keys; false once the operator quit.
    bool onInput(const ConsoleView &view);

    // A loop source once started: the terminal, its keys read against the
    // view viewOf(ctx) gives at the time (kLoopQuit once the operator quit).
    void setView(ConsoleView (*viewOf)(const void *ctx), const void *ctx) {
        viewOf_ = viewOf;
        viewCtx_ = ctx;
    }
    size_t pollRoom() const override { return 1; }
    size_t addPollFds(pollfd *fds, size_t room, const LoopRound &) override {
        if (!viewOf_ || room < 1) return 0;
        fds[0] = {fd(), POLLIN, 0};
        return 1;
    }
    int64_t nextDeadlineUs(int64_t) const override { return INT64_MAX; }
    unsigned onPoll(const pollfd *fds, size_t n, const LoopRound &) override {
        if (n < 1 || !(fds[0].revents & (POLLIN | POLLHUP))) return kLoopNothing;
        return onInput(viewOf_(viewCtx_)) ? kLoopNothing : kLoopQuit;
    }

private:
    enum class Mode { Main, CommandList, ErrorList, DatabaseView, DataMap };
    // The console's words after a library screen.
    enum class Words { None, Status, ErrorList };

    bool key(int k, const ConsoleView &view);
    bool mainKey(int k, const ConsoleView &view);
    void menuKey(int k, const ConsoleView &view);
    int menu(Mode m, int k, const ConsoleView &view);
    void enter(Mode m, const ConsoleView &view);
    void showPort(int (*screen)(const MBPort *, int, char *, int), Words words, const ConsoleView &view);
    void turnPort(bool back, const ConsoleView &view);
    void mainMenu(const ConsoleView &view);
    void show(int length);
    void healthLines(TextBuf &t, const ConsoleView &view) const;
    void explain(Words words, const ConsoleView &view);
    void foldedKeys(int length);
    void prompt();
    void routedWords(TextBuf &t, const ConsoleView &view) const;
    void out(char *text, size_t n, bool isPrompt = false);

    Mode mode_ = Mode::Main;
    size_t port_ = 0;
    bool raw_ = false;
    bool tty_ = false;  // standard output is a terminal: filter what is shown
    termios saved_{};
    NodeWatch watch_;
    char text_[16384];  // the library's screens, the main menu
    char note_[4096];   // the console's own lines after a screen
    ConsoleView (*viewOf_)(const void *) = nullptr;
    const void *viewCtx_ = nullptr;
};

}  // namespace gw
