// flopput: what it writes where, its output, its refusals, and a stop in
// the middle of a copy.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "tool_fixture.h"

using namespace y8test;
namespace f = y8fs;

namespace {

class Flopput : public FloppyTool {
protected:
    static std::string superblock(int max, int cur, int max_sectors, int avail, int fds = 4, int s16 = 1, int s32 = 1) {
        return "MaxObjects: " + std::to_string(max) + "\nCurObjects: " + std::to_string(cur) +
               "\nMaxSectors: " + std::to_string(max_sectors) + "\nFirstAvail: " + std::to_string(avail) +
               "\nFirst-Data: " + std::to_string(fds) + "\nSys16Sectr: " + std::to_string(s16) +
               "\nSys32Sectr: " + std::to_string(s32) + "\n";
    }
    static std::span<const std::uint8_t> sector(const std::vector<std::uint8_t>& m, std::size_t n) {
        return std::span(m).subspan(n * 512, 512);
    }
};

// Sizes around a sector: one sector more than the whole sectors, one dot
// per sector written, the last sector zero-filled; bytes 0Dh, 0Ah and 1Ah
// copied as they are. What the copy does not write keeps the floppy's bytes.
// The entry records the bytes in the last sector and the time of the store.
TEST_F(Flopput, StoresFilesOfEverySizeInWholeSectors) {
    struct Row {
        std::size_t size;
        std::string dots;
        std::uint32_t sectors;
        std::uint32_t frames;
    };
    const Row rows[] = {{0, "", 1, 0},    {1, ".", 1, 1},    {511, ".", 1, 511},
                        {512, ".", 2, 0}, {513, "..", 2, 1}, {1030, "...", 3, 6}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        write_floppy(image, {.fill = 0xEE}, {});
        std::string content(row.size, 'x');
        const char pattern[] = {'\r', '\n', '\x1a', '\0', 'a', 'b'};
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = pattern[i % sizeof pattern];
        const RunResult r = run("flopput", {file("in.bin", content), "IN.BIN"},
                                {.env = {{"Y8_DRIVE_A", image}, {"SOURCE_DATE_EPOCH", "1700000000"}}, .cwd = dir.path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "flopput V1.0\nFrom: in.bin to IN.BIN\n" + superblock(128, 0, 2880, 38) +
                             "Locking entry 4:0\nCopying " + row.dots + "\nDone...\n");
        const auto m = medium();
        EXPECT_EQ(counter(m, f::counter::CurObjects), 1u);
        EXPECT_EQ(counter(m, f::counter::FirstAvail), 38 + row.sectors);
        const auto entry = slot_of(m, 0);
        EXPECT_EQ(f::get(entry, f::rec::sectors), row.sectors);
        EXPECT_EQ(f::get(entry, f::rec::start), 38u);
        EXPECT_EQ(f::get(entry, f::rec::flags), 0);
        EXPECT_EQ(std::string(entry.begin() + 17, entry.begin() + 21), "SYS.");
        EXPECT_EQ(std::string(entry.begin() + 21, entry.begin() + 28), std::string("IN.BIN\0", 7));
        EXPECT_EQ(f::get(entry, f::rec::created), 1700000000);
        EXPECT_EQ(f::get(entry, f::rec::frames), row.frames);
        // The rest of the record as the floppy held it: the word after the
        // time, the name field after its terminator, the movie fields.
        EXPECT_EQ(std::vector<std::uint8_t>(entry.begin() + 4, entry.begin() + 8), std::vector<std::uint8_t>(4, 0xEE));
        EXPECT_EQ(std::vector<std::uint8_t>(entry.begin() + 28, entry.begin() + 88),
                  std::vector<std::uint8_t>(60, 0xEE));
        EXPECT_EQ(std::vector<std::uint8_t>(entry.begin() + 92, entry.end()), std::vector<std::uint8_t>(36, 0xEE));
        std::string data(m.begin() + 38 * 512, m.begin() + (38 + row.sectors) * 512);
        const std::size_t written = (row.size + 511) / 512 * 512;
        EXPECT_EQ(data.substr(0, row.size), content);
        EXPECT_EQ(data.substr(row.size, written - row.size), std::string(written - row.size, '\0'));
        EXPECT_EQ(data.substr(written), std::string(row.sectors * 512 - written, '\xEE'));
    }
}

// A deleted entry's slot is reused; its data still goes to FirstAvail, the
// count stays, and the slot's other bytes (its creation time, the rest of
// the name field, bytes 108-127) keep what the floppy held. A name that
// only a deleted entry has is free.
TEST_F(Flopput, ReusesTheFirstDeletedSlot) {
    write_floppy(image, {.first_avail = 100, .fill = 0x77},
                 {{.name = "A", .sectors = 10, .start = 38},
                  {.name = "DUP.TXT", .sectors = 20, .start = 48, .flags = 1, .created = 12345},
                  {.name = "C", .sectors = 2, .start = 68, .flags = 1},
                  {.name = "D", .sectors = 30, .start = 70}});
    std::vector<std::uint8_t> before = medium();
    const std::size_t slot1 = 4 * 512 + 128;
    std::fill(before.begin() + slot1 + 21 + 8, before.begin() + slot1 + 85, 0x55);  // after the old name
    write_file(image, before);

    const std::int64_t before_store = std::time(nullptr);
    const RunResult r = tool("flopput", {file("new.txt", "hello"), "DUP.TXT"});
    const std::int64_t after_store = std::time(nullptr);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "flopput V1.0\nFrom: new.txt to DUP.TXT\n" + superblock(128, 4, 2880, 100) +
                         "Locking entry 4:128\nCopying .\nDone...\n");
    const auto m = medium();
    EXPECT_EQ(counter(m, f::counter::CurObjects), 4u);
    EXPECT_EQ(counter(m, f::counter::FirstAvail), 101u);
    const auto entry = slot_of(m, 1);
    EXPECT_EQ(f::get(entry, f::rec::start), 100u);
    EXPECT_EQ(f::get(entry, f::rec::sectors), 1u);
    EXPECT_EQ(f::get(entry, f::rec::flags), 0);
    // Not the deleted object's time and length, but those of this store.
    EXPECT_GE(f::get(entry, f::rec::created), before_store);
    EXPECT_LE(f::get(entry, f::rec::created), after_store);
    EXPECT_EQ(f::get(entry, f::rec::frames), 5u);
    EXPECT_EQ(std::string(m.begin() + 100 * 512, m.begin() + 100 * 512 + 6), std::string("hello\0", 6));
    // Everything but the entry's changed fields, the data sector and the counters is as it was.
    std::vector<std::uint8_t> expected = before;
    std::copy(entry.begin(), entry.begin() + 4, expected.begin() + slot1);
    std::copy(entry.begin() + 8, entry.begin() + 29, expected.begin() + slot1 + 8);
    std::copy(entry.begin() + 88, entry.begin() + 92, expected.begin() + slot1 + 88);
    std::copy(m.begin() + 100 * 512, m.begin() + 101 * 512, expected.begin() + 100 * 512);
    std::copy(m.begin() + 24, m.begin() + 48, expected.begin() + 24);
    EXPECT_EQ(m, expected);
}

TEST_F(Flopput, AppendsTheSlotAfterTheLastInUse) {
    std::vector<EntryPlan> five;
    for (std::uint32_t i = 0; i < 5; ++i) five.push_back({.name = "E" + std::to_string(i), .start = 38 + i});
    write_floppy(image, {.max_sectors = 45}, five);
    // The run ends exactly at MaxSectors: 513 bytes take sectors 43 and 44.
    const RunResult r = tool("flopput", {file("f", std::string(513, 'z')), "NEW"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "flopput V1.0\nFrom: f to NEW\n" + superblock(128, 5, 45, 43) +
                         "Locking entry 5:128\nCopying ..\nDone...\n");
    const auto m = medium();
    EXPECT_EQ(counter(m, f::counter::CurObjects), 6u);
    EXPECT_EQ(counter(m, f::counter::FirstAvail), 45u);
    EXPECT_EQ(f::get(slot_of(m, 5), f::rec::start), 43u);
}

// Names are read whole: a second store under a 63-character name is refused.
TEST_F(Flopput, LongNamesAreStoredWholeAndRefusedTwice) {
    write_floppy(image, {}, {});
    const std::string name(63, 'n');
    EXPECT_EQ(tool("flopput", {file("a", "1"), name}).status, 0);
    const auto before = medium();
    const auto entry = slot_of(before, 0);
    EXPECT_EQ(std::string(entry.begin() + 21, entry.begin() + 85), name + '\0');
    const RunResult again = tool("flopput", {file("b", "2"), name});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "flopput V1.0\nFrom: b to " + name +
                             "\nThis filename already exists... Delete it first, or try another name\n");
    EXPECT_EQ(medium(), before);
}

// Every refusal before the first write leaves the floppy as it was.
TEST_F(Flopput, RefusalsWriteNothing) {
    file("in.txt", "data");
    ASSERT_EQ(::mkdir((dir.path + "/folder").c_str(), 0755), 0);
    // Larger than the floppy; sparse, the two that do not fit 31 and 32 bits:
    // a 32-bit count would take the last one for 100 bytes.
    file("floppy.bin", std::string(2880 * 512, 'f'));
    ASSERT_EQ(::truncate((dir.path + "/" + file("2g.bin", "")).c_str(), 1LL << 31), 0);
    ASSERT_EQ(::truncate((dir.path + "/" + file("4g.bin", "")).c_str(), (1LL << 32) + 100), 0);
    const std::string no_space = superblock(128, 0, 2880, 38) +
                                 "Not enough space: the file would end beyond MaxSectors.\n";
    const std::string head = "flopput V1.0\nFrom: in.txt to NEW\n";
    const std::string usage = "Specify the file to copy and the new name on the commandline...\n";
    FloppyPlan not_y8;
    not_y8.signature[0] = '-';
    std::vector<EntryPlan> full;
    for (std::uint32_t i = 0; i < 4; ++i) full.push_back({.name = "E" + std::to_string(i), .start = 38 + i});
    struct Row {
        std::string what;
        FloppyPlan layout;
        std::vector<EntryPlan> entries;
        std::vector<std::string> args;
        std::string out;
        std::string epoch = {};  // SOURCE_DATE_EPOCH, when not empty
    };
    const Row rows[] = {
        {"no argument", {}, {}, {}, usage},
        {"one argument", {}, {}, {"in.txt"}, usage},
        {"three arguments", {}, {}, {"in.txt", "NEW", "x"}, usage},
        {"missing source", {}, {}, {"none.txt", "NEW"}, "flopput V1.0\nFrom: none.txt to NEW\nFile not found.\n"},
        {"directory source", {}, {}, {"folder", "NEW"}, "flopput V1.0\nFrom: folder to NEW\nFile not found.\n"},
        {"not Y8_FS", not_y8, {}, {"in.txt", "NEW"}, head + "This disk is not formated to Y8_FS.\n"},
        {"name in use",
         {},
         {{.name = "NEW"}},
         {"in.txt", "NEW"},
         head + "This filename already exists... Delete it first, or try another name\n"},
        {"table full",
         {.max_objects = 4},
         full,
         {"in.txt", "NEW"},
         head + superblock(4, 4, 2880, 42) + "No free entry: the table holds MaxObjects entries.\n"},
        {"name too long",
         {},
         {},
         {"in.txt", std::string(64, 'n')},
         "flopput V1.0\nFrom: in.txt to " + std::string(64, 'n') + "\n" + superblock(128, 0, 2880, 38) +
             "The new name is longer than 63 characters.\n"},
        {"beyond MaxSectors",
         {.max_sectors = 38},
         {},
         {"in.txt", "NEW"},
         head + superblock(128, 0, 38, 38) + "Not enough space: the file would end beyond MaxSectors.\n"},
        {"file as large as the floppy",
         {},
         {},
         {"floppy.bin", "NEW"},
         "flopput V1.0\nFrom: floppy.bin to NEW\n" + no_space},
        {"file of 2^31 bytes", {}, {}, {"2g.bin", "NEW"}, "flopput V1.0\nFrom: 2g.bin to NEW\n" + no_space},
        {"file of 2^32 + 100 bytes", {}, {}, {"4g.bin", "NEW"}, "flopput V1.0\nFrom: 4g.bin to NEW\n" + no_space},
        {"time not a number",
         {},
         {},
         {"in.txt", "NEW"},
         head + superblock(128, 0, 2880, 38) + "SOURCE_DATE_EPOCH is not a time in seconds.\n",
         "12x"},
        {"time beyond 32 bits",
         {},
         {},
         {"in.txt", "NEW"},
         head + superblock(128, 0, 2880, 38) + "SOURCE_DATE_EPOCH is not a time in seconds.\n",
         "2147483648"},
    };
    for (const Row& row : rows) {
        write_floppy(image, row.layout, row.entries);
        const auto before = medium();
        RunOptions options{.input = "k", .env = {{"Y8_DRIVE_A", image}}, .cwd = dir.path};
        if (!row.epoch.empty()) options.env.emplace_back("SOURCE_DATE_EPOCH", row.epoch);
        const RunResult r = run("flopput", row.args, options);
        EXPECT_EQ(r.status, 1) << row.what;
        EXPECT_EQ(r.out, row.out) << row.what;
        EXPECT_EQ(r.err, "") << row.what;
        EXPECT_EQ(medium(), before) << row.what;
    }
}

// A volume made for a partition (by volprep, without the floppy's boot
// mark) keeps other rules: both writers refuse it before any write.
TEST_F(Flopput, RefusesAPartitionVolume) {
    write_file(image, std::string(2880 * 512, '\0'));
    const RunResult made = run("volprep", {"-i", image, "128", "1", "1"}, {.input = "yes\n"});
    ASSERT_EQ(made.status, 0) << made.err;
    const auto before = medium();
    const RunResult put = tool("flopput", {file("in.txt", "data"), "NEW"});
    EXPECT_EQ(put.status, 1);
    EXPECT_TRUE(put.out.ends_with("Sys32Sectr: 1\nThis disk is not a Y8_FS floppy: sector 0 has no boot mark.\n"))
        << put.out;
    EXPECT_EQ(medium(), before);
    ASSERT_EQ(run("volstore", {"-i", image, "-f", "-"},
                  {.input = object_file(make_record({.name = "OBJ", .frames = 1}), std::string(512, 'x'))})
                  .status,
              0);
    const auto stored = medium();
    const RunResult drop = tool("flopdrop", {"OBJ"});
    EXPECT_EQ(drop.status, 1);
    EXPECT_EQ(drop.out,
              "flopdrop V1.0\nDeleting OBJ...\nThis disk is not a Y8_FS floppy: sector 0 has no boot mark.\n");
    EXPECT_EQ(medium(), stored);
}

// A read-only source is measured and copied (reading is all it needs); one
// that cannot be read at all ends with its DOS error code, nothing written.
TEST_F(Flopput, SourcePermissions) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    const int nobody = 65534;
    ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
    write_floppy(image, {}, {});
    ASSERT_EQ(::chmod(image.c_str(), 0666), 0);
    ASSERT_EQ(::chmod((dir.path + "/" + file("ro.txt", "read only")).c_str(), 0444), 0);
    ASSERT_EQ(::chmod((dir.path + "/" + file("closed.txt", "closed")).c_str(), 0000), 0);

    const RunResult ro = tool("flopput", {"ro.txt", "RO"}, "", nobody);
    EXPECT_EQ(ro.status, 0) << ro.err;
    EXPECT_EQ(counter(medium(), f::counter::CurObjects), 1u);

    const auto before = medium();
    const RunResult closed = tool("flopput", {"closed.txt", "CLOSED"}, "", nobody);
    EXPECT_EQ(closed.status, 5);
    EXPECT_EQ(closed.out, "flopput V1.0\nFrom: closed.txt to CLOSED\n" + superblock(128, 1, 2880, 39));
    EXPECT_EQ(closed.err, "DOS error 5: access denied\n");
    EXPECT_EQ(medium(), before);
}

// ESC at a write prompt in the middle of the copy: the data went to free
// sectors only, the reused slot is still deleted and the counters are
// unchanged, so the floppy lists as before.
TEST_F(Flopput, EscDuringTheCopyLeavesTheFloppyAsItWas) {
    write_floppy(image, {.first_avail = 60},
                 {{.name = "OLD", .type = "SYS.", .sectors = 5, .start = 38, .flags = 1},
                  {.name = "KEEP", .type = "SYS.", .sectors = 4, .start = 43}});
    ASSERT_EQ(::truncate(image.c_str(), 61 * 512), 0);  // a damaged disk: sector 61 cannot be written
    const auto before = medium();
    const RunResult listed = tool("floplist", {});

    const RunResult r = tool("flopput", {file("big", std::string(1024, 'b')), "OLD"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "flopput V1.0\nFrom: big to OLD\n" + superblock(128, 2, 2880, 60) +
                         "Locking entry 4:0\nCopying ." + write_prompt);
    auto after = medium();
    EXPECT_EQ(std::string(after.begin() + 60 * 512, after.end()), std::string(512, 'b'));
    std::copy(before.begin() + 60 * 512, before.end(), after.begin() + 60 * 512);
    EXPECT_EQ(after, before);
    EXPECT_EQ(tool("floplist", {}).out, listed.out);
}

}  // namespace
