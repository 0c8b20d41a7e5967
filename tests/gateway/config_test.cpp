// Configuration text and the host's settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>

#include <unistd.h>

#include "config/cfgtext.hpp"
#include "config/settings.hpp"

using namespace gw;

namespace {

// Reads a configuration from memory the way the tests below need it. The Settings start out fresh,
// so a value the text does not give, or gives wrongly, shows as its default, and the mistakes are
// collected in problems instead of being thrown or printed.
Settings parse(const std::string &text) {
    ConfigText c;
    c.setText(text);
    Settings s;
    parseSettings(c, s);
    return s;
}

// Looks at the text layer alone, without any settings: how sections and keys are found and what is
// cut from a value.
TEST(ConfigText, KeysSectionsAndComments) {
    ConfigText c;
    // The lines vary what users vary: blanks inside the brackets, mixed case, a CR before the
    // newline, '=' in place of ':', both comment signs, and the same key in two sections.
    c.setText(
        "# head comment\n"
        "[ Modbus Port 1 ]\r\n"
        "Baud Rate : 96   # a comment\n"
        "; Parity : O\n"
        "Device = /dev/tty#1\n"
        "Empty :\n"
        "[NEXT]\n"
        "Baud Rate : 192\n");
    // Found although the head is written "[ Modbus Port 1 ]" with a CR behind it: case, outer
    // blanks and the line ending do not count.
    const auto *s = c.find("MODBUS PORT 1");
    ASSERT_NE(s, nullptr);
    // The key asked for is trimmed and compared without case too. The value ends before the blanks
    // that lead up to the '#'.
    EXPECT_EQ(c.value(*s, " baud rate "), "96");
    EXPECT_EQ(c.value(*s, "Parity"), std::nullopt);  // commented out
    EXPECT_EQ(c.value(*s, "Device"), "/dev/tty#1");  // '#' inside a value stays
    // A key with nothing behind it gives an empty value, which is not the same as the missing
    // value of a key that is not there.
    EXPECT_EQ(c.value(*s, "Empty"), "");
    EXPECT_EQ(c.value(*c.find("next"), "Baud Rate"), "192");  // keys stay in their section
    // A section name has to match as a whole; the front part of "MODBUS PORT 1" is not enough.
    EXPECT_EQ(c.find("MODBUS PORT"), nullptr);
}

// The table pairs each text with its number, or with no value where the text must be refused, so
// that a refusal cannot be mistaken for a zero.
TEST(ConfigText, Numbers) {
    struct Case {
        const char *text;
        // Decides how a leading zero is read: "0660" is octal 660, or 432, with it and plain 660
        // without it. "089" is refused with it, because 8 and 9 are no octal digits.
        bool octal;
        // An empty {} stands for a refusal. That covers "0x" without digits, "12a" with something
        // left over, and 99999999999, which would fit the 64-bit result but is still turned down.
        std::optional<int64_t> want;
    } cases[] = {
        {"42", false, 42},    {"-7", false, -7},    {"0x1F", false, 31},        {" +3 ", false, 3},
        {"0660", true, 0660}, {"0660", false, 660}, {"0x", false, {}},          {"12a", false, {}},
        {"", false, {}},      {"089", true, {}},    {"99999999999", false, {}},
    };
    for (const Case &c : cases) EXPECT_EQ(parseNumber(c.text, c.octal), c.want) << c.text;
}

// Pins the values a gateway runs on when the file says nothing, so a changed default shows up
// here.
TEST(Settings, DefaultsWithoutSections) {
    Settings s = parse("");
    EXPECT_EQ(s.db.registers, 10000);
    EXPECT_TRUE(s.db.shared);
    EXPECT_EQ(s.db.key, 48404840);
    EXPECT_EQ(s.db.mode, 0660);
    EXPECT_EQ(s.db.semName, "/mb_semaphore");
    // Without its section the TCP server is off; the section's mere presence switches it on, as
    // ValuesRead shows.
    EXPECT_FALSE(s.tcp.enabled);
    EXPECT_EQ(s.tcp.address, "127.0.0.1");
    EXPECT_EQ(s.tcp.port, 1502);
    // Addresses are compared as 32-bit numbers with the first part in the highest byte, so
    // 0x7F000001 is the loopback address. The second one is from a private network and must be
    // refused by default.
    EXPECT_TRUE(s.tcp.allow.allows(0x7F000001));
    EXPECT_FALSE(s.tcp.allow.allows(0xC0A80001));
    EXPECT_EQ(s.timing.tickMs, 100);
    ASSERT_EQ(s.problems.size(), 1u);  // an empty file is said, and runs on the defaults
    EXPECT_NE(s.problems[0].what.find("the file is empty"), std::string::npos);
}

// Gives nearly every value something other than its default, so a key that is read into the wrong
// field, or not at all, shows.
TEST(Settings, ValuesRead) {
    Settings s = parse(
        "[MODBUS DATABASE]\nRegisters : 2000\nShared Memory : N\nMode : 0600\nKey : 0x1234\n"
        "Semaphore : /gw_test\nClear At Start : Y\n"
        "[MODBUS TCP SERVER]\nListen Address : 0.0.0.0\nPort : 0\nUnit ID : 5\n"
        "Maximum Clients : 3\nIdle Timeout : 2\nAllow : 10.0.0.0/8, 127.0.0.1\n"
        "Threads : 3\nBusy Poll : 0\n"
        "[GATEWAY]\nTick Period : 50\nMap Period : 250\n");
    // Checked first: a refused value would otherwise show up below just as a puzzling default.
    EXPECT_TRUE(s.problems.empty());
    EXPECT_EQ(s.db.registers, 2000);
    EXPECT_FALSE(s.db.shared);
    EXPECT_EQ(s.db.mode, 0600);
    EXPECT_EQ(s.db.key, 0x1234);
    EXPECT_EQ(s.db.semName, "/gw_test");
    EXPECT_TRUE(s.db.clear);
    // The text has no "Enabled" line, so this comes from the section being there.
    EXPECT_TRUE(s.tcp.enabled);
    EXPECT_EQ(s.tcp.address, "0.0.0.0");
    // Zero is a valid port here and must not be taken for a missing value.
    EXPECT_EQ(s.tcp.port, 0);
    EXPECT_EQ(s.tcp.unitId, 5);
    EXPECT_EQ(s.tcp.maxClients, 3);
    EXPECT_EQ(s.tcp.idleTimeoutS, 2);
    EXPECT_TRUE(s.tcp.allow.allows(0x0A010203));
    // The list in the file replaces the default one and is not added to it: it names a single
    // loopback address, so its neighbour is refused.
    EXPECT_FALSE(s.tcp.allow.allows(0x7F000002));
    EXPECT_EQ(s.timing.tickMs, 50);
    EXPECT_EQ(s.timing.mapMs, 250);
    // Given 16 CPUs, the configured numbers still win over anything worked out from the CPU count,
    // and "Busy Poll : 0" counts as a choice, not as a value left out.
    EXPECT_EQ(tcpThreadsFor(s.tcp, 16), 3);
    EXPECT_EQ(tcpBusyPollFor(s.tcp, 16), 0);
}

TEST(Settings, TcpThreadsAndBusyPollByCpuCount) {
    // Untouched settings, which leave the numbers to be worked out from the CPU count.
    TcpSettings automatic;
    struct Case {
        long cpus;
        int threads, tlsThreads, busyPollUs;
    } const cases[] = {{1, 1, 1, 0}, {2, 1, 2, 50}, {3, 1, 2, 50}, {4, 2, 4, 50}, {6, 3, 6, 50}, {64, 4, 8, 50}};
    for (const Case &c : cases) {
        EXPECT_EQ(tcpThreadsFor(automatic, c.cpus), c.threads) << c.cpus << " CPUs";
        EXPECT_EQ(tlsThreadsFor(automatic, c.cpus), c.tlsThreads) << c.cpus << " CPUs";
        EXPECT_EQ(tcpBusyPollFor(automatic, c.cpus), c.busyPollUs) << c.cpus << " CPUs";
    }
    // Tried on one CPU, where the automatic answer would be one thread and no polling, so a result
    // of 2 and 30 can come from the configured values alone. For TLS the number is taken as it
    // stands, not doubled.
    TcpSettings set;
    set.threads = 2;
    set.busyPollUs = 30;
    EXPECT_EQ(tcpThreadsFor(set, 1), 2) << "what the configuration says holds";
    EXPECT_EQ(tlsThreadsFor(set, 1), 2);
    EXPECT_EQ(tcpBusyPollFor(set, 1), 30);
}

TEST(Settings, BadValuesKeepDefaultsAndAreListed) {
    // Each row holds one mistake in one key, so exactly one problem may come of it. Several values
    // lie just outside their range, such as unit 256, prefix /33 and tick period 0; others are of
    // the wrong kind, such as "ten" or a host name where an address is wanted.
    struct Case {
        const char *text;
        const char *key;
    } cases[] = {
        {"[MODBUS DATABASE]\nRegisters : 40000\n", "Registers"},
        {"[MODBUS DATABASE]\nRegisters : ten\n", "Registers"},
        {"[MODBUS DATABASE]\nShared Memory : maybe\n", "Shared Memory"},
        {"[MODBUS DATABASE]\nSemaphore : no_slash\n", "Semaphore"},
        {"[MODBUS TCP SERVER]\nPort : 70000\n", "Port"},
        {"[MODBUS TCP SERVER]\nListen Address : localhost\n", "Listen Address"},
        {"[MODBUS TCP SERVER]\nAllow : 10.0.0.0/33\n", "Allow"},
        {"[MODBUS TCP SERVER]\nUnit ID : 256\n", "Unit ID"},
        {"[GATEWAY]\nTick Period : 0\n", "Tick Period"},
    };
    // The reference for "default kept", taken from the type itself, so the test need not repeat
    // the numbers.
    const Settings defaults;
    for (const Case &c : cases) {
        Settings s = parse(c.text);
        // Has to be an ASSERT, because the next line reads the first problem.
        ASSERT_EQ(s.problems.size(), 1u) << c.text;
        EXPECT_NE(s.problems[0].what.find(c.key), std::string::npos) << s.problems[0].what;
        // All of these are compared for each row, whichever key was wrong, so a bad value cannot
        // disturb its neighbours unseen.
        EXPECT_EQ(s.db.registers, defaults.db.registers);
        EXPECT_EQ(s.db.semName, defaults.db.semName);
        EXPECT_EQ(s.tcp.port, defaults.tcp.port);
        EXPECT_EQ(s.tcp.address, defaults.tcp.address);
        // A refused "Allow" must leave the earlier list in force, not an empty one that shuts
        // everybody out.
        EXPECT_TRUE(s.tcp.allow.allows(0x7F000001));
    }
}

// Covers how port sections and their command sections are brought together: by number, whatever
// their order in the file, with the lines outside START and END reported and left out.
TEST(Settings, PortsDevicesAndCommands) {
    // Port 3 comes before port 1 so that the sorting has something to do. The odd sections at the
    // end are a command section without its port, a number past the last port, and a name that
    // merely resembles a port section.
    Settings s = parse(
        "[MODBUS PORT 3]\nDevice : /dev/ttyUSB0\n"
        "[MODBUS PORT 1]\nType : M\n"
        "[MODBUS PORT 1 COMMANDS]\n"
        "ignored before START\n"
        "START\n"
        "# a comment\n"
        "1, 100, 10, 5, 0, 1, 3, 0\n"
        "\n"
        "  2 200 0 1 0 1 6 20\n"
        "END\n"
        "9 9 9 9 9 9 9 9\n"
        "[MODBUS PORT 7 COMMANDS]\nSTART\nEND\n"
        "[MODBUS PORT 64]\n"
        "[MODBUS PORTS]\n");
    // Ports 3 and 1 remain. The commands for port 7 do not create that port, and 64 is out of
    // range.
    ASSERT_EQ(s.ports.size(), 2u);
    EXPECT_EQ(s.ports[0].number, 1);  // sorted by number
    EXPECT_EQ(s.ports[0].section, "MODBUS PORT 1");
    // The comment and the empty line between START and END are neither commands nor problems.
    ASSERT_EQ(s.ports[0].commands.size(), 2u);
    EXPECT_EQ(s.ports[0].commands[0].text, "1, 100, 10, 5, 0, 1, 3, 0");
    EXPECT_EQ(s.ports[0].commands[0].number, 9);
    // Outer blanks are trimmed, but the line is kept as text and not split into fields here, so
    // the commas of the first command survive.
    EXPECT_EQ(s.ports[0].commands[1].text, "2 200 0 1 0 1 6 20");
    EXPECT_EQ(s.ports[1].number, 3);
    EXPECT_EQ(s.ports[1].device, "/dev/ttyUSB0");
    // commands without a port, port 64, the line before START, the line
    // after END, [MODBUS PORTS]
    EXPECT_EQ(s.problems.size(), 5u);
}

// Each mistake in the layout of a file, as the message says it.
TEST(Settings, LayoutMistakesAreSaid) {
    // The rows also fix when a hint is given: a near miss such as "Baud Rte" or "baudrate" gets
    // "did you mean", while "Speed", or "Baud Rate" in a section that does not have it, gets the
    // list of keys. The lists are spelled out in their order, so a new key or section has to be
    // added here too.
    struct Case {
        const char *text;
        const char *said;  // describe() of the one problem, for the file "f.cfg"
    } cases[] = {
        {"", "f.cfg: the file is empty; expected [MODBUS PORT n] sections and the others of the example gateway.cfg"},
        {"# only\n\n; comments\n",
         "f.cfg: the file is empty; expected [MODBUS PORT n] sections and the others of "
         "the example gateway.cfg"},
        {"[GATEWAY]\nTick\x01 Period : 5\n", "f.cfg: line 2: not a text file (byte 0x01); expected lines of text"},
        {"Tick Period : 5\n[GATEWAY]\n",
         "f.cfg: line 1: \"Tick Period : 5\" before the first section; expected a "
         "[SECTION] head or a comment"},
        {"[MODBUS PORT 1]\nBaud Rte : 96\n",
         "f.cfg: line 2: unknown key \"Baud Rte\" in [MODBUS PORT 1]; did you mean \"Baud Rate\"?"},
        {"[MODBUS PORT 1]\nbaudrate = 96\n",
         "f.cfg: line 2: unknown key \"baudrate\" in [MODBUS PORT 1]; did you mean \"Baud Rate\"?"},
        {"[GATEWAY]\nSpeed : 5\n",
         "f.cfg: line 2: unknown key \"Speed\" in [GATEWAY]; expected \"Tick Period\" or \"Map Period\""},
        {"[MODBUS TCP SERVER]\nPort : 0\nBaud Rate : 96\n",
         "f.cfg: line 3: unknown key \"Baud Rate\" in [MODBUS TCP SERVER]; expected \"Enabled\", \"Listen Address\", "
         "\"Port\", \"Unit ID\", \"Maximum Clients\", \"Idle Timeout\", \"Threads\", \"Busy Poll\", \"Allow\", "
         "\"Route\", \"Route Broadcast\", \"Route Burst\", \"Route Queue\", "
         "\"Bit Input Offset\", \"Word Input Offset\", \"Output Offset\", \"Holding Register Offset\", \"Float "
         "Flag\", \"Float Start\" or \"Float Offset\""},
        {"[MODBUS PORT 1]\nBaud Rate 9600\n",
         "f.cfg: line 2: \"Baud Rate 9600\" in [MODBUS PORT 1] is not a key line; expected \"Key : value\""},
        {"[MODBUS TCP SEVER]\nPort : 0\n",
         "f.cfg: line 1: unknown section [MODBUS TCP SEVER]; did you mean [MODBUS TCP SERVER]? Its lines are ignored."},
        {"[MODBUS PORT 2 COMMAND]\n",
         "f.cfg: line 1: unknown section [MODBUS PORT 2 COMMAND]; did you mean "
         "[MODBUS PORT 2 COMMANDS]? Its lines are ignored."},
        {"[SERIAL]\n",
         "f.cfg: line 1: unknown section [SERIAL]; expected [MODBUS PORT n], [MODBUS PORT n COMMANDS], "
         "[MODBUS DATABASE], [MODBUS TCP SERVER], [MODBUS TLS SERVER], [RTU OVER TCP SERVER], [MODBUS ACCESS], "
         "[HTTP SERVER], [GATEWAY], [DATA MAP], [MQTT], [MQTT PUBLISH] or [REGISTER NAMES]. Its lines are ignored."},
        {"[GATEWAY]\n[MODBUS PORT 1\n",
         "f.cfg: line 2: \"[MODBUS PORT 1\" is not a section head; expected a name between '[' and ']'"},
        {"[GATEWAY]\nTick Period : 5\n[gateway]\nMap Period : 5\n",
         "f.cfg: line 3: a second [gateway] section (the first is at line 1); it is ignored"},
        {"[DATA MAP]\nSTART\n1 2 3 0 0\n",
         "warning: f.cfg: line 2: [DATA MAP] has no END after its START; the "
         "records run to the end of the section"},
        {"[DATA MAP]\nrules:\nSTART\nEND\n",
         "f.cfg: line 2: \"rules:\" in [DATA MAP] before START; expected START, then one record a line"},
        {"[DATA MAP]\nSTART\nEND\n1 2 3 0 0\n",
         "f.cfg: line 4: \"1 2 3 0 0\" in [DATA MAP] after END; expected a comment or the next section"},
        {"[MODBUS DATABASE]\nRegisters : 40000\n",
         "[MODBUS DATABASE] \"Registers\" = \"40000\" (line 2): accepted "
         "values are 1 to 32000, decimal or hexadecimal with 0x; default kept"},
        {"[MODBUS DATABASE]\nMode : 0999\n",
         "[MODBUS DATABASE] \"Mode\" = \"0999\" (line 2): accepted values are 0 to 777 (octal); default kept"},
        {"[MODBUS TCP SERVER]\nEnabled : J\n",
         "[MODBUS TCP SERVER] \"Enabled\" = \"J\" (line 2): accepted values are Y or N; default kept"},
    };
    for (const Case &c : cases) {
        Settings s = parse(c.text);
        // Exactly one problem, so one mistake must not set off others: the keys under an unknown
        // or repeated section are passed over in silence. On failure the second problem is printed
        // if there is one; the size test keeps the index in range.
        ASSERT_EQ(s.problems.size(), 1u) << c.text << (s.problems.size() < 2 ? "" : describe(s.problems[1], "f.cfg"));
        // Compared as a whole, unlike the search in the gateway's output, so a word too many fails
        // as well.
        EXPECT_EQ(describe(s.problems[0], "f.cfg"), c.said);
    }
    // The length is given because the text holds zero bytes, at which a plain C string would end:
    // 10 bytes for the head, 16 for the key line and 3 stray ones make 29. The first stray byte is
    // the one reported.
    Settings s = parse(std::string("[GATEWAY]\nTick Period : 5\n\0\0\x7F", 29));
    ASSERT_EQ(s.problems.size(), 1u);
    EXPECT_EQ(describe(s.problems[0], "f.cfg"), "f.cfg: line 3: not a text file (byte 0x00); expected lines of text");
}

// The unknown-section message names every section the gateway reads (the
// listeners and the access rules among them), and each it names is read.
TEST(Settings, TheUnknownSectionMessageNamesEverySection) {
    // An invented section name brings out the message with the full list.
    Settings s = parse("[SERIAL]\n");
    ASSERT_EQ(s.problems.size(), 1u);
    const std::string said = describe(s.problems[0], "f.cfg");
    for (const char *name : {"MODBUS TLS SERVER", "MODBUS ACCESS", "RTU OVER TCP SERVER", "MQTT PUBLISH"})
        EXPECT_NE(said.find(std::string("[") + name + "]"), std::string::npos) << name << ": " << said;
    // Cut at "expected" so that the unknown [SERIAL], quoted earlier in the message, is not tried
    // as if it were offered.
    const std::string list = said.substr(said.find("expected"));
    // Capitals and blanks, plus the small n that stands for a port number in the list.
    static const std::regex head(R"(\[([A-Z n]+)\])");
    int named = 0;
    for (auto it = std::sregex_iterator(list.begin(), list.end(), head); it != std::sregex_iterator(); ++it, ++named) {
        std::string name = (*it)[1];
        // The placeholder is turned into a real port, so "MODBUS PORT n COMMANDS" is tried as
        // "MODBUS PORT 1 COMMANDS".
        if (size_t n = name.find(" n"); n != std::string::npos) name.replace(n, 2, " 1");
        // Other problems may well come up, such as commands without a port; being called unknown
        // is the one thing that fails. The temporary Settings lives through the loop because
        // problems is a data member of it; a reference returned by a function would not keep it
        // alive before C++23.
        for (const Problem &p : parse("[" + name + "]\n").problems)
            EXPECT_EQ(describe(p, "f.cfg").find("unknown section"), std::string::npos) << name;
    }
    // Without this the test would pass with nothing tried, should the wording change so that the
    // pattern no longer matches.
    EXPECT_GT(named, 0) << said;
}

// What is right raises nothing: every key of every section, either case.
TEST(Settings, TheExampleFileAndLowerCaseLettersAreAccepted) {
    ConfigText c;
    std::string err;
    // The path is joined by the compiler from two adjacent literals, so MBS_SOURCE_DIR must be
    // defined as a quoted string. A file that cannot be read ends the test here, as empty settings
    // would prove nothing.
    ASSERT_TRUE(c.load(MBS_SOURCE_DIR "/examples/gateway.cfg", err)) << err;
    Settings s;
    parseSettings(c, s);
    // Reports each problem as a failure of its own and goes on, so one run shows them all.
    for (const Problem &p : s.problems) ADD_FAILURE() << describe(p, "gateway.cfg");

    s = parse("[MODBUS DATABASE]\nShared Memory : n\nClear At Start : y\n[MODBUS TCP SERVER]\nEnabled : n\n");
    EXPECT_TRUE(s.problems.empty());
    EXPECT_FALSE(s.db.shared);
    EXPECT_TRUE(s.db.clear);
    EXPECT_FALSE(s.tcp.enabled);
}

// A value every row takes: its default where the bounds hold it, or a
// sample; files are a private one (keys and passwords refuse others' modes).
std::string sampleOf(const KeyRow &row, const std::string &file) {
    if (row.key == "Enabled") return "Y";         // so that every other key is read, not said to be unused
    if (row.key == "Buffer File") return "none";  // a file there must be the buffer's own
    if (row.form == KeyForm::Integer) {
        auto d = parseNumber(row.dflt);
        // The default is used if it is a number within the row's bounds. One that is missing or
        // lies outside them, as a default with a special meaning may, gives way to the lowest
        // accepted value.
        return std::to_string(d && *d >= row.lo && *d <= row.hi ? *d : row.lo);
    }
    if (!row.dflt.empty()) return std::string(row.dflt);
    // Reached by rows that are not integers and have no default, so a value has to be made up that
    // suits the form.
    switch (row.form) {
    case KeyForm::Names:
        return "gw.example";
    case KeyForm::Lines:
        return "1 1";
    case KeyForm::Library:
        // "Float Flag" takes a letter, the other keys of this form a number.
        return row.key == "Float Flag" ? "N" : "0";
    default:
        // A key with "File" in its name gets the path of the file the test has made; "Buffer File"
        // was dealt with above. "Payload" needs a word from a fixed set, and the rest take any
        // short text.
        return row.key == "Payload" ? "json" : row.key.find("File") != std::string_view::npos ? file : "gw";
    }
}

// Every row of every section written at once: no key is unknown, no value
// is refused, and no reader reads a key the rows do not hold (the hints,
// the bounds and what reload compares all come from the rows).
TEST(Settings, EveryRowIsAKeyTheReadersTake) {
    // An array and not a pointer to a literal, because mkstemp writes the name it chose over the
    // six X.
    char file[] = "/tmp/cfgrowXXXXXX";
    const int fd = mkstemp(file);  // mode 0600
    ASSERT_GE(fd, 0);
    // The file gets a line of content, since some rows read a password from it and an empty file
    // might not do.
    ASSERT_EQ(write(fd, "pw\n", 3), 3);
    close(fd);
    std::string text;
    for (const SectionRows &sec : sectionRows()) {
        // Sections that hold records instead of keys have no rows to write.
        if (sec.keys.empty()) continue;
        std::string head(sec.head);
        // The rows name port sections with an n for the number; a real one is needed for the
        // section to be read.
        if (size_t n = head.find(" n"); n != std::string::npos) head.replace(n, 2, " 1");
        text += "[" + head + "]\n";
        // One line for each row, all under one head, so keys that depend on each other are present
        // together.
        for (const KeyRow &row : sec.keys) text += std::string(row.key) + " : " + sampleOf(row, file) + "\n";
    }
    Settings s = parse(text);
    // Removed after parse() and not before, because the rows that name the file are read there.
    unlink(file);
    for (const Problem &p : s.problems) ADD_FAILURE() << describe(p, "f.cfg");
    // Each section present and empty: every reader asks for its rows' defaults.
    s = parse(
        "[MODBUS DATABASE]\n[MODBUS TCP SERVER]\n[MODBUS TLS SERVER]\nEnabled : N\n[RTU OVER TCP SERVER]\n"
        "[HTTP SERVER]\n[GATEWAY]\n[MODBUS PORT 1]\n");
    for (const Problem &p : s.problems) ADD_FAILURE() << describe(p, "f.cfg");
    // Built without any reader. The values below thus come by two routes, from the rows through
    // the readers and from the type's own initial values, and the two must agree.
    const Settings defaults;
    EXPECT_EQ(s.db.key, defaults.db.key);
    EXPECT_EQ(s.db.mode, defaults.db.mode);
    // The three listeners have different ports by default, so each number is written out.
    EXPECT_EQ(s.tcp.port, 1502);
    EXPECT_EQ(s.tls.listen.port, 802);
    EXPECT_EQ(s.rtu.port, 1503);
    // Not a polling time but the mark for "not configured"; 0 could not serve for that, since it
    // is a setting of its own.
    EXPECT_EQ(s.tcp.busyPollUs, -1);
    EXPECT_EQ(s.tcp.route.queue, defaults.tcp.route.queue);
    EXPECT_EQ(s.http.requestTimeoutS, defaults.http.requestTimeoutS);
    EXPECT_EQ(s.ports[0].frameGapMs, PortSettings{}.frameGapMs);
}

// Each section's keys are its hints: a near miss of any of them is pointed at it.
TEST(Settings, EveryRowIsHinted) {
    // Goes through the rows themselves, so a new key is covered as soon as it has one.
    for (const SectionRows &sec : sectionRows()) {
        std::string head(sec.head);
        if (size_t n = head.find(" n"); n != std::string::npos) head.replace(n, 2, " 1");
        for (const KeyRow &row : sec.keys) {
            if (row.key.size() < 5) continue;  // too short for a typo to be told from another key
            std::string typo(row.key);
            // The typo is the key without its last letter: "Baud Rate" becomes "Baud Rat".
            typo.pop_back();
            Settings s = parse("[" + head + "]\n" + typo + " : 1\n");
            bool hinted = false;
            // The section stands alone with a meaningless value, so other problems may be listed
            // as well; one hint among them is enough.
            for (const Problem &p : s.problems)
                hinted |= p.what.find("did you mean \"" + std::string(row.key) + "\"") != std::string::npos;
            EXPECT_TRUE(hinted) << head << " " << row.key;
        }
    }
}

// What needs a restart, key by key, as the README lists it; the rest is
// taken live, and Clear At Start waits for the next start.
TEST(Settings, WhatNeedsARestart) {
    // The keys the three listeners have in common. They are kept in one list so that the sections
    // cannot drift apart.
    const std::vector<std::string> listener = {"Enabled",         "Listen Address", "Port",    "Unit ID",
                                               "Maximum Clients", "Idle Timeout",   "Threads", "Busy Poll"};
    // The plain TCP server has one more key that is fixed at the start; its other route keys are
    // taken live.
    std::vector<std::string> tcp = listener;
    tcp.push_back("Route Queue");
    // Lists just what needs a restart. A section or key not named here is expected to be live, so
    // a new row that needs a restart fails until it is entered.
    const std::map<std::string, std::vector<std::string>> restart = {
        {"MODBUS DATABASE", {"Registers", "Shared Memory", "Mode", "Key", "Semaphore"}},
        {"MODBUS TCP SERVER", tcp},
        {"MODBUS TLS SERVER", listener},
        {"RTU OVER TCP SERVER", listener},
        {"HTTP SERVER",
         {"Enabled", "Listen Address", "Port", "Allow", "Token File", "Request Timeout", "Host Names",
          "Clients Per Address", "TLS Cert File", "TLS Key File"}},
    };
    for (const SectionRows &sec : sectionRows())
        for (const KeyRow &row : sec.keys) {
            auto it = restart.find(std::string(sec.head));
            // The section is tested first, because the iterator may be dereferenced only if it was
            // found.
            const bool fixed = it != restart.end() && std::find(it->second.begin(), it->second.end(),
                                                                std::string(row.key)) != it->second.end();
            // "Clear At Start" is in none of the lists, so it gets past the first test and is
            // picked out by name here.
            const Change want = fixed                         ? Change::Restart
                                : row.key == "Clear At Start" ? Change::NextStart
                                                              : Change::Live;
            EXPECT_EQ(row.live, want) << sec.head << " " << row.key;
        }
}

// Reload compares the values as the readers take them: a key left out and
// one written at its default are the same, so are other ways of writing it.
TEST(Settings, EffectiveValuesCompareAsRead) {
    // Each row gives two bodies for the same section and says whether a reload should see a
    // difference. 0x5DE is 1502, so it equals the default port however it is written. No section
    // and an empty section differ for "Enabled", because the second switches the server on. An
    // "Allow" with /8 covers a whole range and so differs from the single address. Host names lose
    // their case and the final dot.
    struct Case {
        const char *head, *key, *a, *b;  // a section's text (nullptr: no section)
        bool same;
    } const cases[] = {
        {"MODBUS TCP SERVER", "Port", "", "Port : 1502\n", true},
        {"MODBUS TCP SERVER", "Port", "Port : 0x5DE\n", "Port : 1502\n", true},
        {"MODBUS TCP SERVER", "Port", "Port : 1502\n", "Port : 1503\n", false},
        {"MODBUS TCP SERVER", "Enabled", nullptr, "", false},
        {"MODBUS TCP SERVER", "Enabled", nullptr, "Enabled : n\n", true},
        {"MODBUS TCP SERVER", "Enabled", "Enabled : yes\n", "", true},
        {"MODBUS DATABASE", "Mode", "", "Mode : 0660\n", true},
        {"MODBUS DATABASE", "Mode", "Mode : 0600\n", "", false},
        {"MODBUS TLS SERVER", "Port", nullptr, "Enabled : N\n", true},
        {"HTTP SERVER", "Allow", "", "Allow : 127.0.0.0/8\n", true},
        {"HTTP SERVER", "Allow", "Allow : 127.0.0.1/8\n", "Allow : 127.0.0.1\n", false},
        {"HTTP SERVER", "Host Names", "Host Names : GW.example.\n", "Host Names : gw.example\n", true},
        {"HTTP SERVER", "Token File", "Token File : /a\n", "Token File : /b\n", false},
    };
    for (const Case &c : cases) {
        const SectionRows *sec = sectionRowsOf(c.head);
        ASSERT_NE(sec, nullptr) << c.head;
        // Finds the row by its key. The loop runs by reference, so the pointer kept is to the
        // entry in the table and stays valid after the loop.
        const KeyRow *row = nullptr;
        for (const KeyRow &r : sec->keys)
            if (r.key == c.key) row = &r;
        ASSERT_NE(row, nullptr) << c.key;
        // Builds one side of the comparison. A null body gives a text without the section, an
        // empty body gives the bare head; the two must be kept apart, as they can mean different
        // things.
        auto value = [&](const char *body) {
            ConfigText t;
            t.setText(body ? "[" + std::string(c.head) + "]\n" + body : "");
            return effectiveValue(t, c.head, *row);
        };
        // Both values are printed on failure, in the form in which they were compared. Only the
        // first body can be null in the table, so only that one is guarded.
        EXPECT_EQ(value(c.a) == value(c.b), c.same) << c.head << " " << c.key << ": " << (c.a ? c.a : "(none)") << " / "
                                                    << c.b << ": " << value(c.a) << " / " << value(c.b);
    }
}

TEST(Settings, MoreThanAHundredCommandLines) {
    std::string text = "[MODBUS PORT 1]\n[MODBUS PORT 1 COMMANDS]\nSTART\n";
    // Five lines more than the 100 that are kept, each of them valid, so the number is the one
    // thing wrong.
    for (int i = 0; i < 105; ++i) text += "1 0 1 1 0 1 3 0\n";
    Settings s = parse(text + "END\n");
    EXPECT_EQ(s.ports[0].commands.size(), 100u);
    // One message for all five surplus lines, not one for each.
    ASSERT_EQ(s.problems.size(), 1u);
    EXPECT_NE(s.problems[0].what.find("line 104"), std::string::npos) << s.problems[0].what;
}

TEST(Settings, DataMapRules) {
    // Rules are written with blanks and with commas, with a comment between them that must not
    // count as a rule. Another section follows END, so the map has to stop there.
    Settings s = parse("[DATA MAP]\nSTART\n0 10 2 0 0\n# c\n5, 20, 1, 3, 4\nEND\n[X]\n");
    EXPECT_TRUE(s.hasDataMap);
    ASSERT_EQ(s.mapRules.size(), 2u);
    // The rule is kept as it was written, commas included; its fields are taken apart later.
    EXPECT_EQ(s.mapRules[1].text, "5, 20, 1, 3, 4");
}

// First lists that must be accepted, each tried with one address, then texts that must be refused
// without touching the list.
TEST(AllowList, Matches) {
    struct Case {
        const char *list;
        const char *addr;
        bool allowed;
    } cases[] = {
        {"127.0.0.0/8", "127.1.2.3", true},
        {"127.0.0.0/8", "128.0.0.1", false},
        {"192.168.1.0/24 10.0.0.1", "10.0.0.1", true},
        {"192.168.1.0/24 10.0.0.1", "10.0.0.2", false},
        {"192.168.1.7/24", "192.168.1.200", true},
        {"any", "8.8.8.8", true},
        {"0.0.0.0/0", "1.2.3.4", true},
        {"10.0.0.0/32", "10.0.0.0", true},
    };
    for (const Case &c : cases) {
        AllowList l;
        std::string err;
        ASSERT_TRUE(l.parse(c.list, err)) << c.list << ": " << err;
        uint32_t a;
        // The variable has no value until this succeeds, hence the ASSERT before it is used.
        ASSERT_TRUE(parseIPv4(c.addr, a));
        EXPECT_EQ(l.allows(a), c.allowed) << c.list << " " << c.addr;
    }
    // An empty list, an address with a part missing, a negative or hexadecimal prefix, an IPv6
    // address and a host name: all are refused instead of being read in part.
    for (const char *bad : {"", "10.0.0/8", "10.0.0.0/-1", "::1", "host.example", "1.2.3.4/0x8"}) {
        // Starts from a list that is known to let loopback in, so the last check can tell whether
        // a failed parse left it as it was.
        AllowList l = AllowList::loopback();
        std::string err;
        EXPECT_FALSE(l.parse(bad, err)) << bad;
        EXPECT_TRUE(l.allows(0x7F000001)) << "list kept after " << bad;
    }
}

}  // namespace
