#include "base/log.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/clock.hpp"
#include "base/textbuf.hpp"

namespace gw {

namespace {

LogLevel g_threshold = LogLevel::Info;
bool g_journal = false;
std::mutex g_mu;  // the workers log from their own threads
LogFold g_fold;
// Read without the lock: the run loop's tick costs one load until a fold is due.
std::atomic<int64_t> g_nextDue{INT64_MAX};
thread_local int g_unfolded = 0;
// The console's prompt while it waits for a key on the terminal that
// standard error also reaches (under g_mu; empty: none showing).
char g_prompt[64] = {};

// The recent lines, under g_mu like the writes that fill it.
struct Recent {
    uint64_t seq = 0;
    int64_t epochMs = 0;
    int level = 0;
    uint16_t len = 0;
    char text[kEventText];
};
Recent g_recent[kRecentEvents];
uint64_t g_seq = 0;

int64_t epochMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void remember(int level, std::string_view text) {
    Recent &r = g_recent[g_seq % kRecentEvents];
    r.seq = ++g_seq;
    r.epochMs = epochMs();
    r.level = level;
    r.len = static_cast<uint16_t>(std::min(text.size(), sizeof r.text));
    std::memcpy(r.text, text.data(), r.len);
}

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

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

uint64_t fnv1a(std::string_view s, uint64_t h) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return h;
}

void writeAll(int fd, std::string_view all) {
    while (!all.empty()) {
        ssize_t n = write(fd, all.data(), all.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        all.remove_prefix(static_cast<size_t>(n));
    }
}

// One write per line: lines of different threads never interleave. Over
// the console's prompt, the line takes the prompt's row and the prompt
// follows it. Always under g_mu.
void writeLine(int level, std::string_view text) {
    remember(level, text);
    char line[1200];
    TextBuf out(line);
    if (g_prompt[0]) out.put("\r\033[K");
    if (g_journal) out.printf("<%d>", level);
    out.put("mbgateway: ");
    out.put(text);
    out.put("\n");
    if (g_prompt[0]) out.put(g_prompt);
    writeAll(STDERR_FILENO, out.view());
}

void writeDue(const std::vector<LogFold::Summary> &due) {
    for (const LogFold::Summary &s : due) writeLine(s.level, s.text);
}

}  // namespace

std::optional<LogLevel> parseLogLevel(std::string_view name) {
    for (const LevelName &l : kLevels)
        if (l.name == name) return l.level;
    return std::nullopt;
}

void logSetup(LogLevel threshold) {
    static bool flushAtExit = std::atexit(logFlush) == 0;
    (void)flushAtExit;
    g_threshold = threshold;
    g_journal = stderrIsJournal();
}

bool logUnderJournal() { return g_journal; }

void logConsoleWrite(int fd, std::string_view text, std::string_view prompt) {
    std::lock_guard<std::mutex> hold(g_mu);
    writeAll(fd, text);
    TextBuf p(g_prompt);
    if (!prompt.empty() && isatty(STDERR_FILENO)) p.put(prompt);
}

void logLine(LogLevel level, const char *fmt, ...) {
    if (static_cast<int>(level) > static_cast<int>(g_threshold)) return;
    char text[1000];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // One event, one line: a line break inside the text would start a
    // record of its own without a priority.
    for (char *c = text; *c; ++c)
        if (*c == '\n' || *c == '\r') *c = ' ';
    std::vector<LogFold::Summary> due;
    std::lock_guard<std::mutex> hold(g_mu);
    const int64_t nowUs = monotonicUs();
    bool now = true;
    if (g_unfolded > 0)
        g_fold.expire(nowUs, false, due);
    else
        now = g_fold.admit(static_cast<int>(level), text, nowUs, due);
    g_nextDue.store(g_fold.nextDueUs(), std::memory_order_relaxed);
    writeDue(due);
    if (now) writeLine(static_cast<int>(level), text);
}

void logTick(int64_t nowUs) {
    if (nowUs < g_nextDue.load(std::memory_order_relaxed)) return;
    std::vector<LogFold::Summary> due;
    std::lock_guard<std::mutex> hold(g_mu);
    g_fold.expire(nowUs, false, due);
    g_nextDue.store(g_fold.nextDueUs(), std::memory_order_relaxed);
    writeDue(due);
}

void logFlush() {
    std::vector<LogFold::Summary> due;
    std::lock_guard<std::mutex> hold(g_mu);
    g_fold.expire(monotonicUs(), true, due);
    writeDue(due);
}

std::vector<LogEvent> recentEvents(uint64_t after) {
    std::vector<LogEvent> out;
    std::lock_guard<std::mutex> hold(g_mu);
    const uint64_t first = std::max<uint64_t>(after, g_seq > kRecentEvents ? g_seq - kRecentEvents : 0) + 1;
    for (uint64_t seq = first; seq <= g_seq; ++seq) {
        const Recent &r = g_recent[(seq - 1) % kRecentEvents];
        out.push_back({r.seq, r.epochMs, r.level, std::string(r.text, r.len)});
    }
    return out;
}

LogUnfolded::LogUnfolded() { ++g_unfolded; }
LogUnfolded::~LogUnfolded() { --g_unfolded; }

namespace {

bool take(int fd, int &saved, int &mem) {
    mem = memfd_create("mbgateway-library", MFD_CLOEXEC);
    saved = mem < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (saved >= 0 && dup2(mem, fd) >= 0) return true;
    if (saved >= 0) close(saved);
    if (mem >= 0) close(mem);
    saved = mem = -1;
    return false;
}

// Puts the stream back and logs what it got, a line at a time, at level.
void giveBack(int fd, int saved, int mem, LogLevel level) {
    if (saved < 0) return;
    dup2(saved, fd);
    close(saved);
    char buf[4096];
    std::string pending;
    for (off_t at = 0;;) {
        ssize_t n = pread(mem, buf, sizeof buf, at);
        if (n <= 0) break;
        at += n;
        pending.append(buf, static_cast<size_t>(n));
    }
    close(mem);
    for (size_t from = 0; from < pending.size();) {
        size_t end = pending.find('\n', from);
        if (end == std::string::npos) end = pending.size();
        std::string_view line(pending.data() + from, end - from);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
        if (!line.empty()) logLine(level, "%.*s", static_cast<int>(line.size()), line.data());
        from = end + 1;
    }
}

}  // namespace

LibraryLines::LibraryLines(bool alsoStderr) {
    std::fflush(stdout);
    out_.fd = STDOUT_FILENO;
    take(out_.fd, out_.saved, out_.mem);
    if (alsoStderr) {
        err_.fd = STDERR_FILENO;
        take(err_.fd, err_.saved, err_.mem);
    }
}

LibraryLines::~LibraryLines() {
    std::fflush(stdout);
    std::fflush(stderr);
    if (err_.fd >= 0) giveBack(err_.fd, err_.saved, err_.mem, LogLevel::Warning);
    giveBack(out_.fd, out_.saved, out_.mem, LogLevel::Info);
}

// What changes from one line of a kind to the next is an address (with its
// port) or a time: a run of hex digits, dots and colons with a digit and an
// inner dot or colon is masked. Plain numbers stay: port 1 and port 2, slave
// 3 and slave 4 are different things, each folded on its own.
std::string logKind(std::string_view text) {
    auto inRun = [](char c) { return isHex(c) || c == '.' || c == ':'; };
    std::string kind;
    kind.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t j = i;
        while (j < text.size() && inRun(text[j])) ++j;
        if (j == i) {
            kind += text[i++];
            continue;
        }
        size_t end = j;  // a dot or colon that ends the run is punctuation
        while (end > i && (text[end - 1] == '.' || text[end - 1] == ':')) --end;
        const std::string_view run = text.substr(i, end - i);
        const bool digit = run.find_first_of("0123456789") != std::string_view::npos;
        if (digit && run.find_first_of(".:") != std::string_view::npos)
            kind += '#';
        else
            kind.append(run);
        kind.append(text.substr(end, j - end));
        i = j;
    }
    return kind;
}

void LogFold::close(Kind &k, int64_t spanUs, std::vector<Summary> &due) {
    const long long s = (spanUs + 999999) / 1000000;
    char tail[64];
    std::snprintf(tail, sizeof tail, " ... %u more in the last %lld s", k.folded, s < 1 ? 1 : s);
    due.push_back({k.level, k.last + tail});
}

void LogFold::expire(int64_t nowUs, bool all, std::vector<Summary> &due) {
    for (Kind &k : kinds_) {
        if (!k.used || (!all && nowUs - k.startUs < kWindowUs)) continue;
        if (k.folded == 0) {
            k.used = false;
            continue;
        }
        close(k, all ? nowUs - k.startUs : kWindowUs, due);
        // Still coming: the next window folds from its first line on.
        k.startUs = nowUs;
        k.written = kBurst;
        k.folded = 0;
        if (all) k.used = false;
    }
}

int64_t LogFold::nextDueUs() const {
    int64_t due = INT64_MAX;
    for (const Kind &k : kinds_)
        if (k.used) due = std::min(due, k.startUs + kWindowUs);
    return due;
}

// The kind's slot, or a free one; when none is free the oldest is told
// early and taken.
LogFold::Kind *LogFold::slotFor(uint64_t key, int64_t nowUs, std::vector<Summary> &due) {
    Kind *free = nullptr, *oldest = &kinds_[0];
    for (Kind &k : kinds_) {
        if (k.used && k.key == key) return &k;
        if (!k.used && !free) free = &k;
        if (k.startUs < oldest->startUs) oldest = &k;
    }
    if (!free) {
        if (oldest->folded > 0) close(*oldest, nowUs - oldest->startUs, due);
        free = oldest;
    }
    *free = Kind{};
    free->key = key;
    free->startUs = nowUs;
    free->used = true;
    return free;
}

bool LogFold::admit(int level, std::string_view text, int64_t nowUs, std::vector<Summary> &due) {
    expire(nowUs, false, due);
    Kind *k = slotFor(fnv1a(logKind(text), 14695981039346656037ULL ^ static_cast<uint64_t>(level)), nowUs, due);
    k->level = level;
    if (k->written < kBurst) {
        ++k->written;
        return true;
    }
    ++k->folded;
    k->last.assign(text);
    return false;
}

}  // namespace gw
