// The repair in the library, on image files: a sound volume is left alone,
// a cancelled repair writes nothing, the handle stays in step with the
// medium, and a large table is repaired across its sectors. The damaged
// volumes themselves are volcheck's tests, and the cuts the crash replay's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loop_device.h"
#include "volume_builder.h"
#include "y8fs.h"

using namespace y8test;
namespace f = y8fs;

namespace {

// Member order matters here: image is built from dir.path, so dir has to be declared, and thus
// constructed, before it.
struct Repair : testing::Test {
    TempDir dir;
    std::string image = dir.path + "/volume.img";

    // Zero-fills the whole image before the volume is laid on it, so table slots without an entry
    // read back as zeros. The problems found on opening are dropped; the tests look only at the
    // handle, which each of them checks for null and closes itself.
    y8fs_volume* make(const SuperblockPlan& sb, const std::vector<EntryPlan>& entries, std::size_t sectors = 4096) {
        write_file(image, std::string(sectors * f::sector_size, '\0'));
        write_volume(image, sb, entries);
        std::vector<y8fs_problem> problems;
        return y8fs_open_for_repair(image.c_str(), y8fs_kind::image, problems);
    }
};

// Sixteen slots at four to a sector fill sectors 1 to 4, so data can start at sector 5.
const SuperblockPlan layout{.max_objects = 16, .max_sectors = 4096, .first_avail = 20};

TEST_F(Repair, ASoundVolumeIsLeftAsItIs) {
    // The runs join without a gap, 5+2=7, 7+8=15 and 15+5=20, and the last one ends exactly at
    // FirstAvail, so no counter or deleted run needs changing.
    y8fs_volume* volume = make(layout, {{.name = "a", .sectors = 2, .start = 5},
                                        {.name = "b", .sectors = 8, .start = 7, .flags = 1},
                                        {.name = "c", .sectors = 5, .start = 15}});
    ASSERT_NE(volume, nullptr);
    // Taken after the open, so the comparison below covers the planning and the repair, not the
    // open itself.
    const std::vector<std::uint8_t> before = read_file(image);
    EXPECT_TRUE(y8fs_plan_repair(*volume, true).repairs.empty());
    std::vector<y8fs_repair> made;
    EXPECT_EQ(y8fs_repair_volume(volume, true, made), y8fs_repair_result::done);
    EXPECT_TRUE(made.empty());
    EXPECT_TRUE(read_file(image) == before);
    EXPECT_EQ(y8fs_close(volume), 0);
}

TEST_F(Repair, ACancelledRepairStopsBeforeItsFirstWrite) {
    // The only run ends at 5+2=7 while FirstAvail says 20, which leaves exactly one repair due.
    y8fs_volume* volume = make(layout, {{.name = "a", .sectors = 2, .start = 5}});
    ASSERT_NE(volume, nullptr);
    const std::vector<std::uint8_t> before = read_file(image);
    std::vector<y8fs_repair> made;
    // Already set before the call, so the repair meets the cancel before it has written anything.
    const volatile int cancel = 1;
    EXPECT_EQ(y8fs_repair_volume(volume, false, made, &cancel), y8fs_repair_result::cancelled);
    // The list holds the repair although the image stays unchanged: after a cancel, an entry in it
    // does not prove a write.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(y8fs_repair_line(made[0]), "volume: FirstAvail 20 set to 7");
    EXPECT_TRUE(read_file(image) == before);
    EXPECT_EQ(y8fs_close(volume), 0);
}

// Repairs in three table sectors and the counters: the handle mirrors the
// medium after them, and trailing slots never written leave the count.
// Slot 4 records replacing slot 1, as a replacement cut short leaves it.
TEST_F(Repair, TheHandleStaysInStepWithTheMedium) {
    SuperblockPlan sb = layout;
    sb.cur_objects = 12;
    y8fs_volume* volume = make(sb, {{.name = std::string(64, 'n'), .sectors = 2, .start = 5},
                                    {.name = "x", .sectors = 1, .start = 7, .created = 3},
                                    {.name = "gone", .sectors = 1, .start = 8, .flags = 1},
                                    {.name = "y", .sectors = 1, .start = 12},
                                    {.name = "x", .sectors = 2, .start = 13, .created = 4, .replaces = 1}});
    ASSERT_NE(volume, nullptr);
    std::vector<y8fs_repair> made;
    EXPECT_EQ(y8fs_repair_volume(volume, false, made), y8fs_repair_result::done);
    std::vector<std::string> lines;
    for (const y8fs_repair& r : made) lines.push_back(y8fs_repair_line(r));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "volume: CurObjects 12 set to 5: slots 5 to 11 were never written",
                         "slot 0 <" + std::string(64, 'n') + ">: name terminated after its first 63 characters",
                         "slot 1 <x>: entry deleted: slot 4 holds the same name and records replacing it (a "
                         "replacement cut short)",
                         "slot 2 <gone>: deleted run 8+1 set to 8+4",
                         "volume: FirstAvail 20 set to 15",
                     }));
    const VolumeState now = read_state(image);
    EXPECT_EQ(volume->counters, now.counters);
    EXPECT_EQ(std::vector<mhead>(y8fs_table(*volume).begin(), y8fs_table(*volume).end()), now.table);
    std::vector<y8fs_problem> left;
    EXPECT_EQ(y8fs_check_volume(*volume, left), 0);
    EXPECT_TRUE(left.empty()) << y8fs_problem_line(left.front());
    EXPECT_EQ(y8fs_close(volume), 0);
}

// A rename across table sectors, finished, leaves its record in the renamed
// entry's slot; it proves nothing against another entry that damage gives
// the same name, and it finishes the rename again only when damage brings
// back the very entry the rename deleted.
TEST_F(Repair, AStaleRecordProvesOnlyTheChangeItRecords) {
    y8fs_volume* volume = make({.max_objects = 16, .max_sectors = 4096, .first_avail = 11}, consecutive_entries(6, 5));
    ASSERT_NE(volume, nullptr);
    ASSERT_EQ(y8fs_rename(volume, 5, "e0", 0), 0);
    EXPECT_EQ(y8fs_close(volume), 0);
    const std::vector<std::uint8_t> renamed = read_file(image);
    const std::size_t slot0 = f::sector_size;  // the table begins at sector 1

    const auto plan_of = [this](bool give_up) {
        std::vector<y8fs_problem> problems;
        y8fs_volume* opened = y8fs_open_for_repair(image.c_str(), y8fs_kind::image, problems);
        std::vector<std::string> lines;
        if (opened == nullptr) return lines;
        for (const y8fs_repair& r : y8fs_plan_repair(*opened, give_up).repairs) lines.push_back(y8fs_repair_line(r));
        EXPECT_EQ(y8fs_close(opened), 0);
        return lines;
    };
    // Slot 2's name made "e0" too: only -y decides, by the times.
    write_file(image, renamed);
    write_bytes(image, slot0 + 2 * f::slot_size + f::rec::name_offset + 1, {'0'});
    EXPECT_EQ(plan_of(false), std::vector<std::string>{});
    EXPECT_EQ(plan_of(true), std::vector<std::string>{
                                 "slot 5 <e0>: entry deleted: slot 2 holds the same name, created at the same time"});
    // Slot 0's deleted bit cleared: the entry the rename deleted, as it was.
    write_file(image, renamed);
    write_bytes(image, slot0 + f::rec::flags.offset, {0});
    EXPECT_EQ(plan_of(false), std::vector<std::string>{"slot 0 <e0>: entry deleted: slot 5 holds the same name and "
                                                       "records replacing it (a replacement cut short)"});
}

// Two entries of one name in two table sectors that record each other: no
// change leaves that, so neither is proven the one replaced.
TEST_F(Repair, TwoRecordsOfEachOtherProveNothing) {
    y8fs_volume* volume = make({.max_objects = 16, .max_sectors = 4096, .first_avail = 11},
                               {{.name = "x", .sectors = 2, .start = 5, .replaces = 4},
                                {.name = "b", .sectors = 1, .start = 7},
                                {.name = "c", .sectors = 1, .start = 8},
                                {.name = "d", .sectors = 1, .start = 9},
                                {.name = "x", .sectors = 1, .start = 10, .replaces = 0}});
    ASSERT_NE(volume, nullptr);
    EXPECT_TRUE(y8fs_plan_repair(*volume, false).repairs.empty());
    const y8fs_repair_plan yes = y8fs_plan_repair(*volume, true);
    ASSERT_EQ(yes.repairs.size(), 1u);
    EXPECT_EQ(yes.repairs[0].kind, y8fs_repair_kind::same_name);
    EXPECT_EQ(y8fs_close(volume), 0);
}

// Twenty thousand slots, two of one name at the two ends of the table, the
// later one recording the earlier.
TEST_F(Repair, ALargeTable) {
    constexpr std::uint32_t many = 20000;
    constexpr std::uint32_t data_start = 1 + many / 4;
    std::vector<EntryPlan> entries = consecutive_entries(many, data_start);
    entries[3].name = "twin";
    entries[many - 2].name = "twin";
    entries[many - 2].replaces = 3;
    y8fs_volume* volume = make(
        {.max_objects = many, .max_sectors = data_start + many + 50, .first_avail = data_start + many + 50}, entries,
        data_start + many + 50);
    ASSERT_NE(volume, nullptr);
    std::vector<y8fs_repair> made;
    EXPECT_EQ(y8fs_repair_volume(volume, false, made), y8fs_repair_result::done);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(y8fs_repair_line(made[0]),
              "slot 3 <twin>: entry deleted: slot 19998 holds the same name and records "
              "replacing it (a replacement cut short)");
    EXPECT_EQ(y8fs_repair_line(made[1]), "volume: FirstAvail 25051 set to 25001");
    std::vector<y8fs_problem> left;
    EXPECT_EQ(y8fs_check_volume(*volume, left), 0);
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(y8fs_close(volume), 0);
}

}  // namespace
