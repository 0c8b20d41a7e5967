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
#include "vornutil.h"

namespace commtest {

using Clock = std::chrono::steady_clock;
inline constexpr auto kDeadline = std::chrono::seconds(5);

class Pty {
public:
    // Opens `port` on a fresh pty; false (with a gtest failure) on error.
    bool open(int port) {
        port_ = port;
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return fail("posix_openpt");
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0) return fail("ptsname");
        termios t{};
        tcgetattr(master_, &t);
        cfmakeraw(&t);
        tcsetattr(master_, TCSANOW, &t);
        if (spSetDevice(port, name) != 0 || spOpen(port, 7, 0, 3, 0, 0) != 0) return fail("spOpen");
        slaveName_ = name;
        return true;
    }
    void close() {
        if (port_ >= 0) {
            spClose(port_);
            spSetDevice(port_, nullptr);
        }
        if (master_ >= 0) ::close(master_);
        master_ = port_ = -1;
    }
    ~Pty() { close(); }

    int master() const { return master_; }
    const std::string& slaveName() const { return slaveName_; }

    // Writes bytes at the far end and waits until the port has them all.
    void send(const uint8_t* p, size_t n) {
        int before = unread();
        ASSERT_EQ(write(master_, p, n), static_cast<ssize_t>(n));
        waitUnread(before + static_cast<int>(n));
    }
    void send(const Bytes& b) { send(b.data(), b.size()); }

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
            ssize_t r = read(master_, buf, sizeof buf);
            if (r > 0) {
                got.insert(got.end(), buf, buf + r);
                continue;
            }
            pollfd p{master_, POLLIN, 0};
            poll(&p, 1, 5);
        }
        return got;
    }

private:
    bool fail(const char* what) {
        ADD_FAILURE() << what << " failed";
        return false;
    }
    int master_ = -1;
    int port_ = -1;
    std::string slaveName_;
};

}  // namespace commtest
