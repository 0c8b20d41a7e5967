// Built without MBGATEWAY_TLS: no context can be made, so no connection is
// ever anything but plain.
#include "listeners/tls.hpp"

namespace gw {

bool tlsBuilt() { return false; }

std::string tlsPairProblem(const std::string &, const std::string &) { return {}; }

TlsContext::~TlsContext() = default;

std::shared_ptr<const TlsContext> TlsContext::make(const TlsFiles &, std::string &err) {
    err = "this mbgateway is built without TLS (MBGATEWAY_TLS OFF)";
    return nullptr;
}

bool TlsConn::begin(std::shared_ptr<const TlsContext>, int, std::string &err) {
    err = "this mbgateway is built without TLS (MBGATEWAY_TLS OFF)";
    return false;
}
void TlsConn::end() {}
ssize_t TlsConn::handshake() { return kFailed; }
ssize_t TlsConn::read(std::span<uint8_t>) { return kFailed; }
ssize_t TlsConn::write(std::span<const uint8_t>) { return kFailed; }
bool TlsConn::buffered() const { return false; }

}  // namespace gw
