// bootflop's transfers on the fake devices: attempts counted, failures
// injected, keys fed. The system files are real host files.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "build.h"
#include "floppy_fake.h"
#include "floppy_image.h"
#include "loop_device.h"
#include "output.h"

using y8fake::machine;
using namespace bootflop;

namespace {

const std::string write_prompt =
    "\nError Writing Sector...\n  Please Insert A Writable Floppy and press enter.\n  Press ESC to cancel.\n";

// `text` as a regular expression that matches exactly it.
std::string Literal(std::string_view text) {
    std::string re;
    for (const char c : text) {
        if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) re += '\\';
        re += c;
    }
    return re;
}

// At the program's end, after the fake's report: every attempt as
// "linear sector/count".
void ReportAttempts() {
    std::string line = "--- tried:";
    for (const y8fake::Attempt& a : machine().attempts) {
        line += " " + std::to_string(a.linear()) + "/" + std::to_string(a.count);
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

TEST(WriteHalfTrack, SeriesOfSevenAttemptsThenThePrompt) {
    std::vector<std::uint8_t> buffer(buffer_size);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i / 512);
    const struct {
        int failures;
        std::vector<std::uint8_t> keys;
        std::size_t attempts;
        int prompts;
    } rows[] = {
        {0, {}, 1, 0},    {3, {}, 4, 0},  // fails three times, the fourth attempt succeeds: no prompt
        {6, {}, 7, 0},    {7, {'\r'}, 8, 1},
        {7, {'x'}, 8, 1}, {14, {0, 72}, 15, 2},  // an extended key reads as two keys, each answers a prompt
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.failures << " failures");
        y8fake::reset();
        machine().failures = row.failures;
        machine().keys.assign(row.keys.begin(), row.keys.end());
        // The transfer at sector 45: cylinder 1, head 0, sector 10.
        WritePosition position{.cylinder = 1, .head = 0, .sector = 10, .offset = 45 * 512, .counter = 46};
        WriteHalfTrack(buffer, position);

        ASSERT_EQ(machine().attempts.size(), row.attempts);
        for (const y8fake::Attempt& a : machine().attempts) {
            EXPECT_TRUE(a.write);
            EXPECT_EQ(a.count, 9);
            EXPECT_EQ(a.linear(), 45) << "every series writes the same nine sectors";
        }
        std::string prompts;
        for (int i = 0; i < row.prompts; ++i) prompts += write_prompt;
        EXPECT_EQ(machine().console, prompts);
        EXPECT_EQ(machine().keys_read, row.prompts);
        EXPECT_EQ(machine().failure_reports, row.prompts);
        EXPECT_EQ(+position.cylinder, 1);
        EXPECT_EQ(+position.head, 1);
        EXPECT_EQ(+position.sector, 1);
        EXPECT_EQ(position.offset, 54u * 512);
        EXPECT_EQ(position.counter, 55);
        for (int s = 45; s < 54; ++s) EXPECT_EQ(machine().disk[s * 512 + 100], s) << "sector " << s;
        EXPECT_EQ(machine().disk[54 * 512], 0);
    }
}

TEST(WriteHalfTrackDeathTest, EscAtThePromptEndsWithStatusOne) {
    y8fake::reset();
    machine().failures = 7;
    machine().keys = {27};
    const std::vector<std::uint8_t> buffer(buffer_size);
    WritePosition position;
    EXPECT_EXIT(WriteHalfTrack(buffer, position), testing::ExitedWithCode(1),
                "^" + Literal(write_prompt) + "\n--- errors\n--- keys read: 1\n--- attempts: 7\n$");
}

class BootflopDeathTest : public testing::Test {
protected:
    void SetUp() override {
        y8fake::reset();
        y8test::write_file(dir.path + "/BOOT.y8s", std::string(100, 'b'));
        y8test::write_file(dir.path + "/SYSTEM16.y8s", "1");
        y8test::write_file(dir.path + "/SYSTEM32.y8s", "2");
        arguments = {dir.path};
    }
    bool boot_disk_written() const { return ::access((dir.path + "/BOOTDISK.IMG").c_str(), F_OK) == 0; }

    y8test::TempDir dir;
    std::vector<std::string_view> arguments;
    const std::string until_geometry =
        "Preparing image\\.\\.\\.\n"
        "Boot\\.y8s        : 1 Sector\n"
        "System16\\.y8s    : 1 Sector\n"
        "System32\\.y8s    : 1 Sector\n";
};

// Sector 0 goes first and alone, then every transfer of the whole run is
// nine sectors, from sector 0 on; the seventh attempt may still succeed
// without a prompt. Keys queued before the start are discarded, so the
// prompt after a failed series reads the end of the input, ESC: status 1,
// and no BOOTDISK.IMG.
TEST_F(BootflopDeathTest, TransfersAndTheirSeries) {
    const std::string tried_first = "--- tried: 0/1 0/1 0/1 0/1 0/1 0/1 0/1";
    machine().failures = 6;
    EXPECT_EXIT(
        {
            std::atexit(ReportAttempts);
            Bootflop(arguments);
        },
        testing::ExitedWithCode(0),
        "Writing to disk \\.\\.OK\\.\nBootDisk Created\\.\nCyl: 0 Head: 1 Sector: 1  a total of 19 Sectors\n"
        "Y8_OS is now 1Kb\n\n--- errors\n--- keys read: 0\n--- attempts: 9\n" +
            tried_first + " 0/9 9/9\n$");
    EXPECT_TRUE(boot_disk_written());
    ::unlink((dir.path + "/BOOTDISK.IMG").c_str());

    machine().failures = 7;
    machine().keys = {'\r'};
    EXPECT_EXIT(
        {
            std::atexit(ReportAttempts);
            Bootflop(arguments);
        },
        testing::ExitedWithCode(1),
        "Writing to disk " + Literal(write_prompt) + "\n--- errors\n--- keys read: 1\n--- attempts: 7\n" + tried_first +
            "\n$");
    EXPECT_FALSE(boot_disk_written());
}

// No drive parameters: "Err:" and status 1 before any transfer.
TEST_F(BootflopDeathTest, NoDriveParametersIsAFailure) {
    machine().no_drive_parameters = true;
    EXPECT_EXIT(Bootflop(arguments), testing::ExitedWithCode(1),
                until_geometry + "Err:\n\n--- errors\n--- keys read: 0\n--- attempts: 0\n$");
    EXPECT_FALSE(boot_disk_written());
}

TEST_F(BootflopDeathTest, NoMemoryForTheImageBuffer) {
    machine().refuse_memory = true;
    EXPECT_EXIT(Bootflop(arguments), testing::ExitedWithCode(1),
                "^bootflop V1\\.3\nAllocation Of DiskBuffer Failed\\.\\.\\.\n\n--- errors\n--- keys read: 1\n"
                "--- attempts: 0\n$");
}

}  // namespace
