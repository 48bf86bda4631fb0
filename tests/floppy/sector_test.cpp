// Sector access, the disk buffer and the start-up step, on the fake devices:
// attempts counted, failures injected, keys fed.
#include <gtest/gtest.h>

#include <string>

#include "floppy.h"
#include "floppy_fake.h"
#include "floppy_prompts.h"

using y8fake::machine;
using y8test::read_prompt;
using y8test::repeat;
using y8test::write_prompt;

namespace {

class SectorAccess : public ::testing::Test {
protected:
    void SetUp() override {
        y8fake::reset();
        ObtainDiskBuffer();
    }
    void TearDown() override { ReleaseDiskBuffer(); }
};

TEST_F(SectorAccess, SectorNumbersMapToCylinderHeadSector) {
    struct Row {
        int sector, cylinder, head, in_track;
    };
    const Row rows[] = {{0, 0, 0, 1}, {17, 0, 0, 18}, {18, 0, 1, 1}, {35, 0, 1, 18}, {36, 1, 0, 1}, {2879, 79, 1, 18}};
    for (std::size_t i = 0; i < machine().disk.size(); ++i) machine().disk[i] = static_cast<std::uint8_t>(i / 512);
    for (const Row& row : rows) {
        machine().attempts.clear();
        ReadSector(row.sector);
        ASSERT_EQ(machine().attempts.size(), 1u) << row.sector;
        const y8fake::Attempt& a = machine().attempts[0];
        EXPECT_EQ(a.count, 1);
        EXPECT_EQ(a.cylinder, row.cylinder) << row.sector;
        EXPECT_EQ(a.head, row.head) << row.sector;
        EXPECT_EQ(a.sector, row.in_track) << row.sector;
        EXPECT_EQ(DiskBuffer[0], static_cast<std::uint8_t>(row.sector)) << row.sector;
        EXPECT_EQ(DiskBuffer[511], static_cast<std::uint8_t>(row.sector)) << row.sector;
    }
    EXPECT_EQ(machine().console, "");
}

// A series is seven attempts back to back; the prompt comes after the
// seventh failure and not before, and each key but ESC starts a new series.
TEST_F(SectorAccess, SeriesOfSevenAttemptsThenThePrompt) {
    struct Row {
        bool write;
        int failures;
        std::size_t attempts;
        int prompts;
    };
    const Row rows[] = {{false, 3, 4, 0}, {false, 6, 7, 0}, {false, 7, 8, 1}, {false, 14, 15, 2},
                        {true, 6, 7, 0},  {true, 7, 8, 1},  {true, 20, 21, 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE((row.write ? "write, " : "read, ") + std::to_string(row.failures) + " failures");
        y8fake::reset();
        machine().failures = row.failures;
        machine().keys = {'\r', '\r', '\r'};
        if (row.write) {
            std::fill(DiskBuffer.begin(), DiskBuffer.end(), 0x5A);
            WriteSector(40);
            EXPECT_EQ(machine().disk[40 * 512], 0x5A);
        } else {
            ReadSector(40);
        }
        ASSERT_EQ(machine().attempts.size(), row.attempts);
        for (const y8fake::Attempt& a : machine().attempts) {
            EXPECT_EQ(a.linear(), 40);
            EXPECT_EQ(a.write, row.write);
        }
        EXPECT_EQ(machine().console, repeat(row.write ? write_prompt : read_prompt, row.prompts));
        EXPECT_EQ(machine().keys_read, row.prompts);
        EXPECT_EQ(machine().failure_reports, row.prompts);
        // Each prompt stands exactly between attempts 7k and 7k + 1.
        for (std::size_t i = 0; i < row.attempts; ++i) {
            EXPECT_EQ(machine().attempts[i].console_size, (i / 7) * (row.write ? write_prompt : read_prompt).size())
                << "attempt " << i + 1;
        }
    }
}

// An extended key is two keys, 0 and a code: neither is ESC. The 0 answers
// the first prompt, the code stays queued and answers the next one.
TEST_F(SectorAccess, ExtendedKeyRetriesAndItsSecondCodeAnswersTheNextPrompt) {
    machine().failures = 14;
    machine().keys = {0, 72, 'n'};
    ReadSector(5);
    EXPECT_EQ(machine().attempts.size(), 15u);
    EXPECT_EQ(machine().console, read_prompt + read_prompt);
    EXPECT_EQ(machine().keys, std::deque<std::uint8_t>{'n'});
}

using SectorAccessDeathTest = SectorAccess;

TEST_F(SectorAccessDeathTest, EscAtThePromptEndsWithStatusOne) {
    machine().failures = 7;
    machine().keys = {27, '\r'};
    EXPECT_EXIT(ReadSector(0), ::testing::ExitedWithCode(1),
                "^\nError Reading Sector\\.\\.\\.\n  Please Insert A Floppy and press enter\\.\n"
                "  Press ESC to cancel\\.\n\n--- errors\n--- keys read: 1\n--- attempts: 7\n$");
    machine().failures = 7;
    machine().keys = {27};
    EXPECT_EXIT(WriteSector(0), ::testing::ExitedWithCode(1),
                "^\nError Writing Sector\\.\\.\\.\n  Please Insert A Writable Floppy and press enter\\.\n"
                "  Press ESC to cancel\\.\n\n--- errors\n--- keys read: 1\n--- attempts: 7\n$");
}

// Beyond the last cylinder of the disk every attempt fails, series after
// series, until ESC.
TEST_F(SectorAccessDeathTest, SectorBeyondTheDiskFailsEveryAttempt) {
    machine().keys = {'\r', 'x'};  // then no more keys: ESC
    EXPECT_EXIT(ReadSector(2880), ::testing::ExitedWithCode(1), "--- keys read: 3\n--- attempts: 21\n$");
    machine().keys = {};
    EXPECT_EXIT(WriteSector(9215), ::testing::ExitedWithCode(1), "--- attempts: 7\n$");
}

TEST_F(SectorAccessDeathTest, SectorNumbersThatDoNotFitAreRangeErrors) {
    struct Row {
        std::int64_t sector;
        const char* line;
    };
    const Row rows[] = {{-1, "range error: -1 does not fit"},
                        {65536, "range error: 65536 does not fit"},
                        {9216, "range error: 256 does not fit"},  // cylinder 256
                        {65535, "range error: 1820 does not fit"}};
    for (const Row& row : rows) {
        EXPECT_EXIT(ReadSector(row.sector), ::testing::ExitedWithCode(201),
                    std::string("\n--- errors\n") + row.line + "\n--- keys read: 0\n--- attempts: 0\n$")
            << row.sector;
        EXPECT_EXIT(WriteSector(row.sector), ::testing::ExitedWithCode(201), "--- attempts: 0\n$") << row.sector;
    }
}

// A run goes in one transfer, across tracks, in one attempt without a
// prompt; sector by sector, any sector of the buffer goes with the retries
// of WriteSector.
TEST(Runs, OneTransferAcrossTracksOrSectorBySector) {
    y8fake::reset();
    ObtainDiskBuffer(4 * 512);
    for (std::size_t i = 0; i < DiskBuffer.size(); ++i) DiskBuffer[i] = static_cast<std::uint8_t>(0xA0 + i / 512);
    ASSERT_TRUE(TryWriteRun(16, 4));  // sectors 16 to 19: the end of one track, the start of the next
    ASSERT_EQ(machine().attempts.size(), 1u);
    EXPECT_EQ(machine().attempts[0].count, 4);
    EXPECT_EQ(machine().attempts[0].linear(), 16);
    EXPECT_EQ(machine().disk[15 * 512 + 511], 0);
    EXPECT_EQ(machine().disk[16 * 512], 0xA0);
    EXPECT_EQ(machine().disk[19 * 512 + 511], 0xA3);
    EXPECT_EQ(machine().disk[20 * 512], 0);

    machine().failures = 8;
    EXPECT_FALSE(TryWriteRun(40, 2));
    EXPECT_EQ(machine().attempts.size(), 2u);
    machine().keys = {'\r'};
    WriteSectorFrom(41, 2 * 512);  // seven failures, the prompt, then the write
    EXPECT_EQ(machine().attempts.size(), 2u + 8u);
    EXPECT_EQ(machine().console, write_prompt);
    EXPECT_EQ(machine().disk[40 * 512], 0);
    EXPECT_EQ(machine().disk[41 * 512], 0xA2);
    EXPECT_EQ(machine().disk[41 * 512 + 511], 0xA2);
    EXPECT_EQ(machine().flushes, 0);  // no write flushes by itself
    FlushDisk();
    EXPECT_EQ(machine().flushes, 1);
    ReleaseDiskBuffer();
}

TEST(RunsDeathTest, RunsThatLeaveTheSectorNumbersWriteNothing) {
    y8fake::reset();
    ObtainDiskBuffer(4 * 512);
    EXPECT_EXIT((void)TryWriteRun(9214, 3), ::testing::ExitedWithCode(201),
                "range error: 256 does not fit\n--- keys read: 0\n--- attempts: 0\n$");
    EXPECT_EXIT((void)TryWriteRun(-1, 2), ::testing::ExitedWithCode(201),
                "range error: -1 does not fit\n--- keys read: 0\n--- attempts: 0\n$");
}

// A flush the drive cannot confirm ends the program: trying again could not
// tell whether the writes before it are on the disk.
TEST(FlushDeathTest, FailedFlushEndsWithStatusOne) {
    y8fake::reset();
    machine().flush_fails = true;
    machine().keys = {'\r'};
    EXPECT_EXIT(FlushDisk(), ::testing::ExitedWithCode(1),
                "^\nError Writing Sector\\.\\.\\.\n\n--- errors\n--- keys read: 0\n--- attempts: 0\n$");
}

TEST(DiskBuffer, ObtainingDropsTypedKeysAndLaterKeysStay) {
    y8fake::reset();
    machine().keys = {'a', 27};
    ObtainDiskBuffer();
    EXPECT_EQ(DiskBuffer.size(), 512u);
    EXPECT_EQ(machine().discards, 1);
    EXPECT_TRUE(machine().keys.empty());
    // A key typed while the tool works answers the next prompt at once.
    machine().keys = {'\r'};
    machine().failures = 7;
    ReadSector(1);
    EXPECT_EQ(machine().attempts.size(), 8u);
    ReleaseDiskBuffer();
    EXPECT_TRUE(DiskBuffer.empty());
}

TEST(DiskBufferDeathTest, RefusedMemoryIsReportedAfterAKey) {
    y8fake::reset();
    machine().refuse_memory = true;
    EXPECT_EXIT(ObtainDiskBuffer(), ::testing::ExitedWithCode(1),
                "^Allocation Of DiskBuffer Failed\\.\\.\\.\n\n--- errors\n--- keys read: 1\n--- attempts: 0\n$");
}

TEST(StartUp, SetsTheFastestKeyRepeat) {
    y8fake::reset();
    InitFloppyUnit();
    EXPECT_EQ(machine().starts, 1);
    EXPECT_EQ(machine().typematic, (std::vector<std::pair<int, int>>{{0, 0}}));
    EXPECT_EQ(machine().screen, "");
}

}  // namespace
