// Interruption at every write, on the fake devices: for each k, the disk
// turns write-protected after k writes, so the next write fails its series
// and the prompt reads ESC. After each stop floplist must read the floppy
// without error and list either the old or the new set of files, and the
// floppy must not promise space that a listed file still uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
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
    const std::uint64_t table_end =
        f::get(c, f::counter::FirstDataSector) + (max_objects + f::slots_per_sector - 1) / f::slots_per_sector;
    if (cur_objects > max_objects) return "CurObjects above MaxObjects";
    if (first_avail < table_end || first_avail > max_sectors) return "FirstAvail outside the data area";
    for (std::uint32_t i = 0; i < cur_objects; ++i) {
        const auto entry = slot_of(disk, i);
        if (f::get(entry, f::rec::flags) & f::flag_deleted) continue;
        const std::uint64_t start = f::get(entry, f::rec::start);
        if (start < table_end || start + f::get(entry, f::rec::sectors) > first_avail) {
            return "slot " + std::to_string(i) + " holds data outside the space in use";
        }
    }
    return "";
}

// A run of a writing program on `before`, stopped after `k` writes (never
// when k is empty): its status and the disk it leaves.
struct Stop {
    int status;
    std::string console;
    int writes;
    Disk disk;
};

template <typename Program>
Stop run_stopped(const Disk& before, std::optional<int> k, Program&& program) {
    y8fake::reset();
    machine().disk = before;
    machine().writes_until_protected = k;
    const int status = y8fake::run_to_end(program);
    return {status, machine().console, machine().writes_done, machine().disk};
}

// Runs the program once whole, then stopped at each of its writes; checks
// every stop and gives the number of interruption points.
template <typename Program>
int interrupt_every_write(const Disk& before, Program&& program,
                          const std::vector<std::pair<std::uint32_t, std::string>>& new_data = {}) {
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
        const Listing after = list_floppy(stop.disk);
        EXPECT_EQ(after.status, 0) << after.text;
        EXPECT_TRUE(after.text == old_listing.text || after.text == new_listing.text) << after.text;
        EXPECT_EQ(inconsistency(stop.disk), "");
        // A new entry, once listed, has its whole data.
        if (after.text == new_listing.text) {
            for (const auto& [sector, bytes] : new_data) {
                const auto* at = reinterpret_cast<const char*>(stop.disk.data()) + sector * 512;
                EXPECT_EQ(std::string_view(at, bytes.size()), bytes);
            }
        }
    }
    return whole.writes;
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
    static void report(const std::string& what, int points) {
        std::cout << what << ": " << points << " interruption points\n";
    }
    TempDir dir;
};

// An object appended in a new slot, here the first of the second table
// sector: its data, its entry beyond CurObjects, then sector 0 with both
// counters in one write. An empty file and one of whole sectors leave the
// last sector of their run unwritten.
TEST_F(Interruption, FlopputAppend) {
    const Disk before = make_floppy({.first_avail = 60},
                                    {{.name = "ONE", .type = "SYS.", .sectors = 10, .start = 38},
                                     {.name = "TWO", .type = "SYS.", .sectors = 2, .start = 48},
                                     {.name = "THREE", .type = "SYS.", .sectors = 4, .start = 50},
                                     {.name = "FOUR", .type = "SYS.", .sectors = 6, .start = 54}});
    int points = 0;
    for (const auto& [size, writes] : {std::pair{0, 2}, {512, 3}, {5 * 512 + 100, 8}}) {
        SCOPED_TRACE(size);
        const std::string data = content(static_cast<std::size_t>(size), 'a');
        const std::string source = file("new.bin", data);
        const int n = interrupt_every_write(before, [&] {
            ObtainDiskBuffer();
            return StoreFile(source, "NEW.BIN");
        }, {{60, data}});
        EXPECT_EQ(n, writes);  // the data sectors, the entry, sector 0
        points += n;
    }
    report("flopput append", points);
}

// A deleted entry's slot reused: the data still goes to FirstAvail.
TEST_F(Interruption, FlopputReuse) {
    const Disk before = make_floppy({.first_avail = 60},
                                    {{.name = "ONE", .type = "SYS.", .sectors = 10, .start = 38},
                                     {.name = "GONE", .type = "SYS.", .sectors = 2, .start = 48, .flags = 1},
                                     {.name = "THREE", .type = "SYS.", .sectors = 4, .start = 50}});
    int points = 0;
    for (const auto& [size, writes] : {std::pair{0, 2}, {512, 3}, {3 * 512, 5}}) {
        SCOPED_TRACE(size);
        const std::string data = content(static_cast<std::size_t>(size), 'r');
        const std::string source = file("new.bin", data);
        const int n = interrupt_every_write(before, [&] {
            ObtainDiskBuffer();
            return StoreFile(source, "GONE");
        }, {{60, data}});
        EXPECT_EQ(n, writes);  // the data sectors, sector 0, the entry
        points += n;
    }
    report("flopput reuse", points);
}

// The one write of a delete, in the first and in a later table sector.
TEST_F(Interruption, Flopdrop) {
    const Disk before = make_floppy({},
                                    {{.name = "ONE", .type = "SYS.", .sectors = 10, .start = 38},
                                     {.name = "TWO", .type = "SYS.", .sectors = 2, .start = 48},
                                     {.name = "THREE", .type = "SYS.", .sectors = 4, .start = 50},
                                     {.name = "FOUR", .type = "SYS.", .sectors = 1, .start = 54},
                                     {.name = "FIVE", .type = "SYS.", .sectors = 1, .start = 55}});
    int points = 0;
    for (const char* name : {"TWO", "FIVE"}) {
        SCOPED_TRACE(name);
        points += interrupt_every_write(before, [&] {
            ObtainDiskBuffer();
            return DropFile(name);
        });
    }
    EXPECT_EQ(points, 2);
    report("flopdrop", points);
}

// Each nine-sector transfer of a boot floppy over a floppy that held files:
// sector 0 goes first, and it says the floppy is empty.
TEST_F(Interruption, Bootflop) {
    const Disk before = make_floppy({.sys16 = 3, .sys32 = 5, .fill = 0xE5},
                                    {{.name = "KERNEL", .type = "SYS.", .sectors = 3, .start = 44},
                                     {.name = "APP", .type = "SYS.", .sectors = 7, .start = 47}});
    struct Row {
        std::size_t size16, size32;
        int transfers;
    };
    const Row rows[] = {{1, 1, 2}, {20 * 512 - 1, 40 * 512 - 1, 9}, {63 * 512 - 1, 64 * 512 - 1, 18}};
    int points = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.transfers);
        Disk boot(100, 0x90);
        std::copy(f::signature.begin(), f::signature.end(), boot.begin() + f::signature_offset);
        std::copy(f::version.begin(), f::version.end(), boot.begin() + f::version_offset);
        write_file(dir.path + "/BOOT.y8s", boot);
        write_file(dir.path + "/SYSTEM16.y8s", content(row.size16, '1'));
        write_file(dir.path + "/SYSTEM32.y8s", content(row.size32, '2'));
        const std::vector<std::string_view> arguments = {dir.path};
        const int n = interrupt_every_write(before, [&] { bootflop::Bootflop(arguments); });
        EXPECT_EQ(n, row.transfers);
        points += n;
    }
    report("bootflop", points);
}

}  // namespace
