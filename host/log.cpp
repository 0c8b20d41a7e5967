#include "log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "textbuf.hpp"

namespace gw {

namespace {

LogLevel g_threshold = LogLevel::Info;
bool g_journal = false;

struct LevelName {
    std::string_view name;
    LogLevel level;
};

constexpr LevelName kLevels[] = {{"error", LogLevel::Error},
                                 {"warning", LogLevel::Warning},
                                 {"notice", LogLevel::Notice},
                                 {"info", LogLevel::Info},
                                 {"debug", LogLevel::Debug}};

// JOURNAL_STREAM is "device:inode" of the stream the journal reads; it is
// inherited by children whose output goes elsewhere, so it is compared.
bool stderrIsJournal() {
    const char *js = std::getenv("JOURNAL_STREAM");
    if (!js) return false;
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(js, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st {};
    return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

std::optional<LogLevel> parseLogLevel(std::string_view name) {
    for (const LevelName &l : kLevels)
        if (l.name == name) return l.level;
    return std::nullopt;
}

void logSetup(LogLevel threshold) {
    g_threshold = threshold;
    g_journal = stderrIsJournal();
}

bool logUnderJournal() { return g_journal; }

void logLine(LogLevel level, const char *fmt, ...) {
    if (static_cast<int>(level) > static_cast<int>(g_threshold)) return;
    char line[1024];
    TextBuf out(line);
    if (g_journal) out.printf("<%d>", static_cast<int>(level));
    out.put("mbgateway: ");
    char text[1000];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // One event, one line: a line break inside the text would start a
    // record of its own without a priority.
    for (char *c = text; *c; ++c)
        if (*c == '\n' || *c == '\r') *c = ' ';
    out.put(text);
    out.put("\n");
    std::fputs(line, stderr);
}

}  // namespace gw
