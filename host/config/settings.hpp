// The host's own settings, taken from the configuration text. The port
// sections' Modbus keys are left to the library (MBP_ReadConfig); here only
// what the host itself needs is read: which ports exist, their devices and
// command lines, the database, the TCP listener and the timing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/cfgtext.hpp"
#include "config/mqttcfg.hpp"
#include "config/netacl.hpp"
#include "config/problems.hpp"
#include "config/regnames.hpp"
#include "config/tlsfiles.hpp"

namespace gw {

class AccessPolicy;

constexpr int kMaxSerialPorts = 64;  // port numbers 0..63 of the platform layer
constexpr int kMaxCommands = 100;
// read_mapdata reads a line 199 characters at a time: the rest of a longer
// line is read as a line of its own, a comment's rest included.
constexpr int kMapReaderLine = 199;

struct DatabaseSettings {
    int registers = 10000;
    bool shared = true;
    int mode = 0660;
    int key = 48404840;
    std::string semName = "/mb_semaphore";
    bool clear = false;
};

// "Route : UNITS PORT [SLAVE]" of [MODBUS TCP SERVER]: units first..last go
// to the master port as slave (-1: the unit id itself).
struct Route {
    int first = 0, last = 0;
    int port = 0;
    int slave = -1;
    int line = 0;
};

struct RouteSettings {
    std::vector<Route> routes;  // as written; checked against the ports at load
    bool broadcast = false;     // unit 0 goes to every routed port
    int burst = 4;              // routed requests between two commands at most
    int queue = 32;             // waiting routed requests per port at most
};

// Route lines as read; checked for syntax and the unit range (Fatal on a
// fault: a unit served from the database instead of the device it names
// would answer with data that is not the device's).
constexpr int kMaxRoutedUnit = 247;

struct TcpSettings {
    bool enabled = false;
    std::string address = "127.0.0.1";
    int port = 1502;  // 0: any free port (it is printed at start)
    int unitId = 0;   // 0: any unit id is served
    int maxClients = 8;
    int idleTimeoutS = 60;  // 0: never
    int threads = 0;        // threads serving the connections; 0: by the CPU count
    int busyPollUs = -1;    // largest busy-poll window; -1: by the CPU count
    AllowList allow = AllowList::loopback();
    RouteSettings route;
};

// What threads = 0 and busyPollUs = -1 come to for a process that may run
// on cpus CPUs: one thread per two CPUs, 1 to 4; busy polling only where
// another CPU can run the peer and the serial engines meanwhile.
int tcpThreadsFor(const TcpSettings &tcp, long cpus);
int tcpBusyPollFor(const TcpSettings &tcp, long cpus);
// A TLS request holds its worker about twice as long as a plain one (the
// records' crypto), and connections sharing a worker wait on each other:
// the TLS listener's automatic count is twice the plain one's, within cpus.
int tlsThreadsFor(const TcpSettings &tcp, long cpus);

// The CPUs this process may run on (its affinity mask, as taskset or a
// service's CPUAffinity leave it), not the machine's count; at least 1.
long usableCpus();

// [MODBUS TLS SERVER]: the listener keys, the files and the handshake's bound.
struct TlsListenerSettings {
    TcpSettings listen;
    TlsFiles files;
    int handshakeTimeoutS = 5;
    TlsListenerSettings() { listen.port = 802; }
};
// The RTU-over-TCP listener's defaults: beside the Modbus TCP listener's port.
inline TcpSettings rtuListenerDefaults() {
    TcpSettings t;
    t.port = 1503;
    return t;
}

struct HttpSettings {
    bool enabled = false;
    std::string address = "127.0.0.1";
    int port = 8080;  // 0: any free port (it is printed at start)
    AllowList allow = AllowList::loopback();
    std::string tokenFile;               // empty: nothing that changes state is served
    int requestTimeoutS = 10;            // a request, from its connection's opening or the answer before, to its answer
    int clientsPerAddress = 32;          // connections from one address at once
    std::vector<std::string> hostNames;  // answered besides addresses, localhost and this host's name; lower case
    bool anyHost = false;                // Host Names : any (no Host check)
    std::string certFile, keyFile;       // both: HTTPS (TLS Cert File, TLS Key File)
    bool tls() const { return !certFile.empty() || !keyFile.empty(); }
};

struct TimingSettings {
    int tickMs = 100;  // command-timer tick
    int mapMs = 100;   // data map run
};

struct PortSettings {
    int number = 0;
    std::string section;  // "MODBUS PORT n" as written
    std::string device;   // empty: the platform's default node
    bool hasCommands = false;
    std::vector<CfgLine> commands;
    int frameGapMs = 5;             // network lines: the pause that ends a frame
    bool staleException = false;    // Stale Answer : exception
    bool reassert = true;           // Reassert : Y
    bool qualityKeysGiven = false;  // either of the two written (a slave port ignores them)
};

// The library's cfgErr bits of the section, each with its key(s), the
// value(s) given with their lines and the accepted forms; registers is the
// database size (the offsets' limit).
std::vector<std::string> cfgErrMessages(const ConfigText &cfg, const ConfigText::Section &sec, uint16_t bits,
                                        int registers);

struct Settings {
    DatabaseSettings db;
    TcpSettings tcp;
    HttpSettings http;
    TimingSettings timing;
    MqttSettings mqtt;
    TlsListenerSettings tls;
    std::vector<PortSettings> ports;  // in ascending port number
    bool hasDataMap = false;
    bool mapHasStart = false;
    std::vector<CfgLine> mapRules;
    std::vector<Problem> problems;               // each one counts as rejected
    std::shared_ptr<const AccessPolicy> access;  // [MODBUS ACCESS]; never null once parsed
    TcpSettings rtu = rtuListenerDefaults();     // [RTU OVER TCP SERVER]: RTU frames over TCP
    std::vector<RegisterName> registerNames;     // [REGISTER NAMES]
};

// One key of a section: how its value reads, its bounds and default (as it
// would be written), and what a reload that changes it does. The key hints, the readers' bounds and defaults and
// reload's refusals are all read from these rows. A key that is not live refuses a reload that changes it, under its
// label (the key itself when empty): keys with one label share one line of the refusal.
enum class KeyForm : uint8_t {
    Integer,  // decimal or 0x hexadecimal, within lo..hi
    Octal,    // permission bits, within lo..hi
    YesNo,
    Text,
    Nets,     // an allow-list
    Names,    // host names, compared in lower case
    Lines,    // one item a line, the key repeated
    Library,  // read by the library from the same section
};

enum class Change : uint8_t {
    Live,       // taken while the gateway runs
    Restart,    // refuses the reload: the gateway must be restarted
    NextStart,  // read at start alone: the reload says the new value waits for the next start
};

struct KeyRow {
    std::string_view key;
    KeyForm form = KeyForm::Text;
    int64_t lo = 0, hi = 0;
    std::string_view dflt = {};
    Change live = Change::Live;
    std::string_view label = {};
};

struct SectionRows {
    std::string_view head;  // "MODBUS PORT n": n stands for a port's number
    std::span<const KeyRow> keys;
};

// Every section whose keys are rows, in the order the messages list the
// sections; the port sections' keys besides the library's own.
std::span<const SectionRows> sectionRows();
const SectionRows *sectionRowsOf(std::string_view head);
// Every key a section takes, the library's port keys included, by the
// section's name ("MODBUS PORT 1"); empty for sections of records or rules.
std::vector<std::string_view> sectionKeys(std::string_view name);

// The value the section gives the key, its default when the key or the
// whole section is absent (a listener section's "Enabled" is then N), in one
// form for every way of writing it: numbers in decimal, Y or N, allow-lists
// as networks, host names in lower case.
std::string effectiveValue(const ConfigText &cfg, std::string_view head, const KeyRow &row);

// The keys every Modbus listener section shares (address, port, unit id,
// clients, idle timeout, threads, busy poll, allow-list) into tcp; false
// when the section is absent.
bool readListener(const ConfigText &cfg, const char *section, TcpSettings &tcp, std::vector<Problem> &problems);

// Reads every host setting; bad values keep their defaults and are listed
// in problems.
void parseSettings(const ConfigText &cfg, Settings &out);

}  // namespace gw
