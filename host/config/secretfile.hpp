// Files that hold a secret (the HTTP token, the TLS listener's private key)
// are the owner's alone: another account on the machine that could read one
// would hold the secret, one that could write it could put its own in.
#pragma once

#include <sys/stat.h>

#include <string>

namespace gw {

// "" when the mode gives group and others nothing, or the file is root's and
// its group may only read it; otherwise the reason,
// with the mode and the command that fixes it.
std::string secretModeProblem(const struct stat &st);

// The same for the file at path, as a reader that opens it by name finds it
// (links followed); "" also when it cannot be looked at, which the reader
// then reports in its own words.
std::string secretFileProblem(const std::string &path);

}  // namespace gw
