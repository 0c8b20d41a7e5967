// The README's configuration examples are configurations the gateway takes:
// every block of README.md that holds a [SECTION] head line (a fenced block,
// or an indented one after a blank line) goes through mbgateway --check,
// which must accept it (exit 0).
//
// A block is a fragment of a file, so it is completed as a reader would
// complete it, never changed: a private database before it; "Enabled : Y"
// and "Type : M" under a [MODBUS PORT n] head that does not give them (the
// README's fragments are of master ports); a master port on a network line
// for each port a Route names that the block has not; an [MQTT] section
// with a broker for [MQTT PUBLISH] alone; and the files named under
// /etc/mbgateway/ made in a directory of the test's own (certificates with
// the README's own commands, the HTTP token and HTTPS pair as its section
// makes them).
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "proc.hpp"

using namespace gwt;

namespace {

struct Block {
    int line;  // of README.md, where the block's text begins
    std::vector<std::string> lines;
};

bool isHead(const std::string &l) {
    static const std::regex head(R"(\s*\[[A-Za-z0-9 ]+\]\s*(#.*)?)");
    return std::regex_match(l, head);
}

std::vector<Block> configurationBlocks(const std::string &readme) {
    std::vector<std::string> lines;
    std::istringstream in(readme);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::vector<Block> blocks;
    for (size_t i = 0; i < lines.size();) {
        Block b{static_cast<int>(i) + 2, {}};
        if (lines[i].rfind("```", 0) == 0) {
            size_t j = i + 1;
            for (; j < lines.size() && lines[j].rfind("```", 0) != 0; ++j) b.lines.push_back(lines[j]);
            i = j + 1;
        } else if (lines[i].rfind("    ", 0) == 0 && (i == 0 || lines[i - 1].empty())) {
            b.line = static_cast<int>(i) + 1;
            for (; i < lines.size() && lines[i].rfind("    ", 0) == 0; ++i) b.lines.push_back(lines[i].substr(4));
        } else {
            ++i;
            continue;
        }
        if (std::any_of(b.lines.begin(), b.lines.end(), isHead)) blocks.push_back(std::move(b));
    }
    return blocks;
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The key of a "Key : value" line, lower case; "" for other lines.
std::string keyOf(const std::string &l) {
    size_t colon = l.find_first_of(":=");
    if (colon == std::string::npos || isHead(l)) return "";
    std::string k = l.substr(0, colon);
    k.erase(0, k.find_first_not_of(" \t"));
    k.erase(k.find_last_not_of(" \t") + 1);
    return lower(k);
}

std::string headName(const std::string &l) {
    size_t a = l.find('['), b = l.find(']');
    return lower(l.substr(a + 1, b - a - 1));
}

// The block as a whole file, by the rules above; files go to dir.
std::string complete(const Block &b, const std::string &dir) {
    static const std::regex port(R"(modbus port \d+)"), route(R"(\s*Route\s*:\s*\S+\s+(\d+).*)");
    std::set<std::string> heads;
    std::set<int> routedPorts;
    for (const std::string &l : b.lines) {
        if (isHead(l)) heads.insert(headName(l));
        std::smatch m;
        if (std::regex_match(l, m, route)) routedPorts.insert(std::stoi(m[1]));
    }
    std::string text = "[MODBUS DATABASE]\nRegisters : 1000\nShared Memory : N\n";
    for (size_t i = 0; i < b.lines.size(); ++i) {
        std::string l = b.lines[i];
        for (size_t at; (at = l.find("/etc/mbgateway/")) != std::string::npos;) l.replace(at, 15, dir + "/");
        text += l + "\n";
        if (!isHead(l) || !std::regex_match(headName(l), port)) continue;
        std::set<std::string> keys;
        for (size_t j = i + 1; j < b.lines.size() && !isHead(b.lines[j]); ++j) keys.insert(keyOf(b.lines[j]));
        if (!keys.count("enabled")) text += "Enabled : Y\n";
        if (!keys.count("type")) text += "Type : M\n";
    }
    for (int p : routedPorts)
        if (!heads.count("modbus port " + std::to_string(p)))
            text += "[MODBUS PORT " + std::to_string(p) + "]\nEnabled : Y\nType : M\nDevice : rtu+tcp://127.0.0.1:9\n";
    if (heads.count("mqtt publish") && !heads.count("mqtt")) text += "[MQTT]\nBroker : 127.0.0.1\n";
    return text;
}

TEST(Readme, EveryConfigurationExampleIsAccepted) {
    TempDir dir;
    const std::vector<Block> blocks = configurationBlocks(slurp(MBS_SOURCE_DIR "/README.md"));
    ASSERT_FALSE(blocks.empty()) << "no configuration block found in README.md";
    // The files the examples name: the certificates as the README makes them.
    const std::string tls = dir.file("tls");
    std::string out;
    ASSERT_EQ(run({"bash", "-ec", "mkdir -p " + tls + " && cd " + tls + " && " + readmeCommands()}, out, Ms(30000)), 0)
        << out;
    // The HTTP server's token and HTTPS pair, made as its section says.
    ASSERT_EQ(run({"bash", "-ec",
                   "cd " + dir.path() +
                       " && openssl rand -hex 16 > token && chmod 600 token && openssl req -x509 -newkey ec -pkeyopt "
                       "ec_paramgen_curve:prime256v1 -nodes -days 825 -subj /CN=gw.plant.example -addext "
                       "subjectAltName=DNS:gw.plant.example -keyout https.key -out https.crt && chmod 600 https.key"},
                  out, Ms(30000)),
              0)
        << out;
    for (const Block &b : blocks) {
        const std::string cfg = complete(b, dir.path());
        dir.write("example.cfg", cfg);
        EXPECT_EQ(run({kGateway, "--check", dir.file("example.cfg")}, out), 0)
            << "the block at README.md line " << b.line << ", as the file\n"
            << cfg << "\n--check said:\n"
            << out;
    }
}

}  // namespace
