// The operator console: a terminal in raw mode, a main menu that picks a
// port and one of its screens, and the library's own paged menus, which
// keep the keys until they hand back with M.
#pragma once

#include <termios.h>

#include <cstddef>
#include <string>

#include "mbserial.h"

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
    const TcpServer *tcp;  // may be null
    const Router *router = nullptr;  // routed requests' counters; may be null
};

class Console {
public:
    ~Console() { stop(); }
    bool start(std::string &err);
    void stop();
    int fd() const { return 0; }

    void begin(const ConsoleView &view) { mainMenu(view); }
    // Reads the waiting keys; false once the operator quit.
    bool onInput(const ConsoleView &view);

private:
    enum class Mode { Main, CommandList, ErrorList, DatabaseView, DataMap };

    bool key(int k, const ConsoleView &view);
    void mainMenu(const ConsoleView &view);
    void show(int length);
    int withRouted(const ConsoleView &view, int length);
    void out(char *text, size_t n);

    Mode mode_ = Mode::Main;
    size_t port_ = 0;
    bool raw_ = false;
    bool tty_ = false;  // standard output is a terminal: filter what is shown
    termios saved_{};
    char text_[16384];
};

}  // namespace gw
