// Volumes inside whole-disk images: tables made by sfdisk (MBR with a
// logical partition, GPT), read by the library and named by --partition and
// --offset; the refusals, each leaving the image as it was; volbuild into a
// partition, writing nothing outside it; the list after a wrong signature.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "loop_device.h"
#include "mounts.h"
#include "partitions.h"
#include "process.h"
#include "terminal.h"
#include "unique_fd.h"

using namespace y8test;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// Two primaries, an extended partition with two logical ones: 1, 2, 3, 5, 6.
constexpr char mbr_script[] =
    "label: dos\n"
    "start=2048, size=20M, type=83\n"
    "start=43008, size=16M, type=da\n"
    "start=75776, type=5\n"
    "start=77824, size=8M, type=83\n"
    "start=96256, size=4M, type=83\n";
constexpr char gpt_script[] =
    "label: gpt\n"
    "start=2048, size=20M\n"
    "start=43008, size=16M\n";
constexpr char linux_guid[] = "0fc63daf-8483-4772-8e79-3d69d8477de4";

class DiskImage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        const std::string missing = tools_missing({"sfdisk"});
        if (!missing.empty()) GTEST_SKIP() << missing;
        disk = dir.path + "/disk.img";
        inputs = dir.path + "/in";
        ASSERT_EQ(::mkdir(inputs.c_str(), 0755), 0);
        write_file(inputs + "/hello.txt", "hello\n");
        write_file(inputs + "/clip.bin", sample_bytes(300000, 1));
    }

    // `disk` made `size` bytes long with the table of `script`.
    void make_disk(const char* script, std::uint64_t size = 64 * MiB) {
        write_file(dir.path + "/table", script);
        const RunResult r = run_shell("truncate -s " + std::to_string(size) + " '" + disk + "' && '" +
                                      find_tool("sfdisk") + "' -q '" + disk + "' <'" + dir.path + "/table'");
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Bytes [from, from + count) of `disk`, each its own pattern.
    void fill(std::uint64_t from, std::uint64_t count, int seed) {
        const std::string bytes = sample_bytes(static_cast<std::size_t>(count), seed);
        const y8fs::unique_fd fd(::open(disk.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::pwrite(fd.fd, bytes.data(), bytes.size(), static_cast<off_t>(from)),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Byte `at` of `disk` made another: a byte of a pattern may be the one there.
    void invert(std::uint64_t at) {
        const y8fs::unique_fd fd(::open(disk.c_str(), O_RDWR | O_CLOEXEC));
        std::uint8_t byte = 0;
        ASSERT_EQ(::pread(fd.fd, &byte, 1, static_cast<off_t>(at)), 1);
        byte = static_cast<std::uint8_t>(~byte);
        ASSERT_EQ(::pwrite(fd.fd, &byte, 1, static_cast<off_t>(at)), 1);
    }

    TempDir dir;
    std::string disk;
    std::string inputs;
    const RunOptions reproducible{.env = {{"SOURCE_DATE_EPOCH", "1700000000"}, {"TZ", "UTC"}}};
};

// The bytes of the image at `path`, in one read: the tests below read
// whole images after every step, also in the sanitizers' build.
std::vector<std::uint8_t> image_bytes(const std::string& path) {
    const y8fs::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd.fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) return {};
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& bytes, std::uint64_t from, std::uint64_t count) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(from),
            bytes.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

y8fs_partition_table table_of(const std::string& path) {
    const y8fs::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return y8fs_read_partitions(fd.fd);
}

struct Listed {
    std::uint32_t number;
    std::uint64_t start_sector, sectors;
    std::string type;
    bool extended;
};

void expect_partitions(const y8fs_partition_table& table, const std::vector<Listed>& want) {
    ASSERT_EQ(table.partitions.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const y8fs_partition& p = table.partitions[i];
        SCOPED_TRACE("partition " + std::to_string(want[i].number));
        EXPECT_EQ(p.number, want[i].number);
        EXPECT_EQ(p.start, want[i].start_sector * 512);
        EXPECT_EQ(p.size, want[i].sectors * 512);
        EXPECT_EQ(p.type, want[i].type);
        EXPECT_EQ(p.extended, want[i].extended);
        EXPECT_FALSE(p.past_end);
    }
}

TEST_F(DiskImage, ListsMbrWithLogicalPartitionsAndGptAsTheTableToolsNumberThem) {
    make_disk(mbr_script);
    y8fs_partition_table table = table_of(disk);
    EXPECT_EQ(table.found, y8fs_table_found::table);
    EXPECT_EQ(table.kind, "dos");
    EXPECT_EQ(table.medium_size, 64 * MiB);
    expect_partitions(table, {{1, 2048, 40960, "0x83", false},
                              {2, 43008, 32768, "0xda", false},
                              {3, 75776, 55296, "0x5", true},
                              {5, 77824, 16384, "0x83", false},
                              {6, 96256, 8192, "0x83", false}});

    make_disk(gpt_script);
    table = table_of(disk);
    EXPECT_EQ(table.found, y8fs_table_found::table);
    EXPECT_EQ(table.kind, "gpt");
    expect_partitions(table, {{1, 2048, 40960, linux_guid, false}, {2, 43008, 32768, linux_guid, false}});

    // The window of a partition and of an offset.
    y8fs_window window;
    ASSERT_EQ(y8fs_partition_window(disk.c_str(), 2, window), 0);
    EXPECT_EQ(window.offset, 43008u * 512);
    EXPECT_EQ(window.length, 16 * MiB);
    ASSERT_EQ(y8fs_offset_window(disk.c_str(), MiB, 4 * MiB, window), 0);
    EXPECT_EQ(window.offset, MiB);
    EXPECT_EQ(window.length, 4 * MiB);
    ASSERT_EQ(y8fs_offset_window(disk.c_str(), MiB, 0, window), 0);
    EXPECT_EQ(y8fs_window_length(window, 64 * MiB), 63 * MiB);
}

// A table the library cannot use, or a window the image does not hold:
// one message naming the image and what was found, and the image as it was.
struct BadRow {
    const char* what;
    const char* script;                 // the table; nullptr: none
    std::uint64_t size;                 // the image's size after the table is made
    std::vector<std::string> options;   // after -i <disk>
    std::string err;                    // with DISK for the image's path
    std::vector<std::uint64_t> damage;  // bytes inverted after the table is made
};

class BadWindow : public DiskImage, public ::testing::WithParamInterface<BadRow> {};

std::string with_disk(std::string text, const std::string& disk) {
    for (std::size_t at; (at = text.find("DISK")) != std::string::npos;) text.replace(at, 4, disk);
    return text;
}

TEST_P(BadWindow, RefusedWithItsMessageAndTheImageUnchanged) {
    const BadRow& row = GetParam();
    if (row.script != nullptr) {
        make_disk(row.script);
    } else {
        write_file(disk, "");
    }
    ASSERT_EQ(::truncate(disk.c_str(), static_cast<off_t>(row.size)), 0);
    for (const std::uint64_t at : row.damage) invert(at);
    const std::vector<std::uint8_t> before = image_bytes(disk);
    std::vector<std::string> args = {"-i", disk};
    args.insert(args.end(), row.options.begin(), row.options.end());
    const std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
        {"volshow", {}},
        {"volcheck", {}},
        {"volcheck", {"--repair", "-y"}},
        {"volstore", {"-f", inputs + "/hello.txt"}},
        {"volprep", {"-y", "16"}},
        {"volerase", {"-y", "-m", "hello.txt"}},
        {"volget", {"-m", "hello.txt", "-o", dir.path + "/got"}},
        {"volcompact", {"-y"}},
        {"volresize", {"--max"}},
        {"volmount", {dir.path}},
    };
    for (const auto& [program, rest] : programs) {
        SCOPED_TRACE(program);
        std::vector<std::string> line = args;
        line.insert(line.end(), rest.begin(), rest.end());
        const RunResult r = run(program, line);
        EXPECT_EQ(r.err, with_disk(row.err, disk));
        EXPECT_EQ(r.status, program == "volcheck" ? 8 : 1);
        EXPECT_EQ(r.out, "");
    }
    const RunResult built = run("volbuild", {"-q", "-o", disk, row.options[0], row.options[1], inputs});
    EXPECT_EQ(built.err, with_disk(row.err, disk) + "volbuild: nothing written\n");
    EXPECT_EQ(built.status, 1);
    EXPECT_EQ(image_bytes(disk), before);
}

// The primary GPT header's CRC and the backup header's, each one byte off.
constexpr std::uint64_t primary_gpt_crc = 512 + 16;
constexpr std::uint64_t backup_gpt_crc = 64 * MiB - 512 + 16;

INSTANTIATE_TEST_SUITE_P(
    Rows, BadWindow,
    ::testing::Values(
        BadRow{"no_table",
               nullptr,
               4 * MiB,
               {"--partition", "1"},
               "y8fs_open: DISK holds no partition table (for a volume at an offset, give --offset)\n"},
        BadRow{"damaged_gpt",
               gpt_script,
               64 * MiB,
               {"--partition", "1"},
               "y8fs_open: the partition table of DISK is damaged: a protective MBR, but no valid GPT header "
               "(primary or backup)\n",
               {primary_gpt_crc, backup_gpt_crc}},
        BadRow{"gpt_of_a_larger_disk",
               gpt_script,
               32 * MiB,
               {"--partition", "1"},
               "y8fs_open: the partition table of DISK is damaged: a protective MBR, but no valid GPT header "
               "(primary or backup)\n"},
        BadRow{"no_such_partition",
               mbr_script,
               64 * MiB,
               {"--partition", "4"},
               "y8fs_open: DISK has no partition 4 (its dos table holds 1, 2, 3, 5, 6)\n"},
        BadRow{"extended",
               mbr_script,
               64 * MiB,
               {"--partition", "3"},
               "y8fs_open: partition 3 of DISK is an extended partition, which holds the logical ones (5 on), "
               "not a volume\n"},
        BadRow{"past_the_end",
               mbr_script,
               30 * MiB,
               {"--partition", "2"},
               "y8fs_open: partition 2 of DISK runs past the end of the image (bytes 22020096 to 38797312 of "
               "31457280)\n"},
        BadRow{"offset_not_whole_sectors",
               mbr_script,
               64 * MiB,
               {"--offset", "1000"},
               "y8fs_open: --offset 1000 for DISK: the offset and the length must be multiples of 512\n"},
        BadRow{"length_not_whole_sectors",
               mbr_script,
               64 * MiB,
               {"--offset", "1M,1000"},
               "y8fs_open: --offset 1048576,1000 for DISK: the offset and the length must be multiples of "
               "512\n"},
        BadRow{"offset_past_the_end",
               mbr_script,
               64 * MiB,
               {"--offset", "64M"},
               "y8fs_open: --offset 67108864 runs past the end of DISK (67108864 bytes)\n"},
        BadRow{"window_past_the_end",
               mbr_script,
               64 * MiB,
               {"--offset", "60M,8M"},
               "y8fs_open: --offset 62914560,8388608 runs past the end of DISK (67108864 bytes)\n"}),
    [](const ::testing::TestParamInfo<BadRow>& row) { return std::string(row.param.what); });

TEST_F(DiskImage, WindowOptionsThatAreNoneAreRefusedByTheirOwnLine) {
    make_disk(mbr_script);
    const std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string whole = dir.path + "/whole.img";
    ASSERT_EQ(run("volbuild", {"-q", "-o", whole, inputs}).status, 0);
    const struct {
        std::vector<std::string> args;
        std::string err;
        int status;
    } rows[] = {
        {{"volshow", "-i", disk, "--partition", "0"},
         "volshow: --partition takes a partition number from 1 (not <0>)\n",
         1},
        {{"volget", "-i", disk, "-m", "x", "--partition=2x"},
         "volget: --partition takes a partition number from 1 (not <2x>)\n",
         1},
        {{"volcheck", "-i", disk, "--offset", "1M,"},
         "volcheck: --offset takes <bytes>[,<length>], each bytes or a number and K, M or G (not <1M,>)\n",
         16},
        {{"volerase", "-i", disk, "-m", "x", "--partition"}, "volerase: --partition needs a value\n", 1},
        {{"volshow", "-i", disk, "--partition", "1", "--offset", "1M"},
         "volshow: give either --partition or --offset, not both\n",
         1},
        {{"volshow", "-p", "/dev/null", "--partition", "1"},
         "volshow: --partition and --offset are for an image file (-i), not a partition\n",
         1},
        {{"volshow", "-i", whole, "--partition", "1"},
         "y8fs_open: " + whole + " is itself a Y8_FS volume: name it without --partition\n",
         1},
        // Looked at without waiting for a writer that never comes.
        {{"volshow", "-i", fifo, "--partition", "1"}, "y8fs_open: Not a regular file (" + fifo + ")\n", 1},
        {{"volbuild", "-o", dir.path + "/new.img", "--partition", "1", inputs},
         "volbuild: <" + dir.path +
             "/new.img> is no existing disk image: --partition and --offset write into one "
             "made before (truncate -s, sfdisk)\nvolbuild: nothing written\n",
         1},
    };
    const std::vector<std::uint8_t> before = image_bytes(disk);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args[0] + " " + row.args.back());
        const RunResult r = run(row.args[0], {row.args.begin() + 1, row.args.end()});
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.status, row.status);
    }
    EXPECT_EQ(image_bytes(disk), before);
}

// volbuild into partition 2 gives the bytes volbuild gives for an image of
// the partition's size, there, and changes no byte outside the partition.
TEST_F(DiskImage, VolbuildIntoAPartitionWritesThereOnly) {
    for (const char* script : {mbr_script, gpt_script}) {
        SCOPED_TRACE(script);
        make_disk(script);
        fill(43008 * 512 - MiB, 2 * MiB, 2);  // around the partition's start, and inside it
        fill(75776 * 512 - MiB, 2 * MiB, 3);  // around its end
        const std::vector<std::uint8_t> before = image_bytes(disk);

        RunResult r = run("volbuild", {"-o", disk, "--partition", "2", inputs}, reproducible);
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.out, disk + ": 2 objects in 508 slots, 715 of 32768 sectors in use\n");
        const std::string alone = dir.path + "/alone.img";
        r = run("volbuild", {"-q", "--force", "-o", alone, "--size", "16M", inputs}, reproducible);
        ASSERT_EQ(r.status, 0) << r.err;

        const std::vector<std::uint8_t> after = image_bytes(disk);
        ASSERT_EQ(after.size(), before.size());
        constexpr std::uint64_t start = 43008 * 512, length = 16 * MiB;
        EXPECT_TRUE(slice(after, 0, start) == slice(before, 0, start));
        EXPECT_TRUE(slice(after, start + length, after.size() - start - length) ==
                    slice(before, start + length, after.size() - start - length));
        EXPECT_TRUE(slice(after, start, length) == image_bytes(alone));
    }
}

// A layout without a table: the window by its offset and length.
TEST_F(DiskImage, VolbuildAtAnOffsetWritesThereOnly) {
    write_file(disk, sample_bytes(16 * MiB, 6));
    const std::vector<std::uint8_t> before = image_bytes(disk);
    RunResult r = run("volbuild", {"-q", "-o", disk, "--offset", "1M,4M", inputs}, reproducible);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string alone = dir.path + "/alone.img";
    r = run("volbuild", {"-q", "-o", alone, "--size", "4M", inputs}, reproducible);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::uint8_t> after = image_bytes(disk);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(slice(after, 0, MiB) == slice(before, 0, MiB));
    EXPECT_TRUE(slice(after, 5 * MiB, 11 * MiB) == slice(before, 5 * MiB, 11 * MiB));
    EXPECT_TRUE(slice(after, MiB, 4 * MiB) == image_bytes(alone));
}

TEST_F(DiskImage, VolbuildWithASmallerSizeLeavesTheRestOfThePartition) {
    make_disk(mbr_script);
    fill(43008 * 512, 16 * MiB, 4);
    const std::vector<std::uint8_t> before = image_bytes(disk);
    const RunResult r = run("volbuild", {"-q", "-o", disk, "--partition", "2", "--size", "4M", inputs});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::uint8_t> after = image_bytes(disk);
    constexpr std::uint64_t volume_end = 43008 * 512 + 4 * MiB;
    EXPECT_TRUE(slice(after, 0, 43008 * 512) == slice(before, 0, 43008 * 512));
    EXPECT_TRUE(slice(after, volume_end, after.size() - volume_end) ==
                slice(before, volume_end, after.size() - volume_end));
}

TEST_F(DiskImage, VolbuildRefusesAPartitionTooSmallBeforeAnyWrite) {
    make_disk(mbr_script);
    write_file(inputs + "/big.bin", sample_bytes(5 * MiB, 5));
    const std::vector<std::uint8_t> before = image_bytes(disk);
    RunResult r = run("volbuild", {"-o", disk, "--partition", "6", inputs});
    EXPECT_EQ(r.err, "volbuild: the table and the objects need 5608960 bytes, partition 6 of <" + disk +
                         "> holds 4194304\nvolbuild: nothing written\n");
    EXPECT_EQ(r.status, 1);
    r = run("volbuild", {"-o", disk, "--partition", "5", "--size", "9M", inputs});
    EXPECT_EQ(r.err, "volbuild: --size 9437184 is larger than partition 5 of <" + disk +
                         "> (8388608 bytes)\nvolbuild: nothing written\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(image_bytes(disk), before);
}

// Two partitions of one image are two volumes: a writer of one goes on
// while another program holds the other; a holder of the same partition,
// or of the whole image, refuses it.
TEST_F(DiskImage, VolbuildLocksItsPartitionOnly) {
    make_disk(mbr_script);
    const y8fs::unique_fd held(::open(disk.c_str(), O_RDWR | O_CLOEXEC));
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 2048 * 512;
    range.l_len = 20 * MiB;
    ASSERT_EQ(::fcntl(held.fd, F_OFD_SETLK, &range), 0);
    const std::vector<std::uint8_t> before = image_bytes(disk);
    RunResult r = run("volbuild", {"-o", disk, "--partition", "1", inputs});
    EXPECT_EQ(r.err, "volbuild: partition 1 of <" + disk + "> is locked by another program: nothing written\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(image_bytes(disk), before);
    r = run("volbuild", {"-q", "-o", disk, "--partition", "2", inputs});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    const std::vector<std::uint8_t> built = image_bytes(disk);
    ASSERT_EQ(::flock(held.fd, LOCK_EX | LOCK_NB), 0);
    r = run("volbuild", {"-o", disk, "--partition", "2", inputs});
    EXPECT_EQ(r.err, "volbuild: <" + disk + "> is locked by another program: nothing written\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(image_bytes(disk), built);
}

// An image with a table where a volume was wanted: after the wrong
// signature, its partitions, those with a volume marked, and how to name one.
TEST_F(DiskImage, WrongSignatureOnAWholeDiskListsItsPartitions) {
    make_disk(mbr_script);
    ASSERT_EQ(run("volbuild", {"-q", "-o", disk, "--partition", "5", inputs}).status, 0);
    const std::string list =
        "y8fs_open: " + disk +
        " is a whole disk with a dos partition table:\n"
        "  partition 1: start 1048576, 20971520 bytes, type 0x83\n"
        "  partition 2: start 22020096, 16777216 bytes, type 0xda\n"
        "  partition 3: start 38797312, 28311552 bytes, type 0x5 (extended)\n"
        "  partition 5: start 39845888, 8388608 bytes, type 0x83: a Y8_FS volume\n"
        "  partition 6: start 49283072, 4194304 bytes, type 0x83\n"
        "y8fs_open: the partitions marked hold a Y8_FS volume; name one with --partition N after -i " +
        disk + "\n";
    const std::string wrong = "y8fs_open: Signature wrong on " + disk + " (begins with 00 00 00 00)\n";
    RunResult r = run("volshow", {"-i", disk});
    EXPECT_EQ(r.err, wrong + "volshow: error opening y8fs image <" + disk + ">\n" + list);
    EXPECT_EQ(r.status, 1);
    r = run("volstore", {"-i", disk, "-f", inputs + "/hello.txt"});
    EXPECT_EQ(r.err, wrong + "volstore: error opening y8fs image <" + disk + ">\n" + list);

    // No table: the message stands alone, as before.
    write_file(disk, std::string(4 * MiB, '\0'));
    r = run("volshow", {"-i", disk});
    EXPECT_EQ(r.err, wrong + "volshow: error opening y8fs image <" + disk + ">\n");
}

// As root: the kernel's partitions of the image (losetup -P) begin and end
// where the library finds them.
TEST_F(DiskImage, PartitionsAreWhereTheKernelFindsThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (losetup -P)";
    const std::string why = loop_devices_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    for (const char* script : {mbr_script, gpt_script}) {
        make_disk(script);
        const RunResult attached = run_shell("'" + find_tool("losetup") + "' -P -f --show '" + disk + "'");
        ASSERT_EQ(attached.status, 0) << attached.err;
        const std::string device = attached.out.substr(0, attached.out.find('\n'));
        const std::string name = device.substr(device.rfind('/') + 1);
        if (::access(("/sys/block/" + name + "/" + name + "p1").c_str(), F_OK) != 0) {
            (void)run_shell("'" + find_tool("losetup") + "' -d " + device);
            GTEST_SKIP() << "the kernel made no partitions of " << device << " (no partition scan here)";
        }
        for (const y8fs_partition& p : table_of(disk).partitions) {
            SCOPED_TRACE(device + " partition " + std::to_string(p.number));
            const std::string sys = "/sys/block/" + name + "/" + name + "p" + std::to_string(p.number) + "/";
            std::ifstream start_file(sys + "start"), size_file(sys + "size");
            std::uint64_t start = 0, size = 0;
            start_file >> start;
            size_file >> size;
            EXPECT_EQ(start * 512, p.start);
            // The kernel gives an extended partition one or two sectors only.
            if (!p.extended) {
                EXPECT_EQ(size * 512, p.size);
            }
        }
        (void)run_shell("'" + find_tool("losetup") + "' -d " + device);
    }
}

// Disks of 6 MiB with a logical partition 5 and a GPT partition 2, each
// the 2 MiB from byte 3 MiB on.
constexpr char small_mbr_script[] =
    "label: dos\n"
    "start=2048, size=1M, type=83\n"
    "start=4096, type=5\n"
    "start=6144, size=2M, type=da\n";
constexpr char small_gpt_script[] =
    "label: gpt\n"
    "start=2048, size=1M\n"
    "start=6144, size=2M\n";
constexpr std::uint64_t small_disk = 6 * MiB, small_start = 3 * MiB, small_length = 2 * MiB;

// Whether bytes [from, from + count) of `a` are those of `b` from `at`.
bool same_run(const std::vector<std::uint8_t>& a, std::uint64_t from, const std::vector<std::uint8_t>& b,
              std::uint64_t at, std::uint64_t count) {
    return from + count <= a.size() && at + count <= b.size() &&
           (count == 0 || std::memcmp(a.data() + from, b.data() + at, static_cast<std::size_t>(count)) == 0);
}

// One way to the volume: the image "vol.img" in a directory of its own (so
// that every message names it alike), the options after "-i vol.img" that
// name the volume in it, and where the volume lies in the image.
struct Road {
    std::string what;
    std::string dir;
    std::vector<std::string> window;  // none: the image is the volume
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

// `text` without the window options of `road` that the messages repeat.
std::string without(std::string text, const Road& road) {
    if (road.window.empty()) return text;
    const std::string named = " " + road.window[0] + " " + road.window[1];
    for (std::size_t at; (at = text.find(named)) != std::string::npos;) text.erase(at, named.size());
    return text;
}

// The command line of `program` with "-i vol.img" and the road's window
// options in place of the "IMG" word of `args`.
std::vector<std::string> on_road(const std::vector<std::string>& args, const Road& road) {
    std::vector<std::string> line;
    for (const std::string& word : args) {
        if (word != "IMG") {
            line.push_back(word);
            continue;
        }
        line.insert(line.end(), {"-i", "vol.img"});
        line.insert(line.end(), road.window.begin(), road.window.end());
    }
    return line;
}

// A disk with the partition `number` at [start, start + length) of its
// table, and three roads to a volume there: by number, by offset, and an
// image file of the partition's bytes alone. The partition's bytes and
// those before it are patterns (its first sector blank, as volprep wants).
class ThreeRoads : public DiskImage {
protected:
    void make_roads(const std::string& base, const char* script, std::uint32_t number, std::uint64_t start,
                    std::uint64_t length) {
        make_disk(script, small_disk);
        fill(start - MiB / 4, MiB / 4, 7);  // after the logical partition's table sector
        fill(start + 512, length - 512, 8);
        const std::vector<std::uint8_t> bytes = image_bytes(disk);
        roads = {
            {"partition", base + "/p", {"--partition", std::to_string(number)}, start, length},
            {"offset", base + "/o", {"--offset", std::to_string(start) + "," + std::to_string(length)}, start, length},
            {"alone", base + "/a", {}, 0, length}};
        for (const Road& road : roads) {
            ASSERT_EQ(::mkdir(road.dir.c_str(), 0755), 0);
            write_file(road.dir + "/vol.img", road.window.empty() ? slice(bytes, start, length) : bytes);
        }
        outside = slice(bytes, 0, start);
        const std::vector<std::uint8_t> after = slice(bytes, start + length, bytes.size() - start - length);
        outside.insert(outside.end(), after.begin(), after.end());
    }

    // Runs `args` on every road: the same output, status and volume bytes
    // as on the image of the partition alone, and no byte outside the
    // partition changed.
    void expect_same(const std::vector<std::string>& args, int status, const std::string& input = "") {
        SCOPED_TRACE(args[0] + " " + args.back());
        RunResult alone;
        std::vector<std::uint8_t> alone_bytes;
        for (auto road = roads.rbegin(); road != roads.rend(); ++road) {
            SCOPED_TRACE(road->what);
            RunOptions options = reproducible;
            options.cwd = road->dir;
            options.input = input;
            const std::vector<std::string> line = on_road(args, *road);
            const RunResult r = run(line[0], {line.begin() + 1, line.end()}, options);
            if (road->window.empty()) {
                alone = r;
                EXPECT_EQ(r.status, status) << r.err;
                if (same_bytes) alone_bytes = image_bytes(road->dir + "/vol.img");
                continue;
            }
            // The commands the messages name carry the window the volume was named by.
            EXPECT_TRUE(without(r.out, *road) == alone.out) << r.out.substr(0, 2000);
            EXPECT_EQ(without(r.err, *road), alone.err);
            EXPECT_EQ(r.status, alone.status);
            expect_volume_as_alone(*road, alone_bytes);
        }
    }

    // The volume's bytes on `road` are `alone` (unless empty), and the bytes
    // outside it as they were made.
    void expect_volume_as_alone(const Road& road, const std::vector<std::uint8_t>& alone) {
        const std::vector<std::uint8_t> bytes = image_bytes(road.dir + "/vol.img");
        ASSERT_EQ(bytes.size(), outside.size() + road.length);
        if (!alone.empty()) {
            EXPECT_TRUE(alone.size() == road.length && same_run(bytes, road.start, alone, 0, road.length))
                << "the volume differs";
        }
        const std::uint64_t end = road.start + road.length;
        EXPECT_TRUE(same_run(bytes, 0, outside, 0, road.start) &&
                    same_run(bytes, end, outside, road.start, bytes.size() - end))
            << "bytes outside the volume changed";
    }

    // Writes `value` over the 32-bit counter at byte `at` of every road's volume.
    void set_counter(std::size_t at, std::uint32_t value) {
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                       static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
        for (const Road& road : roads) {
            const y8fs::unique_fd fd(::open((road.dir + "/vol.img").c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_EQ(::pwrite(fd.fd, bytes, 4, static_cast<off_t>(road.start + at)), 4);
        }
    }

    std::vector<Road> roads;
    bool same_bytes = true;             // expect_same: the volumes' bytes too, not only those outside them
    std::vector<std::uint8_t> outside;  // the image's bytes outside the partition, as made
};

// Every program on a logical MBR partition and on a GPT partition, by
// number and by offset, as on an image file of the partition's bytes.
TEST_F(ThreeRoads, EveryProgramOnAPartitionAsOnAnImageOfIt) {
    const std::string in = inputs;
    ASSERT_EQ(
        run("objwrap", {"-f", in + "/hello.txt", "-t", "DATA", "-n", "hello.txt", "-o", in + "/hello.y8"}, reproducible)
            .status,
        0);
    ASSERT_EQ(run("objwrap", {"-f", in + "/clip.bin", "-t", "DATA", "-n", "clip", "-o", in + "/clip.y8"}, reproducible)
                  .status,
              0);
    const struct {
        const char* script;
        std::uint32_t number;
        std::uint64_t start, length;
    } disks[] = {{small_mbr_script, 5, small_start, small_length}, {small_gpt_script, 2, small_start, small_length}};
    for (const auto& d : disks) {
        SCOPED_TRACE(d.script);
        const std::string base = dir.path + "/" + std::to_string(d.number);
        ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
        disk = base + "/disk.img";
        make_roads(base, d.script, d.number, d.start, d.length);
        expect_same({"volshow", "IMG"}, 1);  // no volume yet
        expect_same({"volprep", "IMG", "16"}, 0, "yes\n");
        expect_same({"volprep", "-y", "IMG", "16"}, 1);  // not blank now
        expect_same({"volstore", "IMG", "-f", in + "/hello.y8"}, 0);
        expect_same({"volstore", "IMG", "-f", "-"}, 0, read_text(in + "/clip.y8"));
        expect_same({"volstore", "IMG", "-f", in + "/hello.y8"}, 1);  // the name is taken
        expect_same({"volerase", "IMG", "-m", "hello.txt"}, 0, "yes\n");
        expect_same({"volstore", "IMG", "-f", in + "/clip.y8", "-n", "second"}, 0);
        expect_same({"volshow", "IMG"}, 0);
        expect_same({"volshow", "--json", "IMG"}, 0);
        expect_same({"volget", "IMG", "-m", "clip", "-o", "-"}, 0);
        expect_same({"volget", "IMG", "-m", "clip", "--object", "-o", "-"}, 0);
        expect_same({"volcheck", "-v", "IMG"}, 0);
        expect_same({"volcheck", "--json", "--read-data", "IMG"}, 0);
        expect_same({"volcompact", "-n", "IMG"}, 0);
        expect_same({"volcompact", "IMG"}, 0, "yes\n");
        expect_same({"volresize", "IMG", "--size", "1M"}, 0);
        expect_same({"volresize", "IMG", "--size", "64M"}, 1);  // larger than the partition
        expect_same({"volshow", "IMG"}, 0);
        expect_same({"volresize", "IMG", "--max"}, 0);
        // Eight sectors lost at the append point: a counter that the
        // medium proves wrong, which --repair mends without -y.
        set_counter(24 + 12, 600 + 8);
        expect_same({"volcheck", "IMG"}, 4);
        expect_same({"volstore", "IMG", "-f", in + "/hello.y8"}, 1);  // refused, naming the volcheck line
        expect_same({"volcheck", "--repair", "IMG"}, 1);
        expect_same({"volcheck", "IMG"}, 0);
        // MaxSectors beyond the medium: the readers warn, the writers refuse.
        set_counter(24 + 8, static_cast<std::uint32_t>(d.length / 512 + 1));
        expect_same({"volshow", "IMG"}, 0);
        expect_same({"volget", "IMG", "-m", "second", "-o", "-"}, 0);
        expect_same({"volerase", "-y", "IMG", "-m", "second"}, 1);
        expect_same({"volresize", "IMG", "--max"}, 1);
        expect_same({"volcheck", "--repair", "IMG"}, 1);
    }
}

// What a program shows of a mount of the volume on each road: the files
// and their bytes.
std::string listing_of(const std::string& mountpoint) {
    std::string listing;
    for (const std::string& name : entries_of(mountpoint)) {
        const std::vector<std::uint8_t> bytes = read_file(mountpoint + "/" + name);
        listing += name + " " + std::to_string(bytes.size()) + " " +
                   std::to_string(std::hash<std::string>{}(std::string(bytes.begin(), bytes.end()))) + "\n";
    }
    return listing;
}

// volmount of a partition by number and by offset, read-only and for
// writing, shows and stores what it does on an image of the partition.
TEST_F(ThreeRoads, VolmountOfAPartitionAsOfAnImageOfIt) {
    if (const std::string why = fuse_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string in = inputs;
    ASSERT_EQ(run("objwrap", {"-f", in + "/clip.bin", "-t", "DATA", "-n", "clip", "-o", in + "/clip.y8"}).status, 0);
    make_roads(dir.path, small_gpt_script, 2, small_start, small_length);
    expect_same({"volprep", "-y", "IMG", "16"}, 0);
    expect_same({"volstore", "IMG", "-f", in + "/clip.y8"}, 0);
    const std::string expected = "clip 300000 " +
                                 std::to_string(std::hash<std::string>{}(read_text(in + "/clip.bin"))) + "\n";
    const std::string added = sample_bytes(70000, 9);
    for (const bool rw : {false, true}) {
        SCOPED_TRACE(rw ? "rw" : "ro");
        for (const Road& road : roads) {
            SCOPED_TRACE(road.what);
            RunOptions options;
            options.cwd = road.dir;
            const std::string mountpoint = road.dir + "/mnt";
            (void)::mkdir(mountpoint.c_str(), 0755);
            std::vector<std::string> args = on_road({"volmount", "IMG", "mnt"}, road);
            if (rw) args.insert(args.end(), {"-o", "rw"});
            RunResult r = run("volmount", {args.begin() + 1, args.end()}, options);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(listing_of(mountpoint), expected);
            if (rw) {
                write_file(mountpoint + "/added", added);
                EXPECT_EQ(::rename((mountpoint + "/clip").c_str(), (mountpoint + "/moved").c_str()), 0);
            }
            r = run("volmount", {"-u", mountpoint});
            EXPECT_EQ(r.status, 0) << r.err;
            // A new entry holds the time of its store: only the bytes
            // outside the volume are compared after a write.
            if (!road.window.empty()) {
                expect_volume_as_alone(road,
                                       rw ? std::vector<std::uint8_t>{} : image_bytes(roads.back().dir + "/vol.img"));
            }
        }
    }
    same_bytes = false;
    expect_same({"volshow", "IMG"}, 0);  // the times are not shown
    expect_same({"volcheck", "IMG"}, 0);
    expect_same({"volget", "IMG", "-m", "added", "-o", "-"}, 0);
}

// Where the volume's messages name a command to run, it names the volume's
// part of the image, not the whole disk.
TEST_F(DiskImage, TheCommandsNamedInMessagesNameThePartition) {
    make_disk(mbr_script);
    ASSERT_EQ(run("volbuild", {"-q", "-o", disk, "--partition", "2", inputs}).status, 0);
    const y8fs_window window{43008 * 512, 16 * MiB};
    const std::uint8_t beyond[4] = {0x01, 0x80, 0, 0};  // MaxSectors 32769: one beyond the partition
    {
        const y8fs::unique_fd fd(::open(disk.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::pwrite(fd.fd, beyond, 4, static_cast<off_t>(window.offset + 24 + 8)), 4);
    }
    const std::string problem = "volume: MaxSectors 32769 exceeds the medium's 32768 sectors";
    RunResult r = run("volshow", {"-i", disk, "--partition", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "volshow: warning: damaged volume <" + disk + ">: " + problem + "; run \"volcheck -i " + disk +
                         " --partition 2\"\n");
    r = run("volstore", {"-i", disk, "--offset", "22020096,16M", "-f", inputs + "/hello.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "volstore: not writing to damaged volume <" + disk + ">: " + problem + "; run \"volcheck -i " +
                         disk + " --offset 22020096,16777216 --repair\"\n");
}

// A window smaller than the volume needs: volprep refuses before any
// write; a volume whose MaxSectors lies beyond the window is read with a
// warning and never written.
TEST_F(DiskImage, AWindowSmallerThanTheVolumeChangesNothing) {
    make_disk(mbr_script);
    ASSERT_EQ(run("volbuild", {"-q", "-o", disk, "--partition", "1", inputs}).status, 0);
    const std::vector<std::uint8_t> before = image_bytes(disk);
    RunResult r = run("volprep", {"-y", "-i", disk, "--offset", "30M,4K", "64"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error!!\n");
    EXPECT_EQ(r.err, "y8fs_init: object table does not fit on " + disk + " (FirstAvail 17 > MaxSectors 8)\n");

    const std::string problem = "volume: MaxSectors 40960 exceeds the medium's 8192 sectors";
    const std::string repair = "; run \"volcheck -i " + disk + " --offset 1048576,4194304";
    r = run("volshow", {"-i", disk, "--offset", "1M,4M"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "volshow: warning: damaged volume <" + disk + ">: " + problem + repair + "\"\n");
    r = run("volcheck", {"-i", disk, "--offset", "1M,4M"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, problem + "\n" + disk + ": 2 objects, 2 live, 0 deleted, 587 sectors used, 1 problems\n");
    for (const char* writer : {"volstore", "volerase", "volcompact", "volresize"}) {
        SCOPED_TRACE(writer);
        std::vector<std::string> args = {"-i", disk, "--offset", "1M,4M"};
        if (std::string(writer) == "volstore") args.insert(args.end(), {"-f", inputs + "/hello.txt"});
        if (std::string(writer) == "volerase") args.insert(args.end(), {"-y", "-m", "hello.txt"});
        if (std::string(writer) == "volcompact") args.push_back("-y");
        if (std::string(writer) == "volresize") args.push_back("--max");
        r = run(writer, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string(writer) + ": not writing to damaged volume <" + disk + ">: " + problem + repair +
                             " --repair\"\n");
    }
    EXPECT_EQ(image_bytes(disk), before);
}

// Writers on two partitions of one image at once both succeed; a second
// writer of one partition, by number or by offset, or a program of the
// whole image, is refused while the first holds it.
TEST_F(DiskImage, WritersOnTwoPartitionsRunSideBySide) {
    make_disk(mbr_script);
    ASSERT_EQ(run("volbuild", {"-q", "-o", disk, "--partition", "1", inputs}).status, 0);
    ASSERT_EQ(run("volbuild", {"-q", "-o", disk, "--partition", "5", inputs}).status, 0);
    const std::string object = dir.path + "/clip.y8";
    ASSERT_EQ(run("objwrap", {"-f", inputs + "/clip.bin", "-t", "DATA", "-o", object}).status, 0);
    TerminalRun erase("volerase", {"-i", disk, "--partition", "1", "-m", "hello.txt"});
    ASSERT_TRUE(erase.wait_for("(yes/no):")) << erase.shown();

    RunResult r = run("volstore", {"-q", "-i", disk, "--partition", "5", "-f", object, "-n", "more"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const std::string locked = "y8fs_open: " + disk + " is locked!\n";
    for (const std::vector<std::string>& window :
         {std::vector<std::string>{"--partition", "1"}, {"--offset", "1M,20M"}, {"--offset", "2M,1M"}, {}}) {
        SCOPED_TRACE(window.empty() ? "whole image" : window[1]);
        std::vector<std::string> args = {"-q", "-i", disk, "-f", object, "-n", "more"};
        args.insert(args.end(), window.begin(), window.end());
        r = run("volstore", args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with(locked)) << r.err;
    }
    erase.type("yes\n");
    EXPECT_EQ(erase.wait_exit(), 0) << erase.shown();
    EXPECT_EQ(run("volcheck", {"-q", "-i", disk, "--partition", "1"}).status, 0);
    EXPECT_EQ(run("volcheck", {"-q", "-i", disk, "--partition", "5"}).status, 0);
    r = run("volget", {"-i", disk, "--partition", "5", "-m", "more", "-o", "-"});
    EXPECT_TRUE(r.out == read_text(inputs + "/clip.bin"));
}

// A loop device attached by the test, detached when it leaves its scope.
struct Attached {
    std::string device;
    Attached() = default;
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;
    ~Attached() {
        if (!device.empty()) (void)run_shell("'" + find_tool("losetup") + "' -d " + device);
    }
};

// `text` with each of `paths` written as "VOL" and a partition's heading as an image's.
std::string as_one(std::string text, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        for (std::size_t at; (at = text.find(path)) != std::string::npos;) text.replace(at, path.size(), "VOL");
    }
    for (std::size_t at; (at = text.find("Partition <VOL>")) != std::string::npos;) text.replace(at, 9, "Image");
    return text;
}

// As root: a partition of the image by number gives the output and the
// bytes that the partition's block device gives: the kernel's partition
// node where losetup -P makes one, else a loop device over the partition's
// bytes alone.
TEST_F(DiskImage, AsOnThePartitionsBlockDevice) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (losetup)";
    if (const std::string why = loop_devices_unavailable(); !why.empty()) GTEST_SKIP() << why;
    make_disk(small_mbr_script, small_disk);
    ASSERT_EQ(run("volbuild", {"-q", "-o", disk, "--partition", "5", inputs}, reproducible).status, 0);
    const std::string object = dir.path + "/clip.y8";
    ASSERT_EQ(run("objwrap", {"-f", inputs + "/clip.bin", "-t", "DATA", "-n", "extra", "-o", object}).status, 0);
    const std::string copy = dir.path + "/copy.img";
    write_file(copy, image_bytes(disk));
    const std::string losetup = "'" + find_tool("losetup") + "'";
    Attached whole, part;
    RunResult r = run_shell(losetup + " -P -f --show '" + copy + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    whole.device = r.out.substr(0, r.out.find('\n'));
    std::string node = whole.device + "p5";
    if (::access(node.c_str(), F_OK) != 0) {
        // No partition scan here: the same bytes through a loop device of their own.
        r = run_shell(losetup + " -o " + std::to_string(small_start) + " --sizelimit " + std::to_string(small_length) +
                      " -f --show '" + copy + "'");
        ASSERT_EQ(r.status, 0) << r.err;
        part.device = r.out.substr(0, r.out.find('\n'));
        node = part.device;
    }
    const std::vector<std::vector<std::string>> steps = {{"volstore", "-f", object},
                                                         {"volshow"},
                                                         {"volcheck", "-v"},
                                                         {"volget", "-m", "extra", "-o", "-"},
                                                         {"volerase", "-y", "-m", "hello.txt"},
                                                         {"volcompact", "-y"},
                                                         {"volshow"}};
    for (const std::vector<std::string>& step : steps) {
        SCOPED_TRACE(step[0] + " " + step.back());
        std::vector<std::string> on_node = {"-p", node}, on_window = {"-i", disk, "--partition", "5"};
        on_node.insert(on_node.end(), step.begin() + 1, step.end());
        on_window.insert(on_window.end(), step.begin() + 1, step.end());
        const RunResult by_node = run(step[0], on_node);
        const RunResult by_window = run(step[0], on_window);
        EXPECT_EQ(by_node.status, 0) << by_node.err;
        EXPECT_EQ(by_window.status, 0) << by_window.err;
        EXPECT_TRUE(as_one(by_node.out, {node}) == as_one(by_window.out, {disk})) << by_window.out.substr(0, 2000);
        EXPECT_EQ(as_one(by_node.err, {node}), as_one(by_window.err, {disk}));
    }
    EXPECT_TRUE(image_bytes(copy) == image_bytes(disk));
}

}  // namespace
