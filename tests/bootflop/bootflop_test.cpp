// bootflop end to end: real system files, a real floppy image as drive A:,
// the exact console output, and the floppy and BOOTDISK.IMG byte for byte.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "floppy_image.h"
#include "loop_device.h"
#include "process.h"
#include "terminal.h"

using namespace y8test;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t floppy_size = y8fs::floppy_bytes;
constexpr std::uint8_t old_content = 0xE5;  // what the floppy held before: every byte bootflop writes stands out

const std::string write_prompt =
    "\nError Writing Sector...\n  Please Insert A Writable Floppy and press enter.\n  Press ESC to cancel.\n";
const std::string help_text =
    "One or more files are missing..\n"
    "\n"
    "This tool can make you a Y8_OS bootable floppy.\n"
    "Just run this tool in the path where these files are located:\n"
    "-Boot.y8s\n"
    "-System16.y8s\n"
    "-System32.y8s\n"
    "And insert a floppy in drive A:\n"
    "\n"
    "Press a key to exit...\n";
const std::string confirmation =
    "To make a Y8_OS boot floppy, put a disk in drive A:\n"
    "and hit a key... All data on this floppy will be deleted !\n"
    "Or press [ESC] to quit.\n";

// A boot file: the jump, the signature and the version, then boot code. Its
// counter bytes and last two bytes are not zero, so that their overwriting shows.
Bytes boot_file(std::size_t size) {
    Bytes head = {0xEB, 0x2E, 0x90, 0, 0, 0, 0, 0};
    head.insert(head.end(), y8fs::signature.begin(), y8fs::signature.end());
    head.insert(head.end(), y8fs::version.begin(), y8fs::version.end());
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = i < head.size() ? head[i] : static_cast<std::uint8_t>(i * 13 + 1);
    return b;
}

Bytes system_image(std::size_t size, std::uint8_t seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i + i / 512);
    return b;
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The floppy as bootflop must leave it: sector 0 is the boot file with the
// counters and the boot mark over it, then both system images, zero in every
// byte no step sets, up to the end of the last nine-sector transfer; beyond
// that the old content.
Bytes expected_floppy(const Bytes& boot, const Bytes& sys16, const Bytes& sys32) {
    const std::uint32_t n16 = static_cast<std::uint32_t>(sys16.size() / 512 + 1);
    const std::uint32_t n32 = static_cast<std::uint32_t>(sys32.size() / 512 + 1);
    const std::size_t written = ((n16 + n32 + 2) / 8 + 2) * 9 * 512;
    Bytes f(floppy_size, old_content);
    std::fill_n(f.begin(), written, 0);
    std::copy(boot.begin(), boot.end(), f.begin());
    std::copy(sys16.begin(), sys16.end(), f.begin() + 512);
    std::copy(sys32.begin(), sys32.end(), f.begin() + (n16 + 1) * 512);
    put32(f, 24, 128);             // MaxObjects
    put32(f, 28, 0);               // CurObjects
    put32(f, 32, 2880);            // MaxSectors
    put32(f, 36, n16 + n32 + 36);  // FirstAvail
    f[40] = static_cast<std::uint8_t>(n16);
    f[41] = static_cast<std::uint8_t>(n32);
    put32(f, 42, n16 + n32 + 2);  // FirstDataSector
    f[510] = 0x55;
    f[511] = 0xAA;
    return f;
}

std::string report_line(const std::string& label, const Bytes* file) {
    return label + (file ? "TRUE - " + std::to_string(file->size()) + " Bytes\n" : "FALSE\n");
}

std::string search_report(const Bytes* boot, const Bytes* sys16, const Bytes* sys32) {
    return report_line("Boot.y8s     search: ", boot) + report_line("System16.y8s search: ", sys16) +
           report_line("System32.y8s search: ", sys32);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class Bootflop : public ::testing::Test {
protected:
    void SetUp() override {
        image = dir.path + "/a.img";
        write_file(image, Bytes(floppy_size, old_content));
        os = dir.path + "/os";
        ASSERT_EQ(::mkdir(os.c_str(), 0755), 0);
    }
    void files(const Bytes& boot, const Bytes& sys16, const Bytes& sys32) {
        write_file(os + "/BOOT.y8s", boot);
        write_file(os + "/SYSTEM16.y8s", sys16);
        write_file(os + "/SYSTEM32.y8s", sys32);
    }
    RunResult bootflop(const std::vector<std::string>& args, const std::string& keys = "",
                       const std::string& cwd = "") {
        return run("bootflop", args, {.input = keys, .env = {{"Y8_DRIVE_A", image}}, .cwd = cwd});
    }
    // Nothing written: the floppy as it was, no BOOTDISK.IMG.
    void expect_untouched(const std::string& where) {
        EXPECT_EQ(read_file(image), Bytes(floppy_size, old_content)) << "floppy written";
        EXPECT_FALSE(exists(where + "/BOOTDISK.IMG"));
    }

    TempDir dir;
    std::string image;
    std::string os;  // the directory of the system files
};

// The sizes of the system images decide the sector counts, the number of
// transfers, the final write position and the image size.
TEST_F(Bootflop, BuildsTheFloppyAndBootDiskImage) {
    const struct {
        std::size_t boot, sys16, sys32;
        int n16, n32;
        int dots;
        std::string position;
        int kb;
    } rows[] = {
        {100, 1, 1, 1, 1, 2, "Cyl: 0 Head: 1 Sector: 1  a total of 19 Sectors", 1},
        {0, 511, 512, 1, 2, 2, "Cyl: 0 Head: 1 Sector: 1  a total of 19 Sectors", 2},
        {512, 1024, 0, 3, 1, 2, "Cyl: 0 Head: 1 Sector: 1  a total of 19 Sectors", 2},
        {412, 20 * 512 - 1, 40 * 512 - 1, 20, 40, 9, "Cyl: 2 Head: 0 Sector: 10  a total of 82 Sectors", 30},
        // 127 system sectors: the image fills the 65,536-byte buffer, and the
        // last transfers go beyond it.
        {300, 125 * 512, 0, 126, 1, 18, "Cyl: 4 Head: 1 Sector: 1  a total of 163 Sectors", 64},
        {300, 511, 126 * 512 - 1, 1, 126, 18, "Cyl: 4 Head: 1 Sector: 1  a total of 163 Sectors", 64},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "boot " << row.boot << ", system images " << row.sys16 << " and "
                                        << row.sys32 << " bytes");
        write_file(image, Bytes(floppy_size, old_content));
        const Bytes boot = boot_file(row.boot), sys16 = system_image(row.sys16, 16),
                    sys32 = system_image(row.sys32, 32);
        files(boot, sys16, sys32);

        const RunResult r = bootflop({os});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out,
                  "bootflop V1.3\n"
                  "WorkPath: " +
                      os + "/\n" + search_report(&boot, &sys16, &sys32) +
                      "Preparing image...\n"
                      "Boot.y8s        : 1 Sector\n"
                      "System16.y8s    : " +
                      std::to_string(row.n16) +
                      " Sector\n"
                      "System32.y8s    : " +
                      std::to_string(row.n32) +
                      " Sector\n"
                      "Disk Geometry in CHS: 80 2 18 Sectors: 2880 Space: 1474560\n"
                      "Adding System16...\n"
                      "Adding System32...\n"
                      "Writing to disk " +
                      std::string(row.dots, '.') +
                      "OK.\n"
                      "BootDisk Created.\n" +
                      row.position +
                      "\n"
                      "Y8_OS is now " +
                      std::to_string(row.kb) + "Kb\n");

        const Bytes want = expected_floppy(boot, sys16, sys32);
        EXPECT_TRUE(read_file(image) == want) << "the floppy differs from the image bootflop should build";
        const Bytes saved = read_file(os + "/BOOTDISK.IMG");
        EXPECT_EQ(saved.size(), (1u + row.n16 + row.n32) * 512);
        EXPECT_TRUE(std::equal(saved.begin(), saved.end(), want.begin())) << "BOOTDISK.IMG is not the image proper";
    }
}

// The 1-byte case read back through the format: FirstDataSector 4 and
// FirstAvail 38, an empty volume with the signature of the boot file.
TEST_F(Bootflop, OneByteSystemImagesGiveTheSmallestVolume) {
    files(boot_file(64), {0x16}, {0x32});
    ASSERT_EQ(bootflop({os}).status, 0);
    const Bytes f = read_file(image);
    const auto c = counters_of(f);
    EXPECT_EQ(y8fs::get(c, y8fs::counter::FirstDataSector), 4u);
    EXPECT_EQ(y8fs::get(c, y8fs::counter::FirstAvail), 38u);
    EXPECT_EQ(y8fs::get(c, y8fs::counter::CurObjects), 0u);
    EXPECT_EQ(y8fs::get(c, y8fs::counter::MaxSectors), 2880u);
    EXPECT_TRUE(std::equal(y8fs::signature.begin(), y8fs::signature.end(), f.begin() + 8));
    EXPECT_EQ(read_file(os + "/BOOTDISK.IMG").size(), 1536u);
}

// The work path gets a separator unless it has one; a relative one is taken
// from the current directory, and BOOTDISK.IMG goes there too.
TEST_F(Bootflop, WorkPathWithAndWithoutTrailingSeparator) {
    files(boot_file(100), {1}, {2});
    const struct {
        std::string argument, cwd, shown;
    } rows[] = {
        {os, "", os + "/"},
        {os + "/", "", os + "/"},
        {"os", dir.path, "os/"},
        {"./os/", dir.path, "./os/"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.argument);
        ::unlink((os + "/BOOTDISK.IMG").c_str());
        const RunResult r = bootflop({row.argument}, "", row.cwd);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, r.out.find("Boot.y8s")), "bootflop V1.3\nWorkPath: " + row.shown + "\n");
        EXPECT_TRUE(exists(os + "/BOOTDISK.IMG"));
    }
}

// A name formed from the work path must stay a DOS string of 255
// characters; a cut one would name another file.
TEST_F(Bootflop, WorkPathTooLongForItsFileNames) {
    std::string longest = dir.path + "/";
    longest += std::string(243 - longest.size() - 1, 'd');  // with its separator, 243: names of 255
    ASSERT_EQ(::mkdir(longest.c_str(), 0755), 0);
    write_file(longest + "/BOOT.y8s", boot_file(10));
    write_file(longest + "/SYSTEM16.y8s", "a");
    write_file(longest + "/SYSTEM32.y8s", "b");
    const RunResult fits = bootflop({longest});
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_TRUE(exists(longest + "/BOOTDISK.IMG"));

    write_file(image, Bytes(floppy_size, old_content));
    const RunResult r = bootflop({longest + "//"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "bootflop V1.3\n");
    EXPECT_NE(r.err.find("work path too long"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(image), Bytes(floppy_size, old_content));
}

// Any missing file (a directory of that name counts as missing): the report
// with FALSE on its line, the help text once, a key, status 1.
TEST_F(Bootflop, MissingSystemFilesShowTheHelpText) {
    const Bytes boot = boot_file(200), sys16 = system_image(3000, 1), sys32 = system_image(70, 2);
    const struct {
        std::string name;
        bool boot, sys16, sys32;
        bool boot_as_directory = false;
    } rows[] = {
        {"System32 missing", true, true, false},
        {"all three missing", false, false, false},
        {"a directory named BOOT.y8s", false, true, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const char* name : {"/BOOT.y8s", "/SYSTEM16.y8s", "/SYSTEM32.y8s"}) {
            ::unlink((os + name).c_str());
            ::rmdir((os + name).c_str());
        }
        if (row.boot) write_file(os + "/BOOT.y8s", boot);
        if (row.boot_as_directory) {
            ASSERT_EQ(::mkdir((os + "/BOOT.y8s").c_str(), 0755), 0);
        }
        if (row.sys16) write_file(os + "/SYSTEM16.y8s", sys16);
        if (row.sys32) write_file(os + "/SYSTEM32.y8s", sys32);
        const RunResult r = bootflop({os}, "x");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "bootflop V1.3\nWorkPath: " + os + "/\n" +
                             search_report(row.boot ? &boot : nullptr, row.sys16 ? &sys16 : nullptr,
                                           row.sys32 ? &sys32 : nullptr) +
                             help_text);
        expect_untouched(os);
    }
}

// As under DOS the system files are found whatever the case of their names;
// only when one name matches several entries none of them is taken.
TEST_F(Bootflop, SystemFilesAreFoundWithoutRegardToCase) {
    const Bytes boot = boot_file(40), sys16 = system_image(600, 3), sys32 = system_image(9, 4);
    write_file(os + "/boot.Y8S", boot);
    write_file(os + "/system16.y8s", sys16);
    write_file(os + "/System32.Y8s", sys32);
    const RunResult r = bootflop({os});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(search_report(&boot, &sys16, &sys32)), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(image) == expected_floppy(boot, sys16, sys32));

    write_file(image, Bytes(floppy_size, old_content));
    ::unlink((os + "/BOOTDISK.IMG").c_str());
    write_file(os + "/Boot.y8s", boot);
    const RunResult two = bootflop({os}, "x");
    EXPECT_EQ(two.status, 1);
    EXPECT_NE(two.out.find("Boot.y8s     search: FALSE\n"), std::string::npos) << two.out;
    expect_untouched(os);
}

// Files that cannot make an image are refused after the report, before
// anything is written: a boot file over 512 bytes, a system image whose
// sector count does not fit the buffer or its 8-bit field.
TEST_F(Bootflop, RefusesFilesThatDoNotFit) {
    const struct {
        std::size_t boot, sys16, sys32;
        std::string line;
    } rows[] = {
        {513, 1, 1, "Boot.y8s is > 512 Bytes: 513 bytes."},
        {66000, 1, 1, "Boot.y8s is > 512 Bytes: 66000 bytes."},
        {100, 126 * 512, 0, "System16.y8s is too large: 64512 bytes, at most 64511 fit."},
        {100, 130560, 0, "System16.y8s is too large: 130560 bytes, at most 64511 fit."},
        {100, 0, 126 * 512, "System32.y8s is too large: 64512 bytes, at most 64511 fit."},
        {100, 100 * 512 - 1, 27 * 512, "System32.y8s is too large: 13824 bytes, at most 13823 fit."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        const Bytes boot = boot_file(row.boot), sys16 = system_image(row.sys16, 5), sys32 = system_image(row.sys32, 6);
        files(boot, sys16, sys32);
        const RunResult r = bootflop({os}, "x");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  "bootflop V1.3\nWorkPath: " + os + "/\n" + search_report(&boot, &sys16, &sys32) + row.line + "\n");
        expect_untouched(os);
    }
}

// Without a work path the files come from the current directory, and the
// floppy is written only after the confirmation: any key goes on, ESC (or
// the end of the input) stops with status 1.
TEST_F(Bootflop, ConfirmationOnlyWithoutAWorkPath) {
    const Bytes boot = boot_file(100), sys16 = system_image(1, 7), sys32 = system_image(1, 8);
    files(boot, sys16, sys32);
    const std::string asked = "bootflop V1.3\n" + search_report(&boot, &sys16, &sys32) + confirmation;
    for (const std::string keys : {"\x1b", ""}) {
        const RunResult r = bootflop({}, keys, os);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, asked);
        expect_untouched(os);
    }
    const RunResult r = bootflop({}, "\n", os);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, asked.size() + 19), asked + "Preparing image...\n");
    EXPECT_TRUE(read_file(image) == expected_floppy(boot, sys16, sys32));
    EXPECT_TRUE(exists(os + "/BOOTDISK.IMG"));
}

// Keys typed before bootflop starts do not answer the confirmation.
TEST_F(Bootflop, KeysTypedAheadAreDiscardedOnATerminal) {
    files(boot_file(100), {1}, {2});
    TerminalRun t("/bin/sh", {"-c", "sleep 0.5; exec " + program_path("bootflop")},
                  {.env = {{"Y8_DRIVE_A", image}}, .cwd = os});
    ASSERT_TRUE(t.started());
    t.type("y");  // waits in the terminal while the shell sleeps
    ASSERT_TRUE(t.wait_for("Or press [ESC] to quit.")) << t.shown();
    EXPECT_FALSE(t.wait_for("Preparing image...", 300)) << t.shown();
    t.type("\x1b");
    EXPECT_EQ(t.wait_exit(), 1);
    expect_untouched(os);
}

// A write-protected floppy or none at all: the write prompt at the first
// transfer; ESC (the end of the input) stops with status 1, nothing written,
// no image file, and no floppy image made where there was none.
TEST_F(Bootflop, FloppyThatCannotBeWrittenShowsTheWritePrompt) {
    const Bytes boot = boot_file(100), sys16 = system_image(1, 7), sys32 = system_image(1, 8);
    files(boot, sys16, sys32);
    const std::string until_writing = "bootflop V1.3\nWorkPath: " + os + "/\n" + search_report(&boot, &sys16, &sys32) +
                                      "Preparing image...\n"
                                      "Boot.y8s        : 1 Sector\n"
                                      "System16.y8s    : 1 Sector\n"
                                      "System32.y8s    : 1 Sector\n"
                                      "Disk Geometry in CHS: 80 2 18 Sectors: 2880 Space: 1474560\n"
                                      "Adding System16...\n"
                                      "Adding System32...\n"
                                      "Writing to disk ";

    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    const RunResult r = bootflop({os}, "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, until_writing + write_prompt + write_prompt);
    expect_untouched(os);

    const std::string none = dir.path + "/none.img";
    const RunResult n = run("bootflop", {os}, {.env = {{"Y8_DRIVE_A", none}}});
    EXPECT_EQ(n.status, 1);
    EXPECT_EQ(n.out, until_writing + write_prompt);
    EXPECT_EQ(n.err, "drive A: (" + none + "): No such file or directory\n");
    EXPECT_FALSE(exists(none));
}

// A key at the write prompt writes the same nine sectors again: the floppy
// made writable meanwhile receives the whole image.
TEST_F(Bootflop, WritableFloppyInsertedAtThePrompt) {
    const Bytes boot = boot_file(100), sys16 = system_image(5000, 7), sys32 = system_image(9000, 8);
    files(boot, sys16, sys32);
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    TerminalRun t("bootflop", {os}, {.env = {{"Y8_DRIVE_A", image}}});
    ASSERT_TRUE(t.wait_for("Press ESC to cancel.")) << t.shown();
    ASSERT_EQ(::chmod(image.c_str(), 0644), 0);
    t.type("\r");
    ASSERT_TRUE(t.wait_for("Y8_OS is now 14Kb")) << t.shown();
    EXPECT_EQ(t.wait_exit(), 0);
    EXPECT_NE(t.shown().find("Press ESC to cancel.\r\n.....OK.\r\n"), std::string::npos) << t.shown();
    EXPECT_TRUE(read_file(image) == expected_floppy(boot, sys16, sys32));
}

// The floppy is written, but BOOTDISK.IMG cannot be made: one line that names
// the file and the DOS error, status 1.
TEST_F(Bootflop, BootDiskImageThatCannotBeCreated) {
    const Bytes boot = boot_file(100), sys16 = system_image(1, 7), sys32 = system_image(1, 8);
    files(boot, sys16, sys32);
    ASSERT_EQ(::mkdir((os + "/BOOTDISK.IMG").c_str(), 0755), 0);
    const RunResult r = bootflop({os});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("Writing to disk ..OK.\n")) << r.out;
    EXPECT_EQ(r.err, "Cannot create " + os + "/BOOTDISK.IMG: DOS error 5: access denied\n");
    EXPECT_TRUE(read_file(image) == expected_floppy(boot, sys16, sys32));
}

// BOOTDISK.IMG cannot be written (a full disk): the same, and the old
// BOOTDISK.IMG stays as it was, or there stays none; no other file is left.
TEST_F(Bootflop, BootDiskImageThatCannotBeWritten) {
    files(boot_file(100), system_image(1, 7), system_image(1, 8));
    const std::string saved = os + "/BOOTDISK.IMG";
    RunOptions full{.env = {{"Y8_DRIVE_A", image}}};
    add_host_faults(full, "", "", real_path(os));
    for (const bool old : {true, false}) {
        SCOPED_TRACE(old ? "over an old BOOTDISK.IMG" : "no BOOTDISK.IMG before");
        if (old) write_file(saved, Bytes(3000, 0x42));
        const RunResult r = run("bootflop", {os}, full);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.ends_with("Writing to disk ..OK.\n")) << r.out;
        EXPECT_EQ(r.err, "Cannot write " + saved + ": DOS error 5: access denied\n");
        if (old) {
            EXPECT_EQ(read_file(saved), Bytes(3000, 0x42));
            ASSERT_EQ(::unlink(saved.c_str()), 0);
        }
        EXPECT_FALSE(exists(saved));
        EXPECT_EQ(entries_of(os), (std::vector<std::string>{"BOOT.y8s", "SYSTEM16.y8s", "SYSTEM32.y8s"}));
    }
}

// BOOTDISK.IMG is replaced as a whole: a symbolic link of that name becomes
// the image, and the file it led to keeps its bytes.
TEST_F(Bootflop, BootDiskImageReplacesASymbolicLink) {
    const Bytes boot = boot_file(100), sys16 = system_image(1, 7), sys32 = system_image(1, 8);
    files(boot, sys16, sys32);
    const std::string other = dir.path + "/other.bin";
    write_file(other, Bytes(5000, 0x33));
    ASSERT_EQ(::symlink(other.c_str(), (os + "/BOOTDISK.IMG").c_str()), 0);
    const RunResult r = bootflop({os});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::lstat((os + "/BOOTDISK.IMG").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const Bytes floppy = expected_floppy(boot, sys16, sys32);
    EXPECT_EQ(read_file(os + "/BOOTDISK.IMG"), Bytes(floppy.begin(), floppy.begin() + 3 * 512));
    EXPECT_EQ(read_file(other), Bytes(5000, 0x33));
}

// Refused before anything is written: BOOTDISK.IMG that is drive A:'s own
// image (by its name, a link to it, or a link drive A: names), and a disk
// whose size is not that of the drive's floppies.
TEST_F(Bootflop, RefusesToOverwriteItsOwnDriveOrAForeignDisk) {
    const Bytes boot = boot_file(100), sys16 = system_image(1, 7), sys32 = system_image(1, 8);
    files(boot, sys16, sys32);
    const std::string head = "bootflop V1.3\nWorkPath: " + os + "/\n" + search_report(&boot, &sys16, &sys32);
    const std::string own = "BOOTDISK.IMG is drive A:'s own image: saving it would destroy the floppy.\n";
    const std::string until_geometry =
        "Preparing image...\n"
        "Boot.y8s        : 1 Sector\n"
        "System16.y8s    : 1 Sector\n"
        "System32.y8s    : 1 Sector\n"
        "Disk Geometry in CHS: 80 2 18 Sectors: 2880 Space: 1474560\n";
    const std::string saved = os + "/BOOTDISK.IMG";
    const std::string link = dir.path + "/link.img";
    struct Row {
        std::string what;
        std::string drive;  // Y8_DRIVE_A
        std::string make;   // "file": the drive is BOOTDISK.IMG; "link": BOOTDISK.IMG leads to it;
                            // "drive link": drive A: is a link to BOOTDISK.IMG
        std::size_t size;   // of the drive's image
        std::string out;
    };
    const Row rows[] = {
        {"the drive is BOOTDISK.IMG", saved, "file", floppy_size, head + own},
        {"BOOTDISK.IMG leads to the drive", image, "link", floppy_size, head + own},
        {"the drive leads to BOOTDISK.IMG", link, "drive link", floppy_size, head + own},
        {"a 1 MiB disk", image, "", 1 << 20,
         head + until_geometry +
             "The disk in drive A: holds 1048576 bytes, not the 1474560 of this drive's floppies.\n"},
        {"one sector short", image, "", floppy_size - 512,
         head + until_geometry +
             "The disk in drive A: holds 1474048 bytes, not the 1474560 of this drive's floppies.\n"},
        {"one byte long", image, "", floppy_size + 1,
         head + until_geometry +
             "The disk in drive A: holds 1474561 bytes, not the 1474560 of this drive's floppies.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ::unlink(saved.c_str());
        ::unlink(link.c_str());
        const std::string medium = row.make == "file" || row.make == "drive link" ? saved : image;
        write_file(medium, Bytes(row.size, old_content));
        if (row.make == "link") {
            ASSERT_EQ(::symlink(image.c_str(), saved.c_str()), 0);
        }
        if (row.make == "drive link") {
            ASSERT_EQ(::symlink(saved.c_str(), link.c_str()), 0);
        }
        const RunResult r = run("bootflop", {os}, {.input = "k", .env = {{"Y8_DRIVE_A", row.drive}}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(medium), Bytes(row.size, old_content));
        if (row.make == "link") {
            struct stat st {};
            ASSERT_EQ(::lstat(saved.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        }
    }
}

// BOOTDISK.IMG is never a system file it is made from (another name of
// it here), and a system file that is a FIFO is refused, not waited for.
TEST_F(Bootflop, RefusesABootDiskImageThatIsASystemFileAndWaitsOnNoFifo) {
    const Bytes boot = boot_file(100), sys16 = system_image(1, 7), sys32 = system_image(1, 8);
    files(boot, sys16, sys32);
    const std::string head = "bootflop V1.3\nWorkPath: " + os + "/\n" + search_report(&boot, &sys16, &sys32);
    for (const std::string name : {"BOOT.y8s", "SYSTEM16.y8s", "SYSTEM32.y8s"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(::link((os + "/" + name).c_str(), (os + "/BOOTDISK.IMG").c_str()), 0);
        const std::string label = name == "BOOT.y8s"       ? "Boot.y8s"
                                  : name == "SYSTEM16.y8s" ? "System16.y8s"
                                                           : "System32.y8s";
        const RunResult r = bootflop({os}, "k");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, head + "BOOTDISK.IMG is " + label + ": saving it would destroy the system file.\n");
        EXPECT_EQ(read_file(os + "/" + name), name == "BOOT.y8s" ? boot : name == "SYSTEM16.y8s" ? sys16 : sys32);
        EXPECT_EQ(read_file(image), Bytes(floppy_size, old_content));
        ::unlink((os + "/BOOTDISK.IMG").c_str());
    }
    ::unlink((os + "/BOOT.y8s").c_str());
    ASSERT_EQ(::mkfifo((os + "/BOOT.y8s").c_str(), 0600), 0);
    const RunResult r = run("bootflop", {os}, {.input = "k", .env = {{"Y8_DRIVE_A", image}}, .timeout_seconds = 20});
    EXPECT_FALSE(r.signaled) << "waited on the FIFO";
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "DOS error 5: access denied\n");
    expect_untouched(os);
}

// floplist, once built, sees the new floppy as an empty Y8_FS volume.
TEST_F(Bootflop, FloplistListsTheNewFloppyAsEmpty) {
    if (!exists(program_path("floplist"))) GTEST_SKIP() << "floplist is not built";
    files(boot_file(300), system_image(2000, 1), system_image(3000, 2));
    ASSERT_EQ(bootflop({os}).status, 0);
    const RunResult r = run("floplist", {}, {.env = {{"Y8_DRIVE_A", image}}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "floplist V1.0\nFirstDataSector: 12\nThis disk is formated to Y8_Fs, but has no files on it.\n");
}

}  // namespace
