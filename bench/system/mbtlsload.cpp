// Load client for the TLS listener, and for the plain one with the same
// framing code, so that the two differ by the TLS records alone: one
// connection per thread, FC3 x10 requests in turn, one JSON line of
// transactions per second. Connections and handshakes are made before the
// measured window opens.
//
//   mbtlsload tcp --port P --conns N --seconds S [--tls --cert C --key K]
//   mbtlsload handshakes --port P --seconds S --cert C --key K
//               full handshakes (connect, handshake, one request, close) per second
//   mbtlsload hold --port P --conns N --cert C --key K
//               N connections with one request each, "ready", then held until stdin closes
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "common.hpp"

namespace {

struct Conn {
    int fd = -1;
    SSL *ssl = nullptr;

    ~Conn() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
    bool sendAll(const uint8_t *p, size_t n) {
        while (n > 0) {
            ssize_t k = ssl ? SSL_write(ssl, p, static_cast<int>(n)) : ::send(fd, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    bool recvAll(uint8_t *p, size_t n) {
        while (n > 0) {
            ssize_t k = ssl ? SSL_read(ssl, p, static_cast<int>(n)) : ::recv(fd, p, n, 0);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    // One FC3 read of 10 registers from 0, unit 1.
    bool transact(uint16_t tid) {
        const uint8_t req[12] = {uint8_t(tid >> 8), uint8_t(tid), 0, 0, 0, 6, 1, 3, 0, 0, 0, 10};
        uint8_t resp[9 + 20];
        return sendAll(req, sizeof req) && recvAll(resp, sizeof resp) && resp[0] == req[0] && resp[1] == req[1] &&
               resp[7] == 3 && resp[8] == 20;
    }
};

SSL_CTX *clientCtx(const char *cert, const char *key) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || SSL_CTX_use_certificate_file(ctx, cert, SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        std::exit(2);
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_read_ahead(ctx, 1);
    return ctx;
}

std::unique_ptr<Conn> connect(int port, SSL_CTX *ctx) {
    auto c = std::make_unique<Conn>();
    c->fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (c->fd < 0 || ::connect(c->fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return nullptr;
    int one = 1;
    ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!ctx) return c;
    c->ssl = SSL_new(ctx);
    SSL_set_fd(c->ssl, c->fd);
    // Under TLS 1.3 the server's verdict on the certificate comes with the
    // first read: one request proves the connection.
    if (SSL_connect(c->ssl) != 1 || !c->transact(0)) return nullptr;
    return c;
}

int runTcp(const mbb::Args &args, SSL_CTX *ctx) {
    const int port = static_cast<int>(args.num("--port", 0));
    const int n = static_cast<int>(args.num("--conns", 1));
    const double seconds = args.real("--seconds", 1.0);
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < n; ++i) {
        conns.push_back(connect(port, ctx));
        if (!conns.back()) return std::fprintf(stderr, "mbtlsload: connection %d failed\n", i), 2;
    }
    std::vector<mbb::Histogram> hist(static_cast<size_t>(n));
    std::atomic<uint64_t> errors{0};
    std::atomic<bool> go{false};
    int64_t end = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            uint16_t tid = 1;
            for (int64_t t = mbb::nowNs(); t < end; t = mbb::nowNs()) {
                if (!conns[i]->transact(tid++)) {
                    ++errors;
                    return;
                }
                hist[i].add(mbb::nowNs() - t);
            }
        });
    const int64_t start = mbb::nowNs();
    end = start + static_cast<int64_t>(seconds * 1e9);
    go.store(true);
    for (auto &t : threads) t.join();
    mbb::Histogram all;
    for (auto &h : hist) all.merge(h);
    mbb::printResult(ctx ? "tls" : "tcp", static_cast<double>(mbb::nowNs() - start) / 1e9, errors.load(), all);
    return 0;
}

int runHandshakes(const mbb::Args &args, SSL_CTX *ctx) {
    const int port = static_cast<int>(args.num("--port", 0));
    const double seconds = args.real("--seconds", 1.0);
    mbb::Histogram h;
    uint64_t errors = 0;
    const int64_t start = mbb::nowNs(), end = start + static_cast<int64_t>(seconds * 1e9);
    for (int64_t t = start; t < end; t = mbb::nowNs()) {
        if (!connect(port, ctx)) ++errors;
        h.add(mbb::nowNs() - t);
    }
    mbb::printResult("handshakes", static_cast<double>(mbb::nowNs() - start) / 1e9, errors, h);
    return 0;
}

int runHold(const mbb::Args &args, SSL_CTX *ctx) {
    const int port = static_cast<int>(args.num("--port", 0));
    const int n = static_cast<int>(args.num("--conns", 16));
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < n; ++i) {
        conns.push_back(connect(port, ctx));
        if (!conns.back()) return std::fprintf(stderr, "mbtlsload: connection %d failed\n", i), 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {}
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: mbtlsload tcp|handshakes|hold --port P ...\n");
        return 2;
    }
    mbb::Args args(argc, argv);
    const std::string mode = argv[1];
    const bool tls = mode != "tcp" || args.flag("--tls");
    SSL_CTX *ctx = tls ? clientCtx(args.get("--cert", ""), args.get("--key", "")) : nullptr;
    if (mode == "tcp") return runTcp(args, ctx);
    if (mode == "handshakes") return runHandshakes(args, ctx);
    if (mode == "hold") return runHold(args, ctx);
    std::fprintf(stderr, "mbtlsload: unknown mode %s\n", mode.c_str());
    return 2;
}
