// Name lookups for the gateway under test, loaded with LD_PRELOAD:
// getaddrinfo of NAME.hang.invalid waits until the test opens the FIFO
// named by MBS_HANG_FIFO for writing, then answers for NAME (and at once
// from then on); NAME.dual.invalid answers ::1 first, then NAME's own
// addresses (a name whose first address has no broker). Every other lookup
// goes to the C library.
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using Lookup = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
constexpr std::string_view kSuffix = ".hang.invalid", kDual = ".dual.invalid";
std::atomic<bool> g_released{false};

void waitForRelease() {
    if (g_released) return;
    const char *fifo = std::getenv("MBS_HANG_FIFO");
    int fd = fifo ? open(fifo, O_RDONLY | O_CLOEXEC) : -1;  // returns once the test opens it
    if (fd >= 0) {
        char c;
        [[maybe_unused]] ssize_t n = read(fd, &c, 1);
        close(fd);
    }
    g_released = true;
}

}  // namespace

extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **res) {
    static const auto real = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    std::string_view name = node ? node : "";
    if (name.size() > kDual.size() && name.ends_with(kDual)) {
        std::string stripped(name.substr(0, name.size() - kDual.size()));
        addrinfo numeric = hints ? *hints : addrinfo{};
        numeric.ai_family = AF_UNSPEC;
        numeric.ai_flags |= AI_NUMERICHOST;
        addrinfo *v6 = nullptr, *own = nullptr;
        if (int rc = real("::1", service, &numeric, &v6); rc != 0) return rc;
        if (int rc = real(stripped.c_str(), service, hints, &own); rc != 0) return freeaddrinfo(v6), rc;
        addrinfo *last = v6;
        while (last->ai_next) last = last->ai_next;
        last->ai_next = own;  // freeaddrinfo frees one entry at a time
        *res = v6;
        return 0;
    }
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return real(node, service, hints, res);
    waitForRelease();
    std::string stripped(name.substr(0, name.size() - kSuffix.size()));
    return real(stripped.c_str(), service, hints, res);
}
