// Reload without restart: SIGHUP re-reads the file while a TCP client polls
// through the gateway; pymodbus devices behind master ports on socat pty
// pairs; an invalid file changes nothing; a changed port alone is reopened.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "fixture.hpp"

namespace {

using namespace gwt;

class GatewayReload : public GatewayWithDevices {
protected:
    // Slave ids 1 and 2 on each line.
    void line(int n) { GatewayWithDevices::line(n, "rtu", "1,2"); }

    // A master port polling holding registers 0-4 of slave 1 into 0-4 (or
    // 100-104 for port 2), with extra command lines after.
    std::string master(int n, int baud = 19200, const std::string &pollInt = "1", const std::string &more = "") {
        const std::string db = n == 1 ? "0" : "100";
        return "[MODBUS PORT " + std::to_string(n) +
               "]\nEnabled : Y\nDevice : " + dir.file("m" + std::to_string(n - 1)) +
               "\nType : M\nProtocol : R\nBaud Rate : " + std::to_string(baud) +
               "\nResponse Timeout : 300\nRetry Count : 1\n[MODBUS PORT " + std::to_string(n) +
               " COMMANDS]\nSTART\n1 " + db + " " + pollInt + " 5 0 1 3 0\n" + more + "END\n";
    }

    // Writes the file, sends SIGHUP and waits for the reload's last line;
    // what this reload logged. The needle is looked for in that alone: an
    // earlier reload may have logged the same words.
    std::string reloadWith(const std::string &cfg, const std::string &needle) {
        dir.write("gateway.cfg", cfg);
        gw.drain();
        const size_t from = gw.output().size();
        EXPECT_EQ(kill(gw.pid(), SIGHUP), 0);
        const bool seen = eventually(
            [&] {
                gw.drain();
                return gw.output().find(needle, from) != std::string::npos;
            },
            Ms(10000));
        EXPECT_TRUE(seen) << gw.output().substr(from);
        return gw.output().substr(from);
    }

    // The descriptor numbers of the gateway that point at the pty behind path.
    std::vector<int> fdsOf(const std::string &path) {
        char target[256] = {};
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        std::vector<int> out;
        if (n <= 0) return out;
        const std::string dirName = "/proc/" + std::to_string(gw.pid()) + "/fd";
        DIR *d = opendir(dirName.c_str());
        if (!d) return out;
        while (dirent *e = readdir(d)) {
            char to[256] = {};
            const std::string at = dirName + "/" + e->d_name;
            if (readlink(at.c_str(), to, sizeof to - 1) > 0 && std::string(to) == target)
                out.push_back(atoi(e->d_name));
        }
        closedir(d);
        return out;
    }

    // count holding registers from reg of unit on the open connection; empty
    // when unanswered or answered with an exception.
    static std::vector<int> regs(int fd, uint16_t tid, uint8_t unit, uint16_t reg, uint8_t count) {
        std::vector<uint8_t> req = readRequest(tid, reg, count);
        req[6] = unit;
        std::vector<uint8_t> resp(9 + 2 * count);
        if (!sendAll(fd, req.data(), req.size()) || !recvExact(fd, resp.data(), 9, Ms(3000)) || resp[7] != 3 ||
            resp[8] != 2 * count || !recvExact(fd, resp.data() + 9, 2 * count, Ms(3000)))
            return {};
        std::vector<int> out;
        for (int k = 0; k < count; ++k) out.push_back(resp[9 + 2 * k] << 8 | resp[10 + 2 * k]);
        return out;
    }
    // Unit 5 is routed by the new file alone; unit 7 by no file (the database).
    static int unit5(int fd, uint16_t tid) {
        auto v = regs(fd, tid, 5, 0, 1);
        return v.empty() ? -1 : v[0];
    }
    static constexpr uint8_t kDatabase = 7;
};

// A new command, a changed poll interval and a new route taken while a
// client polls on one connection that stays up throughout; an invalid file
// afterwards changes nothing.
TEST_F(GatewayReload, ValidChangeLiveInvalidFileChangesNothing) {
    line(0);
    const std::string base = database(false) + tcp("Route : 1 1\n");
    start(base + master(1));
    const int fd = connectLocal(tcpPort);
    ASSERT_GE(fd, 0);
    uint16_t tid = 1;
    ASSERT_TRUE(eventually([&] { return regs(fd, tid++, kDatabase, 0, 1) == std::vector<int>{100}; }, Ms(10000)))
        << "the command table polls";
    ASSERT_TRUE(served(fd, tid++));
    EXPECT_NE(unit5(fd, tid++), 200) << "unit 5 is served from the database before the reload";

    // Polling goes on from another thread of the test while the file is taken.
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, rounds{0};
    std::thread poller([&] {
        const int c = connectLocal(tcpPort);
        for (uint16_t t = 1; !stop && t < 5000; ++t, ++rounds)
            if (c < 0 || !served(c, t)) ++failures;
        if (c >= 0) close(c);
    });
    const std::string said = reloadWith(base + "Route : 5 1 2\n" + master(1, 19200, "3", "1 20 1 2 0 1 3 10\n"),
                                        "reload: [MODBUS TCP SERVER] routes replaced");
    EXPECT_NE(said.find("reload: [MODBUS PORT 1] 2 command line(s) taken"), std::string::npos) << said;
    EXPECT_EQ(said.find("reopened"), std::string::npos) << said;
    EXPECT_TRUE(eventually(
        [&] {
            return regs(fd, tid++, kDatabase, 20, 2) == std::vector<int>{110, 111};
        },
        Ms(10000)))
        << "the new command polls\n"
        << gw.output();
    EXPECT_EQ(unit5(fd, tid++), 200) << "unit 5 goes to slave 2 behind port 1";
    EXPECT_TRUE(eventually([&] { return rounds > 20; }, Ms(10000)));
    stop = true;
    poller.join();
    EXPECT_EQ(failures, 0) << "a request went unanswered during the reload";
    EXPECT_TRUE(served(fd, tid++)) << "the first connection stayed up";

    // A rejected command line, a database of another size: neither is taken.
    for (const auto &[bad, says] :
         {std::pair{base + master(1, 19200, "1", "1 30 1 0 0 1 3 0\n"), "rejected"},
          std::pair{database(false, 2000) + tcp("Route : 1 1\n") + master(1), "Registers (the database size)"}}) {
        const std::string said = reloadWith(bad, "not taken; nothing changed");
        EXPECT_NE(said.find(says), std::string::npos) << said;
        EXPECT_EQ(said.find("command line(s) taken"), std::string::npos) << said;
        EXPECT_EQ(unit5(fd, tid++), 200) << "the routes stay";
        EXPECT_TRUE(served(fd, tid++));
    }
    close(fd);
}

// POST /api/reload, from curl: 200 with the changes once the file is taken,
// 422 with every reason when it is not (nothing changes then), 401 without
// the token (the file is not even read).
TEST_F(GatewayReload, HttpReloadAnswersWhatItDid) {
    line(0);
    dir.write("token", "reload-Token_7-0123456\n");
    chmod(dir.file("token").c_str(), 0600);
    const std::string http = "[HTTP SERVER]\nEnabled : Y\nPort : 0\nToken File : " + dir.file("token") + "\n";
    const std::string base = database(false) + http + tcp("Route : 1 1\n");
    start(base + master(1));
    std::smatch m;
    const std::string started = gw.output();
    ASSERT_TRUE(std::regex_search(started, m, std::regex(R"(HTTP on [0-9.]+:(\d+))"))) << started;
    const std::string url = "http://127.0.0.1:" + m[1].str() + "/api/reload";
    const int fd = connectLocal(tcpPort);
    ASSERT_GE(fd, 0);
    uint16_t tid = 1;

    struct Case {
        const char *name;
        std::string cfg;
        bool token;
        int status;
        std::vector<std::string> body;  // what the answer says
        int unit5;                      // what unit 5 answers afterwards
    };
    const std::string route5 = base + "Route : 5 1 2\n" + master(1);
    const std::vector<Case> cases = {
        {"no token", route5, false, 401, {"bearer token"}, -1},
        {"a new route", route5, true, 200, {"\"applied\":true", "[MODBUS TCP SERVER] routes replaced"}, 200},
        {"a rejected command line",
         base + master(1, 19200, "1", "1 30 1 0 0 1 3 0\n"),
         true,
         422,
         {"\"applied\":false", "rejected: -44 (count 0): 1 30 1 0 0 1 3 0", "nothing changed"},
         200},
        {"another database size",
         database(false, 2000) + http + tcp("Route : 1 1\n") + master(1),
         true,
         422,
         {"\"applied\":false", "Registers (the database size)"},
         200},
        {"the route taken away", base + master(1), true, 200, {"\"applied\":true", "routes replaced"}, -1},
    };
    for (const Case &c : cases) {
        dir.write("gateway.cfg", c.cfg);
        gw.drain();
        const size_t from = gw.output().size();
        std::vector<std::string> argv = {"curl", "-s", "-X", "POST", "-w", "\n%{http_code}"};
        if (c.token) argv.insert(argv.end(), {"-H", "Authorization: Bearer reload-Token_7-0123456"});
        argv.push_back(url);
        std::string out;
        ASSERT_EQ(run(argv, out), 0) << c.name << ": " << out;
        const size_t nl = out.rfind('\n');
        ASSERT_NE(nl, std::string::npos) << c.name << ": " << out;
        EXPECT_EQ(atoi(out.c_str() + nl + 1), c.status) << c.name << ": " << out;
        for (const std::string &want : c.body) EXPECT_NE(out.find(want), std::string::npos) << c.name << ": " << out;
        // The gateway logs before it answers.
        gw.drain();
        EXPECT_EQ(gw.output().find("reload: reading", from) != std::string::npos, c.token) << c.name;
        if (c.unit5 < 0)
            EXPECT_NE(unit5(fd, tid++), 200) << c.name << ": unit 5 is served from the database";
        else
            EXPECT_EQ(unit5(fd, tid++), c.unit5) << c.name << ": unit 5 goes to slave 2 behind port 1";
    }
    close(fd);
}

// A changed baud rate reopens that port alone: the other port's descriptor
// stays and it keeps polling.
TEST_F(GatewayReload, ChangedBaudRateReopensThatPortAlone) {
    line(0);
    line(1);
    const std::string base = database(false) + tcp();
    start(base + master(1) + master(2));
    ASSERT_TRUE(eventually(
        [&] {
            auto v = readTcp(0, 1);
            auto w = readTcp(100, 1);
            return v[0] == 100 && w[100] == 100;
        },
        Ms(10000)));
    const std::vector<int> one = fdsOf(dir.file("m0")), two = fdsOf(dir.file("m1"));
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(two.size(), 1u);
    const int fd = connectLocal(tcpPort);
    ASSERT_GE(fd, 0);
    const std::string said =
        reloadWith(base + master(1) + master(2, 9600), "reload: [MODBUS PORT 2] reopened on its new settings");
    EXPECT_EQ(said.find("[MODBUS PORT 1] reopened"), std::string::npos) << said;
    EXPECT_EQ(fdsOf(dir.file("m0")), one) << "port 1 was not closed";
    EXPECT_EQ(fdsOf(dir.file("m1")).size(), 1u) << "port 2 is open again";
    EXPECT_TRUE(served(fd, 1));
    close(fd);
}

// What a reload does with a key comes from the key's row: one that needs a
// restart refuses the file with its reason, a live one is taken, a default
// written out is no change, and a key read at start alone is said to wait.
TEST_F(GatewayReload, EachKeyRefusedOrTakenByItsRow) {
    const std::string db = database(false), base = db + tcp();
    start(base);
    const int fd = connectLocal(tcpPort);
    ASSERT_GE(fd, 0);
    struct Case {
        std::string cfg;
        const char *says;
        bool refused;
    } const cases[] = {
        {db + tcp("Maximum Clients : 3\n"), "[MODBUS TCP SERVER] Maximum Clients cannot change", true},
        {db + tcp("Route Queue : 5\n"), "[MODBUS TCP SERVER] the routed queue's size cannot change", true},
        {"[MODBUS DATABASE]\nRegisters : 1000\nShared Memory : N\nMode : 0600\n" + tcp(),
         "[MODBUS DATABASE] Mode cannot change", true},
        {base + "[HTTP SERVER]\nEnabled : Y\nPort : 0\n", "[HTTP SERVER] Enabled cannot change", true},
        {db + tcp("Maximum Clients : 8\nRoute Queue : 0x20\nUnit ID : 0\n"), "reload: nothing changed", false},
        {base + "[GATEWAY]\nTick Period : 50\n", "reload: [GATEWAY] timing replaced", false},
        {db + "Clear At Start : Y\n" + tcp() + "[GATEWAY]\nTick Period : 50\n",
         "reload: [MODBUS DATABASE] Clear At Start is read at start: Y holds from the next start", false},
    };
    uint16_t tid = 1;
    for (const Case &c : cases) {
        const std::string said = reloadWith(c.cfg, c.refused ? "not taken; nothing changed" : c.says);
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_EQ(said.find("(restart it)") != std::string::npos, c.refused) << said;
        EXPECT_TRUE(served(fd, tid++)) << c.says;
    }
    close(fd);
}

}  // namespace
