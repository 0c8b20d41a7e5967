// A pseudo-terminal whose far end a test or benchmark holds, raw and
// non-blocking; the serial port under test opens the near end by name
// (spSetDevice). Free of gtest so that the benchmarks share it.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace testpty {

struct Pty {
    int fd = -1;       // the far end
    std::string name;  // the near end's device node

    bool open() {
        close();
        fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        char n[128];
        if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, n, sizeof n) != 0) {
            close();
            return false;
        }
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
        name = n;
        return true;
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        name.clear();
    }
    Pty() = default;
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    ~Pty() { close(); }
};

}  // namespace testpty
