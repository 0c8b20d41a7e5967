// The HTTP transport: libmicrohttpd in external mode on its epoll
// descriptor, so the run loop polls one descriptor and runs the server
// when it is readable or its timeout falls due.
#include "httpserver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>
#include <cstring>

#include <microhttpd.h>

#include "dynlib.hpp"
#include "httpauth.hpp"

namespace gw {

namespace {

// Bounds memory as well: at 64 KiB of body a connection, 128 of them gather at most 8 MiB.
constexpr unsigned kConnectionLimit = 128;
constexpr unsigned kConnectionTimeoutS = 10;  // a client that stalls longer is dropped

// What the server calls in libmicrohttpd, typed from its header; filled
// when the HTTP server opens.
// clang-format off
#define MBGW_MHD_CALLS(X) \
    X(add_response_header) \
    X(create_response_from_buffer) \
    X(destroy_response) \
    X(get_daemon_info) \
    X(get_timeout) \
    X(lookup_connection_value) \
    X(queue_response) \
    X(run) \
    X(start_daemon) \
    X(stop_daemon)
// clang-format on

struct MhdApi {
// Each row of the list becomes a pointer field here and a bind in loadMhd. decltype needs only the
// header's declaration, so nothing links against the library.
#define X(name) decltype(&MHD_##name) name = nullptr;
    MBGW_MHD_CALLS(X)
#undef X
};
// Null until loadMhd has run; the server's methods reach it only while st_ is set, which open does
// after loading.
MhdApi mhd;

bool loadMhd(std::string &err) {
    // Static, so the library object outlives this call: the pointers in mhd lead into it.
    static DynLib lib(MBGATEWAY_MHD_SONAME);
    return lib.load(
        [](DynLib &l) {
#define X(name) l.bind(mhd.name, "MHD_" #name);
            MBGW_MHD_CALLS(X)
#undef X
        },
        err);
}

// What one connection gathered across the handler's calls.
struct Pending {
    bool admitted = false;
    bool tooLarge = false;
    std::string body;
};

// MUST_COPY is needed because the reply is often a temporary that is gone before the bytes are
// sent. queue_response takes its own reference, so destroy_response gives up only ours, whether
// queuing worked or not.
MHD_Result send(MHD_Connection *c, const HttpReply &r) {
    MHD_Response *resp =
        mhd.create_response_from_buffer(r.body.size(), const_cast<char *>(r.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!resp) return MHD_NO;
    mhd.add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, r.contentType.c_str());
    mhd.add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    mhd.add_response_header(resp, "X-Content-Type-Options", "nosniff");
    if (r.contentType.starts_with("text/html"))
        mhd.add_response_header(resp, "Content-Security-Policy",
                                "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                                "connect-src 'self'; img-src data:");
    if (r.challenge) mhd.add_response_header(resp, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
    MHD_Result ret = mhd.queue_response(c, static_cast<unsigned>(r.status), resp);
    mhd.destroy_response(resp);
    return ret;
}

// Gives -1 without the header and LLONG_MAX for text that is not a plain number or is negative, so
// that a length such as 12x counts as too large instead of as 12.
long long contentLengthOf(MHD_Connection *c) {
    const char *v = mhd.lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (!v) return -1;
    char *end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    return end && !*end && n >= 0 ? n : LLONG_MAX;
}

}  // namespace

// api and allow are handed to the daemon by address, so a State must stay in place until the
// daemon is stopped.
struct HttpServer::State {
    State(const HttpSource &src, std::string token) : api(src, std::move(token)) {}
    HttpApi api;
    AllowList allow;
    struct MHD_Daemon *daemon = nullptr;
    int epollFd = -1;
};

namespace {

MHD_Result acceptPolicy(void *cls, const sockaddr *addr, socklen_t len) {
    const auto *allow = static_cast<const AllowList *>(cls);
    if (!addr || addr->sa_family != AF_INET || len < static_cast<socklen_t>(sizeof(sockaddr_in))) return MHD_NO;
    const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
    return allow->allows(ntohl(in->sin_addr.s_addr)) ? MHD_YES : MHD_NO;
}

// Called several times for one request: first with conCls null, when only the head is in, then for
// each piece of body, and last with an upload size of 0, when the answer is made. Pending carries
// the body between these calls.
MHD_Result onRequest(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                     const char *upload, size_t *uploadSize, void **conCls) {
    auto &api = *static_cast<HttpApi *>(cls);
    auto *pending = static_cast<Pending *>(*conCls);
    HttpRequest rq;
    rq.method = method;
    rq.path = url;
    rq.authorization = mhd.lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    if (!pending) {
        // The head: refuse what may not go on before any body is read.
        HttpReply early = api.admit(rq, contentLengthOf(c));
        if (early.status != 0) return send(c, early);
        *conCls = new Pending{true, false, {}};
        return MHD_YES;
    }
    // Zeroing uploadSize reports the piece as consumed. Past the limit the rest is still read and
    // the refusal held back to the last call: 65000 bytes held and 1000 more exceed 65536.
    if (*uploadSize) {
        if (pending->body.size() + *uploadSize > kMaxBodyBytes)
            pending->tooLarge = true;
        else
            pending->body.append(upload, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
    }
    if (pending->tooLarge) return send(c, jsonError(413, "the request body is over 64 KiB"));
    rq.body = pending->body;
    rq.start = mhd.lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "start");
    rq.count = mhd.lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "count");
    rq.format = mhd.lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "format");
    return send(c, api.answer(rq));
}

// Runs however the request ended; Pending is null when the head was refused, and deleting null
// does nothing.
void onCompleted(void *, MHD_Connection *, void **conCls, MHD_RequestTerminationCode) {
    delete static_cast<Pending *>(*conCls);
    *conCls = nullptr;
}

}  // namespace

HttpServer::HttpServer() = default;
HttpServer::~HttpServer() { close(); }

bool HttpServer::replaceToken(const std::string &token) {
    if (!st_) return false;
    hasToken_ = !token.empty();
    return st_->api.replaceToken(token);
}

bool HttpServer::open(const HttpSettings &cfg, const HttpSource &src, std::string &err) {
    if (!loadMhd(err)) return false;
    std::string token;
    if (!readToken(cfg, token, err)) {
        err = "[HTTP SERVER] " + err;
        return false;
    }
    // Read before the move below empties the token.
    hasToken_ = !token.empty();
    st_ = std::make_unique<State>(src, std::move(token));
    st_->allow = cfg.allow;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(cfg.port));
    inet_pton(AF_INET, cfg.address.c_str(), &addr.sin_addr);
    // No thread flag is given, so connections are handled only inside mhd.run, on the caller's
    // thread. The address option takes the place of the port argument.
    st_->daemon =
        mhd.start_daemon(MHD_USE_EPOLL | MHD_USE_ERROR_LOG, static_cast<uint16_t>(cfg.port), acceptPolicy, &st_->allow,
                         onRequest, &st_->api, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&addr),
                         MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT,
                         kConnectionTimeoutS, MHD_OPTION_NOTIFY_COMPLETED, onCompleted, nullptr, MHD_OPTION_END);
    if (!st_->daemon) {
        err = "cannot listen on " + cfg.address + ":" + std::to_string(cfg.port) + " (in use, or not an address here)";
        st_.reset();
        return false;
    }
    const MHD_DaemonInfo *fd = mhd.get_daemon_info(st_->daemon, MHD_DAEMON_INFO_EPOLL_FD);
    // Asks for the port really bound, which differs from cfg.port when that is 0.
    const MHD_DaemonInfo *port = mhd.get_daemon_info(st_->daemon, MHD_DAEMON_INFO_BIND_PORT);
    st_->epollFd = fd ? fd->epoll_fd : -1;
    port_ = port ? port->port : cfg.port;
    if (st_->epollFd < 0) {
        err = "the HTTP server has no descriptor to poll";
        close();
        return false;
    }
    return true;
}

// The daemon goes first, since its callbacks still use api and allow and stopping it completes the
// open requests. Does nothing when closed already.
void HttpServer::close() {
    if (st_ && st_->daemon) mhd.stop_daemon(st_->daemon);
    st_.reset();
}

bool HttpServer::isOpen() const { return st_ != nullptr; }

size_t HttpServer::addPollFds(pollfd *fds, size_t room) const {
    if (!st_ || room == 0) return 0;
    fds[0] = {st_->epollFd, POLLIN, 0};
    return 1;
}

void HttpServer::onPoll(const pollfd *fds, size_t n, int64_t nowUs) {
    if (!st_) return;
    // Readable, or a connection's timeout fell due: MHD_run sees to both.
    if ((n && (fds[0].revents & POLLIN)) || nextDeadlineUs(nowUs) <= nowUs) mhd.run(st_->daemon);
}

// With no timeout pending the library does not say yes, and INT64_MAX means no deadline. 250 ms
// gives nowUs + 250000; 0 gives nowUs itself, which makes onPoll run the daemon at once.
int64_t HttpServer::nextDeadlineUs(int64_t nowUs) const {
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (!st_ || mhd.get_timeout(st_->daemon, &ms) != MHD_YES) return INT64_MAX;
    return nowUs + static_cast<int64_t>(ms) * 1000;
}

bool HttpServer::takeWritten() { return st_ && st_->api.takeWritten(); }

}  // namespace gw
