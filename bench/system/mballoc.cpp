// LD_PRELOAD shim that counts heap allocations. Each SIGUSR1 appends one
// line "malloc calloc realloc new" with the totals so far to the file named
// by MBALLOC_OUT; the difference of two lines is what happened between the
// two signals.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
// Stands in for malloc, calloc, realloc, free and the C++ new and delete operators of the process
// it is loaded into, counting allocation calls by kind and passing the work to glibc's __libc_
// functions. Calling those directly keeps the replacements from entering themselves. A constructor
// reads the output path and installs the signal handler, which writes out the shared counters. The
// counters only grow, and frees are not counted.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

// Initialized at compile time, so allocations made before install runs are counted too. Atomic
// because threads and the signal handler share them.
std::atomic<unsigned long> g_malloc{0}, g_calloc{0}, g_realloc{0}, g_new{0};
// Stays null when the variable is not set, and the handler then does nothing.
const char *g_out = nullptr;

// Async-signal-safe decimal writer.
size_t putNum(char *p, unsigned long v) {
    char tmp[24];
    size_t n = 0;
    // Runs at least once, so 0 gives one digit. Digits come out lowest first, 305 as 5, 0, 3, and
    // are reversed below.
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && n < sizeof tmp);
    for (size_t i = 0; i < n; ++i) p[i] = tmp[n - 1 - i];
    return n;
}

extern "C" void onReport(int) {
    if (!g_out) return;
    // The handler may interrupt code that is about to look at errno, so it is put back at the end.
    int saved = errno;
    char line[128];
    size_t n = 0;
    n += putNum(line + n, g_malloc.load());
    line[n++] = ' ';
    n += putNum(line + n, g_calloc.load());
    line[n++] = ' ';
    n += putNum(line + n, g_realloc.load());
    line[n++] = ' ';
    n += putNum(line + n, g_new.load());
    line[n++] = '\n';
    int fd = open(g_out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // The line goes out in a single write; four numbers of up to 20 digits and four separators
        // take at most 84 of the 128 bytes.
        ssize_t w = write(fd, line, n);
        (void)w;
        close(fd);
    }
    errno = saved;
}

__attribute__((constructor)) void install() {
    // Read once here because getenv is not safe to call from a signal handler.
    g_out = getenv("MBALLOC_OUT");
    struct sigaction sa {};
    sa.sa_handler = onReport;
    // Lets many interrupted system calls resume, so a report disturbs the host program less.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) void *malloc(size_t n) {
    // Relaxed order is enough, as the counter guards no other data.
    g_malloc.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
__attribute__((visibility("default"))) void *calloc(size_t a, size_t b) {
    g_calloc.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
__attribute__((visibility("default"))) void *realloc(void *p, size_t n) {
    g_realloc.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
__attribute__((visibility("default"))) void free(void *p) { __libc_free(p); }
}

// operator new goes straight to the allocator below so that it is counted
// once, under "new", and not again under "malloc".
namespace {
void *newBytes(size_t n) {
    g_new.fetch_add(1, std::memory_order_relaxed);
    // Asks for at least one byte, so a null result can only mean failure.
    void *p = __libc_malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void *newAligned(size_t n, size_t al) {
    g_new.fetch_add(1, std::memory_order_relaxed);
    void *p = __libc_memalign(al, n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
}  // namespace

__attribute__((visibility("default"))) void *operator new(size_t n) { return newBytes(n); }
__attribute__((visibility("default"))) void *operator new[](size_t n) { return newBytes(n); }
__attribute__((visibility("default"))) void *operator new(size_t n, std::align_val_t al) {
    return newAligned(n, static_cast<size_t>(al));
}
__attribute__((visibility("default"))) void *operator new[](size_t n, std::align_val_t al) {
    return newAligned(n, static_cast<size_t>(al));
}
__attribute__((visibility("default"))) void *operator new(size_t n, const std::nothrow_t &) noexcept {
    g_new.fetch_add(1, std::memory_order_relaxed);
    // The nothrow form hands a null result to the caller instead of throwing.
    return __libc_malloc(n ? n : 1);
}
__attribute__((visibility("default"))) void *operator new[](size_t n, const std::nothrow_t &) noexcept {
    g_new.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n ? n : 1);
}
// The new operators above all take memory from the __libc_ functions, so each delete form can free
// it without using the size or alignment.
__attribute__((visibility("default"))) void operator delete(void *p) noexcept { __libc_free(p); }
__attribute__((visibility("default"))) void operator delete[](void *p) noexcept { __libc_free(p); }
__attribute__((visibility("default"))) void operator delete(void *p, size_t) noexcept { __libc_free(p); }
__attribute__((visibility("default"))) void operator delete[](void *p, size_t) noexcept { __libc_free(p); }
__attribute__((visibility("default"))) void operator delete(void *p, std::align_val_t) noexcept { __libc_free(p); }
__attribute__((visibility("default"))) void operator delete[](void *p, std::align_val_t) noexcept { __libc_free(p); }
