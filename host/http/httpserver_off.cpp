// A build without HTTP: a configuration that enables it is refused at start.
#include "http/httpserver.hpp"

namespace gw {

// The header's unique_ptr to State needs a complete type where the destructor below is compiled,
// so an empty definition has to stand here.
struct HttpServer::State {};

HttpServer::HttpServer() = default;
HttpServer::~HttpServer() = default;

bool HttpServer::open(const HttpSettings &, const HttpSource &, std::string &err) {
    err = "[HTTP SERVER] is enabled, but this mbgateway was built without HTTP (MBGATEWAY_HTTP=OFF)";
    return false;
}
void HttpServer::close() {}
bool HttpServer::isOpen() const { return false; }
size_t HttpServer::addPollFds(pollfd *, size_t, const LoopRound &) { return 0; }
unsigned HttpServer::onPoll(const pollfd *, size_t, const LoopRound &) { return kLoopNothing; }
// INT64_MAX stands for no deadline; with no descriptor added either, this source never asks to be
// run.
int64_t HttpServer::nextDeadlineUs(int64_t) const { return INT64_MAX; }
void HttpServer::reloaded(const ReloadResult &) {}
bool HttpServer::replaceToken(const std::string &) { return false; }

}  // namespace gw
