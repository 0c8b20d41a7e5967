// read_mapdata on any file and regions, the runner over what it kept, and
// the data map views with any page, key, size and template text.
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_support.h"

namespace {

// Loads a generated map file through read_mapdata, checks that each entry kept points into memory
// it may use, runs the map three times and renders its views into a buffer of the input's size.
// The templates, the map and the database are globals that outlive one input, so the templates are
// restored at the start and the map is emptied at the end.
struct Templates {
    char header[MAPDATA_TEXT_SIZE], blank[MAPDATA_TEXT_SIZE], menu[MAPDATA_TEXT_SIZE];
};

// The copy is made on the first call, which has to come before any input overwrites a template;
// later calls return that same copy.
const Templates &builtIn() {
    static Templates t = [] {
        Templates s;
        std::memcpy(s.header, mapdataheader, sizeof s.header);
        std::memcpy(s.blank, mapdatablank, sizeof s.blank);
        std::memcpy(s.menu, mapdatamenu, sizeof s.menu);
        return s;
    }();
    return t;
}

// The end may touch the limit: with size 10, three registers from base + 7 pass and four do not.
bool inside(const uint16_t *p, int n, const uint16_t *base, int size) {
    return p >= base && n >= 0 && p + n <= base + size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::openDb(2000);
    const Templates &orig = builtIn();
    fz::Input in(data, size);
    const uint8_t flags = in.u8();
    const int regionCount = flags % 4;
    const uint16_t firstReg = in.u16();
    const uint16_t numRegs = in.u16() % 1024;
    // The signed cast brings in negative pages: a byte of 200 becomes -56.
    const int page = static_cast<int8_t>(in.u8());
    const int textSize = in.u8();
    const uint8_t key = in.u8();
    std::memcpy(mapdataheader, orig.header, sizeof mapdataheader);
    std::memcpy(mapdatablank, orig.blank, sizeof mapdatablank);
    std::memcpy(mapdatamenu, orig.menu, sizeof mapdatamenu);
    if (flags & 0x10) {  // a host's own template, as long as its array or not terminated
        auto t = in.take(in.u8() % (MAPDATA_TEXT_SIZE + 1));
        char *dst = (flags & 0x20) ? mapdataheader : (flags & 0x40) ? mapdatablank : mapdatamenu;
        std::memset(dst, 0, MAPDATA_TEXT_SIZE);
        std::memcpy(dst, t.data(), t.size());
    }
    const auto text = in.rest();

    int fd = memfd_create("mapdata", 0);
    if (fd < 0) return 0;
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        close(fd);
        return 0;
    }
    char path[64];
    // The path names the descriptor, so fd must stay open until read_mapdata returns. Opening it
    // this way starts at offset 0, wherever the write left off.
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    auto src = std::make_unique<uint16_t[]>(numRegs ? numRegs : 1);
    for (int i = 0; i < numRegs; ++i) src[i] = static_cast<uint16_t>(i * 7);
    // regionCount passes the first 0 to 3 of these. The last has no memory behind it, and its
    // start wraps at 16 bits: 65000 + 1000 gives 464.
    MapRegion regions[3] = {{0, MB_GetMax(), getMBiptr(0)},
                            {firstReg, numRegs, src.get()},
                            {static_cast<uint16_t>(firstReg + numRegs), 50, nullptr}};
    FUZZ_CHECK(read_mapdata(path, regionCount, regions) == 0);
    close(fd);

    FUZZ_CHECK(mapdata_count <= MAPDATA_MAX);
    uint16_t *db = getMBiptr(0);
    for (int i = 0; i < mapdata_count; ++i) {
        const MapDataEntry &e = mapdata[i];
        FUZZ_CHECK(e.regCount >= 1 && e.regCount <= 500 && e.swapCode <= 3);
        FUZZ_CHECK(inside(e.toPtr, e.regCount, db, MB_GetMax()));
        // A source outside the database is allowed only when the src region was passed. An entry
        // with a null source fails both tests.
        FUZZ_CHECK(inside(e.fromPtr, e.regCount, db, MB_GetMax()) ||
                   (regionCount > 1 && inside(e.fromPtr, e.regCount, src.get(), numRegs)));
    }
    for (int run = 0; run < 3; ++run) mapdata_run();

    fz::TextBuffer buf(textSize);
    buf.check(diagDataMap(page, buf.data(), buf.size()));
    buf.check(ediag_mapdata(buf.data(), buf.size(), page));
    const int m = ediag_mapdata_menu(key, buf.data(), buf.size());
    if (key == 'M' || key == 'm')
        FUZZ_CHECK(m == -1);
    else
        buf.check(m);
    mapdata_count = 0;  // the source block dies with this input
    return 0;
}
