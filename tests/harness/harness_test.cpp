// The harness's own tools: the write-interrupting preload library.
#include <gtest/gtest.h>

#include <fstream>

#include "loop_device.h"
#include "process.h"
#include "volume_builder.h"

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

}  // namespace
