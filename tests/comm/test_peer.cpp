// Cross-checks against an independent Modbus implementation (libmodbus):
// our requests to its RTU server, its RTU client to our server, and our
// Modbus TCP front-end beside its TCP server, byte for byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "mbserial.h"
#include "pty.h"
#include "support.h"

// Runs the serial code and the Modbus servers against foreign implementations. For the serial
// tests socat links two ptys: our port sits on end A, and libmodbus or a pymodbus process on end
// B. Database and libmodbus mapping are filled from the same formulas, so an answer can be
// predicted or compared whichever side gives it. Servers run in threads of their own, which must
// be told to stop, or lose their client, before they can be joined and their data released.
extern char **environ;

using namespace commtest;

namespace {

constexpr int kPort = 4;
constexpr int kSlave = 1;
constexpr int kItems = 200;  // size of each libmodbus table

// Where our database keeps what libmodbus keeps in its four tables.
constexpr int16_t kWordIn = 1000, kOutputs = 2000, kBitIn = 3000;

// The two register tables use different formulas, so a read from the wrong table or offset shows:
// item 5 is 0x1023 here and 0xA00F among the inputs.
uint16_t regValue(int i) { return static_cast<uint16_t>(0x1000 + 7 * i); }
uint16_t inputValue(int i) { return static_cast<uint16_t>(0xA000 + 3 * i); }
// True for 0, 3, 6 and so on, while the input bits are set at 1, 5, 9. The different periods keep
// the two bit tables apart.
bool coilValue(int i) { return (i * 5) % 3 == 0; }
bool inputBitValue(int i) { return i % 4 == 1; }

// The same contents in both: libmodbus's mapping and our database.
modbus_mapping_t *makeMapping() {
    // The four tables start at address 0 and have equal size. The caller releases the mapping with
    // modbus_mapping_free, after the thread that serves from it has ended.
    modbus_mapping_t *m = modbus_mapping_new(kItems, kItems, kItems, kItems);
    for (int i = 0; i < kItems; ++i) {
        m->tab_registers[i] = regValue(i);
        m->tab_input_registers[i] = inputValue(i);
        m->tab_bits[i] = coilValue(i);
        m->tab_input_bits[i] = inputBitValue(i);
    }
    return m;
}

void fillDatabase() {
    for (int i = 0; i < kItems; ++i) {
        MB_SetWord(i, regValue(i));
        MB_SetWord(kWordIn + i, inputValue(i));
        // Bits are addressed as 16 * word + bit. Coil 40 is therefore bit 16 * 2000 + 40 = 32040,
        // which lies in word 2002.
        coilValue(i) ? MB_SetBit(16 * kOutputs + i) : MB_ClearBit(16 * kOutputs + i);
        inputBitValue(i) ? MB_SetBit(16 * kBitIn + i) : MB_ClearBit(16 * kBitIn + i);
    }
}

// A null-modem pair of ptys made by socat; stopped by its pid.
class SocatPair {
public:
    // Spawns socat and waits until both links lead to a pty. After a timeout it returns false with
    // pid_ still set, so that stop() can end the process.
    bool start() {
        // The process id keeps test programs that run at the same time from taking each other's
        // links.
        std::string tag = "/tmp/mbcomm-" + std::to_string(getpid());
        a_ = tag + "-A";
        b_ = tag + "-B";
        std::string ea = "pty,raw,echo=0,link=" + a_, eb = "pty,raw,echo=0,link=" + b_;
        // These pointers borrow from ea and eb, which must therefore live until the spawn call has
        // returned.
        const char *argv[] = {"socat", ea.c_str(), eb.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
        int rc = posix_spawnp(&pid_, "socat", &fa, nullptr, const_cast<char **>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            // After a failed spawn the pid variable has no defined value, and stop() would
            // otherwise send a signal to whatever number it holds.
            pid_ = -1;
            return false;
        }
        struct stat st {};
        for (auto end = Clock::now() + kDeadline; Clock::now() < end;) {
            // stat follows the link, so it succeeds once the pty behind it exists and not merely
            // the name.
            if (stat(a_.c_str(), &st) == 0 && stat(b_.c_str(), &st) == 0) return true;
            poll(nullptr, 0, 5);
        }
        return false;
    }
    // May run twice, from TearDown and again from the destructor: pid_ is reset after the first
    // round, and a second unlink finds nothing to remove.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Collects the ended child so that no zombie stays, and makes sure socat is gone
            // before its links are removed. The next test in this process uses the same two names.
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        unlink(a_.c_str());
        unlink(b_.c_str());
    }
    ~SocatPair() { stop(); }
    const std::string &a() const { return a_; }
    const std::string &b() const { return b_; }

private:
    pid_t pid_ = -1;
    std::string a_, b_;
};

// Stops and joins a peer thread however the test leaves its scope.
struct Joiner {
    // Both are references, so declare a Joiner after the flag and the thread: locals are destroyed
    // in reverse order, and it must go first.
    std::atomic<bool> &stop;
    std::thread &t;
    ~Joiner() {
        // The flag has to be set before the join, or the join would wait for a loop that has no
        // reason to end. A failed ASSERT returns early from the test, and destroying a thread that
        // is still joinable would terminate the program.
        stop = true;
        if (t.joinable()) t.join();
    }
};

class Peer : public ::testing::Test, public DbFixture {
protected:
    // The database is filled before the port opens, so a server finds its data in place. The socat
    // links must exist before our port can be opened on one of them.
    void SetUp() override {
        openDb();
        fillDatabase();
        ASSERT_TRUE(pair.start()) << "socat";
        ASSERT_EQ(spSetDevice(kPort, pair.a().c_str()), 0);
        ASSERT_EQ(spOpen(kPort, 7, 0, 3, 0, 0), 0);
    }
    // Undoes SetUp in reverse: the port is closed while the pty behind it still exists. gtest also
    // calls this when SetUp stopped at a failed ASSERT.
    void TearDown() override {
        spClose(kPort);
        spSetDevice(kPort, nullptr);
        pair.stop();
        closeDb();
    }

    // Sends a frame on our port and waits until it has left.
    void put(Bytes frame) {
        int len = static_cast<int>(frame.size());
        ASSERT_EQ(spPutData(kPort, frame.data(), &len, 0), 0);
        // Starts above 0 so that the port is asked at least once.
        int unsent = 1;
        for (auto end = Clock::now() + kDeadline; unsent > 0 && Clock::now() < end;) {
            unsent = 0;
            spGetCountUnsent(kPort, &unsent);
            if (unsent > 0) poll(nullptr, 0, 1);
        }
    }

    SocatPair pair;
};

// ---- our requests, libmodbus's RTU server --------------------------------

TEST_F(Peer, BuiltRequestsAnsweredByLibmodbusRtuServer) {
    modbus_mapping_t *map = makeMapping();
    modbus_t *srv = modbus_new_rtu(pair.b().c_str(), 9600, 'N', 8, 1);
    ASSERT_NE(srv, nullptr);
    modbus_set_slave(srv, kSlave);
    ASSERT_EQ(modbus_connect(srv), 0);
    // Makes modbus_receive give up after 50 ms without a request. By default a libmodbus server
    // waits without limit, so the thread would not look at the stop flag again after the last
    // request.
    modbus_set_indication_timeout(srv, 0, 50000);
    std::atomic<bool> stop{false};
    std::thread server([&] {
        uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!stop) {
            int rc = modbus_receive(srv, req);
            // A timeout gives -1 and a request for another slave 0. Both are passed over, and the
            // loop goes on to test the flag.
            if (rc > 0) modbus_reply(srv, req, rc, map);
        }
    });
    Joiner joiner{stop, server};

    std::array<uint8_t, 300> data{};
    data[0] = 0x5A;  // coil bits / register 0 low byte
    data[1] = 0x12;
    data[2] = 0xF0;
    data[3] = 0x34;
    struct C {
        const char *name;
        unsigned function, address;
        int count;
        // Rows left empty are filled in further down, from the formulas behind both data sets.
        std::string answer;  // expected response body, without CRC
    } cases[] = {
        {"read coils", 1, 3, 10, ""},
        {"read inputs", 2, 0, 16, ""},
        {"read holding", 3, 5, 4, ""},
        {"read input registers", 4, 7, 2, ""},
        {"write coil", 5, 9, 1, "01 05 00 09 FF 00"},
        {"write register", 6, 11, 1, "01 06 00 0B 12 5A"},
        {"status", 7, 0, 0, ""},
        {"write coils", 15, 20, 12, "01 0F 00 14 00 0C"},
        {"write registers", 16, 30, 2, "01 10 00 1E 00 02"},
    };
    // Expected read answers, from the values both sides started with.
    auto bits = [](bool (*f)(int), int start, int n) {
        // The answer's byte count, rounded up: 10 bits take (10 + 7) / 8 = 2 bytes.
        std::string s = toHex(Bytes{static_cast<uint8_t>((n + 7) / 8)});
        for (int byte = 0; byte < (n + 7) / 8; ++byte) {
            uint8_t v = 0;
            // The first item goes into the lowest bit, and bits beyond n stay 0. For ten coils
            // from 3, items 3, 6 and 9 give 0x49 and item 12 gives 0x02, so the text is 02 49 02.
            for (int b = 0; b < 8 && byte * 8 + b < n; ++b) v |= static_cast<uint8_t>(f(start + byte * 8 + b) << b);
            s += " " + toHex(Bytes{v});
        }
        return s;
    };
    auto regs = [](uint16_t (*f)(int), int start, int n) {
        std::string s = toHex(Bytes{static_cast<uint8_t>(2 * n)});
        for (int i = 0; i < n; ++i)
            s += " " + toHex(Bytes{static_cast<uint8_t>(f(start + i) >> 8), static_cast<uint8_t>(f(start + i))});
        // Registers go out high byte first: the four from address 5 begin with 08 10 23, the byte
        // count and then 0x1023.
        return s;
    };
    // These assignments go by position, so the rows above must keep their order.
    cases[0].answer = "01 01 " + bits(coilValue, 3, 10);
    cases[1].answer = "01 02 " + bits(inputBitValue, 0, 16);
    cases[2].answer = "01 03 " + regs(regValue, 5, 4);
    cases[3].answer = "01 04 " + regs(inputValue, 7, 2);
    // The status row expects the answer to the holding register read that is sent behind it.
    cases[6].answer = cases[2].answer;

    for (const auto &c : cases) {
        std::array<uint8_t, 300> frame{};
        int32_t len = 0;
        ASSERT_EQ(
            MB_BuildModbusFunction(data.data(), kSlave, c.function, c.address, c.count, frame.data(), &len, 'N', 0), 0);
        put(Bytes(frame.begin(), frame.begin() + len));
        if (c.function == 7) {
            // libmodbus 3.1.6 takes the status request in but never answers it;
            // the read sent behind it shows the frame was consumed cleanly.
            ASSERT_EQ(MB_BuildModbusFunction(data.data(), kSlave, 3, 5, 4, frame.data(), &len, 'N', 0), 0);
            put(Bytes(frame.begin(), frame.begin() + len));
        }
        std::array<uint8_t, 600> rx{};
        // The receiver keeps its progress in these three variables between calls, so they start
        // afresh for each request and must not be touched while a frame is still coming in.
        int32_t count = 0, expected = 1000, stage = 0;
        int r = 0;
        for (auto end = Clock::now() + kDeadline; r == 0 && Clock::now() < end;) {
            r = new_MB_ReceiveMB(kPort, rx.data(), &count, &expected, &stage, 'N', 0);
            // 0 means the answer is not complete yet. Waiting on the port's descriptor avoids a
            // busy loop, and the short timeout lets the deadline be checked.
            if (r == 0) {
                pollfd p{spGetFd(kPort), POLLIN, 0};
                poll(&p, 1, 5);
            }
        }
        ASSERT_GT(r, 0) << c.name;
        EXPECT_EQ(MB_Check_CRC(rx.data(), r), 1) << c.name;
        // The length r includes the two CRC bytes, which the expected bodies do not have.
        std::string got = toHex(rx.data(), static_cast<size_t>(r - 2));
        if (c.function == 7 && got.rfind("01 07", 0) == 0) continue;  // a peer that serves it
        EXPECT_EQ(got, c.answer) << c.name;
    }
    stop = true;
    // The server thread writes to the mapping without a lock, so the checks below must wait until
    // it has ended.
    server.join();
    EXPECT_EQ(map->tab_bits[9], 1);
    EXPECT_EQ(map->tab_registers[11], 0x125A);
    EXPECT_EQ(map->tab_registers[30], 0x125A);
    EXPECT_EQ(map->tab_registers[31], 0x34F0);
    // Twelve coils from 20 take the eight bits of 0x5A, lowest first, and then the low four bits
    // of 0x12. Of the last four, coil 29 is therefore the one that is set.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(map->tab_bits[20 + i], (i < 8 ? 0x5A >> i : 0x12 >> (i - 8)) & 1) << i;
    modbus_close(srv);
    modbus_free(srv);
    modbus_mapping_free(map);
}

// ---- libmodbus's RTU client, our receivers and server ----------------------

// One turn of a slave port: take what arrived, and answer a complete request.
struct SlaveLoop {
    std::array<uint8_t, 600> buf{}, resp{};
    // State of the frame being received, kept from one turn to the next because a request may
    // arrive in pieces. The ASCII receiver alone uses frameLength.
    int32_t count = 0, expected = 1000, stage = 0, frameLength = 0;
    MBCounters counters{};
    int served = 0;
    bool ascii = false;

    // Prepares the receivers for a new frame. The bytes in buf may stay, since count is back at 0.
    void reset() {
        count = 0;
        expected = 1000;
        stage = 0;
    }
    // Returns the length of a complete request, 0 while it is unfinished and a negative value on
    // error. A bad CRC becomes -2, so turn() treats it like any other receive error.
    int receive(int port) {
        if (ascii) return MB_ReceiveMBASCIIRequest(port, buf.data(), &count, &expected, &stage, &frameLength, 'N', 0);
        int r = MB_ReceiveMBRequest(port, buf.data(), &count, &expected, &stage, 'N', 0);
        return r > 0 && !MB_Check_CRC(buf.data(), r) ? -2 : r;  // the ASCII receiver checked the LRC
    }
    void turn(int port) {
        int r = receive(port);
        // An error throws the partial frame away so that the next request starts clean. With 0 the
        // state is kept, and the next turn continues the same frame.
        if (r < 0) reset();
        if (r <= 0) return;
        int32_t n = 0;
        // A result of 1 means there is an answer to send, and exceptions count as answers too.
        // With any other result the port stays silent.
        if (MBInternalServer99(buf.data(), r, resp.data(), &n, &counters, 'N', 0, 0, kOutputs, kBitIn, kWordIn, 0, 0) ==
            1) {
            // The server builds an RTU answer in both modes. The conversion is done in place and
            // fits: the longest RTU frame, 256 bytes, becomes 513 characters, and resp holds 600.
            if (ascii) MB_RTU2ASCII(resp.data(), &n);
            int len = n;
            spPutData(port, resp.data(), &len, 0);
            ++served;
        }
        // Also needed when nothing was sent, or the handled request would still count as received.
        reset();
    }
    // Runs turns in a thread of its own until stopped.
    std::thread start(int port, std::atomic<bool> &stop) {
        // The thread uses this object and the flag by reference, so both must outlive it.
        return std::thread([this, port, &stop] {
            while (!stop) {
                pollfd p{spGetFd(port), POLLIN, 0};
                // Wakes at least every 5 ms, so the stop flag is noticed even on a silent line.
                poll(&p, 1, 5);
                turn(port);
            }
        });
    }
};

TEST_F(Peer, LibmodbusRtuClientServedThroughTheReceivers) {
    std::atomic<bool> stop{false};
    SlaveLoop loop;
    std::thread slave = loop.start(kPort, stop);
    Joiner joiner{stop, slave};
    modbus_t *cli = modbus_new_rtu(pair.b().c_str(), 9600, 'N', 8, 1);
    ASSERT_NE(cli, nullptr);
    modbus_set_slave(cli, kSlave);
    modbus_set_response_timeout(cli, 2, 0);
    ASSERT_EQ(modbus_connect(cli), 0);

    uint16_t regs[125];
    uint8_t bits[64];
    ASSERT_EQ(modbus_read_registers(cli, 10, 20, regs), 20);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(regs[i], regValue(10 + i));
    ASSERT_EQ(modbus_read_input_registers(cli, 3, 5, regs), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(regs[i], inputValue(3 + i));
    // Nineteen bits from coil 1 fill three bytes in part, which checks both the shifted start and
    // the unused bits at the end.
    ASSERT_EQ(modbus_read_bits(cli, 1, 19, bits), 19);
    for (int i = 0; i < 19; ++i) EXPECT_EQ(bits[i], coilValue(1 + i)) << i;
    ASSERT_EQ(modbus_read_input_bits(cli, 0, 9, bits), 9);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(bits[i], inputBitValue(i)) << i;

    EXPECT_EQ(modbus_write_bit(cli, 40, 1), 1);
    EXPECT_EQ(MB_GetBit(16 * kOutputs + 40), 1);
    EXPECT_EQ(modbus_write_register(cli, 50, 0xBEEF), 1);
    EXPECT_EQ(MB_GetWord(50), 0xBEEF);
    // libmodbus takes one byte per coil here and packs the bits itself, unlike the packed data of
    // our builder.
    const uint8_t coils[] = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1};
    EXPECT_EQ(modbus_write_bits(cli, 60, 10, coils), 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(MB_GetBit(16 * kOutputs + 60 + i), coils[i]) << i;
    const uint16_t block[] = {1, 2, 3, 0xFFFF};
    EXPECT_EQ(modbus_write_registers(cli, 70, 4, block), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(MB_GetWord(70 + i), block[i]);
    EXPECT_EQ(modbus_mask_write_register(cli, 70, 0x00F2, 0x0025), 1);
    // Register 70 holds 1 from the block write before. The AND mask clears it, and 0x25 & ~0xF2
    // leaves 5.
    EXPECT_EQ(MB_GetWord(70), (1 & 0xF2) | (0x25 & ~0xF2));
    EXPECT_EQ(modbus_write_and_read_registers(cli, 80, 2, block, 80, 3, regs), 3);
    // Registers 80 and 81 already show the new values and 82 the old one, so the server wrote
    // before it read.
    EXPECT_EQ(regs[0], 1);
    EXPECT_EQ(regs[1], 2);
    EXPECT_EQ(regs[2], regValue(82));
    // Out of range: libmodbus sees the exception it was sent.
    EXPECT_EQ(modbus_read_registers(cli, 9995, 10, regs), -1);
    // Registers 9995 to 10004 exist in the database of 12000, yet the server answers this read
    // with the illegal data address exception.
    EXPECT_EQ(errno, EMBXILADD);

    stop = true;
    slave.join();
    // Four reads, four writes, the mask write, the combined write and read, and the refused read
    // make 11. The exception counts as served as well.
    EXPECT_EQ(loop.served, 11);
    EXPECT_EQ(loop.counters.errorsSent, 1);
    modbus_close(cli);
    modbus_free(cli);
}

// ---- pymodbus as master, RTU and ASCII, diagnostics included ---------------

// The pymodbus client checks every answer itself and exits 0 when all held.
constexpr const char *kPymodbusClient = R"(
import sys
from pymodbus.client import ModbusSerialClient
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.ascii_framer import ModbusAsciiFramer
from pymodbus.diag_message import ReturnQueryDataRequest
port, mode = sys.argv[1], sys.argv[2]
c = ModbusSerialClient(port=port, framer=ModbusAsciiFramer if mode == 'ascii' else ModbusRtuFramer,
                       baudrate=9600, timeout=2)
assert c.connect(), 'connect'
r = c.read_holding_registers(10, 3, slave=1)
assert not r.isError() and r.registers == [0x1000 + 7 * i for i in (10, 11, 12)], r
r = c.write_registers(50, [1, 2, 0xFFFF], slave=1)
assert not r.isError(), r
r = c.read_holding_registers(50, 3, slave=1)
assert not r.isError() and r.registers == [1, 2, 0xFFFF], r
r = c.read_coils(1, 5, slave=1)
assert not r.isError() and r.bits[:5] == [(i * 5) % 3 == 0 for i in range(1, 6)], r
r = c.execute(ReturnQueryDataRequest(0x1234, unit=1))
assert not r.isError() and list(r.message) == [0x1234], (r, getattr(r, 'message', None))
c.close()
)";

// The parameter selects the framing: true for ASCII, false for RTU.
class PymodbusMaster : public Peer, public ::testing::WithParamInterface<bool> {};

TEST_P(PymodbusMaster, AnsweredThroughTheReceivers) {
    std::atomic<bool> stop{false};
    SlaveLoop loop;
    loop.ascii = GetParam();
    std::thread slave = loop.start(kPort, stop);
    Joiner joiner{stop, slave};

    // Python puts what follows the script text into sys.argv from index 1, so the client finds the
    // port first and the mode second.
    const char *argv[] = {"/usr/bin/python3",           "-c",   kPymodbusClient, pair.b().c_str(),
                          loop.ascii ? "ascii" : "rtu", nullptr};
    pid_t pid = -1;
    // No file actions are given, so the client inherits stderr and a failed assertion appears in
    // the test output.
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ), 0);
    int status = -1;
    for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        poll(nullptr, 0, 10);
    }
    // The initial -1 does not count as a normal exit, so a client still running after 30 seconds
    // ends up here and is killed and collected.
    if (!WIFEXITED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "pymodbus client did not finish";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the client's assertion above";
    // Two register reads, one block write, one coil read and the diagnostic echo make five
    // answers.
    EXPECT_EQ(loop.served, 5);
    // Looks into the database itself: the last of the three values written from register 50 must
    // have arrived there.
    EXPECT_EQ(MB_GetWord(52), 0xFFFF);
}

INSTANTIATE_TEST_SUITE_P(Framings, PymodbusMaster, ::testing::Bool(),
                         [](const auto &i) { return i.param ? "Ascii" : "Rtu"; });

// ---- Modbus TCP: our front-end beside libmodbus's server -------------------

int listenLoopback(uint16_t *port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // The port was left at 0, so the system picks a free one at bind, and getsockname tells which.
    // On success the caller owns the listening socket.
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 1) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
        close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

// A TCP read may return fewer bytes than asked for, so it is repeated until n are there. End of
// stream and errors both give false.
bool readAll(int fd, uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A connection came in before the deadline.
bool incoming(int listener) {
    pollfd p{listener, POLLIN, 0};
    // Without this limit a client that fails to connect would leave the thread in accept, and the
    // test could not join it.
    return poll(&p, 1, 5000) == 1;
}

// Serves one connection with QMBInternalServer until the client closes it.
void serveTcp(int listener) {
    if (!incoming(listener)) return;
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    std::array<uint8_t, 600> req{}, resp{};
    MBCounters counters{};
    while (readAll(c, req.data(), 6)) {
        // Bytes 4 and 5 of the Modbus TCP header give, high byte first, how many bytes follow. A
        // plain read has 6: unit, function, address and quantity, 12 bytes in total.
        size_t rest = static_cast<size_t>(req[4] << 8 | req[5]);
        // The length comes from the other side and may be as high as 65535, so it is held against
        // the 594 bytes left in the buffer before reading.
        if (rest > req.size() - 6 || !readAll(c, req.data() + 6, rest)) break;
        int32_t n = 0;
        if (QMBInternalServer(req.data(), static_cast<int32_t>(rest + 6), resp.data(), &n, &counters, 'N', 0, 0,
                              kOutputs, kBitIn, kWordIn, 0) == 1)
            if (write(c, resp.data(), static_cast<size_t>(n)) != n) break;
    }
    close(c);
}

// Sends raw PDUs through a libmodbus TCP client and captures the raw answers.
class TcpClient {
public:
    explicit TcpClient(uint16_t port) : ctx_(modbus_new_tcp("127.0.0.1", port)) {
        modbus_set_response_timeout(ctx_, 2, 0);
        ok_ = modbus_connect(ctx_) == 0;
    }
    // Closing the connection is also what ends the server thread at the other end.
    ~TcpClient() {
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    bool ok() const { return ok_; }
    std::string ask(const Bytes &pdu) {
        // The first byte given is the unit number. libmodbus adds the TCP header with its
        // transaction number and length itself.
        if (modbus_send_raw_request(ctx_, pdu.data(), static_cast<int>(pdu.size())) < 0) return "send failed";
        uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH];
        int n = modbus_receive_confirmation(ctx_, rsp);
        return n > 0 ? toHex(rsp, static_cast<size_t>(n)) : "no answer";
    }

private:
    modbus_t *ctx_;
    bool ok_ = false;
};

TEST_F(Peer, TcpFrontEndMatchesLibmodbusTcpServer) {
    // libmodbus's server on a port of its own choosing.
    modbus_mapping_t *map = makeMapping();
    modbus_t *srv = modbus_new_tcp("127.0.0.1", 0);
    int lsock = modbus_tcp_listen(srv, 1);
    ASSERT_GE(lsock, 0);
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    getsockname(lsock, reinterpret_cast<sockaddr *>(&a), &alen);
    uint16_t theirPort = ntohs(a.sin_port);
    uint16_t ourPort = 0;
    int ours = listenLoopback(&ourPort);
    ASSERT_GE(ours, 0);
    std::thread theirs([&] {
        // modbus_tcp_accept takes the socket through a pointer. The copy keeps lsock as it was for
        // the close at the end.
        int s = lsock;
        if (!incoming(lsock) || modbus_tcp_accept(srv, &s) < 0) return;
        uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            int rc = modbus_receive(srv, q);
            // Ends the thread once the client has closed its connection, as no stop flag is used
            // here.
            if (rc < 0) break;
            if (rc > 0) modbus_reply(srv, q, rc, map);
        }
    });
    std::thread our([&] { serveTcp(ours); });
    struct JoinBoth {
        std::thread &a, &b;
        void join() {
            if (a.joinable()) a.join();
            if (b.joinable()) b.join();
        }
        // Covers an early return by a failed ASSERT. The struct is declared after both threads, so
        // it joins them before they are destroyed.
        ~JoinBoth() { join(); }
    } joinBoth{theirs, our};

    struct C {
        const char *name;
        std::string pdu;
        std::string described;  // where libmodbus answers otherwise: our answer (PDU hex)
    } cases[] = {
        {"read coils", "01 01 00 03 00 13", ""},
        {"read inputs", "01 02 00 00 00 1D", ""},
        {"read holding", "01 03 00 05 00 7D", ""},
        {"read input registers", "01 04 00 07 00 0A", ""},
        {"write coil", "01 05 00 09 FF 00", ""},
        {"write register", "01 06 00 0B 12 34", ""},
        {"write coils", "01 0F 00 14 00 0A 02 CD 01", ""},
        {"write registers", "01 10 00 1E 00 02 04 00 0A 01 02", ""},
        {"mask write", "01 16 00 0B 00 F2 00 25", ""},
        {"read/write", "01 17 00 1E 00 03 00 1F 00 01 02 AB CD", ""},
        {"read back", "01 03 00 00 00 40", ""},
        {"quantity 126", "01 03 00 00 00 7E", "01 83 02"},
        {"coils quantity 2001", "01 01 00 00 07 D1", "01 81 02"},
        {"bad coil value", "01 05 00 09 12 34", "01 85 03"},
        {"function 17", "01 11 00 00 00 00", "01 91 01"},
    };
    {
        // The inner block ends the life of both clients before the join below. Were they still
        // connected, the server threads would go on waiting for requests and the join would not
        // return.
        TcpClient them(theirPort), us(ourPort);
        ASSERT_TRUE(them.ok());
        ASSERT_TRUE(us.ok());
        for (const auto &c : cases) {
            // Both clients ask the same questions in the same order, so their transaction numbers
            // agree and whole frames can be compared, header included.
            std::string t = them.ask(hex(c.pdu)), o = us.ask(hex(c.pdu));
            if (c.described.empty()) {
                EXPECT_EQ(o, t) << c.name;
            } else {
                // Same header, the described exception.
                EXPECT_EQ(o.substr(0, 12), t.substr(0, 12)) << c.name;
                // A byte takes three characters, so 18 skips the six header bytes and the text
                // starts at the unit number.
                EXPECT_EQ(o.substr(18), c.described) << c.name;
                if (o != t) std::printf("note: %s: libmodbus %s, ours %s\n", c.name, t.c_str(), o.c_str());
            }
        }
    }
    // The threads use the listening sockets, the server context and the mapping, so these are
    // released after both have ended.
    joinBoth.join();
    close(ours);
    close(lsock);
    modbus_free(srv);
    modbus_mapping_free(map);
}

}  // namespace
