// The routines that change entries by slot and move runs through
// descriptors, on image files: the medium after each change, read back
// without the library, and the check of the result.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "loop_device.h"
#include "volume_builder.h"
#include "y8fs.h"

using namespace y8test;
namespace f = y8fs;

namespace {

// Slots 0-3 share table sector 1, slot 4 is in sector 2.
const SuperblockPlan layout{.max_objects = 16, .max_sectors = 2048, .first_avail = 14};
const std::vector<EntryPlan> entries = {
    {.name = "a", .sectors = 2, .start = 5},  {.name = "old", .sectors = 3, .start = 7, .flags = 1},
    {.name = "b", .sectors = 1, .start = 10}, {.name = "c", .sectors = 2, .start = 11},
    {.name = "d", .sectors = 1, .start = 13},
};

struct Change {
    const char* name;
    std::function<int(y8fs_volume*)> call;
    std::vector<EntryPlan> after;  // the table afterwards
    std::uint32_t first_avail;
};
void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

std::vector<EntryPlan> with(std::vector<EntryPlan> table, std::size_t slot, EntryPlan entry) {
    if (slot == table.size()) {
        table.push_back(entry);
    } else {
        table[slot] = entry;
    }
    return table;
}

mhead new_record(std::uint32_t start, std::uint32_t sectors) {
    return make_record({.name = "new", .sectors = sectors, .start = start});
}

// A replacement's new entry is created one second after the old one (0 here).
constexpr std::int32_t later = 1;

// The replacement of slot `old` by a run of `sectors` sectors wherever
// y8fs_replace_space puts it.
int replace_by(y8fs_volume* v, int old, std::uint32_t sectors) {
    std::uint32_t start = 0;
    const int slot = y8fs_replace_space(v, old, sectors, &start);
    return slot < 0 ? -1 : y8fs_replace(v, old, new_record(start, sectors), slot);
}

class EntryChange : public testing::TestWithParam<Change> {};

TEST_P(EntryChange, LeavesASoundTable) {
    const Change& c = GetParam();
    TempDir dir;
    const std::string image = dir.path + "/volume.img";
    write_file(image, std::string(2048 * 512, '\0'));
    write_volume(image, layout, entries);
    y8fs_volume* volume = y8fs_open_volume(image.c_str(), y8fs_kind::image, 0);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(c.call(volume), 0);
    SuperblockPlan expected_sb = layout;
    expected_sb.first_avail = c.first_avail;
    const VolumeState expected = state_of(expected_sb, c.after);
    EXPECT_EQ(read_state(image), expected);
    // The handle is in step with the medium.
    EXPECT_EQ(volume->counters, expected.counters);
    EXPECT_EQ(std::vector<mhead>(y8fs_table(*volume).begin(), y8fs_table(*volume).end()), expected.table);
    EXPECT_EQ(y8fs_check(volume->counters, y8fs_table(*volume), stderr), 0u);
    EXPECT_EQ(y8fs_close(volume), 0);
}

const EntryPlan a_deleted{.name = "a", .sectors = 2, .start = 5, .flags = 1};

INSTANTIATE_TEST_SUITE_P(
    , EntryChange,
    testing::Values(
        Change{"EraseWidensToTheSuccessor", [](y8fs_volume* v) { return y8fs_erase_slot(v, 0); },
               with(entries, 0, a_deleted), 14},
        Change{"EraseOfTheLastSlotTrims",
               [](y8fs_volume* v) { return y8fs_erase_slot(v, 4); },
               {entries.begin(), entries.end() - 1},
               13},
        Change{"Rename", [](y8fs_volume* v) { return y8fs_rename(v, 2, std::string(63, 'r').c_str(), -1); },
               with(entries, 2, {.name = std::string(63, 'r'), .sectors = 1, .start = 10}), 14},
        Change{"RenameOverTheSameSector", [](y8fs_volume* v) { return y8fs_rename(v, 0, "c", 3); },
               with(with(entries, 0, {.name = "c", .sectors = 2, .start = 5}), 3,
                    {.name = "c", .sectors = 2, .start = 11, .flags = 1}),
               14},
        Change{"RenameOverTheLastSlotElsewhere", [](y8fs_volume* v) { return y8fs_rename(v, 0, "d", 4); },
               with({entries.begin(), entries.end() - 1}, 0, {.name = "d", .sectors = 2, .start = 5}), 13},
        Change{"ReplaceIntoADeletedSlotOfTheSameSector",
               [](y8fs_volume* v) { return y8fs_replace(v, 0, new_record(7, 2), 1); },
               with(with(entries, 0, a_deleted), 1, {.name = "new", .sectors = 2, .start = 7, .created = later}), 14},
        Change{"ReplaceAtTheAppendPoint", [](y8fs_volume* v) { return y8fs_replace(v, 2, new_record(14, 4), 5); },
               with(with(entries, 2, {.name = "b", .sectors = 1, .start = 10, .flags = 1}), 5,
                    {.name = "new", .sectors = 4, .start = 14, .created = later}),
               18},
        // In place: the last slot's new run at the append point, then back
        // into the sectors the first replacement left free before it.
        Change{"ReplaceTheLastSlotInPlace", [](y8fs_volume* v) { return replace_by(v, 4, 3); },
               with(entries, 4, {.name = "new", .sectors = 3, .start = 14, .created = later}), 17},
        Change{"ReplaceTheLastSlotInPlaceTwice",
               [](y8fs_volume* v) { return replace_by(v, 4, 3) != 0 ? -1 : replace_by(v, 4, 1); },
               with(entries, 4, {.name = "new", .sectors = 1, .start = 13, .created = later + 1}), 14},
        Change{"ReplaceInPlaceTakesTheFrontOfADeletedSuccessor", [](y8fs_volume* v) { return replace_by(v, 0, 2); },
               with(with(entries, 0, {.name = "new", .sectors = 2, .start = 7, .created = later}), 1,
                    {.name = "old", .sectors = 1, .start = 9, .flags = 1}),
               14},
        // The sectors that slot 0's move left free join its deleted run.
        Change{"EraseAfterAReplacementInPlaceTakesInTheSectorsLeftFree",
               [](y8fs_volume* v) { return replace_by(v, 0, 2) != 0 ? -1 : y8fs_erase_slot(v, 0); },
               with(with(entries, 0, {.name = "new", .sectors = 4, .start = 5, .flags = 1, .created = later}), 1,
                    {.name = "old", .sectors = 1, .start = 9, .flags = 1}),
               14},
        Change{
            "ReplaceInPlaceWidensADeletedPredecessorOfTheSameSector",
            [](y8fs_volume*
                   v) { return y8fs_erase_slot(v, 4) != 0 || y8fs_erase_slot(v, 2) != 0 ? -1 : replace_by(v, 3, 1); },
            {entries[0],
             entries[1],
             {.name = "b", .sectors = 3, .start = 10, .flags = 1},
             {.name = "new", .sectors = 1, .start = 13, .created = later}},
            14},
        Change{"ReplaceWithoutRoomBesideTakesADeletedSlotOfTheSameSector",
               [](y8fs_volume* v) { return replace_by(v, 2, 3); },
               with(with(entries, 1, {.name = "new", .sectors = 3, .start = 7, .created = later}), 2,
                    {.name = "b", .sectors = 1, .start = 10, .flags = 1}),
               14},
        // A deleted predecessor in another table sector would stop reaching
        // the rewritten slot: the new entry goes elsewhere.
        Change{"ReplaceBesideADeletedPredecessorOfAnotherSectorGoesElsewhere",
               [](y8fs_volume* v) { return y8fs_erase_slot(v, 3) != 0 ? -1 : replace_by(v, 4, 2); },
               {entries[0], entries[1], entries[2], {.name = "new", .sectors = 2, .start = 11, .created = later}},
               13}),
    [](const auto& row) { return std::string(row.param.name); });

// Deleting by name and deleting by slot are one routine: after a
// replacement in place has left free sectors before a run, both give the
// volume the same bytes, those sectors joined to the deleted run or given
// back to the append point with the last slot.
TEST(EntryErase, ByNameAndBySlotGiveTheSameBytes) {
    struct Row {
        const char* what;
        int replaced;               // the slot replaced in place first
        std::uint32_t sectors;      // by a run of this many sectors
        int erased;                 // then the slot deleted
        std::uint32_t first_avail;  // afterwards
    };
    for (const Row& row : {Row{"a middle slot", 0, 2, 0, 14}, Row{"the last slot", 4, 3, 4, 13}}) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        std::vector<std::uint8_t> results[2];
        for (int way = 0; way < 2; ++way) {
            const std::string image = dir.path + "/volume" + std::to_string(way) + ".img";
            write_file(image, std::string(2048 * 512, '\0'));
            write_volume(image, layout, entries);
            y8fs_volume* volume = y8fs_open_volume(image.c_str(), y8fs_kind::image, 0);
            ASSERT_NE(volume, nullptr);
            ASSERT_EQ(replace_by(volume, row.replaced, row.sectors), 0);
            ASSERT_EQ(way == 0 ? volerase(volume, "new") : y8fs_erase_slot(volume, row.erased), 0);
            EXPECT_EQ(f::get(volume->counters, f::counter::FirstAvail), row.first_avail);
            EXPECT_EQ(y8fs_check(volume->counters, y8fs_table(*volume), stderr), 0u);
            EXPECT_EQ(y8fs_close(volume), 0);
            results[way] = read_bytes(image, 0, 32 * 512);
        }
        EXPECT_EQ(results[0], results[1]);
    }
}

// Of two live entries of one name, the later is the one a replacement
// wrote: its creation time is made later than the old one's, and one that
// is later already is kept.
TEST(EntryReplace, TheNewEntryIsCreatedAfterTheOld) {
    for (const auto& [given, stored] : {std::pair{50, 101}, std::pair{100, 101}, std::pair{200, 200}}) {
        TempDir dir;
        const std::string image = dir.path + "/volume.img";
        write_file(image, std::string(2048 * 512, '\0'));
        std::vector<EntryPlan> table = entries;
        table[2].created = 100;
        write_volume(image, layout, table);
        y8fs_volume* volume = y8fs_open_volume(image.c_str(), y8fs_kind::image, 0);
        ASSERT_NE(volume, nullptr);
        mhead record = new_record(14, 4);
        f::put(record, f::rec::created, std::int32_t{given});
        ASSERT_EQ(y8fs_replace(volume, 2, record, 5), 0);
        EXPECT_EQ(f::get(read_record(image, 1, 5), f::rec::created), stored) << given;
        EXPECT_EQ(y8fs_close(volume), 0);
    }
}

TEST(EntryRefusal, ChangesNothing) {
    TempDir dir;
    const std::string image = dir.path + "/volume.img";
    write_file(image, std::string(2048 * 512, '\0'));
    write_volume(image, layout, entries);
    const VolumeState before = read_state(image);
    y8fs_volume* volume = y8fs_open_volume(image.c_str(), y8fs_kind::image, 0);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(y8fs_erase_slot(volume, 1), -1);  // deleted already
    EXPECT_EQ(y8fs_erase_slot(volume, 5), -1);  // not in use
    EXPECT_EQ(y8fs_rename(volume, 0, std::string(64, 'n').c_str(), -1), -1);
    EXPECT_EQ(y8fs_rename(volume, 0, "b", 0), -1);
    EXPECT_EQ(y8fs_replace(volume, 1, new_record(14, 1), 5), -1);
    EXPECT_EQ(y8fs_replace(volume, 4, new_record(20, 1), 4), -1);  // not where an in-place run goes
    EXPECT_EQ(read_state(image), before);
    EXPECT_EQ(y8fs_close(volume), 0);
}

// A handle opened without its records: every routine that reads them
// refuses it with a line of its own and leaves the medium as it is.
TEST(EntryRefusal, AHandleWithoutItsTable) {
    TempDir dir;
    const std::string image = dir.path + "/volume.img";
    write_file(image, std::string(2048 * 512, '\0'));
    write_volume(image, layout, entries);
    const VolumeState before = read_state(image);
    y8fs_volume* volume = y8fs_open_without_table(image.c_str(), y8fs_kind::image, 0);
    ASSERT_NE(volume, nullptr);
    ASSERT_FALSE(y8fs_table_loaded(*volume));
    const mhead record = new_record(14, 1);
    std::uint32_t start = 0;
    y8fs_compact_plan compacted;
    const struct {
        std::function<int()> call;
        std::string message;
        int result = -1;
    } cases[] = {
        {[&] { return y8fs_lookup(volume, "a", nullptr); }, "y8fs_lookup: the table of the volume is not loaded!\n"},
        {[&] { return static_cast<int>(y8fs_count(volume, nullptr)); },
         "y8fs_count: the table of the volume is not loaded!\n", 0},
        {[&] { return y8fs_findspace(volume, 1, &start); }, "y8fs_findspace: the table of the volume is not loaded!\n"},
        {[&] { return y8fs_replace_space(volume, 0, 1, &start); },
         "y8fs_findspace: the table of the volume is not loaded!\n"},
        {[&] { return volerase(volume, "a"); }, "volerase: the table of the volume is not loaded!\n"},
        {[&] { return y8fs_compact(volume, compacted); }, "y8fs_compact: the table of the volume is not loaded!\n"},
        {[&] { return y8fs_erase_slot(volume, 0); }, "y8fs_erase_slot: the table of the volume is not loaded!\n"},
        {[&] { return y8fs_rename(volume, 0, "z", -1); }, "y8fs_rename: the table of the volume is not loaded!\n"},
        {[&] { return y8fs_replace(volume, 0, record, 5); }, "y8fs_replace: the table of the volume is not loaded!\n"},
        {[&] { return y8fs_update_mhead(volume, record, 5); },
         "y8fs_update_mhead: the table of the volume is not loaded!\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.call(), c.result) << c.message;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    EXPECT_EQ(read_state(image), before);
    EXPECT_EQ(y8fs_close(volume), 0);
}

// The data of `job` onto its run to the sync, `most` bytes a step; the
// outcome of the step that ended it.
y8fs_store_outcome run_to_sync(y8fs_volume* volume, y8fs_store_job& job, std::uint64_t most) {
    while (!job.synced) {
        const y8fs_store_outcome step = y8fs_store_run(volume, job, most);
        if (step != y8fs_store_outcome::done) return step;
    }
    return y8fs_store_outcome::done;
}

// A run from a file at an offset, its last sector filled with zeros, the
// entry after it, and the content read back.
TEST(Store, WritesTheRunThenTheEntryAndReadsItBack) {
    TempDir dir;
    const std::string image = dir.path + "/volume.img";
    write_file(image, std::string(2048 * 512, '\x77'));
    write_volume(image, layout, entries);
    const std::string content = sample_bytes(3 * 512 + 100, 4);
    const std::string input = dir.path + "/input";
    write_file(input, "head" + content);
    const int in = ::open(input.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    y8fs_volume* volume = y8fs_open_volume(image.c_str(), y8fs_kind::image, 0);
    ASSERT_NE(volume, nullptr);
    y8fs_store_job job;
    job.in = in;
    job.positioned = true;
    job.from = 4;
    job.bytes = content.size();
    job.start = 14;
    job.record = make_record({.name = "new", .sectors = 4});
    job.slot = 5;
    // The entry waits for the data.
    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_store_entry(volume, job), y8fs_store_outcome::entry_failed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "y8fs_store_entry: the data is not on the medium yet!\n");
    ASSERT_EQ(y8fs_store(volume, job), y8fs_store_outcome::done);
    std::string expected = content + std::string(512 - 100, '\0');
    const std::vector<std::uint8_t> stored = read_bytes(image, 14 * 512, 4 * 512);
    EXPECT_TRUE(std::string(stored.begin(), stored.end()) == expected);
    EXPECT_EQ(read_bytes(image, 18 * 512, 1)[0], 0x77);  // nothing beyond the run
    EXPECT_EQ(read_state(image), state_of({.max_objects = 16, .max_sectors = 2048, .first_avail = 18},
                                          with(entries, 5, {.name = "new", .sectors = 4, .start = 14})));

    // Read back at any byte of the run, and never beyond it.
    std::vector<std::uint8_t> back(700);
    const mhead stored_record = read_record(image, 1, 5);
    EXPECT_EQ(y8fs_read_content(volume, stored_record, 3, back), 0);
    EXPECT_TRUE(std::string(back.begin(), back.end()) == content.substr(3, 700));
    EXPECT_EQ(y8fs_read_content(volume, stored_record, 4 * 512 - 700, back), 0);
    EXPECT_TRUE(std::string(back.begin(), back.end()) == expected.substr(4 * 512 - 700));
    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_read_content(volume, stored_record, 4 * 512 - 699, back), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "y8fs_read_content: bytes 1349+700 lie beyond the run of 2048 bytes\n");
    // A run that the medium's end cuts off is an error, not the content's end.
    const mhead cut = make_record({.name = "cut", .sectors = 4, .start = 2046});
    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_read_content(volume, cut, 512, back), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "y8fs_blk: Input/output error\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_read_content(volume, cut, 512, back, y8fs_read_failure::quiet), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // A run beyond MaxSectors is refused before anything is written.
    y8fs_store_job beyond;
    beyond.in = in;
    beyond.positioned = true;
    beyond.bytes = 2 * 512;
    beyond.start = 2047;
    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_store_run(volume, beyond, 2 * 512), y8fs_store_outcome::data_failed);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "y8fs_store_run: run 2047+2 lies beyond MaxSectors\n");
    EXPECT_EQ(read_bytes(image, 2047 * 512, 1)[0], 0x77);
    ::close(in);
    EXPECT_EQ(y8fs_close(volume), 0);
}

// From a pipe at its position, a step of the size asked for at a time, the
// last sector filled with zeros; a short input says how much arrived and
// leaves the sectors after the last whole step alone, with nothing said.
TEST(Store, ReadsAStreamInStepsAndFillsTheLastSector) {
    TempDir dir;
    const std::string image = dir.path + "/volume.img";
    const std::string content = sample_bytes(5 * 512 + 7, 6);
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole);
        write_file(image, std::string(2048 * 512, '\x77'));
        write_volume(image, layout, entries);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        const std::string sent = whole ? content : content.substr(0, 4 * 512 + 107);
        ASSERT_EQ(::write(ends[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
        ::close(ends[1]);
        y8fs_volume* volume = y8fs_open_volume(image.c_str(), y8fs_kind::image, 0);
        ASSERT_NE(volume, nullptr);
        y8fs_store_job job;
        job.in = ends[0];
        job.bytes = whole ? content.size() : 6 * 512;
        job.start = 14;
        testing::internal::CaptureStderr();
        const y8fs_store_outcome outcome = run_to_sync(volume, job, 2 * 512);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ::close(ends[0]);
        if (whole) {
            EXPECT_EQ(outcome, y8fs_store_outcome::done);
            const std::vector<std::uint8_t> stored = read_bytes(image, 14 * 512, 7 * 512);
            EXPECT_TRUE(std::string(stored.begin(), stored.end()) ==
                        content + std::string(512 - 7, '\0') + std::string(512, '\x77'));
        } else {
            EXPECT_EQ(outcome, y8fs_store_outcome::input_short);
            EXPECT_EQ(job.read, 4 * 512 + 107);
            EXPECT_FALSE(job.synced);
            EXPECT_NE(read_bytes(image, 17 * 512, 1)[0], 0x77);
            EXPECT_EQ(read_bytes(image, 18 * 512, 1)[0], 0x77);
        }
        EXPECT_EQ(y8fs_close(volume), 0);
    }
}

}  // namespace
