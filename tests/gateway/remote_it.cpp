// Master ports on network lines: a converter simulated by socat (TCP
// listener joined to a pty pair with a pymodbus RTU device behind it),
// pymodbus and libmodbus Modbus TCP servers, and devices of our own that
// answer with a foreign transaction id, never answer or close after each
// answer; routing through such a port; serial ports' timing while a
// remote line is down.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fixture.hpp"
#include "support/loopback.h"
#include "mbserial.h"

namespace {

using namespace gwt;
using json = nlohmann::json;

const std::string kRemoteServerPy = MBS_SOURCE_DIR "/tests/gateway/remote_server.py";
const std::string kRouteClientPy = MBS_SOURCE_DIR "/tests/gateway/route_client.py";
const std::string kLibmodbusServer = MBS_LIBMODBUS_SERVER;

using testnet::Blackhole;

class RemoteLine : public GatewayWithDevices {
protected:
    Child server, converter;
    int httpPort = 0;

    void TearDown() override {
        for (Child *c : {&server, &converter})
            if (c->running()) c->stop(SIGKILL, Ms(5000));
        GatewayWithDevices::TearDown();
    }

    static std::string master(int n, const std::string &device, const std::string &commands,
                              const std::string &extra = "") {
        return "[MODBUS PORT " + std::to_string(n) + "]\nEnabled : Y\nDevice : " + device +
               "\nType : M\nProtocol : R\nResponse Timeout : 300\nRetry Count : 0\n" + extra + "[MODBUS PORT " +
               std::to_string(n) + " COMMANDS]\nSTART\n" + commands + "END\n";
    }
    static std::string url(const char *scheme, int port) {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
    }
    std::string http() {
        dir.write("token", "remote-token-0123456789\n");
        chmod(dir.file("token").c_str(), 0600);
        return "[HTTP SERVER]\nEnabled : Y\nPort : 0\nToken File : " + dir.file("token") + "\n";
    }
    void startWithHttp(const std::string &cfg) {
        start(cfg);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(gw.output(), m, std::regex(R"(HTTP on [0-9.]+:(\d+))"))) << gw.output();
        httpPort = std::stoi(m[1]);
    }
    json port(int index) {
        std::string out;
        run({"curl", "-s", "--max-time", "5", "http://127.0.0.1:" + std::to_string(httpPort) + "/api/status"}, out);
        json j = json::parse(out, nullptr, false);
        if (j.is_discarded() || !j.contains("ports") || j["ports"].size() <= size_t(index)) return json::object();
        return j["ports"][size_t(index)];
    }
    int commandResult(int index, int k) {
        json p = port(index);
        if (!p.contains("commands") || p["commands"].size() <= size_t(k)) return 1;
        return p["commands"][size_t(k)]["result"]["code"].get<int>();
    }
    uint32_t lineCount(int index, const char *field) {
        json p = port(index);
        return p.contains("line") ? p["line"][field].get<uint32_t>() : 0;
    }
    void pymodbusServer(int tcp, const std::string &mode, const std::string &ids = "") {
        std::vector<std::string> argv = {"/usr/bin/python3", kRemoteServerPy, std::to_string(tcp), mode};
        if (!ids.empty()) argv.push_back(ids);
        ASSERT_TRUE(server.start(argv));
        ASSERT_TRUE(server.waitFor("READY", Ms(10000))) << server.output();
    }
    int libmodbusServer() {
        EXPECT_TRUE(server.start({kLibmodbusServer}));
        EXPECT_TRUE(server.waitFor("\n", Ms(10000))) << server.output();
        std::smatch m;
        return std::regex_search(server.output(), m, std::regex(R"(port (\d+))")) ? std::stoi(m[1]) : 0;
    }
    // socat as an Ethernet-serial converter: TCP on tcp, the pty m0 behind it.
    void startConverter(int tcp) {
        // Told by socat, not probed: a probe's connection would open the pty
        // and its close could end the pty pair.
        ASSERT_TRUE(converter.start({"socat", "-d", "-d",
                                     "TCP-LISTEN:" + std::to_string(tcp) + ",bind=127.0.0.1,reuseaddr,fork",
                                     "FILE:" + dir.file("m0") + ",raw,echo=0"}));
        ASSERT_TRUE(converter.waitFor("listening on", Ms(10000))) << converter.output();
    }
    // The listener and the process it forked for the gateway's connection.
    void stopConverter() {
        std::string children;
        std::ifstream f("/proc/" + std::to_string(converter.pid()) + "/task/" + std::to_string(converter.pid()) +
                        "/children");
        std::getline(f, children);
        converter.stop(SIGKILL, Ms(5000));
        std::istringstream in(children);
        for (pid_t pid; in >> pid;) kill(pid, SIGKILL);
    }
};

class RemoteConverter : public RemoteLine, public ::testing::WithParamInterface<const char *> {};

// Values polled, read through a routed unit as well; timeouts while the
// device is gone; the connection back once the converter is.
TEST_P(RemoteConverter, PollsRoutesTimesOutAndReconnects) {
    const std::string framing = GetParam();
    const bool ascii = framing == "ascii";
    line(0, framing, "1");
    const int remote = freeLoopbackPort();
    startConverter(remote);
    std::string port = master(1, url(ascii ? "ascii+tcp" : "rtu+tcp", remote), "1 0 1 5 0 1 3 0\n", "Frame Gap : 20\n");
    if (ascii) port.replace(port.find("Protocol : R"), 12, "Protocol : A");
    start(database(false) + tcp("Route : 7 1 1\n") + port);
    ASSERT_TRUE(eventually(
        [&] {
            return readTcp(0, 5) == std::map<int, long>{{0, 100}, {1, 101}, {2, 102}, {3, 103}, {4, 104}};
        },
        Ms(10000)))
        << gw.output();
    const int fd = connectLocal(tcpPort);
    ASSERT_GE(fd, 0);
    auto rq = mbapFrame(1, 7, {4, 0, 10, 0, 2});  // input registers 10, 11 of slave 1
    ASSERT_TRUE(sendAll(fd, rq.data(), rq.size()));
    EXPECT_EQ(mbapAnswer(fd), mbapFrame(1, 7, {4, 4, 0x08, 0x3E, 0x08, 0x3F}));  // 2110, 2111
    close(fd);

    device[0].stop(SIGKILL, Ms(5000));
    EXPECT_TRUE(gw.waitFor("port 1: slave 1 not answering", Ms(10000))) << gw.output();
    ASSERT_TRUE(device[0].start({"/usr/bin/python3", kDeviceServerPy, dir.file("d0"), framing, "1"}));
    ASSERT_TRUE(device[0].waitFor("READY", Ms(10000)));
    EXPECT_TRUE(gw.waitFor("port 1: slave 1 answering again", Ms(10000))) << gw.output();
    stopConverter();
    EXPECT_TRUE(gw.waitFor("trying again every", Ms(10000))) << gw.output();
    startConverter(remote);
    EXPECT_TRUE(gw.waitFor("is back after", Ms(15000))) << gw.output();
    mbpollTcp({"-t", "4", "-r", "0"}, {"0"});
    EXPECT_TRUE(eventually([&] { return readTcp(0, 1)[0] == 100; }, Ms(10000))) << gw.output();
}

INSTANTIATE_TEST_SUITE_P(Framing, RemoteConverter, ::testing::Values("rtu", "ascii"));

struct Peer {
    const char *name;
    bool pymodbus;
};
// googletest prints each value when it registers the cases; without this
// it would print the struct's bytes, padding and all.
void PrintTo(const Peer &p, std::ostream *os) { *os << p.name; }

class RemoteModbusTcp : public RemoteLine, public ::testing::WithParamInterface<Peer> {};

// Every function code of the command table, reads checked against the
// device's store, writes read back from the device; two unit ids.
TEST_P(RemoteModbusTcp, EveryFunctionCodeOfTheCommandTable) {
    const bool py = GetParam().pymodbus;
    int remote = freeLoopbackPort();
    if (py)
        pymodbusServer(remote, "pymodbus", "1,2");
    else
        remote = libmodbusServer();
    ASSERT_GT(remote, 0);
    std::string cmds =
        "1 30 1 1 0 1 6 40\n"               // db 30 -> holding 40
        "1 32 1 3 0 1 16 41\n"              // db 32..34 -> holding 41..43
        "1 35 1 4 0 1 3 40\n"               // holding 40..43 -> db 35..38
        "1 640 1 1 0 1 5 100\n"             // db bit 640 -> coil 100
        "1 656 1 8 0 1 15 101\n"            // db bits 656..663 -> coils 101..108
        "1 672 1 9 0 1 1 100\n"             // coils 100..108 -> db bits 672..680
        "1 0 1 5 0 1 3 0\n"                 // unit 1 holding 0..4
        "1 10 1 3 0 2 4 0\n"                // unit 2 input 0..2
        "1 320 1 8 0 1 1 0\n"               // coils 0..7 -> db bits 320..327
        "1 336 1 8 0 1 2 0\n";              // discrete inputs 0..7 -> db bits 336..343
    if (py) cmds += "1 100 1 1 0 1 7 0\n";  // exception status (libmodbus does not serve it)
    startWithHttp(database(false) + tcp() + http() + master(1, url("modbus+tcp", remote), cmds));
    mbpollTcp({"-t", "4", "-r", "30"}, {"7", "0", "8", "9", "10"});
    mbpollTcp({"-t", "4", "-r", "40"}, {"1", "90"});  // bits 640, 657, 659, 660, 662
    auto readsBack = [&] {
        auto v = readTcp(35, 4);
        return v[35] == 7 && v[36] == 8 && v[37] == 9 && v[38] == 10 && readTcp(42, 1)[42] == (1 | 90 << 1);
    };
    EXPECT_TRUE(eventually(readsBack, Ms(10000)))
        << gw.output() << port(0).dump() << mbpollTcp({"-t", "4", "-r", "30", "-c", "13"});
    if (py) {
        auto v = readTcp(0, 5);
        EXPECT_EQ(v[0], 100);
        EXPECT_EQ(v[4], 104);
        auto in = readTcp(10, 3);
        EXPECT_EQ(in[10], 2200);
        EXPECT_EQ(in[12], 2202);
        EXPECT_EQ(readTcp(20, 2), (std::map<int, long>{{20, 0xAA}, {21, 0x55}}));
    }
    const int commands = py ? 11 : 10;
    for (int k = 0; k < commands; ++k) EXPECT_EQ(commandResult(0, k), 0) << "command " << k;
    EXPECT_EQ(lineCount(0, "droppedFrames"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Peers, RemoteModbusTcp, ::testing::Values(Peer{"pymodbus", true}, Peer{"libmodbus", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Devices that misbehave: a foreign transaction id is dropped and counted
// and the command times out; one that never answers times out; one that
// closes after each answer is reconnected and its answers are taken.
TEST_F(RemoteLine, ModbusTcpDevicesThatMisbehave) {
    struct Case {
        const char *mode;
        bool answers;
        bool drops;
    } cases[] = {{"wrongtid", false, true}, {"silent", false, false}, {"closeafter", true, false}};
    std::string cfg = database(false) + tcp() + http();
    Child servers[3];
    for (int i = 0; i < 3; ++i) {
        const int p = freeLoopbackPort();
        ASSERT_TRUE(servers[i].start({"/usr/bin/python3", kRemoteServerPy, std::to_string(p), cases[i].mode}));
        ASSERT_TRUE(servers[i].waitFor("READY", Ms(10000)));
        cfg += master(i + 1, url("modbus+tcp", p), "1 " + std::to_string(100 * i) + " 1 2 0 3 3 0\n");
    }
    startWithHttp(cfg);
    EXPECT_TRUE(eventually([&] { return readTcp(200, 2) == std::map<int, long>{{200, 300}, {201, 301}}; }, Ms(10000)));
    for (int i = 0; i < 3; ++i) {
        const Case &c = cases[i];
        if (!c.answers) {
            EXPECT_TRUE(eventually([&] { return commandResult(i, 0) == MB_CMDERR_NO_ANSWER; }, Ms(5000))) << c.mode;
            EXPECT_EQ(readTcp(100 * i, 1)[100 * i], 0) << c.mode;
        }
        if (c.drops) {
            EXPECT_TRUE(eventually([&] { return lineCount(i, "droppedFrames") >= 2; }, Ms(5000))) << c.mode;
        }
    }
    // Each answer of the closing device costs a reconnect, made at once (the
    // back-off would allow two connects in these 3 s) and not logged.
    const uint32_t connects0 = lineCount(2, "connects");
    EXPECT_TRUE(eventually([&] { return lineCount(2, "connects") >= connects0 + 5; }, Ms(3000)));
    gw.drain();
    EXPECT_EQ(gw.output().find("port 3 (modbus+tcp"), std::string::npos) << gw.output();
    for (Child &s : servers) s.stop(SIGKILL, Ms(5000));
}

// A Modbus TCP client reaches the device behind a modbus+tcp port through
// a routed unit, every function code included.
TEST_F(RemoteLine, RoutingReachesAModbusTcpDevice) {
    const int p = freeLoopbackPort();
    pymodbusServer(p, "pymodbus", "1,2");
    start(database(false) + tcp("Route : 9 1 2\n") + master(1, url("modbus+tcp", p), "1 0 1 1 0 1 3 0\n"));
    ASSERT_TRUE(eventually([&] { return readTcp(0, 1)[0] == 100; }, Ms(10000))) << gw.output();
    std::string out;
    run({"/usr/bin/python3", kRouteClientPy, std::to_string(tcpPort), "9", "2"}, out, Ms(60000));
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    size_t oks = 0;
    for (size_t at = out.find("OK "); at != std::string::npos; at = out.find("OK ", at + 1)) ++oks;
    EXPECT_EQ(oks, 17u) << out;
}

// A serial port's routed round trips while two network lines are down
// (one refused, one whose connect never completes) against the same with no
// network line: the loop never waits on a remote line.
TEST_F(RemoteLine, SerialPortKeepsItsTimingWhileRemoteLinesAreDown) {
    Blackhole hole;
    ASSERT_GT(hole.port, 0);
    const int refused = freeLoopbackPort();
    line(0, "rtu", "1");
    const std::string serial = "[MODBUS PORT 1]\nEnabled : Y\nDevice : " + dir.file("m0") +
                               "\nType : M\nProtocol : R\nBaud Rate : 19200\nResponse Timeout : 300\n";
    const std::string remote = master(2, url("modbus+tcp", refused), "1 100 1 1 0 1 3 0\n") +
                               master(3, url("rtu+tcp", hole.port), "1 200 1 1 0 1 3 0\n");
    auto medianRoundTripUs = [&](int port, int64_t &worst) {
        const int fd = connectLocal(port);
        EXPECT_GE(fd, 0);
        std::vector<int64_t> us;
        for (uint16_t tid = 1; tid <= 31; ++tid) {
            auto rq = mbapFrame(tid, 5, {3, 0, 0, 0, 1});
            auto t0 = Clock::now();
            if (!sendAll(fd, rq.data(), rq.size())) break;
            auto a = mbapAnswer(fd);
            if (a.size() != 11) break;
            us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
        }
        close(fd);
        EXPECT_EQ(us.size(), 31u);
        if (us.empty()) return int64_t(0);
        std::sort(us.begin(), us.end());
        worst = us.back();
        return us[us.size() / 2];
    };
    int64_t worstBase = 0, worstDown = 0;
    int64_t base = 0;
    {
        // The baseline gateway, on a child of its own: the fixture's is for the second one.
        Child alone;
        dir.write("alone.cfg", database(false) + tcp("Route : 5 1 1\n") + serial);
        ASSERT_TRUE(alone.start({kGateway, dir.file("alone.cfg")}));
        ASSERT_TRUE(alone.waitFor("mbgateway: running", Ms(10000))) << alone.output();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(alone.output(), m, std::regex(R"(Modbus TCP on [0-9.]+:(\d+))")));
        base = medianRoundTripUs(std::stoi(m[1]), worstBase);
        alone.stop(SIGTERM, Ms(5000));
    }
    start(database(false) + tcp("Route : 5 1 1\n") + serial + remote);
    const int64_t down = medianRoundTripUs(tcpPort, worstDown);
    EXPECT_LE(down, 2 * base + 10000) << "median us: " << base << " without, " << down << " with the lines down";
    EXPECT_LT(worstDown, 1000000) << gw.output();
}

// The Device forms a port takes, as --check reports them, and the start
// refusing what it cannot run.
TEST_F(RemoteLine, CheckNamesTheLineAndRefusesWhatItCannotRun) {
    struct Case {
        std::string port;  // the port section's keys after Enabled
        int status;        // of --check
        const char *says;
    } cases[] = {
        {"Device : modbus+tcp://127.0.0.1:502\nType : M\nProtocol : R\nUse CTS Line : Y\n", 0,
         "line: Modbus TCP, frame gap 5 ms; baud rate, parity, data and stop bits, RS interface, RTS and CTS settings "
         "are ignored"},
        {"Device : rtu+tcp://[::1]:4001\nType : M\nProtocol : R\nFrame Gap : 40\n", 0,
         "line: RTU over TCP, frame gap 40 ms"},
        {"Device : ascii+tcp://10.1.2.3:4001\nType : M\nProtocol : A\n", 0, "line: ASCII over TCP"},
        {"Device : rtu+tcp://converter.plant:4001\nType : M\nProtocol : R\n", 0,
         "line: RTU over TCP (the name looked up before each connect)"},
        {"Device : rtu+tcp://converter_1:4001\nType : M\nProtocol : R\n", 1,
         "must be a host name, a numeric IPv4 address or a bracketed IPv6 one ([::1])"},
        {"Device : rtu+tcp://10.1.2.3:70000\nType : M\nProtocol : R\n", 1, "the TCP port must follow the address"},
        {"Device : rtu+tcp://10.1.2.3\nType : M\nProtocol : R\n", 1, "the TCP port must follow the address"},
        {"Device : tcp://10.1.2.3:502\nType : M\nProtocol : R\n", 1, "the scheme is none of"},
        {"Device : modbus+tcp://10.1.2.3:502\nType : M\nProtocol : A\n", 1,
         "Modbus TCP carries RTU frames: set \"Protocol\" to R"},
        {"Device : ascii+tcp://10.1.2.3:502\nType : M\nProtocol : R\n", 1, "set \"Protocol\" to A"},
        {"Device : rtu+tcp://10.1.2.3:502\nType : S\nProtocol : R\n", 1, "serves master ports only"},
        {"Device : rtu+tcp://10.1.2.3:502\nType : M\nProtocol : R\nFrame Gap : 0\n", 1,
         "\"Frame Gap\" = \"0\" (line 9): accepted values are 1 to 1000"},
    };
    for (const Case &c : cases) {
        dir.write("check.cfg", database(false) + "[MODBUS PORT 1]\nEnabled : Y\n" + c.port +
                                   "[MODBUS PORT 1 COMMANDS]\nSTART\n1 0 1 1 0 1 3 0\nEND\n");
        std::string out;
        EXPECT_EQ(run({kGateway, "--check", dir.file("check.cfg")}, out), c.status) << c.port << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.port << out;
        if (c.status == 0) {
            EXPECT_EQ(out.find("cannot be opened"), std::string::npos) << out;
        }
    }
    // A start on a line it cannot run stops before any port opens.
    dir.write("bad.cfg", database(false) +
                             "[MODBUS PORT 1]\nEnabled : Y\nDevice : rtu+tcp://plc_1:502\n"
                             "Type : M\n[MODBUS PORT 1 COMMANDS]\nSTART\n1 0 1 1 0 1 3 0\nEND\n");
    std::string out;
    EXPECT_EQ(run({kGateway, dir.file("bad.cfg")}, out), 1) << out;
    EXPECT_NE(out.find("must be a host name"), std::string::npos) << out;
}

// A host name is looked up before each connect, off the loop; one that
// does not resolve is told once and tried again.
TEST_F(RemoteLine, NamedHostIsLookedUpBeforeEachConnect) {
    const int p = freeLoopbackPort();
    pymodbusServer(p, "pymodbus", "1");
    start(database(false) + tcp() + master(1, "modbus+tcp://localhost:" + std::to_string(p), "1 0 1 2 0 1 3 0\n") +
          master(2, "modbus+tcp://no-such-host.invalid:502", "1 10 1 1 0 1 3 0\n"));
    EXPECT_TRUE(eventually(
        [&] {
            return readTcp(0, 2) == std::map<int, long>{{0, 100}, {1, 101}};
        },
        Ms(10000)))
        << gw.output();
    EXPECT_TRUE(
        gw.waitFor("port 2 (modbus+tcp://no-such-host.invalid:502): cannot look up no-such-host.invalid", Ms(15000)))
        << gw.output();
}

// The console's status screen of a network port shows its line's counts.
TEST_F(RemoteLine, ConsoleStatusShowsTheLineCounts) {
    const int p = freeLoopbackPort();
    pymodbusServer(p, "wrongtid");
    dir.write("console.cfg", database(false) + master(1, url("modbus+tcp", p), "1 0 1 1 0 1 3 0\n"));
    Tmux t;
    ASSERT_TRUE(t.start(kGateway + " --console " + dir.file("console.cfg"), 100, 40));
    ASSERT_TRUE(t.shows("MAIN MENU> ")) << t.screen();
    EXPECT_TRUE(eventually([&] {
        t.keys("s");
        return t.displays("Connects 1  Connect failures 0  Lost 0  Dropped frames ") &&
               t.visible().find("Dropped frames 0\n") == std::string::npos;
    })) << t.visible();
}

// A device that refuses every connect is told once, with the reason, and
// tried again with the back-off, as a serial device that is missing.
TEST_F(RemoteLine, RefusedConnectsAreToldOnce) {
    const int p = freeLoopbackPort();
    startWithHttp(database(false) + tcp() + http() + master(1, url("modbus+tcp", p), "1 0 1 1 0 1 3 0\n"));
    EXPECT_TRUE(eventually([&] { return lineCount(0, "connectFailures") >= 3; }, Ms(12000))) << gw.output();
    EXPECT_EQ(lineCount(0, "connects"), 0u);
    EXPECT_EQ(port(0)["line"]["lastError"], "Connection refused");
    gw.drain();
    const std::string said = "cannot be opened: Connection refused (errno 111); trying again every 3 s";
    const size_t first = gw.output().find(said);
    EXPECT_NE(first, std::string::npos) << gw.output();
    EXPECT_EQ(gw.output().find(said, first + 1), std::string::npos) << gw.output();
    EXPECT_EQ(gw.output().find("Cannot open COM"), std::string::npos) << gw.output();
}

// A peer that never completes the handshake is given up on after the
// connect bound, not after the kernel's two minutes of SYN retries.
TEST_F(RemoteLine, ConnectNeverAnsweredIsGivenUpAndTriedAgain) {
    Blackhole hole;
    ASSERT_GT(hole.port, 0);
    startWithHttp(database(false) + tcp() + http() + master(1, url("rtu+tcp", hole.port), "1 0 1 1 0 1 3 0\n"));
    EXPECT_TRUE(eventually([&] { return lineCount(0, "connectFailures") >= 1; }, Ms(9000))) << gw.output();
    EXPECT_EQ(lineCount(0, "connects"), 0u);
    gw.drain();
    EXPECT_NE(gw.output().find("cannot be opened: Connection timed out (errno 110); trying again every 3 s"),
              std::string::npos)
        << gw.output();
}

}  // namespace
