// The --check report: every port's settings in the library's words, then
// each configuration error and rejected line named.
#include <algorithm>
#include <cstdio>

#include "gateway.hpp"
#include "names.hpp"

namespace gw {
namespace {

// Prints a line for each table entry whose bit is set and returns how many, which the caller adds
// to its total. A bit without an entry in kCfgErrBits is neither printed nor counted.
int printCfgErr(uint16_t bits, const char *indent) {
    int n = 0;
    for (const CfgErrBit &b : kCfgErrBits)
        if (bits & b.bit) {
            std::printf("%sCfg Err 0x%04X: %.*s: value not accepted, default used\n", indent, b.bit,
                        static_cast<int>(b.keys.size()), b.keys.data());
            ++n;
        }
    return n;
}

void printSettings(const Settings &s) {
    const DatabaseSettings &db = s.db;
    if (db.shared)
        std::printf("database: %d registers in shared memory (key %d, mode %04o, semaphore %s)%s\n", db.registers,
                    db.key, db.mode, db.semName.c_str(), db.clear ? ", cleared at start" : "");
    else
        std::printf("database: %d registers in process memory\n", db.registers);
    // Unit id 0 is shown as "any". The string from std::to_string lives until the whole printf
    // call ends, so its c_str() is still valid when it is printed.
    if (s.tcp.enabled)
        std::printf("Modbus TCP: %s:%d, unit id %s, at most %d clients, idle timeout %d s, allow %s\n",
                    s.tcp.address.c_str(), s.tcp.port,
                    s.tcp.unitId ? std::to_string(s.tcp.unitId).c_str() : "any", s.tcp.maxClients,
                    s.tcp.idleTimeoutS, s.tcp.allow.describe().c_str());
    else
        std::printf("Modbus TCP: off\n");
    std::printf("timing: command tick %d ms, data map run %d ms\n", s.timing.tickMs, s.timing.mapMs);
}

// Every rule the library took, by the line it came from.
void printMapTable(const std::vector<MapTaken> &table) {
    for (size_t i = 0; i < table.size(); ++i) {
        const MapDataEntry &e = table[i].entry;
        char from[24] = "no rule line";
        if (table[i].line) std::snprintf(from, sizeof from, "line %d", table[i].line);
        std::printf("  rule %zu (%s): from %u to %u, %u register(s), swap %u, delay %u\n", i + 1, from,
                    unsigned{e.fromAddr}, unsigned{e.toAddr}, unsigned{e.regCount}, unsigned{e.swapCode},
                    unsigned{e.delayPreset});
    }
}

}  // namespace

// Prints the report and returns the number of things rejected; 0 goes with "configuration
// accepted". Two rejected command lines, one settings bit and one problem return 4.
int printCheckReport(const Options &opt, const Loaded &ld) {
    const Settings &s = ld.settings;
    int rejected = 0;
    std::printf("\nconfiguration %s\n", opt.config.c_str());
    printSettings(s);

    // Static, so the 8 KB are not on the stack; each port's text overwrites the one before, and
    // two threads must not run this at once.
    static char text[8192];
    // records, runs and the settings' ports are matched by index, so the other two must have at
    // least as many elements as records.
    for (size_t i = 0; i < ld.records.size(); ++i) {
        const MBPort &p = ld.records[i];
        const PortRun &run = ld.runs[i];
        std::printf("\n[%s] device %s\n", s.ports[i].section.c_str(), run.device.c_str());
        int n = ediag_mport_cfg(&p, run.number, text, sizeof text);
        // A length of 8192 or more is cut to 8191, which keeps the read inside the buffer and
        // leaves out its last byte.
        if (n > 0) std::fwrite(text, 1, static_cast<size_t>(n) < sizeof text ? n : sizeof text - 1, stdout);
        rejected += printCfgErr(p.cfgErr, "  ");
        for (const CommandReject &r : ld.rejects) {
            // The rejects of all ports share one list and are matched by the port's run number,
            // not by the index i.
            if (r.port != run.number) continue;
            // The code is shown signed and as its low 16 bits: -1 prints as -1 (0XFFFF). Without
            // the cast to uint16_t the hex would be 0XFFFFFFFF.
            std::printf("  command line %d (slot %d) rejected: %d (0X%04X) %.*s: %s\n", r.line, r.slot, r.code,
                        static_cast<unsigned>(static_cast<uint16_t>(r.code)),
                        static_cast<int>(commandErrorText(r.code).size()), commandErrorText(r.code).data(),
                        r.text.c_str());
            ++rejected;
        }
        // This counts the port's rejects again for display only; the loop above has already added
        // them to the total.
        if (p.type == 0)
            std::printf("  %d command line(s), %d rejected\n", p.cmdCount,
                        static_cast<int>(std::count_if(ld.rejects.begin(), ld.rejects.end(),
                                                       [&](const CommandReject &r) { return r.port == run.number; })));
    }
    if (s.tcp.enabled) {
        const MBPort &t = ld.tcpKeys;
        std::printf("\n[MODBUS TCP SERVER] offsets BitIn=%d WordIn=%d Output=%d Holding=%d, float %c start %d "
                    "offset %d\n",
                    t.bitInOffset, t.wordInOffset, t.outputOffset, t.holdingOffset, t.floatFlag, t.floatStart,
                    t.floatOffset);
        rejected += printCfgErr(ld.tcpCfgErr, "  ");
    }
    // Rules that were taken are listed even when hasDataMap is false.
    if (s.hasDataMap || !ld.mapTaken.empty()) {
        std::printf("\n[DATA MAP] %zu rule(s) accepted\n", ld.mapTaken.size());
        printMapTable(ld.mapTaken);
        // The precision bounds the print, so the text needs no NUL at its end.
        for (const CfgLine &r : ld.mapRejected) {
            std::printf("  rule line %d rejected: %.*s\n", r.number, static_cast<int>(r.text.size()), r.text.data());
            ++rejected;
        }
    }
    if (!s.problems.empty() || !ld.portNotes.empty()) std::printf("\n");
    for (const Problem &p : s.problems) {
        std::printf("[%s] %s\n", p.where.c_str(), p.what.c_str());
        ++rejected;
    }
    // Notes are information only: they leave the total alone, and a configuration with notes can
    // still be accepted.
    for (const std::string &note : ld.portNotes) std::printf("note: %s\n", note.c_str());
    if (rejected)
        std::printf("\n%d setting(s) or line(s) rejected\n", rejected);
    else
        std::printf("\nconfiguration accepted\n");
    return rejected;
}

}  // namespace gw
