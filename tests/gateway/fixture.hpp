// The fixture shared by the gateway's integration tests: a private
// directory, the gateway as a child process on a free port, its own shared
// database key and lock name, mbpoll and socat helpers.
#pragma once

#include <gtest/gtest.h>

#include <semaphore.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "proc.hpp"

namespace gwt {

inline const std::string kGateway = MBS_BINARY_DIR "/bin/mbgateway";
inline const std::string kServerPy = MBS_SOURCE_DIR "/tests/gateway/modbus_server.py";
inline const std::string kDeviceServerPy = MBS_SOURCE_DIR "/tests/gateway/route_server.py";
inline const std::string kTlsClientPy = MBS_SOURCE_DIR "/tests/gateway/tls_client.py";

// Values mbpoll printed, by reference: "[12]: \t345".
inline std::map<int, long> mbpollValues(const std::string &out) {
    std::map<int, long> v;
    static const std::regex line(R"(\[(\d+)\]:\s+(-?\d+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        v[std::stoi((*it)[1])] = std::stol((*it)[2]);
    return v;
}

class Gateway : public ::testing::Test {
protected:
    TempDir dir;
    Child gw;
    int tcpPort = 0;
    int shmKey = 0x6D000000 | (getpid() & 0xFFFFFF);
    std::string semName = "/mbgw_test_" + std::to_string(getpid());

    void TearDown() override {
        if (gw.running()) gw.stop(SIGKILL, Ms(5000));
        int id = shmget(shmKey, 0, 0);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
        sem_unlink(semName.c_str());
    }

    std::string database(bool shared, int registers = 1000) const {
        if (!shared) return "[MODBUS DATABASE]\nRegisters : " + std::to_string(registers) + "\nShared Memory : N\n";
        return "[MODBUS DATABASE]\nRegisters : " + std::to_string(registers) +
               "\nShared Memory : Y\nKey : " + std::to_string(shmKey) + "\nSemaphore : " + semName +
               "\nClear At Start : Y\nMode : 0600\n";
    }

    static std::string tcp(const std::string &extra = "") {
        return "[MODBUS TCP SERVER]\nEnabled : Y\nPort : 0\n" + extra;
    }

    // Starts the gateway on the configuration and learns its TCP port.
    void start(const std::string &cfg, std::vector<std::string> args = {}) {
        dir.write("gateway.cfg", cfg);
        std::vector<std::string> argv = {kGateway};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(dir.file("gateway.cfg"));
        ASSERT_TRUE(gw.start(argv));
        ASSERT_TRUE(gw.waitFor("mbgateway: running", Ms(10000))) << gw.output();
        std::smatch m;
        if (std::regex_search(gw.output(), m, std::regex(R"(Modbus TCP on [0-9.]+:(\d+))"))) tcpPort = std::stoi(m[1]);
    }

    std::string mbpollTcp(std::vector<std::string> opts, std::vector<std::string> values = {}) {
        std::vector<std::string> argv = {"mbpoll", "-m", "tcp", "-p", std::to_string(tcpPort), "-a", "1", "-0", "-1"};
        argv.insert(argv.end(), opts.begin(), opts.end());
        argv.push_back("127.0.0.1");
        argv.insert(argv.end(), values.begin(), values.end());
        std::string out;
        run(argv, out);
        return out;
    }

    std::map<int, long> readTcp(int ref, int count, const char *type = "4") {
        return mbpollValues(mbpollTcp({"-t", type, "-r", std::to_string(ref), "-c", std::to_string(count)}));
    }

    // A socat pseudo-terminal pair DIR/a <-> DIR/b.
    void nullModem(Child &socat, const std::string &a = "a", const std::string &b = "b") {
        ASSERT_TRUE(socat.start({"socat", "pty,raw,echo=0,link=" + dir.file(a), "pty,raw,echo=0,link=" + dir.file(b)}));
        ASSERT_TRUE(eventually([&] {
            struct stat st;
            return stat(dir.file(a).c_str(), &st) == 0 && stat(dir.file(b).c_str(), &st) == 0;
        })) << "socat did not create its ptys";
    }

    // pymodbus's RTU slave on DIR/b, the null modem's far end, ready to answer.
    void rtuSlave(Child &slave) {
        ASSERT_TRUE(slave.start({"/usr/bin/python3", kServerPy, dir.file("b"), "rtu"}));
        ASSERT_TRUE(slave.waitFor("READY", Ms(10000))) << slave.output();
    }
};

// A Modbus TCP read of count holding registers from reg, unit 1.
inline std::vector<uint8_t> readRequest(uint16_t tid, uint16_t reg, uint16_t count) {
    return {uint8_t(tid >> 8), uint8_t(tid), 0, 0, 0, 6, 1, 3, uint8_t(reg >> 8), uint8_t(reg), 0, uint8_t(count)};
}

// A good client's round trip: one register read.
inline bool served(int fd, uint16_t tid) {
    auto req = readRequest(tid, 0, 1);
    uint8_t resp[11];
    return sendAll(fd, req.data(), req.size()) && recvExact(fd, resp, sizeof resp, Ms(3000)) && resp[0] == (tid >> 8) &&
           resp[1] == uint8_t(tid) && resp[7] == 3;
}

// One tmux server of its own, with one window running a command.
class Tmux {
public:
    // A socket per instance: a server being killed by the previous test of
    // the same process may still hold its name.
    Tmux() : sock_("mbgw" + std::to_string(getpid()) + "-" + std::to_string(next_++)) {}
    ~Tmux() { cmd({"kill-server"}); }

    bool start(const std::string &command, int columns = 150, int rows = 50) {
        return cmd({"new-session", "-d", "-s", "gw", "-x", std::to_string(columns), "-y", std::to_string(rows),
                    command + "; sleep 30"})
                   .first == 0;
    }
    void keys(const std::string &k) { cmd({"send-keys", "-t", "gw", k}); }
    std::string screen() { return cmd({"capture-pane", "-p", "-J", "-S", "-2000", "-t", "gw"}).second; }
    // What the window shows now, one terminal row a line (no history, no joins).
    std::string visible() { return cmd({"capture-pane", "-p", "-t", "gw"}).second; }
    // True once the window itself shows what (scrolled off does not count).
    bool displays(const std::string &what) {
        return eventually([&] { return visible().find(what) != std::string::npos; }, Ms(5000));
    }
    // True once the screen shows what at least times times.
    bool shows(const std::string &what, size_t times = 1) {
        return eventually([&] { return count(screen(), what) >= times; }, Ms(5000));
    }

private:
    static size_t count(const std::string &s, const std::string &what) {
        size_t n = 0;
        for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
        return n;
    }
    std::pair<int, std::string> cmd(std::vector<std::string> args) {
        std::vector<std::string> argv = {"tmux", "-L", sock_};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        int rc = run(argv, out);
        return {rc, out};
    }
    static inline int next_ = 0;
    std::string sock_;
};

// A Modbus TCP frame: MBAP header for unit, then the PDU.
inline std::vector<uint8_t> mbapFrame(uint16_t tid, uint8_t unit, const std::vector<uint8_t> &pdu) {
    std::vector<uint8_t> f(7 + pdu.size());
    const uint8_t head[7] = {uint8_t(tid >> 8), uint8_t(tid), 0, 0, 0, uint8_t(pdu.size() + 1), unit};
    std::copy(head, head + 7, f.begin());
    std::copy(pdu.begin(), pdu.end(), f.begin() + 7);
    return f;
}

// One answer: the MBAP header, then its PDU; empty when none came in time.
inline std::vector<uint8_t> mbapAnswer(int fd, Ms timeout = Ms(5000)) {
    std::vector<uint8_t> f(7);
    if (!recvExact(fd, f.data(), 7, timeout)) return {};
    const size_t len = size_t(f[4]) << 8 | f[5];
    if (len < 2 || len > 254) return {};
    f.resize(6 + len);
    if (!recvExact(fd, f.data() + 7, len - 1, timeout)) return {};
    return f;
}

// Two serial lines, each a socat pty pair DIR/mN <-> DIR/dN with a pymodbus
// device of the given slave ids on dN, for a gateway whose master ports sit on mN.
class GatewayWithDevices : public Gateway {
protected:
    Child socat[2], device[2];

    void line(int n, const std::string &framing, const std::string &ids) {
        const std::string m = "m" + std::to_string(n), d = "d" + std::to_string(n);
        nullModem(socat[n], m, d);
        ASSERT_TRUE(device[n].start({"/usr/bin/python3", kDeviceServerPy, dir.file(d), framing, ids}));
        ASSERT_TRUE(device[n].waitFor("READY", Ms(10000))) << device[n].output();
    }

    void TearDown() override {
        for (Child &c : device)
            if (c.running()) c.stop(SIGKILL, Ms(5000));
        for (Child &c : socat)
            if (c.running()) c.stop(SIGTERM, Ms(5000));
        Gateway::TearDown();
    }
};

inline std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The README's block of certificate commands, as a user would paste it: a
// CA (ca.crt), the gateway's certificate (server.crt, server.key) and
// clients with the roles Operator and Viewer (Operator.crt, Viewer.crt).
inline std::string readmeCommands() {
    const std::string readme = slurp(MBS_SOURCE_DIR "/README.md");
    size_t mark = readme.find("<!-- tls-commands");
    if (mark == std::string::npos) return "";
    size_t begin = readme.find("```sh\n", mark);
    size_t end = begin == std::string::npos ? begin : readme.find("\n```", begin);
    if (end == std::string::npos) return "";
    return readme.substr(begin + 6, end - begin - 6);
}

// One request of the pymodbus TLS client to unit 1 on port with the client
// certificate crt and its key: op "read" or "write" at addr; its result line.
inline std::string tlsClientRequest(int port, const std::string &crt, const std::string &key, const std::string &op,
                                    int addr, int value = 0) {
    std::vector<std::string> argv = {"/usr/bin/python3",  kTlsClientPy, std::to_string(port), crt, key, op,
                                     std::to_string(addr)};
    if (op == "write") argv.push_back(std::to_string(value));
    std::string out;
    run(argv, out, Ms(15000));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace gwt
