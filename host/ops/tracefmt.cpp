/*
 * Builds the text of trace lines in a buffer the caller provides. Each formatter wraps that buffer
 * in a TextBuf, writes the stamp first, then its own fields and a newline, and returns the size
 * the TextBuf reports. No state is kept between calls and nothing is printed here.
 */
#include "ops/tracefmt.hpp"

#include <time.h>

#include <cinttypes>

#include "base/textbuf.hpp"

namespace gw {
namespace {

void stamp(TextBuf &t, int64_t epochUs, TraceStamp how) {
    tm local{};
    time_t seconds = static_cast<time_t>(epochUs / 1000000);
    if (how == TraceStamp::Local && localtime_r(&seconds, &local)) {
        char date[32];
        strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
        t.printf("%s.%06" PRId64 " ", date, epochUs % 1000000);
        return;
    }
    // Local time also ends up here when localtime_r fails, so the line still has a stamp:
    // 1700000000000042 gives "1700000000.000042 ".
    t.printf("%" PRId64 ".%06" PRId64 " ", epochUs / 1000000, epochUs % 1000000);
}

}  // namespace

size_t formatTrace(std::span<char> out, int64_t epochUs, std::string_view port, char dir,
                   std::span<const uint8_t> bytes, TraceStamp how) {
    static constexpr char hex[] = "0123456789ABCDEF";
    TextBuf t(out);
    stamp(t, epochUs, how);
    t.put(port);
    char d[3] = {' ', dir, ' '};
    t.put({d, 3});
    for (size_t i = 0; i < bytes.size(); ++i) {
        char b[3] = {hex[bytes[i] >> 4], hex[bytes[i] & 15], ' '};
        // The last byte goes without its space: 01 0A ends as "01 0A" and the newline.
        t.put({b, i + 1 < bytes.size() ? 3u : 2u});
    }
    t.put("\n");
    return t.size();
}

size_t formatEvent(std::span<char> out, int64_t epochUs, std::string_view port, std::string_view what, TraceStamp how) {
    TextBuf t(out);
    stamp(t, epochUs, how);
    t.put(port);
    t.put(" ");
    t.put(what);
    t.put("\n");
    return t.size();
}

size_t formatDropped(std::span<char> out, int64_t epochUs, uint64_t count, TraceStamp how) {
    TextBuf t(out);
    stamp(t, epochUs, how);
    t.printf("trace: %" PRIu64 " line(s) dropped\n", count);
    return t.size();
}

}  // namespace gw
