// Stop and reload signals reach the run loop whenever they come: during
// the start, and while a descriptor keeps every round busy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "proc.hpp"

extern char **environ;

using namespace gwt;

namespace {

// A SIGHUP that comes while the gateway is still starting (here while it
// loads the HTTP server's library, after the signal's handler is in place)
// is taken once it runs, not left until something else wakes it.
TEST_F(Gateway, ReloadAskedDuringTheStartIsTaken) {
    const std::string cfg = database(false) + tcp() + "[HTTP SERVER]\nEnabled : Y\nPort : 0\n";
    dir.write("gateway.cfg", cfg);
    for (int round = 0; round < 3; ++round) {
        Child g;
        ASSERT_TRUE(g.start({kGateway, dir.file("gateway.cfg")}));
        ASSERT_TRUE(g.waitFor("Modbus TCP on", Ms(10000))) << g.output();
        ASSERT_GT(g.pid(), 0);
        kill(g.pid(), SIGHUP);
        EXPECT_TRUE(g.waitFor("reload: nothing changed", Ms(3000))) << "round " << round << "\n" << g.output();
        EXPECT_EQ(g.stop(SIGTERM, Ms(5000)), 0) << g.output();
    }
}

// The console on a terminal that is never empty: every poll finds its
// descriptor ready. A SIGTERM still stops the gateway at once.
TEST_F(Gateway, StopNotHeldBackByADescriptorThatStaysReady) {
    dir.write("gateway.cfg", database(false));
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    fcntl(master, F_SETFL, O_NONBLOCK);
    termios raw{};
    ASSERT_EQ(tcgetattr(master, &raw), 0);
    cfmakeraw(&raw);  // no echo of keys sent before the console sets its mode
    ASSERT_EQ(tcsetattr(master, TCSANOW, &raw), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, slave.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
    const std::string cfgPath = dir.file("gateway.cfg");
    char *argv[] = {const_cast<char *>(kGateway.c_str()), const_cast<char *>("--console"),
                    const_cast<char *>(cfgPath.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);

    // Once the main menu shows, keys it answers by drawing itself again,
    // whenever the terminal takes more; what the gateway writes is read.
    std::string out;
    const std::string keys(4096, ' ');
    std::vector<char> buf(1 << 16);
    int status = -1;
    bool feeding = false;
    auto exited = [&] { return waitpid(pid, &status, WNOHANG) == pid; };
    auto pumpUntil = [&](auto done, Ms timeout) {
        for (const auto end = Clock::now() + timeout; Clock::now() < end;) {
            if (done()) return true;
            pollfd p{master, static_cast<short>(POLLIN | (feeding ? POLLOUT : 0)), 0};
            if (poll(&p, 1, 10) <= 0) continue;
            if (p.revents & POLLOUT) (void)!write(master, keys.data(), keys.size());
            if (p.revents & POLLIN)
                if (const ssize_t n = read(master, buf.data(), buf.size()); n > 0 && out.size() < (1u << 20))
                    out.append(buf.data(), static_cast<size_t>(n));
        }
        return false;
    };
    const bool running = pumpUntil([&] { return out.find("MBGATEWAY MAIN MENU") != std::string::npos; }, Ms(10000));
    EXPECT_TRUE(running) << out.substr(0, 4000);
    feeding = true;
    if (running) pumpUntil([] { return false; }, Ms(300));  // the loop busy with keys
    kill(pid, SIGTERM);
    const auto t0 = Clock::now();
    const bool stopped = pumpUntil(exited, Ms(6000));
    const auto took = std::chrono::duration_cast<Ms>(Clock::now() - t0);
    if (!stopped) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(master);
    ASSERT_TRUE(stopped) << "still running " << took.count() << " ms after SIGTERM";
    EXPECT_LT(took, Ms(3000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
