// The HTTP routes: status and registers as JSON, the metrics text, the page.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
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

constexpr int kBaudRates[] = MB_BAUD_RATES;
constexpr char kParities[] = {'N', 'O', 'E', 'M', 'S'};

// The traffic counters, each with its metric name and its help.
struct CounterField {
    uint16_t MBCounters::*field;
    std::string_view json;
    std::string_view metric;
    std::string_view help;
};

constexpr CounterField kCounters[] = {
    {&MBCounters::cmdRequests, "cmdRequests", "mbgateway_port_commands_sent_total", "Requests a master port sent"},
    {&MBCounters::cmdResponses, "cmdResponses", "mbgateway_port_command_responses_total",
     "Valid responses a master port received"},
    {&MBCounters::cmdErrors, "cmdErrors", "mbgateway_port_command_errors_total",
     "Commands of a master port that failed"},
    {&MBCounters::requests, "requests", "mbgateway_port_requests_total", "Requests a slave port received"},
    {&MBCounters::responses, "responses", "mbgateway_port_responses_total", "Responses a slave port sent"},
    {&MBCounters::errorsSent, "errorsSent", "mbgateway_port_exceptions_sent_total",
     "Exception responses a slave port sent"},
    {&MBCounters::errorsReceived, "errorsReceived", "mbgateway_port_errors_received_total",
     "Bad frames and exception responses a port received"},
};

// A routed port's counters, in the console's words: each with its JSON
// key, its metric and its help.
struct RouteField {
    uint32_t RouteCounters::*field;
    std::string_view json;
    std::string_view metric;
    std::string_view type;
    std::string_view help;
};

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

MBCounters countersOf(const MBPort &p) { return *MBP_Counters(const_cast<MBPort *>(&p)); }

json coded(int code, std::string_view words) { return {{"code", code}, {"words", words}}; }

// ---- data quality ----
// Why a block is stale, in the log's words.
std::string staleWhy(const DataQuality &q) {
    switch (q.cause) {
    case StaleCause::SlaveDown:
        return "slave " + std::to_string(q.node) + " not answering";
    case StaleCause::LineDown:
        return "the line is closed";
    default:
        return std::string(commandListErrorText(q.code));
    }
}

// A stored block's state, the age of its last answer and, when stale, for
// how long and why; null where no command stores it.
json qualityJson(const DataQuality &q, int64_t nowUs) {
    if (!q.stored) return nullptr;
    json j{{"state", blockStateName(q.state)},
           {"ageMs", q.lastGoodUs ? json((nowUs - q.lastGoodUs) / 1000) : json(nullptr)}};
    if (q.state == BlockState::Stale) {
        j["staleForMs"] = (nowUs - q.staleSinceUs) / 1000;
        j["why"] = staleWhy(q);
    }
    return j;
}

// The last run of a command in words: one that has not run, or is skipped
// while its slave does not answer, is not "answered".
json commandResult(const MBPort &p, int k, const DataQuality &q) {
    const auto code = static_cast<int16_t>(p.cmdErrList[k]);
    if (code != MB_CMDERR_OK) return coded(code, commandListErrorText(code));
    if (q.port >= 0 && q.state == BlockState::Never) return coded(code, "not run yet");
    if (p.slaveStatus[p.cmds[k].node & 0xFF] == MB_NODE_FAILING)
        return coded(code, "skipped while its slave is not answering (answered before)");
    return coded(code, commandListErrorText(code));
}
// ---- end of data quality ----

json portJson(const MBPort &p, const PortRun &run, const Router *router, size_t index, const Quality *quality) {
    json j;
    j["number"] = run.number;
    j["device"] = run.device;
    j["enabled"] = p.enabled == 'Y';
    j["type"] = p.type == 0 ? "master" : "slave";
    j["protocol"] = p.protocol == 1 ? "ASCII" : "RTU";
    j["open"] = run.open;
    j["settings"] = {
        {"baud", p.baudIndex < MB_BAUD_COUNT ? kBaudRates[p.baudIndex] : 0},
        {"parity", std::string(1, p.parityIndex >= 0 && p.parityIndex < 5 ? kParities[p.parityIndex] : '?')},
        {"dataBits", p.dataBitsCode + 5},
        {"stopBits", p.stopBitsCode + 1},
        // The library keeps the file's RS Interface plus one; the number is the file's.
        {"interface", p.rsInterface - 1},
        {"interfaceName", p.rsInterface >= 1 && p.rsInterface <= 3 ? rs[p.rsInterface] : "?"},
        {"slaveId", p.slaveId & 0xFF},
        {"responseTimeoutMs", p.respTimeout},
        {"retries", p.retryCount},
    };
    j["state"] = run.open ? coded(p.state, stateText(p.type, p.state)) : coded(p.state, "closed");
    j["comState"] = coded(p.comState, comStateText(p.type, p.comState));
    MBCounters c = countersOf(p);
    json counters;
    for (const CounterField &f : kCounters) counters[std::string(f.json)] = c.*f.field;
    j["counters"] = counters;
    if (int kind = lineKindOf(run.device); kind > 0) {
        vu_line_counters l{};
        spGetLineCounters(run.number, &l);
        j["line"] = {
            {"kind", lineKindName(kind)},           {"connects", l.connects},
            {"connectFailures", l.connectFailures}, {"lost", l.lost},
            {"droppedFrames", l.dropped},           {"lastError", l.lastError ? std::strerror(l.lastError) : ""}};
    }
    if (router && router->routes(index)) {
        const RouteCounters c = router->counters(index);
        json routed;
        for (const RouteField &f : kRouteCounters) routed[std::string(f.json)] = c.*f.field;
        j["routed"] = routed;
    }
    j["curErr"] = coded(p.curErr, portErrorText(p.curErr));
    j["lastErr"] = coded(p.lastErr, portErrorText(p.lastErr));
    j["cfgErr"] = p.cfgErr;
    json slaves = json::array();
    if (p.type == 0) {
        bool seen[256] = {};
        for (int k = 0; k < p.cmdCount && k < MB_MAX_CMDS; ++k) seen[p.cmds[k].node & 0xFF] = true;
        for (int node = 1; node < 256; ++node)
            if (seen[node])
                slaves.push_back(
                    {{"node", node}, {"status", coded(p.slaveStatus[node], slaveStatusText(p.slaveStatus[node]))}});
        json cmds = json::array();
        const int64_t now = monotonicUs();
        for (int k = 0; k < p.cmdCount && k < MB_MAX_CMDS; ++k) {
            const MBCmd &m = p.cmds[k];
            const DataQuality q = quality ? quality->ofCommand(index, k) : DataQuality{};
            cmds.push_back({{"node", m.node},
                            {"function", m.func},
                            {"dbAddr", m.dbAddr},
                            {"count", m.count},
                            {"result", commandResult(p, k, q)},
                            {"data", qualityJson(q, now)}});
        }
        j["commands"] = cmds;
    } else {
        slaves.push_back({{"node", p.slaveId & 0xFF}, {"status", coded(1, "served here")}});
    }
    j["slaves"] = slaves;
    return j;
}

// The resident set size of this process, from /proc.
long long residentBytes() {
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long long size = 0, rss = 0;
    int n = std::fscanf(f, "%lld %lld", &size, &rss);
    std::fclose(f);
    return n == 2 ? rss * sysconf(_SC_PAGESIZE) : 0;
}

// A decimal integer in [lo, hi], the whole text.
bool parseBounded(const char *text, long lo, long hi, long &out) {
    if (!text || !*text) return false;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (errno || *end || v < lo || v > hi || !(*text >= '0' && *text <= '9')) return false;
    out = v;
    return true;
}

enum class Format { U16, S16, Hex, Float, Ascii };

struct FormatName {
    std::string_view name;
    Format format;
};

constexpr FormatName kFormats[] = {{"u16", Format::U16},
                                   {"s16", Format::S16},
                                   {"hex", Format::Hex},
                                   {"float", Format::Float},
                                   {"ascii", Format::Ascii}};

// Metric text: one family's head, then its samples.
struct MetricText {
    std::string out;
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
    void sample(std::string_view name, std::string_view labels, double value) {
        out += name;
        if (!labels.empty()) {
            out += '{';
            out += labels;
            out += '}';
        }
        char v[40];
        std::snprintf(v, sizeof v, " %.17g\n", value);
        out += v;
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
void routedMetrics(MetricText &m, const HttpSource &src) {
    bool any = false;
    for (size_t i = 0; src.router && i < src.count; ++i) any = any || src.router->routes(i);
    if (!any) return;
    for (const RouteField &f : kRouteCounters) {
        m.head(f.metric, f.type, f.help);
        for (size_t i = 0; i < src.count; ++i)
            if (src.router->routes(i))
                m.sample(f.metric, portLabel(src.runs[i].number), src.router->counters(i).*f.field);
    }
}

// The MQTT client's counters, in the console's words.
struct MqttField {
    unsigned long MqttCounters::*field;
    std::string_view json;
    std::string_view metric;
    std::string_view help;
};

constexpr MqttField kMqttCounters[] = {
    {&MqttCounters::connects, "connects", "mbgateway_mqtt_connects_total", "Connections made to the broker"},
    {&MqttCounters::messagesOut, "messagesOut", "mbgateway_mqtt_messages_out_total", "Messages published"},
    {&MqttCounters::messagesIn, "messagesIn", "mbgateway_mqtt_messages_in_total", "Messages received"},
    {&MqttCounters::rejected, "rejected", "mbgateway_mqtt_rejected_writes_total",
     "Set messages refused (bad payload, retained, database)"},
    {&MqttCounters::taken, "taken", "mbgateway_mqtt_taken_writes_total", "Set messages written to the database"},
};

constexpr MqttState kMqttStates[] = {MqttState::Resolving, MqttState::Connecting, MqttState::Connected,
                                     MqttState::Waiting};

// null without an MQTT client (no [MQTT] section, or a build without MQTT).
json mqttJson(const Mqtt *mqtt) {
    if (!mqtt) return nullptr;
    const MqttSnapshot snap = mqtt->snapshot();
    if (!snap.on) return nullptr;
    json counters;
    for (const MqttField &f : kMqttCounters) counters[std::string(f.json)] = snap.counters.*f.field;
    counters["reconnects"] = snap.reconnects();
    return {{"state", mqttStateName(snap.state)},
            {"connected", snap.connected()},
            {"broker", snap.broker},
            {"tls", snap.tls},
            {"counters", counters},
            {"lastError", snap.counters.lastError}};
}

void mqttMetrics(MetricText &m, const Mqtt *mqtt) {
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
    m.head("mbgateway_mqtt_last_error_info", "gauge", "The MQTT client's last error (1; 0 while there is none)");
    m.sample("mbgateway_mqtt_last_error_info", "error=\"" + labelValue(snap.counters.lastError) + "\"",
             !snap.counters.lastError.empty());
}

// Why the k-th of count values for the registers from start cannot be
// stored ("" when it can): an integer from -32768 to 65535 (a negative one
// is stored as its two's complement). An unsigned JSON integer is compared
// as it was written, not as a signed one that it would wrap to.
std::string putValueProblem(const json &v, long k, long count, long start) {
    bool ok = false;
    if (v.is_number_unsigned())
        ok = v.get<uint64_t>() <= 65535;
    else if (v.is_number_integer())
        ok = v.get<int64_t>() >= -32768 && v.get<int64_t>() <= 65535;
    if (ok) return "";
    std::string shown = v.dump();
    if (shown.size() > 40) shown = shown.substr(0, 37) + "...";
    return "value " + std::to_string(k + 1) + " of " + std::to_string(count) + " (register " +
           std::to_string(start + k) + ") is " + shown + ": expected an integer from -32768 to 65535";
}

}  // namespace

HttpReply jsonError(int status, std::string_view message) {
    return {status, "application/json", json{{"error", message}}.dump(), status == 401};
}

HttpReply HttpApi::admit(const HttpRequest &rq, long long contentLength) const {
    const bool get = rq.method == "GET" || rq.method == "HEAD";
    const bool registersPut = rq.method == "PUT" && rq.path.starts_with("/api/registers/");
    const bool reload = rq.path == "/api/reload";
    const bool known = rq.path == "/" || rq.path == "/api/status" || rq.path == "/api/registers" ||
                       rq.path == "/metrics" || reload || rq.path.starts_with("/api/registers/");
    if (!known) return jsonError(404, "no such resource; try /, /api/status, /api/registers or /metrics");
    if (reload ? rq.method != "POST" : !(registersPut || (get && !rq.path.starts_with("/api/registers/"))))
        return jsonError(405, "method not allowed here");
    if (registersPut || reload) {
        if (token_.empty()) return jsonError(403, "no Token File is configured: nothing that changes state is served");
        if (!rq.authorization || !bearerMatches(rq.authorization, token_))
            return jsonError(401, "a valid bearer token is required (Authorization: Bearer <token>)");
    }
    if (contentLength > static_cast<long long>(kMaxBodyBytes)) return jsonError(413, "the request body is over 64 KiB");
    return {0, "", "", false};
}

// 200 with the changes when the file was taken; 422 with every reason
// when it was not (nothing changed then).
HttpReply HttpApi::reloadNow() const {
    if (!src_.reload)
        return jsonError(501, "reload is not available here: restart the gateway to apply a changed configuration");
    ReloadResult r = src_.reload(src_.reloadCtx);
    json j{{"applied", r.applied}, {r.applied ? "changes" : "errors", r.lines}};
    if (!r.applied) j["error"] = "the configuration file was not taken; nothing changed";
    return {r.applied ? 200 : 422, "application/json", j.dump(), false};
}

HttpReply HttpApi::answer(const HttpRequest &rq) {
    ++served;
    if (rq.path == "/") return {200, "text/html; charset=utf-8", std::string(statusPage()), false};
    if (rq.path == "/api/status") return status();
    if (rq.path == "/metrics") return metrics();
    if (rq.path == "/api/registers") return registersGet(rq);
    if (rq.path == "/api/reload") return reloadNow();
    return registersPut(rq);
}

// The listeners as the status and the metrics show them, in that order.
std::array<HttpApi::Listener, kListenerCount> HttpApi::listenerViews() const {
    auto view = [this](ListenerId id) {
        return Listener{kListenerInfo[id], src_.listeners[id], listenSettings(*src_.settings, id)};
    };
    return {{view(kShownOrder[0]), view(kShownOrder[1]), view(kShownOrder[2])}};
}

HttpReply HttpApi::status() const {
    json j;
    j["version"] = MBSERIAL_VERSION;
    j["library"] = MB_Version();
    j["uptimeS"] = static_cast<double>(monotonicUs() - src_.startUs) / 1e6;
    j["registers"] = MB_GetMax();
    json ports = json::array();
    for (size_t i = 0; i < src_.count; ++i)
        ports.push_back(portJson(src_.records[i], src_.runs[i], src_.router, i, src_.quality));
    j["ports"] = ports;
    json listeners = json::array();
    for (const Listener &l : listenerViews()) {
        if (!l.server) continue;
        const TcpCounters c = l.server->counters();
        // requests: every request taken, the database's and the routed ones;
        // responses and errorsSent are the database's (a routed answer is
        // counted on its port).
        json counters = {{"requests", c.requests + c.routed},
                         {"routed", c.routed},
                         {"responses", c.responses},
                         {"errorsSent", c.errorsSent},
                         {"refused", c.refused}};
        if (l.info.tls) counters["handshakeFailures"] = c.handshakeFailures;
        listeners.push_back({{"kind", l.info.kind},
                             {"address", l.cfg.address},
                             {"port", l.server->port()},
                             {"clients", l.server->clientCount()},
                             {"maxClients", l.cfg.maxClients},
                             {"counters", counters}});
    }
    j["listeners"] = listeners;
    j["mqtt"] = mqttJson(src_.mqtt);
    json rules = json::array();
    if (src_.map)
        for (const MapTaken &t : *src_.map)
            rules.push_back({{"from", t.entry.fromAddr},
                             {"to", t.entry.toAddr},
                             {"count", t.entry.regCount},
                             {"swap", t.entry.swapCode},
                             {"delay", t.entry.delayPreset},
                             {"line", t.line}});
    j["dataMap"] = {{"rules", rules}, {"periodMs", src_.settings->timing.mapMs}};
    return {200, "application/json", j.dump(), false};
}

HttpReply HttpApi::registersGet(const HttpRequest &rq) const {
    const long max = MB_GetMax();
    long start = 0, count = 0;
    if (!parseBounded(rq.start, 0, max - 1, start))
        return jsonError(400, "start must be a register number from 0 to " + std::to_string(max - 1));
    if (!parseBounded(rq.count, 1, kMaxRegisterBlock, count))
        return jsonError(400, "count must be a number from 1 to " + std::to_string(kMaxRegisterBlock));
    if (start + count > max)
        return jsonError(400, "start + count runs past the database's " + std::to_string(max) + " registers");
    Format format = Format::U16;
    std::string_view name = rq.format ? rq.format : "u16";
    const FormatName *f = nullptr;
    for (const FormatName &c : kFormats)
        if (c.name == name) f = &c;
    if (!f) return jsonError(400, "format must be u16, s16, hex, float or ascii");
    format = f->format;
    if (format == Format::Float && (start % 2 || count % 2))
        return jsonError(400, "float values take register pairs: start and count must be even");

    uint16_t regs[kMaxRegisterBlock];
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
            values.push_back(static_cast<int16_t>(v));
            break;
        case Format::Hex: {
            char h[8];
            std::snprintf(h, sizeof h, "%04X", v);
            values.push_back(h);
            break;
        }
        case Format::Float: {
            if (k % 2) break;
            const float x = floatFromRegs(&regs[k]);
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
                s += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
            }
            values.push_back(s);
            break;
        }
        }
    }
    json j{{"start", start}, {"count", count}, {"format", f->name}, {"values", values}};
    if (src_.quality) {  // each register's data quality, null where no command stores it
        json quality = json::array();
        const int64_t now = monotonicUs();
        for (long k = 0; k < count; ++k)
            quality.push_back(qualityJson(src_.quality->ofRegisters(static_cast<int>(start + k), 1), now));
        j["quality"] = quality;
    }
    return {200, "application/json", j.dump(), false};
}

HttpReply HttpApi::registersPut(const HttpRequest &rq) {
    const long max = MB_GetMax();
    long start = 0;
    std::string s(rq.path.substr(std::string_view("/api/registers/").size()));
    if (!parseBounded(s.c_str(), 0, max - 1, start))
        return jsonError(400, "the register number must be from 0 to " + std::to_string(max - 1));
    json body = json::parse(rq.body, nullptr, false);
    if (body.is_discarded() || !body.is_array() || body.empty())
        return jsonError(400, "the body must be a JSON array of register values");
    if (body.size() > static_cast<size_t>(kMaxRegisterBlock))
        return jsonError(400, "at most " + std::to_string(kMaxRegisterBlock) + " registers at once");
    long count = static_cast<long>(body.size());
    if (start + count > max)
        return jsonError(400, "the values run past the database's " + std::to_string(max) + " registers");
    uint16_t regs[kMaxRegisterBlock];
    for (long k = 0; k < count; ++k) {
        const json &v = body[static_cast<size_t>(k)];
        if (std::string why = putValueProblem(v, k, count, start); !why.empty()) return jsonError(400, why);
        regs[k] = static_cast<uint16_t>(v.get<int64_t>());
    }
    // One block write: the whole array under one hold of the database lock.
    if (MB_SetRegs(static_cast<int>(start), static_cast<int>(count), reinterpret_cast<const unsigned char *>(regs)) !=
        0)
        return jsonError(500, "the database could not be written");
    written_ = true;
    return {200, "application/json", json{{"start", start}, {"count", count}}.dump(), false};
}

HttpReply HttpApi::metrics() const {
    MetricText m;
    m.head("mbgateway_uptime_seconds", "gauge", "Seconds since the gateway started");
    m.sample("mbgateway_uptime_seconds", "", static_cast<double>(monotonicUs() - src_.startUs) / 1e6);
    m.head("mbgateway_port_open", "gauge", "1 while the serial port is open");
    for (size_t i = 0; i < src_.count; ++i)
        m.sample("mbgateway_port_open", portLabel(src_.runs[i].number), src_.runs[i].open);
    // The library's counters are 16 bits wide: a wrap reads as a counter reset.
    for (const CounterField &f : kCounters) {
        m.head(f.metric, "counter", std::string(f.help) + " (16 bits: wraps to 0 after 65535)");
        for (size_t i = 0; i < src_.count; ++i)
            m.sample(f.metric, portLabel(src_.runs[i].number), countersOf(src_.records[i]).*f.field);
    }
    m.head("mbgateway_port_last_error", "gauge", "The port's lastErr code (0: none)");
    for (size_t i = 0; i < src_.count; ++i)
        m.sample("mbgateway_port_last_error", portLabel(src_.runs[i].number), src_.records[i].lastErr);
    m.head("mbgateway_port_commands_by_result", "gauge",
           "Commands of a master port by the result of their last run (code as stored, -11: no answer in time)");
    for (size_t i = 0; i < src_.count; ++i) {
        const MBPort &p = src_.records[i];
        if (p.type != 0) continue;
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
        int n = 0;
        for (int k = 0; k < p.cmdCount && k < MB_MAX_CMDS; ++k)
            n += static_cast<int16_t>(p.cmdErrList[k]) == MB_CMDERR_NO_ANSWER;
        m.sample("mbgateway_port_timeouts", portLabel(src_.runs[i].number), n);
    }
    for (const Listener &l : listenerViews()) {
        if (!l.server) continue;
        const TcpCounters c = l.server->counters();
        const std::string pre = std::string("mbgateway_") + l.info.metric + "_", what = l.info.label;
        m.head(pre + "clients", "gauge",
               what + " clients connected" + (l.info.tls ? " (through their handshake)" : ""));
        m.sample(pre + "clients", "", l.server->clientCount());
        m.head(pre + "transactions_total", "counter", what + " requests taken, database and routed");
        m.sample(pre + "transactions_total", "", c.requests + c.routed);
        m.head(pre + "routed_total", "counter", what + " requests routed to a device behind a master port");
        m.sample(pre + "routed_total", "", c.routed);
        m.head(pre + "exceptions_sent_total", "counter", what + " exception responses");
        m.sample(pre + "exceptions_sent_total", "", c.errorsSent);
        m.head(pre + "refused_total", "counter", what + " requests outside the client's rights");
        m.sample(pre + "refused_total", "", c.refused);
        if (!l.info.tls) continue;
        m.head(pre + "handshake_failures_total", "counter",
               what + " clients refused in the handshake or for want of one");
        m.sample(pre + "handshake_failures_total", "", c.handshakeFailures);
    }
    routedMetrics(m, src_);
    mqttMetrics(m, src_.mqtt);
    m.head("mbgateway_loop_wakeups_total", "counter", "Times the run loop woke up");
    m.sample("mbgateway_loop_wakeups_total", "", src_.loopWakeups ? static_cast<double>(*src_.loopWakeups) : 0);
    m.head("mbgateway_http_requests_total", "counter", "HTTP requests answered");
    m.sample("mbgateway_http_requests_total", "", static_cast<double>(served));
    m.head("process_resident_memory_bytes", "gauge", "Resident memory size in bytes");
    m.sample("process_resident_memory_bytes", "", static_cast<double>(residentBytes()));
    return {200, "text/plain; version=0.0.4; charset=utf-8", std::move(m.out), false};
}

}  // namespace gw
