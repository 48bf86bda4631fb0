// peconv end to end: the exact report, the application file's bytes, the
// refusals and the failures of the input and output files.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exe_builder.h"
#include "files.h"
#include "loop_device.h"
#include "process.h"
#include "y8fs_format.h"

using namespace y8test;
using namespace std::string_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int nobody = 65534;

std::string intro(const std::string& exe, const std::string& out, const std::string& size) {
    return "PECONV V1.0\nEXEFILE    : " + exe + "\nOUTFILE    : " + out + "\nSIZE       : " + size + "\n";
}

// The report of the one-object example up to the blank line before its object.
const std::string example_headers =
    "READING...DONE\n"
    "ID                : MZ\n"
    "EntryPoint        : 0:0\n"
    "NEW               : TRUE\n"
    "NEW Header Offset : 00000080\n"
    "NEW Header Sign   : PE\0\0\n"
    "Needs a CPU type  : 014C\n"
    "RVA EntryPoint    : 00001000\n"
    "Objects           : 0001\n"
    "Remaining HeaderBs: 00E0\n"
    "\n"s;

const std::string example_object =
    "Obj Name          : .text\0\0\0\n"
    "Flags             : 60000020h\n"
    "pSize             : 512 Bytes\n"
    "pOffset           : 00000400h\n"
    "vSize             : 512 Bytes\n"
    "vOffset           : 00001000h\n"s;

const Bytes example_code = pattern(0x200, 41);

Exe example_exe() { return build_exe({.sections = {{.name = ".text", .data = example_code}}, .entry_point = 0x1000}); }

class PeconvRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        ::chmod(dir.path.c_str(), 0777);  // also for the runs as another user
    }
    std::string path(const std::string& name) const { return dir.path + "/" + name; }
    RunResult convert(const std::string& exe, const std::string& out, int uid = -1) const {
        return run("peconv", {exe, out}, {.cwd = dir.path, .uid = uid});
    }
    TempDir dir;
};

}  // namespace

// The one-object example: its whole report, and a file that replaces the old
// one: the stub, zeros, the object's 512 bytes at 0xF00, 4352 bytes in all.
TEST_F(PeconvRun, ConvertsTheOneObjectExample) {
    write_file(path("in.exe"), example_exe().bytes);
    write_file(path("out.app"), Bytes(10000, 0xEE));
    const RunResult r = convert("in.exe", "out.app");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, intro("in.exe", "out.app", "1536") + example_headers + example_object +
                         "\nFixing addresses...\nDone...\n");
    Bytes expected(4352, 0);
    const Bytes stub = {0xE8, 0xFB, 0x0E, 0x00, 0x00, 0xCB};
    std::copy(stub.begin(), stub.end(), expected.begin());
    std::copy(example_code.begin(), example_code.end(), expected.begin() + 0xF00);
    EXPECT_EQ(load_file(path("out.app")), expected);
}

// Inputs refused after their report: exit status 1 and no output file.
TEST_F(PeconvRun, RefusedInputsLeaveNoOutput) {
    Bytes plain_dos(0x200, 0);
    plain_dos[0] = 'M';
    plain_dos[1] = 'Z';
    y8fs::store_le16(plain_dos.data() + 0x18, 0x1C);
    Exe low = example_exe();
    y8fs::store_le32(low.bytes.data() + low.object_table + 12, 0x80);
    Exe beyond = example_exe();
    y8fs::store_le32(beyond.bytes.data() + beyond.object_table + 20, 0x500);

    struct Case {
        const char* what;
        Bytes exe;
        std::string report;  // after the "SIZE" line
    };
    const Case cases[] = {
        {"plain DOS", plain_dos,
         "READING...DONE\nID                : MZ\nEntryPoint        : 0:0\nNEW               : FALSE\n"
         "This tool only works with NEW format exes... \n"},
        {"empty",
         {},
         "READING...DONE\nID                : \x1A\x1A\nEntryPoint        : 6682:6682\nNEW               : FALSE\n"
         "This tool only works with NEW format exes... \n"},
        {"low object", low.bytes,
         example_headers + "Object 1 (.text) refused: its vOffset 00000080h is below 00000106h\n"},
        {"data beyond the end", beyond.bytes,
         example_headers +
             "Object 1 (.text) refused: its raw data (pOffset 00000500h, pSize 512 Bytes) lies beyond the end of the "
             "executable\n"},
    };
    for (const Case& c : cases) {
        write_file(path("in.exe"), c.exe);
        const RunResult r = convert("in.exe", "out.app");
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.out, intro("in.exe", "out.app", std::to_string(c.exe.size())) + c.report) << c.what;
        EXPECT_FALSE(load_file(path("out.app"))) << c.what;
    }
}

// An input that cannot be opened ends the program after the "SIZE" label
// with its DOS error code; nothing is created.
TEST_F(PeconvRun, UnreadableInputEndsWithTheDosError) {
    write_file(path("closed.exe"), example_exe().bytes);
    ASSERT_EQ(::chmod(path("closed.exe").c_str(), 0000), 0);
    ::mkdir(path("folder").c_str(), 0777);
    // A FIFO that no writer opens: refused, not waited for.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0666), 0);
    struct Case {
        std::string exe;
        int uid;
        int status;
        std::string error;
    };
    std::vector<Case> cases = {
        {"missing.exe", -1, 2, "DOS error 2: file not found\n"},
        {"folder", -1, 5, "DOS error 5: access denied\n"},
        {"fifo", -1, 5, "DOS error 5: access denied\n"},
    };
    if (::geteuid() == 0) cases.push_back({"closed.exe", nobody, 5, "DOS error 5: access denied\n"});
    for (const Case& c : cases) {
        const RunResult r = convert(c.exe, "out.app", c.uid);
        EXPECT_EQ(r.status, c.status) << c.exe;
        EXPECT_EQ(r.err, c.error) << c.exe;
        EXPECT_EQ(r.out, "PECONV V1.0\nEXEFILE    : " + c.exe + "\nOUTFILE    : out.app\nSIZE       : ") << c.exe;
        EXPECT_FALSE(load_file(path("out.app"))) << c.exe;
    }
}

// The output replaces its name: never when that is the executable, by its
// own name, another name of it or a link to it.
TEST_F(PeconvRun, OutputThatIsTheExecutableIsRefused) {
    const Bytes exe = example_exe().bytes;
    write_file(path("in.exe"), exe);
    ASSERT_EQ(::link(path("in.exe").c_str(), path("other.app").c_str()), 0);
    ASSERT_EQ(::symlink("in.exe", path("link.app").c_str()), 0);
    for (const std::string out : {"in.exe", "other.app", "link.app"}) {
        const RunResult r = convert("in.exe", out);
        EXPECT_EQ(r.status, 1) << out;
        EXPECT_EQ(r.out, "PECONV V1.0\nEXEFILE    : in.exe\nOUTFILE    : " + out +
                             "\nThe output file is the executable itself: nothing written.\n")
            << out;
        EXPECT_EQ(load_file(path("in.exe")), exe) << out;
    }
    EXPECT_EQ(entries_of(dir.path), (std::vector<std::string>{"in.exe", "link.app", "other.app"}));
}

// Nothing is written to the input: a read-only one converts like any other.
TEST_F(PeconvRun, ReadOnlyInputIsConverted) {
    write_file(path("in.exe"), example_exe().bytes);
    ASSERT_EQ(::chmod(path("in.exe").c_str(), 0444), 0);
    const RunResult r = convert("in.exe", "out.app", ::geteuid() == 0 ? nobody : -1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const auto file = load_file(path("out.app"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 4352u);
}

// An output file that cannot be created or written: one line with its name
// and the reason, status 1, and the report only as far as it went.
TEST_F(PeconvRun, OutputFailuresEndWithStatusOne) {
    write_file(path("in.exe"), example_exe().bytes);
    struct Case {
        std::string out;
        std::string report;  // after the headers
        std::string error;
    };
    const Case cases[] = {
        {"missing/out.app", "", "Cannot create output file missing/out.app: DOS error 2: file not found\n"},
        {".", "", "Cannot create output file .: DOS error 5: access denied\n"},
        // A device is not replaced by a file.
        {"/dev/full", "", "Cannot create output file /dev/full: DOS error 5: access denied\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = convert("in.exe", c.out);
        EXPECT_EQ(r.status, 1) << c.out;
        EXPECT_EQ(r.err, c.error) << c.out;
        EXPECT_EQ(r.out, intro("in.exe", c.out, "1536") + example_headers + c.report) << c.out;
    }
}

// The output is saved whole or not at all: a full disk leaves the old file
// as it was (or none) and no other file behind; a symbolic link of the
// output's name is replaced, and the file it led to keeps its bytes.
TEST_F(PeconvRun, OutputIsSavedWholeOrNotAtAll) {
    write_file(path("in.exe"), example_exe().bytes);
    RunOptions full{.cwd = dir.path};
    add_host_faults(full, "", "", real_path(dir.path));
    for (const bool old : {true, false}) {
        SCOPED_TRACE(old ? "over an old file" : "no file before");
        if (old) write_file(path("out.app"), Bytes(10000, 0xEE));
        const RunResult r = run("peconv", {"in.exe", "out.app"}, full);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Cannot write output file out.app: DOS error 5: access denied\n");
        EXPECT_EQ(r.out, intro("in.exe", "out.app", "1536") + example_headers + example_object);
        const std::vector<std::string> left = old ? std::vector<std::string>{"in.exe", "out.app"}
                                                  : std::vector<std::string>{"in.exe"};
        EXPECT_EQ(entries_of(dir.path), left);
        if (old) {
            EXPECT_EQ(load_file(path("out.app")), Bytes(10000, 0xEE));
            ASSERT_EQ(::unlink(path("out.app").c_str()), 0);
        }
    }

    write_file(path("kept.bin"), Bytes(700, 0x5A));
    ASSERT_EQ(::symlink("kept.bin", path("link.app").c_str()), 0);
    const RunResult r = convert("in.exe", "link.app");
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::lstat(path("link.app").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(load_file(path("link.app"))->size(), 4352u);
    EXPECT_EQ(load_file(path("kept.bin")), Bytes(700, 0x5A));
}

// An executable of more than 64 KiB is read whole: its second object, past
// the first 64 KiB of the file, lands from where it really is.
TEST_F(PeconvRun, ConvertsAnExecutableLargerThan64KiB) {
    const Bytes text = pattern(0x10000, 43), data = pattern(0x2000, 47);
    const Exe exe = build_exe({.sections = {{.name = ".text", .data = text},
                                            {.name = ".data", .data = data, .flags = data_flags},
                                            {.name = ".bss", .virtual_size = 0x1000, .flags = bss_flags}},
                               .entry_point = 0x1234});
    write_file(path("big.exe"), exe.bytes);
    const RunResult r = convert("big.exe", "big.app");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, intro("big.exe", "big.app", "74752").size()), intro("big.exe", "big.app", "74752"));
    EXPECT_NE(r.out.find("pOffset           : 00010400h\n"), std::string::npos);
    Bytes expected(0x10F00 + 0x2000, 0);
    const Bytes stub = {0xE8, 0x2F, 0x11, 0x00, 0x00, 0xCB};
    std::copy(stub.begin(), stub.end(), expected.begin());
    std::copy(text.begin(), text.end(), expected.begin() + 0xF00);
    std::copy(data.begin(), data.end(), expected.begin() + 0x10F00);
    EXPECT_EQ(load_file(path("big.app")), expected);
}

// A name longer than a DOS string is refused, not cut to another name.
TEST_F(PeconvRun, OverlongNameIsRefused) {
    const RunResult r = convert(std::string(300, 'a'), "out.app");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "PECONV V1.0\n");
    EXPECT_EQ(r.err.rfind("argument too long", 0), 0u) << r.err;
}
