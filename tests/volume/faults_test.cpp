// Every writing routine of the library, in-process on a memory device: cut
// by a power failure at any moment (every state the crash-state replay
// allows from the device's log of the complete run), and failed by the
// medium at each of its writes and syncs in turn, whole or torn. Each
// state the medium is left in must pass the checker and hold the old or
// the new set of objects with their bytes (crash_states.h judges both),
// and a routine whose transfer failed must say so and report failure.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "crash_states.h"
#include "loop_device.h"
#include "memory_device.h"
#include "memory_medium.h"
#include "volume_builder.h"
#include "y8fs.h"

using namespace y8test;
namespace f = y8fs;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t medium_sectors = 8192;  // a 4 MiB medium
// More than 1 MiB, so that the data reaches the medium in several transfers.
constexpr std::uint32_t multi_megabyte = 2500;

enum class Op {
    store,            // y8fs_findspace, y8fs_store
    store_in_pieces,  // the same through a pass over the table in pieces and y8fs_record_entry
    erase_by_name,    // volerase of `name`
    erase_slot,       // y8fs_erase_slot of `slot`
    erase_found,      // y8fs_erase_found of `name` after a pass
    rename,           // y8fs_rename of `slot` to `name`, deleting `other` (or none: -1)
    replace,          // y8fs_replace_space, y8fs_store in place of `slot`
    init,             // y8fs_init_medium of a blank medium
    repair,           // y8fs_repair_volume, giving up nothing
};

struct Case {
    const char* what;
    Op op;
    std::vector<EntryPlan> entries;
    std::uint32_t first_avail = 0;
    std::uint32_t sectors = 0;  // the object stored or replacing
    std::string name = "clip";
    int slot = -1;
    int other = -1;
    std::uint32_t run_start = 0;  // where the object's data goes
    std::int32_t created = 0;     // the replacing object's creation time
    bool across = false;          // a rename or replacement that writes two table sectors
};

// A middle entry, "clip", between two others, with free sectors after it.
const std::vector<EntryPlan> three = {{.name = "first", .sectors = 2, .start = 5},
                                      {.name = "clip", .sectors = 3, .start = 7},
                                      {.name = "last", .sectors = 5, .start = 15}};

// Six one-sector entries "e0" to "e5" in two table sectors, each created
// after the one before (or all at one time): a rename across the two
// sectors, cut between its writes, leaves two live entries of one name, and
// whichever of them is the later, the repair finishes the rename.
std::vector<EntryPlan> six_in_two_sectors(bool one_time = false) {
    std::vector<EntryPlan> entries = consecutive_entries(6, 5);
    for (std::size_t slot = 0; slot < entries.size(); ++slot) {
        entries[slot].created = one_time ? 0 : static_cast<std::int32_t>(slot);
    }
    return entries;
}

// "clip", created at the last second of the time range, before three
// entries that leave no room beside its run: its replacement goes to a new
// slot in the next table sector.
const std::vector<EntryPlan> clip_at_the_end_of_time = {
    {.name = "clip", .sectors = 2, .start = 5, .created = std::numeric_limits<std::int32_t>::max()},
    {.name = "b", .sectors = 1, .start = 7},
    {.name = "c", .sectors = 1, .start = 8},
    {.name = "d", .sectors = 1, .start = 9}};

const Case cases[] = {
    {"a store at the append point, multi-megabyte",
     Op::store,
     {{.name = "first", .sectors = 2, .start = 5}},
     7,
     multi_megabyte,
     "clip",
     -1,
     -1,
     7},
    {"a store into a deleted slot",
     Op::store,
     {{.name = "first", .sectors = 2, .start = 5},
      {.name = "gone", .sectors = 13, .start = 7, .flags = 1},
      {.name = "last", .sectors = 3, .start = 20}},
     23,
     3,
     "clip",
     -1,
     -1,
     7},
    {"a store in pieces at the append point, multi-megabyte",
     Op::store_in_pieces,
     {{.name = "first", .sectors = 2, .start = 5}},
     7,
     multi_megabyte,
     "clip",
     -1,
     -1,
     7},
    {"volerase of a middle entry that widens", Op::erase_by_name, three, 20},
    {"volerase of the last entry",
     Op::erase_by_name,
     {{.name = "first", .sectors = 2, .start = 5}, {.name = "clip", .sectors = 3, .start = 7}},
     10},
    {"y8fs_erase_slot of slot 0", Op::erase_slot, three, 20, 0, "", 0},
    {"y8fs_erase_found of a middle entry", Op::erase_found, three, 20},
    {"y8fs_rename alone", Op::rename, three, 20, 0, "renamed", 1, -1},
    {"y8fs_rename over the last entry, in one table sector", Op::rename, three, 20, 0, "last", 1, 2},
    {"y8fs_rename over an older entry of another table sector", Op::rename, six_in_two_sectors(), 11, 0, "e0", 5, 0, 0,
     0, true},
    {"y8fs_rename over a later entry of another table sector", Op::rename, six_in_two_sectors(), 11, 0, "e5", 0, 5, 0,
     0, true},
    {"y8fs_rename over an entry of another table sector created at the same time", Op::rename, six_in_two_sectors(true),
     11, 0, "e0", 5, 0, 0, 0, true},
    {"y8fs_replace in place", Op::replace, three, 20, 4, "clip", 1, -1, 10},
    {"y8fs_replace by a new slot at the append point",
     Op::replace,
     {{.name = "first", .sectors = 2, .start = 5},
      {.name = "clip", .sectors = 3, .start = 7},
      {.name = "last", .sectors = 5, .start = 10}},
     15,
     4,
     "clip",
     1,
     -1,
     15},
    {"y8fs_replace by a new slot in another table sector of an entry created at the last second", Op::replace,
     clip_at_the_end_of_time, 10, 4, "clip", 0, -1, 10, 0, true},
    {"y8fs_replace by a new slot in another table sector, both created at the last second", Op::replace,
     clip_at_the_end_of_time, 10, 4, "clip", 0, -1, 10, std::numeric_limits<std::int32_t>::max(), true},
    {"y8fs_init_medium of a blank medium", Op::init, {}, 0},
    // An interrupted replacement (two live entries of one name, in two table
    // sectors, the new one recording the old one, which is the later) and an
    // append point beyond the last run.
    {"the repair of an interrupted replacement",
     Op::repair,
     {{.name = "first", .sectors = 2, .start = 5},
      {.name = "clip", .sectors = 3, .start = 7, .created = 2},
      {.name = "a", .sectors = 1, .start = 10},
      {.name = "b", .sectors = 1, .start = 11},
      {.name = "clip", .sectors = 3, .start = 12, .created = 1, .replaces = 1}},
     40},
};

// A file of `bytes` in memory that is no memory device: the object's data,
// read past the seam as the store tool's input is.
struct DataFile {
    int fd = ::memfd_create("y8test-data", MFD_CLOEXEC);
    explicit DataFile(const std::string& bytes) {
        if (fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
            ::close(fd);
            fd = -1;
        }
    }
    ~DataFile() {
        if (fd >= 0) ::close(fd);
    }
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;
};

// Stores the data of `c` at `start` and records it in `index`, in place of
// the entry of `replaces` when not -1: the programs' one store, through a
// handle with its table or without.
int store_at(const Case& c, y8fs_volume* volume, int data, int index, std::uint32_t start, bool with_table,
             int replaces = -1) {
    if (index < 0) return -1;
    y8fs_store_job job;
    job.in = data;
    job.positioned = true;
    job.bytes = std::uint64_t{c.sectors} * f::sector_size;
    job.start = start;
    job.record = make_record({.name = c.name, .sectors = c.sectors, .created = c.created});
    job.slot = index;
    job.replaces = replaces;
    job.with_table = with_table;
    return y8fs_store(volume, job) == y8fs_store_outcome::done ? 0 : -1;
}

// The operation on a volume open with its table.
int change(const Case& c, y8fs_volume* volume, int data) {
    std::uint32_t start = 0;
    switch (c.op) {
        case Op::store: {
            const int index = y8fs_findspace(volume, c.sectors, &start);
            return store_at(c, volume, data, index, start, true);
        }
        case Op::erase_by_name:
            return volerase(volume, c.name.c_str());
        case Op::erase_slot:
            return y8fs_erase_slot(volume, c.slot);
        case Op::rename:
            return y8fs_rename(volume, c.slot, c.name.c_str(), c.other);
        case Op::replace: {
            const int index = y8fs_replace_space(volume, c.slot, c.sectors, &start);
            return store_at(c, volume, data, index, start, true, c.slot);
        }
        default:
            return -1;
    }
}

// Runs the case's operation, opening the volume at `path` as its callers
// do: 0, or -1 when it or an open or close it needs failed.
int run_operation(const Case& c, MemoryDevice& medium, int data) {
    const char* p = medium.path.c_str();
    switch (c.op) {
        case Op::init:
            return y8fs_init_volume(p, memory_options(medium, 0), 16, 0, 0);
        case Op::repair: {
            std::vector<y8fs_problem> problems;
            y8fs_open_options options = memory_options(medium, 0);
            options.problems = &problems;
            y8fs_volume* volume = y8fs_open(p, options);
            if (volume == nullptr) return -1;
            std::vector<y8fs_repair> made;
            const bool done = y8fs_repair_volume(volume, false, made) == y8fs_repair_result::done;
            return y8fs_close(volume) == 0 && done ? 0 : -1;
        }
        case Op::store_in_pieces:
        case Op::erase_found: {
            y8fs_volume* volume = y8fs_open(p, memory_options(medium, 0, y8fs_table_read::none, y8fs_trust::trusted));
            if (volume == nullptr) return -1;
            y8fs_table_pass pass;
            if (c.op == Op::store_in_pieces) {
                pass.find_space = true;
                pass.sectors = c.sectors;
            } else {
                pass.name = c.name.c_str();
            }
            int result = y8fs_pass_table(*volume, p, pass);
            if (result == 0 && c.op == Op::erase_found) result = y8fs_erase_found(volume, pass);
            if (result == 0 && c.op == Op::store_in_pieces) {
                std::uint32_t start = 0;
                const int index = y8fs_findspace_after(volume, p, pass, &start);
                result = store_at(c, volume, data, index, start, false);
            }
            return y8fs_close(volume) == 0 ? result : -1;
        }
        default: {
            y8fs_volume* volume = y8fs_open(p, memory_options(medium, 0));
            if (volume == nullptr) return -1;
            const int result = change(c, volume, data);
            return y8fs_close(volume) == 0 ? result : -1;
        }
    }
}

class MemoryVolume : public ::testing::Test {
protected:
    // The medium before the case's operation.
    Bytes before(const Case& c) {
        memory_device_load(medium, Bytes(std::size_t{medium_sectors} * f::sector_size, 0));
        if (c.op != Op::init) {
            write_volume(medium, {.max_objects = 16, .max_sectors = medium_sectors, .first_avail = c.first_avail},
                         c.entries);
        }
        return memory_device_bytes(medium);
    }

    // Runs the operation on a medium holding `bytes`, with the faults set
    // since the last reset; its messages in `err`.
    int run_on(const Case& c, const Bytes& bytes, const DataFile& data, std::string& err) {
        memory_device_load(medium, bytes);
        testing::internal::CaptureStderr();
        const int result = run_operation(c, medium, data.fd);
        err = testing::internal::GetCapturedStderr();
        return result;
    }

    // The oracle of case `c`: the medium before it, and after a clean run of
    // it on a device reset first, whose counts and log are then the run's;
    // the run's messages in `err`. False when the clean run fails.
    bool clean_run(const Case& c, const DataFile& data, CrashOracle& oracle, std::string& err) {
        oracle = {.before = before(c), .repairs = c.op == Op::repair};
        if (c.sectors != 0) oracle.runs.push_back({c.run_start, c.sectors});
        memory_device_reset(medium);
        if (run_on(c, oracle.before, data, err) != 0) return false;
        oracle.after = memory_device_bytes(medium);
        return true;
    }

    MemoryDevice medium{std::uint64_t{medium_sectors} * f::sector_size};
    TempDir dir;
    std::string scratch = dir.path + "/state.img";
};

// Named so that `make crash` replays every state of these too; each case a
// test of its own, so that one failing case hides none of the others.
class CrashInProcess : public MemoryVolume, public ::testing::WithParamInterface<Case> {};
class FaultsInProcess : public MemoryVolume, public ::testing::WithParamInterface<Case> {};
class FaultsInProcessAcrossSectors : public FaultsInProcess {};

// A case in a test's name and messages: its description.
void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

// A case's description as a test name: "y8fs_rename over the last entry"
// is Y8fsRenameOverTheLastEntry.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    bool word_start = true;
    for (const char ch : std::string_view(info.param.what)) {
        const auto u = static_cast<unsigned char>(ch);
        if (std::isalnum(u) == 0) {
            word_start = true;
            continue;
        }
        name += word_start ? static_cast<char>(std::toupper(u)) : ch;
        word_start = false;
    }
    return name;
}

// The cases whose rename or replacement writes two table sectors.
std::vector<Case> cases_across() {
    std::vector<Case> across;
    for (const Case& c : cases) {
        if (c.across) across.push_back(c);
    }
    return across;
}

// A clean run of the case, its log replayed: every state a power cut may
// leave passes.
TEST_P(CrashInProcess, EveryStateOfEachWritingRoutinePasses) {
    const Case& c = GetParam();
    const DataFile data(sample_bytes(std::size_t{c.sectors} * f::sector_size, static_cast<int>(c.sectors)));
    CrashOracle oracle;
    std::string err;
    ASSERT_TRUE(clean_run(c, data, oracle, err)) << err;
    EXPECT_EQ(err, "");
    const WriteLog log = memory_device_log(medium);
    EXPECT_GT(log.barriers, 0u) << "nothing synced";
    const bool full = crash_full_from_environment();
    const CrashReport report = replay_crash_states(oracle, log, scratch, full);
    std::string failures;
    for (const std::string& why : report.failures) failures += "\n  " + why;
    EXPECT_EQ(report.failed, 0u) << report.failed << " of " << report.states << " states fail" << failures;
    EXPECT_GT(report.states, 0u);
    std::printf("[ STATES   ] %s: %zu states at %zu cut points (%s count), %zu only after a repair\n", c.what,
                report.states, report.cuts, full ? "full" : "bounded", report.repaired);
}

// Each write of a clean run failed in turn, then torn after its first
// sector and before its last, then each sync failed: the routine reports
// the failure and fails, and the medium it leaves passes.
TEST_P(FaultsInProcess, AFailedWriteOrSyncFailsTheRoutineAndLeavesASoundVolume) {
    const Case& c = GetParam();
    const DataFile data(sample_bytes(std::size_t{c.sectors} * f::sector_size, static_cast<int>(c.sectors)));
    CrashOracle oracle;
    std::string err;
    ASSERT_TRUE(clean_run(c, data, oracle, err)) << err;
    const std::vector<LoggedWrite> writes = writes_of(memory_device_log(medium));
    const std::size_t syncs = medium.memory.syncs;
    ASSERT_FALSE(writes.empty());

    for (const TransferFault& fault : transfer_faults(writes, syncs)) {
        SCOPED_TRACE(transfer_fault_text(fault));
        memory_device_arm(medium, fault);
        EXPECT_EQ(run_on(c, oracle.before, data, err), -1);
        EXPECT_EQ(err, fault.sync != 0 ? "fsync: Input/output error\n" : "y8fs_blk: Input/output error\n");
        const std::string why = judge_crash_state(oracle, memory_device_bytes(medium), scratch);
        EXPECT_EQ(why, "");
    }
}

// The live objects of the volume that `bytes` hold, by name: each one's data.
std::map<std::string, Bytes> live_objects(const Bytes& bytes, const std::string& scratch) {
    write_file(scratch, bytes);
    std::map<std::string, Bytes> objects;
    for (const mhead& r : read_state(scratch).table) {
        if (f::is_deleted(r)) continue;
        const std::size_t at = std::size_t{f::get(r, f::rec::start)} * f::sector_size;
        const std::size_t size = std::size_t{f::get(r, f::rec::sectors)} * f::sector_size;
        objects[std::string(f::stored_name(r))] = at + size <= bytes.size()
                                                      ? Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                              bytes.begin() + static_cast<std::ptrdiff_t>(at + size))
                                                      : Bytes{};
    }
    return objects;
}

// A rename or replacement across table sectors whose last write (the old
// entry's delete) fails leaves both entries live under one name, whichever
// was created first: the repair without -y finishes it to the new objects.
TEST_P(FaultsInProcessAcrossSectors, ACutBetweenTheTwoTableWritesIsFinishedWithoutYes) {
    const Case repair{"the repair", Op::repair, {}};
    const Case& c = GetParam();
    const DataFile data(sample_bytes(std::size_t{c.sectors} * f::sector_size, static_cast<int>(c.sectors)));
    CrashOracle oracle;
    std::string err;
    ASSERT_TRUE(clean_run(c, data, oracle, err)) << err;
    const std::size_t writes = writes_of(memory_device_log(medium)).size();
    memory_device_reset(medium);
    memory_device_fail_write(medium, writes);
    EXPECT_EQ(run_on(c, oracle.before, data, err), -1);
    const Bytes cut = memory_device_bytes(medium);
    std::size_t named = 0;
    write_file(scratch, cut);
    for (const mhead& r : read_state(scratch).table) {
        named += !f::is_deleted(r) && f::stored_name(r) == c.name ? 1 : 0;
    }
    EXPECT_EQ(named, 2u) << "not cut between the two table writes";
    memory_device_reset(medium);
    EXPECT_EQ(run_on(repair, cut, data, err), 0) << err;
    EXPECT_TRUE(live_objects(memory_device_bytes(medium), scratch) == live_objects(oracle.after, scratch));
    EXPECT_EQ(judge_crash_state(oracle, memory_device_bytes(medium), scratch), "");
}

// Each read of a clean run failed in turn: the routine fails, or gets
// what it needs by another read and completes; never a success that
// left the medium other than the complete run leaves it.
TEST_P(FaultsInProcess, AFailedReadFailsTheRoutineOrChangesNothingOfItsResult) {
    const Case& c = GetParam();
    const DataFile data(sample_bytes(std::size_t{c.sectors} * f::sector_size, static_cast<int>(c.sectors)));
    CrashOracle oracle;
    std::string err;
    ASSERT_TRUE(clean_run(c, data, oracle, err)) << err;
    const std::size_t reads = medium.memory.reads;
    ASSERT_GT(reads, 0u);
    for (std::size_t k = 1; k <= reads; ++k) {
        SCOPED_TRACE("read " + std::to_string(k));
        memory_device_reset(medium);
        memory_device_fail_read(medium, k);
        const int result = run_on(c, oracle.before, data, err);
        const Bytes left = memory_device_bytes(medium);
        if (result == 0) {
            EXPECT_TRUE(left == oracle.after) << "a success that left another medium";
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(judge_crash_state(oracle, left, scratch), "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, CrashInProcess, ::testing::ValuesIn(cases), case_name);
INSTANTIATE_TEST_SUITE_P(, FaultsInProcess, ::testing::ValuesIn(cases), case_name);
INSTANTIATE_TEST_SUITE_P(, FaultsInProcessAcrossSectors, ::testing::ValuesIn(cases_across()), case_name);

}  // namespace
