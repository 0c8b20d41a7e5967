// Data map: copy rules read once from the "[DATA MAP]" section, resolved to
// addresses, and run by the host at its own rhythm. All validation happens
// in read_mapdata so that a run is a counter test and a block copy per rule.
#include "internal/byteorder.h"
#include "internal/swap.h"
#include "mbserial.h"
#include "vornutil.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <strings.h>
#include <utility>

extern "C" {
MBS_API MapDataEntry mapdata[MAPDATA_MAX];
MBS_API uint16_t mapdata_count;
}

namespace {

constexpr int kLineBuffer = 200;  // a longer line is read as several
constexpr int kMaxRegs = 500;     // registers per rule

bool startsWith(const char *line, const char *marker) { return strncasecmp(line, marker, std::strlen(marker)) == 0; }

// Read lines until one starts with marker; false at the end of the file.
bool skipTo(std::FILE *f, std::span<char> line, const char *marker) {
    while (std::fgets(line.data(), static_cast<int>(line.size()), f) != nullptr)
        if (startsWith(line.data(), marker)) return true;
    return false;
}

struct Rule {
    int from, to, count, swap, delay;
};

// The five fields of a rule line; false when a field is missing or the
// swap code is unknown. Values keep their low 16 bits.
bool parseRule(const char *line, Rule &r) {
    const char *p = line;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    int *const fields[] = {&r.from, &r.to, &r.count, &r.swap};
    for (int *field : fields) {
        *field = static_cast<uint16_t>(Record_getval(p));
        p = skiptonext(p);
        if (p == nullptr) return false;
    }
    if (r.swap > 3) return false;
    r.delay = static_cast<uint16_t>(Record_getval(p));
    return true;
}

// The source register of the rule, or null when its block does not lie
// inside the first region that holds its first register.
uint16_t *sourceOf(const Rule &r, std::span<const MapRegion> regions) {
    for (const MapRegion &reg : regions) {
        const int end = reg.firstReg + reg.numRegs;
        if (r.from < reg.firstReg || r.from >= end) continue;
        if (r.from + r.count > end || reg.base == nullptr) return nullptr;
        return reg.base + (r.from - reg.firstReg);
    }
    return nullptr;
}

bool accept(const Rule &r, std::span<const MapRegion> regions, MapDataEntry &e) {
    const int max = MB_GetMax();
    if (r.to >= max || r.count < 1 || r.count > kMaxRegs || r.to + r.count > max) return false;
    if (regions[0].base == nullptr) return false;
    uint16_t *from = sourceOf(r, regions);
    if (from == nullptr) return false;
    e.fromAddr = static_cast<uint16_t>(r.from);
    e.toAddr = static_cast<uint16_t>(r.to);
    e.regCount = static_cast<uint16_t>(r.count);
    e.swapCode = static_cast<uint16_t>(r.swap);
    e.delayPreset = static_cast<uint16_t>(r.delay);
    e.delayCount = static_cast<uint16_t>(r.delay);
    e.fromPtr = from;
    e.toPtr = regions[0].base + r.to;
    return true;
}

int readRules(std::FILE *f, std::span<const MapRegion> regions) {
    std::array<char, kLineBuffer> line{};
    if (!skipTo(f, line, "[DATA MAP]") || !skipTo(f, line, "START")) return 0;
    int n = 0;
    while (n < MAPDATA_MAX && std::fgets(line.data(), kLineBuffer, f) != nullptr) {
        if (line[0] == '#') continue;
        if (line[0] == '[' || startsWith(line.data(), "END")) break;
        MapDataEntry &e = mapdata[n];
        e = MapDataEntry{};
        Rule r{};
        if (parseRule(line.data(), r) && accept(r, regions, e)) ++n;
    }
    return n;
}

// The table holds its registers little-endian, a host's own region in host
// order: on a big-endian host a block from such a region changes order on
// its way into the table. The destination is always the table, whose first
// register lies toAddr registers before it.
bool changesOrder(const MapDataEntry &e) {
    if constexpr (mbs::le::kNative) return false;
    const auto table = reinterpret_cast<std::uintptr_t>(e.toPtr - e.toAddr);
    const auto from = reinterpret_cast<std::uintptr_t>(e.fromPtr);
    return from < table || from >= table + 2u * MB_GetMax();
}

// Copy one rule's block. The block goes through a scratch copy so that a
// destination overlapping its source is never read after being written.
// The swap codes only move bytes, so they apply alike in either order.
void copyBlock(const MapDataEntry &e) {
    const int n = e.regCount;
    const bool convert = changesOrder(e);
    if (e.swapCode == 0 && !convert) {
        std::memmove(e.toPtr, e.fromPtr, static_cast<std::size_t>(n) * sizeof(uint16_t));
        return;
    }
    if (e.swapCode > 3) return;
    std::array<uint16_t, kMaxRegs> tmp;
    const std::span<uint16_t> block = std::span(tmp).first(static_cast<std::size_t>(n));
    std::memcpy(tmp.data(), e.fromPtr, block.size_bytes());
    mbs::reorderRegisters(block, e.swapCode);
    if (convert)
        for (uint16_t &r : block) r = mbs::byteSwapped(r);
    std::memcpy(e.toPtr, tmp.data(), block.size_bytes());
}

}  // namespace

extern "C" {

MBS_API int read_mapdata(const char *fileName, int regionCount, MapRegion *regions) {
    std::memset(mapdata, 0, sizeof mapdata);
    mapdata_count = 0;
    if (regionCount < 1 || regions == nullptr || fileName == nullptr) return 0;
    std::FILE *f = std::fopen(fileName, "r");
    if (f == nullptr) return 0;
    const int n = readRules(f, std::span<const MapRegion>(regions, regionCount));
    std::fclose(f);
    mapdata_count = static_cast<uint16_t>(n);
    return 0;
}

// Entries the host edited by hand are bounded too: at most the table's 200,
// and a block larger than a rule may hold, or one without addresses, is not
// copied.
MBS_API void mapdata_run(void) {
    const int count = mapdata_count < MAPDATA_MAX ? mapdata_count : MAPDATA_MAX;
    for (int i = 0; i < count; ++i) {
        MapDataEntry &e = mapdata[i];
        if (e.regCount == 0) continue;
        if (e.delayCount != 0) {
            --e.delayCount;
            continue;
        }
        e.delayCount = e.delayPreset;
        if (e.regCount <= kMaxRegs && e.fromPtr != nullptr && e.toPtr != nullptr) copyBlock(e);
    }
}

}  // extern "C"
