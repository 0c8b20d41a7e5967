// The operator console on a real terminal: tmux runs the gateway, sends
// keys and reads the screen back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "proc.hpp"

using namespace gwt;

namespace {

TEST_F(Gateway, ConsoleMenusThroughTmux) {
    dir.write("console.cfg", database(false, 2000) + "[MODBUS PORT 1]\nEnabled : Y\nInternal Slave ID : 1\nDevice : " +
                                 dir.file("none") + "\n");
    Tmux t;
    ASSERT_TRUE(t.start(kGateway + " --console " + dir.file("console.cfg")));
    EXPECT_TRUE(t.shows("MBGATEWAY MAIN MENU")) << t.screen();
    t.keys("s");
    EXPECT_TRUE(t.shows("PORT 1 MODBUS STATUS")) << t.screen();
    t.keys("d");
    EXPECT_TRUE(t.shows("DATABASE DISPLAY 0 TO 99")) << t.screen();
    EXPECT_TRUE(t.shows("MODBUS DATABASE VIEW MENU")) << t.screen();
    t.keys("n");
    EXPECT_TRUE(t.shows("DATABASE DISPLAY 100 TO 199")) << t.screen();
    t.keys("h");
    EXPECT_TRUE(t.shows("(HEXADECIMAL)")) << t.screen();
    t.keys("m");
    EXPECT_TRUE(t.shows("MBGATEWAY MAIN MENU", 2)) << t.screen();
    t.keys("q");
    EXPECT_TRUE(t.shows("mbgateway: stopping")) << t.screen();
}

// The port screens and the port menus follow the selected port; a paged
// menu keeps the keys until M hands them back.
TEST_F(Gateway, ConsolePortScreensAndMenusFollowTheSelectedPort) {
    std::string ports;
    for (int n : {1, 2})
        ports += "[MODBUS PORT " + std::to_string(n) +
                 "]\nEnabled : Y\nInternal Slave ID : 1\nDevice : " + dir.file("none" + std::to_string(n)) + "\n";
    dir.write("console.cfg", database(false, 2000) + ports);
    Tmux t;
    ASSERT_TRUE(t.start(kGateway + " --console " + dir.file("console.cfg")));
    ASSERT_TRUE(t.shows("ports: [1] 2")) << t.screen();
    struct Step {
        const char *keys;
        const char *shows;
    } steps[] = {
        {">", "ports: 1 [2]"},
        {"c", "MODBUS PORT 2 CONFIGURATION"},
        {"l", "MODBUS SLAVE STATUS LIST FOR PORT 2"},
        {"<", "ports: [1] 2"},
        {"k", "MODBUS MASTER COMMAND LIST MENU (PORT 1)"},
        {"s", "COMMAND LIST FOR PORT 1 -- COMMANDS 0 TO 9"},  // the menu's key, not the main menu's
        {"m", "MBGATEWAY MAIN MENU"},
        {"e", "COMMAND ERROR LIST MENU (MODBUS PORT 1)"},
        {"m", "MBGATEWAY MAIN MENU"},
        {"a", "DATABASE MAP MENU"},
        {"m", "MBGATEWAY MAIN MENU"},
    };
    for (const Step &s : steps) {
        // Each step's text once more than the screen showed before the key.
        std::string before = t.screen();
        size_t seen = 0;
        for (size_t p = before.find(s.shows); p != std::string::npos; p = before.find(s.shows, p + 1)) ++seen;
        t.keys(s.keys);
        EXPECT_TRUE(t.shows(s.shows, seen + 1)) << s.keys << "\n" << t.screen();
    }
    t.keys("q");
    EXPECT_TRUE(t.shows("mbgateway: stopping")) << t.screen();
}

// Register bytes are the TCP clients' to choose; the ASCII view shows the
// ones a terminal would act on (ESC, BEL, BS, the C1 CSI) as '.'.
TEST_F(Gateway, ConsoleShowsControlBytesOfTheDatabaseAsDots) {
    dir.write("console.cfg", database(false, 2000) + tcp());
    Tmux t;
    ASSERT_TRUE(t.start(kGateway + " --console " + dir.file("console.cfg")));
    ASSERT_TRUE(t.shows("MBGATEWAY MAIN MENU")) << t.screen();
    std::smatch m;
    std::string s = t.screen();
    ASSERT_TRUE(std::regex_search(s, m, std::regex(R"(Modbus TCP on [0-9.]+:(\d+))"))) << s;
    tcpPort = std::stoi(m[1]);
    // Low-order byte first: 'A' ESC, 'B' BEL, 'C' BS, 'D' 0x9B.
    std::string out = mbpollTcp({"-t", "4", "-r", "0"}, {"6977", "1858", "2115", "39748"});
    ASSERT_NE(out.find("Written 4 references"), std::string::npos) << out;
    t.keys("d");
    ASSERT_TRUE(t.shows("MODBUS DATABASE VIEW MENU")) << t.screen();
    t.keys("a");
    EXPECT_TRUE(t.shows("(ASCII)")) << t.screen();
    EXPECT_TRUE(t.shows(" A  .  B  .  C  .  D  . ")) << t.screen();
    t.keys("m");
    t.keys("q");
    EXPECT_TRUE(t.shows("mbgateway: stopping")) << t.screen();
}

}  // namespace

namespace {

constexpr int kColumns = 80, kRows = 24;

// The TCP port from the start-up line on the screen.
int tcpPortOn(const std::string &screen) {
    std::smatch m;
    if (!std::regex_search(screen, m, std::regex(R"(Modbus TCP on [0-9.]+:(\d+))"))) return 0;
    return std::stoi(m[1]);
}

// count pipelined register reads on one connection, in batches; true when
// every one was answered.
bool readMany(int port, int count) {
    int fd = connectLocal(port);
    if (fd < 0) return false;
    constexpr int kBatch = 500;
    std::vector<uint8_t> out;
    std::vector<uint8_t> in(static_cast<size_t>(kBatch) * 11);
    bool ok = true;
    for (int done = 0; ok && done < count; done += kBatch) {
        int n = std::min(kBatch, count - done);
        out.clear();
        for (int i = 0; i < n; ++i) {
            auto r = readRequest(static_cast<uint16_t>(done + i), 0, 1);
            out.insert(out.end(), r.begin(), r.end());
        }
        ok = sendAll(fd, out.data(), out.size()) && recvExact(fd, in.data(), static_cast<size_t>(n) * 11, Ms(10000));
    }
    close(fd);
    return ok;
}

// The rows of the window that are not blank.
std::vector<std::string> rowsOf(const std::string &visible) {
    std::vector<std::string> rows;
    size_t at = 0;
    while (at < visible.size()) {
        size_t end = visible.find('\n', at);
        if (end == std::string::npos) end = visible.size();
        rows.push_back(visible.substr(at, end - at));
        at = end + 1;
    }
    return rows;
}

}  // namespace

// 70 000 requests count as 70 000 on the console, not 70 000 modulo 65 536,
// and the TCP line stays within the 80 columns.
TEST_F(Gateway, ConsoleCountsTcpRequestsPast16Bits) {
    dir.write("console.cfg", database(false, 2000) + tcp());
    Tmux t;
    ASSERT_TRUE(t.start(kGateway + " --console " + dir.file("console.cfg"), kColumns, kRows));
    ASSERT_TRUE(t.shows("MBGATEWAY MAIN MENU")) << t.screen();
    tcpPort = tcpPortOn(t.screen());
    ASSERT_NE(tcpPort, 0) << t.screen();
    ASSERT_TRUE(readMany(tcpPort, 70000));
    t.keys("?");
    EXPECT_TRUE(t.displays("70000 requests, 70000 responses, 0 exceptions")) << t.visible();
    for (const std::string &row : rowsOf(t.visible())) {
        if (row.find("Modbus TCP") != std::string::npos) {
            EXPECT_LT(row.size(), size_t(kColumns)) << row;
        }
    }
    t.keys("q");
    EXPECT_TRUE(t.shows("mbgateway: stopping")) << t.screen();
}

// At 80 x 24 the main menu shows its heading, one health line a port and
// a prompt naming the menu; the database page keeps its heading on the
// window together with its keys.
TEST_F(Gateway, ConsoleFitsEightyByTwentyFour) {
    dir.write("console.cfg", database(false, 2000) + tcp() +
                                 "[MODBUS PORT 1]\nEnabled : Y\nInternal Slave ID : 7\nDevice : " + dir.file("none1") +
                                 "\n[MODBUS PORT 2]\nEnabled : Y\nType : M\nDevice : " + dir.file("none2") +
                                 "\n[MODBUS PORT 2 COMMANDS]\nSTART\n1 0 10 2 0 17 3 0\n1 10 10 2 0 18 3 0\n"
                                 "1 20 10 2 0 17 3 10\nEND\n");
    Tmux t;
    ASSERT_TRUE(t.start(kGateway + " --console " + dir.file("console.cfg"), kColumns, kRows));
    ASSERT_TRUE(t.shows("MAIN MENU> ")) << t.screen();
    struct Step {
        const char *keys;
        std::vector<const char *> window;  // all on the window at once
    } steps[] = {
        {"?", {"MBGATEWAY MAIN MENU", " port 1: slave 7", " port 2: master, 2 slaves", "Q=Quit", "MAIN MENU>"}},
        {"d", {"DATABASE DISPLAY 0 TO 99", "MODBUS DATABASE VIEW MENU", "M=Main Menu", "DATABASE VIEW MENU>"}},
        {"n", {"DATABASE DISPLAY 100 TO 199", "DATABASE VIEW MENU>"}},
        {"m", {"MBGATEWAY MAIN MENU", "MAIN MENU>"}},
        {"e", {"COMMAND ERROR LIST FOR PORT 1", "COMMAND ERROR LIST MENU (MODBUS PORT 1)", "ERROR LIST MENU>"}},
        {"m", {"MAIN MENU>"}},
    };
    for (const Step &s : steps) {
        t.keys(s.keys);
        for (const char *w : s.window) EXPECT_TRUE(t.displays(w)) << s.keys << ": " << w << "\n" << t.visible();
        // Nothing wrapped: a screen row that is full to the last column is a line the terminal broke.
        for (const std::string &row : rowsOf(t.visible())) {
            EXPECT_LT(row.size(), size_t(kColumns)) << row;
        }
    }
    t.keys("q");
    EXPECT_TRUE(t.shows("mbgateway: stopping")) << t.screen();
}

// A master polls slave 1 (a pymodbus slave on a null modem) and slave 17,
// which nobody answers: the health line names 17 with the time it fell
// silent, counts slave 1 in too while its slave is stopped, and drops it
// again once it answers.
TEST_F(Gateway, ConsoleHealthLineNamesTheSilentSlave) {
    Child socat, slave;
    nullModem(socat);
    ASSERT_NO_FATAL_FAILURE(rtuSlave(slave));
    dir.write("console.cfg", database(false) +
                                 "[MODBUS PORT 1]\nEnabled : Y\nType : M\nBaud Rate : 192\nResponse Timeout : 100\n"
                                 "Retry Count : 0\nError Delay Counter : 2\nDevice : " +
                                 dir.file("a") +
                                 "\n[MODBUS PORT 1 COMMANDS]\nSTART\n1, 100, 1, 2, 0, 1, 3, 0\n"
                                 "1, 110, 1, 2, 0, 17, 3, 0\nEND\n[GATEWAY]\nTick Period : 50\n");
    Tmux t;
    ASSERT_TRUE(t.start(kGateway + " --console " + dir.file("console.cfg"), kColumns, kRows));
    ASSERT_TRUE(t.shows("MAIN MENU> ")) << t.screen();
    auto healthShows = [&](const std::string &pattern) {
        std::regex re(pattern);
        return eventually(
            [&] {
                t.keys("?");
                std::string v = t.visible();
                return std::regex_search(v, re);
            },
            Ms(10000));
    };
    EXPECT_TRUE(healthShows(R"( port 1: master, 2 slaves, slave 17 not answering since \d\d:\d\d:\d\d\n)"))
        << t.visible() << slave.output();
    slave.stop(SIGTERM, Ms(5000));
    EXPECT_TRUE(healthShows(R"( port 1: master, 2 slaves, slave (1|17) not answering since \d\d:\d\d:\d\d \(1 more\))"))
        << t.visible();
    // Slave 1 back: only 17 is left silent.
    Child again;
    ASSERT_NO_FATAL_FAILURE(rtuSlave(again));
    EXPECT_TRUE(healthShows(R"( port 1: master, 2 slaves, slave 17 not answering since \d\d:\d\d:\d\d\n)"))
        << t.visible();
    again.stop(SIGTERM, Ms(5000));
    t.keys("q");
    EXPECT_TRUE(t.shows("mbgateway: stopping")) << t.screen();
}

// What the console shows at 80 x 24 with MQTT and a master whose slave 1
// answers and slave 17 does not: the MQTT line broken at a blank, event
// lines that come while the prompt waits on rows of their own with the
// prompt after them, and a slave list of labelled rows that names who
// answers and who fails.
TEST_F(Gateway, ConsoleAtEightyByTwentyFourWithMqttEventsAndSlaves) {
    Child socat, slave;
    nullModem(socat);
    ASSERT_NO_FATAL_FAILURE(rtuSlave(slave));
    dir.write("console.cfg", database(false) + tcp("Route : 5 1\n") +
                                 "[MODBUS PORT 1]\nEnabled : Y\nType : M\nBaud Rate : 192\nResponse Timeout : 100\n"
                                 "Retry Count : 0\nError Delay Counter : 2\nDevice : " +
                                 dir.file("a") +
                                 "\n[MODBUS PORT 1 COMMANDS]\nSTART\n1, 100, 1, 2, 0, 1, 3, 0\n"
                                 "1, 110, 1, 2, 0, 17, 3, 0\nEND\n[GATEWAY]\nTick Period : 50\n"
                                 "[MQTT]\nBroker : 127.0.0.1\nPort : 1\n[MQTT PUBLISH]\nSTART\nvalue 100 u16\nEND\n");
    Tmux t;
    // An outage is logged once; its later attempts at the debug level.
    ASSERT_TRUE(t.start(kGateway + " --log-level debug --console " + dir.file("console.cfg"), kColumns, kRows));
    ASSERT_TRUE(t.shows("MAIN MENU> ")) << t.screen();
    auto unbroken = [&](const char *step) {
        for (const std::string &row : rowsOf(t.visible())) {
            if (row.rfind("mbgateway: ", 0) == 0) continue;  // an event line is as long as it is
            EXPECT_LT(row.size(), size_t(kColumns)) << step << ": " << row << "\n" << t.visible();
        }
    };
    t.keys("?");
    EXPECT_TRUE(t.displays(" 0 rejected write(s)") || t.displays("    rejected write(s)")) << t.visible();
    unbroken("main menu");
    // The broker refuses: its events arrive while the prompt waits.
    const std::string event = "mbgateway: MQTT cannot connect to 127.0.0.1:1";
    ASSERT_TRUE(eventually(
        [&] {
            const std::string v = t.visible();
            return v.find(event, v.rfind("MAIN MENU>")) == std::string::npos && v.find(event) != std::string::npos;
        },
        Ms(8000)))
        << t.visible();
    const std::vector<std::string> rows = rowsOf(t.visible());
    for (const std::string &row : rows) EXPECT_EQ(row.find("> mbgateway:"), std::string::npos) << t.visible();
    std::string last;
    for (const std::string &row : rows)
        if (!row.empty()) last = row;
    EXPECT_EQ(last.rfind("MAIN MENU>", 0), 0u) << t.visible();
    // Slave 1 answers, 17 does not.
    EXPECT_TRUE(eventually(
        [&] {
            t.keys("l");
            const std::string v = t.visible();
            return v.find(" answering: 1\n") != std::string::npos &&
                   v.find(" failing (skipped for Error Delay Counter turns): 17\n") != std::string::npos;
        },
        Ms(10000)))
        << t.visible();
    for (const char *w : {"MODBUS SLAVE STATUS LIST FOR PORT 1", "   0:   .  1  .", "  16:   .  2  .",
                          " 240:", ". never addressed, 1 answering, 2 failing"})
        EXPECT_TRUE(t.displays(w)) << w << "\n" << t.visible();
    unbroken("slave list");
    // The status screen's words, the routed counters among them.
    t.keys("s");
    EXPECT_TRUE(t.displays("Routed 0  Answers 0")) << t.visible();
    unbroken("port status");
    slave.stop(SIGTERM, Ms(5000));
    t.keys("q");
    EXPECT_TRUE(t.shows("mbgateway: stopping")) << t.screen();
}
