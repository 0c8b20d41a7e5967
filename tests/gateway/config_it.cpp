// Configuration mistakes as the user meets them: each one said by --check
// and, in the same words, on stderr at a normal start, so that it reaches the
// journal. One case a line; "@" stands for the file's path.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/shm.h>

#include <string>

#include "fixture.hpp"
#include "proc.hpp"

using namespace gwt;

namespace {

// Says how far a row goes after the --check part. kRuns expects the gateway to come up in spite of
// the mistake and to end with status 0 on SIGTERM, kRefuses expects it to end by itself with
// status 1, and kNotTried stops after --check.
enum Start { kRuns, kRefuses, kNotTried };

// One row of the table: a configuration, the message it must raise, and what becomes of both ways
// of running the gateway. A row is tested with a single message; anything else in the output is
// not compared.
struct BadCase {
    const char *name;
    std::string cfg;   // after a 1000-register private database (lines 1 to 3)
    // Searched for as a part of the output, so the text has to match to the letter but may stand
    // anywhere. It leaves out the "mbgateway: " prefix, so that one text serves the report and the
    // start.
    std::string said;  // in the --check report and in the start's output
    // The exit status of --check, not of the start: most rows with status 1 still run, since a bad
    // value falls back to its default there.
    int checkStatus;   // 1: rejected; 0: only warned about
    Start start;
};

const std::string kDb = "[MODBUS DATABASE]\nRegisters : 1000\nShared Memory : N\n";
// A master port on a device that is not there: it stays closed and is retried.
const std::string kMaster = "[MODBUS PORT 2]\nEnabled : Y\nType : M\nDevice : /nonexistent/tty\n";

// Fills the file's path into an expected message, at each '@'. The search starts again from the
// front after each replacement, so the path itself must hold no '@', or the loop would find it
// again without end. A message with no '@' comes back unchanged.
std::string replaceAt(std::string s, const std::string &path) {
    for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, path);
    return s;
}

// Takes each row through --check first and then, unless the row says otherwise, through a normal
// start with the same file, and looks for the same text both times.
TEST_F(Gateway, EveryConfigurationMistakeIsSaid) {
    const BadCase cases[] = {
        {"misspelt key", kDb + "[MODBUS PORT 1]\nBaud Rte : 96\n",
         "@: line 5: unknown key \"Baud Rte\" in [MODBUS PORT 1]; did you mean \"Baud Rate\"?", 1, kRuns},
        {"misspelt section", kDb + "[MODBUS TCP SEVER]\nPort : 0\n",
         "@: line 4: unknown section [MODBUS TCP SEVER]; did you mean [MODBUS TCP SERVER]? Its lines are ignored.", 1,
         kRuns},
        {"no such section", kDb + "[SERIAL]\n",
         "@: line 4: unknown section [SERIAL]; expected [MODBUS PORT n], [MODBUS PORT n COMMANDS], [MODBUS DATABASE], "
         "[MODBUS TCP SERVER], [MODBUS TLS SERVER], [RTU OVER TCP SERVER], [MODBUS ACCESS], [HTTP SERVER], [GATEWAY], "
         "[DATA MAP], [MQTT], [MQTT PUBLISH] or [REGISTER NAMES]. Its lines are ignored.",
         1, kRuns},
        {"not a key line", kDb + "[GATEWAY]\nTick Period 50\n",
         "@: line 5: \"Tick Period 50\" in [GATEWAY] is not a key line; expected \"Key : value\"", 1, kRuns},
        {"line before any section", "Registers : 1000\n" + kDb,
         "@: line 1: \"Registers : 1000\" before the first section; expected a [SECTION] head or a comment", 1, kRuns},
        {"unclosed head", kDb + "[GATEWAY\n",
         "@: line 4: \"[GATEWAY\" is not a section head; expected a name between '[' and ']'", 1, kRuns},
        {"second section", kDb + "[GATEWAY]\nTick Period : 50\n[GATEWAY]\n",
         "@: line 6: a second [GATEWAY] section (the first is at line 4); it is ignored", 1, kRuns},
        {"second key", kDb + "[MODBUS PORT 1]\nBaud Rate : 96\nbaud rate : 192\n",
         "@: line 6: a second \"baud rate\" in [MODBUS PORT 1] (the first is at line 5); it is ignored", 1, kRuns},
        {"second database", kDb + kDb,
         "@: line 4: a second [MODBUS DATABASE] section (the first is at line 1); it is ignored", 1, kRuns},
        {"empty file", "",
         "@: the file is empty; expected [MODBUS PORT n] sections and the others of the example gateway.cfg", 1,
         kNotTried},
        {"comments only", "# nothing yet\n\n",
         "@: the file is empty; expected [MODBUS PORT n] sections and the others of the example gateway.cfg", 1,
         kNotTried},
        {"not text",
         kDb + std::string("\x7F"
                           "ELF\x02\x01\x01",
                           7),
         "@: line 4: not a text file (byte 0x02); expected lines of text", 1, kRuns},
        {"host value", kDb + "[GATEWAY]\nTick Period : 0\n",
         "[GATEWAY] \"Tick Period\" = \"0\" (line 5): accepted values are 1 to 60000, decimal or hexadecimal with 0x; "
         "default kept",
         1, kRuns},
        {"host letter", kDb + "[MODBUS TCP SERVER]\nEnabled : J\nPort : 0\n",
         "[MODBUS TCP SERVER] \"Enabled\" = \"J\" (line 5): accepted values are Y or N; default kept", 1, kRuns},
        {"port letter", kDb + "[MODBUS PORT 1]\nInternal Slave ID : 3\nParity : Q\n",
         "Cfg Err 0x0020: \"Parity\" = \"Q\" (line 6): accepted values are N, O, E, M or S; default used", 1, kRuns},
        {"port rate", kDb + "[MODBUS PORT 1]\nInternal Slave ID : 3\nBaud Rate : 56000\n",
         "Cfg Err 0x0010: \"Baud Rate\" = \"56000\" (line 6): accepted values are 110, 150, 300, 600, 1200|12, "
         "2400|24, 4800|48, 9600|96, 19200|192|19, 28800|288|28, 38400|384|38, 57600|576|57, 115200|1152|115; default "
         "used",
         1, kRuns},
        {"key not given", kDb + "[MODBUS PORT 1]\nEnabled : N\n",
         "Cfg Err 0x0800: \"Internal Slave ID\" not given: accepted values are 1 to 255 (slave ports); default used", 1,
         kRuns},
        {"one of several keys", kDb + "[MODBUS PORT 1]\nInternal Slave ID : 3\nOutput Offset : 1000\n",
         "Cfg Err 0x1000: \"Output Offset\" = \"1000\" (line 6): accepted values are \"Bit Input Offset\" 0 to 999 "
         "(slave ports); \"Word Input Offset\" 0 to 999 (slave ports); \"Output Offset\" 0 to 999 (slave ports); "
         "\"Holding Register Offset\" 0 to 999 (slave ports); default used",
         1, kRuns},
        {"TCP slave key", kDb + "[MODBUS TCP SERVER]\nPort : 0\nFloat Flag : Y\nFloat Start : -4\n",
         "Cfg Err 0x0400: \"Float Flag\" = \"Y\" (line 6), \"Float Start\" = \"-4\" (line 7): accepted values are "
         "\"Float Flag\" Y or N; \"Float Start\" 0 to 32767 (read with Float Flag Y); \"Float Offset\" 0 to 999 (read "
         "with Float Flag Y); default used",
         1, kRuns},
        {"RTU-over-TCP slave key",
         kDb + "[RTU OVER TCP SERVER]\nEnabled : Y\nPort : 0\nFloat Flag : Y\nFloat Start : -4\n",
         "Cfg Err 0x0400: \"Float Flag\" = \"Y\" (line 7), \"Float Start\" = \"-4\" (line 8): accepted values are "
         "\"Float Flag\" Y or N; \"Float Start\" 0 to 32767 (read with Float Flag Y); \"Float Offset\" 0 to 999 (read "
         "with Float Flag Y); default used",
         1, kRuns},
        {"rule past the database", kDb + "[DATA MAP]\nSTART\n0 995 10 0 0\nEND\n",
         "rule line 6 rejected: 0 995 10 0 0: TO 995 and COUNT 10 run past the database (the database has registers 0 "
         "to 999)",
         1, kRuns},
        {"rule source outside", kDb + "[DATA MAP]\nSTART\n995 0 10 0 0\nEND\n",
         "rule line 6 rejected: 995 0 10 0 0: FROM 995 and COUNT 10 are not inside one region (the database has "
         "registers 0 to 999)",
         1, kRuns},
        {"rule swap", kDb + "[DATA MAP]\nSTART\n0 10 2 4 0\nEND\n",
         "rule line 6 rejected: 0 10 2 4 0: SWAP 4: accepted values are 0 to 3", 1, kRuns},
        {"rule count", kDb + "[DATA MAP]\nSTART\n0, 10, 0, 0, 0\nEND\n",
         "rule line 6 rejected: 0, 10, 0, 0, 0: COUNT 0: accepted values are 1 to 500", 1, kRuns},
        {"rule of four fields", kDb + "[DATA MAP]\nSTART\n0 10 2 0\nEND\n",
         "rule line 6 rejected: 0 10 2 0: fewer than five fields; expected FROM TO COUNT SWAP DELAY", 1, kRuns},
        {"line after END", kDb + "[DATA MAP]\nSTART\nEND\n0 10 2 0 0\n",
         "@: line 7: \"0 10 2 0 0\" in [DATA MAP] after END; expected a comment or the next section", 1, kRuns},
        {"line before START", kDb + kMaster + "[MODBUS PORT 2 COMMANDS]\nEnabled : Y\nSTART\nEND\n",
         "@: line 9: \"Enabled : Y\" in [MODBUS PORT 2 COMMANDS] before START; expected START, then one record a line",
         1, kRuns},
        {"key the gateway cannot read", "[MODBUS DATABASE]\nKey : 4B500003\n",
         "[MODBUS DATABASE] \"Key\" = \"4B500003\" (line 2): accepted values are 1 to 2147483647, decimal or "
         "hexadecimal with 0x; the gateway does not start on it (the default would join another gateway's database)",
         1, kRefuses},
        {"lock name without '/'", "[MODBUS DATABASE]\nSemaphore : mb_semaphore\n",
         "[MODBUS DATABASE] \"Semaphore\" = \"mb_semaphore\" (line 2): accepted values are '/' and a name of up to 250 "
         "characters without '/'; the gateway does not start on it (the default would join another gateway's database)",
         1, kRefuses},
        {"key of a private database", kDb + "Key : 4B500003\n",
         "[MODBUS DATABASE] \"Key\" = \"4B500003\" (line 4): accepted values are 1 to 2147483647, decimal or "
         "hexadecimal with 0x; default kept",
         1, kRuns},
        {"second port section", kDb + "[MODBUS PORT 1]\nInternal Slave ID : 3\n[MODBUS PORT 1]\n",
         "[MODBUS PORT 1] a second section for this port (line 6); ignored", 1, kRuns},
        {"rules writing the same registers", kDb + "[DATA MAP]\nSTART\n0 100 10 0 0\n50 105 10 0 0\nEND\n",
         "warning: [DATA MAP] rule lines 6 and 7 both write registers 105 to 109", 0, kRuns},
        {"rule over polled values",
         kDb + kMaster +
             "[MODBUS PORT 2 COMMANDS]\nSTART\n1 200 10 4 0 1 3 0\nEND\n[DATA MAP]\nSTART\n0 202 1 0 0\nEND\n",
         "warning: [DATA MAP] rule line 14 writes register 202, where command line 10 of [MODBUS PORT 2 COMMANDS] "
         "stores what it polls: the map overwrites the polled values",
         0, kRuns},
        {"commands storing into the same registers",
         kDb + kMaster + "[MODBUS PORT 2 COMMANDS]\nSTART\n1 200 10 4 0 1 3 0\n1 3200 10 16 0 2 1 0\nEND\n",
         "warning: [MODBUS PORT 2 COMMANDS] command line 10 and command line 11 both store into register 200", 0,
         kRuns},
        {"no END", kDb + "[DATA MAP]\nSTART\n0 10 2 0 0\n",
         "warning: @: line 5: [DATA MAP] has no END after its START; the records run to the end of the section", 0,
         kRuns},
        {"device not there", kDb + kMaster,
         "warning: [MODBUS PORT 2] \"Device\" = \"/nonexistent/tty\" (line 7): cannot be opened: No such file or "
         "directory",
         0, kNotTried},
        {"default device not there", kDb + "[MODBUS PORT 63]\nEnabled : Y\nInternal Slave ID : 3\n",
         "warning: [MODBUS PORT 63] device /dev/ttyS63 (no \"Device\" given): cannot be opened: No such file or "
         "directory",
         0, kNotTried},
    };
    for (const BadCase &c : cases) {
        // The assertions below are the same lines for each row, so the name is what tells in a
        // failure which row it was.
        SCOPED_TRACE(c.name);
        // One file name serves all rows; each pass writes its own text over the last one before
        // the gateway is run.
        const std::string path = dir.file("bad.cfg");
        // The path is known only at run time, because the file lies in the fixture's directory, so
        // the table cannot hold the finished message.
        const std::string said = replaceAt(c.said, path);
        dir.write("bad.cfg", c.cfg);
        std::string out;
        // Run to its end with the output collected, so the status and the report come from the
        // same run. Status 0 is expected for rows that are only warnings, and the message must
        // still be there.
        EXPECT_EQ(run({kGateway, "--check", path}, out), c.checkStatus) << out;
        EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << out;
        // These rows are checked by the report alone. The ones marked so are the two empty files
        // and the two devices that cannot be opened.
        if (c.start == kNotTried) continue;
        Child g;
        // An ASSERT leaves the whole test, not just this row: without a process there is nothing
        // for the checks below to look at, and the remaining rows are not run either.
        ASSERT_TRUE(g.start({kGateway, path}));
        if (c.start == kRuns) {
            // Waiting for this line comes before the signal, so that SIGTERM meets a gateway that
            // is up and the status below is that of an orderly stop, not of a start cut short.
            EXPECT_TRUE(g.waitFor("mbgateway: running", Ms(10000))) << g.output();
            // Status 0 shows that the mistake, though reported, did not turn into a failure later
            // on.
            EXPECT_EQ(g.stop(SIGTERM, Ms(5000)), 0) << g.output();
        } else {
            // No signal is sent here: the process has to give up by itself within five seconds,
            // with status 1.
            EXPECT_EQ(g.wait(Ms(5000)), 1) << g.output();
            // A refusal must come before the gateway reports itself as up; an exit with status 1
            // after "running" would not count.
            EXPECT_EQ(g.output().find("running"), std::string::npos) << g.output();
        }
        // Both searches come after the process has ended, for a start that runs as for one that
        // refuses. The prefix is looked for on its own because the expected text does not carry
        // it.
        EXPECT_NE(g.output().find("mbgateway: "), std::string::npos);
        EXPECT_NE(g.output().find(said), std::string::npos) << said << "\n" << g.output();
    }
}

// What every user writes is what is meant: rates written out, letters in
// lower case.
TEST_F(Gateway, RatesWrittenOutAndLowerCaseLettersAreTaken) {
    // Port 1 is given its "Internal Slave ID" because leaving it out is a mistake of its own on a
    // slave port, and the check would then not end with 0. Port 2 is switched off with a
    // lower-case letter, which also means its missing "Device" is no subject here.
    dir.write("ok.cfg", kDb +
                            "[MODBUS PORT 1]\nInternal Slave ID : 3\nBaud Rate : 57600\nParity : e\nProtocol : a\n"
                            "[MODBUS PORT 2]\nType : m\nBaud Rate : 115200\nEnabled : n\n");
    std::string out;
    // Status 0 is also what a file with mere warnings gets, so it does not prove that the values
    // were understood; the texts below do that.
    EXPECT_EQ(run({kGateway, "--check", dir.file("ok.cfg")}, out), 0) << out;
    // The blanks are part of the expected lines. "EVEN" and ASCII come from port 1's "e" and "a",
    // and "MASTER" from port 2's "m", which is printed although the port is disabled. Port 2 has
    // no "Parity" key, hence its NONE.
    for (const char *want : {"Baud  : 57600    Parity : EVEN", "Protocol: 1 (Modbus ASCII)", "Port Type : (0) - MASTER",
                             "Baud  : 115200   Parity : NONE", "configuration accepted"})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
}

// A segment left by a smaller database: one message with both sizes and the
// command that removes it, and no start.
TEST_F(Gateway, LeftoverSegmentOfAnotherSizeIsSaidOnce) {
    // IPC_EXCL makes this fail if a segment with the key already exists, so the 200 bytes are
    // certain to be this test's own. It is created but not attached, which is why the message must
    // count 0 processes.
    int id = shmget(shmKey, 200, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    // Room for "0x", eight hexadecimal digits and the terminating zero, 11 bytes in all.
    char key[16];
    // key_t is a signed type while %x takes an unsigned one, hence the cast.
    std::snprintf(key, sizeof key, "0x%08x", static_cast<unsigned>(shmKey));
    // The key appears in decimal and in hexadecimal, and the command uses the hexadecimal form;
    // ipcrm -M removes by key, not by segment id. The 2016 bytes are two for each of the 1000
    // registers and 16 more, so this number changes with the register count or with the layout of
    // the segment. The closing newline makes sure nothing follows the command on its line.
    const std::string said = "mbgateway: [MODBUS DATABASE] the shared memory segment of key " + std::to_string(shmKey) +
                             " (" + key +
                             ") is 200 bytes, left by a database of another size; 1000 registers need "
                             "2016 bytes. 0 process(es) attached. Remove it with: ipcrm -M " +
                             key + "\n";
    dir.write("gw.cfg", database(true));
    std::string out;
    // run() comes back with status 1, so the gateway ended by itself instead of using a segment
    // that is too small.
    EXPECT_EQ(run({kGateway, dir.file("gw.cfg")}, out), 1) << out;
    EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << out;
    // The message has to stand in for the bare system error, not beside it.
    EXPECT_EQ(out.find("errno"), std::string::npos) << out;
    // Cut short on purpose, so that "success", "successfully" and "succeeded" are all caught.
    EXPECT_EQ(out.find("succe"), std::string::npos) << "no success line before the failure\n" << out;

    // The check has to find the leftover segment as well, though it is not a mistake in the file's
    // text.
    EXPECT_EQ(run({kGateway, "--check", dir.file("gw.cfg")}, out), 1) << out;
    // The prefix is cut off the expected text, since here just the message itself is required.
    EXPECT_NE(out.find(said.substr(std::string("mbgateway: ").size())), std::string::npos) << out;
}

// A reload takes nothing of a file with a bad value: the value is said to be
// refused, not replaced by a default, whether the host or the library read it.
TEST_F(Gateway, AReloadSaysABadValueIsRefused) {
    // Both cases below differ from this text by a single value, so a refusal can come from nothing
    // else.
    const std::string good = kDb + tcp() + "[MODBUS PORT 1]\nEnabled : N\n";
    start(good);
    const std::pair<std::string, std::string> cases[] = {
        {kDb + tcp("Maximum Clients : 9999\n") + "[MODBUS PORT 1]\nEnabled : N\n", "\"Maximum Clients\" = \"9999\""},
        {kDb + tcp() + "[MODBUS PORT 1]\nEnabled : N\nBaud Rate : 7\n", "\"Baud Rate\""},
    };
    // The same gateway process goes through both cases: a refused file leaves it running on what
    // it had, ready for the next reload.
    for (const auto &[cfg, value] : cases) {
        // The new text has to be in place before SIGHUP, which makes the gateway read its file
        // again.
        dir.write("gateway.cfg", cfg);
        gw.drain();
        // Marks where this reload's output begins, after what was pending has been drained. The
        // start's own messages must stay out of the search, because a port section like this one,
        // with no "Internal Slave ID", is answered with "default used" at a start.
        const size_t from = gw.output().size();
        ASSERT_EQ(kill(gw.pid(), SIGHUP), 0);
        // The gateway answers in its own time, so its output is drained and searched until the
        // closing words show up. Searching from the mark matters in the second case, where the
        // first reload's "nothing changed" would otherwise match at once.
        ASSERT_TRUE(eventually(
            [&] {
                gw.drain();
                return gw.output().find("nothing changed", from) != std::string::npos;
            },
            Ms(10000)))
            << gw.output();
        // Taken once the closing words are there, so what is said about the value must have been
        // written by then.
        const std::string said = gw.output().substr(from);
        EXPECT_NE(said.find(value), std::string::npos) << said;
        EXPECT_NE(said.find("; the value is refused"), std::string::npos) << said;
        // At a start the same mistake ends in "default kept" or "default used"; on a reload no
        // default is put in, and the word must not appear.
        EXPECT_EQ(said.find("default"), std::string::npos) << said;
    }
}

}  // namespace
