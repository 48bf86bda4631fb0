// A volume in a window of an image file (a partition inside a disk image),
// through the library's one open: made, stored into, erased from and
// repaired with nothing outside the window touched, and locked per window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files.h"
#include "loop_device.h"
#include "process.h"
#include "volume_builder.h"
#include "y8fs.h"

using namespace y8test;
namespace f = y8fs;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t mib = 1024 * 1024;
constexpr std::uint8_t outside = 0xA5;
// Two windows with bytes of other partitions between, before and after them.
constexpr y8fs_window first_window{1 * mib, 2 * mib};
constexpr y8fs_window second_window{4 * mib, 2 * mib};
constexpr std::uint64_t disk_bytes = 8 * mib;

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        Bytes whole(disk_bytes, outside);
        for (const y8fs_window& w : {first_window, second_window}) {
            std::fill_n(whole.begin() + static_cast<std::ptrdiff_t>(w.offset), w.length, std::uint8_t{0});
        }
        write_file(disk, whole);
        pristine = whole;
    }

    y8fs_open_options in(const y8fs_window& window, std::uint8_t readonly) const {
        y8fs_open_options options = y8fs_options(y8fs_kind::image, readonly, y8fs_table_read::whole,
                                                 y8fs_trust::checked);
        options.window = window;
        return options;
    }

    // The disk's bytes outside `window` are those it was made with.
    void expect_untouched_outside(const y8fs_window& window) const {
        const Bytes now = read_file(disk);
        ASSERT_EQ(now.size(), pristine.size()) << "the image was grown or truncated";
        const auto begin = static_cast<std::ptrdiff_t>(window.offset);
        const auto end = static_cast<std::ptrdiff_t>(window.offset + window.length);
        EXPECT_TRUE(std::equal(now.begin(), now.begin() + begin, pristine.begin()));
        EXPECT_TRUE(std::equal(now.begin() + end, now.end(), pristine.begin() + end));
    }

    TempDir dir;
    std::string disk = dir.path + "/disk.img";
    Bytes pristine;
};

TEST_F(Window, AVolumeInAWindowIsMadeFilledAndRepairedWithinIt) {
    ASSERT_EQ(y8fs_init_volume(disk.c_str(), in(first_window, 0), 16, 0, 0), 0);
    expect_untouched_outside(first_window);

    const std::string data = sample_bytes(3000, 4);
    const std::string data_path = dir.path + "/data";
    write_file(data_path, data);
    {
        y8fs_writable opened = y8fs_open_for_writing(disk.c_str(), in(first_window, 0), y8fs_write_rule::sound);
        ASSERT_EQ(opened.refused, y8fs_refusal::none);
        y8fs_volume* volume = opened.volume.get();
        EXPECT_EQ(f::get(volume->counters, f::counter::MaxSectors), first_window.length / f::sector_size)
            << "the volume is the window's size";
        EXPECT_EQ(y8fs_medium_sectors(volume->medium), static_cast<std::int64_t>(first_window.length / f::sector_size));
        for (const char* name : {"one", "two"}) {
            const int in_fd = ::open(data_path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(in_fd, 0);
            y8fs_store_job job;
            job.in = in_fd;
            job.positioned = true;
            job.bytes = data.size();
            job.record = make_record({.name = name, .sectors = 6});
            job.slot = y8fs_findspace(volume, 6, &job.start);
            ASSERT_GE(job.slot, 0);
            EXPECT_EQ(y8fs_store(volume, job), y8fs_store_outcome::done);
            ::close(in_fd);
        }
        ASSERT_EQ(volerase(volume, "one"), 0);
        Bytes back(data.size());
        ASSERT_EQ(y8fs_read_content(volume, y8fs_table(*volume)[1], 0, back), 0);
        EXPECT_EQ(std::string(back.begin(), back.end()), data);
    }
    expect_untouched_outside(first_window);

    // The window's bytes are the volume, as an image file of their own holds it.
    const Bytes now = read_file(disk);
    const std::string alone = dir.path + "/alone.img";
    write_file(alone, Bytes(now.begin() + static_cast<std::ptrdiff_t>(first_window.offset),
                            now.begin() + static_cast<std::ptrdiff_t>(first_window.offset + first_window.length)));
    const VolumeState state = read_state(alone);
    ASSERT_EQ(state.table.size(), 2u);
    EXPECT_EQ(f::get(state.table[0], f::rec::flags) & 1, 1);

    // A counter the medium proves wrong, repaired within the window.
    y8fs_counters damaged = state.counters;
    f::put(damaged, f::counter::FirstAvail, f::get(damaged, f::counter::FirstAvail) + 9);
    Sector s0 = read_sector(alone, 0);
    std::copy(damaged.begin(), damaged.end(), s0.begin() + f::counters_offset);
    write_bytes(disk, first_window.offset, Bytes(s0.begin(), s0.end()));
    {
        std::vector<y8fs_problem> problems;
        y8fs_open_options options = in(first_window, 0);
        options.problems = &problems;
        y8fs_handle volume(y8fs_open(disk.c_str(), options));
        ASSERT_NE(volume, nullptr);
        ASSERT_EQ(y8fs_check_volume(*volume, problems), 0);
        ASSERT_FALSE(problems.empty());
        std::vector<y8fs_repair> made;
        EXPECT_EQ(y8fs_repair_volume(volume.get(), false, made), y8fs_repair_result::done);
        EXPECT_EQ(f::get(volume->counters, f::counter::FirstAvail), f::get(state.counters, f::counter::FirstAvail));
    }
    expect_untouched_outside(first_window);
}

TEST_F(Window, TwoWindowsAreHeldSideBySideOneWindowOnce) {
    ASSERT_EQ(y8fs_init_volume(disk.c_str(), in(first_window, 0), 16, 0, 0), 0);
    ASSERT_EQ(y8fs_init_volume(disk.c_str(), in(second_window, 0), 16, 0, 0), 0);
    const std::string locked = "y8fs_open: " + disk + " is locked!\n" + held_by();
    {
        y8fs_handle first(y8fs_open(disk.c_str(), in(first_window, 0)));
        y8fs_handle second(y8fs_open(disk.c_str(), in(second_window, 0)));
        EXPECT_NE(first, nullptr);
        EXPECT_NE(second, nullptr);

        testing::internal::CaptureStderr();
        EXPECT_EQ(y8fs_open(disk.c_str(), in(first_window, 1)), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  locked + "y8fs_open: Could not open (" + disk + ") for reading\n");
        // The whole image holds both windows.
        testing::internal::CaptureStderr();
        EXPECT_EQ(y8fs_open_volume(disk.c_str(), y8fs_kind::image, 1), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  locked + "y8fs_open: Could not open (" + disk + ") for reading\n");
    }
    {
        // Readers of one window share it.
        y8fs_handle reader(y8fs_open(disk.c_str(), in(first_window, 1)));
        y8fs_handle another(y8fs_open(disk.c_str(), in(first_window, 1)));
        EXPECT_NE(reader, nullptr);
        EXPECT_NE(another, nullptr);
    }
    {
        // A holder of the whole image keeps every window out, for writing
        // and, when it writes, for reading too.
        y8fs_medium_holder whole;
        ASSERT_TRUE(y8fs_medium_open(whole.medium, disk.c_str(), y8fs_kind::image, 1, nullptr));
        testing::internal::CaptureStderr();
        EXPECT_EQ(y8fs_open(disk.c_str(), in(second_window, 0)), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  locked + "y8fs_open: Could not open (" + disk + ") for reading/writing\n");
    }
    {
        y8fs_medium_holder whole;
        ASSERT_TRUE(y8fs_medium_open(whole.medium, disk.c_str(), y8fs_kind::image, 0, nullptr));
        testing::internal::CaptureStderr();
        EXPECT_EQ(y8fs_open(disk.c_str(), in(second_window, 1)), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  locked + "y8fs_open: Could not open (" + disk + ") for reading\n");
    }
    // Everything let go: the whole image is free for writing.
    y8fs_medium_holder whole;
    EXPECT_TRUE(y8fs_medium_open(whole.medium, disk.c_str(), y8fs_kind::image, 0, nullptr));
}

// A window that does not lie on the image, or not on a sector boundary, is
// refused before anything is read or locked.
TEST_F(Window, AWindowOffTheImageIsRefused) {
    struct Row {
        y8fs_window window;
        std::string message;
    };
    const Row rows[] = {
        {{1000, mib}, "y8fs_open: the offset 1000 in " + disk + " is not a multiple of 512\n"},
        {{7 * mib, 2 * mib},
         "y8fs_open: the window of 2097152 bytes at byte 7340032 lies beyond the end of " + disk +
             " (8388608 bytes)\n"},
        {{disk_bytes, 0},
         "y8fs_open: the window of 0 bytes at byte 8388608 lies beyond the end of " + disk + " (8388608 bytes)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        testing::internal::CaptureStderr();
        EXPECT_EQ(y8fs_open(disk.c_str(), in(row.window, 0)), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  row.message + "y8fs_open: Could not open (" + disk + ") for reading/writing\n");
        testing::internal::CaptureStderr();
        EXPECT_EQ(y8fs_init_volume(disk.c_str(), in(row.window, 0), 16, 0, 0), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.message + "y8fs_init: Could not open (" + disk + ")\n");
    }
    // A window to the image's end (length 0) is the rest of it.
    write_bytes(disk, 6 * mib, Bytes(f::sector_size, 0));
    ASSERT_EQ(y8fs_init_volume(disk.c_str(), in({6 * mib, 0}, 0), 16, 0, 0), 0);
    y8fs_handle volume(y8fs_open(disk.c_str(), in({6 * mib, 0}, 1)));
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(f::get(volume->counters, f::counter::MaxSectors), 2 * mib / f::sector_size);
    expect_untouched_outside({6 * mib, 2 * mib});
}

// A loop device over the image is the whole image: its writer keeps a
// window's holder out, and a window's writer its reader.
class WindowLoopDevice : public LoopDeviceTest {
protected:
    std::uint64_t image_size() const override { return disk_bytes; }
};

TEST_F(WindowLoopDevice, ALoopDeviceOverTheImageAndAWindowExcludeEachOther) {
    const std::string locked = "y8fs_open: " + loop.image + " is locked!\n" + held_by();
    {
        y8fs_medium_holder window;
        ASSERT_TRUE(y8fs_medium_open(window.medium, loop.image.c_str(), y8fs_kind::image, 0, &first_window));
        y8fs_medium_holder reader;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(y8fs_medium_open(reader.medium, device.c_str(), y8fs_kind::device, 1, nullptr));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "y8fs_open: " + device + " is locked!\n" + held_by());
    }
    {
        y8fs_medium_holder writer;
        ASSERT_TRUE(y8fs_medium_open(writer.medium, device.c_str(), y8fs_kind::device, 0, nullptr));
        y8fs_medium_holder window;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(y8fs_medium_open(window.medium, loop.image.c_str(), y8fs_kind::image, 1, &second_window));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), locked);
    }
    // Both let go: the window is free for writing.
    y8fs_medium_holder window;
    EXPECT_TRUE(y8fs_medium_open(window.medium, loop.image.c_str(), y8fs_kind::image, 0, &first_window));
}

}  // namespace
