// Configuration lookups from real files and record fields of one line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "vornutil.h"

namespace {

// Each test gets its own copy of one configuration text on disk, reopened for reading and deleted
// afterwards. A lookup takes two steps: File_Find_Section moves the stream to the wanted section,
// then the offset read with ftell goes to the File_Get*_Seek calls, which search for a key from
// there. The record field test at the end needs no file and walks a string with Record_getval and
// skiptonext.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id plus test name keeps test processes running at the same time off each other's
        // file.
        path_ = "/tmp/vu_config_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".cfg";
        FILE *w = std::fopen(path_.c_str(), "w");
        ASSERT_NE(w, nullptr);
        std::fputs(text().c_str(), w);
        // Closing flushes the buffered text; without it the reader opened next could find the file
        // empty or cut short.
        std::fclose(w);
        f_ = std::fopen(path_.c_str(), "r");
        ASSERT_NE(f_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when f_ may still be null, and
        // fclose must not be given null.
        if (f_) std::fclose(f_);
        std::remove(path_.c_str());
    }

    static std::string text() {
        // Keys repeat across sections with different values (Baud Rate is 1200, then 9600), so a
        // hit in the wrong section shows. The first "[Next]" ends a line of 3000 letters and is no
        // head: After Long still belongs to the port section.
        return "# top comment\n"
               "; another\n"
               "[Other]\n"
               "Baud Rate : 1200\n"
               "Only Other : 3\n"
               "  [ modbus PORT 1 ]   # a head may carry a comment\n"
               "Enabled     : Y\n"
               "Baud Rate   = 9600\n"
               "Parity      : E          # a comment may end a key line\n"
               "  ; indented comment\n"
               "# Stop Bits : 2\n"
               "Windows : 42\r\n"
               "Hex Value : 0x1F\n"
               "Upper Hex = 0XfF\n"
               "Negative : -12\n"
               "Too Big : 4294967296\n"
               "All Ones : 0xFFFFFFFF\n"
               "Word : abc\n"
               "Mixed : 12abc\n"
               "Hash Inside : a#b\n"
               "Empty :\n"
               "Empty Comment : # nothing\n"
               "Register = 40001\n"
               "Long Value : " +
               std::string(2000, 'x') + "\n" + std::string(3000, 'a') +
               "[Next]\n"  // a long line is never split in two
               "After Long : 5\n"
               "[Next]\n"
               "Enabled : N\n"
               "Only Next : 9\n";
    }

    std::string path_;
    FILE *f_ = nullptr;
};

TEST_F(ConfigFile, FindsSectionsWithoutRegardToCaseOrBlanks) {
    const struct {
        const char *name;
        bool found;
    } cases[] = {{"MODBUS PORT 1", true}, {"  Modbus Port 1 ", true}, {"next", true}, {"OTHER", true},
                 {"MODBUS PORT", false},  {"Missing", false},         {"", false}};
    // "OTHER" is looked up after "next" though it stands earlier in the file, so a search must not
    // depend on where the last one stopped.
    for (const auto &c : cases) EXPECT_EQ(File_Find_Section(f_, c.name) != 0, c.found) << c.name;
}

TEST_F(ConfigFile, LookupsInsideTheSection) {
    ASSERT_NE(File_Find_Section(f_, "MODBUS PORT 1"), 0);
    const long start = std::ftell(f_);
    // Expected results of the three lookups for one key: first character of the value, integer,
    // and integer with -1 instead of 0 when there is no usable number.
    struct Case {
        const char *key;
        char chr;
        int num, ptr;
    };
    // 0xFFFFFFFF fits 32 bits and comes back as -1, while 4294967296 does not fit and counts as no
    // number. Trailing letters spoil the whole value: "12abc" gives 0 here, but 12 from
    // Record_getval.
    const Case cases[] = {
        {"Enabled", 'Y', 0, -1},
        {"enabled", 'Y', 0, -1},
        {"  BAUD RATE ", '9', 9600, 9600},
        {"Parity", 'E', 0, -1},
        {"Windows", '4', 42, 42},
        {"Hex Value", '0', 31, 31},
        {"Upper Hex", '0', 255, 255},
        {"Negative", '-', -12, -12},
        {"Too Big", '4', 0, -1},
        {"All Ones", '0', -1, -1},
        {"Word", 'a', 0, -1},
        {"Mixed", '1', 0, -1},
        {"Hash Inside", 'a', 0, -1},
        {"Empty", ' ', 0, -1},
        {"Empty Comment", ' ', 0, -1},
        {"Register", '4', 40001, 40001},
        {"Long Value", 'x', 0, -1},
        {"After Long", '5', 5, 5},
        {"Stop Bits", ' ', 0, -1},
        {"Only Other", ' ', 0, -1},
        {"Only Next", ' ', 0, -1},
        {"", ' ', 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(File_GetChar_Seek(f_, start, c.key), c.chr);
        EXPECT_EQ(File_GetInt_Seek(f_, start, c.key), c.num);
        EXPECT_EQ(File_GetPtr_Seek(f_, start, c.key), c.ptr);
    }

    ASSERT_NE(File_Find_Section(f_, "next"), 0);
    const long next = std::ftell(f_);
    EXPECT_EQ(File_GetChar_Seek(f_, next, "Enabled"), 'N');
    EXPECT_EQ(File_GetInt_Seek(f_, next, "Only Next"), 9);
    // Both earlier sections have a Baud Rate; 0 shows that the search does not go back to them.
    EXPECT_EQ(File_GetInt_Seek(f_, next, "Baud Rate"), 0);
}

TEST_F(ConfigFile, NoFileOrKeyGivesTheAbsentValues) {
    EXPECT_EQ(File_Find_Section(nullptr, "Next"), 0);
    EXPECT_EQ(File_Find_Section(f_, nullptr), 0);
    EXPECT_EQ(File_GetChar_Seek(nullptr, 0, "Enabled"), ' ');
    EXPECT_EQ(File_GetInt_Seek(f_, 0, nullptr), 0);
    EXPECT_EQ(File_GetPtr_Seek(f_, -5, "Enabled"), -1);
}

TEST(RecordFields, ValuesAndFieldsOfALine) {
    const struct {
        const char *line;
        std::vector<int> values;
    } cases[] = {
        {"1, 3 ,0x10\t-5,,+7 # comment", {1, 3, 16, -5, 7}},
        {"1 2 3\r\n", {1, 2, 3}},
        {"4 \t, ", {4}},
        {"5#6", {5}},
        {"12abc x 0x", {12, 0, 0}},
        {"-2147483648 2147483647 4294967295 4294967296 -2147483649", {INT_MIN, INT_MAX, -1, 0, 0}},
        {"0XFFFF 0xffffffff 00000000000000000000000042", {0xFFFF, -1, 42}},
        {"", {0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const char *p = c.line;
        std::vector<int> got;
        // The value is read before moving on, so an empty line still yields one 0. Trailing
        // blanks, commas or a comment make skiptonext return null, and the cap of 20 ends the walk
        // if it never does.
        for (int i = 0; i < 20 && p; ++i, p = skiptonext(p)) got.push_back(Record_getval(p));
        EXPECT_EQ(got, c.values);
    }
    EXPECT_EQ(Record_getval(nullptr), 0);
    EXPECT_EQ(skiptonext(nullptr), nullptr);
}

}  // namespace
