// What the repair may give up, in-process on memory devices: volumes made by
// the library's own routines (and a floppy as its tools lay it out), damaged
// by one bad write, then repaired as volcheck repairs them. Without -y every
// object the damage did not touch reads back identical, or the volume is
// left as it is with status 4; with -y at most the damaged entry is given
// up. The damages the users met one by one, then every bit of the counters
// and of every record flipped in turn (whole under Y8_CRASH_FULL=1, a
// bounded draw otherwise).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crash_states.h"
#include "floppy_image.h"
#include "memory_device.h"
#include "memory_medium.h"
#include "volume_builder.h"
#include "y8fs.h"

using namespace y8test;
namespace f = y8fs;

namespace {

using Bytes = std::vector<std::uint8_t>;

// No name is one bit away from another, nor a prefix of another: a flipped
// name stays a name of its own.
const char* const names[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                             "hotel", "india", "juliet",  "kilo",  "lima", "mike"};
constexpr std::size_t deleted_slot = 5;  // "foxtrot", deleted after the stores

// The content of sector `k` of the object in slot `slot`.
Bytes content(std::size_t slot, std::uint32_t sectors) {
    Bytes data(std::size_t{sectors} * f::sector_size);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(slot * 31 + i / 7 + 1);
    return data;
}

std::uint32_t sectors_of(std::size_t slot) { return 1 + static_cast<std::uint32_t>(slot * 7 % 5); }

// A live object as a reader finds it: its slot, its record, its data.
struct Object {
    std::string name;
    std::uint32_t slot = 0;
    mhead record{};
    Bytes data;
};

// The live objects of the volume in `bytes`, read by its own table.
std::vector<Object> objects_of(const Bytes& bytes) {
    std::vector<Object> objects;
    const y8fs_counters c = [&] {
        y8fs_counters counters{};
        std::copy_n(bytes.begin() + f::counters_offset, f::counters_size, counters.begin());
        return counters;
    }();
    const std::uint64_t first = std::uint64_t{f::get(c, f::counter::FirstDataSector)} * f::sector_size;
    for (std::uint32_t i = 0; i < f::get(c, f::counter::CurObjects); ++i) {
        const std::uint64_t at = first + std::uint64_t{i} * f::slot_size;
        if (at + f::mhead_size > bytes.size()) break;
        Object o;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), f::mhead_size, o.record.begin());
        if (f::is_deleted(o.record)) continue;
        o.slot = i;
        o.name = std::string(f::stored_name(o.record));
        const std::uint64_t from = std::uint64_t{f::get(o.record, f::rec::start)} * f::sector_size;
        const std::uint64_t size = std::uint64_t{f::get(o.record, f::rec::sectors)} * f::sector_size;
        if (from + size <= bytes.size()) {
            o.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                          bytes.begin() + static_cast<std::ptrdiff_t>(from + size));
        }
        objects.push_back(std::move(o));
    }
    return objects;
}

// Whether `o` reads back from the volume in `bytes` as it was: found by its
// name in its slot with its record and data, its run below FirstAvail.
bool reads_back(const Bytes& bytes, const Object& o) {
    const std::uint32_t first_avail = f::load_le32(bytes.data() + f::counters_offset + f::counter::FirstAvail.offset);
    for (const Object& now : objects_of(bytes)) {
        if (now.name != o.name) continue;
        return now.slot == o.slot && now.record == o.record && now.data == o.data &&
               std::uint64_t{f::get(o.record, f::rec::start)} + f::get(o.record, f::rec::sectors) <= first_avail;
    }
    return false;
}

// Whether slot `slot` of the volume in `bytes` is in use and live.
bool live_in(const Bytes& bytes, std::uint32_t slot) {
    for (const Object& o : objects_of(bytes)) {
        if (o.slot == slot) return true;
    }
    return false;
}

// What volcheck --repair [-y] comes to: its status and the repairs made.
struct Outcome {
    int status = 8;
    std::vector<y8fs_repair> made;
};

Outcome volcheck_repair(MemoryDevice& device, bool yes) {
    Outcome o;
    std::vector<y8fs_problem> problems;
    y8fs_open_options options = memory_options(device, 0);
    options.problems = &problems;
    y8fs_volume* volume = y8fs_open(device.path.c_str(), options);
    if (volume == nullptr) return o;
    const std::size_t opened = problems.size();
    if (y8fs_check_volume(*volume, problems) == 0) {
        if (problems.empty()) {
            o.status = 0;
        } else if (y8fs_repair_volume(volume, yes, o.made) != y8fs_repair_result::done) {
            o.status = 4;
        } else {
            std::vector<y8fs_problem> left(problems.begin(), problems.begin() + static_cast<std::ptrdiff_t>(opened));
            o.status = y8fs_check_volume(*volume, left) == 0 && left.empty() ? 1 : 4;
        }
    }
    EXPECT_EQ(y8fs_close(volume), 0);
    return o;
}

std::string lines(const std::vector<y8fs_repair>& made) {
    std::string text;
    for (const y8fs_repair& r : made) text += y8fs_repair_line(r) + "\n";
    return text;
}

class RepairEvidence : public MemoryDeviceTest {
protected:
    std::uint64_t image_size() const override { return std::uint64_t{sectors} * f::sector_size; }

    void SetUp() override {
        MemoryDeviceTest::SetUp();
        if (HasFatalFailure()) return;
        (void)y8fs_keep_messages(true);
    }
    void TearDown() override {
        (void)y8fs_take_messages();
        (void)y8fs_keep_messages(false);
    }

    // Thirteen objects stored through the library's table routines, the
    // sixth deleted after them: a table of four sectors (20 slots, five
    // table sectors) and a deleted slot between live ones.
    void make_partition() {
        ASSERT_EQ(y8fs_init_volume(device.c_str(), memory_options(*medium, 0), max_objects, 0, 0), 0);
        y8fs_volume* volume = y8fs_open(device.c_str(), memory_options(*medium, 0));
        ASSERT_NE(volume, nullptr);
        for (std::size_t slot = 0; slot < std::size(names); ++slot) {
            std::uint32_t start = 0;
            const int index = y8fs_findspace(volume, sectors_of(slot), &start);
            ASSERT_EQ(index, static_cast<int>(slot));
            write_bytes(*medium, std::uint64_t{start} * f::sector_size, content(slot, sectors_of(slot)));
            const mhead record = make_record({.name = names[slot],
                                              .sectors = sectors_of(slot),
                                              .start = start,
                                              .created = static_cast<std::int32_t>(1000 + slot),
                                              .frames = static_cast<std::uint32_t>(slot * 37 % 512)});
            ASSERT_EQ(y8fs_update_mhead(volume, record, index), 0);
        }
        ASSERT_EQ(volerase(volume, names[deleted_slot]), 0);
        ASSERT_EQ(y8fs_close(volume), 0);
        pristine = memory_device_bytes(*medium);
        before = objects_of(pristine);
        ASSERT_EQ(before.size(), std::size(names) - 1);
        ASSERT_EQ(volcheck_repair(*medium, false).status, 0);
    }

    // The same objects on a floppy as its tools lay them out: appended at
    // FirstAvail, the sixth deleted by its bit alone.
    void make_floppy_volume() {
        std::vector<EntryPlan> entries;
        std::uint32_t at = 4 + 34;
        for (std::size_t slot = 0; slot < std::size(names); ++slot) {
            entries.push_back({.name = names[slot],
                               .sectors = sectors_of(slot),
                               .start = at,
                               .flags = static_cast<std::uint8_t>(slot == deleted_slot ? 1 : 0),
                               .created = static_cast<std::int32_t>(1000 + slot),
                               .frames = static_cast<std::uint32_t>(slot * 37 % 512)});
            at += sectors_of(slot);
        }
        Bytes image = make_floppy({.first_avail = at}, entries);
        for (std::size_t slot = 0; slot < std::size(names); ++slot) {
            const Bytes data = content(slot, sectors_of(slot));
            std::copy(data.begin(), data.end(),
                      image.begin() + static_cast<std::ptrdiff_t>(std::uint64_t{entries[slot].start} * f::sector_size));
        }
        memory_device_load(*medium, image);
        pristine = memory_device_bytes(*medium);
        before = objects_of(pristine);
        ASSERT_EQ(before.size(), std::size(names) - 1);
        ASSERT_EQ(volcheck_repair(*medium, false).status, 0);
    }

    // Puts `bytes` at byte `offset` of the pristine volume on the medium.
    void damage(std::uint64_t offset, const Bytes& bytes) {
        Bytes image = pristine;
        std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
        memory_device_load(*medium, image);
    }
    void put_counter(std::size_t field_offset, std::uint32_t value) {
        damage(f::counters_offset + field_offset,
               {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
    }
    std::uint64_t record_offset(std::size_t slot, std::size_t field_offset) const {
        return std::uint64_t{first_data} * f::sector_size + slot * f::slot_size + field_offset;
    }
    void put_field(std::size_t slot, std::size_t field_offset, std::uint32_t value) {
        damage(record_offset(slot, field_offset),
               {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
    }

    // Every object but the one in slot `touched` reads back as it was.
    void expect_sound_objects_kept(std::size_t touched = SIZE_MAX) {
        const Bytes now = memory_device_bytes(*medium);
        for (const Object& o : before) {
            if (o.slot == touched) continue;
            EXPECT_TRUE(reads_back(now, o)) << "object <" << o.name << "> in slot " << o.slot;
        }
    }

    std::uint32_t sectors = 512;
    std::uint32_t max_objects = 20;
    std::uint32_t first_data = 1;
    Bytes pristine;
    std::vector<Object> before;
};

// Reproducer: one bit of FirstDataSector flipped (01h to 03h) left the real
// table in the sectors before the one it names; the repair emptied the volume.
TEST_F(RepairEvidence, AFlippedFirstDataSectorIsSetBackWhereTheTableLies) {
    make_partition();
    damage(42, {0x03});
    const Outcome o = volcheck_repair(*medium, false);
    EXPECT_EQ(o.status, 1) << lines(o.made);
    EXPECT_EQ(lines(o.made), "volume: FirstDataSector 3 set to 1: the table lies after the system areas\n");
    expect_sound_objects_kept();
    EXPECT_TRUE(memory_device_bytes(*medium) == pristine);
}

// The table where the creators put it, with a problem only -y mends: the
// evidence disputes FirstDataSector without proving it, and a repair at
// FirstDataSector would drop the slots it reads as never written. Both
// modes leave the volume as it is.
TEST_F(RepairEvidence, AFirstDataSectorDisputedButNotProvenIsLeftAlone) {
    make_partition();
    put_field(before[3].slot, f::rec::start.offset, f::get(before[3].record, f::rec::start) ^ 0x10u);
    pristine = memory_device_bytes(*medium);
    damage(42, {0x03});
    const Bytes damaged = memory_device_bytes(*medium);
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "-y" : "");
        const Outcome o = volcheck_repair(*medium, yes);
        EXPECT_EQ(o.status, 4) << lines(o.made);
        EXPECT_TRUE(memory_device_bytes(*medium) == damaged);
    }
}

// Reproducer: CurObjects lowered by one bad write; the entry past it, whose
// run ends at FirstAvail, is taken back in, not abandoned with its space.
TEST_F(RepairEvidence, RecordsPastALoweredCurObjectsAreTakenBackIn) {
    make_partition();
    for (const std::uint32_t lowered : {12u, 9u, 1u}) {
        SCOPED_TRACE(lowered);
        put_counter(f::counter::CurObjects.offset, lowered);
        const Outcome o = volcheck_repair(*medium, false);
        EXPECT_EQ(o.status, 1) << lines(o.made);
        EXPECT_EQ(o.made.size(), 1u) << lines(o.made);
        expect_sound_objects_kept();
        EXPECT_TRUE(memory_device_bytes(*medium) == pristine);
    }
}

// Reproducer: one bit of a start flipped (to 263 and beyond the next runs):
// -y gives up the displaced entry alone, not the sound ones after it.
TEST_F(RepairEvidence, ADisplacedStartCostsOnlyItsEntry) {
    make_partition();
    const std::uint32_t start = f::get(before[3].record, f::rec::start);
    for (const std::uint32_t flipped : {start ^ 0x100u, start ^ 0x10u, start ^ 0x1u, start ^ 0x2u}) {
        SCOPED_TRACE(flipped);
        put_field(before[3].slot, f::rec::start.offset, flipped);
        EXPECT_EQ(volcheck_repair(*medium, false).status, 4);
        EXPECT_TRUE(memory_device_bytes(*medium) == [&] {
            Bytes b = pristine;
            f::store_le32(b.data() + record_offset(before[3].slot, f::rec::start.offset), flipped);
            return b;
        }()) << "changed without -y";
        const Outcome o = volcheck_repair(*medium, true);
        EXPECT_EQ(o.status, 1) << lines(o.made);
        expect_sound_objects_kept(before[3].slot);
    }
}

// Reproducer: an entry's sectors grown over its neighbour's (3 to 5): the
// neighbour stays, the grown entry is given up.
TEST_F(RepairEvidence, ARunGrownOverItsNeighbourCostsOnlyItself) {
    make_partition();
    for (const Object& o : before) {
        if (o.slot + 1 >= std::size(names) || o.slot + 1 == deleted_slot) continue;
        SCOPED_TRACE(o.name);
        const std::uint32_t grown = f::get(o.record, f::rec::sectors) + 2;
        put_field(o.slot, f::rec::sectors.offset, grown);
        const Outcome outcome = volcheck_repair(*medium, true);
        EXPECT_EQ(outcome.status, 1) << lines(outcome.made);
        expect_sound_objects_kept(o.slot);
    }
}

// Reproducer: counters damaged, the entries sound. MaxObjects raised over
// the first runs or dropped to 0, and MaxSectors below the last runs, are
// set to what the first run and the medium prove, with and without -y.
TEST_F(RepairEvidence, DamagedCountersAreCorrectedNotTheEntries) {
    make_partition();
    struct Row {
        std::size_t field;
        std::uint32_t value;
        std::string line;
    };
    const Row rows[] = {
        {f::counter::MaxObjects.offset, 48, "volume: MaxObjects 48 set to 20: the first run begins at sector 6\n"},
        {f::counter::MaxObjects.offset, 0, "volume: MaxObjects 0 set to 20: the first run begins at sector 6\n"},
        {f::counter::MaxSectors.offset, 30, "volume: MaxSectors 30 set to the medium's 512 sectors\n"},
        {f::counter::MaxSectors.offset, 1u << 20, "volume: MaxSectors 1048576 set to the medium's 512 sectors\n"},
    };
    for (const Row& row : rows) {
        for (const bool yes : {false, true}) {
            SCOPED_TRACE(row.line + (yes ? " -y" : ""));
            put_counter(row.field, row.value);
            const Outcome o = volcheck_repair(*medium, yes);
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(lines(o.made), row.line);
            expect_sound_objects_kept();
            EXPECT_TRUE(memory_device_bytes(*medium) == pristine);
        }
    }
}

// Reproducer: a slot of random bytes (odd flag bits, a run nowhere) was
// never repaired. -y gives it up by name and the volume checks clean; plain
// --repair leaves it as it is.
TEST_F(RepairEvidence, AGarbageSlotIsGivenUpByNameUnderYes) {
    make_partition();
    Bytes garbage(f::mhead_size);
    std::uint32_t seed = 12345;
    for (std::uint8_t& b : garbage) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    garbage[f::rec::flags.offset] = 0xA6;
    std::copy_n("garbage", 8, garbage.begin() + f::rec::name_offset);
    damage(record_offset(deleted_slot, 0), garbage);
    const Bytes damaged = memory_device_bytes(*medium);
    EXPECT_EQ(volcheck_repair(*medium, false).status, 4);
    EXPECT_TRUE(memory_device_bytes(*medium) == damaged);
    const Outcome o = volcheck_repair(*medium, true);
    EXPECT_EQ(o.status, 1) << lines(o.made);
    ASSERT_FALSE(o.made.empty());
    EXPECT_EQ(o.made.front().kind, y8fs_repair_kind::garbage_slot);
    EXPECT_EQ(y8fs_repair_line(o.made.front()).rfind("slot 5 <garbage>: entry deleted: the slot holds no record", 0),
              0u)
        << lines(o.made);
    expect_sound_objects_kept();
    EXPECT_EQ(volcheck_repair(*medium, true).status, 0);
}

// --- every bit ------------------------------------------------------------------

struct SweepCounts {
    std::size_t flips = 0;
    std::size_t sound = 0;     // status 0: nothing found, nothing changed
    std::size_t repaired = 0;  // status 1
    std::size_t left = 0;      // status 4
    std::size_t given_up = 0;  // the damaged entry no longer live
    std::size_t failed = 0;
};

class CrashBitFlipSweep : public RepairEvidence {
protected:
    // Flips each bit of the counter block and of every record in use in
    // turn (every `stride`-th but those of the counters in a bounded draw)
    // and repairs with and without -y.
    void sweep(const char* what) {
        const bool full = crash_full_from_environment();
        const std::uint32_t in_use = f::load_le32(pristine.data() + f::counters_offset + f::counter::CurObjects.offset);
        const std::uint64_t table = std::uint64_t{f::load_le32(pristine.data() + f::counters_offset +
                                                               f::counter::FirstDataSector.offset)} *
                                    f::sector_size;
        std::vector<std::pair<std::uint64_t, std::size_t>> bytes;  // offset, the slot it belongs to
        for (std::uint64_t b = f::counters_offset; b < f::counters_offset + f::counters_size; ++b) {
            bytes.emplace_back(b, SIZE_MAX);
        }
        for (std::size_t slot = 0; slot < in_use; ++slot) {
            for (std::size_t b = 0; b < f::mhead_size; ++b) {
                bytes.emplace_back(table + slot * f::slot_size + b, slot);
            }
        }
        constexpr std::size_t stride = 23;
        std::size_t n = 0;
        SweepCounts counts[2];
        for (const auto& [offset, slot] : bytes) {
            for (int bit = 0; bit < 8; ++bit, ++n) {
                if (!full && slot != SIZE_MAX && n % stride != 0) continue;
                for (const bool yes : {false, true}) {
                    judge_flip(offset, bit, slot, yes, counts[yes ? 1 : 0]);
                }
            }
        }
        for (const bool yes : {false, true}) {
            const SweepCounts& c = counts[yes ? 1 : 0];
            std::printf(
                "%s, --repair%s: %zu flips, %zu found sound, %zu repaired, %zu left, %zu given up, %zu "
                "failed\n",
                what, yes ? " -y" : "", c.flips, c.sound, c.repaired, c.left, c.given_up, c.failed);
            EXPECT_EQ(c.failed, 0u);
        }
    }

    void judge_flip(std::uint64_t offset, int bit, std::size_t slot, bool yes, SweepCounts& counts) {
        Bytes flipped = pristine;
        flipped[offset] ^= static_cast<std::uint8_t>(1u << bit);
        memory_device_load(*medium, flipped);
        ++counts.flips;
        const Outcome o = volcheck_repair(*medium, yes);
        const Bytes now = memory_device_bytes(*medium);
        (void)y8fs_take_messages();
        std::string why;
        if (o.status == 0) {
            ++counts.sound;
            if (now != flipped) why = "status 0, but the volume changed";
        } else if (o.status == 1) {
            ++counts.repaired;
            if (volcheck_repair(*medium, yes).status != 0) why = "a second repair found more";
        } else if (o.status == 4) {
            ++counts.left;
        } else {
            why = "status " + std::to_string(o.status);
        }
        // Unchanged and left with status 4 is sound; else every object the
        // flip did not touch reads back as it was.
        if (why.empty() && !(o.status == 4 && now == flipped)) {
            for (const Object& object : before) {
                if (object.slot == slot) {
                    if (live_in(flipped, object.slot) && !live_in(now, object.slot)) ++counts.given_up;
                    continue;
                }
                if (!reads_back(now, object)) {
                    why = "object <" + object.name + "> lost";
                    break;
                }
            }
        }
        if (why.empty()) return;
        ++counts.failed;
        ADD_FAILURE() << "byte " << offset << " bit " << bit << (yes ? " --repair -y" : " --repair") << ": " << why
                      << "\n"
                      << lines(o.made);
    }
};

TEST_F(CrashBitFlipSweep, PartitionVolume) {
    make_partition();
    sweep("partition volume");
}

class CrashBitFlipSweepFloppy : public CrashBitFlipSweep {
protected:
    std::uint64_t image_size() const override { return f::floppy_bytes; }
};

TEST_F(CrashBitFlipSweepFloppy, FloppyVolume) {
    first_data = 4;
    make_floppy_volume();
    sweep("floppy volume");
}

}  // namespace
