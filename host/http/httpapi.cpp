// The HTTP routes: status and registers as JSON, the metrics text, the page.
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/regvalues.hpp"
#include "http/httpauth.hpp"
#include "http/httpserver.hpp"
#include "listeners/router.hpp"
#include "listeners/tcpserver.hpp"
#include "mqtt/mqtt.hpp"
#include "ports/names.hpp"
#include "ports/netline.hpp"
#include "vornutil.h"

namespace gw {

using nlohmann::json;

namespace {

// Looked up by a port's baudIndex in portOut, which checks the index against MB_BAUD_COUNT first
// and shows 0 for one past the end.
constexpr int kBaudRates[] = MB_BAUD_RATES;
// The letters stand in the order of parityIndex. portOut guards the lookup with a literal 5, so a
// letter added here needs that bound changed too.
constexpr char kParities[] = {'N', 'O', 'E', 'M', 'S'};

// The traffic counters, each with its metric name and its help.
struct CounterField {
    // A pointer to a member lets one loop read whichever counter the row names, as
    // c.*kCounters[f].field. The counters are 16 bits wide, and widen() passes that width on when
    // it extends them.
    uint16_t MBCounters::*field;
    std::string_view json;
    std::string_view metric;
    std::string_view help;
};

// A row's position is also its column in portWide_: widen() fills [i][f] and metrics() reads the
// same f. The JSON status does not follow this order, since portOut writes its keys by hand in
// byte order.
constexpr CounterField kCounters[] = {
    {&MBCounters::cmdRequests, "cmdRequests", "mbgateway_port_commands_sent_total", "Requests a master port sent"},
    {&MBCounters::cmdResponses, "cmdResponses", "mbgateway_port_command_responses_total",
     "Valid responses a master port received"},
    {&MBCounters::cmdErrors, "cmdErrors", "mbgateway_port_command_errors_total",
     "Attempts of a master port's commands that failed (each retry counts)"},
    {&MBCounters::requests, "requests", "mbgateway_port_requests_total", "Requests a slave port received"},
    {&MBCounters::responses, "responses", "mbgateway_port_responses_total", "Responses a slave port sent"},
    {&MBCounters::errorsSent, "errorsSent", "mbgateway_port_exceptions_sent_total",
     "Exception responses a slave port sent"},
    {&MBCounters::errorsReceived, "errorsReceived", "mbgateway_port_errors_received_total",
     "Bad frames and exception responses a port received"},
};
// A counter added to the table must also get its key in portOut, in the right alphabetical place;
// this check makes the change of size stop the build.
static_assert(std::size(kCounters) == 7);

// A routed port's counters, in the console's words: each with its JSON
// key, its metric and its help.
struct RouteField {
    // These are 32 bits wide, unlike the 16-bit port counters, so widen() extends them with
    // another width.
    uint32_t RouteCounters::*field;
    std::string_view json;
    std::string_view metric;
    std::string_view type;
    std::string_view help;
};

// The position is the column in routeWide_, as with kCounters. The type decides the source in
// routedMetrics: a "counter" row prints the widened total, while the "gauge" row prints the live
// value, because a high-water mark must not be summed up.
constexpr RouteField kRouteCounters[] = {
    {&RouteCounters::routed, "routed", "mbgateway_port_routed_total", "counter",
     "Routed requests taken into the port's queue"},
    {&RouteCounters::answers, "answers", "mbgateway_port_routed_answers_total", "counter",
     "Routed requests the device answered"},
    {&RouteCounters::exceptions, "exceptions", "mbgateway_port_routed_exceptions_total", "counter",
     "Of the answers, exceptions passed through"},
    {&RouteCounters::timeouts, "timeouts", "mbgateway_port_routed_timeouts_total", "counter",
     "Routed requests without an answer within the attempts (exception 0x0B)"},
    {&RouteCounters::busy, "busy", "mbgateway_port_routed_busy_total", "counter",
     "Routed requests refused for a full queue (exception 6)"},
    {&RouteCounters::unavailable, "unavailable", "mbgateway_port_routed_unavailable_total", "counter",
     "Routed requests the port could not send (exception 0x0A)"},
    {&RouteCounters::errors, "errors", "mbgateway_port_routed_errors_total", "counter",
     "Foreign, damaged or partial responses seen on the port"},
    {&RouteCounters::highWater, "queueHigh", "mbgateway_port_routed_queue_high", "gauge",
     "Most routed requests waiting at once"},
};

// The library's accessor takes a non-const port, hence the cast; the counters are only read
// through it. Returning a copy gives the caller one set of numbers to work from.
MBCounters countersOf(const MBPort &p) { return *MBP_Counters(const_cast<MBPort *>(&p)); }

// Text from the configuration, a device or a peer may hold bytes that are
// not UTF-8: they are written as U+FFFD rather than failing the answer.
std::string jsonText(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

int64_t epochMsNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// A monotonic time as wall-clock ms (0 stays 0: never).
struct WallClock {
    // Both clocks are read together when the object is made, so they describe the same moment. A
    // time is converted by its age: with monoUs 5000000, epochMs 1000000 and us 3000000, the age
    // is 2000 ms and the result 998000. One object per answer keeps its times consistent with each
    // other.
    int64_t monoUs = monotonicUs(), epochMs = epochMsNow();
    int64_t of(int64_t us) const { return us ? epochMs - (monoUs - us) / 1000 : 0; }
};

// ---- data quality ----
// Why a block is stale, in the log's words.
std::string staleWhy(const DataQuality &q) {
    // The two named causes have words of their own; the remaining ones are told by the command
    // error code. q.node matters just for the slave that is down.
    switch (q.cause) {
    case StaleCause::SlaveDown:
        return "slave " + std::to_string(q.node) + " not answering";
    case StaleCause::LineDown:
        return "the line is closed";
    default:
        return std::string(commandListErrorText(q.code));
    }
}

// ---- end of data quality ----

// ---- the status, written as it is built ----
// /api/status is asked for every second by every open page: its text is
// written straight into one string rather than built as a tree of values
// and then serialized. The text is the one a sorted JSON object gives (each
// object's keys in byte order, no spaces): every key below is written in
// that order.
class JsonOut {
public:
    // Public so that status() can reserve room in it beforehand and move it out at the end without
    // a copy.
    std::string text;

    // The calls chain, and comma_ alone places the commas:
    // open().key("a").num(1).key("b").num(2).close() gives {"a":1,"b":2}. Nothing checks the
    // nesting or the order of keys, so the caller must close what it opens and write the keys
    // sorted.
    JsonOut &open() { return put('{'); }
    JsonOut &close() { return end('}'); }
    JsonOut &openList() { return put('['); }
    JsonOut &closeList() { return end(']'); }
    JsonOut &key(std::string_view k) {  // the keys are this file's own: nothing to escape
        if (comma_) text += ',';
        text += '"';
        text += k;
        text += "\":";
        // The value that follows belongs to this key and must not get a comma in front of it.
        comma_ = false;
        return *this;
    }
    template <class T>
    JsonOut &num(T v) {
        // A bool is an integral type too and would come out as 1 or 0, which is not a JSON
        // boolean; boolean() is the way to write one.
        static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
        // The longest 64-bit values take 20 characters, sign included, so the conversion cannot
        // run out of room and its error code needs no test.
        char buf[24];
        // Widening by the type's own signedness keeps the value: an unsigned 64-bit number above
        // INT64_MAX does not turn negative.
        const auto r = std::to_chars(buf, buf + sizeof buf,
                                     static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(v));
        return value({buf, static_cast<size_t>(r.ptr - buf)});
    }
    // The shortest text that reads back as the same double, as the JSON
    // library writes it (1.0 stays "1.0"); null when not finite.
    JsonOut &real(double v) { return value(json(v).dump()); }
    JsonOut &boolean(bool v) { return value(v ? "true" : "false"); }
    JsonOut &null() { return value("null"); }
    // Plain printable ASCII is copied as it stands. A single byte outside that range, a quote or a
    // backslash hands the whole string to the JSON library, which also adds the quotes. The comma
    // is placed before the scan because both ways out append directly to the text.
    JsonOut &str(std::string_view v) {
        if (comma_) text += ',';
        comma_ = true;
        for (unsigned char c : v)
            if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
                // Escapes, and bytes that are not UTF-8 written as U+FFFD, as jsonText does.
                text += jsonText(json(v));
                return *this;
            }
        text += '"';
        text += v;
        text += '"';
        return *this;
    }
    // The shape shared by states, errors and results: the number for programs, the words for
    // people. The caller writes the key first, unless the object stands in a list.
    JsonOut &coded(int code, std::string_view words) {
        return open().key("code").num(code).key("words").str(words).close();
    }

private:
    // An opening bracket is itself a value of what encloses it, so it may need a comma before it;
    // the first thing inside must not have one, hence the reset.
    JsonOut &put(char c) {
        if (comma_) text += ',';
        text += c;
        comma_ = false;
        return *this;
    }
    // No comma goes before a closing bracket, and the closed object or list then counts as a
    // value, so that a sibling after it gets its comma.
    JsonOut &end(char c) {
        text += c;
        comma_ = true;
        return *this;
    }
    JsonOut &value(std::string_view v) {
        if (comma_) text += ',';
        text += v;
        comma_ = true;
        return *this;
    }
    bool comma_ = false;  // a value came before: the next one takes a comma
};

// A time in ms to the microsecond; null when there is none (not finite).
void msOrNull(JsonOut &o, double ms) {
    // Scaling by 1000 turns ms into microseconds for the rounding: 12.34567 becomes 12345.67, then
    // 12346, and is written as 12.346.
    if (std::isfinite(ms))
        o.real(std::round(ms * 1000) / 1000);
    else
        o.null();
}

// A stored block's state, the age of its last answer and, when stale, for
// how long and why; null where no command stores it.
void qualityOut(JsonOut &o, const DataQuality &q, int64_t nowUs) {
    // nowUs must come from monotonicUs(), the clock the callers use, since the block's times are
    // subtracted from it.
    if (!q.stored) {
        o.null();
        return;
    }
    // ageMs is written even when there is no good answer yet, as null, so a reader tells "no
    // answer so far" from an age of 0.
    o.open().key("ageMs");
    if (q.lastGoodUs)
        o.num((nowUs - q.lastGoodUs) / 1000);
    else
        o.null();
    // The stale state is tested twice because the keys must stay in byte order: staleForMs sorts
    // before state, and why after it.
    if (q.state == BlockState::Stale) o.key("staleForMs").num((nowUs - q.staleSinceUs) / 1000);
    o.key("state").str(blockStateName(q.state));
    if (q.state == BlockState::Stale) o.key("why").str(staleWhy(q));
    o.close();
}

// The last run of a command in words: one that has not run, or is skipped
// while its slave does not answer, is not "answered".
void commandResult(JsonOut &o, const MBPort &p, int k, const DataQuality &q) {
    // The code is kept as a 16-bit pattern and is read as signed here: 65525 becomes -11, the code
    // for no answer in time.
    const auto code = static_cast<int16_t>(p.cmdErrList[k]);
    // The order of the tests decides the words. An error wins; a code of OK is then checked
    // against a block that has had no run and against a slave marked as failing, since in both
    // cases OK alone would read as a fresh answer.
    if (code != MB_CMDERR_OK)
        o.coded(code, commandListErrorText(code));
    else if (q.port >= 0 && q.state == BlockState::Never)
        o.coded(code, "not run yet");
    else if (p.slaveStatus[p.cmds[k].node & 0xFF] == MB_NODE_FAILING)
        o.coded(code, "skipped while its slave is not answering (answered before)");
    else
        o.coded(code, commandListErrorText(code));
}

// A master port's slave: its status and, when watched, what the page tells
// of it: answering or not since when, its answer times over the last
// minute, its errors, and its last error in words.
void slaveOut(JsonOut &o, int node, int status, const SlaveTimes::View *v, const WallClock &clock) {
    // Without a view the object holds just node and status. The view's keys come in two groups
    // because node sorts between lastError and p50Ms.
    o.open();
    if (v) {
        o.key("answering");
        // null says that it is not known yet whether the slave answers, which differs from false.
        if (v->known)
            o.boolean(v->answering);
        else
            o.null();
        o.key("answersPerMin").num(v->answers);
        o.key("errorsPerMin").num(v->errors);
        o.key("lastAnswer").num(clock.of(v->lastAnswerUs));
        o.key("lastError");
        // A time of 0 means there has been no error, so the key holds null in place of an object
        // with a meaningless code.
        if (v->lastErrorUs)
            o.open()
                .key("code")
                .num(v->lastError)
                .key("time")
                .num(clock.of(v->lastErrorUs))
                .key("words")
                .str(commandListErrorText(v->lastError))
                .close();
        else
            o.null();
    }
    o.key("node").num(node);
    if (v) {
        // o.key() runs as the argument, so the key is in the text before msOrNull writes the
        // value. A percentile that is not finite, as when there are no times to take it from,
        // becomes null.
        msOrNull(o.key("p50Ms"), v->p50Ms);
        msOrNull(o.key("p99Ms"), v->p99Ms);
        o.key("since").num(clock.of(v->sinceUs));
    }
    o.key("status").coded(status, slaveStatusText(status));
    o.close();
}

// Two ways of naming a port are in use here. The router and the quality data go by index, the
// port's position in the records, while the line counters and the slave times go by run.number.
// The two need not be equal, so they must not be exchanged.
void portOut(JsonOut &o, const MBPort &p, const PortRun &run, const Router *router, size_t index,
             const Quality *quality, const SlaveTimes *times, const WallClock &clock) {
    // Type 0 is a master. It gets a command list and the slaves its commands address; a slave port
    // has no commands key and lists itself as its one slave.
    const bool master = p.type == 0;
    o.open();
    o.key("cfgErr").num(p.cfgErr);
    o.key("comState").coded(p.comState, comStateText(p.type, p.comState));
    if (master) {
        o.key("commands").openList();
        // Read once before the loop, so that the ages of all this port's blocks are measured from
        // the same moment.
        const int64_t now = monotonicUs();
        // The count is also held to the size of the command table, so a cmdCount beyond
        // MB_MAX_CMDS does not lead past the array.
        for (int k = 0; k < p.cmdCount && k < MB_MAX_CMDS; ++k) {
            const MBCmd &m = p.cmds[k];
            const DataQuality q = quality ? quality->ofCommand(index, k) : DataQuality{};
            o.open().key("count").num(m.count).key("data");
            qualityOut(o, q, now);
            o.key("dbAddr").num(m.dbAddr).key("function").num(m.func).key("node").num(m.node).key("result");
            commandResult(o, p, k, q);
            o.close();
        }
        o.closeList();
    }
    // One copy serves all seven keys below, rather than a fresh read of the library's counters for
    // each.
    const MBCounters c = countersOf(p);
    o.key("counters")
        .open()
        .key("cmdErrors")
        .num(c.cmdErrors)
        .key("cmdRequests")
        .num(c.cmdRequests)
        .key("cmdResponses")
        .num(c.cmdResponses)
        .key("errorsReceived")
        .num(c.errorsReceived)
        .key("errorsSent")
        .num(c.errorsSent)
        .key("requests")
        .num(c.requests)
        .key("responses")
        .num(c.responses)
        .close();
    o.key("curErr").coded(p.curErr, portErrorText(p.curErr));
    o.key("device").str(run.device);
    o.key("enabled").boolean(p.enabled == 'Y');
    o.key("lastErr").coded(p.lastErr, portErrorText(p.lastErr));
    // Devices without a line kind get no line key at all; a reader must treat the key as optional.
    if (int kind = lineKindOf(run.device); kind > 0) {
        // Zeroed first, so that the numbers are defined whatever the call fills in. An error
        // number of 0 is then shown as an empty string.
        vu_line_counters l{};
        spGetLineCounters(run.number, &l);
        o.key("line")
            .open()
            .key("connectFailures")
            .num(l.connectFailures)
            .key("connects")
            .num(l.connects)
            .key("droppedFrames")
            .num(l.dropped)
            .key("kind")
            .str(lineKindName(kind))
            .key("lastError")
            .str(l.lastError ? std::strerror(l.lastError) : "")
            .key("lost")
            .num(l.lost)
            .close();
    }
    o.key("number").num(run.number);
    o.key("open").boolean(run.open);
    o.key("protocol").str(p.protocol == 1 ? "ASCII" : "RTU");
    // Also an optional key: it is there just for a port that the router sends requests to.
    if (router && router->routes(index)) {
        const RouteCounters r = router->counters(index);
        o.key("routed")
            .open()
            .key("answers")
            .num(r.answers)
            .key("busy")
            .num(r.busy)
            .key("errors")
            .num(r.errors)
            .key("exceptions")
            .num(r.exceptions)
            .key("queueHigh")
            .num(r.highWater)
            .key("routed")
            .num(r.routed)
            .key("timeouts")
            .num(r.timeouts)
            .key("unavailable")
            .num(r.unavailable)
            .close();
    }
    // The library keeps the file's RS Interface plus one; the number is the file's.
    const char parity = p.parityIndex >= 0 && p.parityIndex < 5 ? kParities[p.parityIndex] : '?';
    // Several of these are codes turned back into plain numbers: dataBitsCode 3 is shown as 8,
    // stopBitsCode 0 as 1, rsInterface 1 as interface 0. The parity is a single char without a
    // terminator, so it is passed with its length of 1.
    o.key("settings")
        .open()
        .key("baud")
        .num(p.baudIndex < MB_BAUD_COUNT ? kBaudRates[p.baudIndex] : 0)
        .key("dataBits")
        .num(p.dataBitsCode + 5)
        .key("interface")
        .num(p.rsInterface - 1)
        .key("interfaceName")
        .str(p.rsInterface >= 1 && p.rsInterface <= 3 ? rs[p.rsInterface] : "?")
        .key("parity")
        .str({&parity, 1})
        .key("responseTimeoutMs")
        .num(p.respTimeout)
        .key("retries")
        .num(p.retryCount)
        .key("slaveId")
        .num(p.slaveId & 0xFF)
        .key("stopBits")
        .num(p.stopBitsCode + 1)
        .close();
    o.key("slaves").openList();
    if (master) {
        // Marking the nodes first lists a slave once however many commands address it, and in
        // ascending order. The loop starts at 1, which leaves out node 0, the Modbus broadcast
        // address that no device answers to.
        bool seen[256] = {};
        for (int k = 0; k < p.cmdCount && k < MB_MAX_CMDS; ++k) seen[p.cmds[k].node & 0xFF] = true;
        for (int node = 1; node < 256; ++node) {
            if (!seen[node]) continue;
            // Declared outside the test below because slaveOut gets a pointer to it. That pointer
            // is null for a slave that is not watched, so an unfilled view is not shown.
            SlaveTimes::View v;
            const int k = times ? times->indexOf(run.number, node) : -1;
            // Taken at the clock's own instant, the one that the view's times are later converted
            // with.
            if (k >= 0) v = times->view(static_cast<size_t>(k), clock.monoUs);
            slaveOut(o, node, p.slaveStatus[node], k >= 0 ? &v : nullptr, clock);
        }
    } else {
        o.open().key("node").num(p.slaveId & 0xFF).key("status").coded(1, "served here").close();
    }
    o.closeList();
    // A closed port still shows its state code, but the words say "closed", since the state's
    // usual words would suggest that it is at work.
    if (run.open)
        o.key("state").coded(p.state, stateText(p.type, p.state));
    else
        o.key("state").coded(p.state, "closed");
    o.key("type").str(master ? "master" : "slave");
    o.close();
}

// The resident set size of this process, from /proc.
long long residentBytes() {
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long long size = 0, rss = 0;
    // The second number of statm is the resident size in pages: 500 pages of 4096 bytes make
    // 2048000. If the file cannot be opened or parsed the answer is 0, and the metric is still
    // written.
    int n = std::fscanf(f, "%lld %lld", &size, &rss);
    std::fclose(f);
    return n == 2 ? rss * sysconf(_SC_PAGESIZE) : 0;
}

// A decimal integer in [lo, hi], the whole text.
bool parseBounded(const char *text, long lo, long hi, long &out) {
    // A query parameter that was not given arrives as a null pointer and is refused here, so
    // callers with an optional parameter test for null first.
    if (!text || !*text) return false;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise refuse a good number.
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    // *end catches trailing characters, as in "12a". The test of the first character refuses what
    // strtol would let pass: leading blanks, "+5" and "-5". Leading zeros are accepted, so "007"
    // is 7. out is left untouched on failure, which lets callers preset a default.
    if (errno || *end || v < lo || v > hi || !(*text >= '0' && *text <= '9')) return false;
    out = v;
    return true;
}

enum class Format { U16, S16, Hex, Float, Ascii };

struct FormatName {
    std::string_view name;
    Format format;
};

// The names accepted in the format parameter; registersGet echoes the matched name in its answer.
// Its error message lists them by hand and has to follow a change here.
constexpr FormatName kFormats[] = {{"u16", Format::U16},
                                   {"s16", Format::S16},
                                   {"hex", Format::Hex},
                                   {"float", Format::Float},
                                   {"ascii", Format::Ascii}};

// Metric text: one family's head, then its samples.
struct MetricText {
    std::string out;
    // Must come before the family's samples, and all samples of a family must follow it without
    // another family between them. That is why the callers loop over metrics outside and over
    // ports inside.
    void head(std::string_view name, std::string_view type, std::string_view help) {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
    }
    // labels come ready made, without the braces, as portLabel builds them; text from outside must
    // have gone through labelValue before.
    void sample(std::string_view name, std::string_view labels, double value) {
        out += name;
        if (!labels.empty()) {
            out += '{';
            out += labels;
            out += '}';
        }
        // Seventeen significant digits with sign, point and exponent, plus the blank and the line
        // break, stay below 40 characters. Seventeen are enough to read the same double back.
        char v[40];
        std::snprintf(v, sizeof v, " %.17g\n", value);
        out += v;
    }
    // A counter, exact to its 64 bits.
    void count(std::string_view name, std::string_view labels, uint64_t value) {
        // A double holds whole numbers exactly only up to 2^53, so widened totals are printed from
        // the integer itself.
        out += name;
        if (!labels.empty()) {
            out += '{';
            out += labels;
            out += '}';
        }
        out += ' ';
        out += std::to_string(value);
        out += '\n';
    }
};

std::string portLabel(int number) { return "port=\"" + std::to_string(number) + "\""; }

// A label value as the text format wants it: backslash, quote and line
// break escaped.
std::string labelValue(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Each routed port's counters, one family a counter.
// Each watched slave: answering or not, and its answer times over the last minute.
void slaveMetrics(MetricText &m, const SlaveTimes *times) {
    // Without a watched slave not even the heads are written, so the families are absent rather
    // than empty.
    if (!times || times->count() == 0) return;
    const int64_t now = monotonicUs();
    // The views are taken once, at one time, so the three families below describe the same minute
    // and the same state.
    std::vector<SlaveTimes::View> views;
    for (size_t k = 0; k < times->count(); ++k) views.push_back(times->view(k, now));
    auto labels = [](const SlaveTimes::View &v) {
        return "port=\"" + std::to_string(v.port) + "\",slave=\"" + std::to_string(v.node) + "\"";
    };
    // A slave whose state is not known yet gets no sample, because a 0 would report it as not
    // answering.
    m.head("mbgateway_slave_answering", "gauge", "1 while the slave answers its master port's commands, 0 when not");
    for (const SlaveTimes::View &v : views)
        if (v.known) m.sample("mbgateway_slave_answering", labels(v), v.answering);
    // One family for the median and one for the 99th percentile. A finite median is the condition
    // for both, so a slave without times in the last minute is left out of each. The times are ms
    // and the metric is in seconds: 25 becomes 0.025.
    for (const bool p99 : {false, true}) {
        const std::string name = p99 ? "mbgateway_slave_answer_p99_seconds" : "mbgateway_slave_answer_p50_seconds";
        m.head(name, "gauge",
               std::string(p99 ? "99th percentile" : "Median") +
                   " of the slave's answer times over the last minute, from the request on the line to the answer");
        for (const SlaveTimes::View &v : views)
            if (std::isfinite(v.p50Ms)) m.sample(name, labels(v), (p99 ? v.p99Ms : v.p50Ms) / 1000);
    }
}

// The counters widened to 64 bits (wide[i][f], f as kRouteCounters), the gauge as it is.
template <class WideRows>
void routedMetrics(MetricText &m, const HttpSource &src, const WideRows &wide) {
    // Without a router the loop does not run and any stays false, so the return below comes before
    // the later loops use src.router.
    bool any = false;
    for (size_t i = 0; src.router && i < src.count; ++i) any = any || src.router->routes(i);
    if (!any) return;
    for (size_t f = 0; f < std::size(kRouteCounters); ++f) {
        const RouteField &r = kRouteCounters[f];
        m.head(r.metric, r.type, r.help);
        for (size_t i = 0; i < src.count; ++i) {
            if (!src.router->routes(i)) continue;
            // Ports that do not route are skipped for each family, so their rows in wide, which
            // stay at 0, are not shown as routed traffic.
            if (r.type == "counter")
                m.count(r.metric, portLabel(src.runs[i].number), wide[i][f].total);
            else
                m.sample(r.metric, portLabel(src.runs[i].number), src.router->counters(i).*r.field);
        }
    }
}

// The MQTT client's counters, in the console's words.
struct MqttField {
    unsigned long MqttCounters::*field;
    std::string_view json;
    std::string_view metric;
    std::string_view help;
};

// mqttMetrics walks this table for the plain counters. The buffer's counters are listed separately
// there, and mqttOut writes all of its keys by hand, so a new counter must be added in both
// places.
constexpr MqttField kMqttCounters[] = {
    {&MqttCounters::connects, "connects", "mbgateway_mqtt_connects_total", "Connections made to the broker"},
    {&MqttCounters::messagesOut, "messagesOut", "mbgateway_mqtt_messages_out_total", "Messages published"},
    {&MqttCounters::messagesIn, "messagesIn", "mbgateway_mqtt_messages_in_total", "Messages received"},
    {&MqttCounters::rejected, "rejected", "mbgateway_mqtt_rejected_writes_total",
     "Set messages refused (bad payload, retained, database)"},
    {&MqttCounters::taken, "taken", "mbgateway_mqtt_taken_writes_total", "Set messages written to the database"},
};

// mqttMetrics writes a sample for each of these, 1 for the current state and 0 for the rest: while
// connected the values are 0, 0, 1, 0. A state missing from the list would show as all zeros.
constexpr MqttState kMqttStates[] = {MqttState::Resolving, MqttState::Connecting, MqttState::Connected,
                                     MqttState::Waiting};

// null without an MQTT client (no [MQTT] section, or a build without MQTT).
void mqttOut(JsonOut &o, const Mqtt *mqtt) {
    // One snapshot serves the whole object, so that the counters, the state and the last error
    // come from the same call. null tells the page that there is no client, as opposed to one that
    // is not connected.
    const MqttSnapshot snap = mqtt ? mqtt->snapshot() : MqttSnapshot{};
    if (!snap.on) {
        o.null();
        return;
    }
    const MqttCounters &c = snap.counters;
    o.open().key("broker").str(snap.broker).key("connected").boolean(snap.connected());
    o.key("counters")
        .open()
        .key("buffered")
        .num(c.buffered)
        .key("connects")
        .num(c.connects)
        .key("depth")
        .num(c.depth)
        .key("dropped")
        .num(c.dropped)
        .key("messagesIn")
        .num(c.messagesIn)
        .key("messagesOut")
        .num(c.messagesOut)
        .key("reconnects")
        .num(snap.reconnects())
        .key("rejected")
        .num(c.rejected)
        .key("replayed")
        .num(c.replayed)
        .key("taken")
        .num(c.taken)
        .close();
    o.key("lastError").str(c.lastError).key("state").str(mqttStateName(snap.state)).key("tls").boolean(snap.tls);
    o.close();
}

void mqttMetrics(MetricText &m, const Mqtt *mqtt) {
    // Neither a missing client nor one that is off leaves any MQTT family in the text.
    if (!mqtt) return;
    const MqttSnapshot snap = mqtt->snapshot();
    if (!snap.on) return;
    m.head("mbgateway_mqtt_connected", "gauge", "1 while the MQTT client is connected to the broker");
    m.sample("mbgateway_mqtt_connected", "", snap.connected());
    m.head("mbgateway_mqtt_state", "gauge", "1 for the state the MQTT client is in");
    for (MqttState st : kMqttStates)
        m.sample("mbgateway_mqtt_state", std::string("state=\"") + mqttStateName(st) + "\"", snap.state == st);
    for (const MqttField &f : kMqttCounters) {
        m.head(f.metric, "counter", f.help);
        m.sample(f.metric, "", static_cast<double>(snap.counters.*f.field));
    }
    // Store and forward: 0 without a buffer.
    struct Kept {
        const char *name, *help;
        unsigned long long value;
    };
    const Kept kept[] = {
        {"mbgateway_mqtt_buffered_total", "Changes kept while the broker was away or their publish unacknowledged",
         snap.counters.buffered},
        {"mbgateway_mqtt_replayed_total", "Kept values delivered later", snap.counters.replayed},
        {"mbgateway_mqtt_dropped_total", "Kept values dropped (buffer full, or their point gone)",
         snap.counters.dropped}};
    for (const Kept &k : kept) {
        m.head(k.name, "counter", k.help);
        m.sample(k.name, "", static_cast<double>(k.value));
    }
    m.head("mbgateway_mqtt_buffer_depth", "gauge", "Values kept in the buffer now, not yet delivered");
    m.sample("mbgateway_mqtt_buffer_depth", "", static_cast<double>(snap.counters.depth));
    // The error's text is carried in a label, since a metric's value is a number. It goes through
    // labelValue because a quote or a line break in it would break the line. With no error the
    // label is empty and the value 0.
    m.head("mbgateway_mqtt_last_error_info", "gauge", "The MQTT client's last error (1; 0 while there is none)");
    m.sample("mbgateway_mqtt_last_error_info", "error=\"" + labelValue(snap.counters.lastError) + "\"",
             !snap.counters.lastError.empty());
}

// Why the k-th of count values for the registers from start cannot be
// stored ("" when it can): an integer from -32768 to 65535 (a negative one
// is stored as its two's complement). An unsigned JSON integer is compared
// as it was written, not as a signed one that it would wrap to.
std::string putValueProblem(const json &v, long k, long count, long start) {
    // The library keeps a number without a minus sign as unsigned, and is_number_integer() is true
    // for those too, so unsigned must be tested first: 18446744073709551615 read as signed is -1
    // and would pass. A fraction such as 1.0, a string or a boolean fails both tests.
    bool ok = false;
    if (v.is_number_unsigned())
        ok = v.get<uint64_t>() <= 65535;
    else if (v.is_number_integer())
        ok = v.get<int64_t>() >= -32768 && v.get<int64_t>() <= 65535;
    if (ok) return "";
    std::string shown = v.dump();
    // Keeps the message short: 37 characters and three dots make 40. If the cut falls inside a
    // UTF-8 character, the broken bytes are replaced when jsonError writes the message.
    if (shown.size() > 40) shown = shown.substr(0, 37) + "...";
    return "value " + std::to_string(k + 1) + " of " + std::to_string(count) + " (register " +
           std::to_string(start + k) + ") is " + shown + ": expected an integer from -32768 to 65535";
}

}  // namespace

// The last field is true for a 401 alone, which sets a missing or wrong token apart from the other
// refusals.
HttpReply jsonError(int status, std::string_view message) {
    return {status, "application/json", jsonText(json{{"error", message}}), status == 401};
}

// Judges a request by its method, path, token and announced length, without looking at the body.
// The order fixes which refusal is given when several apply: 404, 405, 403, 401, then 413.
HttpReply HttpApi::admit(const HttpRequest &rq, long long contentLength) const {
    const bool get = rq.method == "GET" || rq.method == "HEAD";
    const bool registersPut = rq.method == "PUT" && rq.path.starts_with("/api/registers/");
    const bool reload = rq.path == "/api/reload";
    const bool known = rq.path == "/" || rq.path == "/api/status" || rq.path == "/api/registers" ||
                       rq.path == "/metrics" || rq.path == "/api/history" || rq.path == "/api/events" ||
                       rq.path == "/api/names" || reload || rq.path.starts_with("/api/registers/");
    if (!known)
        return jsonError(404,
                         "no such resource; try /, /api/status, /api/registers, /api/history, /api/events, "
                         "/api/names or /metrics");
    // Reload takes POST, a path below /api/registers/ takes PUT, and the rest take GET or HEAD. So
    // GET /api/registers/5 and PUT /api/status both give 405.
    if (reload ? rq.method != "POST" : !(registersPut || (get && !rq.path.starts_with("/api/registers/"))))
        return jsonError(405, "method not allowed here");
    // Reads need no token. The two requests that change something do, and with no token configured
    // they are refused outright rather than let through.
    if (registersPut || reload) {
        if (token_.empty()) return jsonError(403, "no Token File is configured: nothing that changes state is served");
        if (!rq.authorization || !bearerMatches(rq.authorization, token_))
            return jsonError(401, "a valid bearer token is required (Authorization: Bearer <token>)");
    }
    // Tested after the token, so a caller without one learns nothing but the 401 even for a body
    // that is too long.
    if (contentLength > static_cast<long long>(kMaxBodyBytes)) return jsonError(413, "the request body is over 64 KiB");
    // Status 0 is no HTTP status: it means that the request is admitted and may go on to answer().
    return {0, "", "", false};
}

// 200 with the changes when the file was taken; 422 with every reason
// when it was not (nothing changed then).
HttpReply HttpApi::reloadReply(const ReloadResult &r) {
    // The same list of lines goes under "changes" or "errors" depending on the outcome, so a
    // reader has to look at applied, or at the status, first.
    json j{{"applied", r.applied}, {r.applied ? "changes" : "errors", r.lines}};
    if (!r.applied) j["error"] = "the configuration file was not taken; nothing changed";
    return {r.applied ? 200 : 422, "application/json", jsonText(j), false};
}

// A row per port, in the order of src_.records, must exist before the first widen(). The rows of
// ports that do not route are made as well, so that one index fits all the arrays.
HttpApi::HttpApi(const HttpSource &src, std::string token) : src_(src), token_(std::move(token)) {
    if (src_.settings) trends_.setup(*src_.settings, src_.slaves);
    portWide_.resize(src_.count);
    routeWide_.resize(src_.count);
}

// Adds what came since the last sight to a 64-bit total. A 16-bit counter going from 65530 to 4
// has wrapped: 65536 + 4 - 65530 is 10 more. One going from 100 to 5 would give 65441, too much to
// be true, so it counts as restarted and adds 5. The first sight takes the counter's value as the
// total.
void HttpApi::Wide::see(uint64_t now, unsigned bits) {
    if (!seen) {
        seen = true;
        total = last = now;
        return;
    }
    uint64_t d = now - last;
    if (now < last) {
        // A shift by 64 is undefined in C++, so that width uses 0; unsigned arithmetic then wraps
        // at 2^64 by itself and gives the right difference.
        d = (bits < 64 ? (uint64_t{1} << bits) : 0) + now - last;
        // Far more than a second's traffic: the counter started again (its
        // port was reopened), it did not wrap.
        if (bits <= 16 && d >= 32768) d = now;
    }
    total += d;
    last = now;
}

// Seen at least once a second, far more often than any of them wraps.
void HttpApi::widen() {
    // Called from tick() and from metrics(). An extra call does no harm to the totals, since see()
    // adds just the difference from the last sight.
    for (size_t i = 0; i < src_.count; ++i) {
        const MBCounters c = countersOf(src_.records[i]);
        for (size_t f = 0; f < kPortCounters; ++f) portWide_[i][f].see(c.*kCounters[f].field, 16);
        if (!src_.router || !src_.router->routes(i)) continue;
        const RouteCounters r = src_.router->counters(i);
        for (size_t f = 0; f < kRouteFields; ++f) routeWide_[i][f].see(r.*kRouteCounters[f].field, 32);
    }
    for (size_t k = 0; k < kListenerCount; ++k) {
        const TcpServer *server = src_.listeners[k];
        if (!server) continue;
        const TcpCounters c = server->counters();
        // metrics() reads these by position: 0 requests, 1 routed, 2 errors sent, 3 refused, 4
        // handshake failures. A change of order here must be made there as well.
        const uint32_t fields[kTcpFields] = {c.requests, c.routed, c.errorsSent, c.refused, c.handshakeFailures};
        for (size_t f = 0; f < kTcpFields; ++f) tcpWide_[k][f].see(fields[f], 32);
    }
}

// Takes both clocks because the samples belong to wall-clock seconds while the next call is timed
// on the monotonic one. With epochUs 250000 past a full second, the next tick is due in 750000 +
// 1000 us, 1 ms into the next second.
void HttpApi::tick(int64_t nowUs, int64_t epochUs) {
    trends_.sample(epochUs);
    widen();
    // Just after the next second's turn, so that each second has its sample.
    nextTickUs_ = nowUs + (1000000 - epochUs % 1000000) + 1000;
}

HttpReply HttpApi::answer(const HttpRequest &rq) {
    // Counted before the answer is made, so that the figure in /metrics includes the request that
    // asks for it.
    ++served;
    if (rq.path == "/") return {200, "text/html; charset=utf-8", std::string(statusPage()), false};
    if (rq.path == "/api/status") return status();
    if (rq.path == "/metrics") return metrics();
    if (rq.path == "/api/history") return history(rq);
    if (rq.path == "/api/events") return events(rq);
    if (rq.path == "/api/names") return names();
    if (rq.path == "/api/registers") return registersGet(rq);
    if (rq.path == "/api/reload")  // served by the transport when it is available
        return jsonError(501, "reload is not available here: restart the gateway to apply a changed configuration");
    // Whatever matched no path above is taken as a register write. This relies on admit() having
    // let the request through, since it leaves just a PUT below /api/registers/ for this point.
    return registersPut(rq);
}

// The listeners as the status and the metrics show them, in that order.
std::array<HttpApi::Listener, kListenerCount> HttpApi::listenerViews() const {
    auto view = [this](ListenerId id) {
        return Listener{kListenerInfo[id], src_.listeners[id], listenSettings(*src_.settings, id)};
    };
    // The entries are written out one by one, so a change of kListenerCount has to be followed
    // here.
    return {{view(kShownOrder[0]), view(kShownOrder[1]), view(kShownOrder[2])}};
}

// The sections below stand in byte order of their keys, from dataMap to version, and a new one
// must be put in its alphabetical place. A few are optional: points is there only with MQTT
// configured, while mqtt is null without a client.
HttpReply HttpApi::status() const {
    const int64_t uptimeUs = monotonicUs() - src_.startUs;
    // Made once and passed to each port, so that all wall-clock times in the answer, the time key
    // included, rest on the same pair of readings.
    const WallClock clock;
    const Settings &cfg = *src_.settings;
    JsonOut o;
    o.text.reserve(4096);
    o.open();
    o.key("dataMap").open().key("periodMs").num(cfg.timing.mapMs).key("rules").openList();
    if (src_.map)
        for (const MapTaken &t : *src_.map)
            o.open()
                .key("count")
                .num(t.entry.regCount)
                .key("delay")
                .num(t.entry.delayPreset)
                .key("from")
                .num(t.entry.fromAddr)
                .key("line")
                .num(t.line)
                .key("swap")
                .num(t.entry.swapCode)
                .key("to")
                .num(t.entry.toAddr)
                .close();
    o.closeList().close();
    o.key("history")
        .open()
        .key("bytes")
        .num(trends_.bytes())
        .key("seconds")
        .num(History::kSeconds)
        .key("series")
        .num(trends_.series())
        .close();
    o.key("library").str(MB_Version());
    o.key("listeners").openList();
    for (const Listener &l : listenerViews()) {
        // A listener that is not running is left out of the list rather than shown with zeros.
        if (!l.server) continue;
        const TcpCounters c = l.server->counters();
        o.open().key("address").str(l.cfg.address).key("clients").num(l.server->clientCount());
        // requests: every request taken, the database's and the routed ones;
        // responses and errorsSent are the database's (a routed answer is
        // counted on its port).
        o.key("counters").open().key("errorsSent").num(c.errorsSent);
        // Just for TLS listeners, as the others have no handshake; its place between errorsSent
        // and refused keeps the keys sorted.
        if (l.info.tls) o.key("handshakeFailures").num(c.handshakeFailures);
        o.key("refused")
            .num(c.refused)
            .key("requests")
            .num(c.requests + c.routed)
            .key("responses")
            .num(c.responses)
            .key("routed")
            .num(c.routed)
            .close();
        o.key("kind").str(l.info.kind).key("maxClients").num(l.cfg.maxClients).key("port").num(l.server->port());
        o.close();
    }
    o.closeList();
    mqttOut(o.key("mqtt"), src_.mqtt);
    if (cfg.mqtt.configured) {
        // Each MQTT point with the data quality of the registers it reads.
        const int64_t now = monotonicUs();
        o.key("points").openList();
        for (const MqttPoint &p : cfg.mqtt.points) {
            DataQuality q;
            if (src_.quality) q = src_.quality->ofPoint(p);
            o.open().key("data");
            qualityOut(o, q, now);
            o.key("point").str(describePoint(p)).key("register").num(p.reg).key("topic").str(p.topic).close();
        }
        o.closeList();
    }
    o.key("ports").openList();
    for (size_t i = 0; i < src_.count; ++i)
        portOut(o, src_.records[i], src_.runs[i], src_.router, i, src_.quality, src_.slaves, clock);
    o.closeList();
    o.key("registers").num(MB_GetMax());
    o.key("routes").open().key("broadcast").boolean(cfg.tcp.route.broadcast).key("routes").openList();
    for (const Route &r : cfg.tcp.route.routes) {
        // A negative slave is written as null, so that a reader does not take it for a slave
        // number.
        o.open().key("first").num(r.first).key("last").num(r.last).key("port").num(r.port).key("slave");
        if (r.slave < 0)
            o.null();
        else
            o.num(r.slave);
        o.close();
    }
    o.closeList().close();
    o.key("time").num(clock.epochMs);
    o.key("uptimeS").real(static_cast<double>(uptimeUs) / 1e6);
    o.key("version").str(MBSERIAL_VERSION);
    o.close();
    // The text is moved into the reply, which saves copying a string that can run to many
    // kilobytes.
    return {200, "application/json", std::move(o.text), false};
}

// Without a query: which series there are. With one: a series' samples,
// after since when it is given.
HttpReply HttpApi::history(const HttpRequest &rq) const {
    if (!rq.reg && !rq.point && !rq.port && !rq.slave) {
        // The list arrives as finished JSON text and is pasted in as it is; quoting it would turn
        // it into a string.
        const std::string list = trends_.listJson();
        std::string body = "{\"seconds\":" + std::to_string(History::kSeconds) +
                           ",\"bytes\":" + std::to_string(trends_.bytes()) +
                           ",\"leftOut\":" + std::to_string(trends_.leftOut()) + ",\"series\":" + list + "}";
        return {200, "application/json", std::move(body), false};
    }
    long since = 0;
    // Far past any clock, and room for since + 1 (a 32-bit long holds 2038).
    constexpr long kLatestSecond = LONG_MAX - 1;
    if (rq.since && !parseBounded(rq.since, 0, kLatestSecond, since))
        return jsonError(400, "since must be a time in seconds since 1970");
    // A single series is picked: reg wins over point, and point over port and slave. The losing
    // parameters are ignored without an error.
    int k = -1;
    long reg = 0, port = 0, node = 0;
    if (rq.reg) {
        if (!parseBounded(rq.reg, 0, MB_GetMax() - 1, reg))
            return jsonError(400, "register must be a register number from 0 to " + std::to_string(MB_GetMax() - 1));
        k = trends_.findRegister(static_cast<int>(reg));
        if (k < 0)
            return jsonError(404, "register " + std::to_string(reg) +
                                      " has no history: name it in [REGISTER NAMES] or publish it as an MQTT point");
    } else if (rq.point) {
        k = trends_.findPoint(rq.point);
        if (k < 0) return jsonError(404, "no MQTT point with that topic has a history");
    } else {
        // A slave is named by two parameters, and a missing one is a null pointer that
        // parseBounded refuses, so giving port or slave alone ends in the 400.
        if (!parseBounded(rq.port, 0, kMaxSerialPorts - 1, port) || !parseBounded(rq.slave, 1, 255, node))
            return jsonError(400, "a slave's history needs port (its number) and slave (1 to 255)");
        k = trends_.findSlave(static_cast<int>(port), static_cast<int>(node));
        if (k < 0) return jsonError(404, "no master port's commands address that slave");
    }
    return {200, "application/json", trends_.samplesJson(k, since), false};
}

// The last events the log wrote, after the sequence number given.
HttpReply HttpApi::events(const HttpRequest &rq) const {
    long after = 0;
    if (rq.after && !parseBounded(rq.after, 0, LONG_MAX, after))
        return jsonError(400, "after must be an event's sequence number");
    static constexpr std::string_view kLevels[] = {"emergency", "alert",  "critical", "error",
                                                   "warning",   "notice", "info",     "debug"};
    json list = json::array();
    // Starts from the number asked for, so with no new events the caller gets its own number back
    // and can use it for the next request unchanged.
    uint64_t last = static_cast<uint64_t>(after);
    for (const LogEvent &e : recentEvents(static_cast<uint64_t>(after))) {
        // The level is an index into the eight names, so one outside 0 to 7 is held to the nearest
        // end.
        list.push_back(
            {{"seq", e.seq}, {"time", e.epochMs}, {"level", kLevels[std::clamp(e.level, 0, 7)]}, {"text", e.text}});
        last = e.seq;
    }
    json j{{"last", last}, {"events", list}};
    return {200, "application/json", jsonText(j), false};
}

// What registers mean: the MQTT points' topics and [REGISTER NAMES].
HttpReply HttpApi::names() const {
    json list = json::array();
    for (const MqttPoint &p : src_.settings->mqtt.points) {
        json n{{"register", p.firstRegister()}, {"words", p.words()}, {"name", p.topic}, {"source", "mqtt"}};
        // Present just for a point that reads a single bit of its register; without the key the
        // name covers whole registers.
        if (p.bitInWord() >= 0) n["bit"] = p.bitInWord();
        list.push_back(std::move(n));
    }
    for (const RegisterName &r : src_.settings->registerNames)
        list.push_back({{"register", r.reg},
                        {"words", r.words()},
                        {"name", r.name},
                        {"unit", r.unit},
                        {"type", namedTypeName(r.type)},
                        {"source", "names"}});
    json j{{"names", list}};
    return {200, "application/json", jsonText(j), false};
}

HttpReply HttpApi::registersGet(const HttpRequest &rq) const {
    const long max = MB_GetMax();
    long start = 0, count = 0;
    if (!parseBounded(rq.start, 0, max - 1, start))
        return jsonError(400, "start must be a register number from 0 to " + std::to_string(max - 1));
    if (!parseBounded(rq.count, 1, kMaxRegisterBlock, count))
        return jsonError(400, "count must be a number from 1 to " + std::to_string(kMaxRegisterBlock));
    // start and count can each be in range and still reach too far together: with 1000 registers,
    // start 990 and count 20 end at 1010.
    if (start + count > max)
        return jsonError(400, "start + count runs past the database's " + std::to_string(max) + " registers");
    Format format = Format::U16;
    std::string_view name = rq.format ? rq.format : "u16";
    // Keeps the matched row, not just its format, because the answer names the format and the
    // default has to appear there as u16.
    const FormatName *f = nullptr;
    for (const FormatName &c : kFormats)
        if (c.name == name) f = &c;
    if (!f) return jsonError(400, "format must be u16, s16, hex, float or ascii");
    format = f->format;
    // A float is two registers, and pairs start at even numbers; an odd count would leave half a
    // value at the end.
    if (format == Format::Float && (start % 2 || count % 2))
        return jsonError(400, "float values take register pairs: start and count must be even");

    // Has a fixed size on the stack, which the check of count against kMaxRegisterBlock above
    // makes large enough.
    uint16_t regs[kMaxRegisterBlock];
    // Returns 0 when it fails, the opposite of MB_SetRegs in registersPut, where 0 is success.
    if (!MB_GetRegs(static_cast<int>(start), static_cast<int>(count), reinterpret_cast<unsigned char *>(regs)))
        return jsonError(500, "the database could not be read");
    json values = json::array();
    for (long k = 0; k < count; ++k) {
        uint16_t v = regs[k];
        switch (format) {
        case Format::U16:
            values.push_back(v);
            break;
        case Format::S16:
            // The same 16 bits read as signed: 65535 is shown as -1.
            values.push_back(static_cast<int16_t>(v));
            break;
        case Format::Hex: {
            char h[8];
            std::snprintf(h, sizeof h, "%04X", v);
            values.push_back(h);
            break;
        }
        case Format::Float: {
            // The value is made at the even register from it and the next one, so the odd one adds
            // nothing: a count of 4 gives two values.
            if (k % 2) break;
            const float x = floatFromRegs(&regs[k]);
            // JSON has no way to write NaN or infinity, and registers can hold such bit patterns;
            // null keeps the place in the list.
            if (std::isfinite(x))
                values.push_back(x);
            else
                values.push_back(nullptr);
            break;
        }
        case Format::Ascii: {
            // Bytes 2r and 2r+1, as the console shows them.
            std::string s;
            for (unsigned i = 0; i < 2; ++i) {
                const unsigned char b = regByte(&regs[k], i);
                // Bytes outside printable ASCII become a dot, so a value is two characters long
                // whatever the register holds.
                s += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
            }
            values.push_back(s);
            break;
        }
        }
    }
    json j{{"start", start}, {"count", count}, {"format", f->name}, {"values", values}};
    if (src_.quality) {  // each register's data quality, null where no command stores it
        // Written by the status's writer, so that the quality object has one form.
        JsonOut o;
        o.openList();
        const int64_t now = monotonicUs();
        // One entry a register, whatever the format: float gives half as many values as quality
        // entries, so the entry for value n starts at 2n.
        for (long k = 0; k < count; ++k) qualityOut(o, src_.quality->ofRegisters(static_cast<int>(start + k), 1), now);
        o.closeList();
        j["quality"] = json::parse(o.text);
    }
    return {200, "application/json", jsonText(j), false};
}

HttpReply HttpApi::registersPut(const HttpRequest &rq) {
    const long max = MB_GetMax();
    long start = 0;
    // Copied because parseBounded needs a terminated string, which a piece of a string_view does
    // not promise. With nothing after the last slash the string is empty and is refused below.
    std::string s(rq.path.substr(std::string_view("/api/registers/").size()));
    if (!parseBounded(s.c_str(), 0, max - 1, start))
        return jsonError(400, "the register number must be from 0 to " + std::to_string(max - 1));
    // The false turns off exceptions: a body that is not JSON comes back as a discarded value and
    // gives a 400 like the other wrong shapes.
    json body = json::parse(rq.body, nullptr, false);
    if (body.is_discarded() || !body.is_array() || body.empty())
        return jsonError(400, "the body must be a JSON array of register values");
    // Must come before the loop, as it is what keeps the values within regs.
    if (body.size() > static_cast<size_t>(kMaxRegisterBlock))
        return jsonError(400, "at most " + std::to_string(kMaxRegisterBlock) + " registers at once");
    long count = static_cast<long>(body.size());
    if (start + count > max)
        return jsonError(400, "the values run past the database's " + std::to_string(max) + " registers");
    uint16_t regs[kMaxRegisterBlock];
    // The whole array is checked and converted before anything is written, so one bad value
    // refuses the request and leaves the database as it was.
    for (long k = 0; k < count; ++k) {
        const json &v = body[static_cast<size_t>(k)];
        if (std::string why = putValueProblem(v, k, count, start); !why.empty()) return jsonError(400, why);
        // The value is known to lie between -32768 and 65535 here. The cast stores a negative one
        // as its two's complement: -1 becomes 65535, -32768 becomes 32768.
        regs[k] = static_cast<uint16_t>(v.get<int64_t>());
    }
    // One block write: the whole array under one hold of the database lock.
    if (MB_SetRegs(static_cast<int>(start), static_cast<int>(count), reinterpret_cast<const unsigned char *>(regs)) !=
        0)
        return jsonError(500, "the database could not be written");
    // Set after the write has succeeded, so a refused or failed request does not leave the mark.
    written_ = true;
    return {200, "application/json", jsonText(json{{"start", start}, {"count", count}}), false};
}

HttpReply HttpApi::metrics() {
    // Brings the totals up to this moment; without it they would be as old as the last tick. It
    // changes stored state, which is why this method is not const like status().
    widen();
    MetricText m;
    m.head("mbgateway_uptime_seconds", "gauge", "Seconds since the gateway started");
    m.sample("mbgateway_uptime_seconds", "", static_cast<double>(monotonicUs() - src_.startUs) / 1e6);
    m.head("mbgateway_port_open", "gauge", "1 while the serial port is open");
    for (size_t i = 0; i < src_.count; ++i)
        m.sample("mbgateway_port_open", portLabel(src_.runs[i].number), src_.runs[i].open);
    for (size_t f = 0; f < kPortCounters; ++f) {
        m.head(kCounters[f].metric, "counter", kCounters[f].help);
        for (size_t i = 0; i < src_.count; ++i)
            m.count(kCounters[f].metric, portLabel(src_.runs[i].number), portWide_[i][f].total);
    }
    m.head("mbgateway_port_last_error", "gauge", "The code of the port's last error (0: none)");
    for (size_t i = 0; i < src_.count; ++i)
        m.sample("mbgateway_port_last_error", portLabel(src_.runs[i].number), src_.records[i].lastErr);
    m.head("mbgateway_port_commands_by_result", "gauge",
           "Commands of a master port by the result of their last run (0: answered, -11: no answer in time)");
    for (size_t i = 0; i < src_.count; ++i) {
        const MBPort &p = src_.records[i];
        if (p.type != 0) continue;
        // Grouped by code in the order the codes first appear: results 0, 0 and -11 give one
        // sample of 2 and one of 1. A code that no command has now gets no sample, so its series
        // ends rather than falling to 0.
        std::vector<std::pair<int, int>> byCode;  // code, commands
        for (int k = 0; k < p.cmdCount && k < MB_MAX_CMDS; ++k) {
            int code = static_cast<int16_t>(p.cmdErrList[k]);
            auto it = std::find_if(byCode.begin(), byCode.end(), [code](auto &e) { return e.first == code; });
            if (it == byCode.end())
                byCode.push_back({code, 1});
            else
                ++it->second;
        }
        for (auto [code, n] : byCode)
            m.sample("mbgateway_port_commands_by_result",
                     portLabel(src_.runs[i].number) + ",code=\"" + std::to_string(code) + "\"", n);
    }
    m.head("mbgateway_port_timeouts", "gauge", "Commands of a master port whose last run got no answer in time");
    for (size_t i = 0; i < src_.count; ++i) {
        const MBPort &p = src_.records[i];
        if (p.type != 0) continue;
        // Each comparison adds 1 or 0. Unlike the family above, a master port without timeouts
        // still gets its sample, with 0.
        int n = 0;
        for (int k = 0; k < p.cmdCount && k < MB_MAX_CMDS; ++k)
            n += static_cast<int16_t>(p.cmdErrList[k]) == MB_CMDERR_NO_ANSWER;
        m.sample("mbgateway_port_timeouts", portLabel(src_.runs[i].number), n);
    }
    for (const Listener &l : listenerViews()) {
        if (!l.server) continue;
        // The listeners are shown in another order than their ids, so the row is found from where
        // l.info lies in kListenerInfo. This works only as long as info refers to the table's own
        // element and is not a copy.
        const auto &w = tcpWide_[static_cast<size_t>(&l.info - kListenerInfo)];
        const std::string pre = std::string("mbgateway_") + l.info.metric + "_", what = l.info.label;
        m.head(pre + "clients", "gauge",
               what + " clients connected" + (l.info.tls ? " (through their handshake)" : ""));
        m.sample(pre + "clients", "", l.server->clientCount());
        m.head(pre + "transactions_total", "counter", what + " requests taken, database and routed");
        // The server counts database and routed requests apart, and their sum is the number taken;
        // the status adds them in the same way.
        m.count(pre + "transactions_total", "", w[0].total + w[1].total);
        m.head(pre + "routed_total", "counter", what + " requests routed to a device behind a master port");
        m.count(pre + "routed_total", "", w[1].total);
        m.head(pre + "exceptions_sent_total", "counter", what + " exception responses");
        m.count(pre + "exceptions_sent_total", "", w[2].total);
        m.head(pre + "refused_total", "counter", what + " requests outside the client's rights");
        m.count(pre + "refused_total", "", w[3].total);
        // The rest of the loop is for TLS listeners; the others get no handshake family rather
        // than a constant 0.
        if (!l.info.tls) continue;
        m.head(pre + "handshake_failures_total", "counter",
               what + " clients refused in the handshake or for want of one");
        m.count(pre + "handshake_failures_total", "", w[4].total);
    }
    slaveMetrics(m, src_.slaves);
    routedMetrics(m, src_, routeWide_);
    mqttMetrics(m, src_.mqtt);
    m.head("mbgateway_loop_wakeups_total", "counter", "Times the run loop woke up");
    // The counter belongs to the run loop and is reached by pointer; without one the metric is
    // still written, as 0.
    m.sample("mbgateway_loop_wakeups_total", "", src_.loopWakeups ? static_cast<double>(*src_.loopWakeups) : 0);
    m.head("mbgateway_http_requests_total", "counter", "HTTP requests answered");
    m.sample("mbgateway_http_requests_total", "", static_cast<double>(served));
    m.head("process_resident_memory_bytes", "gauge", "Resident memory size in bytes");
    m.sample("process_resident_memory_bytes", "", static_cast<double>(residentBytes()));
    return {200, "text/plain; version=0.0.4; charset=utf-8", std::move(m.out), false};
}

}  // namespace gw
