// The HTTP server: status, registers, metrics and the status page, served
// from the run loop's poll (no thread of its own, none per request).
#pragma once

#include <poll.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/loopsource.hpp"
#include "config/settings.hpp"
#include "http/trends.hpp"
#include "listeners/listeners.hpp"
#include "state/loaded.hpp"
#include "state/quality.hpp"
#include "state/reloadresult.hpp"

namespace gw {

class TcpServer;
class Router;
class Mqtt;

// What the server reports, owned by the gateway; read on the loop's thread.
struct HttpSource {
    const MBPort *records = nullptr;
    const PortRun *runs = nullptr;
    size_t count = 0;
    const Settings *settings = nullptr;
    const TcpServer *listeners[kListenerCount] = {};  // by ListenerId; null while not open
    const std::vector<MapTaken> *map = nullptr;
    int64_t startUs = 0;  // monotonic time the gateway started
    const uint64_t *loopWakeups = nullptr;
    // POST /api/reload is served: the request waits while the run loop
    // reloads between two rounds, and is answered with how it went.
    bool reload = false;
    const Router *router = nullptr;  // the routed requests' counters by port
    const Mqtt *mqtt = nullptr;      // the MQTT client's state (null: none)
    SlaveTimes *slaves = nullptr;    // each watched slave's answers (null: none)
    // The stored blocks' data quality (null: none said).
    const Quality *quality = nullptr;
};

constexpr size_t kMaxBodyBytes = 64 * 1024;
constexpr int kMaxRegisterBlock = 1000;

// One request as the routes see it.
struct HttpRequest {
    std::string_view method;
    std::string_view path;
    // Query arguments as given; absent ones are null.
    const char *start = nullptr, *count = nullptr, *format = nullptr;
    const char *reg = nullptr, *point = nullptr, *port = nullptr, *slave = nullptr, *since = nullptr, *after = nullptr;
    const char *authorization = nullptr;
    std::string_view body;
};

struct HttpReply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    bool challenge = false;  // a 401: WWW-Authenticate: Bearer
};

// The routes, without the transport: answers one request.
class HttpApi {
public:
    HttpApi(const HttpSource &src, std::string token);
    // What the request may not go on to: an unknown path or method, a
    // missing right, a body announced too large. Decided from the head,
    // before any body is read; nullopt-like: status 0 when it may go on.
    HttpReply admit(const HttpRequest &rq, long long contentLength) const;
    HttpReply answer(const HttpRequest &rq);
    // A reload's token ("": none): true when it differs from the one before.
    bool replaceToken(std::string_view token) {
        const bool changed = token != token_;
        token_.assign(token);
        return changed;
    }
    // POST /api/reload, admitted: its answer waits for the reload.
    bool asksReload(const HttpRequest &rq) const { return src_.reload && rq.path == "/api/reload"; }
    static HttpReply reloadReply(const ReloadResult &r);
    bool takeWritten() {
        bool w = written_;
        written_ = false;
        return w;
    }
    uint64_t served = 0;

    // Once a second (at the epoch second's turn): the trends' samples and
    // the counters widened to 64 bits.
    void tick(int64_t nowUs, int64_t epochUs);
    int64_t nextTickUs() const { return nextTickUs_; }
    const Trends &trends() const { return trends_; }

private:
    struct Listener {
        const ListenerInfo &info;
        const TcpServer *server;
        const TcpSettings &cfg;
    };
    std::array<Listener, kListenerCount> listenerViews() const;
    HttpReply status() const;
    HttpReply registersGet(const HttpRequest &rq) const;
    HttpReply registersPut(const HttpRequest &rq);
    HttpReply metrics();
    HttpReply history(const HttpRequest &rq) const;
    HttpReply events(const HttpRequest &rq) const;
    HttpReply names() const;
    void widen();

    // A counter of fewer bits, summed into 64 as it is seen.
    struct Wide {
        uint64_t total = 0, last = 0;
        bool seen = false;
        void see(uint64_t now, unsigned bits);
    };
    static constexpr size_t kPortCounters = 7, kRouteFields = 7, kTcpFields = 5;

    HttpSource src_;
    std::string token_;
    bool written_ = false;
    Trends trends_;
    int64_t nextTickUs_ = 0;
    std::vector<std::array<Wide, kPortCounters>> portWide_;
    std::vector<std::array<Wide, kRouteFields>> routeWide_;
    std::array<std::array<Wide, kTcpFields>, kListenerCount> tcpWide_{};
};

HttpReply jsonError(int status, std::string_view message);
std::string_view statusPage();

// readTlsFiles, and the certificate and key proven a pair: what both the
// start and --check refuse.
bool readHttpsFiles(const HttpSettings &cfg, std::string &cert, std::string &key, std::string &err);

class HttpServer : public LoopSource {
public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Listens as cfg says; the token file is read here. False with the
    // reason in err (also when the program was built without HTTP).
    bool open(const HttpSettings &cfg, const HttpSource &src, std::string &err);
    void close();
    bool isOpen() const;
    int port() const { return port_; }
    bool hasToken() const { return hasToken_; }
    bool tls() const { return tls_; }  // serving HTTPS
    // The token a reload read: requests from now on need it. True when it
    // differs from the one before.
    bool replaceToken(const std::string &token);

    // A loop source: its epoll descriptor, what poll said (kLoopWrote when
    // a request wrote to the database), and when the server must run though
    // nothing arrived.
    size_t pollRoom() const override { return 1; }
    size_t addPollFds(pollfd *fds, size_t room, const LoopRound &r) override;
    unsigned onPoll(const pollfd *fds, size_t n, const LoopRound &r) override;
    int64_t nextDeadlineUs(int64_t nowUs) const override;
    // The reload that POST /api/reload asked for (kLoopReload) is done:
    // the requests waiting for it are answered from the next round on.
    void reloaded(const ReloadResult &r);

    struct State;  // the transport's own (public for its callbacks)

private:
    int64_t mhdDeadlineUs(int64_t nowUs) const;
    void serve(const pollfd *fds, size_t n, int64_t nowUs);

    std::unique_ptr<State> st_;
    int port_ = 0;
    bool hasToken_ = false;
    bool tls_ = false;
};

}  // namespace gw
