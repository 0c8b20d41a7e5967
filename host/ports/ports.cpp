// Loading what the library reads itself: the port sections, the command
// lines of master ports, the TCP server's slave keys and the data map.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ports/netline.hpp"
#include "ports/ports.hpp"
#include "vornutil.h"

namespace gw {
namespace {

void loadCommands(MBPort &p, const PortSettings &ps, Loaded &ld) {
    MBP_EmptyCommands(&p);
    int slot = 0;
    for (const CfgLine &line : ps.commands) {
        std::string text(line.text);
        if (MBP_AddCommand(&p, slot, text.c_str()) != 0)
            ld.rejects.push_back({ps.number, slot, line.number, static_cast<int16_t>(p.cmdErrList[slot]), text});
        ++slot;
    }
    p.cmdCount = static_cast<int16_t>(slot);
}

struct AloneRule {
    int line;
    MapDataEntry entry;
};

// Each rule is read by the library on its own, from a one-rule file in
// memory, so that a rejected rule can be named (the library only counts).
std::vector<AloneRule> checkMapRules(Loaded &ld, MapRegion *regions, int count) {
    std::vector<AloneRule> accepted;
    int fd = memfd_create("mbgateway-map", MFD_CLOEXEC);
    if (fd < 0) return accepted;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    for (const CfgLine &rule : ld.settings.mapRules) {
        std::string text = "[DATA MAP]\nSTART\n" + std::string(rule.text) + "\nEND\n";
        if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
            break;
        read_mapdata(path, count, regions);
        if (mapdata_count == 1)
            accepted.push_back({rule.number, mapdata[0]});
        else
            ld.mapRejected.push_back(rule);
    }
    close(fd);
    return accepted;
}

void putMapTable(const MapDataEntry *entries, size_t n) {
    n = std::min<size_t>(n, MAPDATA_MAX);
    std::memset(mapdata, 0, sizeof mapdata);
    std::copy(entries, entries + n, mapdata);
    mapdata_count = static_cast<uint16_t>(n);
}

bool sameRule(const MapDataEntry &a, const MapDataEntry &b) {
    return a.fromAddr == b.fromAddr && a.toAddr == b.toAddr && a.regCount == b.regCount && a.swapCode == b.swapCode &&
           a.delayPreset == b.delayPreset && a.fromPtr == b.fromPtr;
}

// The reader finds its START and END in the first column, reads '#' in the
// first column only as a comment and splits long lines: what it took from
// the whole file is matched, in order, against the rule lines the section
// shows. A rule no line accounts for would copy registers nobody asked for.
void matchMapTable(Loaded &ld, const std::vector<AloneRule> &alone) {
    size_t next = 0;
    int unlisted = 0;
    for (int i = 0; i < mapdata_count; ++i) {
        int line = 0;
        if (next < alone.size() && sameRule(mapdata[i], alone[next].entry))
            line = alone[next++].line;
        else
            ++unlisted;
        ld.mapTaken.push_back({mapdata[i], line});
    }
    for (; next < alone.size(); ++next)
        ld.settings.problems.push_back({"DATA MAP", "rule line " + std::to_string(alone[next].line) +
                                                        " is not in the library's table (at most " +
                                                        std::to_string(MAPDATA_MAX) + " rules)"});
    if (unlisted)
        ld.settings.problems.push_back(
            {"DATA MAP", std::to_string(unlisted) +
                             " rule(s) of the library's table come from no rule line of the section (a START "
                             "further on, lines after an indented END, the rest of a long line, a ';' comment)"});
    ld.mapRefused = unlisted > 0 || (ld.settings.hasDataMap && !ld.settings.mapHasStart);
}

}  // namespace

bool loadLibrarySide(const std::string &path, Loaded &ld, const MapRegion *extra, int extraCount, std::string &err) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) {
        err = path + ": " + std::strerror(errno);
        return false;
    }
    const Settings &s = ld.settings;
    ld.records.assign(s.ports.size(), MBPort{});
    ld.runs.assign(s.ports.size(), PortRun{});
    for (size_t i = 0; i < s.ports.size(); ++i) {
        const PortSettings &ps = s.ports[i];
        MBPort &p = ld.records[i];
        PortRun &run = ld.runs[i];
        run.number = ps.number;
        run.device = ps.device.empty() ? "/dev/ttyS" + std::to_string(ps.number) : ps.device;
        run.network = isNetworkDevice(run.device);
        run.named = isNamedLine(run.device);
        MBP_InitConfig(&p);
        MBP_ReadConfig(&p, ps.section.c_str(), f);
        fitLine(ps, p, ld.settings.problems);
        if (p.type == 0) {
            loadCommands(p, ps, ld);
            if (p.enabled == 'Y' && p.cmdCount == 0)
                ld.portNotes.push_back("port " + std::to_string(ps.number) +
                                       ": master port without command lines; it stays idle");
        } else if (!ps.commands.empty()) {
            ld.portNotes.push_back("port " + std::to_string(ps.number) + ": slave port; its command lines are ignored");
        }
        if (p.type != 0 && ps.qualityKeysGiven)
            ld.portNotes.push_back("port " + std::to_string(ps.number) +
                                   ": slave port; Stale Answer and Reassert apply to master ports and are ignored");
    }
    if (s.tcp.enabled) {
        MBP_InitConfig(&ld.tcpKeys);
        MBP_ReadConfig(&ld.tcpKeys, "MODBUS TCP SERVER", f);
        // Only the slave keys matter here; the other bits are about keys the
        // section need not have.
        ld.tcpCfgErr = ld.tcpKeys.cfgErr & (MB_CFGERR_FLOAT | MB_CFGERR_OFFSET);
    }
    if (s.tls.listen.enabled) {
        MBP_InitConfig(&ld.tlsKeys);
        MBP_ReadConfig(&ld.tlsKeys, "MODBUS TLS SERVER", f);
        // Told where --check, the start and a reload tell the file's own problems.
        if (const auto *sec = ld.cfg.find("MODBUS TLS SERVER"))
            for (std::string &m :
                 cfgErrMessages(ld.cfg, *sec, ld.tlsKeys.cfgErr & (MB_CFGERR_FLOAT | MB_CFGERR_OFFSET), MB_GetMax()))
                ld.settings.problems.push_back({sec->name, std::move(m)});
    }
    if (s.rtu.enabled) {
        MBP_InitConfig(&ld.rtuKeys);
        MBP_ReadConfig(&ld.rtuKeys, "RTU OVER TCP SERVER", f);
        ld.rtuCfgErr = ld.rtuKeys.cfgErr & (MB_CFGERR_FLOAT | MB_CFGERR_OFFSET);
    }
    std::fclose(f);

    // The library reads rules into its own table alone: the table in use is
    // given back as soon as they are read, and mapTaken holds what was read
    // until installMap puts it in.
    const std::vector<MapDataEntry> inUse(mapdata, mapdata + mapdata_count);
    std::vector<MapRegion> regions;
    regions.push_back({0, MB_GetMax(), getMBiptr(0)});
    for (int i = 0; i < extraCount; ++i) regions.push_back(extra[i]);
    std::vector<AloneRule> alone;
    if (s.hasDataMap) alone = checkMapRules(ld, regions.data(), static_cast<int>(regions.size()));
    read_mapdata(path.c_str(), static_cast<int>(regions.size()), regions.data());
    matchMapTable(ld, alone);
    putMapTable(inUse.data(), inUse.size());
    return true;
}

void installMap(const Loaded &ld) {
    std::vector<MapDataEntry> table;
    for (const MapTaken &t : ld.mapTaken) table.push_back(t.entry);
    putMapTable(table.data(), table.size());
}

}  // namespace gw
