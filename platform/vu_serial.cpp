// Serial ports on termios, named by number, with a non-blocking send path.
//
// Each port owns a fixed backlog for what the kernel does not take at once;
// every later call on the port first pushes the backlog on, without waiting.
// Reads run with VMIN=1 on a non-blocking descriptor, so "no data" comes back
// as EAGAIN and a read of 0 bytes can only mean the line hung up.
#include "vornutil.h"
#include "vu_net.h"
#include "vu_sys.h"

#include <asm/termios.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

namespace {

constexpr int kBacklog = 4096;
constexpr int kDeviceMax = 256;
constexpr int kEintrRetries = 16;
constexpr int kNetFrameMax = 600;  // the longest frame on a TCP line (an ASCII one)

struct Port {
    int fd = -1;
    int iface = 1;
    uint32_t taken = 0;  // bytes read or purged since open, for the receive count
    int head = 0;        // backlog holds [head, tail)
    int tail = 0;
    // A device that once said it has no modem lines or line status (a pty,
    // a USB adapter without them) is not asked again, twice per transaction.
    bool noModemLines = false;
    bool noLineStatus = false;
    bool net = false;  // a TCP line (vu_net.cpp)
    char device[kDeviceMax] = {};
    unsigned char backlog[kBacklog] = {};

    int pending() const { return tail - head; }
};

std::array<Port, VU_SP_MAX_PORTS> g_ports;

spTraceFn g_trace = nullptr;
void *g_traceCtx = nullptr;

struct Rate {
    unsigned code;
    unsigned speed;
};
// termios2 takes every rate by number; the B-codes stay for drivers that only
// know those, and BOTHER carries the one rate without a code.
constexpr std::array<Rate, 13> kRates = {{
    {B110, 110},
    {B150, 150},
    {B300, 300},
    {B600, 600},
    {B1200, 1200},
    {B2400, 2400},
    {B4800, 4800},
    {B9600, 9600},
    {B19200, 19200},
    {BOTHER, 28800},
    {B38400, 38400},
    {B57600, 57600},
    {B115200, 115200},
}};
constexpr std::array<unsigned, 5> kParity = {0, PARENB | PARODD, PARENB, PARENB | CMSPAR | PARODD, PARENB | CMSPAR};
constexpr std::array<unsigned, 4> kDataBits = {CS5, CS6, CS7, CS8};

const vu_syscalls &sys() { return vu::sys(); }

bool validPort(int n) { return n >= 0 && n < VU_SP_MAX_PORTS; }

// The port when it is open; otherwise rc says why not.
Port *openPort(int n, int &rc) {
    if (!validPort(n)) {
        rc = VU_SP_EARG;
        return nullptr;
    }
    Port &p = g_ports[static_cast<size_t>(n)];
    if (p.fd < 0) {
        rc = VU_SP_ENOTOPEN;
        return nullptr;
    }
    rc = VU_SP_OK;
    return &p;
}

// A socket reports a lost peer with these; a terminal with EIO.
int failure(int err) {
    switch (err) {
    case EIO:
    case EPIPE:
    case ECONNREFUSED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENOTCONN:
        return VU_SP_EHANGUP;
    default:
        return VU_SP_EIO;
    }
}

ssize_t writeLine(const Port &p, const void *buf, size_t n) {
    return p.net ? vu::net::send(p.fd, buf, n) : sys().write(p.fd, buf, n);
}

// A device without modem lines or RS-485 support answers these; a kernel or
// emulator that lacks the request altogether answers ENOSYS.
bool unsupported(int err) { return err == ENOTTY || err == EINVAL || err == EOPNOTSUPP || err == ENOSYS; }

template <typename Call>
auto retryEintr(Call call) {
    auto r = call();
    for (int i = 0; i < kEintrRetries && r < 0 && errno == EINTR; ++i) r = call();
    return r;
}

int ioctlRetry(int fd, unsigned long req, void *arg) {
    return retryEintr([&] { return sys().ioctl(fd, req, arg); });
}

void closeNet(Port &p);

// A network line whose connection ended closes itself, so that the host
// sees it gone and reopens it.
int lineFailed(Port &p, int rc) {
    if (p.net && rc == VU_SP_EHANGUP) closeNet(p);
    return rc;
}

// Writes what the kernel takes now; 0 also when it takes nothing.
int flushBacklog(Port &p) {
    for (int i = 0; i < kEintrRetries && p.pending() > 0; ++i) {
        ssize_t w = writeLine(p, p.backlog + p.head, static_cast<size_t>(p.pending()));
        if (w > 0) {
            p.head += static_cast<int>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN) return lineFailed(p, failure(errno));
        break;
    }
    if (p.pending() == 0) p.head = p.tail = 0;
    return VU_SP_OK;
}

void enqueue(Port &p, std::span<const unsigned char> bytes) {
    if (bytes.empty()) return;
    if (p.tail + static_cast<int>(bytes.size()) > kBacklog) {
        std::memmove(p.backlog, p.backlog + p.head, static_cast<size_t>(p.pending()));
        p.tail -= p.head;
        p.head = 0;
    }
    std::memcpy(p.backlog + p.tail, bytes.data(), bytes.size());
    p.tail += static_cast<int>(bytes.size());
}

void resetPort(Port &p) {
    p.fd = -1;
    p.iface = 1;
    p.taken = 0;
    p.head = p.tail = 0;
    p.noModemLines = false;
    p.noLineStatus = false;
    p.net = false;
}

// termios2 where the kernel has it. Where the request is missing (qemu-user
// answers ENOSYS) the older one does, whose rate is a B-code only: the one
// rate without a code (BOTHER) cannot be set there.
template <class From, class To>
void copyTermios(const From &from, To &to) {
    static_assert(sizeof from.c_cc == sizeof to.c_cc);
    to.c_iflag = from.c_iflag;
    to.c_oflag = from.c_oflag;
    to.c_cflag = from.c_cflag;
    to.c_lflag = from.c_lflag;
    to.c_line = from.c_line;
    std::memcpy(to.c_cc, from.c_cc, sizeof to.c_cc);
}

int getAttr(int fd, termios2 &t) {
    if (ioctlRetry(fd, TCGETS2, &t) == 0) return 0;
    if (errno != ENOSYS) return -1;
    termios old{};
    if (ioctlRetry(fd, TCGETS, &old) < 0) return -1;
    t = termios2{};
    copyTermios(old, t);
    return 0;
}

int setAttr(int fd, termios2 &t) {
    if (ioctlRetry(fd, TCSETS2, &t) == 0) return 0;
    if (errno != ENOSYS) return -1;
    if ((t.c_cflag & CBAUD) == BOTHER) {
        errno = EINVAL;
        return -1;
    }
    termios old{};
    copyTermios(t, old);
    return ioctlRetry(fd, TCSETS, &old);
}

void makeRaw(termios2 &t, const Rate &rate, unsigned parity, unsigned bits, bool twoStop) {
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag &= ~static_cast<unsigned>(CBAUD | CIBAUD | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= rate.code | bits | parity | (twoStop ? CSTOPB : 0u) | CLOCAL | CREAD;
    t.c_ispeed = rate.speed;
    t.c_ospeed = rate.speed;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

int openFailure(int err) {
    return (err == ENOENT || err == ENODEV || err == ENXIO || err == ENOTDIR) ? VU_SP_ENODEV : VU_SP_EOPEN;
}

int setModemLine(int n, int line, int on) {
    int rc;
    Port *p = openPort(n, rc);
    if (!p) return rc;
    if (p->noModemLines) return VU_SP_OK;
    int bits = line;
    if (ioctlRetry(p->fd, on ? TIOCMBIS : TIOCMBIC, &bits) < 0) {
        if (!unsupported(errno)) return failure(errno);
        p->noModemLines = true;
    }
    return VU_SP_OK;
}

int indexOf(const Port &p) { return static_cast<int>(&p - g_ports.data()); }

void closeNet(Port &p) {
    vu::net::closed(indexOf(p));
    sys().close(p.fd);
    resetPort(p);
}

int openNet(int n, Port &p, const char *device) {
    int fd = -1;
    if (int rc = vu::net::open(n, device, fd); rc != VU_SP_OK) return rc;
    resetPort(p);
    p.fd = fd;
    p.net = true;
    p.noModemLines = p.noLineStatus = true;
    return VU_SP_OK;
}

// Sends the backlog on and reads what the socket holds.
int netInput(int n, Port &p) {
    int rc = flushBacklog(p);
    if (rc == VU_SP_OK) rc = lineFailed(p, vu::net::pump(n, p.fd));
    return rc;
}

}  // namespace

extern "C" {

VU_API int spSetDevice(int port, const char *path) {
    if (!validPort(port)) return VU_SP_EARG;
    Port &p = g_ports[static_cast<size_t>(port)];
    if (!path) {
        p.device[0] = '\0';
        return VU_SP_OK;
    }
    size_t len = strnlen(path, kDeviceMax);
    if (len >= kDeviceMax) return VU_SP_EARG;
    std::memcpy(p.device, path, len + 1);
    return VU_SP_OK;
}

VU_API int spGetFd(int port) { return validPort(port) ? g_ports[static_cast<size_t>(port)].fd : -1; }

VU_API int spOpen(int port, int baudIndex, int parityIndex, int dataBitsCode, int stopBitsCode, int flags) {
    if (!validPort(port) || baudIndex < 0 || baudIndex >= static_cast<int>(kRates.size()) || parityIndex < 0 ||
        parityIndex >= static_cast<int>(kParity.size()) || dataBitsCode < 0 ||
        dataBitsCode >= static_cast<int>(kDataBits.size()) || stopBitsCode < 0 || stopBitsCode > 1 || flags != 0)
        return VU_SP_EARG;
    Port &p = g_ports[static_cast<size_t>(port)];
    if (p.fd >= 0) spClose(port);

    char fallback[32];
    const char *path = p.device;
    if (!path[0]) {
        std::snprintf(fallback, sizeof fallback, "/dev/ttyS%d", port);
        path = fallback;
    }
    if (vu::net::kindOf(path) != VU_LINE_SERIAL) return openNet(port, p, path);
    int fd = retryEintr([&] { return sys().open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) return openFailure(errno);

    termios2 t{};
    if (getAttr(fd, t) < 0) {
        sys().close(fd);
        return VU_SP_ESETUP;
    }
    makeRaw(t, kRates[static_cast<size_t>(baudIndex)], kParity[static_cast<size_t>(parityIndex)],
            kDataBits[static_cast<size_t>(dataBitsCode)], stopBitsCode == 1);
    if (setAttr(fd, t) < 0) {
        sys().close(fd);
        return VU_SP_ESETUP;
    }
    // Exclusive: a second program opening the line would take our replies
    // and write over our frames. Only privileged openers get past it.
    ioctlRetry(fd, TIOCEXCL, nullptr);
    resetPort(p);
    p.fd = fd;
    return VU_SP_OK;
}

VU_API int spClose(int port) {
    int rc;
    Port *p = openPort(port, rc);
    if (!p) return rc;
    if (p->net) {
        closeNet(*p);
        return VU_SP_OK;
    }
    // A pty whose other end stays open keeps its flags past our close.
    ioctlRetry(p->fd, TIOCNXCL, nullptr);
    sys().close(p->fd);  // never retried: the descriptor is gone either way
    resetPort(*p);
    return VU_SP_OK;
}

VU_API int spSetPortPhysicalLayer(int port, int iface) {
    int rc;
    Port *p = openPort(port, rc);
    if (!p) return rc;
    if (iface < 1 || iface > 3) return VU_SP_EARG;
    p->iface = iface;
    if (p->net) return VU_SP_OK;
    serial_rs485 rs{};
    if (ioctlRetry(p->fd, TIOCGRS485, &rs) < 0) return unsupported(errno) ? VU_SP_OK : failure(errno);
    rs.flags &= ~static_cast<uint32_t>(SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND);
#ifdef SER_RS485_MODE_RS422
    rs.flags &= ~static_cast<uint32_t>(SER_RS485_MODE_RS422);
    if (iface == 3) rs.flags |= SER_RS485_ENABLED | SER_RS485_MODE_RS422;
#endif
    if (iface == 2) rs.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    if (ioctlRetry(p->fd, TIOCSRS485, &rs) < 0) return unsupported(errno) ? VU_SP_OK : failure(errno);
    return VU_SP_OK;
}

VU_API int spSetHandshaking(int port, int on) {
    int rc;
    Port *p = openPort(port, rc);
    if (!p) return rc;
    if (p->net) return VU_SP_OK;
    termios2 t{};
    if (getAttr(p->fd, t) < 0) return failure(errno);
    if (on)
        t.c_cflag |= CRTSCTS;
    else
        t.c_cflag &= ~static_cast<unsigned>(CRTSCTS);
    if (setAttr(p->fd, t) < 0) return failure(errno);
    return VU_SP_OK;
}

VU_API int spSetRTS(int port, int on) { return setModemLine(port, TIOCM_RTS, on); }

VU_API int spSetDTR(int port, int on) { return setModemLine(port, TIOCM_DTR, on); }

VU_API int spGetCTS(int port, int *cts) {
    int rc;
    Port *p = openPort(port, rc);
    if (cts) *cts = 0;
    if (!p) return rc;
    if (!cts) return VU_SP_EARG;
    int bits = 0;
    if (p->net) *cts = 1;  // nothing holds a socket back
    if (p->noModemLines) return VU_SP_OK;
    if (ioctlRetry(p->fd, TIOCMGET, &bits) < 0) {
        if (!unsupported(errno)) return failure(errno);
        p->noModemLines = true;
        return VU_SP_OK;
    }
    *cts = (bits & TIOCM_CTS) ? 1 : 0;
    return VU_SP_OK;
}

VU_API int spPurgeDataUnread(int port) {
    int rc;
    Port *p = openPort(port, rc);
    if (!p) return rc;
    if (p->net) {
        rc = netInput(port, *p);
        p->taken += static_cast<uint32_t>(vu::net::waiting(port));
        vu::net::dropInput(port);
        return rc;
    }
    int waiting = 0;
    if (ioctlRetry(p->fd, FIONREAD, &waiting) == 0 && waiting > 0) p->taken += static_cast<uint32_t>(waiting);
    if (retryEintr([&] { return sys().tcflush(p->fd, TCIFLUSH); }) < 0) return failure(errno);
    return VU_SP_OK;
}

VU_API int spPurgeDataUnsent(int port) {
    int rc;
    Port *p = openPort(port, rc);
    if (!p) return rc;
    p->head = p->tail = 0;
    if (p->net) return VU_SP_OK;  // what the kernel holds cannot be taken back
    if (retryEintr([&] { return sys().tcflush(p->fd, TCOFLUSH); }) < 0) return failure(errno);
    return VU_SP_OK;
}

VU_API int spGetCountUnread(int port, int *count) {
    int rc;
    Port *p = openPort(port, rc);
    if (count) *count = 0;
    if (!p) return rc;
    if (!count) return VU_SP_EARG;
    if (p->net) {
        if ((rc = netInput(port, *p)) != VU_SP_OK) return rc;
        *count = vu::net::waiting(port);
        return VU_SP_OK;
    }
    if ((rc = flushBacklog(*p)) != VU_SP_OK) return rc;
    int waiting = 0;
    if (ioctlRetry(p->fd, FIONREAD, &waiting) < 0) return failure(errno);
    *count = waiting;
    return VU_SP_OK;
}

VU_API int spGetData(int port, unsigned char *dst, int *count, int /*flags*/) {
    int rc;
    Port *p = openPort(port, rc);
    int want = count ? *count : 0;
    if (count) *count = 0;
    if (!p) return rc;
    if (!count || (want > 0 && !dst)) return VU_SP_EARG;
    if (p->net && (rc = netInput(port, *p)) != VU_SP_OK) return rc;
    if (!p->net && (rc = flushBacklog(*p)) != VU_SP_OK) return rc;
    if (want <= 0) return VU_SP_OK;
    ssize_t r = p->net ? vu::net::take(port, dst, want)
                       : retryEintr([&] { return sys().read(p->fd, dst, static_cast<size_t>(want)); });
    if (r == 0 && p->net) return VU_SP_OK;
    if (r == 0) return VU_SP_EHANGUP;
    if (r < 0) return errno == EAGAIN ? VU_SP_OK : failure(errno);
    p->taken += static_cast<uint32_t>(r);
    *count = static_cast<int>(r);
    if (g_trace) [[unlikely]]
        g_trace(g_traceCtx, port, 'R', dst, *count);
    return VU_SP_OK;
}

VU_API int spPutData(int port, unsigned char *src, int *length, int /*flags*/) {
    int rc;
    Port *p = openPort(port, rc);
    if (!p) return rc;
    if (!length || *length < 0 || (*length > 0 && !src)) return VU_SP_EARG;
    if ((rc = flushBacklog(*p)) != VU_SP_OK) return rc;
    int len = *length;
    if (len == 0) return VU_SP_OK;
    unsigned char wire[kNetFrameMax];
    const unsigned char *bytes = src;
    int wireLen = len;
    if (p->net) {
        if ((wireLen = vu::net::encode(port, src, len, wire, sizeof wire)) < 0) {
            *length = 0;
            return VU_SP_EARG;
        }
        bytes = wire;
    }
    if (wireLen > kBacklog - p->pending()) {
        *length = 0;
        return VU_SP_EFULL;
    }
    int sent = 0;
    if (p->pending() == 0) {  // else the frame must wait behind the backlog
        ssize_t w = retryEintr([&] { return writeLine(*p, bytes, static_cast<size_t>(wireLen)); });
        if (w < 0 && errno != EAGAIN) {
            *length = 0;
            return lineFailed(*p, failure(errno));
        }
        sent = w > 0 ? static_cast<int>(w) : 0;
    }
    enqueue(*p, std::span<const unsigned char>(bytes + sent, static_cast<size_t>(wireLen - sent)));
    if (g_trace) [[unlikely]]
        g_trace(g_traceCtx, port, 'T', src, len);
    return VU_SP_OK;
}

VU_API int spGetCountUnsent(int port, int *count) {
    int rc;
    Port *p = openPort(port, rc);
    if (count) *count = 0;
    if (!p) return rc;
    if (!count) return VU_SP_EARG;
    if ((rc = flushBacklog(*p)) != VU_SP_OK) return rc;
    int queued = 0;
    // On a socket TIOCOUTQ would also count what is sent but not yet acknowledged.
    if (ioctlRetry(p->fd, p->net ? SIOCOUTQNSD : TIOCOUTQ, &queued) < 0) {
        if (!unsupported(errno)) return failure(errno);
        queued = 0;
    }
    // The driver's queue is empty before the UART has shifted out its last
    // characters; where the line status is readable, count those as one byte.
    unsigned lsr = 0;
    if (queued == 0 && p->pending() == 0 && !p->noLineStatus) {
        if (ioctlRetry(p->fd, TIOCSERGETLSR, &lsr) == 0) {
            if (!(lsr & TIOCSER_TEMT)) queued = 1;
        } else if (unsupported(errno)) {
            p->noLineStatus = true;
        }
    }
    *count = queued + p->pending();
    return VU_SP_OK;
}

VU_API int spGetDMACount(int port, uint16_t *count) {
    int rc;
    Port *p = openPort(port, rc);
    if (!p) return rc;
    if (!count) return VU_SP_EARG;
    if (p->net) {
        rc = netInput(port, *p);
        *count = static_cast<uint16_t>(p->taken + static_cast<uint32_t>(vu::net::waiting(port)));
        return rc;
    }
    flushBacklog(*p);
    int waiting = 0;
    if (ioctlRetry(p->fd, FIONREAD, &waiting) < 0) {
        rc = failure(errno);
        waiting = 0;
    }
    *count = static_cast<uint16_t>(p->taken + static_cast<uint32_t>(waiting > 0 ? waiting : 0));
    return rc;
}

VU_API void spSetTraceHook(spTraceFn fn, void *ctx) {
    g_traceCtx = ctx;
    g_trace = fn;
}

}  // extern "C"
