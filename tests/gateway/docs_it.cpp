// What a user reads before running the gateway holds: every file of
// examples/ passes --check, examples/gateway.cfg shows every key of the
// configuration table, --help names every section and signal, and a port
// left off for want of "Enabled" is said.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "fixture.hpp"
#include "proc.hpp"

using namespace gwt;

namespace {

const std::string kExamples = MBS_SOURCE_DIR "/examples";

std::vector<std::string> exampleFiles() {
    std::vector<std::string> names;
    if (DIR *d = opendir(kExamples.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.substr(n.size() - 4) == ".cfg") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Each example as a user would install it: the files it names under
// /etc/mbgateway/ made in a directory of the test's own (the certificates
// with the README's commands, a token of the mode the gateway asks for).
// It must be accepted, its only warnings about serial devices this machine
// does not have.
TEST(Examples, EveryExamplePassesCheck) {
    const std::vector<std::string> names = exampleFiles();
    ASSERT_GE(names.size(), 5u) << "examples/ lost its files";
    TempDir dir;
    std::string out;
    ASSERT_EQ(run({"bash", "-ec",
                   "mkdir -p " + dir.file("tls") + " && cd " + dir.file("tls") + " && " + readmeCommands() +
                       " && openssl rand -hex 16 > ../token && chmod 600 ../token"},
                  out, Ms(30000)),
              0)
        << out;
    for (const std::string &name : names) {
        std::string text = slurp(kExamples + "/" + name);
        for (size_t at; (at = text.find("/etc/mbgateway/")) != std::string::npos;)
            text.replace(at, 15, dir.path() + "/");
        dir.write(name, text);
        EXPECT_EQ(run({kGateway, "--check", dir.file(name)}, out), 0) << name << "\n" << out;
        for (const std::string &l : linesOf(out)) {
            if (l.rfind("warning: ", 0) == 0) {
                EXPECT_NE(l.find("cannot be opened: No such file or directory"), std::string::npos)
                    << name << ": " << l;
            }
        }
    }
}

// The sections of a file and the keys under each, lower case; a line
// commented out ("# Key : value", "# [SECTION]") counts as written: the
// example shows some features off.
std::map<std::string, std::set<std::string>> keysInFile(const std::string &text) {
    static const std::regex head(R"(\s*(?:#\s*)?\[([A-Za-z0-9 ]+)\]\s*(?:#.*)?)"),
        key(R"(\s*(?:#\s*)?([A-Za-z][A-Za-z0-9 ]*?)\s*[:=].*)");
    std::map<std::string, std::set<std::string>> keys;
    std::string section;
    for (const std::string &l : linesOf(text)) {
        std::smatch m;
        if (std::regex_match(l, m, head)) {
            section = lower(m[1]);
            section = std::regex_replace(section, std::regex(R"(^modbus port \d+)"), "modbus port n");
            keys[section];
        } else if (!section.empty() && std::regex_match(l, m, key)) {
            keys[section].insert(lower(m[1]));
        }
    }
    return keys;
}

// Read from the configuration table itself, so a key added there and not
// here fails: every section, every key (the library's port keys as well,
// over all the port sections).
TEST(Examples, GatewayCfgShowsEveryKeyOfTheTable) {
    const auto written = keysInFile(slurp(kExamples + "/gateway.cfg"));
    for (const gw::SectionRows &s : gw::sectionRows()) {
        const std::string head = lower(std::string(s.head));
        auto found = written.find(head);
        if (found == written.end()) {
            ADD_FAILURE() << "examples/gateway.cfg has no [" << s.head << "] section";
            continue;
        }
        std::string name(s.head);
        if (size_t n = name.find(" n"); n != std::string::npos) name.replace(n, 2, " 1");
        for (std::string_view k : gw::sectionKeys(name))
            EXPECT_TRUE(found->second.count(lower(std::string(k))))
                << "examples/gateway.cfg: [" << s.head << "] lacks \"" << k << "\"";
    }
}

// --help names every section the configuration reads and the signals,
// and fits an 80-column terminal.
TEST(Help, NamesEverySectionAndSignal) {
    std::string out;
    ASSERT_EQ(run({kGateway, "--help"}, out), 0) << out;
    for (const gw::SectionRows &s : gw::sectionRows())
        EXPECT_NE(out.find("[" + std::string(s.head) + "]"), std::string::npos) << s.head << "\n" << out;
    for (const char *w : {"SIGHUP", "SIGINT", "SIGTERM", "--check", "--console", "--trace", "--demo", "--tcp-port",
                          "--log-level", "--version", "README.md"})
        EXPECT_NE(out.find(w), std::string::npos) << w;
    for (const std::string &l : linesOf(out)) {
        if (l.find("README.md") == std::string::npos) {
            EXPECT_LT(l.size(), 80u) << l;
        }
    }
}

// A port set up but without "Enabled" is off by the library's default: the
// check and the start say so; one written "Enabled : N" is meant.
TEST_F(Gateway, PortWithoutEnabledIsSaid) {
    const std::string port = "[MODBUS PORT 2]\nType : M\nDevice : " + dir.file("none") +
                             "\n[MODBUS PORT 2 COMMANDS]\nSTART\n1 100 10 2 0 1 3 0\nEND\n";
    const std::string said = "warning: [MODBUS PORT 2] \"Enabled\" is not given: the port is off";
    std::string out;
    dir.write("off.cfg", database(false) + port);
    EXPECT_EQ(run({kGateway, "--check", dir.file("off.cfg")}, out), 0) << out;
    EXPECT_NE(out.find(said), std::string::npos) << out;
    dir.write("meant.cfg", database(false) + "[MODBUS PORT 2]\nEnabled : N\n" + port.substr(port.find('\n') + 1));
    EXPECT_EQ(run({kGateway, "--check", dir.file("meant.cfg")}, out), 0) << out;
    EXPECT_EQ(out.find("\"Enabled\" is not given"), std::string::npos) << out;
    ASSERT_NO_FATAL_FAILURE(start(database(false) + tcp() + port));
    EXPECT_TRUE(eventually([&] {
        gw.drain();
        return gw.output().find(said.substr(9)) != std::string::npos;
    })) << gw.output();
}

}  // namespace
