// Child processes, temporary files and sockets for the gateway's
// integration tests. Every wait is bounded by a deadline.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace gwt {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// A child whose standard output and error are gathered into one text.
class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool start(const std::vector<std::string> &argv);
    // Reads what the child wrote until needle appears or the time is up.
    bool waitFor(const std::string &needle, Ms timeout);
    // Reads whatever is there now, without waiting.
    void drain();
    // Signals the child and waits for it; its exit status, or -1.
    int stop(int sig, Ms timeout);
    // Waits for the child to end by itself; its exit status, or -1.
    int wait(Ms timeout);
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string &output() const { return out_; }

private:
    void readSome(int timeoutMs);
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string out_;
};

// Runs a program to its end (bounded); returns its exit status, or -1.
int run(const std::vector<std::string> &argv, std::string &output, Ms timeout = Ms(10000));

// A private directory removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const std::string &text) const;

private:
    std::string path_;
};

// Polls cond every few milliseconds until it holds or the time is up.
template <class F>
bool eventually(F cond, Ms timeout = Ms(5000)) {
    auto end = Clock::now() + timeout;
    for (;;) {
        if (cond()) return true;
        if (Clock::now() >= end) return false;
        struct timespec ts {
            0, 5 * 1000 * 1000
        };
        nanosleep(&ts, nullptr);
    }
}

// A TCP connection to 127.0.0.1:port, its receive buffer set to rcvbuf
// bytes before it connects when rcvbuf > 0; -1 on failure.
int connectLocal(int port, int rcvbuf = 0);
// CPU time (user and system) a process has used so far, in ms; -1 unknown.
long cpuMs(pid_t pid);
// Sends all bytes (blocking socket).
bool sendAll(int fd, const void *data, size_t n);
// Receives exactly n bytes within the time; false on close or timeout.
bool recvExact(int fd, void *data, size_t n, Ms timeout);
// True when the peer closed the connection within the time.
bool closedByPeer(int fd, Ms timeout);

// The number process pid's next new descriptor gets; -1 when unknown.
int lowestFreeDescriptor(pid_t pid);

// Process pid's soft limit of descriptors lowered to soft while this lives,
// or until restore(); ok() false when it could not be set.
class DescriptorLimit {
public:
    DescriptorLimit(pid_t pid, int soft);
    ~DescriptorLimit() { restore(); }
    DescriptorLimit(const DescriptorLimit &) = delete;
    DescriptorLimit &operator=(const DescriptorLimit &) = delete;
    bool ok() const { return set_; }
    bool restore();  // true when the old limit is back (or was never changed)

private:
    pid_t pid_;
    rlimit old_{};
    bool set_ = false;
};
// A loopback TCP port nobody listens on at the moment; 0 when none is found.
int freeLoopbackPort();
// How often needle appears in text (overlapping ones too).
size_t occurrences(const std::string &text, const std::string &needle);

}  // namespace gwt
