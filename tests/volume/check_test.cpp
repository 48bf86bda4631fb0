// The consistency check: a sound volume passes, each broken rule gives its line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "volume_builder.h"
#include "y8fs.h"

using namespace y8test;

namespace {

struct Case {
    const char* name;
    SuperblockSpec sb;
    std::vector<EntrySpec> entries;
    std::string report;  // the lines expected, "" for a sound volume
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

SuperblockSpec sb_with(std::uint32_t first_avail, std::uint32_t max_objects = 8) {
    SuperblockSpec sb;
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
    {"DeletedLastSlotReachesFirstAvail",
     sb_with(9),
     {{.name = "a", .sectors = 6, .start = 3, .flags = 1}},
     ""},
    {"TooManyInUse",
     sb_with(4, 1),
     {{.name = "a", .start = 2}, {.name = "b", .start = 3}},
     "y8fs_check: volume: CurObjects 2 exceeds MaxObjects 1\n"},
    {"FirstAvailInsideTable",
     sb_with(2),
     {},
     "y8fs_check: volume: FirstAvail 2 lies inside the object table, which ends at 3\n"},
    {"FirstAvailBeyondMedium", sb_with(101), {}, "y8fs_check: volume: FirstAvail 101 lies beyond MaxSectors 100\n"},
    {"TableInsideSystemAreas",
     [] {
         SuperblockSpec sb = sb_with(12);
         sb.sys16 = 4;
         sb.first_data_sector = 3;
         return sb;
     }(),
     {},
     "y8fs_check: volume: FirstDataSector 3 lies inside the system areas, which end at 5\n"},
    {"DataInsideTable",
     sb_with(10),
     {{.name = "a", .sectors = 2, .start = 2}},
     "y8fs_check: slot 0 <a>: data at 2 lies inside the object table, which ends at 3\n"},
    {"OutOfOrder",
     sb_with(20),
     {{.name = "a", .sectors = 5, .start = 10}, {.name = "b", .sectors = 2, .start = 4}},
     "y8fs_check: slot 1 <b>: data at 4 starts before the data of slot 0 ends at 15\n"},
    {"EntryOverUnallocatedData",
     sb_with(8),
     {{.name = "a", .sectors = 6, .start = 3}},
     "y8fs_check: slot 0 <a>: data 3+6 reaches beyond FirstAvail 8\n"},
    {"WrappingRun",
     sb_with(8),
     {{.name = "a", .sectors = 0xFFFFFFFFu, .start = 3}},
     "y8fs_check: slot 0 <a>: data 3+4294967295 reaches beyond FirstAvail 8\n"},
    {"DeletedShortOfSuccessor",
     sb_with(20),
     {{.name = "a", .sectors = 2, .start = 3, .flags = 1}, {.name = "b", .sectors = 2, .start = 10}},
     "y8fs_check: slot 0 <a>: deleted run 3+2 does not reach up to 10\n"},
};

class Check : public testing::TestWithParam<Case> {};

TEST_P(Check, ReportsEachViolation) {
    const Case& c = GetParam();
    const Sector s = make_sector0(c.sb, static_cast<std::uint32_t>(c.entries.size()));
    y8fs_counters counters;
    std::copy_n(s.begin() + y8fs::counters_offset, y8fs::counters_size, counters.begin());
    std::vector<mhead> table;
    for (const EntrySpec& e : c.entries) table.push_back(make_record(e));

    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* report = open_memstream(&text, &size);
    const std::uint32_t found = y8fs_check(counters, table, report);
    std::fclose(report);
    const std::string lines(text, size);
    std::free(text);
    EXPECT_EQ(lines, c.report);
    EXPECT_EQ(found, static_cast<std::uint32_t>(std::count(lines.begin(), lines.end(), '\n')));
}

INSTANTIATE_TEST_SUITE_P(, Check, testing::ValuesIn(cases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
