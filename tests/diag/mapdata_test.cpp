// Data map rules read from real files, and the runner's delays and swaps.
#include "mbserial.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRegs = 1000;
// Lies above the database's addresses, so a FROM value tells which of the two regions it belongs
// to.
constexpr uint16_t kExtraFirst = 5000;
// Larger than the 500-register limit of a rule, so a count of 501 is refused for the count itself
// and not for leaving the region.
constexpr uint16_t kExtraRegs = 600;

// Tests write rules to a temporary file, read_mapdata turns them into the global mapdata table and
// mapdata_count, and mapdata_run then copies registers. Sources are looked up in regions_, where
// region 0 is the database itself and region 1 is extra_; destinations are in the database.
class DataMap : public ::testing::Test {
protected:
    void SetUp() override {
        // The database must be open before getMBiptr below can supply the address for region 0.
        ASSERT_EQ(MB_Open(kRegs), 0);
        // Sized before its address goes into regions_; resizing it later could leave that pointer
        // dangling.
        extra_.assign(kExtraRegs, 0);
        regions_ = {MapRegion{0, kRegs, getMBiptr(0)}, MapRegion{kExtraFirst, kExtraRegs, extra_.data()}};
        // Process id and test name keep tests that run in parallel from sharing a file.
        path_ = "/tmp/diag_mapdata_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".cfg";
    }
    void TearDown() override {
        std::remove(path_.c_str());
        MB_Close();
    }

    // Write a file and read it against the regions; returns mapdata_count.
    int load(const std::string &text) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before read_mapdata opens it.
        std::ofstream(path_, std::ios::trunc) << text;
        // The return value is 0 even when the file or the regions are unusable, so only
        // mapdata_count tells how many rules were accepted.
        EXPECT_EQ(read_mapdata(path_.c_str(), static_cast<int>(regions_.size()), regions_.data()), 0);
        return mapdata_count;
    }
    // Each rule must bring its own line end, or END would be joined to the last one.
    int loadRules(const std::string &rules) { return load("[DATA MAP]\nSTART\n" + rules + "END\n"); }

    std::vector<uint16_t> extra_;
    std::vector<MapRegion> regions_;
    std::string path_;
};

TEST_F(DataMap, RuleAcceptance) {
    struct Case {
        const char *line;
        bool accepted;
    };
    // Blocks are checked by their last register: 990 with count 10 ends at 999 and fits, 991 ends
    // at 1000 and does not. Likewise 5590 with count 11 ends at 5600, one past the extra region.
    // 65546 is 65536 + 10, which leaves 10 in 16 bits.
    const Case cases[] = {
        {"0 990 10 0 0", true},
        {"0 991 10 0 0", false},     // destination runs past the database
        {"0 1000 1 0 0", false},     // destination outside
        {"0 0 0 0 0", false},        // count 0
        {"5000 0 500 0 0", true},    // count 500 fits
        {"5000 500 500 3 0", true},  // ... up to the last register
        {"5000 0 501 0 0", false},   // count 501
        {"0 10 1 4 0", false},       // swap code 4
        {"0 10 1 3 65535", true},
        {"2000 0 1 0 0", false},   // source in no region
        {"5590 0 11 0 0", false},  // source block past its region
        {"5590 0 10 0 0", true},
        {"995 0 10 0 0", false},     // only the first region holding FROM counts
        {"0 10 1 0", false},         // four fields
        {"0 10 1 0 0 99 98", true},  // fields after the fifth ignored
        {" \t 0 10 1 0 0", true},    // leading white space
        {"0,10,1,0,0", true},
        {"65546 10 1 0 0", true},  // low 16 bits: FROM 10
        {" #0 10 1 0 0", false},   // a comment marker counts only in column 1
        {"", false},
    };
    // This region spans 990 to 1009 and could hold the block 995 to 1004. The database also holds
    // 995 and comes first in the list, but ends at 999, so that rule must still fail.
    regions_.push_back(MapRegion{990, 20, extra_.data()});
    for (const Case &c : cases)
        EXPECT_EQ(loadRules(std::string(c.line) + "\n"), c.accepted ? 1 : 0) << '"' << c.line << '"';
}

TEST_F(DataMap, EntryResolvesAddresses) {
    // 5010 is 10 registers into the region at 5000, and 65546 is cut to 10, which falls in the
    // database.
    ASSERT_EQ(loadRules("5010 20 4 2 7\n65546 30 2 1 0\n"), 2);
    const MapDataEntry &a = mapdata[0];
    EXPECT_EQ(a.fromAddr, 5010);
    EXPECT_EQ(a.toAddr, 20);
    EXPECT_EQ(a.regCount, 4);
    EXPECT_EQ(a.swapCode, 2);
    EXPECT_EQ(a.delayPreset, 7);
    // The counter starts at the preset, so a delayed rule waits before its first copy.
    EXPECT_EQ(a.delayCount, 7);
    EXPECT_EQ(a.fromPtr, extra_.data() + 10);
    EXPECT_EQ(a.toPtr, getMBiptr(20));
    EXPECT_EQ(mapdata[1].fromAddr, 10);
    EXPECT_EQ(mapdata[1].fromPtr, getMBiptr(10));
}

TEST_F(DataMap, FileStructure) {
    const std::string rule = "0 10 1 0 0\n";
    // The rule has 10 characters; 189 blanks bring it to 199, the longest line read in one piece.
    const std::string longRule = "0 10 1 0 0" + std::string(189, ' ');  // 199 characters
    struct Case {
        std::string text;
        int count;
    };
    // Keywords match in either case and only as a prefix, which is why ENDING also ends the list.
    // In the last case the split drops the comment mark from the remainder, so "0 30 1 0 0" counts
    // as a rule.
    const Case cases[] = {
        {"START\n" + rule, 0},                // no section head
        {"[DATA MAP]\n" + rule + rule, 0},    // no START
        {"  [DATA MAP]\nSTART\n" + rule, 0},  // head not in column 1
        {"[data map]\nstart\n" + rule + "end\n" + rule, 1},
        {"[Data Map] here\nStArT of rules\n" + rule + "eNd\n", 1},
        {"[OTHER]\n" + rule + "[DATA MAP]\n" + rule + "START\n" + rule + rule, 2},
        {"[DATA MAP]\nSTART\n# note\n" + rule + "#0 20 1 0 0\n" + rule, 2},
        {"[DATA MAP]\nSTART\n" + rule + "[NEXT SECTION]\n" + rule, 1},
        {"[DATA MAP]\nSTART\n" + rule + "ENDING\n" + rule, 1},
        {"[DATA MAP]\nSTART\n" + rule + "0 20 1 0 0", 2},  // last line without line end
        // a line over 199 characters is split, its remainder read as a line
        {"[DATA MAP]\nSTART\n" + longRule + "0 20 2 0 0\n", 2},
        {"[DATA MAP]\nSTART\n" + longRule + "END\n" + rule, 1},
        {"[DATA MAP]\nSTART\n#" + std::string(198, 'x') + "0 30 1 0 0\n", 1},
    };
    for (const Case &c : cases) EXPECT_EQ(load(c.text), c.count) << c.text;
    // The loop ended on another file, so the split rule is loaded again to check that its
    // remainder was parsed as the second entry.
    load("[DATA MAP]\nSTART\n" + longRule + "0 20 2 0 0\n");
    EXPECT_EQ(mapdata[1].toAddr, 20);
    EXPECT_EQ(mapdata[1].regCount, 2);
}

TEST_F(DataMap, AtMost200Entries) {
    std::string rules;
    // Each rule has its own destination, so the last entry shows which rules were kept: 0 to 199,
    // with the 201st dropped.
    for (int i = 0; i < 201; ++i) rules += "0 " + std::to_string(i) + " 1 0 0\n";
    EXPECT_EQ(loadRules(rules), 200);
    EXPECT_EQ(mapdata[199].toAddr, 199);
}

TEST_F(DataMap, FailedReadClearsTheTable) {
    const std::string good = "[DATA MAP]\nSTART\n0 10 1 0 0\n";
    ASSERT_EQ(load(good), 1);
    // A valid table is loaded before each failing read, since otherwise an untouched table could
    // pass for a cleared one.
    EXPECT_EQ(read_mapdata("/nonexistent/diag_mapdata.cfg", 2, regions_.data()), 0);
    EXPECT_EQ(mapdata_count, 0);
    EXPECT_EQ(mapdata[0].regCount, 0);

    ASSERT_EQ(load(good), 1);
    EXPECT_EQ(read_mapdata(path_.c_str(), 0, regions_.data()), 0);
    EXPECT_EQ(mapdata_count, 0);
    EXPECT_EQ(mapdata[0].toPtr, nullptr);

    ASSERT_EQ(load(good), 1);
    EXPECT_EQ(read_mapdata(path_.c_str(), 2, nullptr), 0);
    EXPECT_EQ(mapdata_count, 0);

    // The same rule was accepted while the database was open; without one, destination 10 does not
    // exist.
    MB_Close();  // destinations are checked against the open database
    EXPECT_EQ(load(good), 0);
}

TEST_F(DataMap, DelayCountsRuns) {
    struct Case {
        int delay;
        std::vector<int> copiedOn;
    };
    // A rule copies once in delay + 1 runs, after the waiting: delay 2 skips runs 1 and 2 and
    // copies on 3, 6 and 9.
    const Case cases[] = {{0, {1, 2, 3, 4, 5, 6, 7, 8, 9}}, {2, {3, 6, 9}}, {1, {2, 4, 6, 8}}};
    for (const Case &c : cases) {
        ASSERT_EQ(loadRules("5000 0 1 0 " + std::to_string(c.delay) + "\n"), 1);
        // Clears the value left by the previous case, which could equal a run number and be taken
        // for a copy.
        MB_SetWord(0, 0);
        std::vector<int> copied;
        for (int run = 1; run <= 9; ++run) {
            // The source holds the current run number, so finding it in register 0 proves the copy
            // happened in this very run.
            extra_[0] = static_cast<uint16_t>(run);
            mapdata_run();
            if (MB_GetWord(0) == run) copied.push_back(run);
        }
        EXPECT_EQ(copied, c.copiedOn) << "delay " << c.delay;
    }
}

TEST_F(DataMap, SwapCodes) {
    struct Case {
        int swap;
        std::vector<uint16_t> src, dst;
    };
    // Code 1 exchanges the words of a pair, code 3 the bytes within each word, and code 2 does
    // both: 0x0102, 0x0304 becomes 0x0403, 0x0201.
    const Case cases[] = {
        {0, {0x0102, 0x0304}, {0x0102, 0x0304}},
        {1, {0x0102, 0x0304}, {0x0304, 0x0102}},
        {2, {0x0102, 0x0304}, {0x0403, 0x0201}},
        {3, {0x0102, 0x0304}, {0x0201, 0x0403}},
        // odd counts: the unpaired last register is copied (code 1) or
        // byte-swapped (code 2), and nothing outside either block moves
        {0, {0x0102, 0x0304, 0x0506}, {0x0102, 0x0304, 0x0506}},
        {1, {0x0102, 0x0304, 0x0506}, {0x0304, 0x0102, 0x0506}},
        {2, {0x0102, 0x0304, 0x0506}, {0x0403, 0x0201, 0x0605}},
        {3, {0x0102, 0x0304, 0x0506}, {0x0201, 0x0403, 0x0605}},
        {1, {0x0102}, {0x0102}},
        {2, {0x0102}, {0x0201}},
    };
    for (const Case &c : cases) {
        const int n = static_cast<int>(c.src.size());
        // the source region is exactly the block, so a read past it is caught
        std::vector<uint16_t> src = c.src;
        regions_[1] = MapRegion{kExtraFirst, static_cast<uint16_t>(n), src.data()};
        ASSERT_EQ(loadRules("5000 100 " + std::to_string(n) + " " + std::to_string(c.swap) + " 0\n"), 1);
        // Fills the destination and one guard register on each side, so a copy that starts early
        // or runs long changes a guard.
        for (int r = 99; r <= 100 + n; ++r) MB_SetWord(r, 0xEEEE);
        mapdata_run();
        EXPECT_EQ(MB_GetWord(99), 0xEEEE);
        EXPECT_EQ(MB_GetWord(100 + n), 0xEEEE);
        for (int j = 0; j < n; ++j)
            EXPECT_EQ(MB_GetWord(100 + j), c.dst[j]) << "swap " << c.swap << " n " << n << " reg " << j;
        // Swapping must happen on the way to the destination, not in the source block.
        EXPECT_EQ(src, c.src);
    }
}

TEST_F(DataMap, OverlappingBlocksCopyTheSourceAsItWas) {
    struct Case {
        const char *rule;
        std::vector<uint16_t> want;
    };
    // Copying register by register in rising order would spread the first value and give 1, 1, 1,
    // 1, 1 in the first case. In the last case register 4 is only read, so it keeps 5.
    const Case cases[] = {
        {"0 1 4 0 0\n", {1, 1, 2, 3, 4}},
        {"0 1 4 1 0\n", {1, 2, 1, 4, 3}},
        {"1 0 4 3 0\n", {0x0200, 0x0300, 0x0400, 0x0500, 5}},
    };
    for (const Case &c : cases) {
        // Each case overwrites these registers, so they are set anew.
        for (int r = 0; r < 5; ++r) MB_SetWord(r, r + 1);
        ASSERT_EQ(loadRules(c.rule), 1);
        mapdata_run();
        for (int r = 0; r < 5; ++r) EXPECT_EQ(MB_GetWord(r), c.want[r]) << c.rule << " reg " << r;
    }
}

TEST_F(DataMap, RunStaysInsideTheTable) {
    ASSERT_EQ(loadRules("5000 0 1 0 0\n"), 1);
    // The table holds 200 entries, so the run has to limit this count itself and still carry out
    // the one loaded rule.
    mapdata_count = 65535;  // a host that wrote the count by hand
    extra_[0] = 42;
    mapdata_run();
    EXPECT_EQ(MB_GetWord(0), 42);
    mapdata_count = 0;
    extra_[0] = 43;
    mapdata_run();
    // With a count of 0 the loaded rule is ignored, and 43 must not arrive.
    EXPECT_EQ(MB_GetWord(0), 42);
}

}  // namespace
