// Serial ports on pseudo-terminals: the test holds the master side, the
// library opens the slave through spSetDevice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/pty.h"
#include "vornutil.h"

// Drives the serial-port calls of vornutil against a pseudo-terminal, with the test reading and
// writing the master side as the peer. The fixture names the slave as the port's device, opens it,
// and undoes both afterwards. Where timing or errors must be exact, a test installs a vu_syscalls
// table whose functions fake one outcome and pass the rest to the saved real call. Those are plain
// function pointers, so they share their state with the tests through globals that have to be set
// before use. The helpers declared first touch the kernel's termios2, whose header cannot be
// included next to termios.h.
unsigned probeOutSpeed(int fd);
bool tcsets2Cflag(unsigned long request, const void *arg, unsigned &cflag);
bool fakeLineSetup(unsigned long request, void *arg, int &rc);
bool termios2Missing(int fd);

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(5);
constexpr int kPort = 5;

class PtyPort : public ::testing::Test {
protected:
    // The order matters: the pty must exist before its slave name can be given to the port, and
    // the port needs that name before it opens. The arguments 7, 0, 3, 0 are indexes: 9600 baud,
    // no parity, 8 data bits, one stop bit, as the tables in EveryLineSettingIsAccepted show.
    void SetUp() override {
        ASSERT_TRUE(line_.open());
        master_ = line_.fd;
        ASSERT_EQ(spSetDevice(kPort, line_.name.c_str()), 0);
        ASSERT_EQ(spOpen(kPort, 7, 0, 3, 0, 0), 0);
    }
    // The trace hook goes first because its context is usually a local of the test body, which is
    // gone by now. The result of spClose is ignored, since some tests have closed the port
    // themselves.
    void TearDown() override {
        spSetTraceHook(nullptr, nullptr);
        vuSetSyscalls(nullptr);
        spClose(kPort);
        spSetDevice(kPort, nullptr);
    }

    // Returns void because ASSERT_EQ needs that. A failed assertion leaves this helper but not the
    // calling test, which goes on to its next statement.
    void sendFromPeer(const std::vector<unsigned char> &bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Waits until the port sees at least n unread bytes.
    int waitUnread(int n) {
        int count = 0;
        for (auto end = Clock::now() + kDeadline; Clock::now() < end;) {
            // Reset in each round so that a failing call cannot return the count of an earlier
            // round. After a timeout the result may be less than n, so callers compare it
            // themselves.
            count = 0;
            if (spGetCountUnread(kPort, &count) != 0 || count >= n) break;
            pollfd p{spGetFd(kPort), POLLIN, 0};
            poll(&p, 1, 10);
        }
        return count;
    }

    // Reads n bytes on the peer side; step runs between reads (to drain the backlog).
    template <typename Step>
    std::vector<unsigned char> peerRead(size_t n, Step step) {
        // May return fewer than n bytes at the deadline, or more than n because one read takes up
        // to 4096, so callers check the size or the whole content. The deadline holds only while
        // master_ is non-blocking.
        std::vector<unsigned char> got;
        unsigned char buf[4096];
        for (auto end = Clock::now() + kDeadline; got.size() < n && Clock::now() < end;) {
            step();
            ssize_t r = read(master_, buf, sizeof buf);
            if (r > 0) {
                got.insert(got.end(), buf, buf + r);
                // Skips the poll while data keeps coming, but still runs step before the next
                // read, so the port gets a chance to refill the kernel buffer.
                continue;
            }
            pollfd p{master_, POLLIN, 0};
            poll(&p, 1, 10);
        }
        return got;
    }
    std::vector<unsigned char> peerRead(size_t n) {
        return peerRead(n, [] {});
    }

    testpty::Pty line_;
    int master_ = -1;
};

std::vector<unsigned char> bytesOf(const std::string &s) { return {s.begin(), s.end()}; }

// One entry per hook call, in call order: the direction ('T' sent, 'R' received) and the bytes.
struct TraceLog {
    std::vector<std::pair<int, std::string>> entries;
};

// ctx must be the TraceLog given to spSetTraceHook. The string is built with an explicit length
// because Modbus frames contain zero bytes that would otherwise cut it short.
void recordTrace(void *ctx, int port, int dir, const unsigned char *data, int len) {
    EXPECT_EQ(port, kPort);
    static_cast<TraceLog *>(ctx)->entries.emplace_back(
        dir, std::string(reinterpret_cast<const char *>(data), static_cast<size_t>(len)));
}

TEST_F(PtyPort, SendsAndReceivesThroughTheOtherEndWithTrace) {
    TraceLog log;
    spSetTraceHook(recordTrace, &log);

    unsigned char out[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
    int len = sizeof out;
    ASSERT_EQ(spPutData(kPort, out, &len, 0), 0);
    EXPECT_EQ(peerRead(sizeof out), std::vector<unsigned char>(out, out + sizeof out));
    // Preset to a value the call cannot sensibly return, so a success that forgot to store the
    // count would show.
    int unsent = -1;
    EXPECT_EQ(spGetCountUnsent(kPort, &unsent), 0);
    EXPECT_EQ(unsent, 0);

    sendFromPeer(bytesOf("reply"));
    EXPECT_EQ(waitUnread(5), 5);
    unsigned char in[16];
    // count goes in as the room in the buffer and comes out as the bytes delivered. With "reply"
    // waiting, 3 gives "rep", then 16 gives the remaining "ly" and sets count to 2.
    int count = 3;
    ASSERT_EQ(spGetData(kPort, in, &count, 0), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(in), 3), "rep");
    count = sizeof in;
    ASSERT_EQ(spGetData(kPort, in, &count, 0), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(in), static_cast<size_t>(count)), "ly");
    count = sizeof in;
    ASSERT_EQ(spGetData(kPort, in, &count, 0), 0);  // nothing waiting: not an error
    EXPECT_EQ(count, 0);

    // Three entries for four transfers: the read that found nothing leaves no trace.
    const std::vector<std::pair<int, std::string>> want = {
        {'T', std::string(reinterpret_cast<char *>(out), sizeof out)}, {'R', "rep"}, {'R', "ly"}};
    EXPECT_EQ(log.entries, want);
}

TEST_F(PtyPort, PurgeDropsUnreadAndTheReceiveCountRunsAhead) {
    // Any value but 0 would do; it proves that the call writes its result on a freshly opened
    // port.
    uint16_t start = 0xAAAA;
    ASSERT_EQ(spGetDMACount(kPort, &start), 0);
    EXPECT_EQ(start, 0);

    sendFromPeer(bytesOf("abcdefg"));
    ASSERT_EQ(waitUnread(7), 7);
    uint16_t dma = 0;
    ASSERT_EQ(spGetDMACount(kPort, &dma), 0);
    EXPECT_EQ(dma, 7);  // counted before anything was read

    unsigned char in[8];
    int count = 3;
    ASSERT_EQ(spGetData(kPort, in, &count, 0), 0);
    // The count follows what arrived, not what was fetched: taking 3 of the 7 bytes leaves it at
    // 7, and dropping the other 4 does not lower it, so two more bytes make 9.
    ASSERT_EQ(spGetDMACount(kPort, &dma), 0);
    EXPECT_EQ(dma, 7);

    ASSERT_EQ(spPurgeDataUnread(kPort), 0);
    int unread = -1;
    ASSERT_EQ(spGetCountUnread(kPort, &unread), 0);
    EXPECT_EQ(unread, 0);
    count = sizeof in;
    ASSERT_EQ(spGetData(kPort, in, &count, 0), 0);
    EXPECT_EQ(count, 0);

    sendFromPeer(bytesOf("hi"));
    ASSERT_EQ(waitUnread(2), 2);
    ASSERT_EQ(spGetDMACount(kPort, &dma), 0);
    EXPECT_EQ(dma, 9);  // purged bytes were taken in too
}

// A pty's kernel buffer grows and drains asynchronously, so "full" is made
// exact by a write that refuses while the test says the kernel is full.
bool g_kernelFull = false;
ssize_t (*g_realWrite)(int, const void *, size_t) = nullptr;
// EAGAIN is what a non-blocking write reports when there is no room, so the port takes its normal
// path for a full buffer without depending on the pty's real size.
ssize_t refusingWrite(int fd, const void *buf, size_t n) {
    if (g_kernelFull) {
        errno = EAGAIN;
        return -1;
    }
    return g_realWrite(fd, buf, n);
}

TEST_F(PtyPort, FrameQueuedBehindAFullKernelBufferArrivesWholeAndInOrder) {
    // Saved before the swap, so that the fake forwards to the original function and not to itself.
    g_realWrite = vuGetSyscalls()->write;
    vu_syscalls table{};
    table.write = refusingWrite;
    vuSetSyscalls(&table);

    size_t sent = 0;
    // Numbers the bytes across all frames, so byte i of the whole stream is i % 251. Because 251
    // does not divide a power of two, a lost block shows: with 256 bytes missing, the next value
    // would be off by 5.
    auto pattern = [&](int n) {
        std::vector<unsigned char> b(static_cast<size_t>(n));
        for (auto &c : b) c = static_cast<unsigned char>(sent++ % 251);
        return b;
    };
    auto put = [](std::vector<unsigned char> b) {
        int len = static_cast<int>(b.size());
        return spPutData(kPort, b.data(), &len, 0);
    };

    ASSERT_EQ(put(pattern(100)), 0);  // taken by the kernel at once
    g_kernelFull = true;
    ASSERT_EQ(put(pattern(600)), 0);  // queued whole in the port
    int unsent = 0;
    ASSERT_EQ(spGetCountUnsent(kPort, &unsent), 0);
    EXPECT_EQ(unsent, 600);

    // More than the backlog has left: refused whole, nothing of it queued.
    std::vector<unsigned char> big(4000, 0xEE);
    // 600 queued plus 4000 is more than the 4096 bytes the backlog holds. This frame does not come
    // from pattern, so sent stays at 700 and any byte of it that slipped through would break the
    // sequence.
    int len = static_cast<int>(big.size());
    EXPECT_EQ(spPutData(kPort, big.data(), &len, 0), VU_SP_EFULL);
    EXPECT_EQ(len, 0);
    ASSERT_EQ(spGetCountUnsent(kPort, &unsent), 0);
    EXPECT_EQ(unsent, 600);

    ASSERT_EQ(put(pattern(300)), 0);  // still fits behind the first frame
    g_kernelFull = false;
    // Asking for the unsent count is what makes the port hand its backlog to the kernel; without
    // it the peer would get the first 100 bytes and then wait until the deadline.
    auto got = peerRead(sent, [&] { spGetCountUnsent(kPort, &unsent); });
    ASSERT_EQ(got.size(), sent);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i % 251) << "at byte " << i;
    ASSERT_EQ(spGetCountUnsent(kPort, &unsent), 0);
    EXPECT_EQ(unsent, 0);
}

// The real kernel buffer: writing far more than it holds while the peer
// does not read still delivers every byte in order once the peer reads.
TEST_F(PtyPort, KernelBufferFillingUpLosesNothing) {
    size_t sent = 0;
    int unsent = 0;
    // Stops once 1024 bytes are queued. Before the last put at most 1023 are waiting, so at most
    // 1279 are afterwards, well below the 4096 at which spPutData would refuse. The limit of 1000
    // rounds ends the loop if the kernel keeps taking everything.
    for (int i = 0; i < 1000 && unsent < 1024; ++i) {
        std::vector<unsigned char> b(256);
        for (auto &c : b) c = static_cast<unsigned char>(sent++ % 251);
        int len = 256;
        ASSERT_EQ(spPutData(kPort, b.data(), &len, 0), 0);
        ASSERT_EQ(spGetCountUnsent(kPort, &unsent), 0);
    }
    ASSERT_GT(unsent, 0) << "the kernel never filled up";
    auto got = peerRead(sent, [&] { spGetCountUnsent(kPort, &unsent); });
    ASSERT_EQ(got.size(), sent);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i % 251) << "at byte " << i;
    ASSERT_EQ(spGetCountUnsent(kPort, &unsent), 0);
    EXPECT_EQ(unsent, 0);
}

// A pty keeps the rate, PARODD, CMSPAR and CSTOPB but forces CS8 and no
// PARENB, so the flags are checked as the library asked for them.
unsigned g_lastCflag = 0;
int (*g_realIoctl)(int, unsigned long, void *) = nullptr;
int recordingIoctl(int fd, unsigned long request, void *arg) {
    // Leaves g_lastCflag alone for other requests, so after spOpen it holds the flags of the last
    // TCSETS2.
    tcsets2Cflag(request, arg, g_lastCflag);
    return g_realIoctl(fd, request, arg);
}

TEST_F(PtyPort, EveryLineSettingIsAccepted) {
    if (termios2Missing(spGetFd(kPort)))
        GTEST_SKIP() << "no termios2 here (an emulator): B-code rates only, and its termios drops CMSPAR";
    g_realIoctl = vuGetSyscalls()->ioctl;
    vu_syscalls table{};
    table.ioctl = recordingIoctl;
    vuSetSyscalls(&table);

    // The position in each table is the argument given to spOpen, so the order is part of the
    // check: parity runs none, odd, even, mark, space, and size from 5 to 8 bits.
    const unsigned rates[] = {110, 150, 300, 600, 1200, 2400, 4800, 9600, 19200, 28800, 38400, 57600, 115200};
    const tcflag_t parity[] = {0, PARENB | PARODD, PARENB, PARENB | CMSPAR | PARODD, PARENB | CMSPAR};
    const tcflag_t size[] = {CS5, CS6, CS7, CS8};
    for (int b = 0; b < 13; ++b)
        for (int p = 0; p < 5; ++p)
            for (int d = 0; d < 4; ++d)
                for (int s = 0; s < 2; ++s) {
                    SCOPED_TRACE(::testing::Message() << b << "/" << p << "/" << d << "/" << s);
                    ASSERT_EQ(spOpen(kPort, b, p, d, s, 0), 0);
                    // Copied before further calls on the port can replace it.
                    const unsigned c = g_lastCflag;
                    EXPECT_EQ(c & (PARENB | PARODD | CMSPAR), parity[p]);
                    EXPECT_EQ(c & CSIZE, size[d]);
                    EXPECT_EQ((c & CSTOPB) != 0, s == 1);
                    EXPECT_EQ(c & (CLOCAL | CREAD | CRTSCTS), CLOCAL | CREAD);
                    termios t{};
                    ASSERT_EQ(tcgetattr(spGetFd(kPort), &t), 0);
                    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
                    // Compares what the device kept with what was asked, leaving out PARENB and
                    // CSIZE, which the pty overrides.
                    EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR | CSTOPB), c & (PARODD | CMSPAR | CSTOPB));
                    // Read through termios2 because 28800 has no B-code for tcgetattr to show. A
                    // failed probe gives 0, which matches no rate.
                    EXPECT_EQ(probeOutSpeed(spGetFd(kPort)), rates[b]);
                }
}

// Without termios2 (ENOSYS, as under qemu-user) the port is set up through
// the older requests: every rate with a B-code, and 28800, which has none,
// refused rather than set to something else.
int noTermios2Ioctl(int fd, unsigned long request, void *arg) {
    // fakeLineSetup serves here just to recognise the two termios2 requests; its successful answer
    // is dropped and ENOSYS reported instead.
    int ignored = 0;
    if (fakeLineSetup(request, arg, ignored)) {
        errno = ENOSYS;
        return -1;
    }
    return g_realIoctl(fd, request, arg);
}

TEST_F(PtyPort, WithoutTermios2TheOlderRequestsSetTheLine) {
    g_realIoctl = vuGetSyscalls()->ioctl;
    vu_syscalls table{};
    table.ioctl = noTermios2Ioctl;
    vuSetSyscalls(&table);
    const struct {
        int index;
        speed_t speed;  // 0: refused
    } cases[] = {{0, B110}, {7, B9600}, {9, 0}, {12, B115200}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        // Index 9 is 28800, the rate without a B-code. The other arguments ask for odd parity, 7
        // data bits and two stop bits, of which the pty keeps PARODD and CSTOPB.
        ASSERT_EQ(spOpen(kPort, c.index, 1, 2, 1, 0), c.speed != 0 ? 0 : VU_SP_ESETUP);
        if (c.speed == 0) continue;
        termios t{};
        ASSERT_EQ(tcgetattr(spGetFd(kPort), &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & (PARODD | CSTOPB), PARODD | CSTOPB);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        // Changing the handshake rewrites the line settings, so the speed is checked again to see
        // that it survived.
        ASSERT_EQ(spSetHandshaking(kPort, 1), 0);
        ASSERT_EQ(tcgetattr(spGetFd(kPort), &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
    }
}

TEST_F(PtyPort, BadLineSettingsAreRefused) {
    // Each row spoils one argument, just outside its range: 13 follows the last rate index 12, 5
    // the last parity, 4 the last size, and 2 the last stop-bit choice.
    const int bad[][6] = {{13, 0, 3, 0, 0}, {-1, 0, 3, 0, 0}, {7, 5, 3, 0, 0}, {7, -1, 3, 0, 0},
                          {7, 0, 4, 0, 0},  {7, 0, -1, 0, 0}, {7, 0, 3, 2, 0}, {7, 0, 3, 0, 1}};
    for (const auto &a : bad) EXPECT_EQ(spOpen(kPort, a[0], a[1], a[2], a[3], a[4]), VU_SP_EARG);
}

unsigned g_modemIoctls = 0;
int countingIoctl(int fd, unsigned long request, void *arg) {
    if (request == TIOCMBIS || request == TIOCMBIC || request == TIOCMGET || request == TIOCSERGETLSR) ++g_modemIoctls;
    return g_realIoctl(fd, request, arg);
}

// A device without modem lines or line status answers the first question;
// the port does not ask it again for every transaction.
TEST_F(PtyPort, MissingModemLinesAreAskedForOnce) {
    g_realIoctl = vuGetSyscalls()->ioctl;
    vu_syscalls table{};
    table.ioctl = countingIoctl;
    vuSetSyscalls(&table);
    // Zeroed after the fixture has opened the port, so just the requests from here on count.
    g_modemIoctls = 0;
    int cts = 7, unsent = 7;
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(spSetRTS(kPort, 1), 0);
        EXPECT_EQ(spGetCTS(kPort, &cts), 0);
        EXPECT_EQ(cts, 0);
        EXPECT_EQ(spSetRTS(kPort, 0), 0);
        EXPECT_EQ(spGetCountUnsent(kPort, &unsent), 0);
        EXPECT_EQ(unsent, 0);
    }
    // Five rounds make fifteen modem-line calls and five for the unsent count, yet two requests
    // reach the device.
    EXPECT_EQ(g_modemIoctls, 2u) << "one for the modem lines, one for the line status";
    spClose(kPort);
    ASSERT_EQ(spOpen(kPort, 7, 0, 3, 0, 0), 0);
    EXPECT_EQ(spSetRTS(kPort, 1), 0);
    EXPECT_EQ(g_modemIoctls, 3u) << "a port opened again asks again";
}

TEST_F(PtyPort, ModemLinesAndLineDriverAreHarmlessOnAPty) {
    EXPECT_EQ(spSetRTS(kPort, 1), 0);
    EXPECT_EQ(spSetRTS(kPort, 0), 0);
    EXPECT_EQ(spSetDTR(kPort, 1), 0);
    int cts = 7;
    EXPECT_EQ(spGetCTS(kPort, &cts), 0);
    EXPECT_EQ(cts, 0);
    for (int iface : {1, 2, 3}) EXPECT_EQ(spSetPortPhysicalLayer(kPort, iface), 0);
    for (int iface : {0, 4}) EXPECT_EQ(spSetPortPhysicalLayer(kPort, iface), VU_SP_EARG);

    // On first, then off, so that clearing the flag is tested on a line where it was really set.
    for (int on : {1, 0}) {
        ASSERT_EQ(spSetHandshaking(kPort, on), 0);
        termios t{};
        ASSERT_EQ(tcgetattr(spGetFd(kPort), &t), 0);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, on == 1);
    }
}

// The line driver's answers to the RS-485 requests: a device, kernel or
// emulator without them leaves the line as it is; a failing device is an
// error. The line setup is answered by the fake too, so the port opens
// where the termios2 requests are missing as well.
int g_rs485Errno = 0;
int rs485Ioctl(int fd, unsigned long request, void *arg) {
    int rc = 0;
    // Must come before the RS-485 check and the real call: it lets spOpen succeed without the
    // kernel's termios2.
    if (fakeLineSetup(request, arg, rc)) return rc;
    if (request == TIOCGRS485 || request == TIOCSRS485) {
        errno = g_rs485Errno;
        return -1;
    }
    return g_realIoctl(fd, request, arg);
}

// Does without the fixture because the fake table has to be in place before the port is opened;
// hence the cleanup by hand at the end.
TEST(SerialPort, LineDriverAnswers) {
    testpty::Pty line;
    ASSERT_TRUE(line.open());
    g_realIoctl = vuGetSyscalls()->ioctl;
    vu_syscalls table{};
    table.ioctl = rs485Ioctl;
    vuSetSyscalls(&table);
    ASSERT_EQ(spSetDevice(kPort, line.name.c_str()), 0);
    ASSERT_EQ(spOpen(kPort, 7, 0, 3, 0, 0), 0);
    // The first four errors mean that the request is unknown and count as success. EIO is reported
    // as a hang-up, and EPERM stands for the remaining failures.
    const struct {
        int err, code;
    } cases[] = {{ENOTTY, 0}, {EINVAL, 0}, {EOPNOTSUPP, 0}, {ENOSYS, 0}, {EIO, VU_SP_EHANGUP}, {EPERM, VU_SP_EIO}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::strerror(c.err));
        g_rs485Errno = c.err;
        for (int iface : {1, 2, 3}) EXPECT_EQ(spSetPortPhysicalLayer(kPort, iface), c.code);
    }
    spClose(kPort);
    spSetDevice(kPort, nullptr);
    vuSetSyscalls(nullptr);
}

TEST_F(PtyPort, HangUpWhenTheOtherEndCloses) {
    line_.close();
    master_ = -1;
    unsigned char buf[8] = {1, 2, 3};
    // Goes in as 8 and must come back as 0, so a caller that looks at the count alone does not
    // take stale buffer content for data.
    int count = sizeof buf;
    EXPECT_EQ(spGetData(kPort, buf, &count, 0), VU_SP_EHANGUP);
    EXPECT_EQ(count, 0);
    int len = 3;
    EXPECT_EQ(spPutData(kPort, buf, &len, 0), VU_SP_EHANGUP);
    int unread = 0;
    EXPECT_EQ(spGetCountUnread(kPort, &unread), VU_SP_EHANGUP);
    EXPECT_EQ(spClose(kPort), 0);
}

// Whether an unprivileged process can open the device now: 0 it could,
// EBUSY or another error number it could not.
int unprivilegedOpen(const std::string &path) {
    pid_t pid = fork();
    if (pid == 0) {
        // Root may open a terminal despite exclusive mode, so the child gives up its rights first.
        // The group goes before the user, since after setuid it could no longer be changed. Exit
        // code 100 marks a failure to do so.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        // _exit keeps the child from running the test program's exit handlers or flushing its
        // copied output. The mask fits the error number into an exit status; EBUSY passes
        // unchanged.
        _exit(fd >= 0 ? 0 : (errno & 0x7F));
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(PtyPort, OpenIsExclusiveUntilClosed) {
    char name[128];
    ASSERT_EQ(ptsname_r(master_, name, sizeof name), 0);
    ASSERT_EQ(chmod(name, 0666), 0);  // nothing but the exclusive open keeps others out
    EXPECT_EQ(unprivilegedOpen(name), EBUSY);
    // The same open that was refused must now succeed, which shows that the mode of the device was
    // not the obstacle.
    ASSERT_EQ(spClose(kPort), 0);
    EXPECT_EQ(unprivilegedOpen(name), 0) << "the close ends it";
    ASSERT_EQ(spOpen(kPort, 7, 0, 3, 0, 0), 0);
    EXPECT_EQ(unprivilegedOpen(name), EBUSY);
}

// ---- the system-call table ------------------------------------------------

struct Fault {
    int failFrom = 0;   // calls from this one on (1-based) fail ...
    int failCount = 0;  // ... this many times
    int err = 0;
    int calls = 0;
    int limit = -1;  // writes only: take at most this many bytes, -1 no limit
};
Fault g_read, g_write;
int g_closes = 0;
vu_syscalls g_real;

// Counts the call before deciding. With failFrom 1 and failCount 3, calls 1 to 3 fail and the
// fourth goes through; a failCount of 0 lets all of them pass.
bool shouldFail(Fault &f) {
    ++f.calls;
    return f.calls >= f.failFrom && f.calls < f.failFrom + f.failCount;
}

ssize_t faultyRead(int fd, void *buf, size_t n) {
    if (shouldFail(g_read)) {
        errno = g_read.err;
        return -1;
    }
    return g_real.read(fd, buf, n);
}

ssize_t faultyWrite(int fd, const void *buf, size_t n) {
    if (shouldFail(g_write)) {
        errno = g_write.err;
        return -1;
    }
    // Produces short writes: with a limit of 7, a 300-byte backlog needs 43 calls, the last one
    // taking 6 bytes.
    if (g_write.limit >= 0 && n > static_cast<size_t>(g_write.limit)) n = static_cast<size_t>(g_write.limit);
    return g_real.write(fd, buf, n);
}

int countingClose(int fd) {
    ++g_closes;
    return g_real.close(fd);
}

class FaultyPort : public PtyPort {
protected:
    void SetUp() override {
        // The real table is copied and the faults cleared before the fakes go in, because
        // PtyPort::SetUp already opens the port through them.
        g_real = *vuGetSyscalls();
        g_read = {};
        g_write = {};
        g_closes = 0;
        vu_syscalls t{};
        t.read = faultyRead;
        t.write = faultyWrite;
        t.close = countingClose;
        vuSetSyscalls(&t);
        PtyPort::SetUp();
    }
};

TEST_F(FaultyPort, ReadFailures) {
    struct Case {
        int failFrom, failCount, err, result;
        const char *got;
    };
    const Case cases[] = {
        {1, 1, EINTR, 0, "ab"},                                           // retried where it happened
        {1, 3, EINTR, 0, "ab"},         {1, 1000, EINTR, VU_SP_EIO, ""},  // interrupted for ever: given up, bounded
        {1, 1, EIO, VU_SP_EHANGUP, ""}, {1, 1, EAGAIN, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        // Cases that end in an error or in EAGAIN can leave "ab" unread, which would add to the
        // next case's bytes.
        ASSERT_EQ(spPurgeDataUnread(kPort), 0);
        sendFromPeer(bytesOf("ab"));
        ASSERT_EQ(waitUnread(2), 2);
        // Armed after both bytes have been seen, with calls back at 0, so the first read from here
        // on is call 1.
        g_read = {c.failFrom, c.failCount, c.err, 0, -1};
        unsigned char buf[8];
        int count = sizeof buf;
        EXPECT_EQ(spGetData(kPort, buf, &count, 0), c.result);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(count)), c.got);
    }
}

TEST_F(FaultyPort, WritesTheKernelDefersWaitInTheBacklog) {
    std::vector<unsigned char> frame(300);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>(i);

    g_write = {1, 1000, EAGAIN, 0, -1};  // a port that never drains
    int len = static_cast<int>(frame.size());
    ASSERT_EQ(spPutData(kPort, frame.data(), &len, 0), 0);
    int unsent = 0;
    ASSERT_EQ(spGetCountUnsent(kPort, &unsent), 0);
    EXPECT_EQ(unsent, 300);
    // 3797 bytes on top of the 300 queued make 4097, one more than fits, which pins the backlog's
    // size exactly.
    std::vector<unsigned char> big(4096 - 300 + 1);
    len = static_cast<int>(big.size());
    EXPECT_EQ(spPutData(kPort, big.data(), &len, 0), VU_SP_EFULL);
    ASSERT_EQ(spGetCountUnsent(kPort, &unsent), 0);
    EXPECT_EQ(unsent, 300);

    g_write = {0, 0, 0, 0, 7};  // now it drains, a few bytes per call
    auto got = peerRead(frame.size(), [&] { spGetCountUnsent(kPort, &unsent); });
    EXPECT_EQ(got, frame);
    ASSERT_EQ(spGetCountUnsent(kPort, &unsent), 0);
    EXPECT_EQ(unsent, 0);

    // The backlog is empty again, so this frame is written at once and meets the error in
    // spPutData itself.
    g_write = {1, 1, EIO, 0, -1};
    len = 4;
    EXPECT_EQ(spPutData(kPort, frame.data(), &len, 0), VU_SP_EHANGUP);
}

TEST_F(FaultyPort, ReopeningClosesFirst) {
    // The port is still open from SetUp, so the old descriptor has to be closed once on the way.
    ASSERT_EQ(spOpen(kPort, 8, 2, 3, 0, 0), 0);
    EXPECT_EQ(g_closes, 1);
    EXPECT_EQ(spClose(kPort), 0);
    EXPECT_EQ(g_closes, 2);
    // A second close fails without reaching the system call, so a descriptor number reused in the
    // meantime cannot be closed by mistake.
    EXPECT_NE(spClose(kPort), 0);
    EXPECT_EQ(g_closes, 2);
}

// ---- ports that are not open ----------------------------------------------

// Every call on port n, with its result.
std::vector<int> everyCall(int n) {
    unsigned char buf[4] = {};
    int count = 4, cts = 0;
    uint16_t dma = 0;
    // A braced list is evaluated from left to right, so the calls run in the order written. count
    // is set back to 4 before each data call because an earlier call may have changed it.
    return {spClose(n),
            spSetPortPhysicalLayer(n, 1),
            spSetHandshaking(n, 0),
            spSetRTS(n, 1),
            spSetDTR(n, 1),
            spPurgeDataUnread(n),
            spGetCountUnread(n, &count),
            (count = 4, spGetData(n, buf, &count, 0)),
            (count = 4, spPutData(n, buf, &count, 0)),
            spGetCountUnsent(n, &count),
            spGetCTS(n, &cts),
            spGetDMACount(n, &dma)};
}

TEST(SerialPort, CallsOnPortsThatAreNotOpenFail) {
    // Numbers outside 0 to VU_SP_MAX_PORTS - 1 are bad arguments; the first and last valid numbers
    // are merely not open, and the two cases must stay distinguishable.
    const struct {
        int port, code;
    } cases[] = {{-1, VU_SP_EARG},
                 {VU_SP_MAX_PORTS, VU_SP_EARG},
                 {100000, VU_SP_EARG},
                 {0, VU_SP_ENOTOPEN},
                 {VU_SP_MAX_PORTS - 1, VU_SP_ENOTOPEN}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        for (int rc : everyCall(c.port)) EXPECT_EQ(rc, c.code);
        EXPECT_EQ(spGetFd(c.port), -1);
    }
    EXPECT_EQ(spSetDevice(-1, "/dev/null"), VU_SP_EARG);
    EXPECT_EQ(spOpen(-1, 7, 0, 3, 0, 0), VU_SP_EARG);
}

TEST(SerialPort, OpenFailuresHaveDistinctCodes) {
    // An array and not a pointer to a literal, since mkdtemp writes the final name into it.
    char dir[] = "/tmp/vu_serial_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string missing = std::string(dir) + "/no-such-tty";
    // Each path fails one stage later: the first does not exist, a directory cannot be opened for
    // writing, and /dev/null opens but is no terminal, so its line setup fails.
    const struct {
        std::string path;
        int code;
    } cases[] = {{missing, VU_SP_ENODEV}, {dir, VU_SP_EOPEN}, {"/dev/null", VU_SP_ESETUP}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // Naming a device succeeds even if it is missing; the failure comes from spOpen, which
        // must leave no descriptor behind.
        ASSERT_EQ(spSetDevice(3, c.path.c_str()), 0);
        EXPECT_EQ(spOpen(3, 7, 0, 3, 0, 0), c.code);
        EXPECT_EQ(spGetFd(3), -1);
    }
    spSetDevice(3, nullptr);
    rmdir(dir);

    // A name that is too long is refused here already, not cut short and left for spOpen to fail
    // on.
    std::string longPath(300, 'x');
    EXPECT_EQ(spSetDevice(3, longPath.c_str()), VU_SP_EARG);
}

}  // namespace
