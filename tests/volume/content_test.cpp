// The content length that an entry records, by the rule of the program
// that made it: object files on partitions, the floppy copy tool on floppies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "files.h"
#include "loop_device.h"
#include "volume_builder.h"
#include "y8fs.h"

using namespace y8test;

namespace {

TEST(ContentLength, ByTheRuleOfTheMaker) {
    struct Row {
        std::string type;
        std::uint32_t sectors, frames;
        bool floppy;
        std::uint64_t bytes;
        bool damaged;
    };
    const Row rows[] = {
        // Object files: 0 means a full last sector, so an empty file is one sector.
        {"DATA", 1, 1, false, 1, false},
        {"DATA", 1, 511, false, 511, false},
        {"DATA", 1, 0, false, 512, false},
        {"DATA", 2, 1, false, 513, false},
        {"DATA", 2, 0, false, 1024, false},
        // The floppy copy tool gives n bytes n / 512 + 1 sectors and counts 0 too.
        {"SYS.", 1, 0, true, 0, false},
        {"SYS.", 2, 0, true, 512, false},
        {"SYS.", 2, 1, true, 513, false},
        {"SYS.", 1, 511, true, 511, false},
        // A movie counts frames: its whole run, on either kind of volume.
        {"Mbuz", 3, 2, false, 1536, false},
        {"Mbuz", 3, 7000, true, 1536, false},
        // Above 511 bytes in a last sector: damaged, its whole run.
        {"DATA", 2, 512, false, 1024, true},
        {"SYS.", 2, 0xFFFFFFFF, true, 1024, true},
        // No run at all: nothing, whatever the count says.
        {"DATA", 0, 0, false, 0, false},
        {"SYS.", 0, 5, true, 0, false},
        // The largest run without overflow.
        {"DATA", 0xFFFFFFFF, 0, false, 0xFFFFFFFFull * 512, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.type << " sectors " << row.sectors << " frames " << row.frames
                                        << (row.floppy ? " floppy" : " partition"));
        const y8fs_length length = y8fs_content_length(
            make_record({.name = "x", .type = row.type, .sectors = row.sectors, .frames = row.frames}), row.floppy);
        EXPECT_EQ(length.bytes, row.bytes);
        EXPECT_EQ(length.damaged, row.damaged);
    }
}

// What a program reaches of the medium through the handle alone: its size,
// its identity, bytes written at an offset, and a run spliced into a pipe
// (whole, or an error when the medium ends first).
TEST(HandleMedium, SizeStatusWritesAndSplice) {
    TempDir dir;
    const std::string image = dir.path + "/volume.img";
    write_file(image, std::string(64 * 512, '\0'));
    write_volume(image, {.max_objects = 8, .max_sectors = 64, .first_avail = 3}, {});
    y8fs_volume* volume = y8fs_open_volume(image.c_str(), y8fs_kind::image, 0);
    ASSERT_NE(volume, nullptr);
    EXPECT_TRUE(y8fs_table_loaded(*volume));
    EXPECT_FALSE(y8fs_is_floppy(*volume));
    EXPECT_EQ(y8fs_volume_sectors(*volume), 64);
    struct stat held {
    }, named{};
    ASSERT_EQ(y8fs_volume_stat(*volume, held), 0);
    ASSERT_EQ(::stat(image.c_str(), &named), 0);
    EXPECT_TRUE(held.st_dev == named.st_dev && held.st_ino == named.st_ino);

    std::vector<std::uint8_t> bytes(700);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::uint64_t at = 60 * 512 + 3;
    ASSERT_TRUE(y8fs_write_at(volume, at, bytes));
    ASSERT_EQ(y8fs_sync_volume(*volume), 0);
    const std::vector<std::uint8_t> medium = read_file(image);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), medium.begin() + static_cast<std::ptrdiff_t>(at)));

    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
    ASSERT_EQ(y8fs_splice_out(*volume, at, bytes.size(), ends[1]), 0);
    std::vector<std::uint8_t> spliced(bytes.size() + 1);
    EXPECT_EQ(::read(ends[0], spliced.data(), spliced.size()), static_cast<ssize_t>(bytes.size()));
    spliced.pop_back();
    EXPECT_EQ(spliced, bytes);
    // From the last sector on, more than the medium holds.
    errno = 0;
    EXPECT_EQ(y8fs_splice_out(*volume, 63 * 512, 1024, ends[1]), -1);
    EXPECT_EQ(errno, EIO);
    ::close(ends[0]);
    ::close(ends[1]);
    EXPECT_EQ(y8fs_close(volume), 0);
}

}  // namespace
