// termios2 helpers for the serial tests; <termios.h> hides the struct.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

unsigned probeOutSpeed(int fd) {
    struct termios2 t {};
    return ioctl(fd, TCGETS2, &t) == 0 ? t.c_ospeed : 0;
}

// The control flags of a TCSETS2 request, or false for any other request.
bool tcsets2Cflag(unsigned long request, const void *arg, unsigned &cflag) {
    if (request != TCSETS2) return false;
    cflag = static_cast<const struct termios2 *>(arg)->c_cflag;
    return true;
}

// Answers the line setup requests as a port that takes every setting; false
// for any other request.
bool fakeLineSetup(unsigned long request, void *arg, int &rc) {
    if (request == TCGETS2) *static_cast<struct termios2 *>(arg) = {};
    if (request != TCGETS2 && request != TCSETS2) return false;
    rc = 0;
    return true;
}

// True where the termios2 requests are missing (qemu-user answers ENOSYS):
// no port opens there, and the tests that need one cannot run.
bool termios2Missing(int fd) {
    struct termios2 t {};
    return ioctl(fd, TCGETS2, &t) != 0 && errno == ENOSYS;
}
