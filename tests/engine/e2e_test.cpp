// Slave and master ports on pseudo-terminals through the real platform layer,
// with independent Modbus peers on the other end.
#include "e2e_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <sstream>

namespace {

// The command lines further down spell this address as a literal 17, so changing it here means
// changing them too.
constexpr int kUnit = 17;
// The number links spSetDevice to MBP_OpenPort. The two ports need different numbers because one
// test has both open at once.
constexpr int kSlavePort = 1;
constexpr int kMasterPort = 2;
const std::string kPeers = std::string(MBS_SOURCE_DIR) + "/tests/engine/peers/";

// Each test opens the database, configures one or both ports on a pseudo-terminal pair and then
// drives them through a HostLoop, which has to keep running while the other end waits for answers.
// Results are checked on both sides: in what the peer printed and in the database words and bits.
// Slave and master share that one database, so tests using both need separate address ranges for
// source and target.
class EndToEnd : public ::testing::Test {
protected:
    // Both are zeroed, because TearDown closes both even when a test has opened just one.
    MBPort slave{}, master{};

    void SetUp() override {
        ASSERT_EQ(MB_Open(1000), 0);
        MB_Zero();
    }
    void TearDown() override {
        // The ports are closed before the database that they read and write.
        MBP_ClosePort(&slave);
        MBP_ClosePort(&master);
        MB_Close();
    }

    // A port with short delays at 19200 8N1 on device path.
    static void configure(MBPort &p, int type, int protocol, int number, const std::string &path) {
        // The defaults come first; called later, this would overwrite the settings below.
        MBP_InitConfig(&p);
        p.enabled = 'Y';
        p.type = static_cast<int16_t>(type);
        p.protocol = static_cast<int16_t>(protocol);
        p.slaveId = kUnit;
        p.minRespDelay = 1;
        p.rtsOn = 0;
        p.rtsOff = 0;
        p.minCmdDelay = 2;
        p.respTimeout = 200;
        // The path must be registered before opening, since MBP_OpenPort is given only the port
        // number.
        spSetDevice(number, path.c_str());
        ASSERT_EQ(MBP_OpenPort(&p, number), 0);
    }

    void slaveWithOffsets(int protocol, const std::string &path) {
        // Type 1 is a slave, type 0 a master. The offsets are set after the port is open, and
        // before any loop serves it.
        configure(slave, 1, protocol, kSlavePort, path);
        slave.outputOffset = 10;  // coils from bit 160
        slave.bitInOffset = 20;   // discrete inputs from bit 320
        slave.wordInOffset = 300;
        slave.holdingOffset = 400;
        slave.floatFlag = 'Y';
        slave.floatStart = 7000;
        slave.floatOffset = 600;
        const uint16_t holding[] = {1111, 2222, 3333, 4444};
        for (int i = 0; i < 4; ++i) MB_SetWord(400 + i, holding[i]);
        for (int i = 0; i < 3; ++i) MB_SetWord(300 + i, static_cast<uint16_t>(7 + i));
        // Bits 163 and 165 are coils 3 and 5, so reading three coils from 3 gives 1, 0, 1.
        MB_SetBit(160 + 3);
        MB_SetBit(160 + 5);
        MB_SetBit(320 + 1);
        MB_SetBit(320 + 2);
        // The index counts 32-bit items, so 300 means words 600 and 601. It does not touch words
        // 300 to 302, filled above as input registers.
        MB_SetFloat(300, 3.5f);  // registers 600, 601: float item 0
        MB_SetFloat(301, -0.25f);
    }

    // Runs a peer to its end while the host loop serves the ports.
    static std::string runPeer(e2e::HostLoop &loop, const std::vector<std::string> &argv, int timeoutMs = 15000) {
        // EXPECT is used because ASSERT cannot return from a function with a result. On a failure
        // the caller still gets the output so far, for its own message.
        e2e::Child peer;
        EXPECT_TRUE(peer.start(argv)) << argv[0];
        EXPECT_TRUE(loop.runUntil([&] { return peer.exited(); }, timeoutMs)) << argv[0];
        // The last drain picks up what the peer wrote just before it exited.
        peer.drain();
        return peer.out + peer.err;
    }
};

// The values mbpoll prints, "[ref]: value" per line.
std::vector<int> mbpollValues(const std::string &out) {
    // The second group is the value, so "[1]: 8" gives 8. Output without such lines gives an empty
    // vector, and the comparison then fails.
    static const std::regex line(R"(\[(\d+)\]:\s+(-?\d+))");
    std::vector<int> v;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        v.push_back(std::stoi((*it)[2]));
    return v;
}

// The values after "<op> " on the line the client printed for op.
std::vector<std::string> clientResult(const std::string &out, const std::string &op) {
    std::istringstream lines(out);
    std::string l;
    while (std::getline(lines, l)) {
        // The match must be at the start of the line and include the space, so "hr:2:1" matches
        // neither "fhr:..." nor "hr:2:10".
        if (l.rfind(op + " ", 0) == 0) {
            std::istringstream words(l.substr(op.size() + 1));
            std::vector<std::string> v;
            for (std::string w; words >> w;) v.push_back(w);
            return v;
        }
    }
    // A marker instead of an empty vector makes a missing line visible in the failure message.
    return {"missing"};
}

std::vector<std::string> strings(std::initializer_list<int> values) {
    std::vector<std::string> v;
    for (int x : values) v.push_back(std::to_string(x));
    return v;
}

// Words come back as non-negative ints, so 0xBEEF compares as 48879.
std::vector<int> regs(int first, int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(MB_GetWord(first + i));
    return v;
}

// The index counts bits across the whole database: word * 16 + bit, so bit 320 is the first bit of
// word 20.
std::vector<int> bits(int first, int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(MB_GetBit(first + i));
    return v;
}

TEST_F(EndToEnd, RtuSlaveAnswersMbpoll) {
    e2e::PtyPair pty("mbpoll");
    ASSERT_TRUE(pty.ok);
    slaveWithOffsets(0, pty.a);
    e2e::HostLoop loop({&slave});
    // Options, then the device, then any values to write.
    auto mbpoll = [&](std::vector<std::string> options, std::vector<std::string> values = {}) {
        // Speed and parity must match configure(). -0 makes references start at 0, so reference 5
        // is word 405; -1 polls once and exits, which runPeer depends on; -o sets the timeout in
        // seconds.
        std::vector<std::string> argv{"mbpoll", "-m", "rtu", "-a", std::to_string(kUnit), "-b", "19200", "-P", "none",
                                      "-0",     "-1", "-o",  "2"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(pty.b);
        // With values after the device mbpoll writes; without them it reads.
        argv.insert(argv.end(), values.begin(), values.end());
        return runPeer(loop, argv);
    };

    struct Read {
        const char *name;
        std::vector<std::string> options;
        std::vector<int> want;
    };
    // -t picks the area: 4 holding registers, 3 input registers, 0 coils, 1 discrete inputs. Input
    // reference 1 is word 301, hence 8 and 9.
    const Read reads[] = {
        {"holding registers", {"-t", "4", "-r", "0", "-c", "4"}, {1111, 2222, 3333, 4444}},
        {"input registers", {"-t", "3", "-r", "1", "-c", "2"}, {8, 9}},
        {"coils", {"-t", "0", "-r", "3", "-c", "3"}, {1, 0, 1}},
        {"discrete inputs", {"-t", "1", "-r", "0", "-c", "4"}, {0, 1, 1, 0}},
    };
    for (const Read &r : reads) {
        SCOPED_TRACE(r.name);
        const std::string out = mbpoll(r.options);
        EXPECT_EQ(mbpollValues(out), r.want) << out;
    }

    struct Write {
        const char *name;
        std::vector<std::string> options, values;
        // This is a function because the table is built before any write has happened; it is
        // called after mbpoll has finished.
        std::function<std::vector<int>()> stored;
        std::vector<int> want;
    };
    const Write writes[] = {
        {"registers (16)", {"-t", "4", "-r", "5"}, {"1234", "5678"}, [] { return regs(405, 2); }, {1234, 5678}},
        {"one register (6)", {"-t", "4", "-r", "8"}, {"777"}, [] { return regs(408, 1); }, {777}},
        {"coils (15)", {"-t", "0", "-r", "1"}, {"1", "0", "1"}, [] { return bits(161, 3); }, {1, 0, 1}},
        {"one coil (5)", {"-t", "0", "-r", "9"}, {"1"}, [] { return bits(169, 1); }, {1}},
    };
    for (const Write &w : writes) {
        SCOPED_TRACE(w.name);
        const std::string out = mbpoll(w.options, w.values);
        EXPECT_NE(out.find("Written"), std::string::npos) << out;
        EXPECT_EQ(w.stored(), w.want);
    }

    // Read back what was written: what mbpoll sees is what the database holds.
    const std::string out = mbpoll({"-t", "4", "-r", "4", "-c", "5"});
    EXPECT_EQ(mbpollValues(out), regs(404, 5)) << out;
    EXPECT_EQ(slave.curErr, 0);
}

TEST_F(EndToEnd, RtuSlaveServesFloatItemsToPymodbus) {
    // The float area counts 32-bit items, so a read of n items returns 2n
    // registers: mbpoll (libmodbus) rejects such answers as malformed, so the
    // peer is pymodbus told to expect them.
    e2e::PtyPair pty("float");
    ASSERT_TRUE(pty.ok);
    slaveWithOffsets(0, pty.a);
    e2e::HostLoop loop({&slave});
    // Two float items take up four registers, 600 to 603. The plain read after them shows that
    // ordinary holding registers still answer with one word per item.
    const std::string out = runPeer(loop, {"/usr/bin/python3", kPeers + "mb_client.py", pty.b, "rtu",
                                           std::to_string(kUnit), "fhr:7000:2", "hr:2:1"});
    // The raw database words are compared, so the test does not depend on how a float is laid out
    // in them.
    EXPECT_EQ(clientResult(out, "fhr:7000:2"),
              (strings({MB_GetWord(600), MB_GetWord(601), MB_GetWord(602), MB_GetWord(603)})))
        << out;
    EXPECT_EQ(clientResult(out, "hr:2:1"), strings({3333})) << out;
}

TEST_F(EndToEnd, AsciiSlaveAnswersPymodbus) {
    e2e::PtyPair pty("ascii-slave");
    ASSERT_TRUE(pty.ok);
    slaveWithOffsets(1, pty.a);
    e2e::HostLoop loop({&slave});
    // One client process does all the operations. hr:4:5 has to come after the writes, because its
    // expected values are read from the database once the client has exited.
    const std::string out = runPeer(
        loop, {"/usr/bin/python3", kPeers + "mb_client.py", pty.b, "ascii", std::to_string(kUnit), "hr:0:4", "ir:0:3",
               "co:3:3", "di:0:4", "whr:5:1234,5678", "whr:8:777", "wco:1:1,0,1", "wco:9:1", "hr:4:5", "fhr:7000:1"});
    EXPECT_EQ(clientResult(out, "hr:0:4"), strings({1111, 2222, 3333, 4444})) << out;
    EXPECT_EQ(clientResult(out, "ir:0:3"), strings({7, 8, 9})) << out;
    EXPECT_EQ(clientResult(out, "co:3:3"), strings({1, 0, 1})) << out;
    EXPECT_EQ(clientResult(out, "di:0:4"), strings({0, 1, 1, 0})) << out;
    EXPECT_EQ(regs(405, 2), (std::vector<int>{1234, 5678}));
    EXPECT_EQ(regs(408, 1), std::vector<int>{777});
    EXPECT_EQ(bits(161, 3), (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(bits(169, 1), std::vector<int>{1});
    std::vector<std::string> readBack;
    for (int v : regs(404, 5)) readBack.push_back(std::to_string(v));
    EXPECT_EQ(clientResult(out, "hr:4:5"), readBack) << out;
    EXPECT_EQ(clientResult(out, "fhr:7000:1"), strings({MB_GetWord(600), MB_GetWord(601)})) << out;
}

// Master commands against the pymodbus slave: four reads of the same two
// registers with each swap code, a coil read, an on-change write and an
// on-change broadcast.
class MasterAgainstPymodbus : public EndToEnd, public ::testing::WithParamInterface<int> {
protected:
    // The same parameter is passed to configure() as the protocol, so master and server always use
    // the same framing.
    const char *framing() const { return GetParam() == 0 ? "rtu" : "ascii"; }

    // The fields follow the command list heading: enable, database address, poll interval, count,
    // swap, node, function, device address. Enable 2 means write on change, and node 0 is the
    // broadcast. Bit address 2240 is 140 * 16.
    void commands() {
        const char *lines[] = {
            "1 100 0 2 0 17 3 0",   "1 110 0 2 1 17 3 0",  "1 120 0 2 2 17 3 0",
            "1 130 0 2 3 17 3 0",   "1 2240 0 5 0 17 1 0",  // coils into register 140
            "2 200 0 2 0 17 16 20",                         // on change: registers 200, 201
            "2 210 0 1 0 0 6 30",                           // on change, broadcast
        };
        MBP_EmptyCommands(&master);
        for (int i = 0; i < static_cast<int>(std::size(lines)); ++i) {
            ASSERT_EQ(MBP_AddCommand(&master, i, lines[i]), 0) << lines[i];
        }
        // Taken from the table, so a new line needs no second edit.
        master.cmdCount = static_cast<int16_t>(std::size(lines));
    }

    // The server's registers are 10 (0x000A) and 258 (0x0102). Code 0 keeps them, 1 swaps the
    // words, 2 swaps words and bytes (0x0201 = 513, 0x0A00 = 2560), and 3 swaps only the bytes.
    bool allStored() {
        return regs(100, 2) == std::vector<int>{10, 258} && regs(110, 2) == std::vector<int>{258, 10} &&
               regs(120, 2) == std::vector<int>{513, 2560} && regs(130, 2) == std::vector<int>{2560, 513} &&
               bits(2240, 5) == std::vector<int>{1, 0, 1, 0, 1};
    }
};

INSTANTIATE_TEST_SUITE_P(Framing, MasterAgainstPymodbus, ::testing::Values(0, 1),
                         [](const auto &info) { return info.param == 0 ? "RTU" : "ASCII"; });

TEST_P(MasterAgainstPymodbus, PollsWritesGivesUpAndRecovers) {
    e2e::PtyPair pty(std::string("master-") + framing());
    ASSERT_TRUE(pty.ok);
    pty.holdB();  // the server is stopped and started again on side b
    configure(master, 0, GetParam(), kMasterPort, pty.a);
    master.retryCount = 1;
    master.errDelay = 0;
    commands();
    const std::vector<std::string> serverArgs{"/usr/bin/python3", kPeers + "mb_server.py", pty.b, framing(),
                                              std::to_string(kUnit)};
    auto server = std::make_unique<e2e::Child>();
    ASSERT_TRUE(server->start(serverArgs));
    // Waiting for READY keeps start-up time from being counted as timeouts.
    ASSERT_TRUE(server->waitFor("READY", 10000)) << server->err;
    e2e::HostLoop loop({&master});

    // Reads land with every swap code.
    ASSERT_TRUE(loop.runUntil([&] { return allStored(); }, 20000))
        << "curErr " << master.curErr << " list " << master.cmdErrList[0] << server->err;
    for (int slot = 0; slot < 5; ++slot) EXPECT_EQ(master.cmdErrList[slot], 0) << slot;
    // Status 1 means that the node answered; 2, further down, means that it did not.
    EXPECT_EQ(master.slaveStatus[kUnit], 1);

    // On-change writes reach the server, the broadcast without an answer.
    MB_SetWord(200, 4321);
    // Both words change before the loop runs again, so one write carrying both values is expected.
    MB_SetWord(201, 8765);
    MB_SetWord(210, 555);
    // Output is collected first and then searched as a whole. The newline in the searched text
    // makes sure the line is complete: "W hr 30 555" alone would also match 5550.
    auto logged = [&](const std::string &line) {
        server->drain();
        return server->out.find(line) != std::string::npos;
    };
    EXPECT_TRUE(loop.runUntil([&] { return logged("W hr 20 4321 8765\n") && logged("W hr 30 555\n"); }, 10000))
        << server->out;
    EXPECT_EQ(master.cmdErrList[5], 0);
    EXPECT_EQ(master.slaveStatus[0], 2) << "a broadcast is never answered";

    // A stopped server: timeouts, one retry each, then the command is given up.
    server->stop();
    // Taken before the loop runs again, so the difference counts just the failures after the stop.
    const uint16_t errorsBefore = master.cmdErrors;
    // The list holds unsigned words, so -11 appears there as 65536 - 11 = 0xFFF5.
    EXPECT_TRUE(loop.runUntil([&] { return master.curErr == -11 && master.cmdErrList[0] == 0xFFF5; }, 10000));
    EXPECT_EQ(master.slaveStatus[kUnit], 2);
    EXPECT_GE(master.cmdErrors - errorsBefore, 2) << "the attempt and its retry";

    // The server comes back: the port recovers by itself.
    server = std::make_unique<e2e::Child>();
    ASSERT_TRUE(server->start(serverArgs));
    // Clearing the word means the old 10 cannot satisfy the wait; a fresh read has to store it
    // again.
    MB_SetWord(100, 0);
    EXPECT_TRUE(loop.runUntil(
        [&] {
            return master.curErr == 0 && regs(100, 2) == std::vector<int>{10, 258};
        },
        20000))
        << server->err;
    // lastErr keeps the earlier timeout after curErr has gone back to 0.
    EXPECT_EQ(master.lastErr, -11);
    EXPECT_EQ(master.slaveStatus[kUnit], 1);
}

// Both ends run in one loop on one database, so each command copies between two ranges of it.
TEST_F(EndToEnd, OurMasterPollsOurSlave) {
    e2e::PtyPair pty("ours");
    ASSERT_TRUE(pty.ok);
    slaveWithOffsets(0, pty.a);
    configure(master, 0, 0, kMasterPort, pty.b);
    MBP_EmptyCommands(&master);
    ASSERT_EQ(MBP_AddCommand(&master, 0, "1 500 0 4 0 17 3 0"), 0);    // holding 0..3 -> 500
    ASSERT_EQ(MBP_AddCommand(&master, 1, "2 600 0 2 0 17 16 10"), 0);  // 600, 601 -> holding 10
    ASSERT_EQ(MBP_AddCommand(&master, 2, "1 510 0 2 0 17 4 1"), 0);    // input 1, 2 -> 510
    master.cmdCount = 3;
    e2e::HostLoop loop({&slave, &master});
    // Words 400 to 403 and 301 to 302 are not zero, so the cleared targets cannot match before the
    // reads have really happened.
    ASSERT_TRUE(loop.runUntil([&] { return regs(500, 4) == regs(400, 4) && regs(510, 2) == regs(301, 2); }, 10000))
        << "master curErr " << master.curErr << " list " << master.cmdErrList[0];
    // These words also hold the slave's first float, which this test does not read.
    MB_SetWord(600, 0xBEEF);
    MB_SetWord(601, 42);
    EXPECT_TRUE(loop.runUntil([&] { return regs(410, 2) == std::vector<int>{0xBEEF, 42}; }, 10000));
    EXPECT_EQ(master.cmdErrList[1], 0);
    EXPECT_EQ(master.curErr, 0);
    EXPECT_EQ(slave.curErr, 0);
    // At least three answers are needed, one for each of the two reads and the write.
    EXPECT_GT(slave.responses, 2);
}

}  // namespace
