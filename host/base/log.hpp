// The gateway's event lines on standard error: one line per event, with a
// syslog priority prefix ("<3>" error to "<7>" debug) when the journal reads
// the stream, plain otherwise; events below the chosen level are left out.
// Lines of one kind that come often are folded: a few are written, the rest
// counted and told as "... N more in the last 60 s" once the minute is over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

enum class LogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// "error", "warning", "notice", "info" or "debug"; nullopt for others.
std::optional<LogLevel> parseLogLevel(std::string_view name);

// Decides the form once: prefixed when standard error is the stream that
// JOURNAL_STREAM names.
void logSetup(LogLevel threshold);
bool logUnderJournal();

[[gnu::format(printf, 2, 3)]] void logLine(LogLevel level, const char *fmt, ...);

// The last lines written (folds' summaries too), for the HTTP page: a
// fixed ring of kRecentEvents, each cut at kEventText characters.
constexpr size_t kRecentEvents = 200;
constexpr size_t kEventText = 240;
struct LogEvent {
    uint64_t seq = 0;     // 1 for the first line written, one more for each
    int64_t epochMs = 0;  // wall-clock time it was written
    int level = 0;        // syslog priority
    std::string text;
};
// The events with seq above after, oldest first.
std::vector<LogEvent> recentEvents(uint64_t after);
// The console's output to fd, never in the middle of an event line. prompt:
// what the text leaves waiting on its last row for a key (empty: nothing);
// while it shows, an event line on the same terminal takes its row and
// writes it again after itself.
void logConsoleWrite(int fd, std::string_view text, std::string_view prompt = {});

// Writes the folds whose minute is over; the run loop calls it on its tick.
void logTick(int64_t nowUs);
// Writes every fold still open (at exit).
void logFlush();

// While one lives, this thread's lines are never folded: the answer to an
// operator's request (a reload) is written whole however often it is asked.
class LogUnfolded {
public:
    LogUnfolded();
    ~LogUnfolded();
    LogUnfolded(const LogUnfolded &) = delete;
    LogUnfolded &operator=(const LogUnfolded &) = delete;
};

// The library's own lines (its progress on standard output, its complaints
// on standard error) taken into the event stream while f runs: info and
// warning lines with the program's name. Only where no other thread writes
// those streams (before the listeners start, after they stopped), since
// whatever is written meanwhile is taken too.
class LibraryLines {
public:
    explicit LibraryLines(bool alsoStderr);
    ~LibraryLines();
    LibraryLines(const LibraryLines &) = delete;
    LibraryLines &operator=(const LibraryLines &) = delete;

private:
    struct Taken {
        int fd = -1;     // the stream's own descriptor
        int saved = -1;  // where it went before
        int mem = -1;    // what it gets meanwhile
    };
    Taken out_, err_;
};
// A library call whose lines go to the event stream (standard error only
// when alsoStderr: a thread that may still log would lose its lines).
template <class F>
auto libraryCall(bool alsoStderr, F &&f) {
    const LibraryLines lines(alsoStderr);
    return f();
}

// Lines of one kind: the text with its addresses and times masked, so
// "client 10.0.0.1:4711 refused" and "client 10.0.0.2:4712 refused" are one.
std::string logKind(std::string_view text);

// The folding itself, on a clock passed in.
class LogFold {
public:
    static constexpr int64_t kWindowUs = 60 * 1000000LL;
    static constexpr unsigned kBurst = 5;  // lines of a kind written in a window
    static constexpr size_t kKinds = 128;  // kinds followed at once

    struct Summary {
        int level;
        std::string text;  // "<the last folded line> ... N more in the last 60 s"
    };

    // Whether text is written now. Summaries of windows that are over,
    // this kind's or another's, are appended to due first.
    bool admit(int level, std::string_view text, int64_t nowUs, std::vector<Summary> &due);
    // Appends the summaries of windows over by nowUs; with all, of every
    // window with folded lines, told with the time it has run so far.
    void expire(int64_t nowUs, bool all, std::vector<Summary> &due);
    // When the first window still open is over; INT64_MAX when none is.
    int64_t nextDueUs() const;

private:
    struct Kind {
        uint64_t key = 0;
        int level = 0;
        int64_t startUs = 0;
        unsigned written = 0;
        unsigned folded = 0;
        std::string last;
        bool used = false;
    };
    Kind *slotFor(uint64_t key, int64_t nowUs, std::vector<Summary> &due);
    static void close(Kind &k, int64_t spanUs, std::vector<Summary> &due);

    Kind kinds_[kKinds];
};

}  // namespace gw
