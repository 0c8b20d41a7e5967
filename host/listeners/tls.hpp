// The TLS side of the secure Modbus listener: a server context made from
// the configured certificate, key and client CA, and one connection's
// non-blocking handshake, reads and writes on a socket the TCP worker owns.
// libssl and libcrypto are opened when the first context is made (a gateway
// without the TLS listener maps neither). No key material is ever part of
// a message.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "config/tlsfiles.hpp"

namespace gw {

// The role of a client certificate: the UTF-8 string of this extension.
constexpr const char *kRoleOid = "1.3.6.1.4.1.50316.802.1";
constexpr size_t kMaxRoleLength = 128;  // bytes; a longer value is malformed

// A server context: TLS 1.2 and 1.3, a client certificate required and
// verified against the CA file. Immutable once made; a reload makes a new
// one and connections keep the one they began with.
class TlsContext {
public:
    ~TlsContext();
    TlsContext(const TlsContext &) = delete;
    TlsContext &operator=(const TlsContext &) = delete;

    // Null with one line in err naming the file and the reason.
    static std::shared_ptr<const TlsContext> make(const TlsFiles &files, std::string &err);
    void *native() const { return ctx_; }

private:
    TlsContext() = default;
    void *ctx_ = nullptr;  // SSL_CTX
};

// True when this build has TLS at all.
bool tlsBuilt();

// Why a PEM certificate and its key cannot serve together (the key not
// the certificate's, either not PEM), or empty: fine, or not checkable here.
std::string tlsPairProblem(const std::string &certFile, const std::string &keyFile);

// One connection. Inactive (plain) until begin().
class TlsConn {
public:
    // What a call came to: bytes moved (> 0), or one of these.
    static constexpr ssize_t kClosed = 0;   // the peer closed
    static constexpr ssize_t kAgain = -1;   // wants(): the events to wait for
    static constexpr ssize_t kFailed = -2;  // reason() says why

    TlsConn() = default;
    ~TlsConn() { end(); }
    TlsConn(const TlsConn &) = delete;
    TlsConn &operator=(const TlsConn &) = delete;

    bool begin(std::shared_ptr<const TlsContext> ctx, int fd, std::string &err);
    void end();
    bool active() const { return ssl_ != nullptr; }
    bool handshaking() const { return ssl_ && !established_; }

    // Goes on with the handshake: 1 done, kAgain, or kFailed.
    ssize_t handshake();
    ssize_t read(std::span<uint8_t> into);
    ssize_t write(std::span<const uint8_t> from);
    // Bytes decrypted and not yet read: poll does not see them.
    bool buffered() const;
    // Poll events the last call that could not go on waits for.
    short wants() const { return wants_; }
    const std::string &reason() const { return reason_; }

    // After the handshake: the certificate's role; nullopt when it has
    // none or it is malformed (note() then says what was wrong).
    const std::optional<std::string> &role() const { return role_; }
    const std::string &note() const { return note_; }
    // The certificate's subject, for the log.
    const std::string &subject() const { return subject_; }

private:
    ssize_t failed(int rc);
    void readPeer();

    void *ssl_ = nullptr;  // SSL
    int fd_ = -1;
    // The client's first bytes, as the handshake finds them: what a client
    // that speaks no TLS sent, for the reason given.
    uint8_t first_[8] = {};
    size_t firstLen_ = 0;
    std::shared_ptr<const TlsContext> ctx_;
    bool established_ = false;
    short wants_ = 0;
    std::string reason_, note_, subject_;
    std::optional<std::string> role_;
};

}  // namespace gw
