// The HTTP server against real clients: a raw HTTP/1.1 client here, curl,
// promtool on the metrics, mbpoll on the same database over Modbus TCP, a
// gateway with a slave port on a pty and a master port polling it.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "proc.hpp"

using namespace gwt;

namespace {

// Twenty characters, so it passes the minimum of 16 that the gateway demands of a token file. The
// write test builds its near misses from this text: one character changed, a prefix of it, and the
// whole of it with one more character.
constexpr const char *kToken = "s3cret-Token_42-http";

// A status of -1 means there was no HTTP answer: the connection failed, the peer closed without a
// word, or the bytes did not start like HTTP/1.x. Tests compare against it directly, so it must
// stay outside the range of real status codes.
struct Reply {
    int status = -1;
    std::string headers, body;
};

// Reads to the peer's close (the request asks for it), bounded in time.
std::string readToClose(int fd, Ms timeout) {
    // Whatever has arrived is returned even when time runs out, so a caller sees a partial answer
    // rather than an error; parseReply then decides whether it is usable.
    std::string got;
    auto end = Clock::now() + timeout;
    char buf[8192];
    // The deadline is looked at between polls, and a poll waits 100 ms at most, so a silent peer
    // holds the caller only about that much longer than the timeout.
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Zero is the peer's orderly close and a negative value a failed read. Both end the loop
        // and keep the bytes received so far.
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Splits at the first blank line. The headers keep the status line but not the final line break,
// and the body is taken as sent, with no decoding of chunks. Input without the HTTP/1. prefix or
// without a blank line gives the default Reply with status -1.
Reply parseReply(const std::string &raw) {
    Reply r;
    size_t sep = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.", 0) != 0 || sep == std::string::npos) return r;
    // "HTTP/1.1 " is nine characters, so the digits start at offset 9, and atoi stops at the space
    // before the reason phrase: "HTTP/1.1 404 Not Found" gives 404.
    r.status = std::atoi(raw.c_str() + 9);
    r.headers = raw.substr(0, sep);
    r.body = raw.substr(sep + 4);
    return r;
}

// One connection for one request. "Connection: close" is what lets readToClose end on the server's
// close instead of on its timeout of 5 seconds. Lines in extraHeaders must bring their own line
// break, as those of bearer do, because the blank line that ends the head is added right behind
// them.
Reply http(int port, const std::string &method, const std::string &path, const std::string &body = "",
           const std::string &extraHeaders = "") {
    int fd = connectLocal(port);
    if (fd < 0) return {};
    std::string rq = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders;
    // A PUT or POST states its length even when it has no body, so the empty POST to /api/reload
    // goes out with Content-Length: 0 and the server need not guess whether a body follows.
    if (!body.empty() || method == "PUT" || method == "POST")
        rq += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    rq += "\r\n" + body;
    // The result is not looked at: a server may answer and close before it has taken the whole of
    // a large body, and the reply read next is what the test judges.
    sendAll(fd, rq.data(), rq.size());
    Reply r = parseReply(readToClose(fd, Ms(5000)));
    close(fd);
    return r;
}

// The trailing line break makes this a complete header line, ready to be passed as extraHeaders or
// joined with further lines.
std::string bearer(const std::string &t) { return "Authorization: Bearer " + t + "\r\n"; }

// Tests put a configuration together from section strings, hand it to startHttp and then talk to
// the port it found. The helpers that return sections also create what those sections refer to, so
// they have to be called before the gateway starts, which building the argument of startHttp
// ensures.
class Http : public Gateway {
protected:
    // Known only after startHttp, since the configuration asks for port 0 and the system picks a
    // free one.
    int httpPort = 0;
    // A member rather than a local of twoPorts, so that the null modem is still there when the
    // gateway opens its two ends and for the rest of the test.
    Child socat;

    // Writes the token file and returns the section naming it. The extra text comes last, so its
    // lines still belong to [HTTP SERVER]; it must end in a line break if another section is
    // appended.
    std::string httpSection(const std::string &extra = "") {
        dir.write("token", std::string(kToken) + "\n");
        // The gateway refuses a token file that others can read or change, so the mode is set
        // explicitly instead of being left to the umask.
        chmod(dir.file("token").c_str(), 0600);
        return "[HTTP SERVER]\nEnabled : Y\nPort : 0\nToken File : " + dir.file("token") + "\n" + extra;
    }

    // A slave port on one end of a null modem and a master polling it from
    // the other: two ports whose counters move by themselves.
    std::string twoPorts() {
        // Has to run before the gateway starts, because both port sections name an end of this
        // pair as their device.
        nullModem(socat);
        // The baud rate is written in hundreds: 192 here appears as 19200 in the status. The
        // master's command reads registers 0 to 3 of slave 1, which is port 1 of the same gateway,
        // into 500 to 503, so one process produces traffic on both ports with no outside device.
        // The text ends in a section of its own, so whatever is appended must open a new one.
        return "[MODBUS PORT 1]\nEnabled : Y\nType : S\nBaud Rate : 192\nInternal Slave ID : 1\n"
               "Minimum Response Delay : 0\nDevice : " +
               dir.file("a") +
               "\n[MODBUS PORT 2]\nEnabled : Y\nType : M\nBaud Rate : 192\nResponse Timeout : 300\nDevice : " +
               dir.file("b") +
               "\n[MODBUS PORT 2 COMMANDS]\nSTART\n1, 500, 1, 4, 0, 1, 3, 0\nEND\n"
               "[GATEWAY]\nTick Period : 20\n";
    }

    // Starts the gateway and learns the chosen HTTP port from its log. Tests call this before any
    // request; until then httpPort is 0.
    void startHttp(const std::string &cfg, std::vector<std::string> args = {}) {
        start(cfg, args);
        std::smatch m;
        // Searches what has been printed by the time start returns, without waiting further. The
        // one capture group is the port number; changing the wording of that log line breaks this
        // match and with it the tests that use this helper.
        ASSERT_TRUE(std::regex_search(gw.output(), m, std::regex(R"(HTTP on [0-9.]+:(\d+))"))) << gw.output();
        httpPort = std::stoi(m[1]);
    }
};

TEST_F(Http, StatusShowsEveryPortWithWordsForItsCodes) {
    // RS Interface as the file gives it: 0 RS-232, 1 RS-485, 2 RS-422.
    std::string ports = twoPorts();
    // The inner find locates the section header and the outer one the first "Enabled" behind it,
    // so the new line lands inside the right section. Both positions are looked up afresh for port
    // 2, because the first insertion has moved everything after it.
    ports.insert(ports.find("Enabled", ports.find("[MODBUS PORT 1]")), "RS Interface : 1\n");
    ports.insert(ports.find("Enabled", ports.find("[MODBUS PORT 2]")), "RS Interface : 2\n");
    startHttp(database(false) + ports + tcp() + httpSection());
    Reply r;
    // The master needs a poll or more before its slave counts as answering, so the status is
    // fetched until it says so. The lambda stores into r, which means the checks below examine the
    // very reply that met the condition.
    ASSERT_TRUE(eventually(
        [&] {
            r = http(httpPort, "GET", "/api/status");
            return r.body.find("\"words\":\"answering\"") != std::string::npos;
        },
        Ms(10000)))
        << r.body;
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.headers.find("application/json"), std::string::npos);
    // Several of these texts span neighbouring keys, such as "interface" followed by
    // "interfaceName", so they pin the order of the keys as well as their values. They tie the
    // number to the word: 1 with RS-485 for the first port, 2 with RS-422 for the second. "mqtt"
    // is null because no [MQTT] section was given.
    for (const char *want :
         {"\"number\":1", "\"number\":2", "\"type\":\"slave\"", "\"type\":\"master\"", "\"protocol\":\"RTU\"",
          "\"baud\":19200", "\"curErr\":{\"code\":0,\"words\":\"no error\"}", "\"kind\":\"modbus-tcp\"",
          "\"slaves\":[{\"node\":1", "\"words\":\"answering\"", "\"version\":\"",
          "\"uptimeS\":", "\"dataMap\":", "\"mqtt\":null", "\"interface\":1,\"interfaceName\":\"RS-485\"",
          "\"interface\":2,\"interfaceName\":\"RS-422\""})
        EXPECT_NE(r.body.find(want), std::string::npos) << want << "\n" << r.body;
}

TEST_F(Http, RegistersReadInEachFormatAndRefuseBadQueries) {
    // A database of 1000 registers makes 999 the last valid address, on which the boundary cases
    // below depend.
    startHttp(database(false, 1000) + tcp() + httpSection());
    // Fills registers 10 to 13. 16968 is 0x4248, and since 0x48 is H and 0x42 is B, the expected
    // "HB" takes the low byte first. 1.0f is 0x3F800000, stored as 0 and then 16256 (0x3F80), so
    // the low word comes first as well.
    mbpollTcp({"-t", "4", "-r", "10"}, {"65535", "16968", "0", "16256"});  // -1, "HB", then 1.0f as two registers
    // For a 200, want is a piece of the JSON answer; for a 400, a piece of the message that tells
    // which parameter was wrong.
    struct Case {
        const char *query;
        int status;
        const char *want;
    };
    // The limits are tried from both sides: 998 with 2 ends exactly at 999, while 999 with 2 would
    // need register 1000. "1x" must not be read as 1, and the count of twenty digits must be
    // refused rather than wrapped into range. A float at 12 with count 2 works, but at 11 it is
    // refused although the count is even, so the start matters for pairs too.
    const Case cases[] = {
        {"start=10&count=2", 200, "\"values\":[65535,16968]"},
        {"start=10&count=2&format=u16", 200, "\"values\":[65535,16968]"},
        {"start=10&count=1&format=s16", 200, "\"values\":[-1]"},
        {"start=10&count=2&format=hex", 200, "\"values\":[\"FFFF\",\"4248\"]"},
        {"start=11&count=1&format=ascii", 200, "\"values\":[\"HB\"]"},
        {"start=12&count=2&format=float", 200, "\"values\":[1.0]"},
        {"start=998&count=2", 200, "\"count\":2"},
        {"start=0&count=1000", 200, "\"count\":1000"},
        {"count=2", 400, "start must be"},
        {"start=-1&count=2", 400, "start must be"},
        {"start=1000&count=1", 400, "start must be"},
        {"start=abc&count=1", 400, "start must be"},
        {"start=1x&count=1", 400, "start must be"},
        {"start=0", 400, "count must be"},
        {"start=0&count=0", 400, "count must be"},
        {"start=0&count=1001", 400, "count must be"},
        {"start=999&count=2", 400, "runs past"},
        {"start=0&count=2&format=bcd", 400, "format must be"},
        {"start=11&count=2&format=float", 400, "register pairs"},
        {"start=0&count=99999999999999999999", 400, "count must be"},
    };
    for (const Case &c : cases) {
        Reply r = http(httpPort, "GET", std::string("/api/registers?") + c.query);
        EXPECT_EQ(r.status, c.status) << c.query << "\n" << r.body;
        EXPECT_NE(r.body.find(c.want), std::string::npos) << c.query << "\n" << r.body;
        // An error has to be JSON with "error" as its first key. Searching backwards from position
        // 0 can match only there, which makes this a test of the prefix.
        if (c.status == 400) {
            EXPECT_EQ(r.body.rfind("{\"error\":", 0), 0u) << r.body;
        }
    }
}

// The refused writes come first and are followed by a read over Modbus TCP. In that order the
// zeros prove that none of them reached the database, which they could not after a successful
// write to the same registers.
TEST_F(Http, WritesNeedTheTokenAndLandInTheDatabase) {
    startHttp(database(false) + tcp() + httpSection());
    // The headers field holds complete header lines, so a case can leave authorization out or use
    // another scheme. The says field is the part of the message that must appear in the answer.
    struct Case {
        const char *name;
        std::string headers;
        std::string body;
        int status;
        std::string says = "";
    };
    const std::string t = bearer(kToken);
    // The first five vary only the authorization and send a body that would otherwise be accepted,
    // so a 401 can come from the token alone. The rest carry the right token and fail on the body.
    // Messages count values from 1 but registers from the address in the path: the third value of
    // a write to 20 is "value 3 of 3 (register 22)". Numbers next to the 64-bit limits check that
    // nothing wraps into range while being parsed.
    const std::vector<Case> cases = {
        {"no token", "", "[7, 8]", 401},
        {"wrong token", bearer("s3cret-Token_43-http"), "[7, 8]", 401},
        {"token's prefix", bearer("s3cret"), "[7, 8]", 401},
        {"token and more", bearer(std::string(kToken) + "x"), "[7, 8]", 401},
        {"other scheme", "Authorization: Basic " + std::string(kToken) + "\r\n", "[7, 8]", 401},
        {"not an array", t, "{\"a\":1}", 400},
        {"empty array", t, "[]", 400},
        {"bad JSON", t, "[7, ", 400},
        // Each value is an integer from -32768 to 65535, whatever JSON type it came as.
        {"value too large", t, "[7, 65536]", 400, "value 2 of 2 (register 21) is 65536: expected an integer"},
        {"value too small", t, "[-32769]", 400, "value 1 of 1 (register 20) is -32769"},
        {"largest unsigned 64-bit", t, "[18446744073709551615]", 400, "is 18446744073709551615"},
        {"2^63, past signed 64-bit", t, "[9223372036854775808]", 400, "is 9223372036854775808"},
        {"past unsigned 64-bit", t, "[18446744073709551616]", 400, "value 1 of 1"},
        {"past signed 64-bit below", t, "[-9223372036854775809]", 400, "value 1 of 1"},
        {"a fraction", t, "[1.5]", 400, "is 1.5"},
        {"a whole number as a float", t, "[7.0]", 400, "is 7.0"},
        {"an exponent", t, "[1e2]", 400, "value 1 of 1"},
        {"a bool, third of three", t, "[1, 2, true]", 400, "value 3 of 3 (register 22) is true"},
        {"a string", t, "[\"7\"]", 400, "is \\\"7\\\""},
        {"null", t, "[null]", 400, "is null"},
        {"an array", t, "[[7]]", 400, "is [7]"},
        {"a long value, cut", t, "[\"" + std::string(100, 'x') + "\"]", 400, "xxx...: expected"},
    };
    for (const Case &c : cases) {
        Reply r = http(httpPort, "PUT", "/api/registers/20", c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.body;
        EXPECT_NE(r.body.find(c.says), std::string::npos) << c.name << "\n" << r.body;
        if (c.status == 401) {
            // HTTP asks for this header with a 401, so that a client learns which scheme to use.
            EXPECT_NE(r.headers.find("WWW-Authenticate: Bearer"), std::string::npos) << r.headers;
        }
    }
    // One of the refused bodies was [7, 65536], whose first value is fine. Register 20 still being
    // 0 shows that a write is taken whole or not at all.
    EXPECT_EQ(readTcp(20, 3), (std::map<int, long>{{20, 0}, {21, 0}, {22, 0}})) << "nothing was written";

    // Negative values are stored as their 16-bit two's complement: -2 reads back as 65536 - 2 =
    // 65534 and -32768 as 32768. Both ends of the accepted range are in this one write.
    Reply ok = http(httpPort, "PUT", "/api/registers/20", "[7, -2, 65535, -32768]", bearer(kToken));
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(readTcp(20, 4), (std::map<int, long>{{20, 7}, {21, 65534}, {22, 65535}, {23, 32768}}));
    // The start is valid but the second value would fall on register 1000, so the length of the
    // array has to be counted in.
    Reply past = http(httpPort, "PUT", "/api/registers/999", "[1, 2]", bearer(kToken));
    EXPECT_EQ(past.status, 400) << past.body;
    Reply reload = http(httpPort, "POST", "/api/reload", "", bearer(kToken));
    EXPECT_EQ(reload.status, 200) << reload.body;  // the same file again: taken, nothing changed
    // The right token was accepted just above, so this 401 shows that a reload needs it as much as
    // a write does.
    EXPECT_EQ(http(httpPort, "POST", "/api/reload").status, 401);

    // A body over 64 KiB: refused whether announced or sent in chunks.
    std::string big(70000, '1');
    // 70000 bytes is above 64 KiB, which is 65536. Here Content-Length announces the size, so the
    // server can refuse from the head alone.
    EXPECT_EQ(http(httpPort, "PUT", "/api/registers/0", big, bearer(kToken)).status, 413);
    std::string out;
    dir.write("big.json", big);
    // With chunked encoding no length is announced, so the limit has to be applied while the body
    // arrives. curl does the chunking, since http() always sends a length with a PUT; its options
    // drop the body and print just the status code, which is all that out should hold.
    run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-H", "Transfer-Encoding: chunked", "-H",
         "Authorization: Bearer " + std::string(kToken), "--data-binary", "@" + dir.file("big.json"),
         "http://127.0.0.1:" + std::to_string(httpPort) + "/api/registers/0"},
        out);
    EXPECT_EQ(out, "413");
    // Neither oversized body may have left a trace in the register it was aimed at.
    EXPECT_EQ(readTcp(0, 1), (std::map<int, long>{{0, 0}}));

    // A path nobody serves gives 404, a known path with the wrong method 405. GET on
    // /api/registers/3 is among the latter because the form with a number in the path is for
    // writing; reading goes through the query.
    for (auto [method, path, status] :
         {std::tuple{"GET", "/nothing", 404}, std::tuple{"DELETE", "/api/status", 405},
          std::tuple{"GET", "/api/registers/3", 405}, std::tuple{"GET", "/api/reload", 405}})
        EXPECT_EQ(http(httpPort, method, path).status, status) << method << " " << path;
}

// The secret files as the start reads them: --check refuses what the start
// refuses, with the same reason (a service's pre-start check passes only
// a file the start takes).
TEST_F(Http, SecretFilesRefusedAlikeByStartAndCheck) {
    // An owner other than the one running the test. Giving a file away with chown needs root, so
    // this test has to run as root.
    constexpr uid_t kNobody = 65534;
    std::string out;
    // A real certificate with its key, so that a refusal below is due to the mode or the owner and
    // not to unusable contents. It is self-signed and therefore serves as the CA file too.
    ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-noenc", "-days",
                   "2", "-subj", "/CN=gw", "-keyout", dir.file("tls.key"), "-out", dir.file("tls.crt")},
                  out),
              0)
        << out;
    struct File {
        const char *name, *text;
        mode_t mode;
    };
    // The short token has 15 characters and the good one 16, one on each side of the limit. The
    // line break at the end is not part of the token: the short file is 16 bytes long and is still
    // reported as 15 characters.
    for (const File &f :
         {File{"open.token", "0123456789abcdef-open\n", 0644}, File{"group.token", "0123456789abcdef-group\n", 0640},
          File{"empty.token", "", 0600}, File{"short.token", "0123456789abcde\n", 0600},
          File{"ok.token", "0123456789abcdef\n", 0600}}) {
        dir.write(f.name, f.text);
        chmod(dir.file(f.name).c_str(), f.mode);
        // Files their group can read are given to another owner, since a group-readable file that
        // belongs to root may be accepted. Both 0644 and 0640 carry this bit; the files with 0600
        // stay with the user running the test.
        if (f.mode & S_IRGRP) {
            ASSERT_EQ(chown(dir.file(f.name).c_str(), kNobody, kNobody), 0);
        }
    }
    // These three lambdas each return one section with a single file left open, so that a case
    // differs from a working configuration in that file only.
    auto httpCfg = [&](const std::string &token) {
        return "[HTTP SERVER]\nEnabled : Y\nPort : 0\nToken File : " + dir.file(token) + "\n";
    };
    auto tlsCfg = [&](const std::string &key) {
        return "[MODBUS TLS SERVER]\nPort : 0\nCertificate File : " + dir.file("tls.crt") +
               "\nKey File : " + dir.file(key) + "\nCA File : " + dir.file("tls.crt") + "\n";
    };
    auto mqttCfg = [&](const std::string &key) {
        return "[MQTT]\nBroker : 127.0.0.1\nTLS CA File : " + dir.file("tls.crt") +
               "\nTLS Cert File : " + dir.file("tls.crt") + "\nTLS Key File : " + dir.file(key) + "\n";
    };
    struct Case {
        const char *name;
        std::string section, says;
    };
    const Case cases[] = {
        {"token readable by others", httpCfg("open.token"), "open.token: mode 0644 lets others read or change it"},
        {"token readable by the group", httpCfg("group.token"), "group.token: mode 0640 lets others read or change it"},
        {"empty token file", httpCfg("empty.token"), "holds no token"},
        {"missing token file", httpCfg("absent.token"), "absent.token: No such file or directory"},
        {"token of 15 characters", httpCfg("short.token"), "the token is 15 characters; at least 16 are needed"},
        {"TLS key readable by the group", tlsCfg("group.key"), "Key File " + dir.file("group.key") + ": mode 0640"},
        {"TLS key readable by others", tlsCfg("open.key"), "Key File " + dir.file("open.key") + ": mode 0604"},
        {"MQTT client key readable by the group", mqttCfg("group.key"),
         "TLS Key File\" = \"" + dir.file("group.key") + "\" (line 8): mode 0640 lets others read or change it"},
    };
    // Copies of one valid key, so they differ only in mode and owner. 0604 leaves the group out
    // and lets others read, which is refused whoever owns the file; 0640 depends on the owner,
    // hence one copy that changes hands below and one that does not.
    for (auto [name, mode] : {std::pair{"group.key", 0640}, std::pair{"open.key", 0604}, std::pair{"root.key", 0640}}) {
        ASSERT_EQ(run({"cp", dir.file("tls.key"), dir.file(name)}, out), 0) << out;
        chmod(dir.file(name).c_str(), static_cast<mode_t>(mode));
    }
    // Not root's: the group of a file someone else owns is no hand-over.
    ASSERT_EQ(chown(dir.file("group.key").c_str(), kNobody, kNobody), 0);
    // Each faulty file goes through --check and through a real start. Both must exit with 1 and
    // print the same reason; a start that accepted the file would go on running instead.
    for (const Case &c : cases) {
        dir.write("bad.cfg", database(false) + c.section);
        for (bool check : {false, true}) {
            std::vector<std::string> argv = {kGateway, dir.file("bad.cfg")};
            if (check) argv.insert(argv.begin() + 1, "--check");
            EXPECT_EQ(run(argv, out), 1) << c.name << (check ? " (--check)" : "") << "\n" << out;
            EXPECT_NE(out.find(c.says), std::string::npos) << c.name << (check ? " (--check)" : "") << "\n" << out;
        }
    }
    // The owner's own files of 16 characters and more pass both, and so does
    // a key of root's that its group may read.
    for (const char *key : {"tls.key", "root.key"}) {
        // Only --check is run on the good file, since a start that takes it would serve until
        // stopped.
        dir.write("good.cfg", database(false) + httpCfg("ok.token") + tlsCfg(key));
        EXPECT_EQ(run({kGateway, "--check", dir.file("good.cfg")}, out), 0) << key << "\n" << out;
    }

    // Without a Token File nothing that changes state is served.
    startHttp(database(false) + "[HTTP SERVER]\nEnabled : Y\nPort : 0\n");
    EXPECT_NE(gw.output().find("no Token File"), std::string::npos);
    // Answered with 403 rather than 401: with no token configured there is none a client could
    // send to be let in, so asking for one would mislead.
    EXPECT_EQ(http(httpPort, "PUT", "/api/registers/0", "[1]", bearer(kToken)).status, 403);
}

// A reload reads the Token File again: a new token replaces the old one at
// once and the reload says so; a file the start would refuse leaves the
// token as it was.
TEST_F(Http, ReloadReadsTheTokenFileAgain) {
    startHttp(database(false) + httpSection());
    // Writes 1 to register 0 and returns the status alone, which makes it a probe for whether a
    // token is accepted at this moment.
    auto put = [&](const std::string &token) {
        return http(httpPort, "PUT", "/api/registers/0", "[1]", bearer(token)).status;
    };
    // The signal returns at once while the gateway reloads on its own time, so the log line is
    // awaited before a token is tried; otherwise the old token might still be in force.
    auto reload = [&](const std::string &says) {
        kill(gw.pid(), SIGHUP);
        return gw.waitFor(says, Ms(5000));
    };
    ASSERT_EQ(put(kToken), 200);
    // Long enough, at 22 characters, to pass the minimum, so the reload has no reason to refuse
    // it.
    const std::string fresh = "fresh-Token-0123456789";
    dir.write("token", fresh + "\n");
    ASSERT_TRUE(reload("reload: [HTTP SERVER] Token File read again: a new token")) << gw.output();
    EXPECT_EQ(put(kToken), 401) << "the old token is refused";
    EXPECT_EQ(put(fresh), 200);

    // Eleven characters, below the minimum of 16. The file itself can be read, so the refusal
    // comes from the check of its contents.
    dir.write("token", "short-token\n");
    ASSERT_TRUE(reload("not taken; nothing changed")) << gw.output();
    EXPECT_NE(gw.output().find("the token is 11 characters"), std::string::npos) << gw.output();
    EXPECT_EQ(put(fresh), 200) << "a refused file keeps the token";

    // The refused file never replaced the token in use, so writing the earlier one back counts as
    // no change, and the reload reports the same token.
    dir.write("token", fresh + "\n");
    // A reload over HTTP puts its report in the answer, where the one by signal leaves it in the
    // log. It is authorized with the token in force before the reload.
    Reply r = http(httpPort, "POST", "/api/reload", "", bearer(fresh));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("Token File read again: the same token"), std::string::npos) << r.body;
}

// Routed requests count on their listener and on their port, in the
// console's words, in the status and the metrics alike: unit 5 goes to the
// slave behind master port 2, unit 1 is the database's.
TEST_F(Http, RoutedRequestsAreCounted) {
    startHttp(database(false) + twoPorts() + tcp("Route : 5 2 1\n") + httpSection());
    const int fd = connectLocal(tcpPort);
    ASSERT_GE(fd, 0);
    // The Modbus request without its MBAP header: function 3, start address 0, one register.
    const std::vector<uint8_t> read1 = {3, 0, 0, 0, 1};
    // Requests 1 to 5 go to unit 5 and the sixth to unit 1, giving 6 requests, 5 routed and 1
    // answered from the database. Each answer is read before the next request is sent, so no more
    // than one is ever waiting, and that is why queueHigh must be 1.
    for (uint16_t tid = 1; tid <= 6; ++tid) {
        const auto rq = mbapFrame(tid, tid <= 5 ? 5 : 1, read1);
        ASSERT_TRUE(sendAll(fd, rq.data(), rq.size()));
        const auto answer = mbapAnswer(fd);
        // 7 bytes of MBAP header, the function code, a byte count and two bytes for the register
        // make 11. Byte 7 is the function code; an exception would be shorter and have its high
        // bit set there.
        ASSERT_EQ(answer.size(), 11u) << "request " << tid;
        EXPECT_EQ(answer[7], 3) << "request " << tid;
    }
    close(fd);
    Reply st = http(httpPort, "GET", "/api/status");
    ASSERT_EQ(st.status, 200);
    // Both objects are compared whole, so a counter that should have stayed at 0 fails the test
    // just like one that did not move.
    for (const char *want :
         {"\"counters\":{\"errorsSent\":0,\"refused\":0,\"requests\":6,\"responses\":1,\"routed\":5}",
          "\"routed\":{\"answers\":5,\"busy\":0,\"errors\":0,\"exceptions\":0,\"queueHigh\":1,"
          "\"routed\":5,\"timeouts\":0,\"unavailable\":0}"})
        EXPECT_NE(st.body.find(want), std::string::npos) << want << "\n" << st.body;
    Reply m = http(httpPort, "GET", "/metrics");
    ASSERT_EQ(m.status, 200);
    // The leading line break ties a name to the start of a line, which keeps HELP and TYPE lines
    // from matching, and the trailing one ends the value, so that 5 does not match 50.
    for (const char *want :
         {"\nmbgateway_tcp_transactions_total 6\n", "\nmbgateway_tcp_routed_total 5\n",
          "\nmbgateway_port_routed_total{port=\"2\"} 5\n", "\nmbgateway_port_routed_answers_total{port=\"2\"} 5\n",
          "\nmbgateway_port_routed_timeouts_total{port=\"2\"} 0\n",
          "\nmbgateway_port_routed_queue_high{port=\"2\"} 1\n"})
        EXPECT_NE(m.body.find(want), std::string::npos) << want << "\n" << m.body;
    EXPECT_EQ(m.body.find("mbgateway_port_routed_total{port=\"1\"}"), std::string::npos) << "port 1 routes nothing";
    dir.write("metrics.txt", m.body);
    std::string out;
    // promtool reads the metrics from its standard input, hence the shell for the redirection. It
    // fails on output that breaks the exposition format or its naming rules.
    EXPECT_EQ(run({"sh", "-c", "promtool check metrics < " + dir.file("metrics.txt")}, out), 0) << out;
}

// The MQTT client's state, counters and last error, in the status and the
// metrics, against a real broker that is stopped under it.
TEST_F(Http, MqttStateInStatusAndMetrics) {
    const int brokerPort = freeLoopbackPort();
    // A listener of its own keeps this broker apart from one already on the machine. Without "user
    // root" mosquitto gives up root for its own account, and without persistence it leaves no
    // state behind for a later run.
    dir.write("mosquitto.conf", "listener " + std::to_string(brokerPort) +
                                    " 127.0.0.1\npersistence false\nuser root\nallow_anonymous true\n");
    Child broker;
    ASSERT_TRUE(broker.start({"mosquitto", "-c", dir.file("mosquitto.conf")}));
    // The gateway starts only after this line, so its first attempt finds a broker and the count
    // of connects is 1 when it is checked.
    ASSERT_TRUE(broker.waitFor(" running", Ms(5000))) << broker.output();
    startHttp(database(false) + httpSection() + "[MQTT]\nBroker : 127.0.0.1\nPort : " + std::to_string(brokerPort) +
              "\nBase Topic : gw\nClient Id : http-test\n[MQTT PUBLISH]\nSTART\nr0 0 u16\nEND\n");
    Reply st;
    ASSERT_TRUE(eventually(
        [&] {
            st = http(httpPort, "GET", "/api/status");
            return st.body.find("\"state\":\"connected\"") != std::string::npos;
        },
        Ms(10000)))
        << st.body;
    for (const char *want : {"\"connected\":true", "\"broker\":\"127.0.0.1:", "\"connects\":1", "\"lastError\":\"\""})
        EXPECT_NE(st.body.find(want), std::string::npos) << want << "\n" << st.body;
    Reply m = http(httpPort, "GET", "/metrics");
    // The state is given as one series for each state, with 1 on the current one and 0 on the
    // others, so "connected" and "waiting" are checked together.
    for (const char *want :
         {"\nmbgateway_mqtt_connected 1\n", "\nmbgateway_mqtt_state{state=\"connected\"} 1\n",
          "\nmbgateway_mqtt_state{state=\"waiting\"} 0\n", "\nmbgateway_mqtt_connects_total 1\n",
          "\nmbgateway_mqtt_messages_out_total ", "\nmbgateway_mqtt_last_error_info{error=\"\"} 0\n"})
        EXPECT_NE(m.body.find(want), std::string::npos) << want << "\n" << m.body;

    // Stopping the broker under a connected client is what produces both the lost connection and
    // the error text awaited next.
    broker.stop(SIGTERM, Ms(3000));
    ASSERT_TRUE(eventually(
        [&] {
            st = http(httpPort, "GET", "/api/status");
            return st.body.find("\"connected\":false") != std::string::npos &&
                   st.body.find("\"lastError\":\"\"") == std::string::npos;
        },
        Ms(10000)))
        << st.body;
    m = http(httpPort, "GET", "/metrics");
    EXPECT_NE(m.body.find("\nmbgateway_mqtt_connected 0\n"), std::string::npos) << m.body;
    // At least one character is required inside the quotes. The dot does not match a line break,
    // so label and value have to be on the same line, while escaped quotes inside the error text
    // are still allowed.
    EXPECT_TRUE(std::regex_search(m.body, std::regex("\nmbgateway_mqtt_last_error_info\\{error=\"[^\"]+.*\"\\} 1\n")))
        << m.body;
    dir.write("metrics.txt", m.body);
    std::string out;
    EXPECT_EQ(run({"sh", "-c", "promtool check metrics < " + dir.file("metrics.txt")}, out), 0) << out;
}

TEST_F(Http, MetricsPassPromtool) {
    startHttp(database(false) + twoPorts() + tcp() + httpSection());
    // A Modbus TCP request first, so that the metrics are taken after the listener has done some
    // work.
    mbpollTcp({"-t", "4", "-r", "1", "-c", "2"});
    Reply r = http(httpPort, "GET", "/metrics");
    ASSERT_EQ(r.status, 200);
    // Only the presence of the series is checked, since the counters move on their own. A space
    // after a name keeps a longer name with the same beginning from matching.
    for (const char *want :
         {"mbgateway_port_requests_total{port=\"1\"}", "mbgateway_port_commands_sent_total{port=\"2\"}",
          "mbgateway_port_timeouts{port=\"2\"}", "mbgateway_tcp_clients ", "mbgateway_tcp_transactions_total ",
          "mbgateway_loop_wakeups_total ", "process_resident_memory_bytes "})
        EXPECT_NE(r.body.find(want), std::string::npos) << want << "\n" << r.body;
    dir.write("metrics.txt", r.body);
    std::string out;
    EXPECT_EQ(run({"sh", "-c", "promtool check metrics < " + dir.file("metrics.txt")}, out), 0) << out << r.body;
}

// Many clients at once and one that sends its request a byte at a time:
// neither holds up the loop, so Modbus TCP keeps being answered.
TEST_F(Http, ManyClientsAndASlowOneDoNotHoldTheLoop) {
    // All from one address: the per-address bound is raised above them.
    startHttp(database(false) + tcp() + httpSection("Clients Per Address : 128\n"));
    // This client is connected before the crowd and stays half done throughout, so all that
    // follows happens with an unfinished request open.
    int slow = connectLocal(httpPort);
    ASSERT_GE(slow, 0);
    const std::string slowRq = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    sendAll(slow, slowRq.data(), 5);

    // All hundred connections are open before the first request goes out, and all requests are out
    // before the first answer is read. With the slow client that makes 101 from one address, below
    // the 128 set above.
    std::vector<int> fds;
    for (int i = 0; i < 100; ++i) {
        int fd = connectLocal(httpPort);
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    const std::string rq = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (int fd : fds) sendAll(fd, rq.data(), rq.size());
    int answered = 0;
    for (int fd : fds) {
        // The comparison adds 1 for a 200 and 0 otherwise. A connection that was dropped parses to
        // -1 and shows up as a missing answer in the total.
        answered += parseReply(readToClose(fd, Ms(5000))).status == 200;
        close(fd);
    }
    EXPECT_EQ(answered, 100);

    int modbus = connectLocal(tcpPort);
    ASSERT_GE(modbus, 0);
    // Five bytes were sent before, so the rest starts at index 5. A Modbus exchange has to succeed
    // before each further byte, which interleaves the two for the whole length of the request; the
    // index also serves as a changing transaction number.
    for (size_t i = 5; i < slowRq.size(); ++i) {
        EXPECT_TRUE(served(modbus, static_cast<uint16_t>(i))) << "Modbus TCP stalled while the slow client sends";
        sendAll(slow, slowRq.data() + i, 1);
    }
    // The last byte completed the head, so the slow client gets a normal answer in the end:
    // slowness alone does not cost it the connection.
    EXPECT_EQ(parseReply(readToClose(slow, Ms(5000))).status, 200);
    close(slow);
    close(modbus);
}

TEST_F(Http, AllowListRefusesOthers) {
    // The list covers one private network and not loopback, from where the test connects. The
    // server itself is up, since startHttp has found its port in the log.
    startHttp(database(false) + httpSection("Allow : 10.0.0.0/8\n"));
    EXPECT_EQ(http(httpPort, "GET", "/api/status").status, -1) << "a refused address gets no answer";
}

}  // namespace
