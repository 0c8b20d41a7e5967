// The TLS listener against real TLS peers: pymodbus's TLS client and
// openssl s_client, with certificates made by openssl here (the README's
// commands as written, then the odd ones: no role, malformed roles, expired,
// another CA's), raw sockets for handshakes that never finish.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "proc.hpp"
#include "rtubytes.hpp"

using namespace gwt;

namespace {

// A client certificate NAME.crt with the extension lines ext, signed by
// the CA named ca; validity from days ago to days from now by -days, or
// the given dates through `openssl ca` when from is set.
const char *kClientCmd =
    "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -subj \"/CN=$N\" -keyout $N.key "
    "-out $N.csr && openssl x509 -req -in $N.csr -CA $CA.crt -CAkey $CA.key -CAcreateserial -days 30 "
    "-extfile $N.ext -out $N.crt";

struct Certs {
    TempDir dir;
    std::string error;

    bool shell(const std::string &script) {
        std::string out;
        if (run({"bash", "-ec", "cd " + dir.path() + " && " + script}, out, Ms(30000)) == 0) return true;
        error = script + "\n" + out;
        return false;
    }
    bool client(const std::string &name, const std::string &ext, const std::string &ca = "ca") {
        dir.write(name + ".ext", ext);
        return shell("N='" + name + "' CA=" + ca + "; " + kClientCmd);
    }
    std::string file(const std::string &n) const { return dir.file(n); }

    bool make() {
        const std::string readme = readmeCommands();
        if (readme.empty()) return error = "no certificate commands in the README", false;
        const std::string role = "1.3.6.1.4.1.50316.802.1 = ";
        return shell(readme) && client("norole", "extendedKeyUsage = clientAuth\n") &&
               client("int", role + "ASN1:INTEGER:5\n") &&
               client("long", role + "ASN1:UTF8String:" + std::string(129, 'x') + "\n") &&
               client("badutf8", role + "DER:0C02FFFE\n") && client("trailing", role + "DER:0C0141FF\n") &&
               client("empty", role + "DER:0C00\n") && client("control", role + "DER:0C03411B42\n") &&
               // "Operator" in two BER forms DER forbids: a long-form length, a constructed string.
               client("longlength", role + "DER:0C81084F70657261746F72\n") &&
               client("constructed", role + "DER:2C0C0C044F7065720C0461746F72\n") &&
               shell(
                   "openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -days 30 "
                   "-subj '/CN=Other CA' -keyout other.key -out other.crt") &&
               client("foreign", role + "ASN1:UTF8String:Operator\n", "other") && expired() &&
               shell("openssl pkey -in server.key -aes256 -passout pass:secret -out encrypted.key");
    }
    // Valid once, over now: `openssl ca` sets both dates.
    bool expired() {
        dir.write("ca.cnf",
                  "[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nnew_certs_dir = .\ncertificate = ca.crt\n"
                  "private_key = ca.key\nrand_serial = yes\ndefault_md = sha256\npolicy = p\n"
                  "copy_extensions = copy\n[p]\ncommonName = supplied\n");
        return shell(
            "touch index.txt && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc "
            "-subj /CN=expired -keyout expired.key -out expired.csr && openssl ca -batch -config ca.cnf "
            "-in expired.csr -out expired.crt -startdate 20200101000000Z -enddate 20200201000000Z -notext");
    }
};

class TlsListener : public Gateway {
protected:
    static void SetUpTestSuite() {
        certs_ = std::make_unique<Certs>();
        if (!certs_->make()) certsError_ = certs_->error;
    }
    static void TearDownTestSuite() { certs_.reset(); }
    void SetUp() override { ASSERT_TRUE(certsError_.empty()) << certsError_; }

    static std::string cert(const std::string &n) { return certs_->file(n); }

    static std::string tlsSection(const std::string &extra = "") {
        return "[MODBUS TLS SERVER]\nPort : 0\nCertificate File : " + cert("server.crt") +
               "\nKey File : " + cert("server.key") + "\nCA File : " + cert("ca.crt") +
               "\nHandshake Timeout : 2\nMaximum Clients : 8\n" + extra;
    }
    static std::string access() { return "[MODBUS ACCESS]\nRole : Operator write hr 100-199\nRole : Viewer read\n"; }
    void startTls(const std::string &cfg) {
        ASSERT_NO_FATAL_FAILURE(start(cfg));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(gw.output(), m, std::regex(R"(Modbus TLS on [0-9.]+:(\d+))"))) << gw.output();
        tlsPort = std::stoi(m[1]);
    }
    // One pymodbus request with the client certificate NAME.crt: its line.
    std::string request(const std::string &name, const std::string &op, int addr, int value = 0) {
        return tlsClientRequest(tlsPort, cert(name + ".crt"), cert(name + ".key"), op, addr, value);
    }
    // Whether the gateway logged needle after offset (within the time).
    bool logged(const std::string &needle, size_t offset = 0, Ms timeout = Ms(5000)) {
        return eventually(
            [&] {
                gw.drain();
                return gw.output().find(needle, offset) != std::string::npos;
            },
            timeout);
    }
    // A client refused in the handshake: under TLS 1.3 its connect
    // succeeds and the refusal arrives with its first read.
    static bool unanswered(const std::string &result) {
        return result == "no answer" || result.rfind("no connection", 0) == 0;
    }
    long plainRead(int reg) {
        auto v = readTcp(reg, 1, "4");
        return v.count(reg) ? v[reg] : -1;
    }

    int tlsPort = 0;
    static std::unique_ptr<Certs> certs_;
    static std::string certsError_;
};

std::unique_ptr<Certs> TlsListener::certs_;
std::string TlsListener::certsError_;

// Each role reaches what its rules give and nothing else: a refused request
// is answered with exception 1 and writes nothing (read back through the
// plain listener, which has no network rules).
TEST_F(TlsListener, RolesDecideWhatAClientMayDo) {
    ASSERT_NO_FATAL_FAILURE(startTls(database(false) + tcp() + tlsSection() + access()));
    struct Case {
        const char *cert, *op;
        int addr, value;
        const char *expect;
    };
    const Case cases[] = {
        {"Operator", "write", 150, 7, "ok"},         {"Operator", "read", 150, 0, "ok 7"},
        {"Operator", "write", 10, 9, "exception 1"}, {"Operator", "read", 10, 0, "exception 1"},
        {"Viewer", "read", 10, 0, "ok 0"},           {"Viewer", "read", 150, 0, "ok 7"},
        {"Viewer", "write", 150, 9, "exception 1"},  {"norole", "read", 150, 0, "exception 1"},
        {"norole", "write", 150, 9, "exception 1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(request(c.cert, c.op, c.addr, c.value), c.expect) << c.cert << " " << c.op << " " << c.addr;
    EXPECT_EQ(plainRead(10), 0);
    EXPECT_EQ(plainRead(150), 7);
    EXPECT_TRUE(logged("(/CN=Operator client) connected with role \"Operator\"")) << gw.output();
    EXPECT_TRUE(
        logged("(/CN=norole) connected without a role: no role: the certificate carries no role extension "
               "(1.3.6.1.4.1.50316.802.1), so it has the rights of Default Role (it may read and write "
               "nothing: every request is refused)"))
        << gw.output();
    EXPECT_TRUE(logged("(/CN=Viewer client) connected with role \"Viewer\"\n")) << gw.output();
}

// A role extension that is not one DER UTF8String of 1 to 128 bytes
// without control characters, read within its own length, is no role:
// logged, and the client gets nothing.
TEST_F(TlsListener, MalformedRoleIsNoRole) {
    ASSERT_NO_FATAL_FAILURE(startTls(database(false) + tcp() + tlsSection() + access()));
    for (const char *name : {"int", "long", "badutf8", "trailing", "empty", "control", "longlength", "constructed"}) {
        EXPECT_EQ(request(name, "read", 150), "exception 1") << name;
        EXPECT_TRUE(logged("(/CN=" + std::string(name) + ") connected without a role: malformed role")) << gw.output();
    }
}

// Certificates the CA did not issue or that are no longer valid, no
// certificate at all, plain Modbus TCP on the TLS port, a client that
// refuses the gateway's certificate and TLS versions below 1.2 end in the
// handshake, logged with the client's address and the reason in words an
// operator acts on (OpenSSL's own short reason after them).
TEST_F(TlsListener, HandshakeRefused) {
    ASSERT_NO_FATAL_FAILURE(startTls(database(false) + tcp() + tlsSection() + access()));
    const std::string port = std::to_string(tlsPort);
    const std::string sClient =
        "openssl s_client -connect 127.0.0.1:" + port + " -CAfile " + cert("ca.crt") + " -verify_return_error ";
    const std::string operatorCert = " -cert " + cert("Operator.crt") + " -key " + cert("Operator.key");
    // A Modbus TCP read of holding register 0, as a plain client sends it.
    const std::string plain = "python3 -c \"import socket,time; s=socket.create_connection(('127.0.0.1'," + port +
                              ")); s.sendall(bytes([0,1,0,0,0,6,1,3,0,0,0,1])); s.settimeout(3); s.recv(9)\"";
    struct Case {
        const char *name;
        std::string peer;  // a pymodbus certificate name, or a shell command
        const char *reason;
    };
    const Case cases[] = {
        {"AnotherCa", "foreign",
         "another CA: the client's certificate is not signed by the CA of CA File (unable to get local issuer "
         "certificate)"},
        {"Expired", "expired", "expired: the client's certificate is no longer valid (certificate has expired)"},
        {"NoCertificate", sClient + "-tls1_3",
         "no certificate: the client sent none, and every client needs one signed by the CA of CA File"},
        {"PlainModbus", plain, "plain Modbus TCP on the TLS port: the client sent a Modbus request without TLS"},
        {"ClientRefusesTheGateway",
         "openssl s_client -connect 127.0.0.1:" + port + " -verify_return_error -CAfile " + cert("other.crt") +
             operatorCert,
         "the client refused the gateway's certificate: it does not know the CA that signed it"},
        {"Tls11", sClient + "-tls1_1 -cipher DEFAULT@SECLEVEL=0" + operatorCert,
         "an old TLS version: the client offers TLS 1.1 or older; the gateway takes 1.2 and 1.3"},
        {"Tls10", sClient + "-tls1 -cipher DEFAULT@SECLEVEL=0" + operatorCert, "an old TLS version"},
    };
    for (const Case &c : cases) {
        gw.drain();
        const size_t from = gw.output().size();
        if (c.peer.find(' ') == std::string::npos) {
            EXPECT_TRUE(unanswered(request(c.peer, "read", 150))) << c.name;
        } else {
            std::string out;
            run({"bash", "-c", c.peer + " </dev/null"}, out, Ms(10000));
        }
        EXPECT_TRUE(logged("TLS client 127.0.0.1:", from) && logged(std::string(" refused: ") + c.reason, from))
            << c.name << "\n"
            << gw.output().substr(from);
        EXPECT_EQ(gw.output().find("error:", from), std::string::npos) << c.name << ": OpenSSL's error codes\n"
                                                                       << gw.output().substr(from);
    }
    // s_client itself verifies the gateway's certificate against the CA.
    std::string out;
    EXPECT_EQ(run({"bash", "-c", sClient + "-brief" + operatorCert + " </dev/null"}, out, Ms(10000)), 0) << out;
    EXPECT_NE(out.find("Verification: OK"), std::string::npos) << out;
}

// Requests arrive in records of any cut: several in one record, one in
// each, a byte in each; records the worker has read ahead of what poll
// reports must be answered all the same. Python's TLS layer sends them.
TEST_F(TlsListener, RequestsInAnyCutOfRecords) {
    ASSERT_NO_FATAL_FAILURE(startTls(database(false) + tcp() + tlsSection() + access()));
    const char *script =
        "import socket, ssl, sys\n"
        "port, cert, key, cut = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]\n"
        "c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\nc.check_hostname = False\nc.verify_mode = ssl.CERT_NONE\n"
        "c.load_cert_chain(cert, key)\n"
        "s = c.wrap_socket(socket.create_connection(('127.0.0.1', port)))\ns.settimeout(5)\n"
        "reqs = [bytes([0, t, 0, 0, 0, 6, 1, 3, 0, 150, 0, 1]) for t in range(1, 21)]\n"
        "if cut == 'together':\n    s.sendall(b''.join(reqs))\n"
        "elif cut == 'each':\n    [s.sendall(r) for r in reqs]\n"
        "else:\n    [s.sendall(bytes([b])) for r in reqs for b in r]\n"
        "got = b''\n"
        "while len(got) < 20 * 11:\n    got += s.recv(4096)\n"
        "print('answers', sum(got[k * 11 + 1] == k + 1 and got[k * 11 + 7] == 3 for k in range(20)))\n";
    for (const char *cut : {"together", "each", "bytes"}) {
        std::string out;
        run({"/usr/bin/python3", "-c", script, std::to_string(tlsPort), cert("Viewer.crt"), cert("Viewer.key"), cut},
            out, Ms(15000));
        EXPECT_NE(out.find("answers 20"), std::string::npos) << cut << ": " << out;
    }
}

// The first flight of a real client, from Python's TLS layer on memory.
std::string clientHello() {
    std::string hex;
    run({"/usr/bin/python3", "-c",
         "import ssl\n"
         "c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\nc.check_hostname = False\nc.verify_mode = ssl.CERT_NONE\n"
         "i, o = ssl.MemoryBIO(), ssl.MemoryBIO()\ns = c.wrap_bio(i, o)\n"
         "try:\n    s.do_handshake()\nexcept ssl.SSLWantReadError:\n    pass\nprint(o.read().hex())\n"},
        hex);
    std::string bytes;
    for (size_t k = 0; k + 1 < hex.size() && std::isxdigit(static_cast<unsigned char>(hex[k])); k += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
    return bytes;
}

// Garbage instead of a ClientHello ends at once; half a ClientHello, or a
// whole one and then silence, ends after Handshake Timeout (2 s); a good
// client is served meanwhile by the same one worker.
TEST_F(TlsListener, StalledHandshakesAreClosedWhileOthersAreServed) {
    ASSERT_NO_FATAL_FAILURE(startTls(database(false) + tcp() + tlsSection("Threads : 1\n") + access()));
    const std::string hello = clientHello();
    ASSERT_GT(hello.size(), 100u);
    const std::string sends[] = {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", hello.substr(0, hello.size() / 2), hello};
    int fds[3];
    const auto begun = Clock::now();
    for (int k = 0; k < 3; ++k) {
        fds[k] = connectLocal(tlsPort);
        ASSERT_GE(fds[k], 0);
        ASSERT_TRUE(sendAll(fds[k], sends[k].data(), sends[k].size()));
    }
    EXPECT_TRUE(closedByPeer(fds[0], Ms(1000))) << "garbage";
    EXPECT_EQ(request("Viewer", "read", 150), "ok 0");
    for (int k = 1; k < 3; ++k) EXPECT_TRUE(closedByPeer(fds[k], Ms(4000))) << k;
    EXPECT_LT(Clock::now() - begun, Ms(4000));
    for (int fd : fds) close(fd);
    EXPECT_TRUE(logged("refused: no handshake within 2 s")) << gw.output();
    EXPECT_TRUE(logged("refused: not TLS: the client sent a plain HTTP request")) << gw.output();  // the garbage
}

// A bad file stops the start and --check, naming the file and the reason
// and never showing key material.
TEST_F(TlsListener, BadFilesStopTheStart) {
    const std::string keyLine = [] {
        std::istringstream in(slurp(cert("server.key")));
        std::string l;
        std::getline(in, l);
        std::getline(in, l);  // the first line of the key itself
        return l;
    }();
    ASSERT_GT(keyLine.size(), 20u);
    struct Case {
        const char *name;
        std::string key, value, expect;
    };
    const Case cases[] = {
        {"Missing", "Certificate File", "/nonexistent/server.crt",
         "Certificate File /nonexistent/server.crt: No such file or directory"},
        {"KeyOfAnother", "Key File", cert("Operator.key"), "does not match Certificate File"},
        {"Encrypted", "Key File", cert("encrypted.key"), "not an unencrypted PEM private key"},
        {"NotAKey", "Key File", cert("ca.crt"), "not an unencrypted PEM private key"},
        {"CaNotACertificate", "CA File", cert("server.key"), "CA File " + cert("server.key") + ": "},
        {"Unset", "CA File", "", "\"CA File\" is not set"},
    };
    for (const Case &c : cases) {
        std::string section = tlsSection();
        section = std::regex_replace(section, std::regex(c.key + " : [^\n]*"), c.key + " : " + c.value);
        dir.write("bad.cfg", database(false) + tcp() + section);
        for (bool check : {false, true}) {
            std::string out;
            std::vector<std::string> argv = {kGateway, dir.file("bad.cfg")};
            if (check) argv.insert(argv.begin() + 1, "--check");
            EXPECT_NE(run(argv, out, Ms(10000)), 0) << c.name << (check ? " --check" : "") << "\n" << out;
            EXPECT_NE(out.find(c.expect), std::string::npos) << c.name << (check ? " --check" : "") << "\n" << out;
            EXPECT_EQ(out.find("PRIVATE KEY"), std::string::npos) << out;
            EXPECT_EQ(out.find(keyLine.substr(0, 20)), std::string::npos) << out;
        }
    }
}

// OpenSSL is mapped only when the TLS listener starts, and the plain
// listener can be turned off beside it.
TEST_F(TlsListener, OpenSslOnlyWithTheListener) {
    auto maps = [](const Child &c) { return slurp("/proc/" + std::to_string(c.pid()) + "/maps"); };
    Child plain;
    dir.write("plain.cfg", database(false) + tcp());
    ASSERT_TRUE(plain.start({kGateway, dir.file("plain.cfg")}));
    ASSERT_TRUE(plain.waitFor("mbgateway: running", Ms(10000))) << plain.output();
    EXPECT_EQ(maps(plain).find("libssl.so"), std::string::npos);
    EXPECT_EQ(maps(plain).find("libcrypto.so"), std::string::npos);
    plain.stop(SIGTERM, Ms(5000));
    ASSERT_NO_FATAL_FAILURE(startTls(database(false) + "[MODBUS TCP SERVER]\nEnabled : N\n" + tlsSection() + access()));
    EXPECT_NE(maps(gw).find("libssl.so"), std::string::npos);
    EXPECT_EQ(tcpPort, 0) << gw.output();
    EXPECT_EQ(gw.output().find("Modbus TCP on"), std::string::npos) << gw.output();
    EXPECT_EQ(request("Viewer", "read", 150), "ok 0");
}

// A reload reads the files again: a connection open before it keeps its
// context and rights, new ones meet the new CA.
TEST_F(TlsListener, ReloadSwapsCertificatesForNewConnections) {
    const std::string before = database(false) + tcp() + tlsSection() + access();
    ASSERT_NO_FATAL_FAILURE(startTls(before));
    Child holder;
    const std::string flag = dir.file("go");
    ASSERT_TRUE(holder.start({"/usr/bin/python3", kTlsClientPy, std::to_string(tlsPort), cert("Operator.crt"),
                              cert("Operator.key"), "hold", "150", flag}));
    ASSERT_TRUE(holder.waitFor("ok 0", Ms(10000))) << holder.output();
    dir.write("gateway.cfg", std::regex_replace(before, std::regex("ca\\.crt"), "other.crt"));
    gw.drain();
    const size_t from = gw.output().size();
    kill(gw.pid(), SIGHUP);
    ASSERT_TRUE(logged("[MODBUS TLS SERVER] certificates and allow-list read again", from)) << gw.output();
    dir.write("go", "");
    EXPECT_TRUE(holder.waitFor("ok 0\nok 0", Ms(10000))) << holder.output();
    EXPECT_EQ(request("foreign", "read", 150), "ok 0");
    EXPECT_TRUE(unanswered(request("Operator", "read", 150)));
}

// What the peer sends within timeout once it has begun, until it pauses:
// an answer whose length the test need not know.
std::vector<uint8_t> answerOn(int fd, Ms timeout = Ms(3000)) {
    std::vector<uint8_t> got;
    for (int wait = static_cast<int>(timeout.count()), k = 0; k < 64; ++k, wait = 200) {
        pollfd p{fd, POLLIN, 0};
        uint8_t buf[300];
        ssize_t n = poll(&p, 1, wait) == 1 ? recv(fd, buf, sizeof buf, 0) : 0;
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

// One request over TLS with the client certificate NAME: the answer's bytes.
std::vector<uint8_t> tlsExchange(int port, const std::string &crt, const std::string &key,
                                 const std::vector<uint8_t> &req) {
    std::string hex, out;
    for (uint8_t b : req) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    run({"/usr/bin/python3", "-c",
         "import socket, ssl, sys\n"
         "c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\nc.check_hostname = False\nc.verify_mode = ssl.CERT_NONE\n"
         "c.load_cert_chain(sys.argv[2], sys.argv[3])\n"
         "try:\n"
         "    s = c.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=5))\n"
         "    s.sendall(bytes.fromhex(sys.argv[4]))\n"
         "    print(s.recv(300).hex())\n"
         "except OSError as e:\n    print('failed:', e)\n",
         std::to_string(port), crt, key, hex},
        out, Ms(15000));
    std::vector<uint8_t> bytes;
    for (size_t k = 0; k + 1 < out.size() && std::isxdigit(static_cast<unsigned char>(out[k])); k += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(out.substr(k, 2), nullptr, 16)));
    return bytes;
}

// A reload that turns the float keys on reaches every listener's workers
// as well as its database mapping: where an RTU request ends (function 6
// in the float range carries two registers), the short-request check, and
// where a float lands. Each listener writes a float by function 6 and one
// by 16 at 7000 and 7001, which land at its own Float Offset.
TEST_F(TlsListener, ReloadedFloatKeysReachEveryListener) {
    auto keys = [](int offset) {
        return "Float Flag : Y\nFloat Start : 7000\nFloat Offset : " + std::to_string(offset) + "\n";
    };
    const std::string rtuHead = "[RTU OVER TCP SERVER]\nEnabled : Y\nPort : 0\n";
    const std::string writeAll = "[MODBUS ACCESS]\nRole : Operator write\n";
    ASSERT_NO_FATAL_FAILURE(startTls(database(false) + tcp() + tlsSection() + writeAll + rtuHead));
    std::smatch m;
    const std::string started = gw.output();
    ASSERT_TRUE(std::regex_search(started, m, std::regex(R"(RTU over TCP on [0-9.]+:(\d+))"))) << started;
    const int rtuPort = std::stoi(m[1]);
    dir.write("gateway.cfg", database(false) + tcp(keys(500)) + tlsSection(keys(600)) + writeAll + rtuHead + keys(700));
    gw.drain();
    const size_t from = gw.output().size();
    kill(gw.pid(), SIGHUP);
    for (const char *sec : {"MODBUS TCP SERVER", "MODBUS TLS SERVER", "RTU OVER TCP SERVER"})
        EXPECT_TRUE(logged("reload: [" + std::string(sec) + "] offsets and float keys replaced", from))
            << sec << "\n"
            << gw.output().substr(from);

    const std::vector<uint8_t> fc6 = {6, 0x1B, 0x58, 0x41, 0x48, 0x00, 0x00};             // 7000 = 12.5f
    const std::vector<uint8_t> fc16 = {16, 0x1B, 0x59, 0, 1, 4, 0x12, 0x34, 0x56, 0x78};  // 7001, one float
    struct Case {
        const char *listener;
        int offset;
    };
    for (const Case c : {Case{"TCP", 500}, Case{"TLS", 600}, Case{"RTU over TCP", 700}}) {
        for (const auto &pdu : {fc6, fc16}) {
            std::vector<uint8_t> got;
            if (c.offset == 500 || c.offset == 700) {
                const int fd = connectLocal(c.offset == 500 ? tcpPort : rtuPort);
                ASSERT_GE(fd, 0);
                std::vector<uint8_t> body = {1};
                body.insert(body.end(), pdu.begin(), pdu.end());
                const auto req = c.offset == 500 ? mbapFrame(1, 1, pdu) : rtut::rtu(body);
                ASSERT_TRUE(sendAll(fd, req.data(), req.size()));
                got = answerOn(fd);
                close(fd);
                if (c.offset == 700 && got.size() > 2) got.insert(got.begin(), 6, 0);  // as after an MBAP header
            } else {
                got = tlsExchange(tlsPort, cert("Operator.crt"), cert("Operator.key"), mbapFrame(1, 1, pdu));
            }
            ASSERT_GT(got.size(), 7u) << c.listener << " function " << int(pdu[0]) << ": no answer\n" << gw.output();
            EXPECT_EQ(got[7], pdu[0]) << c.listener << " function " << int(pdu[0]) << ": an exception";
        }
        EXPECT_EQ(readTcp(c.offset, 4),
                  (std::map<int, long>{
                      {c.offset, 0x4148}, {c.offset + 1, 0}, {c.offset + 2, 0x1234}, {c.offset + 3, 0x5678}}))
            << c.listener;
    }
}

// The float and offset keys of every listener's section are checked alike.
TEST_F(TlsListener, CheckTellsEveryListenersKeyErrors) {
    const std::string bad = "Float Flag : Y\nFloat Start : -4\n";
    struct Case {
        const char *section;
        std::string cfg;
    };
    const Case cases[] = {
        {"MODBUS TCP SERVER", database(false) + tcp(bad)},
        {"MODBUS TLS SERVER", database(false) + tcp() + tlsSection(bad) + access()},
        {"RTU OVER TCP SERVER", database(false) + tcp() + "[RTU OVER TCP SERVER]\nEnabled : Y\nPort : 0\n" + bad},
    };
    for (const Case &c : cases) {
        dir.write("bad.cfg", c.cfg);
        std::string out;
        EXPECT_NE(run({kGateway, "--check", dir.file("bad.cfg")}, out, Ms(10000)), 0) << c.section << "\n" << out;
        const size_t heading = out.find("\n[" + std::string(c.section) + "]");
        EXPECT_NE(heading, std::string::npos) << c.section << "\n" << out;
        EXPECT_NE(out.find("Cfg Err 0x0400: \"Float Flag\" = \"Y\"", heading), std::string::npos) << c.section << "\n"
                                                                                                  << out;
    }
}

// A connection from the loopback address from (127.0.0.N) to port; -1 on failure.
int connectFrom(const char *from, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, from, &sa.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Connections that never send a ClientHello hold no client's place: a
// flood from one address, refilled as fast as the gateway closes them, is
// held to its handshakes per address while certificate holders from
// another address get in, and its refusals are folded in the log. Silent
// connections from more addresses stop at the handshakes in all.
TEST_F(TlsListener, HandshakeFloodLeavesRoomForCertificateHolders) {
    ASSERT_NO_FATAL_FAILURE(startTls(database(false) + tcp() + tlsSection() + access()));
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        std::vector<int> fds(40, -1);
        for (int round = 0; round < 2000 && !stop; ++round) {
            for (int &fd : fds) {
                pollfd p{fd, POLLIN, 0};
                if (fd >= 0 && poll(&p, 1, 0) == 1) fd = (close(fd), -1);  // closed by the gateway
                if (fd < 0) fd = connectFrom("127.0.0.2", tlsPort);
            }
            poll(nullptr, 0, 10);
        }
        for (int fd : fds)
            if (fd >= 0) close(fd);
    });
    const std::string perAddress = "TLS client 127.0.0.2 refused: 16 handshakes from this address under way";
    EXPECT_TRUE(logged(perAddress)) << gw.output();
    int in = 0;
    for (int k = 0; k < 5; ++k) in += request("Viewer", "read", 150) == "ok 0";
    stop = true;
    flood.join();
    EXPECT_EQ(in, 5) << gw.output();
    gw.drain();
    EXPECT_LE(occurrences(gw.output(), perAddress), 5u) << "the refusals are folded";

    std::vector<int> silent;
    for (const char *from : {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"})
        for (int k = 0; k < 16; ++k) silent.push_back(connectFrom(from, tlsPort));
    EXPECT_TRUE(logged("refused: 64 handshakes under way")) << gw.output();
    for (int fd : silent)
        if (fd >= 0) close(fd);
}

// Maximum Clients counts the clients through their handshake: one past it
// is refused once its handshake is done, and gets in when a place is free.
TEST_F(TlsListener, MaximumClientsCountsThoseThroughTheirHandshake) {
    ASSERT_NO_FATAL_FAILURE(startTls(
        database(false) + tcp() +
        std::regex_replace(tlsSection(), std::regex("Maximum Clients : 8"), "Maximum Clients : 2") + access()));
    Child holders[2];
    const std::string flag = dir.file("go");
    for (Child &h : holders) {
        ASSERT_TRUE(h.start({"/usr/bin/python3", kTlsClientPy, std::to_string(tlsPort), cert("Viewer.crt"),
                             cert("Viewer.key"), "hold", "150", flag}));
        ASSERT_TRUE(h.waitFor("ok 0", Ms(10000))) << h.output();
    }
    const std::string third = request("Viewer", "read", 150);  // pymodbus logs why before its line
    EXPECT_TRUE(third.find("no connection") != std::string::npos || third.find("no answer") != std::string::npos)
        << third;
    EXPECT_TRUE(logged("refused: 2 clients already connected")) << gw.output();
    dir.write("go", "");
    for (Child &h : holders) EXPECT_TRUE(h.waitFor("ok 0\nok 0", Ms(10000))) << h.output();
    for (Child &h : holders) h.stop(SIGTERM, Ms(5000));
    EXPECT_TRUE(eventually([&] { return request("Viewer", "read", 150) == "ok 0"; }, Ms(5000)));
}

// A refusal names the listener and the peer as accepted, even when the
// peer has reset the connection before the line is written.
TEST_F(TlsListener, RefusalsNameTheListenerAndThePeer) {
    const std::string allowOne = "Allow : 127.0.0.1\n";
    ASSERT_NO_FATAL_FAILURE(startTls(database(false) + tcp() + tlsSection(allowOne) + access() +
                                     "[RTU OVER TCP SERVER]\nEnabled : Y\nPort : 0\n" + allowOne));
    std::smatch m;
    const std::string started = gw.output();
    ASSERT_TRUE(std::regex_search(started, m, std::regex(R"(RTU over TCP on [0-9.]+:(\d+))"))) << started;
    const int ports[] = {tlsPort, std::stoi(m[1])};
    for (int port : ports) {
        const int fd = connectFrom("127.0.0.2", port);
        EXPECT_TRUE(fd >= 0 && closedByPeer(fd, Ms(3000)));
        if (fd >= 0) close(fd);
    }
    EXPECT_TRUE(logged("TLS client 127.0.0.2 refused: not in the allow-list")) << gw.output();
    EXPECT_TRUE(logged("RTU over TCP client 127.0.0.2 refused: not in the allow-list")) << gw.output();

    // Half a ClientHello, then a reset.
    const std::string hello = clientHello();
    const int fd = connectLocal(tlsPort);
    ASSERT_GE(fd, 0);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len);
    ASSERT_TRUE(sendAll(fd, hello.data(), hello.size() / 2));
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    EXPECT_TRUE(logged("TLS client 127.0.0.1:" + std::to_string(ntohs(me.sin_port)) + " refused: ")) << gw.output();
    EXPECT_EQ(gw.output().find("?:0"), std::string::npos) << gw.output();
}

}  // namespace
