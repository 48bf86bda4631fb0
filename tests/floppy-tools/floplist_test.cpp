// floplist: exact listings, refusals and the terminal's colours.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "loop_device.h"
#include "terminal.h"
#include "tool_fixture.h"

using namespace y8test;

namespace {

// Checks floplist by running the real program: a test usually builds a floppy image with
// write_floppy, starts the tool with Y8_DRIVE_A naming that image, and compares the exit status
// and the exact text that comes out. Output is taken in two ways, through tool() as plain bytes
// and through TerminalRun as a terminal receives it, because colours and escaping depend on which
// it is. Images that are damaged, or paths that are no disk at all, cover the refusals. The last
// test also runs flopput and flopdrop, which must refuse such a drive in the same way.
class Floplist : public FloppyTool {};

TEST_F(Floplist, ListsLiveEntriesByTheirSlotNumbers) {
    write_floppy(
        image, {},
        {{.name = "KERNEL.BIN", .type = "SYS.", .sectors = 1, .start = 38},
         {.name = "OLD", .type = "SYS.", .sectors = 9, .start = 39, .flags = 1},
         {.name = "README.TXT", .type = "SYS.", .sectors = 3, .start = 250},
         {.name = std::string(50, 'N'), .type = std::string("A\0\0B", 4), .sectors = 0xFFFFFFFF, .start = 0x80000000}});
    const RunResult r = tool("floplist", {"ignored", "arguments"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "floplist V1.0\n"
              "FirstDataSector: 4\n"
              "Files: 4/128\n"
              "001 SYS. [KERNEL.BIN]\n"
              "    Size: 1 Sector(s) = 0Kb  Ofs: 38\n"
              "003 SYS. [README.TXT]\n"
              "    Size: 3 Sector(s) = 1Kb  Ofs: 250\n"
              "004 " +
                  std::string("A\0\0B", 4) + " [" + std::string(50, 'N') +
                  "]\n"
                  "    Size: -1 Sector(s) = 0Kb  Ofs: -2147483648\n");
}

// No table sector is read for an empty table: the image ends where the table would begin.
TEST_F(Floplist, EmptyFloppyReadsOnlySectorZero) {
    write_floppy(image, {.first_data_sector = 7, .image_sectors = 7}, {});
    const RunResult r = tool("floplist", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "floplist V1.0\nFirstDataSector: 7\nThis disk is formated to Y8_Fs, but has no files on it.\n");
}

TEST_F(Floplist, SlotNumbersAreNeverCut) {
    std::vector<EntryPlan> entries(1000, EntryPlan{.name = "gone", .flags = 1});
    entries.push_back({.name = "last", .type = "SYS.", .sectors = 2, .start = 400});
    write_floppy(image, {.max_objects = 2000}, entries);
    const RunResult r = tool("floplist", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "floplist V1.0\nFirstDataSector: 4\nFiles: 1001/2000\n"
              "1001 SYS. [last]\n    Size: 2 Sector(s) = 1Kb  Ofs: 400\n");
}

TEST_F(Floplist, RefusesWhatItCannotList) {
    FloppyPlan not_y8;
    not_y8.signature = {'+', 'Y', '8', '_', 'F', 'S', '-', 0};
    write_floppy(image, not_y8, {});
    RunResult r = tool("floplist", {}, "k");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "floplist V1.0\nThis disk is not formated to Y8_FS.\n");

    // 65536 is one more than 16 bits can hold. The error comes after the banner but before the
    // FirstDataSector line, and its text goes to the error stream only.
    write_floppy(image, {.max_objects = 65536}, {});
    r = tool("floplist", {});
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.out, "floplist V1.0\n");
    EXPECT_EQ(r.err, "range error: 65536 does not fit\n");
}

// A table sector that cannot be read stops the listing at the prompt.
TEST_F(Floplist, EscAtAReadPromptEndsMidListing) {
    std::vector<EntryPlan> entries;
    for (int i = 0; i < 6; ++i) entries.push_back({.name = "F" + std::to_string(i), .type = "SYS.", .start = 40u + i});
    write_floppy(image, {}, entries);
    ASSERT_EQ(::truncate(image.c_str(), 5 * 512), 0);  // the second table sector is missing
    const RunResult r = tool("floplist", {});
    EXPECT_EQ(r.status, 1);
    std::string four;
    for (int i = 0; i < 4; ++i) {
        four += "00" + std::to_string(i + 1) + " SYS. [F" + std::to_string(i) +
                "]\n    Size: 1 Sector(s) = 0Kb  Ofs: " + std::to_string(40 + i) + "\n";
    }
    EXPECT_EQ(r.out, "floplist V1.0\nFirstDataSector: 4\nFiles: 6/128\n" + four + read_prompt);
}

TEST_F(Floplist, ColoursOnATerminal) {
    write_floppy(image, {}, {{.name = "README.TXT", .type = "SYS.", .sectors = 3, .start = 250}});
    TerminalRun t("floplist", {}, {.env = {{"Y8_DRIVE_A", image}}});
    ASSERT_EQ(t.wait_exit(), 0) << t.shown();
    EXPECT_EQ(t.shown(),
              "\x1b[97mfloplist V1.0\r\n\x1b[37mFirstDataSector: 4\r\nFiles: 1/128\r\n"
              "\x1b[97m001 \x1b[92mSYS.\x1b[93m [README.TXT]\r\n"
              "\x1b[37m    Size: 3 Sector(s) = 1Kb  Ofs: 250\r\n\x1b[0m");
}

// Stored names and types that hold control bytes: on a terminal every byte
// outside printable ASCII shows as \xNN, so that none moves the cursor,
// clears the screen, retitles the window or forges a line; into a pipe
// every byte goes out as stored.
TEST_F(Floplist, ControlBytesOfNamesAreEscapedOnATerminalOnly) {
    const std::string name = "a\x1b]0;owned\x07\x1b[2J\nFAKE\x7f\xe9";
    const std::string type = std::string("\x1b[5m", 4);
    write_floppy(image, {}, {{.name = name, .type = type, .sectors = 1, .start = 38}});
    TerminalRun t("floplist", {}, {.env = {{"Y8_DRIVE_A", image}, {"NO_COLOR", "1"}}});
    ASSERT_EQ(t.wait_exit(), 0) << t.shown();
    EXPECT_EQ(t.shown(),
              "floplist V1.0\r\nFirstDataSector: 4\r\nFiles: 1/128\r\n"
              "001 \\x1b[5m [a\\x1b]0;owned\\x07\\x1b[2J\\x0aFAKE\\x7f\\xe9]\r\n"
              "    Size: 1 Sector(s) = 0Kb  Ofs: 38\r\n");

    const RunResult piped = tool("floplist", {});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, "floplist V1.0\nFirstDataSector: 4\nFiles: 1/128\n001 " + type + " [" + name +
                             "]\n    Size: 1 Sector(s) = 0Kb  Ofs: 38\n");
}

// A listing that cannot be written is a failure, said on the error stream.
TEST_F(Floplist, OutputThatCannotBeWrittenFails) {
    write_floppy(image, {}, {{.name = "A", .type = "SYS.", .start = 38}});
    // Every write to /dev/full fails with "No space left on device"; the shell is there to do the
    // redirection.
    const RunResult full = run_shell(program_path("floplist") + " >/dev/full", {.env = {{"Y8_DRIVE_A", image}}});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "cannot write to standard output: No space left on device\n");
}

// Drive A: that is no disk image or block device is no disk: the read
// prompt at once, never a wait in open, and the reason on the error stream.
TEST_F(Floplist, DriveThatIsNoDiskIsRefusedWithoutWaiting) {
    const std::string fifo = dir.path + "/fifo", folder = dir.path + "/folder", socket_path = dir.path + "/socket";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const struct {
        std::string path, what;
    } rows[] = {{fifo, "a FIFO"},
                {folder, "a directory"},
                {socket_path, "a socket"},
                {"/dev/zero", "a character device"},
                {"/dev/null", "a character device"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        for (const std::string program : {"floplist", "flopput", "flopdrop"}) {
            const std::vector<std::string> args = program == "floplist"  ? std::vector<std::string>{}
                                                  : program == "flopput" ? std::vector<std::string>{"f", "F"}
                                                                         : std::vector<std::string>{"F"};
            file("f", "x");
            const RunResult r = run(program, args, {.env = {{"Y8_DRIVE_A", row.path}}, .cwd = dir.path});
            EXPECT_EQ(r.status, 1) << program;
            EXPECT_TRUE(r.out.ends_with(read_prompt)) << program << ": " << r.out;
            EXPECT_EQ(r.err, "drive A: (" + row.path + "): not a disk image or a block device, but " + row.what + "\n")
                << program;
        }
    }
    ::close(s);
}

}  // namespace

namespace {

// Without Y8_DRIVE_A, drive A: is /dev/fd0; a machine without it has no
// drive to put a disk into. Each program says so once, naming Y8_DRIVE_A,
// and ends: on a terminal too, where it would otherwise ask for a disk
// until ESC.
TEST_F(Floplist, MissingDefaultDriveNamesTheVariableOnce) {
    // Tests that make a /dev/fd0 of their own for a while wait meanwhile.
    const FixedNodeLock turn;
    if (::access("/dev/fd0", F_OK) == 0) GTEST_SKIP() << "this machine has a /dev/fd0: the default drive is there";
    const std::string line =
        "drive A: (/dev/fd0): no such drive on this machine; set Y8_DRIVE_A to a floppy image or device\n";
    file("f", "x");
    const struct {
        std::string program;
        std::vector<std::string> args;
        std::string banner;
    } rows[] = {{"floplist", {}, "floplist V1.0\n"},
                {"flopput", {"f", "F"}, "flopput V1.0\nFrom: f to F\n"},
                {"flopdrop", {"F"}, "flopdrop V1.0\nDeleting F...\n"}};
    for (const auto& row : rows) {
        for (const RunOptions& options : {RunOptions{.unset_env = {"Y8_DRIVE_A"}, .cwd = dir.path},
                                          RunOptions{.env = {{"Y8_DRIVE_A", ""}}, .cwd = dir.path}}) {
            const RunResult r = run(row.program, row.args, options);
            EXPECT_EQ(r.status, 1) << row.program;
            EXPECT_EQ(r.out, row.banner) << row.program;
            EXPECT_EQ(r.err, line) << row.program;
        }
    }
    TerminalRun t("floplist", {}, {.unset_env = {"Y8_DRIVE_A"}, .cwd = dir.path});
    ASSERT_EQ(t.wait_exit(), 1) << t.shown();
    EXPECT_EQ(t.shown().find("Insert"), std::string::npos) << t.shown();
}

}  // namespace
