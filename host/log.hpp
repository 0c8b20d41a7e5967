// The gateway's event lines on standard error: one line per event, with a
// syslog priority prefix ("<3>" error to "<7>" debug) when the journal reads
// the stream, plain otherwise; events below the chosen level are left out.
#pragma once

#include <optional>
#include <string_view>

namespace gw {

enum class LogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// "error", "warning", "notice", "info" or "debug"; nullopt for others.
std::optional<LogLevel> parseLogLevel(std::string_view name);

// Decides the form once: prefixed when standard error is the stream that
// JOURNAL_STREAM names.
void logSetup(LogLevel threshold);
bool logUnderJournal();

[[gnu::format(printf, 2, 3)]] void logLine(LogLevel level, const char *fmt, ...);

}  // namespace gw
