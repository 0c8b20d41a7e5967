// A serial port of the platform layer opened on a pseudo-terminal; the test
// plays the far end of the line through the master side.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support.h"
#include "support/pty.h"
#include "vornutil.h"

namespace commtest {

using Clock = std::chrono::steady_clock;
inline constexpr auto kDeadline = std::chrono::seconds(5);

class Pty {
public:
    // Opens `port` on a fresh pty; false (with a gtest failure) on error.
    bool open(int port) {
        port_ = port;
        if (!line_.open()) return fail("posix_openpt");
        if (spSetDevice(port, line_.name.c_str()) != 0 || spOpen(port, 7, 0, 3, 0, 0) != 0) return fail("spOpen");
        return true;
    }
    void close() {
        if (port_ >= 0) {
            spClose(port_);
            spSetDevice(port_, nullptr);
        }
        line_.close();
        port_ = -1;
    }
    ~Pty() { close(); }

    int master() const { return line_.fd; }
    const std::string &slaveName() const { return line_.name; }

    // Writes bytes at the far end and waits until the port has them all.
    void send(const uint8_t *p, size_t n) {
        int before = unread();
        ASSERT_EQ(write(line_.fd, p, n), static_cast<ssize_t>(n));
        waitUnread(before + static_cast<int>(n));
    }
    void send(const Bytes &b) { send(b.data(), b.size()); }

    int unread() const {
        int n = 0;
        spGetCountUnread(port_, &n);
        return n;
    }

    // Polls until the port holds at least n unread bytes or the deadline passes.
    int waitUnread(int n) const {
        int count = unread();
        for (auto end = Clock::now() + kDeadline; count < n && Clock::now() < end; count = unread()) {
            pollfd p{spGetFd(port_), POLLIN, 0};
            poll(&p, 1, 5);
        }
        EXPECT_GE(count, n) << "bytes did not arrive";
        return count;
    }

    // Reads at the far end until n bytes came or the deadline passed; each
    // round first runs step (e.g. one turn of a server loop).
    template <class Step>
    Bytes receive(size_t n, Step step) {
        Bytes got;
        uint8_t buf[1024];
        for (auto end = Clock::now() + kDeadline; got.size() < n && Clock::now() < end;) {
            step();
            ssize_t r = read(line_.fd, buf, sizeof buf);
            if (r > 0) {
                got.insert(got.end(), buf, buf + r);
                continue;
            }
            pollfd p{line_.fd, POLLIN, 0};
            poll(&p, 1, 5);
        }
        return got;
    }

private:
    bool fail(const char *what) {
        ADD_FAILURE() << what << " failed";
        return false;
    }
    testpty::Pty line_;
    int port_ = -1;
};

}  // namespace commtest
