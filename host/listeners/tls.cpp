// OpenSSL through tables of its functions, typed from its headers and
// filled when the first context is made. Macros of the API are called as
// the control functions they expand to.
#include "listeners/tls.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/dynlib.hpp"
#include "config/secretfile.hpp"

namespace gw {
namespace {

// clang-format off
#define MBGW_SSL_CALLS(X) \
    X(TLS_server_method) X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_CTX_ctrl) X(SSL_CTX_set_options) \
    X(SSL_CTX_use_certificate_chain_file) X(SSL_CTX_use_PrivateKey_file) X(SSL_CTX_check_private_key) \
    X(SSL_CTX_load_verify_locations) X(SSL_CTX_set_verify) X(SSL_CTX_set_default_passwd_cb) \
    X(SSL_CTX_set_client_CA_list) X(SSL_load_client_CA_file) X(SSL_CTX_set_num_tickets) \
    X(SSL_new) X(SSL_free) X(SSL_set_fd) X(SSL_set_accept_state) X(SSL_do_handshake) X(SSL_read) \
    X(SSL_write) X(SSL_get_error) X(SSL_has_pending) X(SSL_get_verify_result) X(SSL_get1_peer_certificate)
#define MBGW_CRYPTO_CALLS(X) \
    X(ERR_get_error) X(ERR_peek_error) X(ERR_clear_error) X(ERR_error_string_n) X(X509_verify_cert_error_string) \
    X(ERR_reason_error_string) \
    X(X509_free) X(X509_get_ext_by_OBJ) X(X509_get_ext) X(X509_EXTENSION_get_data) X(OBJ_txt2obj) \
    X(ASN1_OBJECT_free) X(d2i_ASN1_UTF8STRING) X(i2d_ASN1_UTF8STRING) X(ASN1_UTF8STRING_free) X(ASN1_STRING_to_UTF8) \
    X(CRYPTO_free) X(X509_get_subject_name) X(X509_NAME_oneline) X(ASN1_STRING_get0_data) X(ASN1_STRING_length)
// clang-format on

struct OpenSslApi {
#define X(name) decltype(&::name) name = nullptr;
    MBGW_SSL_CALLS(X)
    MBGW_CRYPTO_CALLS(X)
#undef X
};
OpenSslApi api;

bool loadOpenSsl(std::string &err) {
    static std::mutex mu;
    static DynLib crypto(MBGATEWAY_CRYPTO_SONAME), ssl(MBGATEWAY_SSL_SONAME);
    std::lock_guard<std::mutex> hold(mu);
    return crypto.load(
               [](DynLib &l) {
#define X(name) l.bind(api.name, #name);
                   MBGW_CRYPTO_CALLS(X)
#undef X
               },
               err) &&
           ssl.load(
               [](DynLib &l) {
#define X(name) l.bind(api.name, #name);
                   MBGW_SSL_CALLS(X)
#undef X
               },
               err);
}

// OpenSSL's reasons queued by the last call, oldest first; never key material.
std::string errors() {
    std::string out;
    for (int k = 0; k < 4; ++k) {
        unsigned long e = api.ERR_get_error();
        if (!e) break;
        char text[256];
        api.ERR_error_string_n(e, text, sizeof text);
        if (!out.empty()) out += "; ";
        out += text;
    }
    while (api.ERR_get_error()) {}
    return out.empty() ? "no reason given" : out;
}

// A refused handshake in words an operator can act on, with OpenSSL's own
// short reason after them for a search; by the certificate check's result
// first, then by the reason of the first error queued.
struct Words {
    long code;
    const char *text;
};

constexpr Words kCertificateWords[] = {
    {X509_V_ERR_CERT_HAS_EXPIRED, "expired: the client's certificate is no longer valid"},
    {X509_V_ERR_CERT_NOT_YET_VALID, "not yet valid: the client's certificate starts later (are both clocks right?)"},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
     "another CA: the client's certificate is not signed by the CA of CA File"},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, "another CA: the client's certificate is not signed by the CA of CA File"},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE,
     "another CA: the client's certificate is not signed by the CA of CA File"},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
     "another CA: the client's certificate is self-signed, not signed by the CA of CA File"},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
     "another CA: the client's certificate chains to a CA other than the one of CA File"},
    {X509_V_ERR_CERT_SIGNATURE_FAILURE, "another CA: the signature on the client's certificate does not verify"},
    {X509_V_ERR_INVALID_PURPOSE, "not a client certificate: its extended key usage does not allow clientAuth"},
};

constexpr Words kHandshakeWords[] = {
    {SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE,
     "no certificate: the client sent none, and every client needs one signed by the CA of CA File"},
    {SSL_R_WRONG_VERSION_NUMBER, "not TLS: the client's first bytes are not a TLS handshake"},
    {SSL_R_PACKET_LENGTH_TOO_LONG, "not TLS: the client's first bytes are not a TLS handshake"},
    {SSL_R_UNEXPECTED_RECORD, "not TLS: the client's first bytes are not a TLS handshake"},
    {SSL_R_HTTP_REQUEST, "not TLS: the client sent a plain HTTP request"},
    {SSL_R_HTTPS_PROXY_REQUEST, "not TLS: the client sent a plain HTTP proxy request"},
    {SSL_R_UNSUPPORTED_PROTOCOL,
     "an old TLS version: the client offers TLS 1.1 or older; the gateway takes 1.2 and 1.3"},
    {SSL_R_NO_SHARED_CIPHER, "no common cipher: the client offers none that the gateway takes"},
    {SSL_R_TLSV1_ALERT_UNKNOWN_CA,
     "the client refused the gateway's certificate: it does not know the CA that signed it"},
    {SSL_R_SSLV3_ALERT_BAD_CERTIFICATE,
     "the client refused the gateway's certificate (its CA, or the name or address the client connected to)"},
    {SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN,
     "the client refused the gateway's certificate (its CA, or the name or address the client connected to)"},
    {SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED, "the client refused the gateway's certificate: it has expired"},
};

const char *wordsFor(std::span<const Words> table, long code) {
    for (const Words &w : table)
        if (w.code == code) return w.text;
    return nullptr;
}

// A Modbus TCP request's header: any transaction id, protocol 0, a length
// a request can have. TLS begins with 0x16 (a handshake record).
bool looksLikeModbus(const uint8_t *b, size_t n) {
    if (n < 7 || b[0] == 0x16 || b[2] != 0 || b[3] != 0) return false;
    const unsigned len = (b[4] << 8) | b[5];
    return len >= 2 && len <= 254;
}

// OpenSSL wants the thread's error queue empty before each TLS call; clearing
// walks every slot of the queue even when it is empty, a look at its top
// does not, and an I/O call per request makes the difference show.
void clearErrors() {
    if (api.ERR_peek_error()) api.ERR_clear_error();
}

// A file the context needs, checked first for a reason a user can act on.
bool readable(const char *key, const std::string &path, std::string &err) {
    if (path.empty()) return err = std::string(key) + " is not set", false;
    if (::access(path.c_str(), R_OK) != 0)
        return err = std::string(key) + " " + path + ": " + std::strerror(errno), false;
    return true;
}

// A key file with a passphrase would ask on the terminal: refused instead.
int noPassphrase(char *, int, int, void *) { return -1; }

SSL_CTX *ctxOf(const std::shared_ptr<const TlsContext> &c) { return static_cast<SSL_CTX *>(c->native()); }
SSL *sslOf(void *p) { return static_cast<SSL *>(p); }

// The parser takes BER too (long-form lengths, constructed strings), and a
// role must have one encoding only: what it read, encoded again, must be the
// bytes it was given.
bool isDer(ASN1_UTF8STRING *s, const unsigned char *der, long len) {
    unsigned char *again = nullptr;
    const int n = api.i2d_ASN1_UTF8STRING(s, &again);
    const bool same = n == len && again && std::memcmp(again, der, static_cast<size_t>(n)) == 0;
    if (again) api.CRYPTO_free(again, __FILE__, __LINE__);
    return same;
}

}  // namespace

bool tlsBuilt() { return true; }

TlsContext::~TlsContext() {
    if (ctx_) api.SSL_CTX_free(static_cast<SSL_CTX *>(ctx_));
}

std::shared_ptr<const TlsContext> TlsContext::make(const TlsFiles &f, std::string &err) {
    if (!readable("Certificate File", f.certFile, err) || !readable("Key File", f.keyFile, err) ||
        !readable("CA File", f.caFile, err) || !loadOpenSsl(err))
        return nullptr;
    api.ERR_clear_error();
    std::shared_ptr<TlsContext> made(new TlsContext);
    SSL_CTX *ctx = api.SSL_CTX_new(api.TLS_server_method());
    if (!ctx) return err = "cannot make a TLS context: " + errors(), nullptr;
    made->ctx_ = ctx;
    api.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    // Partial writes: the worker sends what the socket takes and retries the rest.
    api.SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
    // Every connection proves its certificate anew: no resumption.
    api.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
    api.SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    // Whole records in one recv: a request costs one read, not a header's and a body's.
    api.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
    api.SSL_CTX_set_num_tickets(ctx, 0);
    api.SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
    // The key first: a certificate that does not match it then leaves the
    // context without a key, which the check below names.
    if (api.SSL_CTX_use_PrivateKey_file(ctx, f.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        return err = "Key File " + f.keyFile + ": not an unencrypted PEM private key (" + errors() + ")", nullptr;
    if (std::string why = secretFileProblem(f.keyFile); !why.empty())
        return err = "Key File " + f.keyFile + ": " + why, nullptr;
    if (api.SSL_CTX_use_certificate_chain_file(ctx, f.certFile.c_str()) != 1)
        return err = "Certificate File " + f.certFile + ": " + errors(), nullptr;
    if (api.SSL_CTX_check_private_key(ctx) != 1)
        return err = "Key File " + f.keyFile + " does not match Certificate File " + f.certFile, nullptr;
    if (api.SSL_CTX_load_verify_locations(ctx, f.caFile.c_str(), nullptr) != 1)
        return err = "CA File " + f.caFile + ": " + errors(), nullptr;
    if (STACK_OF(X509_NAME) *names = api.SSL_load_client_CA_file(f.caFile.c_str()))
        api.SSL_CTX_set_client_CA_list(ctx, names);
    api.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    api.ERR_clear_error();
    return made;
}

std::string tlsPairProblem(const std::string &certFile, const std::string &keyFile) {
    std::string why;
    if (!loadOpenSsl(why)) return {};  // the server's own TLS library still refuses a bad pair at start
    api.ERR_clear_error();
    SSL_CTX *ctx = api.SSL_CTX_new(api.TLS_server_method());
    if (!ctx) return {};
    api.SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
    if (api.SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        why = "\"TLS Key File\": " + keyFile + ": not an unencrypted PEM private key (" + errors() + ")";
    else if (api.SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
        why = "\"TLS Cert File\": " + certFile + ": not a PEM certificate (" + errors() + ")";
    else if (api.SSL_CTX_check_private_key(ctx) != 1)
        why = "\"TLS Key File\" " + keyFile + " is not the key of \"TLS Cert File\" " + certFile;
    api.ERR_clear_error();
    api.SSL_CTX_free(ctx);
    return why;
}

bool TlsConn::begin(std::shared_ptr<const TlsContext> ctx, int fd, std::string &err) {
    end();
    api.ERR_clear_error();
    SSL *s = api.SSL_new(ctxOf(ctx));
    if (!s || api.SSL_set_fd(s, fd) != 1) {
        if (s) api.SSL_free(s);
        err = "cannot begin TLS: " + errors();
        return false;
    }
    api.SSL_set_accept_state(s);
    ssl_ = s;
    fd_ = fd;
    firstLen_ = 0;
    ctx_ = std::move(ctx);
    wants_ = POLLIN;
    return true;
}

// Without a shutdown alert: a close_notify could block on a full socket,
// and the peer learns of the end from the closed connection.
void TlsConn::end() {
    if (ssl_) api.SSL_free(sslOf(ssl_));
    ssl_ = nullptr;
    fd_ = -1;
    firstLen_ = 0;
    ctx_.reset();
    established_ = false;
    wants_ = 0;
    reason_.clear();
    note_.clear();
    subject_.clear();
    role_.reset();
}

ssize_t TlsConn::failed(int rc) {
    switch (api.SSL_get_error(sslOf(ssl_), rc)) {
    case SSL_ERROR_WANT_READ:
        wants_ = POLLIN;
        return kAgain;
    case SSL_ERROR_WANT_WRITE:
        wants_ = POLLOUT;
        return kAgain;
    case SSL_ERROR_ZERO_RETURN:
        reason_ = "the peer closed the connection";
        return kClosed;
    case SSL_ERROR_SYSCALL: {
        const int e = errno;
        api.ERR_clear_error();
        if (e) return reason_ = std::strerror(e), kFailed;
        reason_ = "the peer closed the connection";
        return kClosed;
    }
    default: {
        const unsigned long e = api.ERR_peek_error();
        const std::string queued = errors();
        const long v = api.SSL_get_verify_result(sslOf(ssl_));
        const char *own = e ? api.ERR_reason_error_string(e) : nullptr;
        const char *said = v != X509_V_OK ? api.X509_verify_cert_error_string(v) : own;
        const char *words = v != X509_V_OK ? wordsFor(kCertificateWords, v)
                            : e            ? wordsFor(kHandshakeWords, ERR_GET_REASON(e))
                                           : nullptr;
        if (e && ERR_GET_REASON(e) == SSL_R_WRONG_VERSION_NUMBER && looksLikeModbus(first_, firstLen_))
            words = "plain Modbus TCP on the TLS port: the client sent a Modbus request without TLS";
        if (words)
            reason_ = std::string(words) + (said ? std::string(" (") + said + ")" : "");
        else if (v != X509_V_OK)
            reason_ = std::string("certificate refused: ") + said;
        else
            reason_ = (established_ ? "TLS error: " : "TLS handshake failed: ") + (own ? std::string(own) : queued);
        return kFailed;
    }
    }
}

ssize_t TlsConn::handshake() {
    if (firstLen_ < sizeof first_) {
        const ssize_t n = ::recv(fd_, first_, sizeof first_, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) firstLen_ = static_cast<size_t>(n);
    }
    clearErrors();
    errno = 0;
    int rc = api.SSL_do_handshake(sslOf(ssl_));
    if (rc != 1) {
        ssize_t r = failed(rc);
        return r == kClosed ? kFailed : r;
    }
    established_ = true;
    wants_ = 0;
    readPeer();
    return 1;
}

ssize_t TlsConn::read(std::span<uint8_t> into) {
    clearErrors();
    errno = 0;
    int rc = api.SSL_read(sslOf(ssl_), into.data(), static_cast<int>(std::min<size_t>(into.size(), INT32_MAX)));
    if (rc > 0) return wants_ = 0, rc;
    return failed(rc);
}

ssize_t TlsConn::write(std::span<const uint8_t> from) {
    clearErrors();
    errno = 0;
    int rc = api.SSL_write(sslOf(ssl_), from.data(), static_cast<int>(std::min<size_t>(from.size(), INT32_MAX)));
    if (rc > 0) return wants_ = 0, rc;
    return failed(rc);
}

bool TlsConn::buffered() const { return ssl_ && api.SSL_has_pending(sslOf(ssl_)) == 1; }

// The role: one extension holding one DER UTF8String, read within its own
// length; anything else is no role, with a note for the log.
void TlsConn::readPeer() {
    X509 *cert = api.SSL_get1_peer_certificate(sslOf(ssl_));
    if (!cert) return void(note_ = "no certificate");
    char name[256];
    if (api.X509_NAME_oneline(api.X509_get_subject_name(cert), name, sizeof name)) subject_ = name;
    ASN1_OBJECT *oid = api.OBJ_txt2obj(kRoleOid, 1);
    int at = oid ? api.X509_get_ext_by_OBJ(cert, oid, -1) : -1;
    if (at < 0) {
        note_ = "no role: the certificate carries no role extension (" + std::string(kRoleOid) +
                "), so it has the rights of Default Role";
    } else if (api.X509_get_ext_by_OBJ(cert, oid, at) >= 0) {
        note_ = "malformed role: the extension appears more than once";
    } else {
        const ASN1_OCTET_STRING *der = api.X509_EXTENSION_get_data(api.X509_get_ext(cert, at));
        const unsigned char *p = api.ASN1_STRING_get0_data(der);
        const long len = api.ASN1_STRING_length(der);
        const unsigned char *end = p + len;
        const unsigned char *begin = p;
        ASN1_UTF8STRING *s = api.d2i_ASN1_UTF8STRING(nullptr, &p, len);
        unsigned char *text = nullptr;
        int n = s && p == end ? api.ASN1_STRING_to_UTF8(&text, s) : -1;
        if (n < 1 || static_cast<size_t>(n) > kMaxRoleLength)
            note_ = "malformed role: not a UTF8String of 1 to " + std::to_string(kMaxRoleLength) + " bytes";
        else if (!isDer(s, begin, len))
            note_ = "malformed role: not in DER (one primitive UTF8String, its length in the shortest form)";
        else if (std::any_of(text, text + n, [](unsigned char ch) { return ch < 0x20 || ch == 0x7F; }))
            note_ = "malformed role: it holds a control character";  // the role goes to the log as it is
        else
            role_.emplace(reinterpret_cast<const char *>(text), static_cast<size_t>(n));
        if (text) api.CRYPTO_free(text, __FILE__, __LINE__);
        if (s) api.ASN1_UTF8STRING_free(s);
        api.ERR_clear_error();
    }
    if (oid) api.ASN1_OBJECT_free(oid);
    api.X509_free(cert);
}

}  // namespace gw
