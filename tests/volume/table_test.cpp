// The object table routines on memory devices: the handle and, read back
// independently, the medium after each change.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "loop_device.h"
#include "memory_device.h"
#include "memory_medium.h"
#include "volume_builder.h"
#include "y8fs.h"

using namespace y8test;
namespace f = y8fs;

namespace {

const y8fs_type movie = f::movie_type;
const y8fs_type data = {'D', 'A', 'T', 'A'};

class Table : public ScratchImageTest {
protected:
    // A volume of 2048 sectors, table at sector 1, then the slot bytes 108-127
    // and superblock bytes 46-47 and 0-7 filled with marks that every update
    // must carry over.
    void make(const std::vector<EntryPlan>& entries, std::uint32_t first_avail, std::uint32_t max_objects = 16,
              std::uint32_t first_data = 1) {
        SuperblockPlan sb;
        sb.max_objects = max_objects;
        sb.first_avail = first_avail;
        sb.first_data_sector = first_data;
        first_data_ = first_data;
        Sector s0 = make_sector0(sb, static_cast<std::uint32_t>(entries.size()));
        s0[0] = 0xEB;
        s0[46] = 0x12;
        s0[47] = 0x34;
        s0[511] = 0xAA;
        write_sector(device, 0, s0);
        for (std::uint32_t t = 0; t < (max_objects + 3) / 4 && first_data + t < 2048; ++t) {
            Sector table;
            table.fill(0xA5);
            write_sector(device, first_data + t, table);
        }
        write_volume(device, sb, entries);
        write_sector(device, 0, s0);
    }
    y8fs_volume* open(std::uint8_t readonly = 0) {
        volume_ = y8fs_open_trusted(device.c_str(), y8fs_kind::image, readonly);
        return volume_;
    }
    void close() {
        ASSERT_EQ(y8fs_close(volume_), 0);
        volume_ = nullptr;
    }
    void TearDown() override {
        if (volume_ != nullptr) {
            EXPECT_EQ(y8fs_close(volume_), 0);
        }
    }
    // Slot `index` on the medium: the record, and the reserved bytes untouched.
    void expect_slot(std::uint32_t index, const mhead& record) {
        const auto slot = read_slot(device, first_data_, index);
        EXPECT_TRUE(std::equal(record.begin(), record.end(), slot.begin())) << "slot " << index;
        EXPECT_TRUE(std::all_of(slot.begin() + f::mhead_size, slot.end(), [](std::uint8_t b) { return b == 0xA5; }))
            << "reserved bytes of slot " << index;
    }

    y8fs_volume* volume_ = nullptr;
    std::uint32_t first_data_ = 1;
};

TEST_F(Table, LookupAndCountSkipDeletedAndFilterByType) {
    make({{.name = "clip", .type = "DATA", .start = 5},
          {.name = "dup", .type = "Mbuz", .start = 6, .flags = 1},
          {.name = "dup", .type = "Mbuz", .start = 7},
          {.name = "gone", .type = "DATA", .start = 8, .flags = 1},
          {.name = "film", .type = "Mbuz", .start = 9}},
         10);
    const y8fs_volume* v = open(1);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(y8fs_lookup(v, "dup", nullptr), 2);  // the live one, not the deleted one before it
    EXPECT_EQ(y8fs_lookup(v, "dup", &movie), 2);
    EXPECT_EQ(y8fs_lookup(v, "dup", &data), -1);
    EXPECT_EQ(y8fs_lookup(v, "clip", &data), 0);
    EXPECT_EQ(y8fs_lookup(v, "gone", nullptr), -1);
    EXPECT_EQ(y8fs_lookup(v, "Clip", nullptr), -1);
    EXPECT_EQ(y8fs_lookup(v, "cli", nullptr), -1);
    EXPECT_EQ(y8fs_lookup(v, "clips", nullptr), -1);
    EXPECT_EQ(y8fs_count(v, nullptr), 3u);
    EXPECT_EQ(y8fs_count(v, &movie), 2u);
    EXPECT_EQ(y8fs_count(v, &data), 1u);
}

// Names that agree in their length and their last byte, and a name that
// fills its field without a terminator.
TEST_F(Table, LookupComparesTheWholeName) {
    const std::string full(64, 'n');
    make({{.name = "clip", .start = 5}, {.name = full, .start = 6}}, 10);
    const y8fs_volume* v = open(1);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(y8fs_lookup(v, "flip", nullptr), -1);
    EXPECT_EQ(y8fs_lookup(v, "clap", nullptr), -1);
    EXPECT_EQ(y8fs_lookup(v, "clip", nullptr), 0);
    EXPECT_EQ(y8fs_lookup(v, full.c_str(), nullptr), 1);
    EXPECT_EQ(y8fs_lookup(v, full.substr(1).c_str(), nullptr), -1);
    std::string first_differs = full;
    first_differs[0] = 'm';
    EXPECT_EQ(y8fs_lookup(v, first_differs.c_str(), nullptr), -1);
    const std::string longer = full + 'n';
    EXPECT_EQ(y8fs_lookup(v, longer.c_str(), nullptr), -1);
}

struct Space {
    const char* name;
    std::vector<EntryPlan> entries;
    std::uint32_t max_objects;
    std::uint32_t first_avail;
    std::uint32_t request;
    int index;  // -1: refused with `message`
    std::uint32_t start;
    std::string message;
};

void PrintTo(const Space& s, std::ostream* os) { *os << s.name; }

class FindSpace : public Table, public testing::WithParamInterface<Space> {};

TEST_P(FindSpace, ChoosesSlotAndRun) {
    const Space& s = GetParam();
    make(s.entries, s.first_avail, s.max_objects);
    const y8fs_volume* v = open(1);
    ASSERT_NE(v, nullptr);
    std::uint32_t start = 0xDEADBEEF;
    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_findspace(v, s.request, &start), s.index);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), s.message);
    EXPECT_EQ(start, s.index < 0 ? 0xDEADBEEF : s.start);
}

const EntryPlan live{.name = "live", .sectors = 4, .start = 5};
EntryPlan deleted(std::uint32_t start, std::uint32_t sectors) {
    return {.name = "old", .sectors = sectors, .start = start, .flags = 1};
}
const std::string full = "y8fs_findspace; sorry... too many movies on disk!\n";

INSTANTIATE_TEST_SUITE_P(
    , FindSpace,
    testing::Values(Space{"SmallestLeftoverWins", {deleted(10, 12), deleted(22, 10), live}, 16, 40, 10, 1, 22, ""},
                    Space{"EqualLeftoversGoToTheLowestIndex",
                          {live, live, deleted(10, 8), live, live, deleted(30, 8)},
                          16,
                          40,
                          6,
                          2,
                          10,
                          ""},
                    Space{"NoDeletedSlotFitsAppends", {deleted(10, 3), live}, 16, 40, 4, 2, 40, ""},
                    Space{"LeftoverOfAHundredMillionIsNeverReused", {deleted(10, 100000010)}, 16, 40, 10, 1, 40, ""},
                    Space{"LeftoverJustBelowIsReused", {deleted(10, 100000009)}, 16, 40, 10, 0, 10, ""},
                    Space{"FullTableWithRoomLeft", {live, deleted(10, 2)}, 2, 40, 3, -1, 0, full},
                    Space{"FullTableStillReusesADeletedSlot", {live, deleted(10, 3)}, 2, 40, 3, 1, 10, ""},
                    Space{"AppendRunExactlyLongEnough", {}, 16, 48, 2000, 0, 48, ""},
                    Space{"AppendRunTooShort",
                          {},
                          16,
                          48,
                          2001,
                          -1,
                          0,
                          "y8fs_findspace; sorry... no more space on disk! (2048/48/2001)\n"},
                    Space{"AppendPointBeyondTheMedium",
                          {},
                          16,
                          3000,
                          1,
                          -1,
                          0,
                          "y8fs_findspace; sorry... no more space on disk! (2048/3000/1)\n"},
                    // Damaged tables: no run is handed out that is not free.
                    Space{"DeletedRunOverALiveEntryGivesWayToTheNextBest",
                          {deleted(10, 6), {.name = "mid", .sectors = 2, .start = 12}, deleted(20, 8)},
                          16,
                          40,
                          4,
                          2,
                          20,
                          ""},
                    Space{"RecordsBeyondMaxObjectsAreNotReused", {live, live, deleted(10, 3)}, 2, 40, 3, -1, 0, full},
                    Space{"AppendPointInsideTheTable",
                          {},
                          16,
                          2,
                          1,
                          -1,
                          0,
                          "y8fs_findspace; sorry... no more space on disk! (2048/2/1)\n"},
                    Space{"AppendRunOverALiveEntry",
                          {{.name = "far", .sectors = 4, .start = 40}},
                          16,
                          38,
                          4,
                          -1,
                          0,
                          "y8fs_findspace; sorry... no more space on disk! (2048/38/4)\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// The best fit as its definition reads: the deleted slots below MaxObjects
// that fit, ordered by leftover and index, the first whose run is in the
// data area and claimed by no live entry; else the append point, on the
// same terms, while the table has a free slot.
int reference_findspace(const y8fs_counters& counters, const std::vector<mhead>& table, std::uint32_t sectors,
                        std::uint32_t* start) {
    const auto is_free = [&](std::uint64_t first) {
        const std::uint64_t end = first + sectors;
        if (first <
                f::table_end(f::get(counters, f::counter::FirstDataSector), f::get(counters, f::counter::MaxObjects)) ||
            end > f::get(counters, f::counter::MaxSectors)) {
            return false;
        }
        for (const mhead& r : table) {
            const std::uint64_t s = f::get(r, f::rec::start);
            if ((f::get(r, f::rec::flags) & 1) == 0 && first < s + f::get(r, f::rec::sectors) && s < end) return false;
        }
        return true;
    };
    std::vector<std::pair<std::uint32_t, std::size_t>> fits;  // leftover, index
    const std::size_t slots = std::min<std::size_t>(table.size(), f::get(counters, f::counter::MaxObjects));
    for (std::size_t i = 0; i < slots; ++i) {
        const std::uint32_t length = f::get(table[i], f::rec::sectors);
        if ((f::get(table[i], f::rec::flags) & 1) != 0 && length >= sectors && length - sectors < 100000000) {
            fits.emplace_back(length - sectors, i);
        }
    }
    std::sort(fits.begin(), fits.end());
    for (const auto& [leftover, i] : fits) {
        if (is_free(f::get(table[i], f::rec::start))) {
            *start = f::get(table[i], f::rec::start);
            return static_cast<int>(i);
        }
    }
    if (table.size() >= f::get(counters, f::counter::MaxObjects)) return -1;
    if (!is_free(f::get(counters, f::counter::FirstAvail))) return -1;
    *start = f::get(counters, f::counter::FirstAvail);
    return static_cast<int>(table.size());
}

// Random small tables, sound and damaged (overlapping and wrapping runs,
// CurObjects above MaxObjects, empty entries, append points anywhere): the
// search picks what the definition picks.
TEST(FindSpaceModel, AgreesWithTheDefinitionOnRandomTables) {
    std::mt19937 random(15);
    const auto pick = [&](std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
    };
    const std::uint32_t odd_values[] = {0, 99999999, 100000000, 0xFFFFFFF0u, 0xFFFFFFFFu};
    const std::uint32_t requests[] = {0, 1, 2, 3, 5, 8, 0xFFFFFFFFu};
    testing::internal::CaptureStderr();  // the refusals' lines, not looked at here
    for (int round = 0; round < 20000; ++round) {
        y8fs_counters counters{};
        f::put(counters, f::counter::MaxObjects, pick(1, 10));
        f::put(counters, f::counter::FirstDataSector, pick(1, 3));
        f::put(counters, f::counter::MaxSectors, pick(20, 90));
        f::put(counters, f::counter::FirstAvail, pick(0, 9) == 0 ? odd_values[pick(0, 4)] : pick(0, 100));
        std::vector<mhead> table(pick(0, 12));
        f::put(counters, f::counter::CurObjects, static_cast<std::uint32_t>(table.size()));
        for (mhead& r : table) {
            f::put(r, f::rec::start, pick(0, 19) == 0 ? odd_values[pick(0, 4)] : pick(0, 90));
            f::put(r, f::rec::sectors, pick(0, 19) == 0 ? odd_values[pick(0, 4)] : pick(0, 25));
            f::put(r, f::rec::flags, static_cast<std::uint8_t>(pick(0, 1)));
        }
        y8fs_volume volume{{}, counters, table.empty() ? nullptr : table.data(), false};
        for (const std::uint32_t request : requests) {
            std::uint32_t expected_start = 0xDEADBEEF;
            std::uint32_t start = 0xDEADBEEF;
            const int expected = reference_findspace(counters, table, request, &expected_start);
            ASSERT_EQ(y8fs_findspace(&volume, request, &start), expected) << "round " << round << ", " << request;
            ASSERT_EQ(start, expected_start) << "round " << round << ", " << request;
        }
    }
    (void)testing::internal::GetCapturedStderr();
}

TEST_F(Table, UpdateRefusesIndexesOutsideTheTable) {
    make({live, live}, 40, 3);
    y8fs_volume* v = open();
    ASSERT_NE(v, nullptr);
    const mhead r = make_record({.name = "new", .sectors = 1, .start = 40});
    auto expect_refused = [&](int index) {
        const Sector s0 = read_sector(device, 0);
        const Sector table = read_sector(device, 1);
        const y8fs_counters counters = v->counters;
        testing::internal::CaptureStderr();
        EXPECT_EQ(y8fs_update_mhead(v, r, index), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "y8fs_update_mhead: Progr " + std::to_string(index) + " can't be accepted!\n");
        EXPECT_EQ(read_sector(device, 0), s0);
        EXPECT_EQ(read_sector(device, 1), table);
        EXPECT_EQ(v->counters, counters);
    };
    expect_refused(-1);
    expect_refused(3);  // CurObjects + 1
    // Index 2 is the first free slot; once it is taken the table is full and
    // index 3, now CurObjects, is refused for MaxObjects.
    ASSERT_EQ(y8fs_update_mhead(v, r, 2), 0);
    EXPECT_EQ(f::get(v->counters, f::counter::CurObjects), 3u);
    expect_refused(3);
}

TEST_F(Table, AppendWritesSlotAndCountersAndKeepsTheRest) {
    make({live, {.name = "b", .sectors = 2, .start = 9}, {.name = "c", .sectors = 1, .start = 11}}, 12);
    y8fs_volume* v = open();
    ASSERT_NE(v, nullptr);
    Sector s0 = read_sector(device, 0);
    const mhead r = make_record({.name = "appended", .type = "Mbuz", .sectors = 30, .start = 12, .frames = 7});
    ASSERT_EQ(y8fs_update_mhead(v, r, 3), 0);

    // Sector 0: only CurObjects and FirstAvail changed.
    f::put(std::span(s0).subspan(f::counters_offset, f::counters_size), f::counter::CurObjects, std::uint32_t{4});
    f::put(std::span(s0).subspan(f::counters_offset, f::counters_size), f::counter::FirstAvail, std::uint32_t{42});
    EXPECT_EQ(read_sector(device, 0), s0);
    expect_slot(3, r);
    expect_slot(2, make_record({.name = "c", .sectors = 1, .start = 11}));
    // The handle mirrors the medium.
    EXPECT_EQ(v->counters, read_counters(device));
    ASSERT_EQ(y8fs_table(*v).size(), 4u);
    EXPECT_EQ(y8fs_table(*v)[3], r);

    // An append into an empty table starts the table in the handle.
    close();
    make({}, 5);
    y8fs_volume* empty = open();
    ASSERT_NE(empty, nullptr);
    ASSERT_EQ(y8fs_update_mhead(empty, r, 0), 0);
    ASSERT_EQ(y8fs_table(*empty).size(), 1u);
    EXPECT_EQ(y8fs_table(*empty)[0], r);
    EXPECT_EQ(f::get(read_counters(device), f::counter::FirstAvail), 42u);
}

TEST_F(Table, RewritesOfSlotsInUse) {
    make({deleted(5, 10), live, deleted(20, 22)}, 42);
    y8fs_volume* v = open();
    ASSERT_NE(v, nullptr);
    const Sector s0 = read_sector(device, 0);

    // A reused slot in the middle: sector 0 is not touched.
    const mhead middle = make_record({.name = "reuse", .sectors = 8, .start = 5});
    ASSERT_EQ(y8fs_update_mhead(v, middle, 0), 0);
    EXPECT_EQ(read_sector(device, 0), s0);
    expect_slot(0, middle);
    EXPECT_EQ(y8fs_table(*v)[0], middle);

    // The last slot in use: FirstAvail follows the record, back as well.
    const mhead last = make_record({.name = "tail", .sectors = 3, .start = 20});
    ASSERT_EQ(y8fs_update_mhead(v, last, 2), 0);
    EXPECT_EQ(f::get(read_counters(device), f::counter::FirstAvail), 23u);
    EXPECT_EQ(f::get(read_counters(device), f::counter::CurObjects), 3u);
    EXPECT_EQ(v->counters, read_counters(device));
    expect_slot(2, last);
}

// A slot that cannot be read whole is not written, and the counters that
// would take it into use are not written either.
TEST_F(Table, AppendIntoAnUnreadableTableSectorChangesNothing) {
    make({live, live, live, live}, 40, 8, 2047);  // slot 4 would lie in sector 2048, past the end
    y8fs_volume* v = open();
    ASSERT_NE(v, nullptr);
    const Sector s0 = read_sector(device, 0);
    EXPECT_EQ(y8fs_update_mhead(v, make_record({.name = "x", .start = 40}), 4), -1);
    EXPECT_EQ(read_sector(device, 0), s0);
    EXPECT_EQ(f::get(v->counters, f::counter::CurObjects), 4u);
    EXPECT_EQ(y8fs_table(*v).size(), 4u);
    struct stat st {};
    ASSERT_EQ(::stat(device.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), image_size());  // nothing written past the end either
}

// The medium refuses writes: every writing routine reports -1 after the
// block routine's report and leaves the handle as the medium still is.
TEST_F(Table, FailedWritesAreFailures) {
    make({live, {.name = "mid", .sectors = 2, .start = 9}, {.name = "end", .sectors = 3, .start = 11}}, 14);
    MemoryDevice memory(image_size());
    memory_device_load(memory, read_file(device));
    y8fs_handle v(y8fs_open(memory.path.c_str(), memory_options(memory, 0)));
    ASSERT_NE(v, nullptr);
    const y8fs_counters counters = v->counters;
    const std::vector<mhead> records(y8fs_table(*v).begin(), y8fs_table(*v).end());
    const std::vector<std::uint8_t> before = memory_device_bytes(memory);
    // Each routine's first write fails, and so every one it would make.
    const auto refuse_writes = [&] {
        memory_device_reset(memory);
        memory_device_fail_write(memory, 1);
    };

    testing::internal::CaptureStderr();
    refuse_writes();
    EXPECT_EQ(y8fs_update_mhead(v.get(), make_record({.name = "new", .start = 14}), 3), -1);
    refuse_writes();
    EXPECT_EQ(volerase(v.get(), "end"), -1);  // the last slot: the counter write fails
    refuse_writes();
    EXPECT_EQ(volerase(v.get(), "mid"), -1);  // a middle slot: the slot write fails
    refuse_writes();
    EXPECT_EQ(y8fs_write_counters(v.get(), counters), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    std::string lines;
    for (int i = 0; i < 4; ++i) lines += "y8fs_blk: Input/output error\n";
    EXPECT_EQ(err, lines);

    EXPECT_EQ(v->counters, counters);
    EXPECT_EQ(std::vector<mhead>(y8fs_table(*v).begin(), y8fs_table(*v).end()), records);
    EXPECT_TRUE(memory_device_bytes(memory) == before);
}

TEST_F(Table, DeletingTheLastTheOnlyAndAMiddleObject) {
    const EntryPlan first{.name = "first", .sectors = 20, .start = 80};
    const EntryPlan middle{.name = "middle", .type = "Mbuz", .sectors = 5, .start = 100, .frames = 9};
    const EntryPlan last{.name = "last", .sectors = 7, .start = 120};
    make({first, middle, last}, 127);
    y8fs_volume* v = open();
    ASSERT_NE(v, nullptr);
    const Sector s0 = read_sector(device, 0);

    // A middle object: marked deleted, widened to its successor's start.
    ASSERT_EQ(volerase(v, "middle"), 0);
    mhead widened = make_record(middle);
    f::put(widened, f::rec::flags, std::uint8_t{1});
    f::put(widened, f::rec::sectors, std::uint32_t{20});
    expect_slot(1, widened);
    EXPECT_EQ(y8fs_table(*v)[1], widened);
    EXPECT_EQ(read_sector(device, 0), s0);

    // Twice: a deleted entry is never found.
    testing::internal::CaptureStderr();
    EXPECT_EQ(volerase(v, "middle"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "volerase: movie <middle> is not in the filesystem!\n");

    // The last: it leaves the table and its run goes back to the append point;
    // its slot on the medium is left as it was.
    ASSERT_EQ(volerase(v, "last"), 0);
    EXPECT_EQ(f::get(read_counters(device), f::counter::CurObjects), 2u);
    EXPECT_EQ(f::get(read_counters(device), f::counter::FirstAvail), 120u);
    EXPECT_EQ(v->counters, read_counters(device));
    expect_slot(2, make_record(last));
    Sector expected0 = s0;
    std::copy_n(read_counters(device).begin(), f::counters_size, expected0.begin() + f::counters_offset);
    EXPECT_EQ(read_sector(device, 0), expected0);  // bytes 0-23 and 46-511 kept

    // The deleted slot is now the last in use and stays; deleting the first
    // object marks it and widens it to the deleted slot's start, and takes in
    // the free sectors between the table's end (5) and its run.
    ASSERT_EQ(volerase(v, "first"), 0);
    EXPECT_EQ(f::get(read_counters(device), f::counter::CurObjects), 2u);
    EXPECT_EQ(f::get(read_record(device, 1, 0), f::rec::start), 5u);
    EXPECT_EQ(f::get(read_record(device, 1, 0), f::rec::sectors), 95u);

    // The only object of a volume.
    close();
    make({{.name = "only", .sectors = 3, .start = 5}}, 8);
    y8fs_volume* single = open();
    ASSERT_NE(single, nullptr);
    ASSERT_EQ(volerase(single, "only"), 0);
    EXPECT_EQ(f::get(read_counters(device), f::counter::CurObjects), 0u);
    EXPECT_EQ(f::get(read_counters(device), f::counter::FirstAvail), 5u);
    EXPECT_TRUE(y8fs_table(*single).empty());
    EXPECT_EQ(y8fs_lookup(single, "only", nullptr), -1);
}

TEST_F(Table, GetMheadReadsTheMedium) {
    make({live, {.name = "second", .start = 9}}, 12);
    y8fs_volume* v = open(1);
    ASSERT_NE(v, nullptr);
    const mhead changed = make_record({.name = "changed", .start = 9});
    Sector table = read_sector(device, 1);
    std::copy(changed.begin(), changed.end(), table.begin() + 128);
    write_sector(device, 1, table);

    mhead* r = y8fs_get_mhead(v, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(*r, changed);
    std::free(r);
    EXPECT_EQ(y8fs_get_mhead(v, 2), nullptr);
    EXPECT_EQ(y8fs_get_mhead(v, -1), nullptr);
}

TEST_F(Table, WriteCountersReplacesBytes24To47Only) {
    make({live}, 12);
    y8fs_volume* v = open();
    ASSERT_NE(v, nullptr);
    Sector s0 = read_sector(device, 0);
    y8fs_counters c;
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(0x40 + i);
    ASSERT_EQ(y8fs_write_counters(v, c), 0);
    std::copy(c.begin(), c.end(), s0.begin() + f::counters_offset);
    EXPECT_EQ(read_sector(device, 0), s0);
}

// Frame f of a movie is found through entry f of its frame index, 128
// entries to a sector from the movie's start.
TEST_F(Table, FrameSectorGoesThroughTheFrameIndex) {
    make({live, {.name = "film", .type = "Mbuz", .sectors = 50, .start = 1000, .frames = 200}}, 1050);
    Sector index{};
    f::store_le32(index.data() + 8, 57);  // frame 130: sector 1001, byte 8
    write_sector(device, 1001, index);
    Sector first{};
    f::store_le32(first.data(), 2);  // frame 0
    write_sector(device, 1000, first);
    const y8fs_volume* v = open(1);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(y8fs_frame_sector(v, 1, 130), 1057);
    EXPECT_EQ(y8fs_frame_sector(v, 1, 0), 1002);
    EXPECT_EQ(y8fs_frame_sector(v, 1, 200), -1);  // frame = frames
    EXPECT_EQ(y8fs_frame_sector(v, 2, 0), -1);    // no slot 2 in use
}

}  // namespace
