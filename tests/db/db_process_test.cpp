// Several processes on one shared table under the named lock: one creates
// and fills it, another reuses it and sees the values, and eight processes
// changing neighbouring bits of the same registers lose no update.
#include <gmock/gmock.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db_fixture.h"

using dbtest::IpcNames;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const std::string helperPath = MBS_BINARY_DIR "/bin/db_helper";

std::string drain(int fd) {
    std::string text;
    char buf[4096];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
    return text;
}

// A helper process with its standard streams on pipes. It is killed and
// reaped if the test leaves before it ended.
class Helper {
public:
    // program: the helper's command, by default this build's db_helper.
    Helper(const IpcNames &ipc, int n, std::vector<std::string> job, std::vector<std::string> program = {helperPath}) {
        std::vector<std::string> args = program;
        args.insert(args.end(), {std::to_string(ipc.key), ipc.sem, std::to_string(n)});
        args.insert(args.end(), job.begin(), job.end());
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1], out_ = out[0], err_ = err[0];
    }
    ~Helper() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_})
            if (fd >= 0) close(fd);
    }
    Helper(const Helper &) = delete;
    Helper &operator=(const Helper &) = delete;

    bool started() const { return pid_ > 0; }

    // Reads standard output until it holds `text` or the deadline passes.
    bool awaitOutput(const std::string &text, Clock::time_point deadline) {
        while (out.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[512];
            const ssize_t got = read(out_, buf, sizeof buf);
            if (got <= 0) return false;
            out.append(buf, static_cast<size_t>(got));
        }
        return true;
    }

    void say(const char *line) { (void)!write(in_, line, std::strlen(line)); }

    // Exit code, or -1 when it had to be killed at the deadline.
    int wait(Clock::time_point deadline) {
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{pidfd, POLLIN, 0};
        const bool ended = pidfd >= 0 && left.count() > 0 && poll(&p, 1, static_cast<int>(left.count())) == 1;
        if (pidfd >= 0) close(pidfd);
        if (!ended) kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        out += drain(out_);
        err += drain(err_);
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string out, err;

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
};

// The command of a db_helper built for the other word size, from
// MBS_OTHER_ABI_HELPER (an emulator and its arguments, then the helper;
// scripts/cross sets it for a 32-bit target); empty when not given.
std::vector<std::string> otherWordSizeHelper() {
    std::vector<std::string> words;
    const char *text = std::getenv("MBS_OTHER_ABI_HELPER");
    std::string word;
    for (const char *p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        if (*p != ' ') {
            word += *p;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

class Processes : public dbtest::ClosedDb {
protected:
    void SetUp() override {
        ClosedDb::SetUp();
        ipc.use();
    }
    Clock::time_point deadline = Clock::now() + 60s;
    IpcNames ipc;
};

}  // namespace

TEST_F(Processes, SecondProcessReusesTheFirstOnesTable) {
    constexpr int n = 64;
    Helper first(ipc, n, {"create"});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(first.awaitOutput("ready\n", deadline)) << first.out;

    Helper second(ipc, n, {"reuse"});
    EXPECT_EQ(second.wait(deadline), 0) << second.out << second.err;
    first.say("go\n");
    EXPECT_EQ(first.wait(deadline), 0) << first.out << first.err;

    const std::string key = std::to_string(ipc.key);
    EXPECT_THAT(first.out, HasSubstr("Initializing semaphore " + ipc.sem + " \n"));
    EXPECT_THAT(first.out, HasSubstr("key = " + key));
    EXPECT_THAT(first.out, HasSubstr("Reset database content to 0\n"));
    EXPECT_EQ(first.err, "");
    EXPECT_THAT(second.out, HasSubstr("Semaphore " + ipc.sem + " exists, trying to reuse\n"));
    EXPECT_THAT(second.out, ::testing::Not(HasSubstr("Reset database")));
    EXPECT_THAT(second.err,
                HasSubstr("Shared memory with name [MBData] and key " + key + " already exists, trying to reuse it\n"));

    // The segment outlives both; a larger table does not fit it, a smaller one does.
    Helper larger(ipc, n + 1, {"open"});
    EXPECT_EQ(larger.wait(deadline), 4);
    EXPECT_THAT(larger.err, HasSubstr("Failed to reuse shared memory with name [MBData]"));
    Helper smaller(ipc, n - 2, {"open"});
    EXPECT_EQ(smaller.wait(deadline), 0);
}

TEST_F(Processes, NoUpdateIsLostBetweenProcesses) {
    constexpr int n = 16, workers = 8;
    constexpr long iterations = 20001;  // odd: every flipped bit ends set
    ::testing::internal::CaptureStdout();
    const int lock = initializeSemaphore();
    const int open = MB_Open(n);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(lock, 0);
    ASSERT_EQ(open, 0);
    MB_Zero();

    // Holding the lock keeps every worker in its MB_Open, so they all start
    // at once when it is released.
    std::vector<std::unique_ptr<Helper>> helpers;
    lockSemaphore();
    for (int p = 0; p < workers; ++p) {
        helpers.push_back(std::make_unique<Helper>(
            ipc, n, std::vector<std::string>{"flip", std::to_string(p), std::to_string(iterations)}));
        EXPECT_TRUE(helpers.back()->started());
    }
    unlockSemaphore();
    for (int p = 0; p < workers; ++p)
        EXPECT_EQ(helpers[p]->wait(deadline), 0) << "worker " << p << ": " << helpers[p]->err;

    EXPECT_EQ(MB_GetWord(0), 0x0000);
    EXPECT_EQ(MB_GetByte(2), 0xFF);
    EXPECT_EQ(MB_GetByte(3), 0x00);
}

// A 32-bit and a 64-bit program on one table: whichever comes second refuses
// the lock the first one made, since the two would read its count apart.
TEST_F(Processes, LockOfTheOtherWordSizeIsRefusedBothWays) {
    const std::vector<std::string> other = otherWordSizeHelper();
    if (other.empty()) GTEST_SKIP() << "MBS_OTHER_ABI_HELPER names no helper of the other word size";
    constexpr int n = 16;
    {
        Helper theirs(ipc, n, {"create"}, other);
        ASSERT_TRUE(theirs.awaitOutput("ready\n", deadline)) << theirs.out << theirs.err;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int lock = initializeSemaphore();
        const std::string err = ::testing::internal::GetCapturedStderr();
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(lock, -1);
        EXPECT_THAT(err, HasSubstr("32-bit and 64-bit programs cannot share the database lock"));
        theirs.say("go\n");
        EXPECT_EQ(theirs.wait(deadline), 1) << theirs.err;  // its table, untouched by us
    }
    ipc.remove();

    ::testing::internal::CaptureStdout();
    const int lock = initializeSemaphore();
    const int open = MB_Open(n);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(lock, 0);
    ASSERT_EQ(open, 0);
    Helper theirs(ipc, n, {"open"}, other);
    EXPECT_EQ(theirs.wait(deadline), 65);
    EXPECT_THAT(theirs.err, HasSubstr("32-bit and 64-bit programs cannot share the database lock"));
}
