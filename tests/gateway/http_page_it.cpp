// The operator's page and what feeds it: in Debian's chromium against a
// pymodbus slave that is stopped halfway, the history and events API with
// a raw client, and HTTPS with openssl's certificates and curl.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "proc.hpp"

using namespace gwt;

namespace {

// Written to the token file by httpSection and also handed to the browser script and to curl, so
// all of them have to use this one constant.
constexpr const char *kToken = "page-token-0123456789abcdef";
// Used both in the port's configuration and in the time the browser test allows for noticing a
// stopped slave. Changing them here keeps the two in step.
constexpr int kTimeoutMs = 300, kRetries = 1;

// The gateway is master on one end of a null modem and a separate slave process answers on the
// other. A test that uses masterPort has to call nullModem and rtuSlave first, then startHttp, so
// that device and slave exist at the first poll.
class HttpPage : public Gateway {
protected:
    // Members, so that the line and the slave live as long as the test and the slave can be
    // stopped halfway, by its process ID or directly.
    Child socat, slave;
    int httpPort = 0;

    // The token file is written and closed to others before the section naming it is returned,
    // because the gateway checks its mode at the start. Extra lines stay inside this section.
    std::string httpSection(const std::string &extra = "") {
        dir.write("token", std::string(kToken) + "\n");
        chmod(dir.file("token").c_str(), 0600);
        return "[HTTP SERVER]\nEnabled : Y\nPort : 0\nToken File : " + dir.file("token") + "\n" + extra;
    }

    // Port 1 polls slave 1's registers 0..3 into 100..103 every tick;
    // register 200 is named, and so recorded.
    std::string masterPort() {
        // A name line reads register, name, unit: register 100 becomes "Inlet pressure" in "bar".
        // Naming also starts the recording, so 101 to 103 are polled into the database but have no
        // history. The text ends inside [REGISTER NAMES], so anything appended needs a section
        // header first.
        return "[MODBUS PORT 1]\nEnabled : Y\nType : M\nBaud Rate : 192\nResponse Timeout : " +
               std::to_string(kTimeoutMs) + "\nRetry Count : " + std::to_string(kRetries) +
               "\nDevice : " + dir.file("a") +
               "\n[MODBUS PORT 1 COMMANDS]\nSTART\n1, 100, 1, 4, 0, 1, 3, 0\nEND\n"
               "[GATEWAY]\nTick Period : 50\n"
               "[REGISTER NAMES]\n100 : Inlet pressure, bar\n200 : Ramp, %\n";
    }

    void startHttp(const std::string &cfg) {
        start(cfg);
        std::smatch m;
        // The section asks for port 0, so the log is the one place where the actual port can be
        // learned.
        ASSERT_TRUE(std::regex_search(gw.output(), m, std::regex(R"(HTTP on [0-9.]+:(\d+))"))) << gw.output();
        httpPort = std::stoi(m[1]);
    }

    // Returns what curl printed and puts its exit code into rc. With -sS the progress display is
    // off but errors still appear in that text, and the time limit keeps a silent server from
    // hanging the test.
    std::string curl(const std::vector<std::string> &args, int &rc) {
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "5"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        rc = run(argv, out);
        return out;
    }
    // The exit code is dropped. curl reports success for a 400 or 404 as well and prints its body,
    // which lets the callers look for error messages in the same way as for data.
    std::string get(const std::string &path) {
        int rc = 0;
        return curl({"http://127.0.0.1:" + std::to_string(httpPort) + path}, rc);
    }
};

TEST_F(HttpPage, OverviewNamesAStoppedSlaveAndTrendsARamp) {
    const std::string browserDir = MBS_SOURCE_DIR "/tests/gateway/browser";
    struct stat st;
    // A missing browser package is a failure with a hint, not a skip, so the page cannot go
    // untested unnoticed.
    ASSERT_EQ(stat((browserDir + "/node_modules/puppeteer-core").c_str(), &st), 0)
        << "puppeteer-core is missing: run scripts/deps";
    nullModem(socat);
    rtuSlave(slave);
    startHttp(database(false) + masterPort() + tcp() + httpSection());
    const std::string out = MBS_BINARY_DIR "/test-artifacts";
    // The result is ignored because the directory may be there from an earlier run. If it could
    // not be created, the screenshots are missing and the checks at the end say so.
    mkdir(out.c_str(), 0755);
    // All attempts' timeouts, a poll of the command, the page's round of
    // requests and its second, and some slack for a busy machine.
    const int budgetMs = (kRetries + 1) * kTimeoutMs + 100 + 1500 + 800;
    std::string log;
    // The script gets the slave's process ID so that it can stop the slave while the page is open.
    // The last argument is the time the page has to show it: 2 attempts of 300 ms make 600, and
    // with 100, 1500 and 800 that is 3000 ms. The 90 seconds bound the whole browser run.
    int rc = run({"node", browserDir + "/page_test.js", "http://127.0.0.1:" + std::to_string(httpPort) + "/", out,
                  std::to_string(slave.pid()), std::to_string(tcpPort), kToken, std::to_string(budgetMs)},
                 log, Ms(90000));
    EXPECT_EQ(rc, 0) << log;
    // The check of rc above is not fatal, so the log is written after a failed run too, when it is
    // needed most. Failing to open the file does not fail the test.
    FILE *f =
        std::fopen((out + "/page_test.log").c_str(), "w");  // beside the screenshots: what was checked, in what time
    if (f) {
        std::fputs(log.c_str(), f);
        std::fclose(f);
    }
    EXPECT_EQ(stat((out + "/page-360.png").c_str(), &st), 0);
    EXPECT_EQ(stat((out + "/page-1280.png").c_str(), &st), 0);
}

// What the page reads besides the status, asked the way a script would.
TEST_F(HttpPage, HistoryEventsAndNamesAnswerWhatTheyHold) {
    nullModem(socat);
    rtuSlave(slave);
    startHttp(database(false) + masterPort() + httpSection());
    // The slave's register 0 holds 1000: sampled once it has answered.
    ASSERT_TRUE(
        eventually([&] { return get("/api/history?register=100").find(",1000]") != std::string::npos; }, Ms(5000)));
    // A path and a piece of the answer expected for it. Error answers are listed along with good
    // ones, since get returns both alike.
    struct Case {
        std::string path, expect;
    };
    // Register 101 is polled yet has no name, hence no history. Only slave 1 appears in the port's
    // commands, so slave 2 is refused, and a port without a slave is incomplete. A "since" ahead
    // of all samples is valid and gives an empty list, whereas the largest signed 64-bit number is
    // refused as out of range.
    const Case cases[] = {
        {"/api/history", R"("seconds":3600)"},
        {"/api/history", R"({"kind":"register","register":100,"name":"Inlet pressure","unit":"bar"})"},
        {"/api/history", R"({"kind":"slave","port":1,"slave":1,"name":"port 1 slave 1 answer time","unit":"ms"})"},
        {"/api/history?register=100", R"("samples":[[)"},
        {"/api/history?register=100&since=4102444800", R"("samples":[]})"},
        {"/api/history?register=101", "has no history"},
        {"/api/history?register=abc", "register must be a register number"},
        {"/api/history?point=nothing", "no MQTT point"},
        {"/api/history?port=1&slave=1", R"("unit":"ms","step":1,"samples":[[)"},
        {"/api/history?port=1&slave=2", "no master port's commands address that slave"},
        {"/api/history?port=1", "needs port"},
        {"/api/history?register=100&since=-1", "since must be"},
        {"/api/history?register=100&since=9223372036854775807", "since must be"},
        {"/api/events", R"("text":"HTTP on 127.0.0.1:)"},
        {"/api/events?after=999999", R"("events":[])"},
        {"/api/events?after=x", "after must be"},
        {"/api/names", R"({"name":"Ramp","register":200,"source":"names","type":"u16","unit":"%","words":1})"},
    };
    // The second get runs only when a check fails, so the text printed then comes from a fresh
    // request and may be newer than the one that was judged.
    for (const Case &c : cases)
        EXPECT_NE(get(c.path).find(c.expect), std::string::npos) << c.path << ": " << get(c.path);

    // By now the slave has answered at least once, as the wait for the sample 1000 showed, and it
    // has not been stopped, so the errors per minute must be 0.
    const std::string status = get("/api/status");
    EXPECT_TRUE(std::regex_search(status, std::regex(R"("answering":true,"answersPerMin":\d+,"errorsPerMin":0)")))
        << status;
    EXPECT_TRUE(std::regex_search(status, std::regex(R"("p50Ms":[0-9.]+,"p99Ms":[0-9.]+)"))) << status;
    const std::string metrics = get("/metrics");
    EXPECT_EQ(metrics.find("16 bits"), std::string::npos);
    // The pattern wants a first digit other than 0, so a counter that never moved fails.
    EXPECT_TRUE(std::regex_search(metrics, std::regex(R"(mbgateway_port_commands_sent_total\{port="1"\} [1-9]\d*\n)")))
        << metrics;
    EXPECT_NE(metrics.find("mbgateway_slave_answering{port=\"1\",slave=\"1\"} 1\n"), std::string::npos) << metrics;
    // A value that begins with 0.0 is below 0.1, so this also bounds the 99th percentile of the
    // answer time to less than 100 ms.
    EXPECT_TRUE(
        std::regex_search(metrics, std::regex(R"(mbgateway_slave_answer_p99_seconds\{port="1",slave="1"\} 0\.0)")))
        << metrics;
    dir.write("metrics.txt", metrics);
    std::string lint;
    EXPECT_EQ(run({"sh", "-c", "promtool check metrics < " + dir.file("metrics.txt")}, lint), 0) << lint;

    // The slave goes: not answering, an error a poll, the last in words.
    slave.stop(SIGTERM, Ms(5000));
    // With one retry an unanswered command takes two timeouts, 600 ms, which leaves room for
    // several failed polls within the 5 seconds. The status that first says "not answering" is
    // kept for the checks on errors that follow.
    std::string after;
    ASSERT_TRUE(eventually(
        [&] {
            after = get("/api/status");
            return after.find(R"("answering":false)") != std::string::npos;
        },
        Ms(5000)))
        << after;
    EXPECT_TRUE(std::regex_search(after, std::regex(R"("errorsPerMin":[1-9]\d*)"))) << after;
    EXPECT_NE(after.find(R"("lastError":{"code":)"), std::string::npos) << after;
}

// Names are taken live; the trends' series stay those of the start, and the
// reload says so.
TEST_F(HttpPage, AReloadTakesNamesAndSaysTheTrendsWait) {
    // The names section comes last on purpose: the line appended for the reload then falls into it
    // without a new header.
    const std::string before = database(false) + httpSection() + "[REGISTER NAMES]\n10 : Level, m\n";
    startHttp(before);
    // Rewrites the configuration in place, so the reload finds the old text with one more name.
    dir.write("gateway.cfg", before + "11 : Flow, l/s\n");
    int rc = 0;
    // Sent through curl directly because get can neither POST nor carry the token.
    const std::string body = curl({"-X", "POST", "-H", std::string("Authorization: Bearer ") + kToken,
                                   "http://127.0.0.1:" + std::to_string(httpPort) + "/api/reload"},
                                  rc);
    EXPECT_NE(body.find("[REGISTER NAMES] names taken"), std::string::npos) << body;
    EXPECT_NE(body.find("the trends keep the registers and points recorded since the start"), std::string::npos)
        << body;
    EXPECT_NE(get("/api/names").find("\"Flow\""), std::string::npos);
    // Register 11 is listed by name but was not there at the start, so it has no series; register
    // 10 was, and keeps its own through the reload.
    EXPECT_NE(get("/api/history?register=11").find("has no history"), std::string::npos);
    EXPECT_NE(get("/api/history?register=10").find("\"samples\""), std::string::npos);
}

// A device name from the file that is not UTF-8 is shown, not fatal: the
// status used to end the gateway (an exception out of the JSON writer).
TEST_F(HttpPage, TextThatIsNotUtf8IsAnsweredNotFatal) {
    // The two stray bytes in the device name are not valid in UTF-8, and neither is the single
    // byte in the unit. The literal is split before the C because a hex escape would otherwise
    // take it in as another digit.
    startHttp(database(false) + "[MODBUS PORT 1]\nEnabled : Y\nType : S\nDevice : " + dir.file("tty\xff\xfe") + "\n" +
              httpSection() +
              "[REGISTER NAMES]\n10 : Temp, \xb0"
              "C\n");
    const std::string status = get("/api/status");
    // Each invalid byte is replaced by U+FFFD, which is EF BF BD in UTF-8. Two bad bytes therefore
    // give two replacements, and the readable part of the name is kept.
    EXPECT_NE(status.find("tty\xEF\xBF\xBD\xEF\xBF\xBD"), std::string::npos) << status;
    // A Latin-1 unit in the trends' list, written as the other answers write it.
    const std::string history = get("/api/history");
    // Raw literals do not interpret escapes, so the replacement character stands in an ordinary
    // literal between two raw ones.
    EXPECT_NE(history.find(R"("unit":")"
                           "\xEF\xBF\xBD"
                           R"(C")"),
              std::string::npos)
        << history;
    EXPECT_NE(get("/api/events").find("\"events\""), std::string::npos);
    EXPECT_TRUE(gw.running());
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(kill(gw.pid(), 0), 0) << gw.output();
}

// A browser opens spare connections that never carry a request: cut at
// Request Timeout like a slow client, but not told as one.
TEST_F(HttpPage, SpareConnectionsAreCutWithoutANotice) {
    startHttp(database(false) + httpSection("Request Timeout : 1\n"));
    // Both connect at about the same time, and just one of them goes on to send something. That is
    // the single difference between the case that is logged and the one that is not.
    const int spare = connectLocal(httpPort), slow = connectLocal(httpPort);
    ASSERT_GE(spare, 0);
    ASSERT_GE(slow, 0);
    const std::string line = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";  // no end of the head
    sendAll(slow, line.data(), line.size());
    ASSERT_TRUE(gw.waitFor("cut: no request and answer within 1 s", Ms(4000))) << gw.output();
    // This text is not expected, so the call serves as a pause of half a second in which a second
    // notice could still turn up. Its result is ignored.
    gw.waitFor("never", Ms(500));
    // Counts the occurrences by searching again from one past the last hit. A plain search would
    // not tell one notice from two.
    size_t told = 0;
    for (size_t at = gw.output().find("cut: no request"); at != std::string::npos;
         at = gw.output().find("cut: no request", at + 1))
        ++told;
    EXPECT_EQ(told, 1u) << "only the slow client is told\n" << gw.output();
    char byte;
    // Zero from recv is an orderly close by the server. It also shows that nothing was sent on
    // this connection first, since an error answer would have been read here instead.
    EXPECT_EQ(recv(spare, &byte, 1, 0), 0) << "the spare is closed all the same";
    close(spare);
    close(slow);
}

// --demo serves the page on 127.0.0.1 with the counter's and the ramp's
// trends; with 8080 taken (here, by the test) on a free port it prints.
TEST_F(HttpPage, TheDemoServesThePageOnAFreePort) {
    // Keeps port 8080 occupied until the end of the test. If the bind fails because another
    // program has the port, the demo meets the same situation, so that is recorded in mine for the
    // message and not treated as a failure.
    const int held = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool mine = bind(held, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(held, 1) == 0;
    // Started directly, since the demo takes no configuration file and announces its page in a
    // line of its own that startHttp does not look for. Port 0 for Modbus TCP avoids a clash
    // there.
    ASSERT_TRUE(gw.start({kGateway, "--demo", "--tcp-port", "0"}));
    ASSERT_TRUE(gw.waitFor("mbgateway: running", Ms(10000))) << gw.output();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(gw.output(), m, std::regex(R"(the demo's page: http://127\.0\.0\.1:(\d+)/)")))
        << gw.output();
    httpPort = std::stoi(m[1]);
    EXPECT_NE(httpPort, 8080) << "8080 was taken" << (mine ? " by the test" : " by another program");
    // The list of series names the demo's registers; the samples are asked for separately below.
    const std::string list = get("/api/history");
    EXPECT_NE(list.find(R"("register":0,"name":"Counter")"), std::string::npos) << list;
    EXPECT_NE(list.find(R"("register":4,"name":"Ramp","unit":"%")"), std::string::npos) << list;
    // Samples are arrays inside an array, so "],[" occurs only between two of them. One sample
    // alone would not match, and the loop waits for the second.
    EXPECT_TRUE(eventually([&] { return get("/api/history?register=0").find("],[") != std::string::npos; }, Ms(5000)))
        << "two samples of the counter";
    EXPECT_NE(get("/").find("<canvas"), std::string::npos);
    close(held);
}

// Needs no running gateway: --check reads the file, reports and exits, so a temporary directory is
// enough.
TEST(RegisterNames, BadLinesAreRefusedByCheck) {
    TempDir dir;
    dir.write("gw.cfg",
              "[MODBUS DATABASE]\nRegisters : 100\nShared Memory : N\n[REGISTER NAMES]\n"
              "1 : Good one, V, float\n"
              "x : not a number\n"
              "2 : \n"
              "3 : Flow, l/min, double\n"
              "1 : Twice\n"
              "99 : Past the end, , u32\n");
    std::string out;
    EXPECT_EQ(run({kGateway, "--check", dir.file("gw.cfg")}, out), 1) << out;
    // All five complaints have to come from the one run, so the check may not stop at the first
    // bad line.
    for (const char *want : {"line 6: \"x : not a number\" is not REGISTER : NAME", "line 7: a name of 1 to 64",
                             "line 8: the type \"double\" is none of", "line 9: register 1 is named twice",
                             "line 10: register 99 is outside the database"})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    EXPECT_EQ(out.find("line 5:"), std::string::npos) << out;
}

// Adds a certificate to the page's fixture. makeCertificate has to run before the gateway does,
// because tlsKeys only returns the settings that name the files and creates nothing.
class HttpTls : public HttpPage {
protected:
    // A self-signed certificate for 127.0.0.1 and its key, the key's mode as given.
    void makeCertificate(mode_t keyMode) {
        std::string log;
        // curl compares the address in the URL with the certificate's subjectAltName, so the IP
        // entry is needed for the connection to verify. Being self-signed, the certificate can be
        // given to curl as its own CA. The key has no passphrase, so none has to be supplied at
        // the start.
        ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                       dir.file("key.pem"), "-out", dir.file("cert.pem")},
                      log),
                  0)
            << log;
        chmod(dir.file("key.pem").c_str(), keyMode);
    }
    // Meant to be passed to httpSection as extra text, which places both lines within [HTTP
    // SERVER].
    std::string tlsKeys() {
        return "TLS Cert File : " + dir.file("cert.pem") + "\nTLS Key File : " + dir.file("key.pem") + "\n";
    }
};

TEST_F(HttpTls, ServesHttpsOnlyWithTheCertificate) {
    makeCertificate(0600);
    startHttp(database(false) + httpSection(tlsKeys()));
    EXPECT_NE(gw.output().find("(HTTPS)"), std::string::npos) << gw.output();
    const std::string base = "https://127.0.0.1:" + std::to_string(httpPort);
    int rc = 0;
    // The test's certificate is the only one curl is told to trust, so an exit code of 0 means
    // that the handshake verified and the request went through.
    std::string body = curl({"--cacert", dir.file("cert.pem"), base + "/api/status"}, rc);
    EXPECT_EQ(rc, 0) << body;
    EXPECT_NE(body.find("\"ports\""), std::string::npos) << body;
    // A write over HTTPS needs the same token as one over plain HTTP.
    body = curl({"--cacert", dir.file("cert.pem"), "-X", "PUT", "-H", std::string("Authorization: Bearer ") + kToken,
                 "--data", "[7]", base + "/api/registers/5"},
                rc);
    EXPECT_NE(body.find("\"count\":1"), std::string::npos) << body;
    // Without the certificate the client refuses the server; plain HTTP gets no page.
    curl({base + "/api/status"}, rc);
    // Nothing vouches for a self-signed certificate unless it is named with --cacert, so curl
    // gives up before it sends the request.
    EXPECT_NE(rc, 0);
    // The same port spoken to without TLS: it may not fall back to serving the page in the clear,
    // and the log has to name the likely cause.
    body = curl({"http://127.0.0.1:" + std::to_string(httpPort) + "/api/status"}, rc);
    EXPECT_EQ(body.find("\"ports\""), std::string::npos) << body;
    EXPECT_TRUE(gw.waitFor("HTTPS: a client's TLS handshake failed (plain HTTP sent to the HTTPS port", Ms(3000)))
        << gw.output();
}

TEST_F(HttpTls, KeysOthersCanReadAndHalfSettingsAreRefused) {
    // The mode applies to key.pem alone, even in cases whose settings name another key file.
    struct Case {
        const char *what;
        mode_t keyMode;
        std::string keys;
        const char *expect;
    };
    makeCertificate(0600);
    std::string log;
    // A sound key of the same kind as the certificate's, so the one thing wrong with it is that it
    // does not belong to the certificate.
    ASSERT_EQ(run({"openssl", "genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out",
                   dir.file("other.pem")},
                  log),
              0)
        << log;
    chmod(dir.file("other.pem").c_str(), 0600);
    // Every file used as a key here exists, so the refusals come from its mode or contents. The
    // token file serves as the key that is not PEM: httpSection writes it with mode 0600, which
    // gets it past the check of the mode. The missing file is on the certificate's side.
    const Case cases[] = {
        {"key the group may change", 0660, tlsKeys(), "lets others read or change it"},
        {"key readable by all", 0644, tlsKeys(), "lets others read or change it"},
        {"no key", 0600, "TLS Cert File : " + dir.file("cert.pem") + "\n", "HTTPS needs both"},
        {"a key that is not PEM", 0600,
         "TLS Cert File : " + dir.file("cert.pem") + "\nTLS Key File : " + dir.file("token") + "\n", "not a PEM file"},
        {"a missing certificate", 0600,
         "TLS Cert File : " + dir.file("none.pem") + "\nTLS Key File : " + dir.file("key.pem") + "\n", "No such file"},
        {"a key that is not the certificate's", 0600,
         "TLS Cert File : " + dir.file("cert.pem") + "\nTLS Key File : " + dir.file("other.pem") + "\n",
         "is not the key of \"TLS Cert File\""},
    };
    for (const Case &c : cases) {
        // Set anew for each case, since the case before may have left the key open to others.
        chmod(dir.file("key.pem").c_str(), c.keyMode);
        dir.write("gateway.cfg", database(false) + httpSection(c.keys));
        std::string out;
        EXPECT_EQ(run({kGateway, "--check", dir.file("gateway.cfg")}, out), 1) << c.what << "\n" << out;
        EXPECT_NE(out.find(c.expect), std::string::npos) << c.what << "\n" << out;
        // The real start has to refuse as well, for the same stated reason. The time limit keeps a
        // gateway that wrongly accepts the file from running on.
        EXPECT_NE(run({kGateway, dir.file("gateway.cfg")}, out, Ms(5000)), 0) << c.what << "\n" << out;
        EXPECT_NE(out.find(c.expect), std::string::npos) << c.what << "\n" << out;
    }
}

}  // namespace
