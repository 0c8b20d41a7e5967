// The HTTPS files as the server takes them: read by the key's rules, then
// proven a certificate and its key by the TLS library the listener uses, so
// that --check refuses a mismatched pair as the start does.
#include "http/httpauth.hpp"
#include "http/httpserver.hpp"
#include "listeners/tls.hpp"

namespace gw {

bool readHttpsFiles(const HttpSettings &cfg, std::string &cert, std::string &key, std::string &err) {
    if (!readTlsFiles(cfg, cert, key, err)) return false;
    if (!cfg.enabled || !cfg.tls()) return true;
    err = tlsPairProblem(cfg.certFile, cfg.keyFile);
    return err.empty();
}

}  // namespace gw
