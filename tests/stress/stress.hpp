// Shared pieces of the stress tests: the gateway under test, private IPC
// names per test process, and the shared table as another process sees it.
#pragma once

#include <semaphore.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "gateway/proc.hpp"

namespace stress {

const std::string kGateway = MBS_BINARY_DIR "/bin/mbgateway";
const std::string kHelper = MBS_BINARY_DIR "/bin/stress_helper";

// A key and lock name of this test process alone, removed however it ends.
struct Ipc {
    int key = 0x53000000 | (getpid() & 0xFFFFFF);
    std::string sem = "/mbs_stress_" + std::to_string(getpid());
    Ipc() { remove(); }
    ~Ipc() { remove(); }
    void remove() const {
        int id = shmget(key, 0, 0);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
        sem_unlink(sem.c_str());
    }
    bool semExists() const { return access(("/dev/shm/sem." + sem.substr(1)).c_str(), F_OK) == 0; }
    std::vector<std::string> helper(std::vector<std::string> job) const {
        std::vector<std::string> argv = {kHelper, std::to_string(key), sem};
        argv.insert(argv.end(), job.begin(), job.end());
        return argv;
    }
};

// The segment mapped read-only, as a third process would see it.
class Segment {
public:
    explicit Segment(int key) {
        int id = shmget(key, 0, 0);
        if (id < 0) return;
        void *p = shmat(id, nullptr, SHM_RDONLY);
        if (p != reinterpret_cast<void *>(-1)) regs_ = static_cast<const uint16_t *>(p);
    }
    ~Segment() {
        if (regs_) shmdt(regs_);
    }
    Segment(const Segment &) = delete;
    Segment &operator=(const Segment &) = delete;
    bool ok() const { return regs_ != nullptr; }
    uint16_t reg(int i) const { return regs_[i]; }
    // Long element e: registers 2e (low) and 2e+1 (high).
    uint32_t longAt(int e) const { return regs_[2 * e] | static_cast<uint32_t>(regs_[2 * e + 1]) << 16; }

private:
    const uint16_t *regs_ = nullptr;
};

// Starts mbgateway on cfg with a free TCP port; returns the port or 0.
inline int startGateway(gwt::Child &gw, const gwt::TempDir &dir, const std::string &cfg) {
    dir.write("gateway.cfg", cfg);
    if (!gw.start({kGateway, "--tcp-port", "0", dir.file("gateway.cfg")})) return 0;
    if (!gw.waitFor("mbgateway: running", gwt::Ms(10000))) return 0;
    std::smatch m;
    const std::string out = gw.output();
    if (!std::regex_search(out, m, std::regex(R"(Modbus TCP on 127\.0\.0\.1:(\d+))"))) return 0;
    return std::stoi(m[1]);
}

// Resident set of a process in KiB, or -1.
inline long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace stress
