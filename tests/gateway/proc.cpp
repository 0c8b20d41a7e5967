/*
 * Runs child processes for the tests and gathers what they print, with helpers for sockets,
 * temporary files and process limits beside it. Child::start puts a program's standard output and
 * error on one pipe; readSome moves what arrives into out_, where waitFor looks for text. While
 * wait waits for the exit it goes on reading, and stop sends a signal and falls back to SIGKILL. A
 * pid_ above zero means a child not yet reaped, and fd_ is -1 once the pipe has ended.
 */
#include "proc.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

extern char **environ;

namespace gwt {
namespace {

// A gateway killed by a signal leaves its lock files in /dev/shm, each
// holding its pid: they lock nothing, but a test leaves nothing behind.
void removeLockFilesOf(pid_t pid) {
    DIR *d = opendir("/dev/shm");
    if (!d) return;
    // The newline is part of the comparison and the whole file must match, so pid 12 does not take
    // the lock of pid 123.
    const std::string holder = std::to_string(pid) + "\n";
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (!name.starts_with("mbgateway-") || !name.ends_with(".lock")) continue;
        const std::string path = "/dev/shm/" + name;
        std::ifstream in(path);
        std::string text(std::istreambuf_iterator<char>(in), {});
        if (text == holder) unlink(path.c_str());
    }
    closedir(d);
}

}  // namespace

Child::~Child() {
    if (pid_ > 0) stop(SIGKILL, Ms(5000));
    if (fd_ >= 0) close(fd_);
}

bool Child::start(const std::vector<std::string> &argv) {
    // A Child started again gathers the new process's output only: what
    // the last one wrote must not satisfy a wait on this one.
    out_.clear();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    int p[2];
    // Close-on-exec keeps both pipe ends out of the child; the copies made by dup2 as 1 and 2 do
    // not inherit the flag and stay open.
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // The child gets this process's environment as it is now, so variables a test sets before
    // start reach it.
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // With the write end still open here, the read end would never report the end of output after
    // the child exits.
    close(p[1]);
    fd_ = p[0];
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    return true;
}

void Child::readSome(int timeoutMs) {
    if (fd_ < 0) return;
    pollfd pf{fd_, POLLIN, 0};
    if (poll(&pf, 1, timeoutMs) <= 0) return;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n > 0)
        out_.append(buf, static_cast<size_t>(n));
    else if (n == 0) {
        close(fd_);
        fd_ = -1;
    }
}

// Searches everything gathered since start, so text that came before the call counts too. It gives
// up early when the pipe ends.
bool Child::waitFor(const std::string &needle, Ms timeout) {
    auto end = Clock::now() + timeout;
    while (out_.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<Ms>(end - Clock::now()).count();
        if (left <= 0 || fd_ < 0) return out_.find(needle) != std::string::npos;
        readSome(static_cast<int>(left));
    }
    return true;
}

void Child::drain() {
    // At most 64 reads of 4096 bytes, 256 KiB, so a child that prints without pause cannot hold
    // the caller here.
    for (int i = 0; i < 64 && fd_ >= 0; ++i) {
        size_t before = out_.size();
        readSome(0);
        if (out_.size() == before) break;
    }
}

// Gives the exit code, 128 plus the signal for a killed child (137 for SIGKILL), or -1 when there
// is no child or the time is up. After a timeout the child still runs and pid_ is kept.
int Child::wait(Ms timeout) {
    if (pid_ <= 0) return -1;
    int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    auto end = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            if (pfd >= 0) close(pfd);
            if (WIFSIGNALED(status)) removeLockFilesOf(r);
            drain();
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        auto left = std::chrono::duration_cast<Ms>(end - Clock::now()).count();
        if (left <= 0) break;
        // Keep the pipe flowing so that the child never blocks on output.
        pollfd pf[2] = {{pfd, POLLIN, 0}, {fd_, POLLIN, 0}};
        // The pidfd wakes the poll at the exit. Where it could not be opened it is -1, which poll
        // ignores, and the 50 ms cap brings the loop back to waitpid.
        poll(pf, 2, static_cast<int>(std::min<long>(left, 50)));
        if (pf[1].revents) readSome(0);
    }
    if (pfd >= 0) close(pfd);
    return -1;
}

int Child::stop(int sig, Ms timeout) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int r = wait(timeout);
    // A pid_ still set tells a timeout from a finished child. The result stays -1 after the
    // SIGKILL, so the caller sees that the first signal was not enough.
    if (r == -1 && pid_ > 0) {
        kill(pid_, SIGKILL);
        wait(Ms(5000));
    }
    return r;
}

int run(const std::vector<std::string> &argv, std::string &output, Ms timeout) {
    Child c;
    if (!c.start(argv)) return -1;
    int r = c.wait(timeout);
    if (r == -1) c.stop(SIGKILL, Ms(2000));
    output = c.output();
    return r;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/mbgw-test-XXXXXX";
    char *p = mkdtemp(tmpl);
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
    std::error_code ec;
    // /tmp itself is the fallback when mkdtemp fails and must not be removed.
    if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

long cpuMs(pid_t pid) {
    clockid_t id;
    timespec ts{};
    if (clock_getcpuclockid(pid, &id) != 0 || clock_gettime(id, &ts) != 0) return -1;
    return static_cast<long>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

void TempDir::write(const std::string &name, const std::string &text) const { std::ofstream(file(name)) << text; }

int connectLocal(int port, int rcvbuf) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, because the TCP window scale is settled in the handshake.
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const void *data, size_t n) {
    auto *p = static_cast<const char *>(data);
    for (size_t off = 0; off < n;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the
        // test program.
        ssize_t w = send(fd, p + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

bool recvExact(int fd, void *data, size_t n, Ms timeout) {
    auto *p = static_cast<char *>(data);
    auto end = Clock::now() + timeout;
    for (size_t off = 0; off < n;) {
        auto left = std::chrono::duration_cast<Ms>(end - Clock::now()).count();
        if (left <= 0) return false;
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, static_cast<int>(left)) <= 0) return false;
        ssize_t r = recv(fd, p + off, n - off, 0);
        if (r <= 0) return false;
        off += static_cast<size_t>(r);
    }
    return true;
}

// Data still arriving is read and dropped until the close shows; a reset counts as a close as
// well.
bool closedByPeer(int fd, Ms timeout) {
    auto end = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Ms>(end - Clock::now()).count();
        if (left <= 0) return false;
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, static_cast<int>(left)) <= 0) return false;
        char buf[512];
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
        if (r < 0) return false;
    }
}

// Binding to port 0 lets the kernel choose. The socket is closed again, so nothing reserves the
// port after the return; 0 means failure.
int freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

size_t occurrences(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The number the process's next open would get: with 0, 1, 2 and 4 in use it is 3.
int lowestFreeDescriptor(pid_t pid) {
    std::set<int> open;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') open.insert(std::atoi(e->d_name));
    closedir(d);
    int n = 0;
    while (open.count(n)) ++n;
    return n;
}

DescriptorLimit::DescriptorLimit(pid_t pid, int soft) : pid_(pid) {
    if (soft < 0 || prlimit(pid, RLIMIT_NOFILE, nullptr, &old_) != 0) return;
    // Only the soft limit changes; the hard one is kept, so restore can raise the soft limit again
    // without privileges.
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(soft);
    set_ = prlimit(pid, RLIMIT_NOFILE, &low, nullptr) == 0;
}

bool DescriptorLimit::restore() {
    if (!set_) return true;
    set_ = false;
    return prlimit(pid_, RLIMIT_NOFILE, &old_, nullptr) == 0;
}

}  // namespace gwt
