/*
 * Builds a serial link out of two pseudo-terminals and keeps it running from the run loop. The
 * gateway's ports open the two slave paths, while the code here holds the master ends and carries
 * bytes from one to the other through a buffer per direction. start() must come before
 * writeConfig(), which puts the slave paths into the configuration text. Afterwards the loop calls
 * addPollFds() and onPoll() in turn, the first asking for events according to how full the buffers
 * are, the second moving the bytes and refreshing the live registers.
 */
#include "run/demo.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/regvalues.hpp"

namespace gw {

bool Demo::start(std::string &err) {
    for (int i = 0; i < 2; ++i) {
        // Raw mode keeps the terminal layer from echoing or translating bytes, which would corrupt
        // binary frames.
        termios raw{};
        cfmakeraw(&raw);
        char name[128];
        if (openpty(&master_[i], &slave_[i], name, &raw, nullptr) != 0) {
            // The text is taken before stop(), whose close() calls may change errno.
            err = std::string("openpty: ") + std::strerror(errno);
            stop();
            return false;
        }
        path_[i] = name;
        // pump() runs on the run loop's thread, so a read or write here must not block.
        fcntl(master_[i], F_SETFL, fcntl(master_[i], F_GETFL) | O_NONBLOCK);
        fcntl(master_[i], F_SETFD, FD_CLOEXEC);
        fcntl(slave_[i], F_SETFD, FD_CLOEXEC);
        // The slave side stays open here too, so that the link never hangs
        // up while a port reopens its end.
    }
    return true;
}

// Can be called repeatedly, as the destructor does after an explicit stop: closed descriptors
// become -1 and are skipped. It also ends the life of the path writeConfig() gave out.
void Demo::stop() {
    for (int i = 0; i < 2; ++i) {
        if (master_[i] >= 0) close(master_[i]);
        if (slave_[i] >= 0) close(slave_[i]);
        master_[i] = slave_[i] = -1;
    }
    if (cfgFd_ >= 0) close(cfgFd_);
    cfgFd_ = -1;
}

namespace {

// Whether 127.0.0.1:port can be listened on now.
bool portFree(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    // Connections of an earlier run still in TIME_WAIT would otherwise make the port look taken.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace

void Demo::announcePage(int port) {
    std::printf("mbgateway: the demo's page: http://127.0.0.1:%d/ (trends of the counter and the ramp)\n", port);
    std::fflush(stdout);
}

bool Demo::writeConfig(int tcpPort, std::string &path, std::string &err) {
    // With port 0 the system picks a free port when the server binds.
    const int httpPort = portFree(kPagePort) ? kPagePort : 0;
    std::string cfg =
        "# Built-in demonstration: port 1 is a slave on one end of a null-modem\n"
        "# link, port 2 a master on the other end.\n"
        "[MODBUS DATABASE]\n"
        "Registers      : 1000\n"
        "Shared Memory  : N\n"
        "Clear At Start : Y\n"
        "\n"
        "[MODBUS PORT 1]\n"
        "Enabled : Y\n"
        "Type    : S\n"
        "Protocol : R\n"
        "Baud Rate : 192\n"
        "Internal Slave ID : 1\n"
        "Minimum Response Delay : 2\n"
        "Device : " +
        path_[0] +
        "\n"
        "\n"
        "[MODBUS PORT 2]\n"
        "Enabled : Y\n"
        "Type    : M\n"
        "Protocol : R\n"
        "Baud Rate : 192\n"
        "Response Timeout : 500\n"
        "Minimum Command Delay : 5\n"
        "Retry Count : 1\n"
        "Device : " +
        path_[1] +
        "\n"
        "\n"
        "[MODBUS PORT 2 COMMANDS]\n"
        "START\n"
        "# EN MBREG POLLINT COUNT SWAP NODE FUNC ADDRS\n"
        "  1, 100,  5,      8,    0,   1,   3,   0     # slave registers 0..7 into 100..107\n"
        "  2, 200,  0,      1,    0,   1,   6,   20    # register 200, on change, to slave register 20\n"
        "END\n"
        "\n"
        "[MODBUS TCP SERVER]\n"
        "Enabled : Y\n"
        "Listen Address : 127.0.0.1\n"
        "Port : " +
        std::to_string(tcpPort) +
        "\n"
        "\n"
        "[HTTP SERVER]\n"
        "Enabled : Y\n"
        "Listen Address : 127.0.0.1\n"
        "Port : " +
        std::to_string(httpPort) +
        "\n"
        "\n"
        "[REGISTER NAMES]\n"
        "0 : Counter\n"
        "4 : Ramp, %, float\n"
        "6 : Uptime, s, u32\n"
        "100 : Counter over the serial link\n"
        "104 : Ramp over the serial link, %, float\n"
        "\n"
        "[GATEWAY]\n"
        "Tick Period : 100\n"
        "Map Period  : 100\n"
        "\n"
        "[DATA MAP]\n"
        "START\n"
        "10000, 0, 8, 0, 0     # live registers: counter, clock, float ramp, uptime\n"
        "END\n";
    cfgFd_ = memfd_create("mbgateway-demo.cfg", MFD_CLOEXEC);
    if (cfgFd_ < 0 || write(cfgFd_, cfg.data(), cfg.size()) != static_cast<ssize_t>(cfg.size())) {
        err = std::string("cannot write the demo configuration: ") + std::strerror(errno);
        return false;
    }
    // Opening this path gives a new file description that reads from offset 0, although the write
    // above left cfgFd_ at the end.
    path = "/proc/self/fd/" + std::to_string(cfgFd_);
    return true;
}

void Demo::update(int64_t epochUs) {
    if (startUs_ == 0) startUs_ = epochUs;
    ++counter_;
    ramp_ += 0.5f;
    // The ramp climbs to 100.0, and the next step, 100.5, becomes 0: 201 updates a cycle, about 20
    // s at kUpdateUs.
    if (ramp_ > 100.0f) ramp_ = 0.0f;
    time_t secs = static_cast<time_t>(epochUs / 1000000);
    tm local{};
    localtime_r(&secs, &local);
    // Keeps the low 16 bits: after 65535 the register shows 0.
    regs_[0] = static_cast<uint16_t>(counter_);
    regs_[1] = static_cast<uint16_t>(local.tm_hour);
    regs_[2] = static_cast<uint16_t>(local.tm_min);
    regs_[3] = static_cast<uint16_t>(local.tm_sec);
    floatToRegs(ramp_, &regs_[4]);  // the database's float layout: low half first
    u32ToRegs(static_cast<uint32_t>((epochUs - startUs_) / 1000000), &regs_[6]);
}

// Entry i must stay end i, since onPoll() reads the events by position. A full buffer stops asking
// for input, and POLLOUT is asked for only with bytes waiting, because an idle writable end would
// wake the loop constantly.
size_t Demo::addPollFds(pollfd *fds, size_t cap, const LoopRound &) {
    if (master_[0] < 0 || cap < 2) return 0;
    for (int i = 0; i < 2; ++i) {
        short ev = 0;
        if (pipe_[i].len < sizeof pipe_[i].buf) ev |= POLLIN;  // room to take from end i
        if (pipe_[1 - i].len > 0) ev |= POLLOUT;               // bytes waiting for end i
        fds[i] = {master_[i], ev, 0};
    }
    return 2;
}

void Demo::pump(int from, int to, Pipe &p, short inEv, short outEv) {
    if ((inEv & POLLIN) && p.len < sizeof p.buf) {
        ssize_t n = read(master_[from], p.buf + p.len, sizeof p.buf - p.len);
        if (n > 0) p.len += static_cast<size_t>(n);
    }
    // Bytes just read are written in the same round, though POLLOUT was not requested while the
    // buffer was empty. If the far end is full, they stay for a later round.
    if (p.len > 0 && ((outEv & POLLOUT) || (inEv & POLLIN))) {
        ssize_t n = write(master_[to], p.buf, p.len);
        if (n > 0) {
            // After a partial write the rest moves to the front: with 10 bytes held and 4 written,
            // 6 remain, in order.
            std::memmove(p.buf, p.buf + n, p.len - static_cast<size_t>(n));
            p.len -= static_cast<size_t>(n);
        }
    }
}

unsigned Demo::onPoll(const pollfd *fds, size_t n, const LoopRound &r) {
    if (r.nowUs >= nextUpdateUs_) {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        update(tv.tv_sec * 1000000LL + tv.tv_usec);
        // Counted from this round, not from the missed deadline, so a delayed loop makes one
        // update instead of a burst.
        nextUpdateUs_ = r.nowUs + kUpdateUs;
    }
    if (n < 2) return kLoopNothing;
    pump(0, 1, pipe_[0], fds[0].revents, fds[1].revents);
    pump(1, 0, pipe_[1], fds[1].revents, fds[0].revents);
    return kLoopNothing;
}

}  // namespace gw
