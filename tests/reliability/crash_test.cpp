// Power cuts at every moment of every writing program: each program runs
// once with the recorder, and every state that a cut may leave on the
// medium (crash_states.h) must pass the checker, hold the old or the new
// set of objects with their bytes, and change no sector but sector 0, the
// table and the run being written. On image files, a loop device, and
// floppy images through the floppy programs' host layer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "crash_states.h"
#include "floppy_image.h"
#include "loop_device.h"
#include "mounts.h"
#include "process.h"
#include "volume_builder.h"
#include "y8fs.h"

using namespace y8test;
namespace f = y8fs;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t medium_sectors = 16384;  // an 8 MiB partition
// More than 1 MiB, so that the data reaches the medium in several transfers.
constexpr std::uint32_t multi_megabyte = 6000;

// `data` lies at byte `at` of `medium`.
bool holds_at(const Bytes& medium, std::size_t at, const std::string& data) {
    return at + data.size() <= medium.size() && std::memcmp(medium.data() + at, data.data(), data.size()) == 0;
}

class CrashStates : public ::testing::Test {
protected:
    // Runs `program` with the recorder on `medium` and gives its log; the
    // program must succeed.
    WriteLog record(const std::string& medium, const std::string& program, const std::vector<std::string>& args,
                    RunOptions options = {}) {
        add_write_record(options, medium, log);
        const RunResult r = run(program, args, options);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const auto recorded = read_write_log(log);
        EXPECT_TRUE(recorded.has_value()) << "the log cannot be read";
        return recorded.value_or(WriteLog{});
    }

    // Every state of the run must pass; prints how many there were.
    void replay(const std::string& label, const CrashOracle& oracle, const WriteLog& recorded) {
        const bool full = crash_full_from_environment();
        const CrashReport report = replay_crash_states(oracle, recorded, scratch, full);
        std::string failures;
        for (const std::string& why : report.failures) failures += "\n  " + why;
        EXPECT_EQ(report.failed, 0u) << label << ": " << report.failed << " of " << report.states << " states fail"
                                     << failures;
        EXPECT_GT(report.states, 0u) << label;
        std::printf(
            "[ STATES   ] %s: %zu states at %zu cut points (%zu barriers, %s count)%s, %zu only after a repair\n",
            label.c_str(), report.states, report.cuts, recorded.barriers, full ? "full" : "bounded",
            report.failed == 0 ? ", all passed" : "", report.repaired);
    }

    // A partition volume in an image file of medium_sectors sectors.
    void make_volume(const SuperblockPlan& sb, const std::vector<EntryPlan>& entries) {
        write_file(image, Bytes(std::size_t{medium_sectors} * f::sector_size, 0));
        write_volume(image, sb, entries);
    }

    std::string object(const std::string& name, std::uint32_t sectors, int seed) {
        const std::string path = dir.path + "/" + name + ".y8";
        write_file(path, object_file(make_record({.name = name, .sectors = sectors}),
                                     sample_bytes(std::size_t{sectors} * f::sector_size, seed)));
        return path;
    }

    // The run of the live entry named `name` in the volume `medium` holds `data`.
    static bool holds(const Bytes& medium, const mhead* record, const std::string& data) {
        if (record == nullptr) return false;
        const std::size_t at = std::size_t{f::get(*record, f::rec::start)} * f::sector_size;
        return holds_at(medium, at, data);
    }

    TempDir dir;
    std::string image = dir.path + "/medium.img";
    std::string log = dir.path + "/writes.log";
    std::string scratch = dir.path + "/state.img";
};

// The live partition entry named `name` of the image at `path`; nullptr if none.
std::optional<mhead> live_entry(const std::string& path, const std::string& name) {
    y8fs_volume* volume = y8fs_open_volume(path.c_str(), y8fs_kind::image, 1);
    if (volume == nullptr) return std::nullopt;
    const int index = y8fs_lookup(volume, name.c_str(), nullptr);
    std::optional<mhead> found;
    if (index >= 0) found = volume->table[index];
    EXPECT_EQ(y8fs_close(volume), 0);
    return found;
}

TEST_F(CrashStates, VolprepOnABlankImage) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"16"}, {"100", "3", "5"}}) {
        write_file(image, Bytes(std::size_t{medium_sectors} * f::sector_size, 0));
        std::vector<std::string> all = {"-i", image};
        all.insert(all.end(), args.begin(), args.end());
        CrashOracle oracle{.before = read_file(image)};
        const WriteLog recorded = record(image, "volprep", all, {.input = "yes\n"});
        oracle.after = read_file(image);
        replay("volprep " + args[0] + " slots", oracle, recorded);
    }
}

// Into the deleted slot between two live ones and at the append point, a
// small object and one of several megabytes.
TEST_F(CrashStates, VolstoreIntoADeletedSlotAndAtTheAppendPoint) {
    const struct {
        std::string where;
        bool deleted_slot;
        std::uint32_t sectors;
    } rows[] = {
        {"deleted slot, small", true, 3},
        {"deleted slot, multi-megabyte", true, multi_megabyte},
        {"append point, small", false, 3},
        {"append point, multi-megabyte", false, multi_megabyte},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.where);
        const std::uint32_t gap = row.sectors + 10;
        if (row.deleted_slot) {
            make_volume({.max_objects = 16, .max_sectors = medium_sectors, .first_avail = 7 + gap + 3},
                        {{.name = "first", .sectors = 2, .start = 5},
                         {.name = "gone", .sectors = gap, .start = 7, .flags = 1},
                         {.name = "last", .sectors = 3, .start = 7 + gap}});
        } else {
            make_volume({.max_objects = 16, .max_sectors = medium_sectors, .first_avail = 7},
                        {{.name = "first", .sectors = 2, .start = 5}});
        }
        const std::string in = object("clip", row.sectors, static_cast<int>(row.sectors));
        CrashOracle oracle{.before = read_file(image), .runs = {{7, row.sectors}}};
        const WriteLog recorded = record(image, "volstore", {"-i", image, "-f", in});
        oracle.after = read_file(image);
        const auto stored = live_entry(image, "clip");
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(f::get(*stored, f::rec::start), 7u);
        EXPECT_TRUE(holds(oracle.after, &*stored,
                          sample_bytes(std::size_t{row.sectors} * f::sector_size, static_cast<int>(row.sectors))));
        replay("volstore, " + row.where, oracle, recorded);
    }
}

TEST_F(CrashStates, VoleraseOfAPlainEntryTheLastAndOneThatWidens) {
    const struct {
        std::string what;
        std::vector<EntryPlan> entries;
        std::uint32_t first_avail;
    } rows[] = {
        {"a middle entry next to its successor",
         {{.name = "first", .sectors = 2, .start = 5},
          {.name = "clip", .sectors = 3, .start = 7},
          {.name = "last", .sectors = 5, .start = 10}},
         15},
        {"the last entry",
         {{.name = "first", .sectors = 2, .start = 5}, {.name = "clip", .sectors = 3, .start = 7}},
         10},
        {"a middle entry widened up to its successor",
         {{.name = "first", .sectors = 2, .start = 5},
          {.name = "clip", .sectors = 3, .start = 7},
          {.name = "last", .sectors = 5, .start = 15}},
         20},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        make_volume({.max_objects = 16, .max_sectors = medium_sectors, .first_avail = row.first_avail}, row.entries);
        CrashOracle oracle{.before = read_file(image)};
        const WriteLog recorded = record(image, "volerase", {"-i", image, "-m", "clip"}, {.input = "yes\n"});
        oracle.after = read_file(image);
        EXPECT_FALSE(live_entry(image, "clip").has_value());
        replay("volerase of " + row.what, oracle, recorded);
    }
}

// volcompact, cut at any moment: every object keeps its bytes through an
// entry of its name, and what a cut leaves a repair without -y completes.
// Holes in and across table sectors, a run that overlaps its place (moved
// by way of the append area) and a multi-megabyte run.
TEST_F(CrashStates, VolcompactOfHolesAnOverlappingRunAndAMultiMegabyteOne) {
    std::vector<EntryPlan> entries = {{.name = "a", .sectors = 2, .start = 5},
                                      {.name = "x", .sectors = 3, .start = 7, .flags = 1},
                                      {.name = "b", .sectors = 2, .start = 10},
                                      {.name = "y", .sectors = 1, .start = 12, .flags = 1},
                                      {.name = "c", .sectors = 4, .start = 13},
                                      {.name = "z", .sectors = 2, .start = 17, .flags = 1},
                                      {.name = "d", .sectors = 1, .start = 19},
                                      {.name = "w", .sectors = 1000, .start = 20, .flags = 1},
                                      {.name = "big", .sectors = multi_megabyte, .start = 1020}};
    const std::uint32_t end = 1020 + multi_megabyte;
    make_volume({.max_objects = 16, .max_sectors = medium_sectors, .first_avail = end}, entries);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const std::string data = sample_bytes(std::size_t{entries[k].sectors} * f::sector_size,
                                              static_cast<int>(k + 1));
        write_bytes(image, std::uint64_t{entries[k].start} * f::sector_size, Bytes(data.begin(), data.end()));
    }
    CrashOracle oracle{.before = read_file(image), .moves = true};
    oracle.runs.push_back({5, medium_sectors - 5});
    const WriteLog recorded = record(image, "volcompact", {"-y", "-q", "-i", image});
    oracle.after = read_file(image);
    const auto big = live_entry(image, "big");
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(f::get(*big, f::rec::start), 5u + 2 + 2 + 4 + 1);
    replay("volcompact", oracle, recorded);
}

// The repair as a writer: cut at any moment, one more repair makes the
// volume check clean with the entries of the complete repair, their data
// intact. Each fixture's repair writes several table sectors and the
// counters, before the table (FirstAvail raised) or after it (lowered).
std::vector<EntryPlan> spread(std::vector<std::pair<std::uint32_t, EntryPlan>> at) {
    std::vector<EntryPlan> entries;
    for (auto& [slot, entry] : at) {
        while (entries.size() < slot) {
            // Fillers of one sector each, after the entry before them.
            const std::uint32_t start = entries.empty() ? 5 : entries.back().start + entries.back().sectors;
            entries.push_back({.name = "f" + std::to_string(entries.size()), .sectors = 1, .start = start});
        }
        entries.push_back(entry);
    }
    return entries;
}

TEST_F(CrashStates, VolcheckRepairCutAnywhereIsFinishedByAnother) {
    const std::string name64(64, 'n');
    const struct {
        std::string what;
        std::vector<EntryPlan> entries;
        std::uint32_t first_avail;
        bool yes;
        std::vector<std::pair<std::size_t, std::uint8_t>> damage = {};  // bytes put after the volume is made
    } rows[] = {
        {"an interrupted replacement, a name and lost sectors",
         spread({{0, {.name = name64, .sectors = 2, .start = 5}},
                 {4, {.name = "clip", .sectors = 2, .start = 11, .created = 7}},
                 {9, {.name = "clip", .sectors = 3, .start = 18, .created = 8, .replaces = 4}},
                 {13, {.name = "last", .sectors = 2, .start = 24}}}),
         40, false},
        {"a deleted run short of its successor and FirstAvail inside a live run",
         spread({{1, {.name = "gone", .sectors = 1, .start = 6, .flags = 1}},
                 {2, {.name = "next", .sectors = 2, .start = 9}},
                 {10, {.name = "big", .sectors = 30, .start = 19}}}),
         30, false},
        {"a flipped sector count, given up",
         spread({{2, {.name = "a", .sectors = 2, .start = 7}},
                 {5, {.name = "b", .sectors = 3 | 0x01000000u, .start = 12}},
                 {6, {.name = "c", .sectors = 2, .start = 15}},
                 {9, {.name = name64, .sectors = 1, .start = 19}}}),
         20, true},
        {"overlapping runs and one name twice, given up, and slots never written",
         [] {
             std::vector<EntryPlan> entries = spread({{1, {.name = "wide", .sectors = 9, .start = 6}},
                                                      {3, {.name = "twice", .sectors = 1, .start = 16}},
                                                      {8, {.name = "twice", .sectors = 1, .start = 22}},
                                                      {11, {.name = "over", .sectors = 2, .start = 24}}});
             entries[2].start = 8;                               // inside slot 1's run
             for (int i = 0; i < 3; ++i) entries.push_back({});  // all zero
             return entries;
         }(),
         40, true},
        // Counters that the medium proves wrong go first, the table after.
        {"a flipped FirstDataSector and a name",
         spread({{0, {.name = name64, .sectors = 2, .start = 5}},
                 {6, {.name = "clip", .sectors = 2, .start = 12}},
                 {9, {.name = "last", .sectors = 1, .start = 17}}}),
         18,
         false,
         {{42, 0x03}}},
        {"a lowered CurObjects and a name",
         spread({{0, {.name = name64, .sectors = 2, .start = 5}},
                 {6, {.name = "clip", .sectors = 2, .start = 12}},
                 {9, {.name = "last", .sectors = 1, .start = 17}}}),
         18,
         false,
         {{28, 0x07}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        make_volume({.max_objects = 16, .max_sectors = medium_sectors, .first_avail = row.first_avail}, row.entries);
        for (const auto& [offset, byte] : row.damage) write_bytes(image, offset, {byte});
        // Records of nothing but zero bytes, as a blanked partition holds them.
        for (std::size_t i = 0; i < row.entries.size(); ++i) {
            if (!row.entries[i].name.empty()) continue;
            write_bytes(image, 512 + i * f::slot_size, std::vector<std::uint8_t>(f::mhead_size, 0));
        }
        CrashOracle oracle{.before = read_file(image), .repairs = true, .give_up = row.yes};
        RunOptions options;
        add_write_record(options, image, log);
        std::vector<std::string> args = {"-i", image, "--repair"};
        if (row.yes) args.push_back("-y");
        const RunResult r = run("volcheck", args, options);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const auto recorded = read_write_log(log);
        ASSERT_TRUE(recorded.has_value());
        EXPECT_GE(recorded->barriers, 2u) << "one synced write for each sector repaired";
        oracle.after = read_file(image);
        EXPECT_EQ(run("volcheck", {"-i", image}).status, 0);
        replay("volcheck --repair of " + row.what, oracle, *recorded);
    }
}

// The replay catches what it is for: the same store without its syncs (all
// writes in one epoch) leaves states with the counters but not the entry
// they count, and a store whose run the oracle does not know writes
// outside what it may.
TEST_F(CrashStates, TheReplayFindsAMissingSyncAndAStrayWrite) {
    make_volume({.max_objects = 16, .max_sectors = medium_sectors, .first_avail = 7},
                {{.name = "first", .sectors = 2, .start = 5}});
    const std::string in = object("clip", 3, 3);
    CrashOracle oracle{.before = read_file(image), .runs = {{7, 3}}};
    const WriteLog recorded = record(image, "volstore", {"-i", image, "-f", in});
    oracle.after = read_file(image);

    WriteLog unsynced;
    unsynced.epochs.emplace_back();
    for (const auto& epoch : recorded.epochs) {
        unsynced.epochs[0].insert(unsynced.epochs[0].end(), epoch.begin(), epoch.end());
    }
    const CrashReport without_syncs = replay_crash_states(oracle, unsynced, scratch, false);
    EXPECT_GT(without_syncs.failed, 0u);
    ASSERT_FALSE(without_syncs.failures.empty());
    EXPECT_NE(without_syncs.failures[0].find("whole {2}: y8fs_check: slot 1 "), std::string::npos)
        << without_syncs.failures[0];

    CrashOracle no_run = oracle;
    no_run.runs.clear();
    const CrashReport stray = replay_crash_states(no_run, recorded, scratch, false);
    ASSERT_EQ(stray.failures.size(), 1u);
    EXPECT_NE(stray.failures[0].find("sector 7 lies outside"), std::string::npos) << stray.failures[0];
}

// The same recorder on a block device: the writes go through the device's
// descriptor, and the states are replayed on an image file.
class CrashStatesBlockDevice : public CrashStates {
protected:
    void SetUp() override {
        const std::string unavailable = loop_devices_unavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    }
    LoopDevice loop;
};

TEST_F(CrashStatesBlockDevice, VolstoreOnALoopDevice) {
    ASSERT_TRUE(loop.attach(dir.path + "/loop.img", std::uint64_t{medium_sectors} * f::sector_size)) << loop.failure;
    const std::uint64_t size = std::uint64_t{medium_sectors} * f::sector_size;
    write_volume(loop.device, {.max_objects = 16, .max_sectors = medium_sectors, .first_avail = 7},
                 {{.name = "first", .sectors = 2, .start = 5}});
    const std::string in = object("clip", multi_megabyte, 5);
    CrashOracle oracle{.before = read_bytes(loop.device, 0, size), .runs = {{7, multi_megabyte}}};
    const WriteLog recorded = record(loop.device, "volstore", {"-p", loop.device, "-f", in});
    oracle.after = read_bytes(loop.device, 0, size);
    EXPECT_GT(recorded.barriers, 0u);
    replay("volstore on a loop device", oracle, recorded);
}

// --- volmount in read-write, through real mounts -------------------------------

// The mount's daemon inherits the recorder from volmount; the files it
// gathers written bytes in are not the medium.
class VolmountCrashStates : public CrashStates {
protected:
    void SetUp() override {
        const std::string reason = fuse_unavailable();
        if (!reason.empty()) GTEST_SKIP() << reason;
        ASSERT_EQ(::mkdir(mountpoint.c_str(), 0755), 0);
    }
    // Mounts the image read-write with the recorder, runs `command` in the
    // directory that holds the mount point, unmounts and waits for the
    // daemon to let go of the volume; gives the log.
    WriteLog record_mount(const std::string& command) {
        RunOptions options;
        add_write_record(options, image, log);
        const RunResult m = run("volmount", {"-i", image, mountpoint, "-o", "rw"}, options);
        EXPECT_EQ(m.status, 0) << m.err;
        if (m.status == 0) {
            const RunResult r = run_shell(command, {.cwd = dir.path});
            EXPECT_EQ(r.status, 0) << command << ": " << r.err;
            const RunResult u = run_shell("fusermount3 -u mnt", {.cwd = dir.path});
            EXPECT_EQ(u.status, 0) << u.err;
            EXPECT_TRUE(wait_unlocked(image)) << "the mount's daemon kept the volume";
        }
        const auto recorded = read_write_log(log);
        EXPECT_TRUE(recorded.has_value()) << "the log cannot be read";
        return recorded.value_or(WriteLog{});
    }
    std::string mountpoint = dir.path + "/mnt";
};

struct MountChange {
    std::string what;
    std::vector<EntryPlan> entries;
    std::uint32_t first_avail;
    std::string command;
    std::vector<SectorRun> runs;  // the new run, where there is one (see written_runs)
    std::string name;             // afterwards live with its run at `start`; absent when start is 0
    std::uint32_t start;
    std::uint32_t max_objects = 16;
};

const EntryPlan first_entry{.name = "first", .sectors = 2, .start = 5};
// The files copied in: 3 sectors, 5 sectors, 2 sectors, several megabytes.
constexpr std::size_t small_bytes = 1500, medium_bytes = 2500, tiny_bytes = 700;
constexpr std::size_t big_bytes = std::size_t{multi_megabyte} * f::sector_size - 100;
// A megabyte, a hole of one (which cp --sparse=always seeks over), 700 bytes.
constexpr std::size_t holey_bytes = (std::size_t{2} << 20) + 700;
constexpr std::uint32_t holey_sectors = (holey_bytes + f::sector_size - 1) / f::sector_size;

const std::vector<MountChange> mount_changes = {
    {"cp of a new small file at the append point", {first_entry}, 7, "cp small mnt/clip", {{7, 3}}, "clip", 7},
    {"cp of a new multi-megabyte file at the append point",
     {first_entry},
     7,
     "cp big mnt/clip",
     {{7, multi_megabyte}},
     "clip",
     7},
    // Bytes that cannot go on where they began on the free run at the append
    // point (a write after a hole; a size set by truncate) go by way of a
    // temporary file.
    {"cp of a new file with a hole",
     {first_entry},
     7,
     "cp --sparse=always holey mnt/clip",
     {{7, holey_sectors}},
     "clip",
     7},
    {"truncate of a new file", {first_entry}, 7, "truncate -s 1500 mnt/clip", {{7, 3}}, "clip", 7},
    // A new file written in place stays at the append point while the table
    // has a slot never used; in a full one it is copied into a deleted slot.
    {"cp of a new file beside a deleted slot that fits it",
     {first_entry,
      {.name = "gone", .sectors = 13, .start = 7, .flags = 1},
      {.name = "last", .sectors = 3, .start = 20}},
     23,
     "cp small mnt/clip",
     {{23, 3}},
     "clip",
     23},
    {"cp into a deleted slot of a full table",
     {first_entry,
      {.name = "gone", .sectors = 13, .start = 7, .flags = 1},
      {.name = "last", .sectors = 3, .start = 20}},
     23,
     "cp small mnt/clip",
     {{7, 3}},
     "clip",
     7,
     3},
    {"rm of a middle entry, widened up to its successor",
     {first_entry, {.name = "clip", .sectors = 3, .start = 7}, {.name = "last", .sectors = 5, .start = 15}},
     20,
     "rm mnt/clip",
     {},
     "clip",
     0},
    {"rm of an entry with free sectors before its run",
     {first_entry, {.name = "clip", .sectors = 3, .start = 12}, {.name = "last", .sectors = 2, .start = 15}},
     17,
     "rm mnt/clip",
     {},
     "clip",
     0},
    {"rm of the last entry",
     {first_entry, {.name = "clip", .sectors = 3, .start = 7}},
     10,
     "rm mnt/clip",
     {},
     "clip",
     0},
    {"mv",
     {first_entry, {.name = "clip", .sectors = 3, .start = 7}, {.name = "last", .sectors = 5, .start = 10}},
     15,
     "mv mnt/clip mnt/renamed",
     {},
     "renamed",
     7},
    {"mv over a target in the same table sector",
     {first_entry, {.name = "clip", .sectors = 3, .start = 7}, {.name = "last", .sectors = 5, .start = 10}},
     15,
     "mv mnt/clip mnt/first",
     {},
     "first",
     7},
    // Across two table sectors: cut between the rename and the delete, both
    // entries are live under the target's name; the renamed one records the
    // target, whether it was created before it, after it or with it.
    {"mv over an entry of another table sector created later",
     {first_entry,
      {.name = "clip", .sectors = 3, .start = 7, .created = 100},
      {.name = "b", .sectors = 1, .start = 10},
      {.name = "c", .sectors = 1, .start = 11},
      {.name = "last", .sectors = 2, .start = 12, .created = 200}},
     14,
     "mv mnt/clip mnt/last",
     {},
     "last",
     7},
    {"mv over an entry of another table sector created earlier",
     {first_entry,
      {.name = "clip", .sectors = 3, .start = 7, .created = 100},
      {.name = "b", .sectors = 1, .start = 10},
      {.name = "c", .sectors = 1, .start = 11},
      {.name = "last", .sectors = 2, .start = 12, .created = 200}},
     14,
     "mv mnt/last mnt/clip",
     {},
     "clip",
     12},
    {"mv over an entry of another table sector created at the same time",
     {first_entry,
      {.name = "clip", .sectors = 3, .start = 7},
      {.name = "b", .sectors = 1, .start = 10},
      {.name = "c", .sectors = 1, .start = 11},
      {.name = "last", .sectors = 2, .start = 12}},
     14,
     "mv mnt/clip mnt/last",
     {},
     "last",
     7},
    // A replacement whose new slot lies in another table sector, of an entry
    // created at the last second of the time range: the new entry cannot be
    // made the later, and with cp -p of a file of that time both are equal.
    {"replace into another table sector of an entry created at the end of time",
     {{.name = "clip", .sectors = 2, .start = 5, .created = std::numeric_limits<std::int32_t>::max()},
      {.name = "b", .sectors = 1, .start = 7},
      {.name = "c", .sectors = 1, .start = 8},
      {.name = "d", .sectors = 1, .start = 9}},
     10,
     "cp small mnt/clip",
     {{10, 3}},
     "clip",
     10},
    {"replace into another table sector by a file of the same time",
     {{.name = "clip", .sectors = 2, .start = 5, .created = std::numeric_limits<std::int32_t>::max()},
      {.name = "b", .sectors = 1, .start = 7},
      {.name = "c", .sectors = 1, .start = 8},
      {.name = "d", .sectors = 1, .start = 9}},
     10,
     "touch -d @2147483647 small && cp -p small mnt/clip",
     {{10, 3}},
     "clip",
     10},
    {"replace into a deleted slot of the same table sector",
     {{.name = "a", .sectors = 2, .start = 5},
      {.name = "gone", .sectors = 4, .start = 7, .flags = 1},
      {.name = "clip", .sectors = 2, .start = 11},
      {.name = "last", .sectors = 2, .start = 13}},
     15,
     "cp small mnt/clip",
     {{7, 3}},
     "clip",
     7},
    {"replace of the last slot at the append point",
     {first_entry, {.name = "clip", .sectors = 3, .start = 7}},
     10,
     "cp medium mnt/clip",
     {{10, 5}},
     "clip",
     10},
    {"replace of the last slot at the append point, multi-megabyte",
     {first_entry, {.name = "clip", .sectors = 3, .start = 7}},
     10,
     "cp big mnt/clip",
     {{10, multi_megabyte}},
     "clip",
     10},
    {"replace of the last slot into the free sectors before its run",
     {first_entry, {.name = "clip", .sectors = 3, .start = 12}},
     15,
     "cp tiny mnt/clip",
     {{7, 2}},
     "clip",
     7},
    {"replace of a middle slot taking the front of a deleted successor",
     {{.name = "clip", .sectors = 2, .start = 5},
      {.name = "gone", .sectors = 5, .start = 7, .flags = 1},
      {.name = "last", .sectors = 2, .start = 12}},
     14,
     "cp small mnt/clip",
     {{7, 3}},
     "clip",
     7},
    {"replace of a middle slot taking the front of a deleted successor in the next table sector",
     {{.name = "a", .sectors = 1, .start = 5},
      {.name = "b", .sectors = 1, .start = 6},
      {.name = "c", .sectors = 1, .start = 7},
      {.name = "clip", .sectors = 2, .start = 8},
      {.name = "gone", .sectors = 5, .start = 10, .flags = 1},
      {.name = "last", .sectors = 2, .start = 15}},
     17,
     "cp small mnt/clip",
     {{10, 3}},
     "clip",
     10},
};

// The sectors a change may write: the new run, and the free run at the
// append point, where the bytes of a file written front to back go first
// (and stay, where the new run is that one).
std::vector<SectorRun> written_runs(std::uint32_t first_avail, const std::vector<SectorRun>& runs) {
    std::vector<SectorRun> written = runs;
    for (const SectorRun& run : runs) written.push_back({first_avail, run.count});
    return written;
}

TEST_F(VolmountCrashStates, EveryChangeThroughAReadWriteMount) {
    write_file(dir.path + "/small", sample_bytes(small_bytes, 1));
    write_file(dir.path + "/medium", sample_bytes(medium_bytes, 2));
    write_file(dir.path + "/tiny", sample_bytes(tiny_bytes, 3));
    write_file(dir.path + "/big", sample_bytes(big_bytes, 4));
    write_file(dir.path + "/holey", sample_bytes(1 << 20, 5) + std::string(1 << 20, '\0') + sample_bytes(700, 6));
    for (const MountChange& row : mount_changes) {
        SCOPED_TRACE(row.what);
        make_volume({.max_objects = row.max_objects, .max_sectors = medium_sectors, .first_avail = row.first_avail},
                    row.entries);
        CrashOracle oracle{.before = read_file(image), .runs = written_runs(row.first_avail, row.runs)};
        const WriteLog recorded = record_mount(row.command);
        oracle.after = read_file(image);
        const auto entry = live_entry(image, row.name);
        EXPECT_EQ(entry.has_value(), row.start != 0);
        if (entry && row.start != 0) {
            EXPECT_EQ(f::get(*entry, f::rec::start), row.start);
        }
        EXPECT_GT(recorded.barriers, 0u);
        replay("volmount, " + row.what, oracle, recorded);
    }
}

// A replacement that is not atomic, as the manual page says: with no room
// beside the old run and no deleted slot in its table sector, the new entry
// goes to another sector first, and the states between show both entries
// under one name, which the checker reports; the old one is never lost, and
// a repair keeps the new one, which records the old one. The new entry is
// never created earlier than the old one, even at the last second of the
// time range.
TEST_F(VolmountCrashStates, AReplacementAcrossTableSectorsLeavesBothEntriesBetween) {
    write_file(dir.path + "/small", sample_bytes(small_bytes, 1));
    for (const std::int32_t old_created : {0, std::numeric_limits<std::int32_t>::max()}) {
        SCOPED_TRACE(old_created);
        make_volume({.max_objects = 16, .max_sectors = medium_sectors, .first_avail = 20},
                    {{.name = "clip", .sectors = 2, .start = 5, .created = old_created},
                     {.name = "b", .sectors = 1, .start = 7},
                     {.name = "c", .sectors = 1, .start = 8},
                     {.name = "d", .sectors = 1, .start = 9},
                     {.name = "gone", .sectors = 8, .start = 10, .flags = 1},
                     {.name = "last", .sectors = 2, .start = 18}});
        CrashOracle oracle{.before = read_file(image), .runs = written_runs(20, {{10, 3}})};
        const WriteLog recorded = record_mount("cp small mnt/clip");
        oracle.after = read_file(image);
        const CrashReport report = replay_crash_states(oracle, recorded, scratch, false);
        std::string failures;
        for (const std::string& why : report.failures) failures += "\n  " + why;
        EXPECT_EQ(report.failed, 0u) << failures;
        EXPECT_GT(report.repaired, 0u);
        // The new entry, in slot 4, is created after the old one, or with it.
        const auto stored = live_entry(image, "clip");
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(f::get(*stored, f::rec::start), 10u);
        if (old_created == 0) {
            EXPECT_GT(f::get(*stored, f::rec::created), 0);
        } else {
            EXPECT_EQ(f::get(*stored, f::rec::created), old_created);
        }
    }
}

// --- floppies, through the host layer ---------------------------------------

class FloppyCrashStates : public CrashStates {
protected:
    RunOptions on_drive_a(const std::string& keys = "") const {
        return {.input = keys, .env = {{"Y8_DRIVE_A", image}}, .cwd = dir.path};
    }
    std::string file(const std::string& name, const std::string& content) {
        write_file(dir.path + "/" + name, content);
        return name;
    }
    // bootflop onto the image as it is now, every crash state replayed.
    void make_floppy_over(const std::string& label);
};

// A boot file: the jump, the signature and the version, then boot code.
Bytes boot_file(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 1);
    b[0] = 0xEB;
    b[1] = 0x2E;
    b[2] = 0x90;
    std::copy(f::signature.begin(), f::signature.end(), b.begin() + f::signature_offset);
    std::copy(f::version.begin(), f::version.end(), b.begin() + f::version_offset);
    return b;
}

// Over a blank disk, and over an older floppy whose table (from sector 4)
// the first nine-sector transfer overwrites.
TEST_F(FloppyCrashStates, BootflopMakingAFloppy) {
    for (const bool over_old : {false, true}) {
        SCOPED_TRACE(over_old ? "over an older floppy" : "over a blank disk");
        if (over_old) {
            write_floppy(image, {.sys16 = 1, .sys32 = 1},
                         {{.name = "OLD.TXT", .type = "SYS.", .sectors = 2, .start = 38, .frames = 10},
                          {.name = "KEPT.BIN", .type = "SYS.", .sectors = 3, .start = 40, .frames = 0}});
        } else {
            write_file(image, Bytes(std::size_t{floppy_sectors} * f::sector_size, 0xE5));
        }
        make_floppy_over(over_old ? "bootflop over an older floppy" : "bootflop");
    }
}

void FloppyCrashStates::make_floppy_over(const std::string& label) {
    const std::string os = dir.path + "/os";
    ASSERT_EQ(::mkdir(os.c_str(), 0755), 0);
    write_file(os + "/BOOT.y8s", boot_file(300));
    write_file(os + "/SYSTEM16.y8s", sample_bytes(5000, 16));
    write_file(os + "/SYSTEM32.y8s", sample_bytes(9000, 32));
    const std::uint64_t n16 = 5000 / 512 + 1, n32 = 9000 / 512 + 1;
    // Nine-sector transfers from sector 0 up to the last one that holds the table.
    const std::uint64_t written = ((n16 + n32 + 2) / 8 + 2) * 9;
    CrashOracle oracle{.kind = VolumeKind::floppy, .before = read_file(image), .runs = {{0, written}}};
    const WriteLog recorded = record(image, "bootflop", {os}, on_drive_a());
    oracle.after = read_file(image);
    EXPECT_EQ(f::get(counters_of(oracle.after), f::counter::CurObjects), 0u);
    replay(label, oracle, recorded);
    std::filesystem::remove_all(os);
}

struct FloppyStore {
    std::string what;
    std::vector<EntryPlan> entries;  // slot 0 deleted: the store reuses it
    std::size_t bytes;
};

const std::vector<FloppyStore> floppy_stores = {
    {"a new slot, small", {{.name = "README.TXT", .type = "SYS.", .sectors = 3, .start = 40}}, 100},
    {"a new slot, 100 KB", {{.name = "README.TXT", .type = "SYS.", .sectors = 3, .start = 40}}, 100000},
    {"a reused slot, small",
     {{.name = "OLD", .type = "SYS.", .sectors = 2, .start = 40, .flags = 1},
      {.name = "README.TXT", .type = "SYS.", .sectors = 3, .start = 42}},
     1000},
    {"a reused slot, 100 KB",
     {{.name = "OLD", .type = "SYS.", .sectors = 2, .start = 40, .flags = 1},
      {.name = "README.TXT", .type = "SYS.", .sectors = 3, .start = 42}},
     100000},
};

TEST_F(FloppyCrashStates, FlopputIntoANewAndAReusedSlot) {
    for (const FloppyStore& row : floppy_stores) {
        SCOPED_TRACE(row.what);
        write_floppy(image, {}, row.entries);
        const std::uint32_t first_avail = f::get(counters_of(read_file(image)), f::counter::FirstAvail);
        const std::string content = sample_bytes(row.bytes, 7);
        const std::uint64_t sectors = row.bytes / f::sector_size + 1;
        CrashOracle oracle{.kind = VolumeKind::floppy, .before = read_file(image), .runs = {{first_avail, sectors}}};
        const WriteLog recorded = record(image, "flopput", {file("in.bin", content), "IN.BIN"}, on_drive_a());
        oracle.after = read_file(image);
        EXPECT_TRUE(holds_at(oracle.after, std::size_t{first_avail} * f::sector_size, content));
        replay("flopput into " + row.what, oracle, recorded);
    }
}

TEST_F(FloppyCrashStates, FlopdropOfAnEntry) {
    write_floppy(image, {},
                 {{.name = "A.TXT", .type = "SYS.", .sectors = 3, .start = 40},
                  {.name = "B.TXT", .type = "SYS.", .sectors = 2, .start = 43}});
    CrashOracle oracle{.kind = VolumeKind::floppy, .before = read_file(image)};
    const WriteLog recorded = record(image, "flopdrop", {"A.TXT"}, on_drive_a());
    oracle.after = read_file(image);
    EXPECT_TRUE(f::is_deleted(slot_of(oracle.after, 0)));
    replay("flopdrop", oracle, recorded);
}

// flopput's flush points: a sync lies between the data and the entry and
// between the entry and the counters (for a reused slot, the counters come
// before the entry), and one after the last write. With these, no write
// after a flush point is ever on the medium without the writes before it,
// and a close alone (which makes nothing durable) does not count.
TEST_F(FloppyCrashStates, FlopputWritesNoStepBeforeTheOnesItNeedsAreFlushed) {
    for (const FloppyStore& row : floppy_stores) {
        SCOPED_TRACE(row.what);
        write_floppy(image, {}, row.entries);
        const Bytes before = read_file(image);
        const auto c = counters_of(before);
        const std::uint32_t first_avail = f::get(c, f::counter::FirstAvail);
        const std::uint32_t table = f::get(c, f::counter::FirstDataSector);
        const bool reused = !row.entries.empty() && row.entries[0].flags == 1;
        const std::uint32_t slot = reused ? 0 : static_cast<std::uint32_t>(row.entries.size());
        const std::uint64_t entry_sector = f::slot_sector(table, slot);
        const std::uint64_t sectors = row.bytes / f::sector_size + 1;

        const WriteLog recorded = record(image, "flopput", {file("in.bin", sample_bytes(row.bytes, 3)), "IN.BIN"},
                                         on_drive_a());
        // The first and last epoch of the writes of each step.
        enum Step { data, entry, counters };
        std::size_t first[3] = {SIZE_MAX, SIZE_MAX, SIZE_MAX}, last[3] = {0, 0, 0};
        for (const LoggedWrite& w : writes_of(recorded)) {
            int step = -1;
            if (w.first_sector >= first_avail && w.first_sector + w.sectors <= first_avail + sectors) step = data;
            if (w.first_sector == entry_sector && w.sectors == 1) step = entry;
            if (w.first_sector == 0 && w.sectors == 1) step = counters;
            ASSERT_GE(step, 0) << "a write of sectors " << w.first_sector << "+" << w.sectors << " belongs to no step";
            first[step] = std::min(first[step], w.epoch);
            last[step] = std::max(last[step], w.epoch);
        }
        for (int step : {data, entry, counters})
            ASSERT_NE(first[step], SIZE_MAX) << "step " << step << " never written";
        // Whether a sync ends one of the epochs from `from` up to, not including, `to`.
        const auto sync_between = [&](std::size_t from, std::size_t to) {
            for (std::size_t e = from; e < to && e < recorded.synced.size(); ++e) {
                if (recorded.synced[e]) return true;
            }
            return false;
        };
        const Step second = reused ? counters : entry, third = reused ? entry : counters;
        EXPECT_TRUE(sync_between(last[data], first[second])) << "no flush between the data and the next step";
        EXPECT_TRUE(sync_between(last[second], first[third])) << "no flush between the last two steps";
        EXPECT_TRUE(sync_between(last[third], recorded.epochs.size())) << "writes left unflushed at the end";
    }
}

}  // namespace
