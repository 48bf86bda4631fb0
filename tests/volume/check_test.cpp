// The consistency check: a sound volume passes, each broken rule gives its line.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "check_engine.h"
#include "loop_device.h"
#include "volume_builder.h"
#include "y8fs.h"

using namespace y8test;

namespace {

struct Case {
    const char* name;
    SuperblockPlan sb;
    std::vector<EntryPlan> entries;
    std::string report;                    // the lines expected, "" for a sound volume
    std::vector<y8fs_problem_kind> kinds;  // the kinds of the problems, in the order of the lines
};

// GoogleTest calls this when it prints a parameter; without it a failure would show the bytes of
// the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Four slots fit in a sector and the table starts at sector 1, so 8 slots end at 1 + 8 / 4 = 3.
// That makes 3 the append point of a sound empty volume, and the earliest start for data in the
// rows that keep the default.
SuperblockPlan sb_with(std::uint32_t first_avail, std::uint32_t max_objects = 8) {
    SuperblockPlan sb;
    sb.max_objects = max_objects;  // table in sectors 1 and 2 for 8 slots
    sb.max_sectors = 100;
    sb.first_avail = first_avail;
    return sb;
}

const Case cases[] = {
    {"Empty", sb_with(3), {}, ""},
    {"LiveDeletedLive",
     sb_with(20),
     {{.name = "a", .sectors = 2, .start = 3},
      {.name = "b", .sectors = 5, .start = 5, .flags = 1},
      {.name = "c", .sectors = 10, .start = 10}},
     ""},
    {"ReusedSlotLeavesIdleSectors",
     sb_with(20),
     {{.name = "a", .sectors = 1, .start = 3}, {.name = "c", .sectors = 10, .start = 10}},
     ""},
    {"DeletedLastSlotReachesFirstAvail", sb_with(9), {{.name = "a", .sectors = 6, .start = 3, .flags = 1}}, ""},
    {"TooManyInUse",
     sb_with(4, 1),
     {{.name = "a", .start = 2}, {.name = "b", .start = 3}},
     "y8fs_check: volume: CurObjects 2 exceeds MaxObjects 1\n",
     {y8fs_problem_kind::cur_objects_beyond_max}},
    {"FirstAvailInsideTable",
     sb_with(2),
     {},
     "y8fs_check: volume: FirstAvail 2 lies inside the object table, which ends at 3\n",
     {y8fs_problem_kind::first_avail_in_table}},
    {"FirstAvailBeyondMedium",
     sb_with(101),
     {},
     "y8fs_check: volume: FirstAvail 101 lies beyond MaxSectors 100\n",
     {y8fs_problem_kind::first_avail_beyond_max}},
    {"TableInsideSystemAreas",
     [] {
         SuperblockPlan sb = sb_with(5);
         sb.sys16 = 4;
         sb.first_data_sector = 3;
         return sb;
     }(),
     {},
     "y8fs_check: volume: FirstDataSector 3 lies inside the system areas, which end at 5\n",
     {y8fs_problem_kind::table_inside_system_areas}},
    {"DataInsideTable",
     sb_with(10),
     {{.name = "a", .sectors = 2, .start = 2}},
     "y8fs_check: slot 0 <a>: data at 2 lies inside the object table, which ends at 3\n",
     {y8fs_problem_kind::run_in_table}},
    {"OutOfOrder",
     sb_with(20),
     {{.name = "a", .sectors = 5, .start = 10}, {.name = "b", .sectors = 2, .start = 4}},
     "y8fs_check: slot 1 <b>: data at 4 starts before the data of slot 0 ends at 15\n",
     {y8fs_problem_kind::run_out_of_order}},
    {"EntryOverUnallocatedData",
     sb_with(8),
     {{.name = "a", .sectors = 6, .start = 3}},
     "y8fs_check: slot 0 <a>: data 3+6 reaches beyond FirstAvail 8\n",
     {y8fs_problem_kind::run_beyond_first_avail}},
    {"WrappingRun",
     sb_with(8),
     {{.name = "a", .sectors = 0xFFFFFFFFu, .start = 3}},
     "y8fs_check: slot 0 <a>: data 3+4294967295 reaches beyond FirstAvail 8\n",
     {y8fs_problem_kind::run_beyond_first_avail}},
    {"DeletedShortOfSuccessor",
     sb_with(12),
     {{.name = "a", .sectors = 2, .start = 3, .flags = 1}, {.name = "b", .sectors = 2, .start = 10}},
     "y8fs_check: slot 0 <a>: deleted run 3+2 does not reach up to 10\n",
     {y8fs_problem_kind::deleted_run_gap}},
    // The old delete by name after a replacement in place: the append point
    // went back to the deleted run's start, 8 sectors after the last run.
    {"FirstAvailBeyondTheLastLiveRun",
     sb_with(20),
     {{.name = "a", .sectors = 2, .start = 3}, {.name = "b", .sectors = 7, .start = 5}},
     "y8fs_check: volume: FirstAvail 20 leaves 8 sectors from 12 after the last run that no entry accounts "
     "for\n",
     {y8fs_problem_kind::lost_sectors}},
    {"FirstAvailBeyondAnEmptyTable",
     sb_with(9),
     {},
     "y8fs_check: volume: FirstAvail 9 leaves 6 sectors from 3 after the last run that no entry accounts "
     "for\n",
     {y8fs_problem_kind::lost_sectors}},
    // Idle sectors behind a reused slot, before a deleted successor, are the
    // live entry's, as are those a replacement in place left before a run.
    {"IdleSectorsBesideALiveRun",
     sb_with(20),
     {{.name = "a", .sectors = 2, .start = 5},
      {.name = "b", .sectors = 7, .start = 9, .flags = 1},
      {.name = "c", .sectors = 4, .start = 16}},
     ""},
};

class Check : public testing::TestWithParam<Case> {};

TEST_P(Check, ReportsEachViolation) {
    const Case& c = GetParam();
    const Sector s = make_sector0(c.sb, static_cast<std::uint32_t>(c.entries.size()));
    y8fs_counters counters;
    std::copy_n(s.begin() + y8fs::counters_offset, y8fs::counters_size, counters.begin());
    std::vector<mhead> table;
    for (const EntryPlan& e : c.entries) table.push_back(make_record(e));

    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* report = open_memstream(&text, &size);
    const std::uint32_t found = y8fs_check(counters, table, report);
    std::fclose(report);
    const std::string lines(text, size);
    std::free(text);
    EXPECT_EQ(lines, c.report);
    EXPECT_EQ(found, static_cast<std::uint32_t>(std::count(lines.begin(), lines.end(), '\n')));
    std::vector<y8fs_problem> problems;
    y8fs_check_table(counters, table, false, y8fs_size_unknown, problems);
    std::vector<y8fs_problem_kind> kinds;
    for (const y8fs_problem& p : problems) kinds.push_back(p.kind);
    EXPECT_EQ(kinds, c.kinds);
}

INSTANTIATE_TEST_SUITE_P(, Check, testing::ValuesIn(cases),
                         [](const auto& row) { return std::string(row.param.name); });

// A table of several pieces (8,192 slots each), checked whole and in
// pieces: the rules that look across slots meet across a piece's edge.
constexpr std::uint32_t many = 20000;
// The first sector after the table: 1 + 20000 / 4 = 5001. With one sector per entry, slot n starts
// at 5001 + n, so slot 8191 starts at 13192 and the append point is 25001.
constexpr std::uint32_t data_start = 1 + many / 4;

struct PiecesCase {
    const char* name;
    std::vector<std::pair<std::uint32_t, EntryPlan>> changes;  // slot, and its entry in place of the plain one
    std::vector<std::string> expected;                         // lines that must be among the problems
};

void PrintTo(const PiecesCase& c, std::ostream* os) { *os << c.name; }

// Pieces begin at slots 0, 8192 and 16384. Slot 8191 is the last of the first piece, so its
// successor is seen only with the next one, and the twins in slots 5 and 17000 lie two pieces
// apart. Slot 12000 is moved back to 5101, the sector of slot 100, and so breaks both the order
// rule and the overlap rule.
const PiecesCase pieces_cases[] = {
    {"Sound", {}, {}},
    {"DamagedAcrossPieces",
     {{5, {.name = "twin", .start = data_start + 5}},
      {17000, {.name = "twin", .start = data_start + 17000}},
      {8191, {.name = "gone", .sectors = 0, .start = data_start + 8191, .flags = 1}},
      {9000, {.name = std::string(64, 'x'), .start = data_start + 9000}},
      {12000, {.name = "early", .start = data_start + 100}}},
     {"slot 8191 <gone>: deleted run 13192+0 does not reach up to 13193",
      "slot 9000 <" + std::string(64, 'x') + ">: the name is not terminated within its 64 bytes",
      "slot 12000 <early>: data at 5101 starts before the data of slot 11999 ends at 17001",
      "slot 12000 <early>: data 5101+1 overlaps the data of slot 100",
      "slot 17000 <twin>: the name is also that of the live entry in slot 5"}},
    // The last run ends a sector short of the append point, across the end
    // of the last piece.
    {"LostAfterTheLastPiece",
     {{many - 1, {.name = "short", .sectors = 0, .start = data_start + many - 1}}},
     {"volume: FirstAvail 25001 leaves 1 sectors from 25000 after the last run that no entry accounts for"}},
    // Far more keys of one name than a bucket has room for: the rest wait
    // beside the buckets and are still compared in slot order.
    [] {
        PiecesCase c{"OneNameTwoThousandTimes", {}, {}};
        for (std::uint32_t slot = 100; slot < 2100; ++slot) {
            c.changes.push_back({slot, {.name = "same", .start = data_start + slot}});
            // Slot 100 is the first holder of the name and gets no line; the other 1,999 each
            // refer to it, not to the slot just before them.
            if (slot == 100) continue;
            c.expected.push_back("slot " + std::to_string(slot) +
                                 " <same>: the name is also that of the live entry in slot 100");
        }
        return c;
    }(),
};

class CheckInPieces : public testing::TestWithParam<PiecesCase> {
protected:
    TempDir dir;
    // Initialised from dir, which must therefore stay declared before it.
    std::string image = dir.path + "/many.img";

    void SetUp() override {
        const PiecesCase& c = GetParam();
        std::vector<EntryPlan> entries = consecutive_entries(many, data_start);
        for (const auto& [slot, entry] : c.changes) entries[slot] = entry;
        // The image is given its full length of 25017 sectors first, the same as MaxSectors, since
        // the test later measures the medium.
        write_file(image, std::string(std::size_t{data_start + many + 16} * 512, '\0'));
        const SuperblockPlan sb{
            .max_objects = many, .max_sectors = data_start + many + 16, .first_avail = data_start + many};
        write_volume(image, sb, entries);
    }

    static std::vector<std::string> lines(const std::vector<y8fs_problem>& problems) {
        std::vector<std::string> out;
        for (const y8fs_problem& p : problems) out.push_back(y8fs_problem_line(p));
        return out;
    }
};

TEST_P(CheckInPieces, FindsWhatTheWholeTableCheckFinds) {
    y8fs_volume* whole = y8fs_open_volume(image.c_str(), y8fs_kind::image, 1);
    ASSERT_NE(whole, nullptr);
    const std::vector<std::string> expected = lines(y8fs_table_problems(*whole));
    ASSERT_EQ(y8fs_close(whole), 0);

    y8fs_volume* volume = y8fs_open_without_table(image.c_str(), y8fs_kind::image, 1);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->table, nullptr);
    std::vector<y8fs_problem> problems;
    y8fs_table_check check;
    const std::int64_t sectors = y8fs_medium_sectors(volume->medium);
    ASSERT_GT(sectors, 0);
    y8fs_check_begin(check, volume->counters, many, volume->floppy, static_cast<std::uint64_t>(sectors), problems);
    y8fs_piece piece;
    std::uint32_t pieces = 0;
    for (std::uint32_t first = 0; first < many; first += static_cast<std::uint32_t>(piece.records.size())) {
        ASSERT_EQ(y8fs_read_piece(*volume, image.c_str(), first, piece), 0);
        ASSERT_FALSE(piece.records.empty());
        y8fs_check_piece(check, piece.records, problems);
        ++pieces;
    }
    y8fs_check_end(check, volume, problems);
    ASSERT_EQ(y8fs_close(volume), 0);

    EXPECT_EQ(pieces, 3u);
    EXPECT_EQ(lines(problems), expected);
    for (const std::string& line : GetParam().expected) {
        EXPECT_NE(std::find(expected.begin(), expected.end(), line), expected.end()) << line;
    }
    EXPECT_EQ(expected.size(), GetParam().expected.size());
}

INSTANTIATE_TEST_SUITE_P(, CheckInPieces, testing::ValuesIn(pieces_cases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
