// Interruption at every write, on the fake devices: for each k, the disk
// turns write-protected after k writes, so the next write fails its series
// and the prompt reads ESC. Then power cuts: from the writes and flushes of a
// whole run, every disk a cut may leave when only the flushes order the
// writes. After each stop and each cut floplist must read the floppy without
// error and list either the old or the new set of files, and the floppy must
// not promise space that a listed file still uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "build.h"
#include "drop.h"
#include "floppy_fake.h"
#include "floppy_image.h"
#include "floppy_prompts.h"
#include "floppy_run.h"
#include "listing.h"
#include "loop_device.h"
#include "store.h"
#include "y8fs_format.h"

using y8fake::machine;
using namespace y8test;
namespace f = y8fs;

namespace {

using Disk = std::vector<std::uint8_t>;

struct Listing {
    int status;
    std::string text;
};

// floplist on `disk`, in process.
Listing list_floppy(const Disk& disk) {
    y8fake::reset();
    machine().disk = disk;
    const int status = y8fake::run_to_end([] {
        ObtainDiskBuffer();
        return ListFloppy();
    });
    return {status, machine().console};
}

// What a stop must never leave: counters that contradict each other, or a
// live entry whose data lies outside the data area or at or beyond
// FirstAvail, where the next store would write over it.
std::string inconsistency(const Disk& disk) {
    const auto c = counters_of(disk);
    const std::uint64_t max_objects = f::get(c, f::counter::MaxObjects);
    const std::uint64_t cur_objects = f::get(c, f::counter::CurObjects);
    const std::uint64_t first_avail = f::get(c, f::counter::FirstAvail);
    const std::uint64_t max_sectors = f::get(c, f::counter::MaxSectors);
    const std::uint64_t table_end = f::table_end(f::get(c, f::counter::FirstDataSector),
                                                 f::get(c, f::counter::MaxObjects));
    if (cur_objects > max_objects) return "CurObjects above MaxObjects";
    if (first_avail < table_end || first_avail > max_sectors) return "FirstAvail outside the data area";
    for (std::uint32_t i = 0; i < cur_objects; ++i) {
        const auto entry = slot_of(disk, i);
        if (f::is_deleted(entry)) continue;
        const std::uint64_t start = f::get(entry, f::rec::start);
        if (start < table_end || start + f::get(entry, f::rec::sectors) > first_avail) {
            return "slot " + std::to_string(i) + " holds data outside the space in use";
        }
    }
    return "";
}

// A run of a writing program on `before`, stopped after `k` writes (never
// when k is empty): its status, the disk it leaves, and its writes and
// flushes as the drive received them.
struct Stop {
    int status;
    std::string console;
    int writes;
    Disk disk;
    std::vector<y8fake::Write> written;
    int flushes;
};

template <typename Program>
Stop run_stopped(const Disk& before, std::optional<int> k, Program&& program) {
    y8fake::reset();
    machine().disk = before;
    machine().writes_until_protected = k;
    const int status = y8fake::run_to_end(program);
    return {status, machine().console, machine().writes_done, machine().disk, machine().writes, machine().flushes};
}

using NewData = std::vector<std::pair<std::uint32_t, std::string>>;

// What every disk a stop or a power cut leaves must be: listed without error
// as the old or the new set of files, consistent, and a new entry, once
// listed, with its whole data.
void expect_old_or_new(const Disk& disk, const Listing& old_listing, const Listing& new_listing,
                       const NewData& new_data) {
    const Listing after = list_floppy(disk);
    EXPECT_EQ(after.status, 0) << after.text;
    EXPECT_TRUE(after.text == old_listing.text || after.text == new_listing.text) << after.text;
    EXPECT_EQ(inconsistency(disk), "");
    if (after.text == new_listing.text) {
        for (const auto& [sector, bytes] : new_data) {
            const auto* at = reinterpret_cast<const char*>(disk.data()) + sector * 512;
            EXPECT_EQ(std::string_view(at, bytes.size()), bytes);
        }
    }
}

// The disks a power cut may leave after the writes of a whole run: for a cut
// between flush f and flush f + 1, every write before flush f is on the
// disk, and of the writes after it any set of their sectors (a disk writes a
// sector whole or not at all, in no particular order): every set when there
// are at most 10 sectors, else none, all, each alone, all but each one and
// 100 sets drawn with a fixed seed. Checks each; the number of disks.
int expect_power_cuts_safe(const Disk& before, const Stop& whole, const Listing& old_listing,
                           const Listing& new_listing, const NewData& new_data) {
    struct Sector {
        std::size_t offset;
        const std::uint8_t* bytes;
    };
    // Nothing may wait for a flush when the program has ended.
    for (const y8fake::Write& w : whole.written) EXPECT_LT(w.flushes_before, whole.flushes) << "unflushed write";
    std::mt19937 draw(15);
    int states = 0;
    Disk flushed = before;
    for (int f = 0; f <= whole.flushes; ++f) {
        std::vector<Sector> open;
        for (const y8fake::Write& w : whole.written) {
            if (w.flushes_before != f) continue;
            for (std::size_t at = 0; at < w.bytes.size(); at += 512)
                open.push_back({w.offset + at, w.bytes.data() + at});
        }
        if (open.empty()) continue;
        const std::size_t n = open.size();
        std::vector<std::vector<bool>> sets;
        if (n <= 10) {
            for (std::uint32_t mask = 0; mask < (1u << n); ++mask) {
                std::vector<bool> set(n);
                for (std::size_t i = 0; i < n; ++i) set[i] = (mask >> i & 1) != 0;
                sets.push_back(set);
            }
        } else {
            sets.push_back(std::vector<bool>(n, false));
            sets.push_back(std::vector<bool>(n, true));
            for (std::size_t i = 0; i < n; ++i) {
                std::vector<bool> alone(n, false), all_but(n, true);
                alone[i] = true;
                all_but[i] = false;
                sets.push_back(alone);
                sets.push_back(all_but);
            }
            for (int i = 0; i < 100; ++i) {
                std::vector<bool> set(n);
                for (std::size_t j = 0; j < n; ++j) set[j] = (draw() & 1) != 0;
                sets.push_back(set);
            }
        }
        for (const std::vector<bool>& set : sets) {
            Disk disk = flushed;
            for (std::size_t i = 0; i < n; ++i) {
                if (set[i]) std::copy_n(open[i].bytes, 512, disk.begin() + static_cast<std::ptrdiff_t>(open[i].offset));
            }
            SCOPED_TRACE("power cut after flush " + std::to_string(f) + ", " +
                         std::to_string(std::count(set.begin(), set.end(), true)) + " of " + std::to_string(n) +
                         " sectors written since");
            expect_old_or_new(disk, old_listing, new_listing, new_data);
            ++states;
        }
        for (const Sector& sector : open) {
            std::copy_n(sector.bytes, 512, flushed.begin() + static_cast<std::ptrdiff_t>(sector.offset));
        }
    }
    return states;
}

struct Points {
    int writes;   // interruption points: one stop before each write
    int flushes;  // flushes of a whole run
    int states;   // disks a power cut may leave
};

// Runs the program once whole, then stopped at each of its writes, then
// cut off at every point between its flushes; checks every disk left.
template <typename Program>
Points interrupt_every_write(const Disk& before, Program&& program, const NewData& new_data = {}) {
    const Listing old_listing = list_floppy(before);
    EXPECT_EQ(old_listing.status, 0) << old_listing.text;
    EXPECT_EQ(inconsistency(before), "");
    const Stop whole = run_stopped(before, std::nullopt, program);
    EXPECT_EQ(whole.status, 0) << whole.console;
    EXPECT_EQ(inconsistency(whole.disk), "");
    const Listing new_listing = list_floppy(whole.disk);
    EXPECT_EQ(new_listing.status, 0) << new_listing.text;
    EXPECT_NE(new_listing.text, old_listing.text);

    for (int k = 0; k < whole.writes; ++k) {
        SCOPED_TRACE("stopped after " + std::to_string(k) + " of " + std::to_string(whole.writes) + " writes");
        const Stop stop = run_stopped(before, k, program);
        EXPECT_EQ(stop.status, 1);
        EXPECT_EQ(stop.writes, k);
        EXPECT_TRUE(stop.console.ends_with(write_prompt)) << stop.console;
        expect_old_or_new(stop.disk, old_listing, new_listing, new_data);
    }
    const int states = expect_power_cuts_safe(before, whole, old_listing, new_listing, new_data);
    return {whole.writes, whole.flushes, states};
}

class Interruption : public ::testing::Test {
protected:
    std::string file(const std::string& name, const std::string& content) {
        write_file(dir.path + "/" + name, content);
        return dir.path + "/" + name;
    }
    static std::string content(std::size_t size, char seed) {
        std::string s(size, seed);
        for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i % 97);
        return s;
    }
    static void report(const std::string& what, const Points& points) {
        std::cout << what << ": " << points.writes << " interruption points, " << points.states
                  << " power-cut states\n";
    }
    static void add(Points& total, const Points& p) {
        total.writes += p.writes;
        total.states += p.states;
    }
    TempDir dir;
};

// flopput as its main step runs it: the data in runs of its disk buffer.
int store(const std::string& source, std::string_view name) {
    ObtainDiskBuffer(store_buffer_size);
    return StoreFile(source, name);
}

constexpr std::size_t run_bytes = store_buffer_size;

// An object appended in a new slot, here the first of the second table
// sector: its data, its entry beyond CurObjects, then sector 0 with both
// counters in one write, a flush after each. An empty file and one of whole
// sectors leave the last sector of their run unwritten.
TEST_F(Interruption, FlopputAppend) {
    const Disk before = make_floppy({.first_avail = 60}, {{.name = "ONE", .type = "SYS.", .sectors = 10, .start = 38},
                                                          {.name = "TWO", .type = "SYS.", .sectors = 2, .start = 48},
                                                          {.name = "THREE", .type = "SYS.", .sectors = 4, .start = 50},
                                                          {.name = "FOUR", .type = "SYS.", .sectors = 6, .start = 54}});
    Points total{};
    for (const auto& [size, writes] :
         {std::pair<std::size_t, int>{0, 2}, {512, 3}, {5 * 512 + 100, 3}, {2 * run_bytes + 700, 5}}) {
        SCOPED_TRACE(size);
        const std::string data = content(size, 'a');
        const std::string source = file("new.bin", data);
        const Points p = interrupt_every_write(before, [&] { return store(source, "NEW.BIN"); }, {{60, data}});
        EXPECT_EQ(p.writes, writes);  // the data runs, the entry, sector 0
        EXPECT_EQ(p.flushes, 3);
        add(total, p);
    }
    report("flopput append", total);
}

// A deleted entry's slot reused: the data still goes to FirstAvail.
TEST_F(Interruption, FlopputReuse) {
    const Disk before = make_floppy({.first_avail = 60},
                                    {{.name = "ONE", .type = "SYS.", .sectors = 10, .start = 38},
                                     {.name = "GONE", .type = "SYS.", .sectors = 2, .start = 48, .flags = 1},
                                     {.name = "THREE", .type = "SYS.", .sectors = 4, .start = 50}});
    Points total{};
    for (const auto& [size, writes] : {std::pair<std::size_t, int>{0, 2}, {512, 3}, {3 * 512, 3}, {run_bytes + 1, 4}}) {
        SCOPED_TRACE(size);
        const std::string data = content(size, 'r');
        const std::string source = file("new.bin", data);
        const Points p = interrupt_every_write(before, [&] { return store(source, "GONE"); }, {{60, data}});
        EXPECT_EQ(p.writes, writes);  // the data runs, sector 0, the entry
        EXPECT_EQ(p.flushes, 3);
        add(total, p);
    }
    report("flopput reuse", total);
}

// The one write of a delete, in the first and in a later table sector.
TEST_F(Interruption, Flopdrop) {
    const Disk before = make_floppy({}, {{.name = "ONE", .type = "SYS.", .sectors = 10, .start = 38},
                                         {.name = "TWO", .type = "SYS.", .sectors = 2, .start = 48},
                                         {.name = "THREE", .type = "SYS.", .sectors = 4, .start = 50},
                                         {.name = "FOUR", .type = "SYS.", .sectors = 1, .start = 54},
                                         {.name = "FIVE", .type = "SYS.", .sectors = 1, .start = 55}});
    Points total{};
    for (const char* name : {"TWO", "FIVE"}) {
        SCOPED_TRACE(name);
        const Points p = interrupt_every_write(before, [&] {
            ObtainDiskBuffer();
            return DropFile(name);
        });
        EXPECT_EQ(p.flushes, 1);
        add(total, p);
    }
    EXPECT_EQ(total.writes, 2);
    report("flopdrop", total);
}

// Each write of a boot floppy over a floppy that held files: sector 0 goes
// first and alone, and it says the floppy is empty; a flush after it, then
// the nine-sector transfers, and a flush at the end.
TEST_F(Interruption, Bootflop) {
    const Disk before = make_floppy({.sys16 = 3, .sys32 = 5, .fill = 0xE5},
                                    {{.name = "KERNEL", .type = "SYS.", .sectors = 3, .start = 44},
                                     {.name = "APP", .type = "SYS.", .sectors = 7, .start = 47}});
    struct Row {
        std::size_t size16, size32;
        int transfers;
    };
    const Row rows[] = {{1, 1, 3}, {20 * 512 - 1, 40 * 512 - 1, 10}, {63 * 512 - 1, 64 * 512 - 1, 19}};
    Points total{};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.transfers);
        Disk boot(100, 0x90);
        std::copy(f::signature.begin(), f::signature.end(), boot.begin() + f::signature_offset);
        std::copy(f::version.begin(), f::version.end(), boot.begin() + f::version_offset);
        write_file(dir.path + "/BOOT.y8s", boot);
        write_file(dir.path + "/SYSTEM16.y8s", content(row.size16, '1'));
        write_file(dir.path + "/SYSTEM32.y8s", content(row.size32, '2'));
        const std::vector<std::string_view> arguments = {dir.path};
        const Points p = interrupt_every_write(before, [&] { bootflop::Bootflop(arguments); });
        EXPECT_EQ(p.writes, row.transfers);
        EXPECT_EQ(p.flushes, 2);
        add(total, p);
    }
    report("bootflop", total);
}

}  // namespace
