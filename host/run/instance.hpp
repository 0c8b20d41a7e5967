// One gateway per database and per serial device: a lock file for each
// resource, held while the gateway has it (a device lost gives its lock up
// until it opens again) and naming its pid, so that a
// second gateway is refused before it touches anything and says by whom.
#pragma once

#include <string>

namespace gw {

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock() { release(); }
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    // Takes the lock on what `name` stands for; false with the reason in
    // err (naming the holder's pid when it is known).
    bool take(const std::string &name, std::string &err);
    void release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::string path_;
};

// Lock names: a shared database by its key, a device by the node it leads to.
std::string databaseLockName(int key);
std::string deviceLockName(const std::string &device);

}  // namespace gw
