// Opening, locking and sector transfers of the volume library, on memory
// devices; what only a block device has, on real loop devices.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "files.h"
#include "loop_device.h"
#include "memory_device.h"
#include "process.h"
#include "unique_fd.h"
#include "volume_builder.h"
#include "y8fs.h"
#include "y8fs_build.h"

using namespace y8test;
namespace f = y8fs;

namespace {

class VolumeAccess : public ScratchImageTest {};

TEST_F(VolumeAccess, OpensAndLoadsCountersAndTable) {
    SuperblockPlan sb;
    sb.max_objects = 8;
    sb.max_sectors = 2048;
    sb.sys16 = 3;
    sb.sys32 = 4;
    sb.first_data_sector = 8;
    sb.first_avail = 40;
    write_volume(device, sb, {{.name = "one", .sectors = 2, .start = 10}, {.name = "two", .start = 12}});

    y8fs_volume* v = y8fs_open_trusted(device.c_str(), y8fs_kind::image, 1);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(f::get(v->counters, f::counter::MaxObjects), 8u);
    EXPECT_EQ(f::get(v->counters, f::counter::CurObjects), 2u);
    EXPECT_EQ(f::get(v->counters, f::counter::FirstAvail), 40u);
    EXPECT_EQ(f::get(v->counters, f::counter::Sys16Sectr), 3u);
    EXPECT_EQ(f::get(v->counters, f::counter::Sys32Sectr), 4u);
    EXPECT_EQ(f::get(v->counters, f::counter::FirstDataSector), 8u);
    ASSERT_EQ(y8fs_table(*v).size(), 2u);
    EXPECT_EQ(y8fs_table(*v)[1], make_record({.name = "two", .start = 12}));
    EXPECT_EQ(y8fs_close(v), 0);
}

// The table is read one sector per four slots, from FirstDataSector on, and
// no further: placing the table at the very end of the device shows it.
TEST_F(VolumeAccess, ReadsOnlyTheTableSectorsInUse) {
    const std::uint32_t last = 2047;
    SuperblockPlan sb;
    sb.first_data_sector = last - 1;
    std::vector<EntryPlan> six;
    for (int i = 0; i < 6; ++i) six.push_back({.name = "e" + std::to_string(i), .start = 100u + i});
    write_volume(device, sb, six);

    // Five slots in use: both sectors are read, one record taken from the second.
    SuperblockPlan five = sb;
    five.cur_objects = 5;
    write_sector(device, 0, make_sector0(five, 5));
    y8fs_volume* v = y8fs_open_trusted(device.c_str(), y8fs_kind::image, 1);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(y8fs_table(*v).size(), 5u);
    EXPECT_EQ(y8fs_table(*v)[4], make_record(six[4]));
    ASSERT_EQ(y8fs_close(v), 0);

    // Nine slots in use would need a third sector, beyond the end of the device.
    SuperblockPlan nine = sb;
    nine.cur_objects = 9;
    write_sector(device, 0, make_sector0(nine, 9));
    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_open_trusted(device.c_str(), y8fs_kind::image, 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "y8fs_open: Colud not read sector #2048 (" + device + ")\n");

    // None in use: no table sector is read, wherever FirstDataSector points.
    SuperblockPlan empty;
    empty.first_data_sector = 4000000;
    write_volume(device, empty, {});
    v = y8fs_open_trusted(device.c_str(), y8fs_kind::image, 1);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(y8fs_table(*v).empty());
    EXPECT_EQ(y8fs_close(v), 0);
}

// The memory a damaged counter asks for is not there: the open fails with
// safalloc's line, the program goes on, and nothing of the open is held.
TEST_F(VolumeAccess, HugeCurObjectsFailsCleanly) {
    SuperblockPlan sb;
    sb.cur_objects = 0xFFFFFFFFu;
    write_volume(device, sb, {});
    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_open_trusted(device.c_str(), y8fs_kind::image, 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "safalloc: Cannot allocate memory\n");
    y8fs_medium medium;
    const bool opened = y8fs_medium_open(medium, device.c_str(), y8fs_kind::image, 0, nullptr);
    EXPECT_TRUE(opened) << "the failed open left its lock behind";
    if (opened) {
        EXPECT_EQ(y8fs_medium_close(medium), 0);
    }
}

// The library leaves the caller's signal dispositions as they are: a writer
// to a pipe that ignores SIGPIPE keeps it ignored through the image writer,
// its failures, and an open and close of a volume.
TEST_F(VolumeAccess, TheCallersSignalDispositionsStayAsTheyAre) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction callers {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &callers), 0);
    const auto dispositions = [] {
        std::vector<void (*)(int)> handlers;
        for (int s = 1; s < NSIG; ++s) {
            struct sigaction now {};
            handlers.push_back(::sigaction(s, nullptr, &now) == 0 ? now.sa_handler : nullptr);
        }
        return handlers;
    };
    const std::vector<void (*)(int)> before = dispositions();

    const f::unique_fd out(::memfd_create("image", 0));
    const f::unique_fd in(::memfd_create("input", 0));
    ASSERT_GE(out.fd, 0);
    ASSERT_GE(in.fd, 0);
    const std::vector<std::uint8_t> data(4 * f::sector_size, 0x5A);
    ASSERT_EQ(::pwrite(in.fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    y8fs_new_image made;
    EXPECT_EQ(y8fs_image_begin(made, out.fd, "new.img", 64 * f::sector_size), 0);
    EXPECT_EQ(y8fs_image_write(made, 0, data), 0);
    EXPECT_EQ(y8fs_image_write_table(made, 8, std::vector<mhead>(3)), 0);
    EXPECT_EQ(y8fs_image_copy(made, 16 * f::sector_size, in.fd, 0, data.size(), "input"), 0);
    EXPECT_EQ(y8fs_image_end(made), 0);
    // The failures: a file that cannot grow, an input that ends early.
    testing::internal::CaptureStderr();
    const f::unique_fd read_only(::open(device.c_str(), O_RDONLY));
    y8fs_new_image refused;
    EXPECT_NE(y8fs_image_begin(refused, read_only.fd, "refused.img", 8 * f::sector_size), 0);
    EXPECT_NE(y8fs_image_copy(made, 0, in.fd, data.size(), data.size(), "input"), 0);
    (void)testing::internal::GetCapturedStderr();

    write_volume(device, SuperblockPlan{}, {});
    y8fs_volume* v = y8fs_open_volume(device.c_str(), y8fs_kind::image, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(y8fs_close(v), 0);

    EXPECT_EQ(dispositions(), before);
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGPIPE, &callers, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN) << "the caller's ignored SIGPIPE was lost";
}

// The open of the later tools refuses a table that cannot be on the medium
// before asking memory for it, with a line naming the volume and the
// counter; the first open above trusts CurObjects as it stands.
TEST_F(VolumeAccess, OpenVolumeRefusesATableTheMediumCannotHold) {
    const std::uint64_t sectors = image_size() / f::sector_size;
    struct Row {
        SuperblockPlan sb;
        std::string err;  // after "y8fs_open: "
    };
    const std::vector<Row> rows = {
        {{.max_objects = 16, .cur_objects = 0xFFFFFFFFu},
         "CurObjects 4294967295 of " + device + " exceeds MaxObjects 16: the table is not read\n"},
        {{.max_objects = 16, .cur_objects = 17},
         "CurObjects 17 of " + device + " exceeds MaxObjects 16: the table is not read\n"},
        {{.max_objects = 0xFFFFFFFFu, .cur_objects = 0xFFFFFFFFu},
         "the records of CurObjects 4294967295 of " + device + " would end at sector 1073741825, beyond the medium's " +
             std::to_string(sectors) + " sectors: the table is not read\n"},
        {{.max_objects = 16, .cur_objects = 5, .first_data_sector = static_cast<std::uint32_t>(sectors - 1)},
         "the records of CurObjects 5 of " + device + " would end at sector " + std::to_string(sectors + 1) +
             ", beyond the medium's " + std::to_string(sectors) + " sectors: the table is not read\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.err);
        write_volume(device, row.sb, {});
        testing::internal::CaptureStderr();
        EXPECT_EQ(y8fs_open_volume(device.c_str(), y8fs_kind::image, 1), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "y8fs_open: " + row.err);
    }
    // The records end exactly at the medium's end: read.
    write_volume(device,
                 {.max_objects = 16, .cur_objects = 4, .first_data_sector = static_cast<std::uint32_t>(sectors - 1)},
                 {});
    y8fs_volume* v = y8fs_open_volume(device.c_str(), y8fs_kind::image, 1);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(y8fs_table(*v).size(), 4u);
    EXPECT_EQ(y8fs_close(v), 0);
}

struct Refusal {
    const char* name;
    std::array<std::uint8_t, 8> signature;
    std::array<std::uint8_t, 8> version;
    const char* message;  // %s is the device path
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class VolumeRefusal : public VolumeAccess, public testing::WithParamInterface<Refusal> {};

TEST_P(VolumeRefusal, PrintsItsLine) {
    SuperblockPlan sb;
    sb.signature = GetParam().signature;
    sb.version = GetParam().version;
    write_volume(device, sb, {});
    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_open_trusted(device.c_str(), y8fs_kind::image, 1), nullptr);
    char expected[512];
    std::snprintf(expected, sizeof expected, GetParam().message, device.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    // Nothing stays open or locked: an exclusive open succeeds at once.
    y8fs_medium_holder held;
    EXPECT_TRUE(y8fs_medium_open(held.medium, device.c_str(), y8fs_kind::image, 0, nullptr));
}

INSTANTIATE_TEST_SUITE_P(
    , VolumeRefusal,
    testing::Values(Refusal{"Blank", {}, {}, "y8fs_open: Signature wrong on %s (begins with 00 00 00 00)\n"},
                    Refusal{"SignatureWithoutZero",
                            {'+', 'Y', '8', '_', 'F', 'S', '+', '+'},
                            f::version,
                            "y8fs_open: Signature wrong on %s (begins with 2b 59 38 5f)\n"},
                    Refusal{"OtherVersion",
                            f::signature,
                            {'0', '0', '1', '.', '0', '0', '2', 0},
                            "y8fs_open: version wrong on %s (001.002)\n"},
                    Refusal{"EmptyVersion", f::signature, {}, "y8fs_open: version wrong on %s ()\n"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(VolumeAccess, SeekBeyondTheSignedRangeFails) {
    y8fs_medium_holder held;
    ASSERT_TRUE(y8fs_medium_open(held.medium, device.c_str(), y8fs_kind::image, 1, nullptr));
    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_seek_sector(held.medium, std::uint64_t{1} << 60), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "llseek: Invalid argument\n");
}

// A sparse medium of 5 GiB: sector numbers from 8388608 on lie beyond 4 GiB.
// Only the sectors written take memory.
class LargeVolume : public VolumeAccess {
    std::uint64_t image_size() const override { return 5ull << 30; }
};

TEST_F(LargeVolume, PositionsAreSixtyFourBit) {
    const std::uint64_t sector = 8388608 + 100;
    {
        y8fs_medium_holder held;
        ASSERT_TRUE(y8fs_medium_open(held.medium, device.c_str(), y8fs_kind::image, 0, nullptr));
        y8fs_medium& medium = held.medium;
        y8fs_buf.fill(0);
        y8fs_buf[0] = 0xC3;
        y8fs_buf[511] = 0x3C;
        ASSERT_EQ(y8fs_write_sector(medium, sector), 0);
        EXPECT_EQ(y8fs_tell_sector(medium), static_cast<std::int64_t>(sector + 1));
        EXPECT_EQ(y8fs_skip_sectors(medium, 1000), static_cast<std::int64_t>((sector + 1 + 1000) * 512));
        EXPECT_EQ(y8fs_tell_sector(medium), static_cast<std::int64_t>(sector + 1 + 1000));
        EXPECT_EQ(y8fs_sync(medium), 0);
    }
    const Sector back = read_sector(device, sector);
    EXPECT_EQ(back[0], 0xC3);
    EXPECT_EQ(back[511], 0x3C);
    EXPECT_EQ(read_sector(device, sector - 8388608)[0], 0);  // not wrapped to 32 bits

    // A table beyond 4 GiB is found there.
    SuperblockPlan sb;
    sb.first_data_sector = 8388608 + 7;
    sb.max_sectors = 10485760;
    write_volume(device, sb, {{.name = "far", .start = 8388700}});
    y8fs_volume* v = y8fs_open_trusted(device.c_str(), y8fs_kind::image, 1);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(y8fs_table(*v).size(), 1u);
    EXPECT_EQ(f::get(y8fs_table(*v)[0], f::rec::start), 8388700u);
    EXPECT_EQ(y8fs_close(v), 0);
}

// Readers share the medium, a writer has it alone, on a medium of either kind.
void expect_shared_for_reading_exclusive_for_writing(const std::string& device, y8fs_kind kind) {
    SuperblockPlan sb;
    write_volume(device, sb, {});
    y8fs_volume* reader = y8fs_open_trusted(device.c_str(), kind, 1);
    ASSERT_NE(reader, nullptr);
    y8fs_volume* second = y8fs_open_trusted(device.c_str(), kind, 1);
    ASSERT_NE(second, nullptr);

    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_open_trusted(device.c_str(), kind, 0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "y8fs_open: " + device + " is locked!\n" + held_by() +
                                                          "y8fs_open: Could not open (" + device +
                                                          ") for reading/writing\n");

    EXPECT_EQ(y8fs_close(reader), 0);
    EXPECT_EQ(y8fs_close(second), 0);
    y8fs_volume* writer = y8fs_open_trusted(device.c_str(), kind, 0);
    ASSERT_NE(writer, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_open_trusted(device.c_str(), kind, 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "y8fs_open: " + device + " is locked!\n" + held_by() +
                                                          "y8fs_open: Could not open (" + device + ") for reading\n");
    EXPECT_EQ(y8fs_close(writer), 0);
}

// The holder of a lock is the process whose descriptor holds it now, also
// when the process that took it has ended and left it to a child (as a
// daemon's parent does); its name, which any process sets, is escaped.
TEST(VolumeLockHolders, NamedAfterTheTakerHasEnded) {
    const TempDir dir;
    const std::string image = dir.path + "/v.img";
    write_file(image, std::string(64 * 512, '\0'));
    write_volume(image, SuperblockPlan{.max_objects = 4, .max_sectors = 64}, {});
    int told[2];
    int hold[2];
    ASSERT_EQ(::pipe(told), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t taker = ::fork();
    ASSERT_GE(taker, 0);
    if (taker == 0) {
        const int fd = ::open(image.c_str(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_SH) != 0) ::_exit(1);
        const pid_t holder = ::fork();
        if (holder == 0) {
            ::prctl(PR_SET_NAME, "held\x1b[2J", 0, 0, 0);
            ::close(hold[1]);
            const pid_t self = ::getpid();
            if (::write(told[1], &self, sizeof self) != sizeof self) ::_exit(1);
            char byte;
            (void)::read(hold[0], &byte, 1);  // until the test lets go
            ::_exit(0);
        }
        ::_exit(holder > 0 ? 0 : 1);
    }
    ::close(hold[0]);
    ::close(told[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(taker, &status, 0), taker);
    ASSERT_EQ(status, 0);
    pid_t holder = 0;
    ASSERT_EQ(::read(told[0], &holder, sizeof holder), static_cast<ssize_t>(sizeof holder));
    ::close(told[0]);

    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_open_trusted(image.c_str(), y8fs_kind::image, 0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "y8fs_open: " + image + " is locked!\n" + held_by("held\\x1b[2J", holder) +
                  "y8fs_open: Could not open (" + image + ") for reading/writing\n");
    ::close(hold[1]);
}

TEST_F(VolumeAccess, LocksSharedForReadingExclusiveForWriting) {
    expect_shared_for_reading_exclusive_for_writing(device, y8fs_kind::image);
}

// What only a block device has: its partition-list row, its fixed end, and
// its lock taken through the device node.
class VolumeAccessBlockDevice : public LoopDeviceTest {};

TEST_F(VolumeAccessBlockDevice, LocksSharedForReadingExclusiveForWriting) {
    expect_shared_for_reading_exclusive_for_writing(device, y8fs_kind::device);
}

// A table that cannot be on the device is refused before it is read; the
// image behind the device is free again after the refusal.
TEST_F(VolumeAccessBlockDevice, ARefusedTableLetsGoOfTheImage) {
    write_volume(device, {.max_objects = 4, .cur_objects = 5, .max_sectors = 2048}, {});
    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_open_volume(device.c_str(), y8fs_kind::device, 0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("y8fs_open: CurObjects 5 of " + device, 0), 0u);
    y8fs_medium_holder image;
    EXPECT_TRUE(y8fs_medium_open(image.medium, loop.image.c_str(), y8fs_kind::image, 0, nullptr));
}

TEST_F(VolumeAccessBlockDevice, PartitionSizeComesFromThePartitionList) {
    long size_kb = -1;
    y8fs_medium_holder held;
    ASSERT_TRUE(y8fs_medium_open(held.medium, device.c_str(), y8fs_kind::device, 1, nullptr, &size_kb));
    EXPECT_EQ(size_kb, 1024);
}

TEST_F(VolumeAccessBlockDevice, ShortTransfersAtTheEndOfTheDevice) {
    y8fs_medium_holder held;
    ASSERT_TRUE(y8fs_medium_open(held.medium, device.c_str(), y8fs_kind::device, 0, nullptr));
    y8fs_medium& fd = held.medium;
    y8fs_buf.fill(0x5A);
    EXPECT_EQ(y8fs_write_sector(fd, 2047), 0);  // the last sector
    EXPECT_EQ(y8fs_read_sector(fd, 2047), 0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_read_sector(fd, 2048), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_write_sector(fd, 2048), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("y8fs_blk: ", 0), 0u);
}

// A table of several read chunks (5000 sectors) in an image file, built in
// one write: every record lands in its slot. Moved so that it runs past the
// end of the image, the load names the first sector the image lacks.
TEST(VolumeLoad, LargeTableLoadsWholeOrNamesTheFirstMissingSector) {
    constexpr std::uint32_t count = 20000;
    constexpr std::uint64_t image_sectors = 16384;
    TempDir dir;
    const std::string image = dir.path + "/volume.img";
    std::vector<EntryPlan> entries;
    std::vector<std::uint8_t> table(count / f::slots_per_sector * f::sector_size, 0xA5);
    for (std::uint32_t i = 0; i < count; ++i) {
        entries.push_back({.name = "e" + std::to_string(i), .sectors = 1, .start = 6000 + i});
        const mhead r = make_record(entries.back());
        std::copy(r.begin(), r.end(), table.begin() + i * f::slot_size);
    }
    write_file(image, std::vector<std::uint8_t>(image_sectors * f::sector_size));
    SuperblockPlan sb{.max_objects = count, .max_sectors = image_sectors};
    write_sector(image, 0, make_sector0(sb, count));
    write_bytes(image, f::sector_size, table);

    y8fs_volume* v = y8fs_open_volume(image.c_str(), y8fs_kind::image, 1);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(y8fs_table(*v).size(), count);
    for (std::uint32_t i = 0; i < count; ++i) ASSERT_EQ(y8fs_table(*v)[i], make_record(entries[i])) << i;
    ASSERT_EQ(y8fs_close(v), 0);

    // From sector 13384 on, the 5000 sectors end past sector 16383, in the
    // second read of the table: the open that trusts CurObjects reads up to
    // there; the later tools' open refuses the table before reading it.
    sb.first_data_sector = static_cast<std::uint32_t>(image_sectors - 3000);
    write_sector(image, 0, make_sector0(sb, count));
    write_bytes(image, std::uint64_t{sb.first_data_sector} * f::sector_size,
                std::vector<std::uint8_t>(table.begin(), table.begin() + 3000 * f::sector_size));
    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_open_trusted(image.c_str(), y8fs_kind::image, 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "y8fs_open: Colud not read sector #16384 (" + image + ")\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_open_volume(image.c_str(), y8fs_kind::image, 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "y8fs_open: the records of CurObjects 20000 of " + image +
                  " would end at sector 18384, beyond the medium's 16384 sectors: the table is not read\n");
}

// Failures come back to the caller, after their lines; the program goes on.
TEST(Allocation, FailuresReturnNullAfterTheirLine) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(safalloc(0), nullptr);
    EXPECT_EQ(safrealloc(nullptr, 0), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "PEPPEREPPEEEEE!!! Zero-length alloc req.\nPEPPEREPPEEEEE!!! Zero-length alloc req.\n");
    // More than any machine has: the block that could not grow is kept.
    // (The lines kept, not standard error, where a sanitizer adds its own.)
    constexpr std::size_t too_much = std::numeric_limits<std::size_t>::max() / 2;
    auto* p = static_cast<char*>(safalloc(4));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "abc", 4);
    (void)y8fs_keep_messages(true);
    EXPECT_EQ(safalloc(too_much), nullptr);
    EXPECT_EQ(safrealloc(p, too_much), nullptr);
    (void)y8fs_keep_messages(false);
    EXPECT_EQ(y8fs_take_messages(), "safalloc: Cannot allocate memory\nsafrealloc: Cannot allocate memory\n");
    EXPECT_STREQ(p, "abc");
    std::free(p);
}

TEST(Allocation, ResizeKeepsTheContent) {
    auto* p = static_cast<char*>(safrealloc(nullptr, 4));
    std::memcpy(p, "abc", 4);
    p = static_cast<char*>(safrealloc(p, 4000));
    EXPECT_STREQ(p, "abc");
    std::free(p);
}

}  // namespace
