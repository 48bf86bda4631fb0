// volresize end to end on image files: a grown image taken in up to its
// new end, a size set within the medium and the objects, and what does not
// fit refused before any write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files.h"
#include "loop_device.h"
#include "process.h"
#include "volume_builder.h"

using namespace y8test;
namespace f = y8fs;

namespace {

class Volresize : public ImageFileTest {
protected:
    // 1 MiB, 16 slots, "a" up to sector 15.
    void SetUp() override {
        ImageFileTest::SetUp();
        if (HasFatalFailure()) return;
        write_volume(image, SuperblockPlan{.max_objects = 16, .max_sectors = 2048, .first_avail = 15},
                     {{.name = "a", .sectors = 10, .start = 5}});
    }
    std::uint32_t max_sectors() const { return f::get(read_counters(image), f::counter::MaxSectors); }
};

TEST_F(Volresize, AGrownImageIsTakenInUpToItsEnd) {
    ASSERT_EQ(::truncate(image.c_str(), 4 * 1024 * 1024), 0);
    const RunResult r = run("volresize", {"-i", image, "--max"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "MaxSectors: 2048 -> 8192\n");
    EXPECT_EQ(max_sectors(), 8192u);
    // An object up to the new end fits.
    const std::string input = dir.path + "/big";
    write_file(input, sample_bytes((8192 - 15) * 512, 3));
    ASSERT_EQ(run("objwrap", {"-f", input, "-t", "DATA", "-o", input + ".y8"}).status, 0);
    const RunResult stored = run("volstore", {"-q", "-i", image, "-f", input + ".y8"});
    EXPECT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(run("volcheck", {"-i", image}).status, 0);

    const RunResult again = run("volresize", {"-q", "-i", image, "--max"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "");
}

TEST_F(Volresize, ASizeWithinTheMediumAndTheObjects) {
    const RunResult r = run("volresize", {"-i", image, "--size", "8K"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "MaxSectors: 2048 -> 16\n");
    EXPECT_EQ(run("volcheck", {"-i", image}).status, 0);
    EXPECT_EQ(run("volresize", {"-q", "-i", image, "--size", "1M"}).status, 0);
    EXPECT_EQ(max_sectors(), 2048u);
}

TEST_F(Volresize, WhatDoesNotFitIsRefusedBeforeAnyWrite) {
    const std::string usage =
        "Usage: volresize -p <y8fs partition> (--max | --size <size> | --min | --slots <n>) [-q]\n"
        "       volresize -i <image file> [--partition <n> | --offset <bytes>[,<length>]]\n"
        "                 (--max | --size <size> | --min | --slots <n>) [-q]\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"-i", image}, usage},
        {{"-i", image, "--max", "--size", "1M"}, usage},
        {{"-i", image, "--min", "--max"}, usage},
        {{"-i", image, "--slots", "0"}, "volresize: <0> is not a number of slots (1 to 4294967295)\n"},
        {{"-i", image, "--slots", "-4"}, "volresize: <-4> is not a number of slots (1 to 4294967295)\n"},
        {{"-i", image, "--slots", "8120"},
         "y8fs_set_slots: <a> of 10 sectors cannot come back down through the 7 sectors left free: grow the "
         "volume first\nvolresize: <" +
             image + "> keeps its 16 slots\n"},
        {{"-i", image, "--slots", "9000"},
         "y8fs_set_slots: a table of 9000 slots ends at 2251, and the objects take 10 sectors more: the volume has "
         "2048\nvolresize: <" +
             image + "> keeps its 16 slots\n"},
        {{"-i", image, "--size", "1X"}, "volresize: <1X> is not a size (bytes, or a number and K, M or G)\n"},
        {{"-i", image, "--size", "1000"}, "volresize: <1000> is no whole number of 512-byte sectors\n"},
        {{"-i", image, "--size", "2M"},
         "y8fs_resize: 4096 sectors do not fit: the medium holds 2048\nvolresize: <" + image +
             "> keeps its 2048 sectors\n"},
        {{"-i", image, "--size", "7K"},
         "y8fs_resize: 14 sectors do not fit: the table and the objects take 15\nvolresize: <" + image +
             "> keeps its 2048 sectors\n"},
    };
    const std::vector<std::uint8_t> before = read_file(image);
    for (const Case& c : cases) {
        const RunResult r = run("volresize", c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(read_file(image) == before);
    }
}

// --min: the volume ends where its last run does, and the image file with
// it; the object reads back, and a later --max after growing the file takes
// the room in again.
TEST_F(Volresize, TheLeastSizeCutsTheImageToIt) {
    const std::vector<std::uint8_t> before = read_file(image);
    const RunResult r = run("volresize", {"-i", image, "--min"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "MaxSectors: 2048 -> 15\nImage cut: 2048 -> 15 sectors\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(max_sectors(), 15u);
    const std::vector<std::uint8_t> after = read_file(image);
    ASSERT_EQ(after.size(), 15u * f::sector_size);
    EXPECT_TRUE(std::equal(after.begin() + f::sector_size, after.end(), before.begin() + f::sector_size))
        << "only the counters change";
    EXPECT_EQ(run("volcheck", {"-i", image}).status, 0);

    const RunResult again = run("volresize", {"-i", image, "--min"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "MaxSectors: 15 -> 15\n");
    ASSERT_EQ(::truncate(image.c_str(), 1024 * 1024), 0);
    EXPECT_EQ(run("volresize", {"-q", "-i", image, "--max"}).status, 0);
    EXPECT_EQ(max_sectors(), 2048u);
}

// A partition keeps its size: only MaxSectors comes down.
class VolresizeDevice : public LoopDeviceTest {};

TEST_F(VolresizeDevice, TheLeastSizeLeavesThePartitionAsItIs) {
    write_volume(device, SuperblockPlan{.max_objects = 16, .max_sectors = 2048, .first_avail = 15},
                 {{.name = "a", .sectors = 10, .start = 5}});
    const RunResult r = run("volresize", {"-p", device, "--min"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "MaxSectors: 2048 -> 15\n");
    EXPECT_EQ(f::get(read_counters(device), f::counter::MaxSectors), 15u);
    struct stat st {};
    ASSERT_EQ(::stat(loop.image.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1024 * 1024);
}

// A full table: --slots moves the runs in its way and takes the next
// object; every object reads back as it went in.
TEST_F(Volresize, MoreSlotsGiveAFullTableRoom) {
    std::vector<EntryPlan> entries;
    for (std::uint32_t k = 0; k < 4; ++k) {
        entries.push_back({.name = "o" + std::to_string(k), .sectors = 3, .start = 2 + 3 * k});
    }
    write_volume(image, SuperblockPlan{.max_objects = 4, .max_sectors = 2048, .first_avail = 14}, entries);
    const std::vector<std::uint8_t> before = read_file(image);
    const std::string object = dir.path + "/n.y8";
    write_file(dir.path + "/n", sample_bytes(700, 9));
    ASSERT_EQ(run("objwrap", {"-f", dir.path + "/n", "-t", "DATA", "-o", object}).status, 0);
    EXPECT_NE(run("volstore", {"-q", "-i", image, "-f", object}).status, 0) << "the table is full";

    const RunResult r = run("volresize", {"-i", image, "--slots", "64"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "MaxObjects: 4 -> 64\n");
    EXPECT_EQ(run("volcheck", {"-i", image}).status, 0);
    const VolumeState after = read_state(image);
    EXPECT_EQ(f::get(after.counters, f::counter::MaxObjects), 64u);
    ASSERT_EQ(after.table.size(), 4u);
    const std::vector<std::uint8_t> now = read_file(image);
    for (std::uint32_t k = 0; k < 4; ++k) {
        const std::uint32_t start = f::get(after.table[k], f::rec::start);
        EXPECT_EQ(start, 17 + 3 * k);
        EXPECT_TRUE(
            std::equal(now.begin() + start * 512, now.begin() + (start + 3) * 512, before.begin() + (2 + 3 * k) * 512));
    }
    const RunResult stored = run("volstore", {"-q", "-i", image, "-f", object});
    EXPECT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(run("volresize", {"-q", "-i", image, "--slots", "5"}).status, 0);
    EXPECT_EQ(run("volcheck", {"-i", image}).status, 0);
}

}  // namespace
