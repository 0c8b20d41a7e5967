// End-to-end harness: peers as child processes, socat pty pairs, and a host
// loop that steps ports with real elapsed time while polling their lines.
#ifndef MBS_TESTS_ENGINE_E2E_UTIL_H
#define MBS_TESTS_ENGINE_E2E_UTIL_H

#include "mbserial.h"
#include "vornutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern char **environ;

namespace e2e {

inline int64_t nowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

// A peer process with its standard output and error on pipes.
class Child {
public:
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() { stop(); }

    bool start(const std::vector<std::string> &argv) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        if (pipe2(err, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
        fcntl(err_, F_SETFL, O_NONBLOCK);
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        return true;
    }

    pid_t pid() const { return pid_; }

    // True once the child has ended (reaped; its status in exitStatus()).
    bool exited() {
        if (pid_ < 0) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            pid_ = -1;
            return true;
        }
        return false;
    }
    int exitStatus() const { return status_; }

    // Waits up to timeoutMs for the child to end.
    bool waitExit(int timeoutMs) {
        const int64_t deadline = nowUs() + int64_t{timeoutMs} * 1000;
        while (!exited()) {
            const int64_t left = deadline - nowUs();
            if (left <= 0) return false;
            drain();
            pollfd fds[3] = {{pidfd_, POLLIN, 0}, {out_, POLLIN, 0}, {err_, POLLIN, 0}};
            poll(fds, pidfd_ >= 0 ? 3 : 0, static_cast<int>(std::min<int64_t>(left / 1000 + 1, 50)));
        }
        drain();
        return true;
    }

    // Reads what the child has written so far.
    void drain() {
        readInto(out_, out);
        readInto(err_, err);
    }

    // Waits until the child's standard error or output holds text.
    bool waitFor(const std::string &text, int timeoutMs) {
        const int64_t deadline = nowUs() + int64_t{timeoutMs} * 1000;
        for (;;) {
            drain();
            if (out.find(text) != std::string::npos || err.find(text) != std::string::npos) return true;
            const int64_t left = deadline - nowUs();
            if (left <= 0 || exited()) return false;
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            poll(fds, 2, static_cast<int>(left / 1000 + 1));
        }
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (!waitExit(3000)) {
                kill(pid_, SIGKILL);
                waitExit(3000);
            }
        }
        for (int *fd : {&out_, &err_, &pidfd_}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
    }

    std::string out, err;

private:
    static void readInto(int fd, std::string &s) {
        if (fd < 0) return;
        char buf[4096];
        for (int i = 0; i < 64; ++i) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return;
            s.append(buf, static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1, pidfd_ = -1;
    int status_ = -1;
};

// Two pseudo-terminals joined like a null-modem cable.
class PtyPair {
public:
    explicit PtyPair(const std::string &tag) {
        const std::string base = "/tmp/mbs-engine-" + std::to_string(getpid()) + "-" + tag;
        a = base + "-a";
        b = base + "-b";
        const bool started =
            socat_.start({"socat", "-d", "-d", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b});
        ok = started && socat_.waitFor("starting data transfer loop", 5000);
    }
    ~PtyPair() {
        if (holdB_ >= 0) close(holdB_);
        socat_.stop();
        unlink(a.c_str());
        unlink(b.c_str());
    }
    // Keeps side b open, so that a peer on it may come and go without socat
    // seeing the line hang up.
    void holdB() { holdB_ = open(b.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }

    std::string a, b;
    bool ok = false;

private:
    Child socat_;
    int holdB_ = -1;
};

// The host's loop: every port stepped with the real time since its last
// step, the command timers ticked every tickUs, the lines polled meanwhile.
class HostLoop {
public:
    explicit HostLoop(std::vector<MBPort *> ports, int64_t tickUs = 10'000)
        : ports_(std::move(ports)), tickUs_(tickUs) {
        last_ = nextTick_ = nowUs();
    }

    // Runs until done() holds or timeoutMs pass; returns done().
    bool runUntil(const std::function<bool()> &done, int timeoutMs) {
        const int64_t deadline = nowUs() + int64_t{timeoutMs} * 1000;
        while (!done()) {
            if (nowUs() >= deadline) return done();
            once();
        }
        return true;
    }

    void once() {
        std::vector<pollfd> fds;
        for (MBPort *p : ports_) {
            const int fd = spGetFd(p->comPort);
            if (fd >= 0) fds.push_back({fd, POLLIN, 0});
        }
        poll(fds.data(), fds.size(), 1);
        const int64_t now = nowUs();
        const auto elapsed = static_cast<int32_t>(std::min<int64_t>(now - last_, INT32_MAX));
        last_ = now;
        for (MBPort *p : ports_) ModbusRun(p, elapsed);
        if (now >= nextTick_) {
            for (MBPort *p : ports_) MBP_BumpCmdTimers(p, 1);
            nextTick_ = now + tickUs_;
        }
    }

private:
    std::vector<MBPort *> ports_;
    int64_t tickUs_;
    int64_t last_, nextTick_;
};

}  // namespace e2e

#endif
