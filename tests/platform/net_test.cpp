// Network lines: the test holds a loopback listener as the converter or the
// Modbus TCP device; the library connects to it through spSetDevice.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "vornutil.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;
// Upper bound for each waiting loop, so a lost byte fails a test instead of hanging it.
constexpr auto kDeadline = std::chrono::seconds(5);
constexpr int kPort = 7;

// Appends the checksum low byte first, as an RTU frame carries it: 11 03 00 6B 00 03 has the CRC
// 0x8776 and gets 76 87 added.
Bytes withCrc(Bytes b) {
    uint16_t crc = CRC16(b.data(), static_cast<int>(b.size()));
    b.push_back(static_cast<unsigned char>(crc & 0xFF));
    b.push_back(static_cast<unsigned char>(crc >> 8));
    return b;
}

using testnet::Listener;

// Reads exactly n bytes from the peer side, bounded in time.
Bytes readPeer(int fd, size_t n) {
    Bytes got;
    for (auto end = Clock::now() + kDeadline; got.size() < n && Clock::now() < end;) {
        pollfd p{fd, POLLIN, 0};
        // Short waits let the loop look at the deadline again. On a timeout or a closed peer the
        // result is shorter than n, so callers compare its size or contents.
        if (poll(&p, 1, 100) != 1) continue;
        unsigned char buf[512];
        // Asks for no more than is still missing, so bytes after the first n stay in the socket
        // for the next call.
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0) break;
        got.insert(got.end(), buf, buf + r);
    }
    return got;
}

// Fixture for one network line: listener_ plays the far end, open() connects the port to it, and
// peer_ is the accepted socket through which the test reads and writes as the device.
class NetLine : public ::testing::Test {
protected:
    void open(const char *scheme) {
        ASSERT_NE(listener_.port, 0);
        url_ = std::string(scheme) + "://127.0.0.1:" + std::to_string(listener_.port);
        ASSERT_EQ(spSetDevice(kPort, url_.c_str()), 0);
        // The listener is already listening, so the connect can complete in its backlog before
        // accept1 takes it; no second thread is needed.
        ASSERT_EQ(spOpen(kPort, 7, 0, 3, 0, 0), 0);
        peer_ = listener_.accept1();
        ASSERT_GE(peer_, 0);
    }
    void TearDown() override {
        spClose(kPort);
        spSetDevice(kPort, nullptr);
        // A test that closes peer_ itself sets it to -1, or this would close a descriptor number
        // that may by now belong to something else.
        if (peer_ >= 0) close(peer_);
    }
    void put(Bytes frame, int want = VU_SP_OK) {
        int n = static_cast<int>(frame.size());
        EXPECT_EQ(spPutData(kPort, frame.data(), &n, 0), want);
    }
    void peerSends(const Bytes &b) { ASSERT_EQ(write(peer_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // What the port gives until n bytes came, the line closed or time ran out.
    Bytes receive(size_t n) {
        Bytes got;
        for (auto end = Clock::now() + kDeadline; got.size() < n && Clock::now() < end && spGetFd(kPort) >= 0;) {
            unsigned char buf[300];
            // count goes in as the room in the buffer and comes back as the bytes delivered, so it
            // is set anew in each round.
            int count = sizeof buf;
            spGetData(kPort, buf, &count, 0);
            got.insert(got.end(), buf, buf + count);
            pollfd p{spGetFd(kPort), POLLIN, 0};
            // Waits only when nothing came. The descriptor is fetched again because spGetData may
            // have closed the line.
            if (count == 0 && p.fd >= 0) poll(&p, 1, 20);
        }
        return got;
    }
    // Polls the port's input until the library closed the line.
    bool closesItself() {
        for (auto end = Clock::now() + kDeadline; Clock::now() < end;) {
            int count = 0;
            // The library finds out about a lost line while serving a call, so this call drives
            // the check and the descriptor turning negative is the sign.
            spGetCountUnread(kPort, &count);
            if (spGetFd(kPort) < 0) return true;
            pollfd p{spGetFd(kPort), POLLIN, 0};
            poll(&p, 1, 20);
        }
        return false;
    }
    // The counters belong to the port and may carry values from earlier connections, so tests that
    // need exact numbers compare the difference from a value taken before.
    vu_line_counters counters() {
        vu_line_counters c{};
        EXPECT_EQ(spGetLineCounters(kPort, &c), 0);
        return c;
    }

    Listener listener_;
    std::string url_;
    int peer_ = -1;
};

// The table fixes the grammar: the scheme ignores case, an IPv6 address needs brackets, and the
// port is plain digits from 1 to 65535. A well-formed host name has a code of its own, but a bad
// port outranks it: meter.local:0 gives VU_LINE_EPORT, not VU_LINE_ENAME.
TEST(LineKind, DeviceForms) {
    struct Case {
        const char *device;
        int kind;
    } cases[] = {
        {"/dev/ttyS0", VU_LINE_SERIAL},
        {"/dev/serial/by-id/usb-x:1.0-port0", VU_LINE_SERIAL},
        {"rtu+tcp://192.168.1.20:4001", VU_LINE_RTU_TCP},
        {"ASCII+TCP://10.0.0.1:1", VU_LINE_ASCII_TCP},
        {"modbus+tcp://127.0.0.1:65535", VU_LINE_MODBUS_TCP},
        {"modbus+tcp://[::1]:502", VU_LINE_MODBUS_TCP},
        {"modbus+tcp://[fe80::1]:502", VU_LINE_MODBUS_TCP},
        {"rtu+tcp://meter.local:502", VU_LINE_ENAME},
        {"rtu+tcp://meter.local:0", VU_LINE_EPORT},
        {"rtu+tcp://-meter:502", VU_LINE_EADDR},
        {"rtu+tcp://me_ter:502", VU_LINE_EADDR},
        {"rtu+tcp://:502", VU_LINE_EADDR},
        {"rtu+tcp://::1:502", VU_LINE_EADDR},
        {"rtu+tcp://[::1:502", VU_LINE_EADDR},
        {"rtu+tcp://10.0.0.1", VU_LINE_EPORT},
        {"rtu+tcp://10.0.0.1:", VU_LINE_EPORT},
        {"rtu+tcp://10.0.0.1:0", VU_LINE_EPORT},
        {"rtu+tcp://10.0.0.1:65536", VU_LINE_EPORT},
        {"rtu+tcp://10.0.0.1:502/", VU_LINE_EPORT},
        {"rtu+tcp://10.0.0.1:+502", VU_LINE_EPORT},
        {"modbus+tcp://[::1]", VU_LINE_EPORT},
        {"tcp://10.0.0.1:502", VU_LINE_ESCHEME},
        {"rtu+udp://10.0.0.1:502", VU_LINE_ESCHEME},
    };
    for (const Case &c : cases) EXPECT_EQ(spLineKind(c.device), c.kind) << c.device;
}

// A name is the host's to resolve: the platform never looks one up.
TEST(LineKind, MalformedFormOrNameDoesNotOpen) {
    // Setting the device accepts the string without judging its form; spOpen is the call that
    // refuses it, and it leaves no descriptor behind.
    ASSERT_EQ(spSetDevice(kPort, "rtu+tcp://host.example:502"), 0);
    EXPECT_EQ(spOpen(kPort, 7, 0, 3, 0, 0), VU_SP_EARG);
    EXPECT_EQ(spGetFd(kPort), -1);
    spSetDevice(kPort, nullptr);
}

TEST_F(NetLine, RtuPassesStraightThroughAndIgnoresLineControls) {
    open("rtu+tcp");
    // Settings that mean nothing on a socket still report success, and CTS reads as 1, so a caller
    // that waits for it before sending goes on as on a wired line.
    EXPECT_EQ(spSetPortPhysicalLayer(kPort, 2), 0);
    EXPECT_EQ(spSetHandshaking(kPort, 1), 0);
    EXPECT_EQ(spSetRTS(kPort, 1), 0);
    EXPECT_EQ(spSetDTR(kPort, 1), 0);
    int cts = 0;
    EXPECT_EQ(spGetCTS(kPort, &cts), 0);
    EXPECT_EQ(cts, 1);
    const Bytes request = withCrc({0x11, 0x03, 0x00, 0x00, 0x00, 0x01});
    put(request);
    EXPECT_EQ(readPeer(peer_, request.size()), request);
    int unsent = -1;
    EXPECT_EQ(spGetCountUnsent(kPort, &unsent), 0);
    EXPECT_EQ(unsent, 0);
    const Bytes answer = withCrc({0x11, 0x03, 0x02, 0x12, 0x34});
    peerSends(answer);
    EXPECT_EQ(receive(answer.size()), answer);
    uint16_t dma = 0;
    EXPECT_EQ(spGetDMACount(kPort, &dma), 0);
    // Only received bytes count: 7, which is five of the answer plus its CRC, and not the 8 that
    // were sent.
    EXPECT_EQ(dma, answer.size());
    EXPECT_GE(counters().connects, 1u);
}

TEST_F(NetLine, ModbusTcpCarriesRtuFramesAsMbap) {
    open("modbus+tcp");
    // Eight bytes go in and twelve come out: the CRC is dropped, which leaves 6, and a 6-byte
    // header goes in front with the transaction id, protocol 0 and length 6.
    put(withCrc({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}));
    Bytes mbap = readPeer(peer_, 12);
    ASSERT_EQ(mbap.size(), 12u);
    // The first two bytes are left out of the comparison because the library chooses the
    // transaction id.
    EXPECT_EQ(Bytes(mbap.begin() + 2, mbap.end()), (Bytes{0, 0, 0, 6, 0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}));
    const unsigned char t0 = mbap[0], t1 = mbap[1];

    const Bytes pdu = {0x11, 0x03, 0x02, 0xAB, 0xCD};
    // Builds an answer around the same five bytes, with the length field set to 5, so that only
    // the id and the protocol number decide whether it is taken.
    auto frame = [&](unsigned char a, unsigned char b, unsigned char proto) {
        Bytes f = {a, b, 0, proto, 0, static_cast<unsigned char>(pdu.size())};
        f.insert(f.end(), pdu.begin(), pdu.end());
        return f;
    };
    const uint32_t dropped0 = counters().dropped;
    peerSends(frame(t0, static_cast<unsigned char>(t1 ^ 1), 0));  // foreign transaction
    peerSends(frame(t0, t1, 1));                                  // foreign protocol
    peerSends(frame(t0, t1, 0));
    peerSends(frame(t0, t1, 0));  // a second copy of the answer: no longer awaited
    // The caller gets an RTU frame again: the header is gone and a CRC computed by the library is
    // at the end, 7 bytes in all.
    EXPECT_EQ(receive(pdu.size() + 2), withCrc(pdu));
    // Three of the four frames are dropped: the wrong id, the wrong protocol and the repeated
    // answer.
    EXPECT_EQ(counters().dropped - dropped0, 3u);

    // The next request carries a new transaction id.
    put(withCrc({0x11, 0x06, 0x00, 0x01, 0x00, 0x02}));
    Bytes next = readPeer(peer_, 12);
    ASSERT_EQ(next.size(), 12u);
    EXPECT_NE(Bytes(next.begin(), next.begin() + 2), (Bytes{t0, t1}));
}

TEST_F(NetLine, ModbusTcpRefusesFramesItCannotCarry) {
    open("modbus+tcp");
    Bytes badCrc = withCrc({0x11, 0x03, 0x00, 0x00, 0x00, 0x01});
    // Flipping the last byte spoils the CRC. The two-byte frame below is refused too, as it has no
    // room for an address, a function code and a checksum.
    badCrc.back() ^= 0xFF;
    put(badCrc, VU_SP_EARG);
    put({0x11, 0x03}, VU_SP_EARG);
    put(withCrc({0x11, 0x03, 0x00, 0x00, 0x00, 0x01}));
    Bytes mbap = readPeer(peer_, 12);
    EXPECT_EQ(mbap.size(), 12u);  // only the good frame went out
}

// A byte stream has no marks between frames, so after an impossible length the next start cannot
// be found. The connection is given up and counted as lost.
TEST_F(NetLine, StreamThatIsNotMbapEndsTheConnection) {
    open("modbus+tcp");
    const uint32_t lost0 = counters().lost;
    peerSends({0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x11});  // length 256: no such frame
    EXPECT_TRUE(closesItself());
    EXPECT_EQ(counters().lost - lost0, 1u);
}

TEST_F(NetLine, PeerThatClosesAfterItsAnswerIsReadFirst) {
    open("rtu+tcp");
    const Bytes answer = withCrc({0x11, 0x03, 0x02, 0x00, 0x07});
    peerSends(answer);
    // Data and end of stream are now both waiting; the answer has to be delivered before the
    // hang-up is reported.
    close(peer_);
    peer_ = -1;
    EXPECT_EQ(receive(answer.size()), answer);
    EXPECT_TRUE(closesItself());
}

// A connect that never completes (a listener whose backlog is full): the
// frame waits in the backlog and counts as unsent until it is purged; the
// port stays open, since nothing says the peer is gone.
TEST(NetPending, FrameWaitsWhileTheConnectIsUnderWay) {
    testnet::Blackhole full;
    ASSERT_NE(full.port, 0);
    const std::string url = "rtu+tcp://127.0.0.1:" + std::to_string(full.port);
    ASSERT_EQ(spSetDevice(kPort, url.c_str()), 0);
    ASSERT_EQ(spOpen(kPort, 7, 0, 3, 0, 0), 0);
    Bytes frame = withCrc({0x11, 0x03, 0x00, 0x00, 0x00, 0x01});
    int n = static_cast<int>(frame.size());
    EXPECT_EQ(spPutData(kPort, frame.data(), &n, 0), 0);
    int unsent = 0, unread = -1;
    EXPECT_EQ(spGetCountUnsent(kPort, &unsent), 0);
    EXPECT_GE(unsent, static_cast<int>(frame.size()));
    EXPECT_EQ(spGetCountUnread(kPort, &unread), 0);
    EXPECT_EQ(unread, 0);
    EXPECT_EQ(spPurgeDataUnsent(kPort), 0);
    EXPECT_EQ(spGetCountUnsent(kPort, &unsent), 0);
    // The purge takes out the waiting frame but leaves the port open, as the descriptor check
    // below shows.
    EXPECT_LT(unsent, static_cast<int>(frame.size()));
    EXPECT_GE(spGetFd(kPort), 0);
    spClose(kPort);
    spSetDevice(kPort, nullptr);
}

TEST(NetRefused, ConnectRefusedClosesThePortAndCounts) {
    uint16_t port;
    {
        Listener gone;  // a port nobody listens on any more
        // The number is copied out because the listener ends with this block, before the connect
        // is tried.
        port = gone.port;
    }
    std::string url = "modbus+tcp://127.0.0.1:" + std::to_string(port);
    vu_line_counters before{}, after{};
    spGetLineCounters(kPort, &before);
    ASSERT_EQ(spSetDevice(kPort, url.c_str()), 0);
    ASSERT_EQ(spOpen(kPort, 7, 0, 3, 0, 0), VU_SP_OK);  // refused at once or later: the line tells
    // A connect under way reports its outcome through the descriptor: waiting for POLLOUT also
    // returns on an error, and a refusal shows as POLLERR or POLLHUP.
    pollfd p{spGetFd(kPort), POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_TRUE(p.revents & (POLLERR | POLLHUP));
    int count = 0;
    // The first call to meet the error reports the hang-up and closes the port. It counts as one
    // failed connect, not as a connect, and lastError keeps the errno value.
    EXPECT_EQ(spGetCountUnread(kPort, &count), VU_SP_EHANGUP);
    EXPECT_EQ(spGetFd(kPort), -1);
    spGetLineCounters(kPort, &after);
    EXPECT_EQ(after.connectFailures - before.connectFailures, 1u);
    EXPECT_EQ(after.connects, before.connects);
    EXPECT_EQ(after.lastError, ECONNREFUSED);
    spSetDevice(kPort, nullptr);
}

}  // namespace
