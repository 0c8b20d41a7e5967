#include "config/secretfile.hpp"

#include <cstdio>

namespace gw {

std::string secretModeProblem(const struct stat &st) {
    if (!(st.st_mode & (S_IRWXG | S_IRWXO))) return "";
    // A file of root's that only its group may read is how a system hands a
    // key to a service's group (0640 root:ssl-cert): nobody else can change it.
    if (st.st_uid == 0 && !(st.st_mode & ((S_IRWXG & ~S_IRGRP) | S_IRWXO))) return "";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("mode ") + mode +
           " lets others read or change it; expected 0600 or 0400 (chmod 600), or 0640 owned by root";
}

std::string secretFileProblem(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "";
    return secretModeProblem(st);
}

}  // namespace gw
