/*
 * Loads a bearer token from a file and tests Authorization values against it. readTokenFile checks
 * the opened file's type and mode before reading it, then checks the text, and hands the token
 * over only when all of that passed. bearerMatches takes the scheme off a header value and leaves
 * the comparison to sameText. Nothing is kept here between calls: the caller holds the token.
 */
#include "httpauth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cfgtext.hpp"

namespace gw {

namespace {

bool sameText(std::string_view a, std::string_view b) {
    // Every byte of the given text is looked at whatever the first
    // difference, and the length is compared last.
    unsigned char diff = 0;
    size_t n = a.size();
    // Past the end of b the byte is compared with 0, so a trailing NUL in a would leave diff at 0;
    // the length check below catches that, as it does "abc" against "abcd".
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    volatile unsigned char result = diff;
    return result == 0 && a.size() == b.size();
}

}  // namespace

bool readTokenFile(const std::string &path, std::string &token, std::string &err) {
    // O_NONBLOCK keeps a FIFO at this path from blocking the open, and O_NOFOLLOW makes a symbolic
    // link as the last component fail here.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        err = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // fstat on the descriptor, not stat on the path, so the file checked is the file read even if
    // the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        err = path + ": not a regular file";
        return false;
    }
    // Mode 0640, for example, leaves 0040 after the mask and is refused.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        ::close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        err = path + ": mode " + mode + " lets others read or change the token; expected 0600 or 0400 (chmod 600)";
        return false;
    }
    // Two bytes over the limit leave room for "\r\n" after a token of full length, and let an
    // overlong first line show itself: 4097 bytes still fit and fail the size check.
    char buf[kMaxTokenBytes + 2];
    size_t have = 0;
    for (;;) {
        ssize_t r = ::read(fd, buf + have, sizeof buf - have);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        have += static_cast<size_t>(r);
        if (have == sizeof buf) break;
    }
    ::close(fd);
    std::string_view text(buf, have);
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.empty()) {
        err = path + ": the file holds no token on its first line";
        return false;
    }
    if (text.size() > kMaxTokenBytes) {
        err = path + ": the token is longer than " + std::to_string(kMaxTokenBytes) + " bytes";
        return false;
    }
    // Unsigned, so that bytes from 0x80 up compare above the blank and pass.
    for (unsigned char c : text)
        if (c <= ' ' || c == 0x7F) {
            err = path + ": the token holds a blank or a control character";
            return false;
        }
    token.assign(text);
    return true;
}

bool bearerMatches(std::string_view header, std::string_view token) {
    constexpr std::string_view scheme = "Bearer ";
    // An empty token matches nothing; otherwise a bare "Bearer " would equal it.
    if (token.empty() || header.size() < scheme.size() || !equalsNoCase(header.substr(0, scheme.size()), scheme))
        return false;
    std::string_view given = trim(header.substr(scheme.size()));
    return sameText(given, token);
}

}  // namespace gw
