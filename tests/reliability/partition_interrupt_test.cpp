// Interruption at every write of the partition tools. Each tool is run once
// to count its writes to the medium, then again from the same medium for
// every k from 1 to that count, its k-th write either killing it or failing
// (with every later one). After each run the medium, read back without the
// library, must hold the volume as it was or as the tool's success leaves
// it; the library must open it and its checker find no problem that makes
// writing unsafe (so no writer refuses it), and one repair mend what it
// finds; an entry that points at new data must find that data
// on the medium; and a failed write must end the tool with status 1,
// without its success line. On image files; one sweep and the read-only
// device on a loop device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "medium.h"
#include "process.h"
#include "volume_builder.h"
#include "y8fs.h"

using namespace y8test;
namespace f = y8fs;

namespace {

constexpr std::uint32_t medium_sectors = 8192;  // a 4 MiB medium

// Objects of more than 2048 sectors (1 MiB) reach the medium in more than
// one transfer, so that a store can also be cut inside its data.
constexpr std::uint32_t large = 2100;

// A state the medium may be left in; none for a blank first sector.
struct Allowed {
    std::string name;
    std::optional<VolumeState> state;
    bool holds_new_data = false;  // an entry of this state points at the data being stored
};

struct Sweep {
    std::string program;
    std::vector<std::string> args;
    std::string input;             // standard input
    std::string success;           // the success line, on either output
    std::vector<Allowed> states;   // the old state first, the new one last
    std::uint32_t data_start = 0;  // where the data being stored goes,
    std::string data;              // and the data itself
    int table_writes = 0;          // the writes of sector 0 and table sectors, which come last
    std::string data_failure;      // standard error when a write of the data fails
    std::string table_failure;     // standard error when a write of the table or counters fails
};

class PartitionInterruption : public MediumTest {
protected:
    std::uint64_t image_size() const override { return std::uint64_t{medium_sectors} * f::sector_size; }

    std::string object(const std::string& name, std::uint32_t sectors, const std::string& data) {
        const std::string path = dir.path + "/" + name + ".y8";
        write_file(path, object_file(make_record({.name = name, .sectors = sectors}), data));
        return path;
    }

    // One repair of a copy of the medium leaves it checking clean, with every
    // live entry as it was.
    void expect_repaired(const std::string& state) {
        const std::string copy = dir.path + "/repaired.img";
        write_file(copy, read_bytes(medium.path, 0, image_size()));
        std::vector<y8fs_problem> found;
        y8fs_volume* volume = y8fs_open_for_repair(copy.c_str(), y8fs_kind::image, found);
        ASSERT_NE(volume, nullptr) << state;
        const std::vector<mhead> before(y8fs_table(*volume).begin(), y8fs_table(*volume).end());
        std::vector<y8fs_repair> made;
        EXPECT_EQ(y8fs_repair_volume(volume, false, made), y8fs_repair_result::done) << state;
        std::vector<y8fs_problem> left;
        EXPECT_EQ(y8fs_check_volume(*volume, left), 0);
        for (const y8fs_problem& p : left) ADD_FAILURE() << state << ", repaired: " << y8fs_problem_line(p);
        for (std::size_t i = 0; i < before.size(); ++i) {
            if ((f::get(before[i], f::rec::flags) & f::flag_deleted) != 0) continue;
            EXPECT_TRUE(i < y8fs_table(*volume).size() && y8fs_table(*volume)[i] == before[i])
                << state << ": slot " << i;
        }
        EXPECT_EQ(y8fs_close(volume), 0);
    }

    // The name of the allowed state the medium is in, after checking that
    // the library opens it, loads what the medium says and finds it sound.
    std::string check_medium(const Sweep& s) {
        const Sector first = read_sector(medium.path, 0);
        const bool blank = std::all_of(first.begin(), first.end(), [](std::uint8_t b) { return b == 0; });
        const VolumeState now = read_state(medium.path);
        const Allowed* match = nullptr;
        for (const Allowed& a : s.states) {
            if (a.state ? (!blank && now == *a.state) : blank) match = &a;
        }
        if (match == nullptr) {
            ADD_FAILURE() << "the medium is in none of the allowed states";
            return "none";
        }
        if (!match->state) return match->name;

        y8fs_volume* volume = y8fs_open_trusted(medium.path.c_str(), medium.kind, 1);
        if (volume == nullptr) {
            ADD_FAILURE() << match->name << ": the volume does not open";
            return match->name;
        }
        // The whole check, with the medium's size: a state an interruption
        // leaves has no problem that makes writing unsafe, so no writer ever
        // refuses it; what it has, one repair mends.
        std::vector<y8fs_problem> problems;
        EXPECT_EQ(y8fs_check_volume(*volume, problems), 0);
        for (const y8fs_problem& p : problems) {
            if (p.unsafe) ADD_FAILURE() << match->name << ": " << y8fs_problem_line(p);
        }
        if (!problems.empty()) expect_repaired(match->name);
        EXPECT_TRUE(volume->counters == now.counters) << match->name;
        EXPECT_TRUE(
            std::equal(now.table.begin(), now.table.end(), y8fs_table(*volume).begin(), y8fs_table(*volume).end()))
            << match->name;
        EXPECT_EQ(y8fs_close(volume), 0);
        if (match->holds_new_data) {
            const auto bytes = read_bytes(medium.path, std::uint64_t{s.data_start} * f::sector_size, s.data.size());
            EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == s.data) << match->name << ": data missing";
        }
        return match->name;
    }

    // Every allowed state must be reached by some interruption, or the sweep
    // missed the points between the writes that lead to it. The number of
    // writes of a complete run, the interruption points tried in each mode.
    long sweep(const Sweep& s) {
        std::map<std::string, int> seen;
        const std::vector<std::uint8_t> before = read_bytes(medium.path, 0, image_size());
        const std::string count = dir.path + "/writes";

        RunOptions counted{.input = s.input};
        add_write_fault(counted, 0, FaultMode::kill, count, medium.path);
        const RunResult complete = run(s.program, s.args, counted);
        EXPECT_EQ(complete.status, 0) << complete.err;
        EXPECT_NE((complete.out + complete.err).find(s.success), std::string::npos);
        EXPECT_EQ(check_medium(s), s.states.back().name) << "after the complete run";
        const long writes = read_write_count(count);
        EXPECT_GE(writes, s.table_writes);

        for (const FaultMode mode : {FaultMode::kill, FaultMode::fail}) {
            for (long k = 1; k <= writes; ++k) {
                SCOPED_TRACE((mode == FaultMode::kill ? "killed at write " : "failed from write ") + std::to_string(k) +
                             " of " + std::to_string(writes));
                write_bytes(medium.path, 0, before);
                RunOptions options{.input = s.input};
                add_write_fault(options, k, mode, count, medium.path);
                const RunResult r = run(s.program, s.args, options);
                if (mode == FaultMode::kill) {
                    EXPECT_TRUE(r.signaled);
                    EXPECT_EQ(read_write_count(count), k);
                } else {
                    EXPECT_EQ(r.status, 1);
                    EXPECT_EQ(r.err, k <= writes - s.table_writes ? s.data_failure : s.table_failure);
                    EXPECT_EQ((r.out + r.err).find(s.success), std::string::npos);
                }
                ++seen[check_medium(s)];
            }
        }
        write_bytes(medium.path, 0, before);
        for (const Allowed& a : s.states) {
            if (&a != &s.states.back()) {
                EXPECT_GT(seen[a.name], 0) << "never left in state " << a.name;
            }
        }
        std::string tally;
        for (const auto& [name, times] : seen) tally += ", " + name + " " + std::to_string(times) + "x";
        std::printf("[ POINTS   ] %s: %ld interruption points, each killed and failed%s\n", s.program.c_str(), writes,
                    tally.c_str());
        RecordProperty("interruption_points_per_mode", static_cast<int>(writes));
        return writes;
    }

    // volstore appends an object of more than one transfer.
    void volstore_appends() {
        const SuperblockPlan old_sb{.max_objects = 16, .max_sectors = medium_sectors, .first_avail = 7};
        const std::vector<EntryPlan> old_entries = {{.name = "first", .sectors = 2, .start = 5}};
        write_volume(medium.path, old_sb, old_entries);
        const std::string data = sample_bytes(std::size_t{large} * f::sector_size, 1);
        const std::string in = object("clip", large, data);

        SuperblockPlan new_sb = old_sb;
        new_sb.first_avail = 7 + large;
        std::vector<EntryPlan> new_entries = old_entries;
        new_entries.push_back({.name = "clip", .sectors = large, .start = 7});
        sweep({.program = "volstore",
               .args = medium.with({"-f", in}),
               .success = "Done!",
               .states = {{"old", state_of(old_sb, old_entries)}, {"new", state_of(new_sb, new_entries), true}},
               .data_start = 7,
               .data = data,
               .table_writes = 2,
               .data_failure = saving(in, "clip") + write_error(),
               .table_failure = saving(in, "clip") + update_error()});
    }

    std::string saving(const std::string& input, const std::string& name) const {
        return "Saving <" + input + "> as <" + name + ">.\n";
    }
    std::string write_error(const std::string& reason = "Input/output error") const {
        return "y8fs_blk: " + reason + "\nvolstore: error writing to <" + medium.path + ">!\n";
    }
    static std::string update_error() {
        return "Updating mhead structure.\ny8fs_blk: Input/output error\nError updating mhead!\n";
    }
    std::string question(const std::string& name) const {
        return "About to delete movie <" + name + "> from " + medium.word() + " <" + medium.path +
               ">\nAre you REALLY sure? (yes/no):";
    }
};

TEST_F(PartitionInterruption, VolprepOnABlankMedium) {
    const VolumeState made = state_of({.max_objects = 16, .max_sectors = medium_sectors}, {});
    sweep({.program = "volprep",
           .args = medium.first({"16"}),
           .input = "yes\n",
           .success = "Done.",
           .states = {{"blank", std::nullopt}, {"new volume", made}},
           .table_writes = 1,
           .table_failure = "y8fs_blk: Input/output error\n"});
}

TEST_F(PartitionInterruption, VolstoreAppends) { volstore_appends(); }

// A deleted entry between two live ones takes the object; the counters stay.
TEST_F(PartitionInterruption, VolstoreReusesADeletedSlot) {
    const SuperblockPlan sb{.max_objects = 16, .max_sectors = medium_sectors, .first_avail = 7 + large + 3};
    std::vector<EntryPlan> entries = {{.name = "first", .sectors = 2, .start = 5},
                                      {.name = "gone", .sectors = large, .start = 7, .flags = 1},
                                      {.name = "last", .sectors = 3, .start = 7 + large}};
    write_volume(medium.path, sb, entries);
    const VolumeState old_state = read_state(medium.path);
    const std::uint32_t sectors = large - 50;
    const std::string data = sample_bytes(std::size_t{sectors} * f::sector_size, 2);
    const std::string in = object("clip", sectors, data);

    entries[1] = {.name = "clip", .sectors = sectors, .start = 7};
    sweep({.program = "volstore",
           .args = medium.with({"-f", in}),
           .success = "Done!",
           .states = {{"old", old_state}, {"new", state_of(sb, entries), true}},
           .data_start = 7,
           .data = data,
           .table_writes = 1,
           .data_failure = saving(in, "clip") + write_error(),
           .table_failure = saving(in, "clip") + update_error()});
}

// The last slot in use is a deleted one: the object takes it, and the
// append point moves back to the end of the object. The slot is written
// before the counters, so a run cut between the two leaves the new entry
// with the append point not yet moved back: the sectors between lie idle
// until the entry is deleted, which gives them back with the rest.
TEST_F(PartitionInterruption, VolstoreReusesTheLastSlot) {
    const SuperblockPlan old_sb{.max_objects = 16, .max_sectors = medium_sectors, .first_avail = 7 + large};
    std::vector<EntryPlan> entries = {{.name = "first", .sectors = 2, .start = 5},
                                      {.name = "gone", .sectors = large, .start = 7, .flags = 1}};
    write_volume(medium.path, old_sb, entries);
    const VolumeState old_state = read_state(medium.path);
    const std::uint32_t sectors = large - 50;
    const std::string data = sample_bytes(std::size_t{sectors} * f::sector_size, 3);
    const std::string in = object("clip", sectors, data);

    entries[1] = {.name = "clip", .sectors = sectors, .start = 7};
    SuperblockPlan new_sb = old_sb;
    new_sb.first_avail = 7 + sectors;
    sweep({.program = "volstore",
           .args = medium.with({"-f", in}),
           .success = "Done!",
           .states = {{"old", old_state},
                      {"entry written, append point not yet moved back", state_of(old_sb, entries), true},
                      {"new", state_of(new_sb, entries), true}},
           .data_start = 7,
           .data = data,
           .table_writes = 2,
           .data_failure = saving(in, "clip") + write_error(),
           .table_failure = saving(in, "clip") + update_error()});
}

TEST_F(PartitionInterruption, VoleraseTheLastEntry) {
    const SuperblockPlan old_sb{.max_objects = 16, .max_sectors = medium_sectors, .first_avail = 10};
    std::vector<EntryPlan> entries = {{.name = "first", .sectors = 2, .start = 5},
                                      {.name = "clip", .sectors = 3, .start = 7}};
    write_volume(medium.path, old_sb, entries);
    const VolumeState old_state = read_state(medium.path);
    entries.pop_back();
    SuperblockPlan new_sb = old_sb;
    new_sb.first_avail = 7;
    sweep({.program = "volerase",
           .args = medium.with({"-m", "clip"}),
           .input = "yes\n",
           .success = "Done!",
           .states = {{"old", old_state}, {"new", state_of(new_sb, entries)}},
           .table_writes = 1,
           .table_failure = "y8fs_blk: Input/output error\nvolerase: error deleting movie <clip>\n"});
}

TEST_F(PartitionInterruption, VoleraseAMiddleEntry) {
    const SuperblockPlan sb{.max_objects = 16, .max_sectors = medium_sectors, .first_avail = 20};
    std::vector<EntryPlan> entries = {{.name = "first", .sectors = 2, .start = 5},
                                      {.name = "clip", .sectors = 3, .start = 7},
                                      {.name = "last", .sectors = 5, .start = 15}};
    write_volume(medium.path, sb, entries);
    const VolumeState old_state = read_state(medium.path);
    entries[1].flags = 1;
    entries[1].sectors = 8;  // widened up to the next entry
    sweep({.program = "volerase",
           .args = medium.with({"-m", "clip"}),
           .input = "yes\n",
           .success = "Done!",
           .states = {{"old", old_state}, {"new", state_of(sb, entries)}},
           .table_writes = 1,
           .table_failure = "y8fs_blk: Input/output error\nvolerase: error deleting movie <clip>\n"});
}

// The same on a loop device: the tools' writes go through the device's
// descriptor.
class PartitionInterruptionBlockDevice : public PartitionInterruption {
protected:
    bool on_block_device() const override { return true; }
};

TEST_F(PartitionInterruptionBlockDevice, VolstoreAppends) { volstore_appends(); }

// A device that refuses every write: each writing tool fails at its first
// write, says so, ends with status 1 and leaves the medium as it was.
TEST_F(PartitionInterruptionBlockDevice, ReadOnlyDeviceFailsTheFirstWrite) {
    ASSERT_TRUE(loop.set_read_only(true));
    RunResult r = run("volprep", medium.first({"16"}), {.input = "yes\n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "y8fs_blk: Operation not permitted\n");
    EXPECT_TRUE(r.out.ends_with("Please type \"yes\" to confirm:Error!!\n")) << r.out;
    EXPECT_EQ(read_sector(medium.path, 0), Sector{});

    ASSERT_TRUE(loop.set_read_only(false));
    write_volume(medium.path, {.max_objects = 16, .max_sectors = medium_sectors, .first_avail = 10},
                 {{.name = "clip", .sectors = 5, .start = 5}});
    const std::vector<std::uint8_t> before = read_bytes(medium.path, 0, image_size());
    const std::string in = object("new", 2, sample_bytes(2 * f::sector_size));
    ASSERT_TRUE(loop.set_read_only(true));

    r = run("volstore", medium.with({"-f", in}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, saving(in, "new") + write_error("Operation not permitted"));

    r = run("volerase", medium.with({"-m", "clip"}), {.input = "yes\n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, question("clip"));
    EXPECT_EQ(r.err, "y8fs_blk: Operation not permitted\nvolerase: error deleting movie <clip>\n");

    EXPECT_TRUE(read_bytes(medium.path, 0, image_size()) == before);
    ASSERT_TRUE(loop.set_read_only(false));
}

}  // namespace
