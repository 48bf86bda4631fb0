// The seam between the volume library and its medium (y8fs_medium.h), as
// the library relies on it: the same cases hold for an image file, a
// window of a larger image file and a memory medium, and so the kinds agree.
// The block routines on top keep the medium's position as reads and writes
// at it would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "files.h"
#include "loop_device.h"
#include "medium_system.h"
#include "memory_device.h"
#include "memory_medium.h"
#include "y8fs.h"
#include "y8fs_medium.h"

using namespace y8test;

namespace {

using Bytes = std::vector<std::uint8_t>;

// 2048 whole sectors and 300 bytes of a sector that the medium ends inside.
constexpr std::uint64_t medium_bytes = 2048 * 512 + 300;
// The window's place in its file: whole sectors of other bytes on each side.
constexpr std::uint64_t window_offset = 64 * 512;
constexpr std::uint64_t window_tail = 32 * 512;
constexpr std::uint8_t outside = 0xA5;

class MediumSeam : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        write_file(image, Bytes(medium_bytes, 0));
        Bytes whole(window_offset + medium_bytes + window_tail, outside);
        std::fill_n(whole.begin() + static_cast<std::ptrdiff_t>(window_offset), medium_bytes, std::uint8_t{0});
        write_file(disk, whole);
    }
    void TearDown() override {
        // Nothing outside the window was written.
        const Bytes whole = read_file(disk);
        ASSERT_EQ(whole.size(), window_offset + medium_bytes + window_tail);
        EXPECT_EQ(Bytes(whole.begin(), whole.begin() + window_offset), Bytes(window_offset, outside));
        EXPECT_EQ(Bytes(whole.end() - window_tail, whole.end()), Bytes(window_tail, outside));
    }

    // Each medium, opened as the library opens it.
    struct Opened {
        std::string what;
        y8fs_medium medium;
    };
    std::vector<Opened> open_all() {
        std::vector<Opened> all(3);
        all[0].what = "image file";
        EXPECT_TRUE(y8fs_medium_open(all[0].medium, image.c_str(), y8fs_kind::image, 0, nullptr));
        all[1].what = "window";
        const y8fs_window window{window_offset, medium_bytes};
        EXPECT_TRUE(y8fs_medium_open(all[1].medium, disk.c_str(), y8fs_kind::image, 0, &window));
        all[2].what = "memory";
        all[2].medium = y8fs_medium_of_memory(memory.memory);
        return all;
    }
    void close_all(std::vector<Opened>& all) {
        for (Opened& o : all) EXPECT_EQ(y8fs_medium_close(o.medium), 0);
    }

    TempDir dir;
    std::string image = dir.path + "/medium.img";
    std::string disk = dir.path + "/disk.img";
    MemoryDevice memory{medium_bytes};
};

TEST_F(MediumSeam, SizeTransfersAtOffsetsAndTheEnd) {
    auto both = open_all();
    for (Opened& o : both) {
        SCOPED_TRACE(o.what);
        EXPECT_EQ(y8fs_medium_size(o.medium), static_cast<std::int64_t>(medium_bytes));
        EXPECT_EQ(y8fs_medium_sectors(o.medium), 2048);
        o.medium.position = 77;

        const std::string text = sample_bytes(1000, 3);
        const Bytes bytes(text.begin(), text.end());
        ASSERT_TRUE(y8fs_medium_write(o.medium, 5000, bytes));
        Bytes back(1000);
        EXPECT_EQ(y8fs_medium_read(o.medium, 5000, back), 1000);
        EXPECT_EQ(back, bytes);
        // At the end: what there is, then nothing; no failure.
        Bytes tail(1024, 0xEE);
        EXPECT_EQ(y8fs_medium_read(o.medium, medium_bytes - 100, tail), 100);
        EXPECT_EQ(y8fs_medium_read(o.medium, medium_bytes, tail), 0);
        EXPECT_EQ(y8fs_medium_sync(o.medium), 0);
        EXPECT_EQ(o.medium.position, 77u) << "a positioned transfer moved the position";

        // The in-kernel copy is done whole or not at all.
        const std::string in_path = dir.path + "/in";
        const std::string data = sample_bytes(3000, 5);
        write_file(in_path, data);
        const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in, 0);
        const int copied = y8fs_medium_copy_in(in, 10, o.medium, 20000, 2000);
        ::close(in);
        Bytes landed(2000);
        ASSERT_EQ(y8fs_medium_read(o.medium, 20000, landed), 2000);
        if (copied == 1) {
            EXPECT_EQ(std::string(landed.begin(), landed.end()), data.substr(10, 2000));
        } else {
            EXPECT_EQ(copied, 0);
            EXPECT_EQ(landed, Bytes(2000, 0)) << "nothing is written when the copy is not available";
        }
        // The memory medium copies through the library's buffers, where faults reach.
        if (o.what == "memory") {
            EXPECT_EQ(copied, 0);
        }
    }
    close_all(both);
}

// Bytes the system holds (just written) are read from memory as any read
// reads them, up to the medium's end.
TEST_F(MediumSeam, ReadOfHeldBytesReadsWhatAReadReads) {
    auto both = open_all();
    for (Opened& o : both) {
        SCOPED_TRACE(o.what);
        const std::string text = sample_bytes(4096, 7);
        ASSERT_TRUE(y8fs_medium_write(o.medium, 8192, Bytes(text.begin(), text.end())));
        Bytes held(4096);
        EXPECT_EQ(y8fs_medium_read_held(o.medium, 8192, held), 4096);
        EXPECT_EQ(std::string(held.begin(), held.end()), text);
        Bytes tail(1024, 0xEE);
        EXPECT_EQ(y8fs_medium_read_held(o.medium, medium_bytes - 100, tail), 100);
        EXPECT_EQ(y8fs_medium_read_held(o.medium, medium_bytes, tail), 0);
    }
    close_all(both);
}

class MediumSeamBlockDevice : public LoopDeviceTest {};

// Sectors of a block device that the system does not hold: a held read
// fails at once and starts no read of them, however often it is made, so
// that they are still not held after it; once read, they are held.
TEST_F(MediumSeamBlockDevice, AHeldReadOfSectorsNotHeldReadsNothing) {
    const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const y8fs_medium medium = y8fs_medium_of_fd(fd);
    const std::string text = sample_bytes(256 * 1024, 3);
    const Bytes written(text.begin(), text.end());
    ASSERT_TRUE(y8fs_medium_write(medium, 512, written));
    ASSERT_EQ(y8fs_medium_sync(medium), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    namespace sys = y8fs::system_medium;
    const int first = sys::held(fd, 512, 512);
    if (first < 0) {
        ::close(fd);
        GTEST_SKIP() << "this system cannot tell which sectors of a block device it holds";
    }
    EXPECT_EQ(first, 0);
    Bytes piece(written.size());
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        EXPECT_EQ(y8fs_medium_read_held(medium, 512, piece), -1);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_EQ(sys::held(fd, 512, 512), 0) << "a read of the first sector was started";
    }
    ASSERT_EQ(y8fs_medium_read(medium, 512, piece), static_cast<std::int64_t>(piece.size()));
    EXPECT_EQ(sys::held(fd, 512, piece.size()), 1);
    Bytes again(written.size());
    EXPECT_EQ(y8fs_medium_read_held(medium, 512, again), static_cast<std::int64_t>(again.size()));
    EXPECT_EQ(again, written);
    // Up to the device's end: what lies beyond it is not asked for.
    const std::uint64_t end = 1024 * 1024;
    Bytes tail(4096);
    ASSERT_EQ(y8fs_medium_read(medium, end - 512, tail), 512);
    EXPECT_EQ(sys::held(fd, end - 512, tail.size()), 1);
    EXPECT_EQ(y8fs_medium_read_held(medium, end - 512, tail), 512);
    EXPECT_EQ(sys::held(fd, end, tail.size()), 1);
    ::close(fd);
}

TEST_F(MediumSeam, BlockRoutinesMoveThePositionAsReadAndWriteDo) {
    auto both = open_all();
    for (Opened& o : both) {
        SCOPED_TRACE(o.what);
        ASSERT_EQ(y8fs_seek_sector(o.medium, 2047), 0);
        y8fs_buf.fill(0x5A);
        EXPECT_EQ(y8fs_write_block(o.medium), 0);
        EXPECT_EQ(y8fs_tell_sector(o.medium), 2048);
        ASSERT_EQ(y8fs_seek_sector(o.medium, 2047), 0);
        y8fs_buf.fill(0);
        EXPECT_EQ(y8fs_read_block(o.medium), 0);
        EXPECT_EQ(y8fs_buf[0], 0x5A);
        EXPECT_EQ(y8fs_buf[511], 0x5A);
        EXPECT_EQ(o.medium.position, 2048u * 512);
        // The part sector at the end is read and passed, and is short.
        EXPECT_EQ(y8fs_read_block(o.medium), -2);
        EXPECT_EQ(o.medium.position, medium_bytes);
        EXPECT_EQ(y8fs_read_block(o.medium), -2);
        EXPECT_EQ(o.medium.position, medium_bytes);

        Bytes run(16 * 512);
        ASSERT_EQ(y8fs_seek_sector(o.medium, 2040), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(y8fs_read_blocks(o.medium, run), -2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "y8fs_read_blocks: the medium ends before the sectors asked for\n");
        EXPECT_EQ(o.medium.position, medium_bytes);

        ASSERT_EQ(y8fs_seek_sector(o.medium, 10), 0);
        const Bytes three(3 * 512, 0xC3);
        EXPECT_EQ(y8fs_write_blocks(o.medium, three), 0);
        EXPECT_EQ(o.medium.position, 13u * 512);
        EXPECT_EQ(y8fs_skip_sectors(o.medium, 5), 18 * 512);
        ASSERT_EQ(y8fs_seek_sector(o.medium, 10), 0);
        Bytes back(3 * 512);
        EXPECT_EQ(y8fs_read_blocks(o.medium, back), 0);
        EXPECT_EQ(back, three);
        EXPECT_EQ(y8fs_tell_sector(o.medium), 13);
    }
    close_all(both);
}

// Bytes of sectors [first, first + count) of the memory device.
Bytes sectors_of(const MemoryDevice& device, std::uint64_t first, std::uint64_t count) {
    const Bytes all = memory_device_bytes(device);
    return Bytes(all.begin() + static_cast<std::ptrdiff_t>(first * 512),
                 all.begin() + static_cast<std::ptrdiff_t>((first + count) * 512));
}

TEST_F(MediumSeam, TheMemoryDeviceRecordsWritesAndSyncsInOrder) {
    auto both = open_all();
    const y8fs_medium& file = both[0].medium;
    y8fs_medium& fd = both[2].medium;
    memory_device_reset(memory);
    ASSERT_TRUE(y8fs_medium_write(fd, 1024, Bytes(1024, 1)));
    ASSERT_TRUE(y8fs_medium_write(file, 0, Bytes(512, 9)));  // another medium: not recorded
    ASSERT_EQ(y8fs_medium_sync(fd), 0);
    ASSERT_TRUE(y8fs_medium_write(fd, 0, Bytes(512, 2)));
    const WriteLog log = memory_device_log(memory);
    ASSERT_EQ(log.epochs.size(), 2u);
    EXPECT_EQ(log.barriers, 1u);
    EXPECT_EQ(log.synced, (std::vector<bool>{true, false}));
    ASSERT_EQ(log.epochs[0].size(), 1u);
    EXPECT_EQ(log.epochs[0][0].offset, 1024u);
    EXPECT_EQ(log.epochs[0][0].bytes, Bytes(1024, 1));
    ASSERT_EQ(log.epochs[1].size(), 1u);
    EXPECT_EQ(log.epochs[1][0].offset, 0u);
    EXPECT_EQ(log.epochs[1][0].bytes, Bytes(512, 2));
    close_all(both);
}

TEST_F(MediumSeam, TheMemoryDeviceFailsTheTransferItIsToldTo) {
    auto both = open_all();
    y8fs_medium& fd = both[2].medium;
    Bytes sector(512);

    memory_device_reset(memory);
    memory_device_fail_read(memory, 2);
    EXPECT_EQ(y8fs_medium_read(fd, 0, sector), 512);
    errno = 0;
    EXPECT_EQ(y8fs_medium_read(fd, 0, sector), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(y8fs_medium_read(fd, 0, sector), 512) << "only the one read fails";

    // A torn write: its first sector on the medium, the others not.
    memory_device_reset(memory);
    memory_device_tear_write(memory, 1, 1);
    errno = 0;
    EXPECT_FALSE(y8fs_medium_write(fd, 4 * 512, Bytes(3 * 512, 7)));
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(sectors_of(memory, 4, 1), Bytes(512, 7));
    EXPECT_EQ(sectors_of(memory, 5, 2), Bytes(2 * 512, 0));
    WriteLog log = memory_device_log(memory);
    ASSERT_EQ(log.epochs.size(), 1u);
    ASSERT_EQ(log.epochs[0].size(), 1u);
    EXPECT_EQ(log.epochs[0][0].bytes.size(), 512u) << "the log holds what reached the medium";

    memory_device_reset(memory);
    memory_device_fail_write(memory, 1);
    errno = 0;
    EXPECT_FALSE(y8fs_medium_write(fd, 8 * 512, Bytes(512, 7)));
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(sectors_of(memory, 8, 1), Bytes(512, 0));
    memory_device_fail_sync(memory, 1);
    EXPECT_EQ(y8fs_medium_sync(fd), -1);
    log = memory_device_log(memory);
    EXPECT_TRUE(log.epochs.size() == 1 && log.epochs[0].empty() && log.barriers == 0) << "nothing reached it";

    // The block routines on a failed transfer: their results and reports,
    // the position where it was.
    memory_device_reset(memory);
    ASSERT_EQ(y8fs_seek_sector(fd, 3), 0);
    memory_device_fail_read(memory, 1);
    EXPECT_EQ(y8fs_read_block(fd), -2);
    EXPECT_EQ(fd.position, 3u * 512);
    memory_device_fail_write(memory, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_write_block(fd), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "y8fs_blk: Input/output error\n");
    EXPECT_EQ(fd.position, 3u * 512);
    close_all(both);
}

}  // namespace
