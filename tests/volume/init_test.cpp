// Creating a volume, on memory devices: the refusals, the counters it
// computes and what it leaves alone; on real loop devices, the sizes that
// only a block device has.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "loop_device.h"
#include "process.h"
#include "volume_builder.h"
#include "y8fs.h"

using namespace y8test;
namespace f = y8fs;

namespace {

// 1440 KiB: 2880 sectors.
class VolumeInit : public ScratchImageTest {
protected:
    std::uint64_t image_size() const override { return 1440 * 1024; }
};

TEST_F(VolumeInit, RefusesAFirstSectorWithAnyNonZeroByte) {
    for (const std::size_t position : {std::size_t{0}, std::size_t{47}, std::size_t{300}, std::size_t{511}}) {
        SCOPED_TRACE(position);
        Sector s{};
        s[position] = 0x01;
        write_sector(device, 0, s);
        testing::internal::CaptureStderr();
        EXPECT_EQ(y8fs_init_medium(device.c_str(), y8fs_kind::image, 16, 0, 0), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "y8fs_init: 1st sector not zeroed! (" + device + ")\n");
        EXPECT_EQ(read_sector(device, 0), s);
    }
    // A volume is not blank either: initialising twice fails the second time.
    write_sector(device, 0, Sector{});
    ASSERT_EQ(y8fs_init_medium(device.c_str(), y8fs_kind::image, 16, 0, 0), 0);
    const Sector first = read_sector(device, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_init_medium(device.c_str(), y8fs_kind::image, 32, 1, 1), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_sector(device, 0), first);
}

struct Layout {
    const char* name;
    std::uint32_t max_objects;
    int sys16, sys32;
    std::uint8_t stored16, stored32;
    std::uint32_t first_data, first_avail;
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class VolumeInitLayout : public VolumeInit, public testing::WithParamInterface<Layout> {};

// The whole first sector as written, and a table area that was not blank
// before: creation writes sector 0 only, and the new volume opens empty.
TEST_P(VolumeInitLayout, WritesTheFirstSectorOnly) {
    const Layout& l = GetParam();
    Sector junk;
    junk.fill(0xEE);
    write_sector(device, l.first_data, junk);

    ASSERT_EQ(y8fs_init_medium(device.c_str(), y8fs_kind::image, l.max_objects, l.sys16, l.sys32), 0);

    SuperblockPlan sb;
    sb.max_objects = l.max_objects;
    sb.cur_objects = 0;
    sb.max_sectors = 2880;
    sb.first_avail = l.first_avail;
    sb.sys16 = l.stored16;
    sb.sys32 = l.stored32;
    sb.first_data_sector = l.first_data;
    EXPECT_EQ(read_sector(device, 0), make_sector0(sb, 0));  // bytes 0-7 and 46-511 zero
    EXPECT_EQ(read_sector(device, l.first_data), junk);

    y8fs_volume* v = y8fs_open_trusted(device.c_str(), y8fs_kind::image, 1);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(y8fs_table(*v).empty());
    EXPECT_EQ(y8fs_close(v), 0);
}

INSTANTIATE_TEST_SUITE_P(, VolumeInitLayout,
                         testing::Values(Layout{"Floppy128", 128, 0, 0, 0, 0, 1, 33},
                                         Layout{"OneSlot", 1, 0, 0, 0, 0, 1, 2},
                                         Layout{"FiveSlots", 5, 0, 0, 0, 0, 1, 3},
                                         Layout{"AreaSizesKeepTheirLowByte", 4, 300, 256, 44, 0, 45, 46},
                                         Layout{"BothAreas", 8, 3, 4, 3, 4, 8, 10}),
                         [](const auto& row) { return std::string(row.param.name); });

// The table must end within the medium; ending at its very last sector leaves
// no data room but is a volume. `device` is 2880 sectors long.
void expect_the_table_to_end_within(const std::string& device, y8fs_kind kind) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_init_medium(device.c_str(), kind, 4 * 2879 + 1, 0, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "y8fs_init: object table does not fit on " + device + " (FirstAvail 2881 > MaxSectors 2880)\n");
    EXPECT_EQ(read_sector(device, 0), Sector{});

    ASSERT_EQ(y8fs_init_medium(device.c_str(), kind, 4 * 2879, 0, 0), 0);
    EXPECT_EQ(f::get(read_counters(device), f::counter::FirstAvail), 2880u);
}

TEST_F(VolumeInit, RefusesATableBeyondTheMedium) { expect_the_table_to_end_within(device, y8fs_kind::image); }

TEST_F(VolumeInit, FailsWhileAnotherOpenHoldsTheMedium) {
    const int fd = ::open(device.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_init_medium(device.c_str(), y8fs_kind::image, 16, 0, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "y8fs_open: " + device + " is locked!\n" + held_by() + "y8fs_init: Could not open (" + device + ")\n");
    ::close(fd);
    EXPECT_EQ(read_sector(device, 0), Sector{});
}

// Sector numbers are 32-bit: a partition beyond 2 TiB is used up to the last
// sector they reach instead of wrapping to a small size. The memory file is
// sparse: only the sector written takes memory.
class HugeVolumeInit : public ScratchImageTest {
    std::uint64_t image_size() const override { return (2ull << 40) + (1ull << 30); }
};

TEST_F(HugeVolumeInit, MaxSectorsStopsAtTheLast32BitSector) {
    ASSERT_EQ(y8fs_init_medium(device.c_str(), y8fs_kind::image, 64, 0, 0), 0);
    EXPECT_EQ(f::get(read_counters(device), f::counter::MaxSectors), 0xFFFFFFFFu);
}

// A partition's size comes from its partition-list row, 1440 blocks of
// 1 KiB here; a floppy drive's, which has none, from the device itself.
class VolumeInitBlockDevice : public LoopDeviceTest {
protected:
    std::uint64_t image_size() const override { return 1440 * 1024; }
};

TEST_F(VolumeInitBlockDevice, RefusesATableBeyondThePartition) {
    expect_the_table_to_end_within(device, y8fs_kind::device);
}

// The device and its image are one medium: once the new volume is made
// through the device, the image is free again in the same process.
TEST_F(VolumeInitBlockDevice, LetsGoOfTheImageBehindTheDevice) {
    ASSERT_EQ(y8fs_init(device.c_str(), 64, 0, 0), 0);
    y8fs_volume* volume = y8fs_open_volume(loop.image.c_str(), y8fs_kind::image, 0);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(y8fs_close(volume), 0);
}

// /dev/fd0 has no partition-list row: the size comes from the device itself.
TEST_F(VolumeInitBlockDevice, FloppyDriveSizeComesFromTheDevice) {
    struct stat st {};
    ASSERT_EQ(::stat(device.c_str(), &st), 0);
    const FixedNodeLock turn;
    const ScopedNode fd0("/dev/fd0", 0600, st.st_rdev);
    if (!fd0.made) GTEST_SKIP() << "/dev/fd0 exists already";
    ASSERT_EQ(y8fs_init("/dev/fd0", 128, 0, 0), 0);
    EXPECT_EQ(f::get(read_counters(device), f::counter::MaxSectors), 2880u);
}

}  // namespace
