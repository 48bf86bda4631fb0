// Damaged floppies, end to end: each row a small floppy image built here,
// one of the floppy tools on it, and the exact output, status and sectors
// written that it must get. No row may crash or hang, and a tool writes
// nothing but the sectors the row names.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tool_fixture.h"

using namespace y8test;

namespace {

// The plan and entries handed to write_floppy. Fields that a row leaves out keep the plan's
// defaults, and the expected texts below count on them: 128 slots, 2880 sectors, the table from
// sector 4, and CurObjects equal to the number of entries.
struct Floppy {
    FloppyPlan layout;
    std::vector<EntryPlan> entries;
};

// One run of one tool on one freshly written image. Every field after args is an exact
// expectation, so a change to a tool's wording, spacing or status needs the matching rows changed
// with it.
struct Row {
    std::string what;
    Floppy floppy;
    std::string tool;
    std::vector<std::string> args;
    std::string out;
    // Either the literal text, or "@c/h/s" where the message names the image's path. The rows are
    // plain data and leave the path to the fixture, so the test expands that form for each run.
    std::string err;
    // The rows expect 0 for success, 1 for a refusal or a failed read, and 201 wherever err is a
    // range error.
    int status;
    // The rows give data, entry, counters, as in 41, 4, 0. The test sorts a copy before it
    // compares, so only the set of sectors is checked. An empty list means that the image must
    // stay byte for byte the same.
    std::vector<std::size_t> written;  // the sectors that change, in order
};

const std::vector<EntryPlan> two_files = {{.name = "A", .type = "SYS.", .sectors = 2, .start = 38},
                                          {.name = "B", .type = "SYS.", .sectors = 1, .start = 40}};
const std::string two_listed =
    "001 SYS. [A]\n    Size: 2 Sector(s) = 1Kb  Ofs: 38\n"
    "002 SYS. [B]\n    Size: 1 Sector(s) = 0Kb  Ofs: 40\n";

std::vector<EntryPlan> files(int count) {
    std::vector<EntryPlan> entries;
    for (int i = 0; i < count; ++i) {
        entries.push_back({.name = std::string(1, static_cast<char>('A' + i)),
                           .type = "SYS.",
                           .start = 38u + static_cast<std::uint32_t>(i)});
    }
    return entries;
}

// The floplist text for the volume that files() builds with the same count; names, starts and
// sizes must change in both together. The fixed "00" gives three-digit numbers only for counts up
// to 9.
std::string listed(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "00" + std::to_string(i + 1) + " SYS. [" + std::string(1, static_cast<char>('A' + i)) +
                "]\n    Size: 1 Sector(s) = 0Kb  Ofs: " + std::to_string(38 + i) + "\n";
    }
    return text;
}

// The counters as flopput prints them before it decides whether to store, so they also stand ahead
// of most refusals. The parameters are long and signed because a row expects a FirstAvail of
// 4294967295 to be printed as -1.
std::string superblock(long max, long cur, long max_sectors, long avail, long fds = 4) {
    return "MaxObjects: " + std::to_string(max) + "\nCurObjects: " + std::to_string(cur) +
           "\nMaxSectors: " + std::to_string(max_sectors) + "\nFirstAvail: " + std::to_string(avail) +
           "\nFirst-Data: " + std::to_string(fds) + "\nSys16Sectr: 1\nSys32Sectr: 1\n";
}

const std::string list_head = "floplist V1.0\n";
// Holds the names in.txt and NEW, so rows that store another host file spell out their own
// heading.
const std::string put_head = "flopput V1.0\nFrom: in.txt to NEW\n";
// This heading is expected even where the volume's counters cannot be used, as in the rows that
// end in a range error.
std::string drop_head(const std::string& name) { return "flopdrop V1.0\nDeleting " + name + "...\n"; }

// Changes one character and leaves the rest of the plan at its defaults, so the outcome depends on
// that byte alone. Positions count from the start of the signature: 6 is the seventh character,
// which must match, and 7 is the byte after it, which the tools are expected to ignore.
FloppyPlan with_signature(std::size_t at, char c) {
    FloppyPlan layout;
    layout.signature[at] = static_cast<std::uint8_t>(c);
    return layout;
}
// The array reference accepts only a literal of seven characters plus its terminating zero;
// another length does not compile. All eight bytes are copied, the zero included.
FloppyPlan with_version(const char (&text)[8]) {
    FloppyPlan layout;
    std::copy(text, text + 8, layout.version.begin());
    return layout;
}

class DamagedFloppy : public FloppyTool {
protected:
    // Cylinders and heads count from 0 and sectors from 1. With 18 sectors a track and two heads,
    // a cylinder holds 36, so sector 3000 is 83 * 36 + 12: cylinder 83, head 0, sector 13.
    std::string no_such_sector(int cylinder, int head, int sector) const {
        return "drive A: (" + image + "): no such sector (cylinder " + std::to_string(cylinder) + ", head " +
               std::to_string(head) + ", sector " + std::to_string(sector) + ", count 1)\n";
    }
};

TEST_F(DamagedFloppy, EveryToolGetsItsOutcome) {
    file("in.txt", "hello");
    file("empty.txt", "");
    file("big.txt", std::string(1300, 'b'));
    const std::string damaged_table = "Damaged disk: the table begins inside the system areas.\n";
    const std::string first_avail_in_table = "Damaged disk: FirstAvail lies before the end of the table.\n";
    const std::string no_space = "Not enough space: the file would end beyond MaxSectors.\n";
    const std::string range_70000 = "range error: 70000 does not fit\n";
    const std::string stored_in_slot_2 = "Locking entry 4:256\nCopying .\nDone...\n";
    // The table read from sector 0: slot 0 is bytes 0-127, where the
    // signature and the version stand; its flags byte is the version's '0'.
    const std::string boot_sector_as_entry =
        "001 01.0 [01]\n    Size: 1597528363 Sector(s) = 1846421Kb  Ofs: 2839366\n";

    const Row rows[] = {
        // Only the seven signature characters count; the version is not looked at.
        {"signature byte 15 not zero",
         {with_signature(7, 'X'), two_files},
         "floplist",
         {},
         list_head + "FirstDataSector: 4\nFiles: 2/128\n" + two_listed,
         "",
         0,
         {}},
        {"other version",
         {with_version("002.000"), two_files},
         "flopput",
         {"in.txt", "NEW"},
         put_head + superblock(128, 2, 2880, 41) + stored_in_slot_2,
         "",
         0,
         {41, 4, 0}},
        {"signature's seventh character",
         {with_signature(6, '-'), two_files},
         "floplist",
         {},
         list_head + "This disk is not formated to Y8_FS.\n",
         "",
         1,
         {}},

        // CurObjects above MaxObjects: listed as the walk finds them; the
        // entries past MaxObjects lie beyond the table and are not written.
        {"CurObjects above MaxObjects, listed",
         {{.max_objects = 4}, files(6)},
         "floplist",
         {},
         list_head + "FirstDataSector: 4\nFiles: 6/4\n" + listed(6),
         "",
         0,
         {}},
        {"CurObjects above MaxObjects, store",
         {{.max_objects = 4}, files(6)},
         "flopput",
         {"in.txt", "NEW"},
         put_head + superblock(4, 6, 2880, 44) + "No free entry: the table holds MaxObjects entries.\n",
         "",
         1,
         {}},
        {"CurObjects above MaxObjects, delete past the table",
         {{.max_objects = 4}, files(6)},
         "flopdrop",
         {"F"},
         drop_head("F") + "Damaged disk: the entry lies beyond the table (MaxObjects).\n",
         "",
         1,
         {}},
        {"CurObjects above MaxObjects, delete in the table",
         {{.max_objects = 4}, files(6)},
         "flopdrop",
         {"B"},
         drop_head("B") + "Damaged disk: volume: CurObjects 6 exceeds MaxObjects 4.\n",
         "",
         1,
         {}},

        // Counters that do not fit 16 bits where the lookup keeps them.
        {"MaxObjects 70000, store",
         {{.max_objects = 70000}, two_files},
         "flopput",
         {"in.txt", "NEW"},
         put_head,
         range_70000,
         201,
         {}},
        {"CurObjects 65536, listed",
         {{.cur_objects = 65536}, two_files},
         "floplist",
         {},
         list_head,
         "range error: 65536 does not fit\n",
         201,
         {}},
        {"CurObjects 65536, delete",
         {{.cur_objects = 65536}, two_files},
         "flopdrop",
         {"B"},
         drop_head("B"),
         "range error: 65536 does not fit\n",
         201,
         {}},

        // FirstDataSector beyond the floppy, above 65535, 2^32 - 1, at
        // cylinder 256, on sector 0 and inside a system area.
        {"table beyond the floppy, listed",
         {{.cur_objects = 2, .first_data_sector = 3000}, {}},
         "floplist",
         {},
         list_head + "FirstDataSector: 3000\nFiles: 2/128\n" + read_prompt,
         "@83/0/13",
         1,
         {}},
        {"table beyond the floppy, store",
         {{.cur_objects = 2, .first_data_sector = 3000}, {}},
         "flopput",
         {"in.txt", "NEW"},
         put_head + read_prompt,
         "@83/0/13",
         1,
         {}},
        {"table at sector 70000",
         {{.cur_objects = 1, .first_data_sector = 70000}, {}},
         "floplist",
         {},
         list_head + "FirstDataSector: 70000\nFiles: 1/128\n",
         range_70000,
         201,
         {}},
        {"table at sector 2^32 - 1",
         {{.cur_objects = 1, .first_data_sector = 0xFFFFFFFF}, {}},
         "flopdrop",
         {"B"},
         drop_head("B"),
         "range error: -1 does not fit\n",
         201,
         {}},
        {"table at cylinder 256",
         {{.cur_objects = 1, .first_data_sector = 9216}, {}},
         "floplist",
         {},
         list_head + "FirstDataSector: 9216\nFiles: 1/128\n",
         "range error: 256 does not fit\n",
         201,
         {}},
        {"table on sector 0, listed",
         {{.cur_objects = 1, .first_data_sector = 0}, {}},
         "floplist",
         {},
         list_head + "FirstDataSector: 0\nFiles: 1/128\n" + boot_sector_as_entry,
         "",
         0,
         {}},
        {"table on sector 0, store",
         {{.cur_objects = 1, .first_data_sector = 0}, {}},
         "flopput",
         {"in.txt", "NEW"},
         put_head + superblock(128, 1, 2880, 34, 0) + damaged_table,
         "",
         1,
         {}},
        {"table on sector 0, delete",
         {{.cur_objects = 1, .first_data_sector = 0}, {}},
         "flopdrop",
         {"01"},
         drop_head("01") + damaged_table,
         "",
         1,
         {}},
        {"table in the System16 area",
         {{.first_data_sector = 1}, two_files},
         "flopput",
         {"in.txt", "NEW"},
         put_head + superblock(128, 2, 2880, 41, 1) + damaged_table,
         "",
         1,
         {}},

        // FirstAvail before the data area, wrapping, above 65535, beyond the floppy.
        {"FirstAvail 0",
         {{.first_avail = 0}, two_files},
         "flopput",
         {"in.txt", "NEW"},
         put_head + superblock(128, 2, 2880, 0) + first_avail_in_table,
         "",
         1,
         {}},
        {"FirstAvail inside a table of 2432 slots",
         {{.max_objects = 2432, .first_avail = 48}, two_files},
         "flopput",
         {"big.txt", "NEW"},
         "flopput V1.0\nFrom: big.txt to NEW\n" + superblock(2432, 2, 2880, 48) + first_avail_in_table,
         "",
         1,
         {}},
        {"FirstAvail 2^32 - 1",
         {{.first_avail = 0xFFFFFFFF}, two_files},
         "flopput",
         {"empty.txt", "NEW"},
         "flopput V1.0\nFrom: empty.txt to NEW\n" + superblock(128, 2, 2880, -1) + no_space,
         "",
         1,
         {}},
        // MaxSectors beyond the 2880 sectors of the drive: refused before the first write.
        {"FirstAvail 70000",
         {{.max_sectors = 100000, .first_avail = 70000}, two_files},
         "flopput",
         {"in.txt", "NEW"},
         put_head + superblock(128, 2, 100000, 70000) +
             "Damaged disk: volume: MaxSectors 100000 exceeds the medium's 2880 sectors.\n",
         "",
         1,
         {}},
        {"FirstAvail beyond the floppy",
         {{.max_sectors = 4000, .first_avail = 2900}, two_files},
         "flopput",
         {"in.txt", "NEW"},
         put_head + superblock(128, 2, 4000, 2900) +
             "Damaged disk: volume: MaxSectors 4000 exceeds the medium's 2880 sectors.\n",
         "",
         1,
         {}},
        {"MaxSectors beyond the floppy, delete",
         {{.max_sectors = 4000}, two_files},
         "flopdrop",
         {"A"},
         drop_head("A") + "Damaged disk: volume: MaxSectors 4000 exceeds the medium's 2880 sectors.\n",
         "",
         1,
         {}},

        // Unsafe to write by the floppy's rules: the new data at FirstAvail
        // would land on a live object, or the runs are not the floppy's.
        {"FirstAvail inside a live run, store",
         {{.first_avail = 39}, two_files},
         "flopput",
         {"in.txt", "NEW"},
         put_head + superblock(128, 2, 2880, 39) +
             "Damaged disk: slot 0 <A>: data 38+2 reaches beyond FirstAvail 39.\n",
         "",
         1,
         {}},
        {"FirstAvail inside a live run, delete",
         {{.first_avail = 39}, two_files},
         "flopdrop",
         {"B"},
         drop_head("B") + "Damaged disk: slot 0 <A>: data 38+2 reaches beyond FirstAvail 39.\n",
         "",
         1,
         {}},
        {"FirstAvail inside a deleted run",
         {{.first_avail = 41}, {two_files[0], {.name = "B", .type = "SYS.", .sectors = 5, .start = 40, .flags = 1}}},
         "flopput",
         {"in.txt", "NEW"},
         put_head + superblock(128, 2, 2880, 41) +
             "Damaged disk: slot 1 <B>: data 40+5 reaches beyond FirstAvail 41.\n",
         "",
         1,
         {}},
        {"overlapping live runs",
         {{}, {two_files[0], {.name = "B", .type = "SYS.", .sectors = 1, .start = 39}}},
         "flopput",
         {"in.txt", "NEW"},
         put_head + superblock(128, 2, 2880, 40) + "Damaged disk: slot 1 <B>: data 39+1 overlaps the data of slot 0.\n",
         "",
         1,
         {}},
        {"run inside the table",
         {{}, {{.name = "T", .type = "SYS.", .sectors = 1, .start = 20}}},
         "flopdrop",
         {"T"},
         drop_head("T") + "Damaged disk: slot 0 <T>: data at 20 lies inside the object table, which ends at 36.\n",
         "",
         1,
         {}},
        {"not a floppy volume, store",
         {{.boot_mark = false}, two_files},
         "flopput",
         {"in.txt", "NEW"},
         put_head + superblock(128, 2, 2880, 41) + "This disk is not a Y8_FS floppy: sector 0 has no boot mark.\n",
         "",
         1,
         {}},
        {"not a floppy volume, delete",
         {{.boot_mark = false}, two_files},
         "flopdrop",
         {"A"},
         drop_head("A") + "This disk is not a Y8_FS floppy: sector 0 has no boot mark.\n",
         "",
         1,
         {}},
        {"not a floppy volume, listed",
         {{.boot_mark = false}, two_files},
         "floplist",
         {},
         list_head + "FirstDataSector: 4\nFiles: 2/128\n" + two_listed,
         "",
         0,
         {}},
        // Harmless to write: damage that the checker reports but that puts
        // no write of the tools on a live object.
        {"live entry with other flags",
         {{}, {two_files[0], {.name = "B", .type = "SYS.", .start = 40, .flags = 0x80}}},
         "flopput",
         {"in.txt", "NEW"},
         put_head + superblock(128, 2, 2880, 41) + stored_in_slot_2,
         "",
         0,
         {41, 4, 0}},

        // Entries: a run that wraps 32 bits, a name without its terminator.
        {"run wrapping 32 bits, listed",
         {{}, {two_files[0], {.name = "W", .type = "SYS.", .sectors = 0x20, .start = 0xFFFFFFF0}}},
         "floplist",
         {},
         list_head + "FirstDataSector: 4\nFiles: 2/128\n001 SYS. [A]\n    Size: 2 Sector(s) = 1Kb  Ofs: 38\n"
                     "002 SYS. [W]\n    Size: 32 Sector(s) = 16Kb  Ofs: -16\n",
         "",
         0,
         {}},
        {"run wrapping 32 bits, store",
         {{}, {two_files[0], {.name = "W", .type = "SYS.", .sectors = 0x20, .start = 0xFFFFFFF0}}},
         "flopput",
         {"in.txt", "NEW"},
         put_head + superblock(128, 2, 2880, 40) +
             "Damaged disk: slot 1 <W>: data 4294967280+32 reaches beyond FirstAvail 40.\n",
         "",
         1,
         {}},
        {"run wrapping 32 bits, delete",
         {{}, {two_files[0], {.name = "W", .type = "SYS.", .sectors = 0x20, .start = 0xFFFFFFF0}}},
         "flopdrop",
         {"W"},
         drop_head("W") + "Damaged disk: slot 1 <W>: data 4294967280+32 reaches beyond FirstAvail 40.\n",
         "",
         1,
         {}},
        {"name of 64 characters",
         {{}, {{.name = std::string(64, 'N'), .type = "SYS.", .start = 38}}},
         "floplist",
         {},
         list_head + "FirstDataSector: 4\nFiles: 1/128\n001 SYS. [" + std::string(63, 'N') +
             "]\n    Size: 1 Sector(s) = 0Kb  Ofs: 38\n",
         "",
         0,
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tool + ": " + row.what);
        write_floppy(image, row.floppy.layout, row.floppy.entries);
        const auto before = medium();
        const RunResult r = tool(row.tool, row.args);
        EXPECT_FALSE(r.signaled);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, row.out);
        // "@c/h/s": the drive's reason for a sector it does not have.
        std::string err = row.err;
        if (err.starts_with('@')) {
            int c = 0, h = 0, s = 0;
            ASSERT_EQ(std::sscanf(err.c_str(), "@%d/%d/%d", &c, &h, &s), 3);
            err = no_such_sector(c, h, s);
        }
        EXPECT_EQ(r.err, err);
        const auto after = medium();
        ASSERT_EQ(after.size(), before.size());
        std::vector<std::size_t> written;
        for (std::size_t s = 0; s < before.size() / 512; ++s) {
            if (!std::equal(before.begin() + s * 512, before.begin() + (s + 1) * 512, after.begin() + s * 512)) {
                written.push_back(s);
            }
        }
        std::sort(written.begin(), written.end());
        std::vector<std::size_t> expected = row.written;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(written, expected);
    }
}

}  // namespace
