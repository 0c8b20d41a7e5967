// Ports whose line is a TCP connection: to a serial converter that passes
// the engine's frames through, or to a Modbus TCP device, for which the
// engine's RTU frames are carried as MBAP frames both ways.
//
// The engine keeps talking RTU: a request's unit, PDU and CRC become a
// header with a fresh transaction id and the unit and PDU; the one answer
// carrying that id comes back as unit, PDU and a CRC made here, so the
// engine's length rules and checks apply unchanged. Any other frame is
// dropped and counted.
#include "vu_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "vu_sys.h"

namespace {

constexpr int kInput = 1024;     // decoded input waiting for the engine
constexpr int kHeader = 6;       // transaction, protocol, length
constexpr int kMaxFollow = 254;  // unit and the longest PDU
constexpr int kRaw = kHeader + kMaxFollow;
constexpr int kReads = 16;  // reads per pump, so that a flood cannot hold the loop

struct Scheme {
    std::string_view prefix;
    int kind;
};
constexpr std::array<Scheme, 3> kSchemes = {{
    {"rtu+tcp://", VU_LINE_RTU_TCP},
    {"ascii+tcp://", VU_LINE_ASCII_TCP},
    {"modbus+tcp://", VU_LINE_MODBUS_TCP},
}};

struct Line {
    int kind = 0;
    bool connected = false;
    bool eof = false;  // the peer closed; what it sent is still taken
    bool awaiting = false;
    bool refused = false;  // the connect failed at once
    uint16_t tid = 0;      // of the request outstanding
    int rawLen = 0;
    int head = 0, tail = 0;  // input holds [head, tail)
    vu_line_counters counters{};
    unsigned char raw[kRaw] = {};
    unsigned char input[kInput] = {};

    int waiting() const { return tail - head; }
    int room() {
        if (head == tail) head = tail = 0;
        return kInput - tail;
    }
};

std::array<Line, VU_SP_MAX_PORTS> g_lines;

Line &lineOf(int port) { return g_lines[static_cast<size_t>(port)]; }

struct Address {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

// "1..65535" and nothing more.
bool parsePort(std::string_view s, uint16_t &port) {
    if (s.empty() || s.size() > 5) return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v < 1 || v > 65535) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

// Letters, digits, '-' and '.', as a host name is written.
bool looksLikeName(std::string_view h) {
    if (h.empty() || h.size() > 253 || h.front() == '-' || h.front() == '.') return false;
    for (char c : h)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return false;
    return true;
}

// A numeric IPv4 address or a bracketed IPv6 one, ':' and the TCP port.
int parseAddress(std::string_view rest, Address &out) {
    char host[INET6_ADDRSTRLEN + 1];
    std::string_view h, p;
    bool v6 = !rest.empty() && rest.front() == '[';
    if (v6) {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) return VU_LINE_EADDR;
        h = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        if (rest.empty() || rest.front() != ':') return VU_LINE_EPORT;
        p = rest.substr(1);
    } else {
        size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos) return VU_LINE_EPORT;
        h = rest.substr(0, colon);
        p = rest.substr(colon + 1);
    }
    if (h.empty() || h.size() >= sizeof host) return VU_LINE_EADDR;
    std::memcpy(host, h.data(), h.size());
    host[h.size()] = '\0';
    uint16_t port = 0;
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&out.addr);
        if (inet_pton(AF_INET6, host, &a->sin6_addr) != 1) return VU_LINE_EADDR;
        if (!parsePort(p, port)) return VU_LINE_EPORT;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        out.len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&out.addr);
        if (inet_pton(AF_INET, host, &a->sin_addr) != 1) {
            if (!looksLikeName(h)) return VU_LINE_EADDR;
            return parsePort(p, port) ? VU_LINE_ENAME : VU_LINE_EPORT;
        }
        if (!parsePort(p, port)) return VU_LINE_EPORT;
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        out.len = sizeof *a;
    }
    return 0;
}

// The kind and, for a well-formed network form, its address.
int parse(const char *device, Address &out) {
    if (!device) return VU_LINE_SERIAL;
    std::string_view d(device);
    for (const Scheme &s : kSchemes)
        if (d.size() >= s.prefix.size() && strncasecmp(device, s.prefix.data(), s.prefix.size()) == 0) {
            int rc = parseAddress(d.substr(s.prefix.size()), out);
            return rc < 0 ? rc : s.kind;
        }
    // A device path never holds "://"; a scheme we do not know must not be
    // taken for one.
    return d.find("://") != std::string_view::npos ? VU_LINE_ESCHEME : VU_LINE_SERIAL;
}

uint16_t be16(const unsigned char *b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

// One MBAP frame at the start of raw, complete: handed on when it is the
// answer awaited, else counted as dropped.
void takeFrame(Line &l, int follow) {
    const unsigned char *f = l.raw;
    const bool ours = l.awaiting && be16(f) == l.tid && be16(f + 2) == 0;
    const int at = l.room() >= follow + 2 ? l.tail : -1;
    if (ours && at >= 0 && at <= kInput - follow - 2) {
        unsigned char *dst = l.input + at;
        std::memcpy(dst, f + kHeader, static_cast<size_t>(follow));
        uint16_t crc = CRC16(dst, follow);
        dst[follow] = static_cast<unsigned char>(crc & 0xFF);
        dst[follow + 1] = static_cast<unsigned char>(crc >> 8);
        l.tail += follow + 2;
        l.awaiting = false;
    } else {
        ++l.counters.dropped;
    }
}

// Every complete frame in raw; false when the stream is not MBAP.
bool decode(Line &l) {
    while (l.rawLen >= kHeader) {
        int follow = be16(l.raw + 4);
        if (follow < 2 || follow > kMaxFollow) return false;
        int whole = kHeader + follow;
        if (l.rawLen < whole) break;
        takeFrame(l, follow);
        std::memmove(l.raw, l.raw + whole, static_cast<size_t>(l.rawLen - whole));
        l.rawLen -= whole;
    }
    return true;
}

void markConnected(Line &l) {
    if (l.connected) return;
    l.connected = true;
    ++l.counters.connects;
}

// Once connected, counted once; false when the connect failed.
bool checkConnected(Line &l, int fd) {
    if (l.connected) return true;
    if (l.refused) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0) return true;  // still connecting
    if (p.revents & (POLLERR | POLLHUP)) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        l.counters.lastError = err ? err : ECONNREFUSED;
        return false;
    }
    if (p.revents & POLLOUT) markConnected(l);
    return true;
}

}  // namespace

namespace vu::net {

int kindOf(const char *device) {
    Address a;
    return parse(device, a);
}

int open(int port, const char *device, int &fd) {
    Address a;
    int kind = parse(device, a);
    if (kind <= 0) return VU_SP_EARG;
    Line &l = lineOf(port);
    l.kind = kind;
    l.connected = l.eof = l.awaiting = l.refused = false;
    l.rawLen = l.head = l.tail = 0;
    fd = ::socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return VU_SP_EOPEN;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&a.addr), a.len) == 0) {
        markConnected(l);
    } else if (errno != EINPROGRESS && errno != EINTR) {
        // Told by the line as a connect refused later would be (POLLHUP,
        // then the port closes itself), not by a failed open.
        l.counters.lastError = errno;
        l.refused = true;
    }
    return VU_SP_OK;
}

void closed(int port) {
    Line &l = lineOf(port);
    if (l.connected)
        ++l.counters.lost;
    else
        ++l.counters.connectFailures;
    l.connected = l.eof = l.awaiting = false;
    l.rawLen = l.head = l.tail = 0;
}

int pump(int port, int fd) {
    Line &l = lineOf(port);
    if (!checkConnected(l, fd)) return VU_SP_EHANGUP;
    const bool mbap = l.kind == VU_LINE_MODBUS_TCP;
    for (int i = 0; i < kReads && !l.eof; ++i) {
        unsigned char *dst = mbap ? l.raw + l.rawLen : l.input + l.tail;
        int room = mbap ? kRaw - l.rawLen : l.room();
        if (room <= 0) break;
        ssize_t r = vu::sys().read(fd, dst, static_cast<size_t>(room));
        if (r >= 0) markConnected(l);  // bytes or an orderly close: it was connected
        if (r == 0) {
            l.eof = true;
            l.counters.lastError = 0;
            break;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;
            l.counters.lastError = errno;
            return VU_SP_EHANGUP;
        }
        if (!mbap) {
            l.tail += static_cast<int>(r);
            continue;
        }
        l.rawLen += static_cast<int>(r);
        if (!decode(l)) return VU_SP_EHANGUP;
    }
    return l.eof && l.waiting() == 0 ? VU_SP_EHANGUP : VU_SP_OK;
}

int waiting(int port) { return lineOf(port).waiting(); }

int take(int port, unsigned char *dst, int want) {
    Line &l = lineOf(port);
    int n = want < l.waiting() ? want : l.waiting();
    if (n <= 0) return 0;
    std::memcpy(dst, l.input + l.head, static_cast<size_t>(n));
    l.head += n;
    return n;
}

void dropInput(int port) {
    Line &l = lineOf(port);
    l.head = l.tail = 0;
}

int encode(int port, const unsigned char *frame, int len, unsigned char *out, int room) {
    Line &l = lineOf(port);
    if (l.kind != VU_LINE_MODBUS_TCP) {
        if (len > room) return -1;
        std::memcpy(out, frame, static_cast<size_t>(len));
        return len;
    }
    const int follow = len - 2;  // the CRC stays here
    if (follow < 2 || follow > kMaxFollow || kHeader + follow > room) return -1;
    uint16_t crc = CRC16(frame, follow);
    if (frame[follow] != (crc & 0xFF) || frame[follow + 1] != (crc >> 8)) return -1;
    ++l.tid;
    out[0] = static_cast<unsigned char>(l.tid >> 8);
    out[1] = static_cast<unsigned char>(l.tid & 0xFF);
    out[2] = out[3] = 0;
    out[4] = static_cast<unsigned char>(follow >> 8);
    out[5] = static_cast<unsigned char>(follow & 0xFF);
    std::memcpy(out + kHeader, frame, static_cast<size_t>(follow));
    l.awaiting = true;
    return kHeader + follow;
}

// Not through the table's write: a library must not raise SIGPIPE in a host
// that has not ignored it, and only send() can say so per call.
ssize_t send(int fd, const void *buf, size_t n) { return ::send(fd, buf, n, MSG_NOSIGNAL); }

}  // namespace vu::net

extern "C" VU_API int spLineKind(const char *device) { return vu::net::kindOf(device); }

extern "C" VU_API int spGetLineCounters(int port, struct vu_line_counters *counters) {
    if (port < 0 || port >= VU_SP_MAX_PORTS || !counters) return VU_SP_EARG;
    *counters = lineOf(port).counters;
    return VU_SP_OK;
}
