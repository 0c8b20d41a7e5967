/* RTS as the gateway under test drives it, loaded with LD_PRELOAD: every
 * TIOCMBIS / TIOCMBIC that names RTS is appended to the file MBS_RTS_LOG as
 * "U <us>" or "D <us>" (CLOCK_MONOTONIC) and succeeds, as on a port with
 * modem lines (a pseudo-terminal has none). Everything else goes to the C
 * library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

static void note(char what) {
    const char *path = getenv("MBS_RTS_LOG");
    if (!path) return;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[48];
    int n = snprintf(line, sizeof line, "%c %lld\n", what, (long long)ts.tv_sec * 1000000LL + ts.tv_nsec / 1000);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (write(fd, line, (size_t)n) != n) { /* a test reads what got there */
    }
    close(fd);
}

int ioctl(int fd, unsigned long request, ...) {
    static ioctl_fn real;
    if (!real) real = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if ((request == TIOCMBIS || request == TIOCMBIC) && arg) {
        int bits;
        memcpy(&bits, arg, sizeof bits);
        if (bits & TIOCM_RTS) note(request == TIOCMBIS ? 'U' : 'D');
        return 0;
    }
    return real(fd, request, arg);
}
