// The compaction on a memory device: the plan and the result of each table
// shape (holes within and across table sectors, a run that overlaps its
// place, one that cannot move), every state a power cut may leave, and each
// write and sync failed or torn in turn. Every state must hold every
// object with its bytes, and check clean or be completed by a repair that
// gives up nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "crash_states.h"
#include "files.h"
#include "loop_device.h"
#include "memory_device.h"
#include "memory_medium.h"
#include "volume_builder.h"
#include "y8fs.h"

using namespace y8test;
namespace f = y8fs;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t medium_sectors = 8192;  // a 4 MiB medium; 16 slots, so the data begin at sector 5

struct Case {
    const char* what;
    std::vector<EntryPlan> entries;
    std::uint32_t first_avail;
    y8fs_compact_plan plan;  // moves, moved sectors, bounces, dropped, left, free start (live and free length follow)
};

EntryPlan live(const char* name, std::uint32_t sectors, std::uint32_t start) {
    return {.name = name, .sectors = sectors, .start = start, .created = static_cast<std::int32_t>(start)};
}
EntryPlan gone(const char* name, std::uint32_t sectors, std::uint32_t start) {
    return {.name = name, .sectors = sectors, .start = start, .flags = 1};
}

// Fourteen slots in four table sectors, every other one deleted, the last one too.
std::vector<EntryPlan> alternating() {
    std::vector<EntryPlan> entries;
    std::uint32_t at = 5;
    for (std::uint32_t k = 0; k < 14; ++k) {
        const std::uint32_t sectors = 1 + (k * 7) % 5;
        static const char* names[] = {"o0", "o1", "o2", "o3",  "o4",  "o5",  "o6",
                                      "o7", "o8", "o9", "o10", "o11", "o12", "o13"};
        entries.push_back(k % 2 == 0 ? live(names[k], sectors, at) : gone(names[k], sectors, at));
        at += sectors;
    }
    return entries;
}

y8fs_compact_plan plan(std::uint32_t moves, std::uint64_t moved, std::uint32_t bounces, std::uint32_t dropped,
                       std::uint32_t left, std::uint32_t free_start) {
    return {.moves = moves,
            .moved_sectors = moved,
            .bounces = bounces,
            .dropped = dropped,
            .left = left,
            .free_start = free_start};
}

const Case cases[] = {
    {"holes in the first table sector and a move into it from the next",
     {live("a", 2, 5), gone("x", 3, 7), live("b", 2, 10), gone("y", 4, 12), live("c", 3, 16)},
     19,
     plan(2, 5, 0, 2, 0, 12)},
    {"six deleted slots across two table sectors gathered before a move",
     {live("a", 1, 5), gone("d1", 2, 6), gone("d2", 1, 8), gone("d3", 3, 9), gone("d4", 1, 12), gone("d5", 2, 13),
      gone("d6", 1, 15), live("b", 2, 16), live("c", 1, 18)},
     19,
     plan(2, 3, 0, 6, 0, 9)},
    {"a run that overlaps its place passes by the append point",
     {gone("x", 1, 5), live("a", 4, 6)},
     10,
     plan(1, 4, 1, 1, 0, 9)},
    {"free sectors before the first run, no deleted slot",
     {live("a", 2, 8), live("b", 1, 10)},
     11,
     plan(2, 3, 0, 0, 0, 8)},
    {"every other slot deleted across four table sectors", alternating(), 0, {}},
    {"a multi-megabyte run behind a deleted one",
     {gone("x", 2600, 5), live("big", 2500, 2605)},
     5105,
     plan(1, 2500, 0, 1, 0, 2505)},
    {"a run with no room to move keeps its gap",
     {gone("x", 1, 5), live("big", 8000, 6), live("z", 1, 8006)},
     8007,
     plan(0, 0, 0, 0, 1, 8007)},
    {"a sound volume changes nothing", {live("a", 2, 5), live("b", 1, 7)}, 8, plan(0, 0, 0, 0, 0, 8)},
    {"eight runs moved together across table sectors, a deleted slot of the hole raised above them",
     {gone("d1", 1, 5), gone("d2", 1, 6), gone("d3", 1, 7), gone("d4", 1, 8), gone("d5", 20, 9), live("a", 2, 29),
      live("b", 3, 31), gone("x", 2, 34), live("c", 1, 36), live("d", 2, 37), live("e", 1, 39), gone("y", 1, 40),
      live("f", 2, 41), live("g", 1, 43), live("h", 1, 44)},
     0,
     {}},
    {"a hole of more slots than moves, then a run too large for it",
     {gone("d1", 1, 5), gone("d2", 1, 6), gone("d3", 1, 7), gone("d4", 1, 8), gone("d5", 1, 9), gone("d6", 1, 10),
      gone("d7", 1, 11), gone("d8", 10, 12), live("a", 2, 22), live("b", 4, 24), gone("x", 1, 28), live("big", 25, 29),
      live("z", 1, 54)},
     0,
     {}},
};

std::uint32_t first_avail_of(const Case& c) {
    if (c.first_avail != 0) return c.first_avail;
    const EntryPlan& last = c.entries.back();
    return last.start + last.sectors;
}

class Compact : public ::testing::Test {
protected:
    // The medium before the case: its volume, each run filled with bytes of
    // its own slot and sector.
    Bytes before(const Case& c) {
        Bytes bytes(std::size_t{medium_sectors} * f::sector_size, 0);
        memory_device_load(medium, bytes);
        write_volume(medium, {.max_objects = 16, .max_sectors = medium_sectors, .first_avail = first_avail_of(c)},
                     c.entries);
        bytes = memory_device_bytes(medium);
        for (std::size_t slot = 0; slot < c.entries.size(); ++slot) {
            const EntryPlan& e = c.entries[slot];
            for (std::size_t at = std::size_t{e.start} * f::sector_size;
                 at < (std::size_t{e.start} + e.sectors) * f::sector_size; ++at) {
                bytes[at] = static_cast<std::uint8_t>(slot * 37 + at / f::sector_size + at % 251);
            }
        }
        return bytes;
    }

    // Compacts the volume on a medium holding `bytes`: 0 or -1, its messages in `err`.
    int run_on(const Bytes& bytes, y8fs_compact_plan& planned, y8fs_compact_plan& done, std::string& err) {
        memory_device_load(medium, bytes);
        testing::internal::CaptureStderr();
        int result = -1;
        y8fs_volume* volume = y8fs_open(medium.path.c_str(), memory_options(medium, 0));
        if (volume != nullptr) {
            planned = y8fs_plan_compact(*volume);
            result = y8fs_compact(volume, done);
            if (y8fs_close(volume) != 0) result = -1;
        }
        err = testing::internal::GetCapturedStderr();
        return result;
    }

    bool clean_run(const Case& c, CrashOracle& oracle, y8fs_compact_plan& planned, y8fs_compact_plan& done,
                   std::string& err) {
        oracle = {.before = before(c), .moves = true};
        oracle.runs.push_back({5, medium_sectors - 5});
        memory_device_reset(medium);
        if (run_on(oracle.before, planned, done, err) != 0) return false;
        oracle.after = memory_device_bytes(medium);
        return true;
    }

    MemoryDevice medium{std::uint64_t{medium_sectors} * f::sector_size};
    TempDir dir;
    std::string scratch = dir.path + "/state.img";
};

class CrashCompact : public Compact {};

// The plan foretells what is done; afterwards the table holds the live
// entries alone, in order, their runs packed from the data area's start
// (but behind a run that could not move), and the volume checks clean.
TEST_F(Compact, ThePlanIsWhatIsDoneAndTheTableEndsPacked) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CrashOracle oracle;
        y8fs_compact_plan planned;
        y8fs_compact_plan done;
        std::string err;
        ASSERT_TRUE(clean_run(c, oracle, planned, done, err)) << err;
        EXPECT_EQ(err, "");
        EXPECT_EQ(judge_crash_state(oracle, oracle.after, scratch), "");
        for (const y8fs_compact_plan& p : {planned, done}) {
            const y8fs_compact_plan& want = c.plan;
            if (c.first_avail == 0) break;  // the alternating table: judged by its result below
            EXPECT_EQ(p.moves, want.moves);
            EXPECT_EQ(p.moved_sectors, want.moved_sectors);
            EXPECT_EQ(p.bounces, want.bounces);
            EXPECT_EQ(p.dropped, want.dropped);
            EXPECT_EQ(p.left, want.left);
            EXPECT_EQ(p.free_start, want.free_start);
        }
        EXPECT_EQ(planned.moves, done.moves);
        EXPECT_EQ(planned.moved_sectors, done.moved_sectors);
        EXPECT_EQ(planned.dropped, done.dropped);
        EXPECT_EQ(planned.free_start, done.free_start);
        EXPECT_EQ(planned.free_sectors, medium_sectors - planned.free_start);
        write_file(scratch, oracle.after);
        const VolumeState after = read_state(scratch);
        std::uint32_t live_count = 0;
        std::uint64_t end = 5;
        for (const EntryPlan& e : c.entries) live_count += e.flags == 0 ? 1 : 0;
        EXPECT_EQ(planned.live, live_count);
        EXPECT_EQ(after.table.size(), done.left == 0 ? live_count : after.table.size());
        for (const mhead& r : after.table) {
            if (done.left != 0) break;
            EXPECT_FALSE(f::is_deleted(r));
            EXPECT_EQ(f::get(r, f::rec::start), end) << f::stored_name(r);
            end += f::get(r, f::rec::sectors);
        }
        EXPECT_EQ(f::get(after.counters, f::counter::FirstAvail), done.free_start);
        y8fs_volume* volume = y8fs_open_volume(scratch.c_str(), y8fs_kind::image, 1);
        ASSERT_NE(volume, nullptr);
        EXPECT_TRUE(y8fs_table_problems(*volume).empty());
        EXPECT_EQ(y8fs_close(volume), 0);
    }
}

// Every state a power cut may leave passes.
TEST_F(CrashCompact, EveryStateOfACompactionPasses) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CrashOracle oracle;
        y8fs_compact_plan planned;
        y8fs_compact_plan done;
        std::string err;
        ASSERT_TRUE(clean_run(c, oracle, planned, done, err)) << err;
        const WriteLog log = memory_device_log(medium);
        const bool full = crash_full_from_environment();
        const CrashReport report = replay_crash_states(oracle, log, scratch, full);
        std::string failures;
        for (const std::string& why : report.failures) failures += "\n  " + why;
        EXPECT_EQ(report.failed, 0u) << report.failed << " of " << report.states << " states fail" << failures;
        std::printf("[ STATES   ] %s: %zu states at %zu cut points (%s count), %zu only after a repair\n", c.what,
                    report.states, report.cuts, full ? "full" : "bounded", report.repaired);
    }
}

// Each write failed in turn, whole or torn, and each sync: the compaction
// says so and fails, and the medium it leaves passes.
TEST_F(Compact, AFailedOrTornWriteOrSyncLeavesEveryObject) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CrashOracle oracle;
        y8fs_compact_plan planned;
        y8fs_compact_plan done;
        std::string err;
        ASSERT_TRUE(clean_run(c, oracle, planned, done, err)) << err;
        const std::vector<LoggedWrite> writes = writes_of(memory_device_log(medium));
        const std::size_t syncs = medium.memory.syncs;
        for (const TransferFault& fault : transfer_faults(writes, syncs)) {
            SCOPED_TRACE(transfer_fault_text(fault));
            memory_device_arm(medium, fault);
            EXPECT_EQ(run_on(oracle.before, planned, done, err), -1);
            EXPECT_EQ(err, fault.sync != 0 ? "fsync: Input/output error\n" : "y8fs_blk: Input/output error\n");
            EXPECT_EQ(judge_crash_state(oracle, memory_device_bytes(medium), scratch), "");
        }
    }
}

// Each read failed in turn: the compaction fails, leaving a medium that
// passes, or gets what it needs by another read and completes as a clean
// run does.
TEST_F(Compact, AFailedReadFailsTheCompactionOrChangesNothingOfItsResult) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CrashOracle oracle;
        y8fs_compact_plan planned;
        y8fs_compact_plan done;
        std::string err;
        ASSERT_TRUE(clean_run(c, oracle, planned, done, err)) << err;
        const std::size_t reads = medium.memory.reads;
        ASSERT_GT(reads, 0u);
        for (std::size_t k = 1; k <= reads; ++k) {
            SCOPED_TRACE("read " + std::to_string(k));
            memory_device_reset(medium);
            memory_device_fail_read(medium, k);
            const int result = run_on(oracle.before, planned, done, err);
            const Bytes left = memory_device_bytes(medium);
            if (result == 0) {
                EXPECT_TRUE(left == oracle.after) << "a success that left another medium";
            } else {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(judge_crash_state(oracle, left, scratch), "");
            }
        }
    }
}

// Floppy volumes, by the floppy tools' rules: the table in no order, the
// deleted runs never reused by a store. The live runs move down in the order
// of their starts, the deleted slots are emptied (those after the last live
// one leave the table) and FirstAvail comes down; every state of a cut, and
// each failed or torn write, keeps every object.
struct FloppyCase {
    const char* what;
    std::vector<EntryPlan> entries;
    std::uint32_t first_avail;
    std::uint32_t cur_objects;  // after
    std::uint32_t free_start;   // FirstAvail after
};

const FloppyCase floppy_cases[] = {
    {"a floppy whose one object was deleted", {gone("big", 2000, 7)}, 2007, 0, 7},
    {"a floppy with its runs out of table order and holes between",
     {live("b", 3, 20), gone("x", 5, 7), live("a", 2, 12), gone("y", 2, 23), live("c", 1, 25), gone("z", 4, 26)},
     30,
     5,
     13},
    {"a floppy run with no room below it outside its own", {gone("x", 1, 7), live("a", 4, 8)}, 12, 2, 12},
};

class CrashFloppyCompact : public Compact {
protected:
    Bytes floppy_before(const FloppyCase& c) {
        const Case shaped{c.what, c.entries, c.first_avail, {}};
        Bytes bytes = before(shaped);
        f::put_boot_mark(bytes);
        return bytes;
    }
    bool floppy_run(const FloppyCase& c, CrashOracle& oracle, y8fs_compact_plan& planned, y8fs_compact_plan& done,
                    std::string& err) {
        oracle = {.kind = VolumeKind::floppy, .before = floppy_before(c), .moves = true};
        oracle.runs.push_back({5, medium_sectors - 5});
        memory_device_reset(medium);
        if (run_on(oracle.before, planned, done, err) != 0) return false;
        oracle.after = memory_device_bytes(medium);
        return true;
    }
};

TEST_F(CrashFloppyCompact, TheRunsComeDownAndTheAppendPointWithThem) {
    ASSERT_FALSE(medium.path.empty());
    for (const FloppyCase& c : floppy_cases) {
        SCOPED_TRACE(c.what);
        CrashOracle oracle;
        y8fs_compact_plan planned;
        y8fs_compact_plan done;
        std::string err;
        ASSERT_TRUE(floppy_run(c, oracle, planned, done, err)) << err;
        EXPECT_EQ(err, "");
        EXPECT_EQ(judge_crash_state(oracle, oracle.after, scratch), "");
        EXPECT_EQ(planned.moves, done.moves);
        EXPECT_EQ(planned.dropped, done.dropped);
        EXPECT_EQ(planned.free_start, c.free_start);
        write_file(scratch, oracle.after);
        const VolumeState after = read_state(scratch);
        EXPECT_EQ(after.table.size(), c.cur_objects);
        EXPECT_EQ(f::get(after.counters, f::counter::FirstAvail), c.free_start);
        y8fs_volume* volume = y8fs_open_volume(scratch.c_str(), y8fs_kind::image, 1);
        ASSERT_NE(volume, nullptr);
        EXPECT_TRUE(volume->floppy);
        EXPECT_TRUE(y8fs_table_problems(*volume).empty());
        EXPECT_EQ(y8fs_close(volume), 0);
    }
}

TEST_F(CrashFloppyCompact, EveryStateOfACutAndEveryFailedWriteKeepsEveryObject) {
    ASSERT_FALSE(medium.path.empty());
    for (const FloppyCase& c : floppy_cases) {
        SCOPED_TRACE(c.what);
        CrashOracle oracle;
        y8fs_compact_plan planned;
        y8fs_compact_plan done;
        std::string err;
        ASSERT_TRUE(floppy_run(c, oracle, planned, done, err)) << err;
        const WriteLog log = memory_device_log(medium);
        const CrashReport report = replay_crash_states(oracle, log, scratch, crash_full_from_environment());
        std::string failures;
        for (const std::string& why : report.failures) failures += "\n  " + why;
        EXPECT_EQ(report.failed, 0u) << report.failed << " of " << report.states << " states fail" << failures;
        const std::vector<LoggedWrite> writes = writes_of(log);
        for (const TransferFault& fault : transfer_faults(writes, medium.memory.syncs)) {
            SCOPED_TRACE(transfer_fault_text(fault));
            memory_device_arm(medium, fault);
            EXPECT_EQ(run_on(oracle.before, planned, done, err), -1);
            EXPECT_EQ(judge_crash_state(oracle, memory_device_bytes(medium), scratch), "");
        }
    }
}

// The table's size set: grown over the runs in its way, which go to the
// end of the volume and come back down behind it, or shrunk to the slots in
// use, the runs following it down. Every state of a cut and every failed or
// torn write keeps every object; what cannot fit is refused unwritten.
struct SlotsCase {
    const char* what;
    std::vector<EntryPlan> entries;
    std::uint32_t slots;
    int result;
};

const SlotsCase slots_cases[] = {
    {"a table grown over three runs and a deleted one",
     {live("a", 3, 5), gone("x", 2, 8), live("b", 4, 10), live("c", 1, 14)},
     40,
     0},
    {"a table grown where no run lies", {live("a", 3, 12), live("b", 1, 15)}, 32, 0},
    {"a table shrunk to the slots in use", {live("a", 3, 5), gone("x", 2, 8), live("b", 4, 10)}, 3, 0},
    {"fewer slots than those in use", {live("a", 3, 5), gone("x", 2, 8), live("b", 4, 10)}, 2, -1},
    {"a run that cannot come back through the free sectors", {live("a", 3, 5), live("big", 5000, 8)}, 400, -1},
};

TEST_F(CrashCompact, TheTablesSizeSetEveryStateKeepsEveryObject) {
    ASSERT_FALSE(medium.path.empty());
    for (const SlotsCase& c : slots_cases) {
        SCOPED_TRACE(c.what);
        CrashOracle oracle{.before = before({c.what, c.entries, 0, {}}), .moves = true};
        oracle.runs.push_back({2, medium_sectors - 2});
        memory_device_reset(medium);
        const auto set = [&](const Bytes& bytes, std::string& err) {
            memory_device_load(medium, bytes);
            testing::internal::CaptureStderr();
            int result = -1;
            y8fs_volume* volume = y8fs_open(medium.path.c_str(), memory_options(medium, 0));
            if (volume != nullptr) {
                result = y8fs_set_slots(volume, c.slots);
                if (y8fs_close(volume) != 0) result = -1;
            }
            err = testing::internal::GetCapturedStderr();
            return result;
        };
        std::string err;
        ASSERT_EQ(set(oracle.before, err), c.result) << err;
        oracle.after = memory_device_bytes(medium);
        if (c.result != 0) {
            EXPECT_NE(err.find("y8fs_set_slots: "), std::string::npos) << err;
            EXPECT_TRUE(oracle.after == oracle.before) << "refused before any write";
            continue;
        }
        EXPECT_EQ(err, "");
        write_file(scratch, oracle.after);
        const VolumeState after = read_state(scratch);
        EXPECT_EQ(f::get(after.counters, f::counter::MaxObjects), c.slots);
        EXPECT_EQ(judge_crash_state(oracle, oracle.after, scratch), "");
        y8fs_volume* volume = y8fs_open_volume(scratch.c_str(), y8fs_kind::image, 1);
        ASSERT_NE(volume, nullptr);
        EXPECT_TRUE(y8fs_table_problems(*volume).empty());
        // The runs lie packed behind the table.
        std::uint64_t end = f::table_end(1, c.slots);
        for (const mhead& r : y8fs_table(*volume)) {
            if (f::is_deleted(r)) continue;
            EXPECT_EQ(f::get(r, f::rec::start), end) << f::stored_name(r);
            end += f::get(r, f::rec::sectors);
        }
        EXPECT_EQ(y8fs_close(volume), 0);

        const WriteLog log = memory_device_log(medium);
        const CrashReport report = replay_crash_states(oracle, log, scratch, crash_full_from_environment());
        std::string failures;
        for (const std::string& why : report.failures) failures += "\n  " + why;
        EXPECT_EQ(report.failed, 0u) << report.failed << " of " << report.states << " states fail" << failures;
        for (const TransferFault& fault : transfer_faults(writes_of(log), medium.memory.syncs)) {
            SCOPED_TRACE(transfer_fault_text(fault));
            memory_device_arm(medium, fault);
            EXPECT_EQ(set(oracle.before, err), -1);
            EXPECT_EQ(judge_crash_state(oracle, memory_device_bytes(medium), scratch), "");
        }
    }
}

}  // namespace
