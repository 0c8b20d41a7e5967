#include "run/instance.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace gw {
namespace {

// Where the named semaphores live too: there on every Linux, cleared at boot.
constexpr const char *kLockDir = "/dev/shm/";
constexpr size_t kNameMax = 200;
constexpr int kAttempts = 8;

// The pid the holder wrote, or empty.
std::string holderOf(int fd) {
    char text[24] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return {};
    char *end = nullptr;
    long pid = std::strtol(text, &end, 10);
    if (pid <= 0 || end == text) return {};
    return std::to_string(pid);
}

bool sameFile(int fd, const std::string &path) {
    struct stat a {
    }, b{};
    return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void writePid(int fd) {
    std::string text = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace

std::string databaseLockName(int key) { return "db-" + std::to_string(key); }

std::string deviceLockName(const std::string &device) {
    char real[PATH_MAX];
    std::string path = realpath(device.c_str(), real) ? real : device;
    for (char &c : path)
        if (c == '/') c = '_';
    if (path.size() > kNameMax) path.erase(0, path.size() - kNameMax);
    return "device" + path;
}

bool InstanceLock::take(const std::string &name, std::string &err) {
    release();
    const std::string path = kLockDir + ("mbgateway-" + name + ".lock");
    // An open-file-description lock: two ports of one process on the same
    // device conflict as well, and closing some other descriptor of the
    // file never drops it.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            err = "cannot open the lock file " + path + ": " + std::strerror(errno);
            return false;
        }
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
            int e = errno;
            std::string pid = holderOf(fd);
            close(fd);
            if (e == EAGAIN || e == EACCES)
                err = "in use by another gateway (" + (pid.empty() ? std::string("pid unknown") : "pid " + pid) +
                      "; lock file " + path + ")";
            else
                err = "cannot lock " + path + ": " + std::strerror(e);
            return false;
        }
        // A holder that stopped meanwhile removed the file it held: a lock
        // on that one would exclude nobody.
        if (sameFile(fd, path)) {
            writePid(fd);
            fd_ = fd;
            path_ = path;
            return true;
        }
        close(fd);
    }
    err = "the lock file " + path + " keeps being replaced";
    return false;
}

void InstanceLock::release() {
    if (fd_ < 0) return;
    // Removed while still held, so that whoever opened it meanwhile sees
    // it gone and starts again on a new file.
    unlink(path_.c_str());
    close(fd_);
    fd_ = -1;
    path_.clear();
}

}  // namespace gw
