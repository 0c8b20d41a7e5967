// mbgateway: serial Modbus ports, the shared register database, a data map,
// the Modbus listeners, MQTT and HTTP, run from one configuration file.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "base/log.hpp"
#include "base/textbuf.hpp"
#include "run/gateway.hpp"

namespace {

// The help text is printed in pieces: this one, kSections, then kSignals. This piece ends on the
// heading that kSections continues, so nothing may be printed between the two.
constexpr const char *kUsage =
    "usage: mbgateway [options] CONFIG\n"
    "       mbgateway --demo [options]\n"
    "\n"
    "Runs what CONFIG describes until SIGINT or SIGTERM: serial Modbus ports\n"
    "(slaves and masters, on serial lines or TCP connections), the register\n"
    "database shared with other processes, the data map, Modbus TCP, RTU over TCP\n"
    "and Modbus over TLS listeners with access rules and routes to the devices\n"
    "behind the master ports, an MQTT client and an HTTP server (status page,\n"
    "JSON interface, Prometheus metrics).\n"
    "\n"
    "options:\n"
    "  --check        load CONFIG as the start does (secret files included), print\n"
    "                 what it comes to and every rejected setting or line, and\n"
    "                 exit: 0 all accepted (warnings allowed), 1 something rejected\n"
    "  --console      operator console on this terminal (main menu: ? for help,\n"
    "                 Q quits)\n"
    "  --trace        print every frame sent (T) and received (R) on every serial\n"
    "                 port (COMn) and TCP connection (TCPn, TLSn, RTUn), one line\n"
    "                 each with a microsecond time stamp and the bytes in hex; TCP\n"
    "                 connections opening (with the peer) and closing, a master's\n"
    "                 request left without an answer (timeout)\n"
    "  --trace=local  the same with local-time stamps (YYYY-MM-DD HH:MM:SS.micro)\n"
    "  --demo         built-in configuration without hardware: a slave port and a\n"
    "                 master port joined by an in-process null-modem link, and\n"
    "                 Modbus TCP on 127.0.0.1:1502 (try: mbpoll -m tcp -p 1502 -r 1\n"
    "                 -c 8 127.0.0.1)\n"
    "  --tcp-port N   listen on port N instead of the configured one (0: any free\n"
    "                 port; the port taken is printed)\n"
    "  --log-level L  leave out events below L: error, warning, notice, info\n"
    "                 (the default) or debug; under systemd each event line on\n"
    "                 standard error carries its syslog priority (<3> to <7>)\n"
    "  --help         this text\n"
    "  --version      the program's and the library's version\n"
    "\n"
    "sections of CONFIG (examples/ holds a file for each use):\n";

// One line per section the configuration reads; a test holds it to the
// settings' table of sections.
constexpr const char *kSections =
    "  [MODBUS DATABASE]         the register table: size, shared memory key, lock\n"
    "  [MODBUS PORT n]           port n (0 to 63): a serial device or network line,\n"
    "                            slave or master (Enabled is N unless given)\n"
    "  [MODBUS PORT n COMMANDS]  a master port's command lines, START to END\n"
    "  [MODBUS TCP SERVER]       the Modbus TCP listener (on when the section is\n"
    "                            absent) and the Route lines to the master ports\n"
    "  [RTU OVER TCP SERVER]     RTU frames over TCP, for drivers of converters\n"
    "  [MODBUS TLS SERVER]       Modbus TCP inside TLS: client certificates, roles\n"
    "  [MODBUS ACCESS]           what each role and network may read and write\n"
    "  [HTTP SERVER]             page, /api/..., /metrics, HTTPS (Enabled : Y)\n"
    "  [GATEWAY]                 the command tick and the data map's period\n"
    "  [DATA MAP]                copy rules inside the database, START to END\n"
    "  [MQTT]                    the broker client\n"
    "  [MQTT PUBLISH]            the points it publishes (and takes), START to END\n"
    "  [REGISTER NAMES]          what registers mean: names, units, types for the\n"
    "                            page and its trends\n";

// Starts with an empty line to part it from the section list. The statuses promised here have to
// match the code: usageError returns 2, and main passes on what runGateway returns.
constexpr const char *kSignals =
    "\n"
    "signals:\n"
    "  SIGINT, SIGTERM  stop: the listeners, the ports, then the database\n"
    "  SIGHUP           read CONFIG again and take it whole or not at all\n"
    "                   (systemctl reload and POST /api/reload do the same)\n"
    "\n"
    "exit status: 0 stopped by a signal or Q, 1 start-up failed (another gateway on\n"
    "the same database or device among the reasons) or --check found rejected\n"
    "settings, 2 bad usage or the configuration file cannot be read, 3 stopped\n"
    "without the database lock (held elsewhere for longer than the stop waits).\n";

// The README is installed at MBGATEWAY_DOC_FROM_BIN from the program's own
// directory, so this names it wherever the install landed.
void printManual() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
    // A result that fills the buffer may have been cut short and leaves no room for the
    // terminator, so it counts as not read, like the -1 of a failed call.
    const bool read = n > 0 && n < static_cast<ssize_t>(sizeof exe);
    if (read) exe[n] = '\0';  // readlink does not terminate what it read
    // The last slash parts the directory from the program name: /usr/bin/mbgateway becomes
    // /usr/bin once the slash is overwritten below. A null slash covers both a failed read and a
    // path without one.
    char *slash = read ? std::strrchr(exe, '/') : nullptr;
    if (!slash) {
        std::puts("The manual is README.md, installed with the program.");
        return;
    }
    *slash = '\0';
    char path[PATH_MAX];
    gw::TextBuf doc(path);
    doc.printf("%s/%s/README.md", exe, MBGATEWAY_DOC_FROM_BIN);
    char clean[PATH_MAX];
    // realpath folds the parent-directory steps out of the joined path but succeeds just for a
    // file that exists; otherwise the joined path is printed as it is.
    std::printf(
        "The manual (every section and key, HTTP, MQTT, TLS, reload, service,\n"
        "console): %s\n"
        "Every key is shown with a comment in gateway.cfg.\n",
        realpath(path, clean) ? clean : path);
}

// Returns the exit status for bad usage, so that main can report and leave in one statement. arg
// is the offending argument, or null where the message needs none.
int usageError(const char *msg, const char *arg) {
    std::fprintf(stderr, "mbgateway: %s%s\nTry 'mbgateway --help'.\n", msg, arg ? arg : "");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    // Line buffering even when stdout is a pipe or a file, so that each line gets out as it is
    // finished. setvbuf has to come before the first output on the stream.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The level in force until --log-level, if given, calls logSetup again.
    gw::logSetup(gw::LogLevel::Info);
    gw::Options opt;
    bool haveConfig = false;
    // Arguments are taken left to right and the first error ends the run. --help and --version
    // return at once, so what follows them is not looked at, while a bad argument before them
    // still gives status 2.
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs(kSections, stdout);
            std::fputs(kSignals, stdout);
            printManual();
            return 0;
        } else if (a == "--version") {
            std::printf("mbgateway %s (libmbserial %s)\n", MBSERIAL_VERSION, MB_Version());
            return 0;
        } else if (a == "--check") {
            opt.check = true;
        } else if (a == "--console") {
            opt.console = true;
        } else if (a == "--trace" || a == "--trace=local") {
            opt.trace = true;
            // Assigned either way, so the last of --trace and --trace=local decides the stamps.
            opt.traceLocal = a == "--trace=local";
        } else if (a == "--demo") {
            opt.demo = true;
        } else if (a == "--tcp-port") {
            // The increment consumes the next argument as the value, whatever it looks like:
            // --tcp-port --demo fails on --demo as a port number.
            if (++i >= argc) return usageError("--tcp-port needs a port number", nullptr);
            char *end = nullptr;
            long port = std::strtol(argv[i], &end, 10);
            // Refuses an empty value, trailing characters (1502x stops at x) and numbers outside 0
            // to 65535. One too large for a long comes back as LONG_MAX or LONG_MIN and fails the
            // range as well. Negatives must not pass, since -1 in tcpPort means that no port was
            // given.
            if (!*argv[i] || *end || port < 0 || port > 65535) return usageError("not a TCP port number: ", argv[i]);
            opt.tcpPort = static_cast<int>(port);
        } else if (a == "--log-level") {
            if (++i >= argc) return usageError("--log-level needs a level", nullptr);
            auto level = gw::parseLogLevel(argv[i]);
            if (!level) return usageError("not a log level (error, warning, notice, info or debug): ", argv[i]);
            gw::logSetup(*level);
        } else if (!a.empty() && a.front() == '-') {
            // A lone dash ends up here as well. The test for an empty argument comes first because
            // front() needs a character; an empty argument falls through and is taken as the
            // configuration name.
            return usageError("unknown option: ", argv[i]);
        } else if (haveConfig) {
            return usageError("more than one configuration file: ", argv[i]);
        } else {
            opt.config = argv[i];
            haveConfig = true;
        }
    }
    // Checked after the loop so that --demo and a file name are judged together in whatever order
    // they came; exactly one of the two must be given.
    if (opt.demo && haveConfig) return usageError("--demo takes no configuration file", nullptr);
    if (!opt.demo && !haveConfig) return usageError("no configuration file given", nullptr);
    if (opt.demo) opt.config = "(built-in demo)";
    return gw::runGateway(opt);
}
