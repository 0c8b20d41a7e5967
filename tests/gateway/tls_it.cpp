// The TLS listener against real TLS peers: pymodbus's TLS client and
// openssl s_client, with certificates made by openssl here (the README's
// commands as written, then the odd ones: no role, malformed roles, expired,
// another CA's), raw sockets for handshakes that never finish.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "proc.hpp"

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
    EXPECT_TRUE(logged("(/CN=norole) connected without a role: no role")) << gw.output();
}

// A role extension that is not one UTF8String of 1 to 128 bytes without
// control characters, read within its own length, is no role: logged, and
// the client gets nothing.
TEST_F(TlsListener, MalformedRoleIsNoRole) {
    ASSERT_NO_FATAL_FAILURE(startTls(database(false) + tcp() + tlsSection() + access()));
    for (const char *name : {"int", "long", "badutf8", "trailing", "empty", "control"}) {
        EXPECT_EQ(request(name, "read", 150), "exception 1") << name;
        EXPECT_TRUE(logged("(/CN=" + std::string(name) + ") connected without a role: malformed role")) << gw.output();
    }
}

// Certificates the CA did not issue or that are no longer valid, no
// certificate at all, and TLS versions below 1.2 end in the handshake,
// logged with the client's address and the reason.
TEST_F(TlsListener, HandshakeRefused) {
    ASSERT_NO_FATAL_FAILURE(startTls(database(false) + tcp() + tlsSection() + access()));
    const std::string sClient = "openssl s_client -connect 127.0.0.1:" + std::to_string(tlsPort) + " -CAfile " +
                                cert("ca.crt") + " -verify_return_error ";
    const std::string operatorCert = " -cert " + cert("Operator.crt") + " -key " + cert("Operator.key");
    struct Case {
        const char *name;
        std::string peer;  // a pymodbus certificate name, or an s_client command
        const char *reason;
    };
    const Case cases[] = {
        {"AnotherCa", "foreign", "certificate refused: unable to get local issuer certificate"},
        {"Expired", "expired", "certificate refused: certificate has expired"},
        {"NoCertificate", sClient + "-tls1_3", "peer did not return a certificate"},
        {"Tls11", sClient + "-tls1_1 -cipher DEFAULT@SECLEVEL=0" + operatorCert, "unsupported protocol"},
        {"Tls10", sClient + "-tls1 -cipher DEFAULT@SECLEVEL=0" + operatorCert, "unsupported protocol"},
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
        EXPECT_TRUE(logged("TLS client 127.0.0.1:", from) && logged(" refused: ", from) && logged(c.reason, from))
            << c.name << "\n"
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
    EXPECT_TRUE(logged("refused: error:")) << gw.output();  // the garbage, with OpenSSL's reason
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

}  // namespace
