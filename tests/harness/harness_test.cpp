// The harness's own tools: the write-interrupting and the write-recording
// preload libraries, and the scoped device node.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "crash_states.h"
#include "loop_device.h"
#include "memory_device.h"
#include "process.h"
#include "volume_builder.h"
#include "y8fs.h"

using namespace y8test;

namespace {

class WriteFault : public LoopDeviceTest {};

// dd writes ten sectors one by one: the fault lands exactly on the k-th.
TEST_F(WriteFault, InterruptsTheKthBlockDeviceWrite) {
    const std::string count = dir.path + "/count";
    const std::string source = dir.path + "/ones";
    write_bytes(device, 0, std::vector<std::uint8_t>(10 * 512, 0));
    std::ofstream(source) << std::string(5120, '\x01');
    const std::vector<std::string> dd = {"if=" + source, "of=" + device, "bs=512", "count=10", "status=none"};

    RunOptions counted;
    add_write_fault(counted, 0, FaultMode::kill, count);
    EXPECT_EQ(run("/bin/dd", dd, counted).status, 0);
    EXPECT_EQ(read_write_count(count), 10);

    write_bytes(device, 0, std::vector<std::uint8_t>(10 * 512, 0));
    RunOptions killed;
    add_write_fault(killed, 4, FaultMode::kill, count);
    const RunResult k = run("/bin/dd", dd, killed);
    EXPECT_TRUE(k.signaled);
    EXPECT_EQ(read_sector(device, 2)[0], 1);  // the first three writes are on the medium
    EXPECT_EQ(read_sector(device, 3)[0], 0);  // the fourth never happened

    RunOptions failed;
    add_write_fault(failed, 1, FaultMode::fail, count);
    const RunResult f = run("/bin/dd", dd, failed);
    EXPECT_NE(f.status, 0);
    EXPECT_NE(f.err.find("Input/output error"), std::string::npos) << f.err;
}

// With an image file as the medium, the same count and the same cut; a
// write to a file that is not the medium passes uncounted.
TEST(WriteFaultOnAnImage, InterruptsTheKthWriteToTheImageOnly) {
    TempDir dir;
    const std::string image = dir.path + "/volume.img";
    const std::string other = dir.path + "/other.img";
    const std::string count = dir.path + "/count";
    const std::string source = dir.path + "/ones";
    write_file(image, std::string(10 * 512, '\0'));
    write_file(other, std::string(10 * 512, '\0'));
    write_file(source, std::string(5120, '\x01'));
    const std::vector<std::string> dd = {"if=" + source, "of=" + image,  "bs=512",
                                         "count=10",     "conv=notrunc", "status=none"};

    RunOptions counted;
    add_write_fault(counted, 0, FaultMode::kill, count, image);
    EXPECT_EQ(run("/bin/dd", dd, counted).status, 0);
    EXPECT_EQ(read_write_count(count), 10);
    RunOptions elsewhere;
    add_write_fault(elsewhere, 1, FaultMode::kill, count, other);
    EXPECT_EQ(run("/bin/dd", dd, elsewhere).status, 0);
    EXPECT_EQ(read_write_count(count), 0);
    RunOptions devices_only;
    add_write_fault(devices_only, 1, FaultMode::kill, count);
    EXPECT_EQ(run("/bin/dd", dd, devices_only).status, 0);
    EXPECT_EQ(read_write_count(count), 0);

    write_file(image, std::string(10 * 512, '\0'));
    RunOptions killed;
    add_write_fault(killed, 4, FaultMode::kill, count, image);
    EXPECT_TRUE(run("/bin/dd", dd, killed).signaled);
    EXPECT_EQ(read_sector(image, 2)[0], 1);  // the first three writes are on the medium
    EXPECT_EQ(read_sector(image, 3)[0], 0);  // the fourth never happened

    RunOptions failed;
    add_write_fault(failed, 1, FaultMode::fail, count, image);
    const RunResult f = run("/bin/dd", dd, failed);
    EXPECT_NE(f.status, 0);
    EXPECT_NE(f.err.find("Input/output error"), std::string::npos) << f.err;
}

// A test's device node is gone once its scope is left, also by a helper
// that throws; a file that was there before is never removed.
TEST(ScopedNode, RemovesItsNodeOnEveryPathAndNothingElse) {
    TempDir dir;
    const std::string node = dir.path + "/node";
    const dev_t loop0 = makedev(7, 0);
    try {
        const ScopedNode guard(node, 0640, loop0);
        if (!guard.made) GTEST_SKIP() << "no right to make device nodes here";
        struct stat st {};
        ASSERT_EQ(::stat(node.c_str(), &st), 0);
        EXPECT_TRUE(S_ISBLK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0640u);  // not cut by the umask
        throw std::runtime_error("a helper failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_NE(::access(node.c_str(), F_OK), 0) << "node left behind";

    std::ofstream(node) << "kept";
    {
        const ScopedNode taken(node, 0600, loop0);
        EXPECT_FALSE(taken.made);
    }
    EXPECT_EQ(::access(node.c_str(), F_OK), 0) << "a file the test did not make was removed";
}

// The recorder follows the medium through every descriptor that refers to
// it (a shell's redirection is a dup), logs each write at its offset and
// each sync and close as a barrier, and leaves other files out.
TEST(WriteRecord, LogsTheWritesAndBarriersOfTheMediumOnly) {
    TempDir dir;
    const std::string medium = dir.path + "/medium.img";
    const std::string other = dir.path + "/other";
    const std::string log = dir.path + "/log";
    const std::string source = dir.path + "/ones";
    write_file(medium, std::string(8 * 512, '\0'));
    write_file(source, std::string(1024, '\x01'));

    RunOptions options;
    add_write_record(options, medium, log);
    const std::string on_medium = "dd if=" + source + " of=/dev/fd/3 bs=512 seek=2 conv=notrunc,fsync status=none 3<>" +
                                  medium;
    const std::string elsewhere = "dd if=" + source + " of=" + other + " status=none";
    const std::string at_start = "printf x 3<>" + medium + " >&3";
    const RunResult r = run_shell(on_medium + " && " + elsewhere + " && " + at_start, options);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto recorded = read_write_log(log);
    ASSERT_TRUE(recorded.has_value());
    const std::vector<LoggedWrite> writes = writes_of(*recorded);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].first_sector, 2u);
    EXPECT_EQ(writes[1].first_sector, 3u);
    EXPECT_EQ(writes[0].epoch, writes[1].epoch);
    EXPECT_EQ(writes[2].first_sector, 0u);  // printf writes at the start of the file
    EXPECT_EQ(recorded->epochs[writes[2].epoch][writes[2].index].bytes, std::vector<std::uint8_t>{'x'});
    EXPECT_GT(writes[2].epoch, writes[1].epoch);  // dd's fsync lies between
    EXPECT_FALSE(recorded->truncated);

    RunOptions truncating;
    add_write_record(truncating, medium, log);
    ASSERT_EQ(run_shell(": > " + medium, truncating).status, 0);
    EXPECT_TRUE(read_write_log(log)->truncated);
}

}  // namespace

namespace {

// The library opens a memory device through its options: made, locked, written and read back.
class MemoryMedium : public MemoryDeviceTest {};

TEST_F(MemoryMedium, OpensWithItsLock) {
    ASSERT_EQ(y8fs_init_volume(device.c_str(), memory_options(*medium, 0), 16, 0, 0), 0);
    y8fs_volume* volume = y8fs_open(device.c_str(), memory_options(*medium, 0));
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(y8fs::get(volume->counters, y8fs::counter::MaxObjects), 16U);
    // A second writer, and a reader, are kept out by the lock, as for any image file.
    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_open(device.c_str(), memory_options(*medium, 0)), nullptr);
    EXPECT_EQ(y8fs_open(device.c_str(), memory_options(*medium, 1)), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "y8fs_open: " + device + " is locked!\ny8fs_open: Could not open (" + device + ") for reading/writing\n" +
                  "y8fs_open: " + device + " is locked!\ny8fs_open: Could not open (" + device + ") for reading\n");
    EXPECT_EQ(y8fs_close(volume), 0);
    // Readers share it once the writer has let go.
    y8fs_handle reader(y8fs_open(device.c_str(), memory_options(*medium, 1)));
    y8fs_handle second(y8fs_open(device.c_str(), memory_options(*medium, 1)));
    EXPECT_NE(reader, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(y8fs::get(read_counters(*medium), y8fs::counter::MaxObjects), 16U);
}

}  // namespace
