// Drive A: on Linux: a floppy image file named by Y8_DRIVE_A, read and
// written through ReadSector and WriteSector by the probe program; and the
// keyboard and console on a terminal and in a pipe.
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "dos_services.h"
#include "floppy_image.h"
#include "floppy_prompts.h"
#include "loop_device.h"
#include "process.h"
#include "terminal.h"

using namespace y8test;

namespace {

class DriveA : public ::testing::Test {
protected:
    void SetUp() override {
        image = dir.path + "/a.img";
        // Every sector holds its own number in each of its bytes (mod 256).
        FloppyPlan layout;
        std::vector<std::uint8_t> bytes = make_floppy(layout, {});
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i / 512);
        write_file(image, bytes);
    }
    RunResult probe(const std::vector<std::string>& args, const std::string& keys = "") {
        return run("y8-floppy-probe", args, {.input = keys, .env = {{"Y8_DRIVE_A", image}}});
    }
    TempDir dir;
    std::string image;
};

TEST_F(DriveA, ReadsAndWritesSectorsOfTheImage) {
    const RunResult r = probe({"copy", "36", "2879"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "sector 2879: 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24\n");
    const std::vector<std::uint8_t> after = read_file(image);
    ASSERT_EQ(after.size(), 2880u * 512);
    EXPECT_EQ(after[2879 * 512], 36);
    EXPECT_EQ(after[2879 * 512 + 511], 36);
    EXPECT_EQ(after[2878 * 512 + 511], static_cast<std::uint8_t>(2878));
    EXPECT_EQ(probe({"read", "18"}).out, "sector 18: 12 12 12 12 12 12 12 12 12 12 12 12 12 12 12 12\n");
}

// No image: no disk in the drive. Enter tries again, the end of the keys is ESC.
TEST_F(DriveA, MissingImageIsNoDisk) {
    const std::string missing = dir.path + "/none.img";
    const RunResult r = run("y8-floppy-probe", {"read", "0"}, {.input = "\n", .env = {{"Y8_DRIVE_A", missing}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, read_prompt + read_prompt);
    const std::string reason = "drive A: (" + missing + "): No such file or directory\n";
    EXPECT_EQ(r.err, reason + reason);
}

// No write permission bit: a closed write-protect tab, also for root.
TEST_F(DriveA, ImageWithoutWriteBitsIsWriteProtected) {
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    const std::vector<std::uint8_t> before = read_file(image);
    const RunResult r = probe({"write", "5", "170"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, write_prompt);
    EXPECT_EQ(r.err, "drive A: (" + image + "): write-protected\n");
    EXPECT_EQ(read_file(image), before);
}

// A short image is a damaged disk; a write never grows it.
TEST_F(DriveA, ShortImageFailsBeyondItsEnd) {
    ASSERT_EQ(::truncate(image.c_str(), 100 * 512 + 100), 0);
    EXPECT_EQ(probe({"read", "99"}).status, 0);
    const RunResult r = probe({"read", "100"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, read_prompt);
    const RunResult w = probe({"write", "100", "1"});
    EXPECT_EQ(w.status, 1);
    EXPECT_EQ(w.out, write_prompt);
    EXPECT_EQ(read_file(image).size(), 100u * 512 + 100);
}

// The drive as the boot floppy builder uses it: nine sectors at a time
// within one track, and the drive type of a 1.44 MB drive.
TEST_F(DriveA, TransfersOfNineSectorsStayWithinATrack) {
    ASSERT_EQ(::setenv("Y8_DRIVE_A", image.c_str(), 1), 0);
    std::vector<std::uint8_t> buffer(9 * 512, 0xA5);
    EXPECT_TRUE(BiosDiskWrite(9, 1, 1, 10, buffer));  // sectors 10-18 of the track
    EXPECT_FALSE(BiosDiskWrite(9, 1, 1, 11, buffer));
    EXPECT_FALSE(BiosDiskWrite(9, 1, 1, 10, std::span(buffer).first(8 * 512)));
    EXPECT_FALSE(BiosDiskRead(1, 80, 0, 1, buffer));
    EXPECT_FALSE(BiosDiskRead(1, 0, 2, 1, buffer));
    EXPECT_FALSE(BiosDiskRead(1, 0, 0, 0, buffer));
    ::unsetenv("Y8_DRIVE_A");
    const std::vector<std::uint8_t> after = read_file(image);
    EXPECT_EQ(after[(3 * 18 + 9) * 512 - 1], 3 * 18 + 8);  // the sector before the run
    EXPECT_EQ(after[(3 * 18 + 9) * 512], 0xA5);
    EXPECT_EQ(after[4 * 18 * 512 - 1], 0xA5);
    EXPECT_EQ(after[4 * 18 * 512], 4 * 18);

    DriveParameters p{};
    ASSERT_TRUE(BiosDriveParameters(p));
    EXPECT_EQ(p.highest_cylinder, 79);
    EXPECT_EQ(p.sectors_per_track, 18);
    EXPECT_EQ(p.highest_head, 1);
}

// The medium stays open from one transfer to the next, yet each transfer
// finds the drive as it is then: a write-protect tab closed and opened
// again, another disk put in, the disk taken out.
TEST_F(DriveA, EachTransferFindsTheDriveAsItIsThen) {
    ASSERT_EQ(::setenv("Y8_DRIVE_A", image.c_str(), 1), 0);
    const std::vector<std::uint8_t> run(3 * 512, 0x5A);
    std::vector<std::uint8_t> sector(512);
    EXPECT_TRUE(BiosDiskRead(1, 0, 0, 1, sector));
    EXPECT_TRUE(BiosDiskWrite(1, 0, 0, 2, run));  // sector 1
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    EXPECT_FALSE(BiosDiskWrite(1, 0, 0, 3, run));
    EXPECT_FALSE(DiskWriteRun(2, 1, run));
    EXPECT_TRUE(BiosDiskRead(1, 0, 0, 3, sector));
    ASSERT_EQ(::chmod(image.c_str(), 0644), 0);
    EXPECT_TRUE(DiskWriteRun(17, 3, run));  // sectors 17-19: across the end of a track
    EXPECT_FALSE(DiskWriteRun(2879, 2, run));
    EXPECT_TRUE(DiskFlush());

    const std::string first_disk = dir.path + "/first.img";
    ASSERT_EQ(::rename(image.c_str(), first_disk.c_str()), 0);
    write_file(image, std::vector<std::uint8_t>(2880 * 512, 0x11));
    ASSERT_TRUE(BiosDiskRead(1, 0, 0, 2, sector));
    EXPECT_EQ(sector[0], 0x11);
    EXPECT_TRUE(DiskWriteRun(0, 1, run));
    EXPECT_TRUE(DiskFlush());
    ASSERT_EQ(::unlink(image.c_str()), 0);
    EXPECT_FALSE(BiosDiskRead(1, 0, 0, 1, sector));
    EXPECT_FALSE(DiskWriteRun(0, 1, run));
    ::unsetenv("Y8_DRIVE_A");

    const std::vector<std::uint8_t> first = read_file(first_disk);
    for (const std::size_t s : {0, 2, 16, 20}) EXPECT_EQ(first[s * 512], s) << "sector " << s;
    for (const std::size_t s : {1, 17, 18, 19}) EXPECT_EQ(first[s * 512 + 511], 0x5A) << "sector " << s;
}

// DOS strings hold 255 characters; a longer argument is refused, not cut.
TEST_F(DriveA, ArgumentsLongerThanADosStringAreRefused) {
    EXPECT_EQ(probe({"read", std::string(255, '0')}).out, "sector 0:" + repeat(" 00", 16) + "\n");
    const RunResult r = probe({"read", std::string(256, '0')});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "argument too long (more than 255 characters): " + std::string(40, '0') + "...\n");
}

// The image is opened afresh for each try: a disk inserted at the prompt is
// read when the user presses Enter.
TEST_F(DriveA, DiskInsertedAtThePromptIsReadAfterEnter) {
    const std::string later = dir.path + "/later.img";
    TerminalRun t("y8-floppy-probe", {"read", "40"}, {.env = {{"Y8_DRIVE_A", later}}});
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.wait_for("Press ESC to cancel.")) << t.shown();
    ASSERT_EQ(::rename(image.c_str(), later.c_str()), 0);
    t.type("\r");
    EXPECT_TRUE(t.wait_for("sector 40: 28 28")) << t.shown();
    EXPECT_EQ(t.wait_exit(), 0);
}

// On a terminal: colours as ANSI sequences, a key without Enter, an arrow
// key as 0 and a code (not ESC), the terminal's modes put back at the end.
// In a pipe: the same text without any sequence.
TEST(Terminal, KeysAndColoursOnATerminalAndInAPipe) {
    TerminalRun t("y8-floppy-probe", {"keys"});
    ASSERT_TRUE(t.started());
    // The colour after the line is a write of its own: wait for it too.
    ASSERT_TRUE(t.wait_for("\x1b[97mkeys:\r\n\x1b[37m")) << t.shown();
    EXPECT_EQ(t.modes().c_lflag & (ICANON | ECHO), 0u);
    t.type("a");
    EXPECT_TRUE(t.wait_for("key 97\r\n")) << t.shown();
    t.type("\x1b[A");
    EXPECT_TRUE(t.wait_for("key 0\r\nkey 72\r\n")) << t.shown();
    t.type("\x1b");
    EXPECT_EQ(t.wait_exit(), 0);
    EXPECT_NE(t.shown().find("key 72\r\nkey 27\r\n\x1b[0m"), std::string::npos) << t.shown();
    EXPECT_EQ(t.modes().c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));

    const RunResult pipe = run("y8-floppy-probe", {"keys"}, {.input = "a\x1b[A"});
    EXPECT_EQ(pipe.status, 0);
    EXPECT_EQ(pipe.out, "keys:\nkey 97\nkey 27\n");

    TerminalRun no_colour("y8-floppy-probe", {"keys"}, {.env = {{"NO_COLOR", "1"}}});
    ASSERT_TRUE(no_colour.wait_for("keys:"));
    no_colour.type("\x1b");
    EXPECT_EQ(no_colour.wait_exit(), 0);
    EXPECT_EQ(no_colour.shown().find('\x1b'), std::string::npos) << no_colour.shown();
}

TEST(Terminal, SignalPutsTheTerminalBack) {
    TerminalRun t("y8-floppy-probe", {"keys"});
    ASSERT_TRUE(t.wait_for("keys:"));
    EXPECT_EQ(t.modes().c_lflag & (ICANON | ECHO), 0u);
    t.signal(SIGTERM);
    EXPECT_EQ(t.wait_exit(), 128 + SIGTERM);
    EXPECT_EQ(t.modes().c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
}

}  // namespace
