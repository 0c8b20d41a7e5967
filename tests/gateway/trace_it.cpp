// --trace into a pipe whose reader stops reading: the gateway goes on
// serving TCP and its serial master, drops the lines that do not fit and
// says how many once the reader catches up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "proc.hpp"

extern char **environ;

using namespace gwt;

namespace {

constexpr int kPipeSize = 4096;  // the smallest a pipe can be: full after a few dozen lines

// The gateway with its standard output on a pipe of our own and its
// standard error in a file.
class TracedGateway {
public:
    ~TracedGateway() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            exitStatus(Ms(5000));
        }
        if (out_ >= 0) close(out_);
    }

    bool start(const std::vector<std::string> &argv, const std::string &errFile) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return false;
        fcntl(p[0], F_SETPIPE_SZ, kPipeSize);
        fcntl(p[0], F_SETFL, O_NONBLOCK);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(p[1]);
        out_ = p[0];
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    // Reads what is in the pipe now.
    void read() {
        char buf[4096];
        for (int i = 0; i < 1024; ++i) {
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) break;
            text += std::string(buf, static_cast<size_t>(n));
        }
    }
    bool readUntil(const std::string &needle, Ms timeout, size_t from = 0) {
        return eventually(
            [&] {
                read();
                return text.find(needle, from) != std::string::npos;
            },
            timeout);
    }
    int unread() const {
        int n = 0;
        ioctl(out_, FIONREAD, &n);
        return n;
    }
    int stop(int sig, Ms timeout) {
        kill(pid_, sig);
        return exitStatus(timeout);
    }

    std::string text;  // what was read from the pipe so far

private:
    int exitStatus(Ms timeout) {
        int status = 0;
        bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
        if (!ended) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_t pid_ = -1;
    int out_ = -1;
};

// FC6: write one holding register, unit 1.
bool writeRegister(int fd, uint16_t tid, uint16_t reg, uint16_t value) {
    uint8_t req[] = {uint8_t(tid >> 8),   uint8_t(tid),  0, 0, 0, 6, 1, 6, uint8_t(reg >> 8), uint8_t(reg),
                     uint8_t(value >> 8), uint8_t(value)};
    uint8_t resp[12];
    return sendAll(fd, req, sizeof req) && recvExact(fd, resp, sizeof resp, Ms(3000)) && resp[7] == 6;
}

TEST_F(Gateway, TraceReaderThatStopsReadingNeverStopsTheGateway) {
    Child socat, slave;
    nullModem(socat);
    ASSERT_NO_FATAL_FAILURE(rtuSlave(slave));
    dir.write("gateway.cfg", database(false) +
                                 "[MODBUS PORT 1]\nEnabled : Y\nType : M\nBaud Rate : 192\nResponse Timeout : 300\n"
                                 "Device : " +
                                 dir.file("a") +
                                 "\n[MODBUS PORT 1 COMMANDS]\nSTART\n"
                                 "1, 100, 1, 10, 0, 1, 3, 0\n"
                                 "2, 200, 0, 1, 0, 1, 6, 20\n"
                                 "END\n[GATEWAY]\nTick Period : 50\n" +
                                 tcp());
    TracedGateway g;
    ASSERT_TRUE(g.start({kGateway, "--trace", dir.file("gateway.cfg")}, dir.file("stderr")));
    ASSERT_TRUE(g.readUntil("mbgateway: running", Ms(10000))) << g.text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(g.text, m, std::regex(R"(Modbus TCP on [0-9.]+:(\d+))"))) << g.text;
    tcpPort = std::stoi(m[1]);

    // The reader stops; the master's polls alone fill the pipe.
    ASSERT_TRUE(eventually([&] { return g.unread() >= kPipeSize - 200; }, Ms(10000))) << g.unread();
    int fd = connectLocal(tcpPort);
    ASSERT_GE(fd, 0);
    int servedCount = 0;
    for (uint16_t tid = 1; tid <= 200 && served(fd, tid); ++tid) ++servedCount;
    EXPECT_EQ(servedCount, 200) << "TCP waited for the trace reader";
    EXPECT_TRUE(writeRegister(fd, 201, 200, 4242));
    EXPECT_TRUE(slave.waitFor("SET 20 4242", Ms(5000))) << "the serial master waited for the trace reader\n"
                                                        << slave.output();

    // The reader catches up: the next lines come after the count of those
    // dropped (a shorter line may have fitted in between, with its own count).
    g.read();
    size_t resumed = g.text.size();
    EXPECT_TRUE(served(fd, 202));
    ASSERT_TRUE(g.readUntil("line(s) dropped", Ms(5000), resumed)) << g.text.substr(resumed);
    static const std::regex notice(R"(\d+\.\d{6} trace: (\d+) line\(s\) dropped\n)");
    long dropped = 0;
    size_t after = 0;
    for (auto it = std::sregex_iterator(g.text.begin(), g.text.end(), notice); it != std::sregex_iterator(); ++it) {
        dropped += std::stol((*it)[1]);
        after = static_cast<size_t>(it->position(0) + it->length(0));
    }
    EXPECT_GE(dropped, 300) << "two lines for each TCP request, nearly all of them dropped";
    EXPECT_TRUE(g.readUntil(" TCP", Ms(5000), after)) << g.text.substr(after);
    close(fd);

    // Stopping prints too: it must not wait for a reader that stopped again.
    ASSERT_TRUE(eventually([&] { return g.unread() >= kPipeSize - 200; }, Ms(10000))) << g.unread();
    EXPECT_EQ(g.stop(SIGTERM, Ms(5000)), 0);
    slave.stop(SIGTERM, Ms(5000));
}

}  // namespace
