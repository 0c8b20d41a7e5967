// The replaceable system-call table of the serial layer.
#include "vu_sys.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <asm/ioctls.h>

namespace {

// Default entries forward straight to the kernel calls, and the serial layer reaches them through
// the table g_active points to. vuSetSyscalls swaps that pointer between the constant defaults and
// one static custom copy, without locking.
int realOpen(const char *path, int flags) { return ::open(path, flags); }
int realClose(int fd) { return ::close(fd); }
ssize_t realRead(int fd, void *buf, size_t n) { return ::read(fd, buf, n); }
ssize_t realWrite(int fd, const void *buf, size_t n) { return ::write(fd, buf, n); }
int realIoctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
// As the C library does it; keeps <termios.h> out of the way of termios2.
int realTcflush(int fd, int queue) { return ::ioctl(fd, TCFLSH, queue); }

constexpr vu_syscalls kDefaults = {realOpen, realClose, realRead, realWrite, realIoctl, realTcflush};

vu_syscalls g_custom;
const vu_syscalls *g_active = &kDefaults;

template <typename F>
F orDefault(F f, F d) {
    return f ? f : d;
}

}  // namespace

namespace vu {
const vu_syscalls &sys() noexcept { return *g_active; }
}  // namespace vu

extern "C" VU_API void vuSetSyscalls(const struct vu_syscalls *table) {
    if (!table) {
        g_active = &kDefaults;
        return;
    }
    // Entries are copied, so the caller's table need not outlive the call. A null entry gets the
    // default, not the previously installed function: a table with only read set leaves the other
    // five at their defaults.
    g_custom = {
        orDefault(table->open, kDefaults.open),   orDefault(table->close, kDefaults.close),
        orDefault(table->read, kDefaults.read),   orDefault(table->write, kDefaults.write),
        orDefault(table->ioctl, kDefaults.ioctl), orDefault(table->tcflush, kDefaults.tcflush),
    };
    g_active = &g_custom;
}

// After a custom install this points at g_custom itself, so a later install changes what a saved
// pointer shows.
extern "C" VU_API const struct vu_syscalls *vuGetSyscalls(void) { return g_active; }
