// The floor of a TLS listener on this machine: the echo server's answers
// over OpenSSL with the gateway's record settings, or over plain TCP, from
// one program so that the two differ by the records alone. One thread per
// connection; after each answer it polls without sleeping for up to
// --busy-poll-us before it blocks, as the gateway's workers do. Listens on
// 127.0.0.1 at a free port and prints "port N".
//
//   mbtlsecho [--busy-poll-us N] [--tls --cert C --key K --ca A]
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <thread>

#include "common.hpp"

namespace {

constexpr size_t kBuf = 16384;

// Client certificates required and verified, TLS 1.2 and later, whole
// records in one read, no tickets: what the gateway's context sets.
SSL_CTX *serverCtx(const mbb::Args &a) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_PrivateKey_file(ctx, a.get("--key", ""), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, a.get("--cert", "")) != 1 ||
        SSL_CTX_load_verify_locations(ctx, a.get("--ca", ""), nullptr) != 1) {
        ERR_print_errors_fp(stderr);
        std::exit(2);
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_read_ahead(ctx, 1);
    return ctx;
}

class Link {
public:
    Link(int fd, SSL_CTX *ctx) : fd_(fd), ssl_(ctx ? SSL_new(ctx) : nullptr) {
        if (ssl_) SSL_set_fd(ssl_, fd_);
    }
    ~Link() {
        if (ssl_) SSL_free(ssl_);
        ::close(fd_);
    }
    // The handshake on the blocking socket, which then turns non-blocking.
    bool open() { return (!ssl_ || SSL_accept(ssl_) == 1) && fcntl(fd_, F_SETFL, O_NONBLOCK) == 0; }
    // Bytes read, 0 when none are there yet, -1 when the connection ended.
    ssize_t read(uint8_t *p, size_t n) {
        ssize_t k = ssl_ ? SSL_read(ssl_, p, static_cast<int>(n)) : ::recv(fd_, p, n, 0);
        if (k > 0) return k;
        bool again = ssl_ ? SSL_get_error(ssl_, static_cast<int>(k)) == SSL_ERROR_WANT_READ
                          : k < 0 && (errno == EAGAIN || errno == EINTR);
        return again ? 0 : -1;
    }
    bool writeAll(const uint8_t *p, size_t n) {
        while (n > 0) {
            ssize_t k = ssl_ ? SSL_write(ssl_, p, static_cast<int>(n)) : ::send(fd_, p, n, MSG_NOSIGNAL);
            if (k <= 0) {
                if (!(ssl_ ? SSL_get_error(ssl_, static_cast<int>(k)) == SSL_ERROR_WANT_WRITE : errno == EAGAIN))
                    return false;
                wait(POLLOUT, 100);
                continue;
            }
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    bool buffered() const { return ssl_ && SSL_has_pending(ssl_); }
    bool wait(short events, int ms) {
        pollfd p{fd_, events, 0};
        return ::poll(&p, 1, ms) > 0;
    }
    // Polls without sleeping until untilNs, then sleeps until the socket is readable.
    void waitReadable(int64_t untilNs) {
        while (mbb::nowNs() < untilNs)
            if (wait(POLLIN, 0)) return;
        wait(POLLIN, -1);
    }

private:
    int fd_;
    SSL *ssl_;
};

void serve(int fd, SSL_CTX *ctx, int64_t busyNs) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Link link(fd, ctx);
    if (!link.open()) return;
    static thread_local uint8_t in[kBuf], out[kBuf * 2];
    size_t have = 0;
    int64_t pollUntil = 0;  // no polling before the first request
    for (;;) {
        if (!link.buffered()) link.waitReadable(pollUntil);
        ssize_t n = link.read(in + have, kBuf - have);
        if (n < 0) return;
        if (n == 0) continue;
        have += static_cast<size_t>(n);
        // Every whole request is answered before the next read: the input keeps room.
        for (ssize_t len; (len = mbb::echoAnswers(in, have, out, sizeof out)) != 0;)
            if (len < 0 || !link.writeAll(out, static_cast<size_t>(len))) return;
        pollUntil = mbb::nowNs() + busyNs;
    }
}

}  // namespace

int main(int argc, char **argv) {
    mbb::Args a(argc, argv);
    const int64_t busyNs = a.num("--busy-poll-us", 0) * 1000;
    SSL_CTX *ctx = a.flag("--tls") ? serverCtx(a) : nullptr;
    signal(SIGPIPE, SIG_IGN);
    int port = 0;
    int lfd = mbb::listenAny("mbtlsecho", port);
    mbb::announcePort(port);
    // Runs until it is stopped: the connections' threads end with the process.
    for (;;) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            std::thread(serve, fd, ctx, busyNs).detach();
        else if (errno != EINTR && errno != ECONNABORTED)
            std::this_thread::yield();
    }
}
