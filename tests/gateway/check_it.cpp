// What --check reports: the data map as the library reads it (every rule the
// library took, each one no rule line of the section accounts for, and the
// refusal to start on such a map) and the HTTP server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "proc.hpp"

using namespace gwt;

namespace {

// A master port on a device that is not there (it is retried), so that its
// command lines are in the file as in a real one.
const std::string kMaster = "[MODBUS PORT 1]\nEnabled : Y\nType : M\nDevice : /nonexistent/tty\n";
const std::string kCommands = "[MODBUS PORT 1 COMMANDS]\nSTART\n1 100 1 2 0 1 3 0\nEND\n";

// A comment line of 400 characters whose second 199-character piece reads
// as the rule "1 2 3 0 0".
std::string longComment() {
    std::string c = "#";
    c.resize(199, '-');
    c += "1 2 3 0 0 ";
    c.resize(400, '-');
    return c;
}

struct MapCase {
    const char *name;
    std::string map;                  // the [DATA MAP] section and what follows it
    std::vector<std::string> report;  // in the --check output
    bool starts;                      // the gateway runs with it
};

TEST_F(Gateway, CheckListsTheDataMapTheLibraryTook) {
    const MapCase cases[] = {
        {"rules without START take the command lines",
         "[DATA MAP]\n0 10 2 0 0\n" + kCommands,
         {"[DATA MAP] no START line: the rules go between START and END", "[DATA MAP] 1 rule(s) accepted",
          "rule 1 (no rule line): from 1 to 100, 1 register(s), swap 2, delay 0"},
         false},
        {"a long comment holds a rule",
         "[DATA MAP]\nSTART\n" + longComment() + "\n5 20 1 0 0\nEND\n" + kCommands,
         {"[DATA MAP] 2 rule(s) accepted", "rule 1 (no rule line): from 1 to 2, 3 register(s), swap 0, delay 0",
          "rule 2 (line 11): from 5 to 20, 1 register(s), swap 0, delay 0",
          "[DATA MAP] line 10 has 400 characters; the reader takes 199 at a time"},
         false},
        {"an indented END lets the reader go on",
         "[DATA MAP]\nSTART\n5 20 1 0 0\n  END\n0 30 4 0 0\n" + kCommands,
         {"[DATA MAP] 2 rule(s) accepted", "rule 2 (no rule line): from 0 to 30, 4 register(s)"},
         false},
        {"a ; comment is a rule to the reader",
         "[DATA MAP]\nSTART\n; 1 2 3 0 0\n5 20 1 0 0\nEND\n" + kCommands,
         {"[DATA MAP] 2 rule(s) accepted", "rule 1 (no rule line): from 0 to 1, 2 register(s), swap 3"},
         false},
        {"a long comment that holds no rule",
         "[DATA MAP]\nSTART\n#" + std::string(300, '-') + "\n5 20 1 0 0\nEND\n" + kCommands,
         {"[DATA MAP] 1 rule(s) accepted", "rule 1 (line 11): from 5 to 20", "[DATA MAP] line 10 has 301 characters"},
         true},
    };
    for (const MapCase &c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("map.cfg", database(false) + kMaster + c.map);
        std::string out;
        EXPECT_EQ(run({kGateway, "--check", dir.file("map.cfg")}, out), 1) << out;
        for (const std::string &want : c.report) EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;

        dir.write("run.cfg", database(false) + kMaster + c.map + tcp());
        Child g;
        ASSERT_TRUE(g.start({kGateway, dir.file("run.cfg")}));
        if (c.starts) {
            EXPECT_TRUE(g.waitFor("mbgateway: running", Ms(10000))) << g.output();
            EXPECT_EQ(g.stop(SIGTERM, Ms(5000)), 0) << g.output();
        } else {
            EXPECT_EQ(g.wait(Ms(5000)), 1) << g.output();
            EXPECT_NE(g.output().find("not starting"), std::string::npos) << g.output();
        }
    }
}

// --check says what the HTTP server will do; settings it would leave unused
// because "Enabled" is not Y are a warning, at --check and at the start.
TEST_F(Gateway, CheckSaysTheHttpServer) {
    struct Case {
        const char *name;
        std::string section;
        std::vector<std::string> report;
    } cases[] = {
        {"on",
         "[HTTP SERVER]\nEnabled : Y\nPort : 8089\n",
         {"HTTP: 127.0.0.1:8089, allow 127.0.0.0/8, no Token File", "configuration accepted\n"}},
        {"keys without Enabled",
         "[HTTP SERVER]\nPort : 8089\n",
         {"HTTP: off", "warning: [HTTP SERVER] \"Enabled\" is not given: the HTTP server is off",
          "configuration accepted (1 warning(s))"}},
        {"keys with Enabled N",
         "[HTTP SERVER]\nEnabled : N\nPort : 8089\n",
         {"HTTP: off", "\"Enabled\" is N (line 5): the HTTP server is off"}},
        {"Enabled N alone", "[HTTP SERVER]\nEnabled : N\n", {"HTTP: off", "configuration accepted\n"}},
        {"no section", "", {"HTTP: off", "configuration accepted\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("http.cfg", database(false) + c.section);
        std::string out;
        EXPECT_EQ(run({kGateway, "--check", dir.file("http.cfg")}, out), 0) << out;
        for (const std::string &want : c.report) EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    }
    dir.write("run.cfg", database(false) + tcp() + "[HTTP SERVER]\nPort : 0\n");
    Child g;
    ASSERT_TRUE(g.start({kGateway, dir.file("run.cfg")}));
    EXPECT_TRUE(g.waitFor("mbgateway: running", Ms(10000))) << g.output();
    EXPECT_NE(g.output().find("the HTTP server is off"), std::string::npos) << g.output();
    EXPECT_EQ(g.stop(SIGTERM, Ms(5000)), 0);
}

// The keys the file gives, read from the configuration table: numbers in
// decimal, a mode in octal, a port's own keys under its section; a key left
// out is not listed.
TEST(CheckKeys, ListedFromTheTableAsTaken) {
    TempDir dir;
    dir.write("keys.cfg",
              "[MODBUS DATABASE]\nRegisters : 0x400\nShared Memory : N\nMode : 0640\n"
              "[MODBUS TCP SERVER]\nEnabled : yes\nPort : 1502\n"
              "[MODBUS PORT 1]\nEnabled : Y\nType : M\nDevice : /nonexistent/tty\nRTS Control : N\n"
              "[GATEWAY]\nTick Period : 250\n");
    std::string out;
    EXPECT_EQ(run({kGateway, "--check", dir.file("keys.cfg")}, out), 0) << out;
    for (const char *line : {"  [MODBUS DATABASE] Registers 1024; Shared Memory N; Mode 0640\n",
                             "  [MODBUS TCP SERVER] Enabled Y; Port 1502\n",
                             "  [MODBUS PORT 1] Device /nonexistent/tty\n", "  [GATEWAY] Tick Period 250\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

}  // namespace
