// The files a TLS listener is made from, as the configuration names them.
#pragma once

#include <string>

namespace gw {

struct TlsFiles {
    std::string certFile, keyFile, caFile;
};

}  // namespace gw
