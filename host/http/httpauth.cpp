/*
 * Loads the secrets the HTTP server starts with and checks a request's token against the loaded
 * one. Both loaders open the file first and then judge the opened descriptor, so what is checked
 * is also what is read. Refusals come back as false with a reason in err: the file readers put the
 * path in front, and readToken and readTlsFiles add the settings key before that. An empty token
 * is a valid result of readToken and means none is configured; bearerMatches relies on this and
 * refuses every header in that case. No state is kept here, so the caller holds the texts.
 */
#include "http/httpauth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/cfgtext.hpp"
#include "config/secretfile.hpp"

namespace gw {

namespace {

// Collects the differences of all byte pairs in diff instead of stopping at the first one. With a
// "abc" and b "abd" the last pair gives 0x63 ^ 0x64 = 0x07, so diff ends nonzero. With a "ab" and
// b "abc" diff stays 0, and only the length comparison refuses it.
bool sameText(std::string_view a, std::string_view b) {
    // Every byte of the given text is looked at whatever the first
    // difference, and the length is compared last.
    unsigned char diff = 0;
    size_t n = a.size();
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    // Going through a volatile makes the compiler really store and reload the collected value
    // before it is tested.
    volatile unsigned char result = diff;
    return result == 0 && a.size() == b.size();
}

}  // namespace

// Works in three stages: open and check the file, read a bounded amount, then cut out and check
// the first line. The token is assigned only after the last check, so on a refusal the caller's
// string keeps what it held; readToken clears it beforehand for that reason.
bool readTokenFile(const std::string &path, std::string &token, std::string &err) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. O_NONBLOCK
    // keeps the open from waiting for a writer when the path is a FIFO, which the regular file
    // check then turns away. O_CLOEXEC keeps the descriptor out of programs started by exec.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        err = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // fstat asks about the open descriptor, so a rename of the path after the open cannot swap in
    // another file between check and read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        err = path + ": not a regular file";
        return false;
    }
    // An empty string means no objection; otherwise the text is the reason shown to the user.
    if (std::string why = secretModeProblem(st); !why.empty()) {
        ::close(fd);
        err = path + ": " + why;
        return false;
    }
    // The two extra bytes leave room for "\r\n" after a token of the full 4096 bytes. They also
    // make a longer one visible: a first line of 5000 bytes fills all 4098, finds no line break
    // and fails the length check below, instead of being cut to a size that passes.
    char buf[kMaxTokenBytes + 2];
    size_t have = 0;
    for (;;) {
        // A read may return less than asked for, so each one continues at have, and the room left
        // shrinks by the same amount.
        ssize_t r = ::read(fd, buf + have, sizeof buf - have);
        // A signal that interrupts the read before any data came is no failure; the same read is
        // tried again.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        have += static_cast<size_t>(r);
        if (have == sizeof buf) break;
    }
    ::close(fd);
    std::string_view text(buf, have);
    // Without a line break find gives npos, and substr then keeps the whole text, so a last line
    // without an end is accepted. Later lines are ignored.
    text = text.substr(0, text.find('\n'));
    // Files with Windows line ends leave a '\r' before the cut; left in place, it would be refused
    // below as a control character.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Reached by an empty file and also by one whose first line is blank, even if a token follows
    // on the second.
    if (text.empty()) {
        err = path + ": the file holds no token on its first line";
        return false;
    }
    if (text.size() < kMinTokenBytes) {
        err = path + ": the token is " + std::to_string(text.size()) + " characters; at least " +
              std::to_string(kMinTokenBytes) + " are needed (openssl rand -hex 16 makes one)";
        return false;
    }
    if (text.size() > kMaxTokenBytes) {
        err = path + ": the token is longer than " + std::to_string(kMaxTokenBytes) + " bytes";
        return false;
    }
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and fall
    // under c <= ' '. As written, 0x00 to 0x20 and 0x7F are refused, and higher bytes such as
    // those of UTF-8 text pass.
    for (unsigned char c : text)
        if (c <= ' ' || c == 0x7F) {
            err = path + ": the token holds a blank or a control character";
            return false;
        }
    token.assign(text);
    return true;
}

bool readToken(const HttpSettings &cfg, std::string &token, std::string &err) {
    // Cleared before anything can return, so after a refusal or a switched off server no token
    // from an earlier call remains in the caller's string.
    token.clear();
    // Success with an empty token: a missing setting is not an error, and the file is not touched
    // while HTTP is off.
    if (!cfg.enabled || cfg.tokenFile.empty()) return true;
    if (readTokenFile(cfg.tokenFile, token, err)) return true;
    err = "\"Token File\": " + err;
    return false;
}

namespace {

// 262144 bytes. The bound keeps a wrongly configured path from pulling a huge file into memory.
constexpr size_t kMaxPemBytes = 256 * 1024;

// A whole PEM file (links followed: certificates often sit behind them);
// with secret, refused unless it is the owner's alone, as the opened file
// says, not the name.
bool readPem(const std::string &path, bool secret, std::string &text, std::string &err) {
    // O_NONBLOCK again prevents a wait on a FIFO. O_NOFOLLOW is left out here, so a link is
    // resolved and the checks below apply to its target.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        err = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    std::string why;
    // The first objection wins and stays in why, which steers the rest: a non-empty why skips the
    // read loop, and all paths then meet at the single close. For a secret file the size is not
    // tested here; the read loop enforces the same limit.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (secret)
        why = secretModeProblem(st);
    else if (st.st_size > static_cast<off_t>(kMaxPemBytes))
        why = "larger than 256 KiB";
    text.clear();
    char buf[8192];
    // Ends at the end of the file, on a read error or as soon as a limit is passed, since setting
    // why also stops the loop.
    while (why.empty()) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        // The error text is taken at once, before close can change errno.
        if (r < 0) why = std::strerror(errno);
        if (r <= 0) break;
        text.append(buf, static_cast<size_t>(r));
        // Counts the bytes really read, so a file that grows after fstat is caught too. As the
        // check follows the append, text can pass the limit by at most one buffer, 8192 bytes.
        if (text.size() > kMaxPemBytes) why = "larger than 256 KiB";
    }
    ::close(fd);
    // Looks for the marker anywhere in the text, as PEM files may carry plain text before the
    // first block. An empty file or a binary DER one is refused here; the contents of the blocks
    // are not parsed.
    if (why.empty() && text.find("-----BEGIN ") == std::string::npos) why = "not a PEM file (no -----BEGIN line)";
    if (why.empty()) return true;
    err = path + ": " + why;
    return false;
}

}  // namespace

// The certificate is read before the key, so a bad key file leaves cert already filled; the caller
// must go by the return value, not by whether a string is empty. With HTTP or TLS off, both are
// empty and the result is true.
bool readTlsFiles(const HttpSettings &cfg, std::string &cert, std::string &key, std::string &err) {
    cert.clear();
    key.clear();
    if (!cfg.enabled || !cfg.tls()) return true;
    // Tested before either file is opened, so a half-configured pair gets a message naming both
    // keys instead of a failed open on an empty path.
    if (cfg.certFile.empty() || cfg.keyFile.empty()) {
        err = "HTTPS needs both \"TLS Cert File\" and \"TLS Key File\"";
        return false;
    }
    if (!readPem(cfg.certFile, false, cert, err)) {
        err = "\"TLS Cert File\": " + err;
        return false;
    }
    // Passing true turns on the mode check that the certificate, which is public, does not need.
    if (!readPem(cfg.keyFile, true, key, err)) {
        err = "\"TLS Key File\": " + err;
        return false;
    }
    return true;
}

// Checks the first seven characters against the scheme with its space, then hands the trimmed rest
// to sameText. The request's text goes first, so its length and not the token's sets the number of
// rounds.
bool bearerMatches(std::string_view header, std::string_view token) {
    constexpr std::string_view scheme = "Bearer ";
    // The empty token must be refused here: sameText finds two empty texts equal, so a bare
    // "Bearer " would otherwise match when no token is configured.
    if (token.empty() || header.size() < scheme.size() || !equalsNoCase(header.substr(0, scheme.size()), scheme))
        return false;
    std::string_view given = trim(header.substr(scheme.size()));
    return sameText(given, token);
}

}  // namespace gw
