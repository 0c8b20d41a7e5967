// The HTTP server's bearer token: read from its file (which must be the
// owner's alone, like a password file) and compared in constant time.
#pragma once

#include <string>
#include <string_view>

#include "config/settings.hpp"

namespace gw {

constexpr size_t kMinTokenBytes = 16;  // a shorter one is refused: too easily guessed
constexpr size_t kMaxTokenBytes = 4096;

// The token: the file's first line without its line break. False with the
// reason in err: unreadable, not a regular file, readable or writable by
// group or others, empty, shorter than kMinTokenBytes or longer than
// kMaxTokenBytes, or holding blanks or control characters.
bool readTokenFile(const std::string &path, std::string &token, std::string &err);

// The token of the HTTP settings as the start, a reload and --check read
// it: "" without a Token File or while HTTP is off. False with the reason,
// which names the key and the file.
bool readToken(const HttpSettings &cfg, std::string &token, std::string &err);

// HTTPS's files as the start and --check read them: the certificate, and
// the key, which must be the owner's alone like the token. False with the
// reason, which names the key and the file.
bool readTlsFiles(const HttpSettings &cfg, std::string &cert, std::string &key, std::string &err);

// True when the Authorization header value is "Bearer <token>". The time
// taken depends on the lengths only, never on where the texts differ.
bool bearerMatches(std::string_view header, std::string_view token);

}  // namespace gw
