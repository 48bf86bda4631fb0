// The table walk and FindName on the fake drive: which sectors are read and
// which entries match.
#include <gtest/gtest.h>

#include <string>

#include "floppy.h"
#include "floppy_fake.h"
#include "floppy_image.h"
#include "table.h"

using y8fake::machine;
using namespace y8test;

namespace {

class TableLookup : public ::testing::Test {
protected:
    void SetUp() override {
        y8fake::reset();
        ObtainDiskBuffer();
    }
    void TearDown() override { ReleaseDiskBuffer(); }
    void insert(const FloppyPlan& layout, const std::vector<EntryPlan>& entries) {
        machine().disk = make_floppy(layout, entries);
        machine().attempts.clear();
    }
};

const std::string long_name(50, 'L');

TEST_F(TableLookup, NoEntriesInUseReadsNoTableSector) {
    insert({.cur_objects = 0}, {{.name = "A"}});
    EXPECT_FALSE(FindName("A"));
    EXPECT_EQ(machine().sectors_tried(), std::vector<int>{0});
}

// Five in use: two table sectors, and slots 5 to 7 of the second are never
// looked at, whatever they hold.
TEST_F(TableLookup, FiveEntriesReadTwoTableSectors) {
    std::vector<EntryPlan> entries;
    for (int i = 0; i < 8; ++i) entries.push_back({.name = "E" + std::to_string(i)});
    insert({.cur_objects = 5, .first_data_sector = 10}, entries);
    EXPECT_TRUE(FindName("E4"));
    EXPECT_EQ(machine().sectors_tried(), (std::vector<int>{0, 10, 11}));
    EXPECT_EQ(EntryName(EntryAt(0)), "E4");
    machine().attempts.clear();
    EXPECT_FALSE(FindName("E5"));
    EXPECT_EQ(machine().sectors_tried(), (std::vector<int>{0, 10, 11}));
}

TEST_F(TableLookup, NamesMatchLiveEntriesExactly) {
    std::string unterminated(63, 'U');
    insert({.cur_objects = 6}, {{.name = "TWICE", .flags = 1},
                                {.name = "README.TXT"},
                                {.name = "TWICE", .flags = 0xFE},  // only bit 0 means deleted
                                {.name = "GONE", .flags = 1},
                                {.name = long_name},
                                {.name = unterminated}});
    // The 63-character name fills the field up to its terminator byte; bytes
    // beyond it must not be read as part of the name.
    machine().disk[(4 + 1) * 512 + 128 + 84] = 'X';
    struct Row {
        std::string wanted;
        bool found;
    };
    const Row rows[] = {{"TWICE", true},
                        {"README.TXT", true},
                        {"readme.txt", false},
                        {"README.TX", false},
                        {"README.TXTX", false},
                        {"GONE", false},
                        {long_name, true},
                        {long_name.substr(0, 43), false},
                        {unterminated, true},
                        {unterminated + "X", false},
                        {"", false}};
    for (const Row& row : rows) EXPECT_EQ(FindName(row.wanted), row.found) << row.wanted;
}

TEST_F(TableLookup, WalkVisitsLiveEntriesAndCountsDeletedOnes) {
    insert({.cur_objects = 6}, {{.name = "a", .flags = 1},
                                {.name = "b"},
                                {.name = "c", .flags = 1},
                                {.name = "d", .flags = 1},
                                {.name = "e", .flags = 1},
                                {.name = "f", .flags = 1}});
    ReadSector(0);
    machine().attempts.clear();
    TableWalk walk = StartTableWalk(6, 4);
    ASSERT_TRUE(NextLiveEntry(walk));
    EXPECT_EQ(walk.index, 1u);
    EXPECT_EQ(walk.sector, 4);
    EXPECT_EQ(walk.slot, 1u);
    EXPECT_EQ(EntryName(WalkEntry(walk)), "b");
    EXPECT_FALSE(NextLiveEntry(walk));
    EXPECT_EQ(machine().sectors_tried(), (std::vector<int>{4, 5}));  // deleted entries are stepped over, read
}

TEST_F(TableLookup, NoSignatureIsNotFound) {
    FloppyPlan layout;
    layout.signature[6] = '-';
    insert(layout, {{.name = "A"}});
    EXPECT_FALSE(FindName("A"));
    EXPECT_EQ(machine().sectors_tried(), std::vector<int>{0});
    // Byte 15 and the version are not looked at.
    layout = {};
    layout.signature[7] = '!';
    layout.version = {};
    insert(layout, {{.name = "A"}});
    EXPECT_TRUE(FindName("A"));
}

using TableLookupDeathTest = TableLookup;

TEST_F(TableLookupDeathTest, CountsAbove65535AreRangeErrors) {
    insert({.max_objects = 65536, .cur_objects = 0}, {});
    EXPECT_EXIT((void)FindName("A"), ::testing::ExitedWithCode(201), "range error: 65536 does not fit\n");
    insert({.max_objects = 65535, .cur_objects = 70000}, {});
    EXPECT_EXIT((void)FindName("A"), ::testing::ExitedWithCode(201), "range error: 70000 does not fit\n");
}

}  // namespace
