// flopdrop: only the deleted bit of the first live entry of the name changes.
#include "terminal.h"
#include "tool_fixture.h"

using namespace y8test;
namespace f = y8fs;

namespace {

class Flopdrop : public FloppyTool {};

TEST_F(Flopdrop, DeletesTheFirstLiveEntryOfTheNameThenTheNext) {
    write_floppy(image, {},
                 {{.name = "SAME", .type = "SYS.", .start = 38, .flags = 0x40},
                  {.name = "OTHER", .type = "SYS.", .start = 39},
                  {.name = "SAME", .type = "SYS.", .start = 40}});
    const auto before = medium();
    const std::string done = "flopdrop V1.0\nDeleting SAME...\nDeleted...\n";

    RunResult r = tool("flopdrop", {"SAME"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, done);
    auto expected = before;
    expected[4 * 512 + 16] = 0x41;  // the other bits of flags stay
    EXPECT_EQ(medium(), expected);

    r = tool("flopdrop", {"SAME"});
    EXPECT_EQ(r.out, done);
    expected[4 * 512 + 256 + 16] = 0x01;
    EXPECT_EQ(medium(), expected);  // CurObjects and FirstAvail unchanged

    // The last slot in use is still counted, no longer listed.
    EXPECT_EQ(tool("floplist", {}).out,
              "floplist V1.0\nFirstDataSector: 4\nFiles: 3/128\n"
              "002 SYS. [OTHER]\n    Size: 1 Sector(s) = 0Kb  Ofs: 39\n");
    r = tool("flopdrop", {"SAME"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "flopdrop V1.0\nDeleting SAME...\nFile Not Found.\n");
}

TEST_F(Flopdrop, RefusalsWriteNothing) {
    FloppyPlan not_y8;
    not_y8.signature[1] = 'Z';
    const std::string usage = "Specify the file to delete on the commandline...\n";
    struct Row {
        std::string what;
        FloppyPlan layout;
        std::vector<std::string> args;
        std::string out;
    };
    const Row rows[] = {
        {"no argument", {}, {}, usage},
        {"two arguments", {}, {"Data.bin", "x"}, usage},
        {"not Y8_FS",
         not_y8,
         {"Data.bin"},
         "flopdrop V1.0\nDeleting Data.bin...\nThis disk is not formated to Y8_FS.\n"},
        {"only deleted", {}, {"Gone.bin"}, "flopdrop V1.0\nDeleting Gone.bin...\nFile Not Found.\n"},
        {"other case", {}, {"data.bin"}, "flopdrop V1.0\nDeleting data.bin...\nFile Not Found.\n"},
    };
    for (const Row& row : rows) {
        write_floppy(image, row.layout, {{.name = "Data.bin"}, {.name = "Gone.bin", .flags = 1}});
        const auto before = medium();
        const RunResult r = tool("flopdrop", row.args, "k");
        EXPECT_EQ(r.status, 1) << row.what;
        EXPECT_EQ(r.out, row.out) << row.what;
        EXPECT_EQ(medium(), before) << row.what;
    }
}

// "File Not Found." ends at once; the other refusals wait for a key.
TEST_F(Flopdrop, NotFoundEndsWithoutWaitingForAKey) {
    write_floppy(image, {}, {});
    TerminalRun not_found("flopdrop", {"X"}, {.env = {{"Y8_DRIVE_A", image}}});
    EXPECT_EQ(not_found.wait_exit(), 1) << not_found.shown();

    TerminalRun usage("flopdrop", {}, {.env = {{"Y8_DRIVE_A", image}}});
    ASSERT_TRUE(usage.wait_for("commandline..."));
    EXPECT_EQ(usage.wait_exit(300), -1);
    usage.type("k");
    EXPECT_EQ(usage.wait_exit(), 1);
}

// A name is read whole, not cut at 43 characters: the whole road by a
// 50-character name.
TEST_F(Flopdrop, LongNameRoad) {
    write_floppy(image, {}, {});
    const std::string name(50, 'L');
    file("in", "x");
    EXPECT_EQ(tool("flopput", {"in", name}).status, 0);
    const std::string listed = "001 SYS. [" + name + "]\n";
    EXPECT_NE(tool("floplist", {}).out.find(listed), std::string::npos);
    EXPECT_EQ(tool("flopput", {"in", name}).status, 1);
    EXPECT_EQ(tool("flopdrop", {name.substr(0, 43)}).status, 1);
    const RunResult r = tool("flopdrop", {name});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "flopdrop V1.0\nDeleting " + name + "...\nDeleted...\n");
    EXPECT_EQ(tool("floplist", {}).out.find(listed), std::string::npos);
}

// The name as the user gave it is shown escaped on a terminal, as it is
// stored when it is found; into a pipe as given.
TEST_F(Flopdrop, ControlBytesOfTheNameAreEscapedOnATerminalOnly) {
    const std::string name = "x\x1b[2J\ny";
    write_floppy(image, {}, {{.name = name, .type = "SYS.", .start = 38}});
    TerminalRun t("flopdrop", {name}, {.env = {{"Y8_DRIVE_A", image}, {"NO_COLOR", "1"}}});
    ASSERT_EQ(t.wait_exit(), 0) << t.shown();
    EXPECT_EQ(t.shown(), "flopdrop V1.0\r\nDeleting x\\x1b[2J\\x0ay...\r\nDeleted...\r\n");
    const RunResult piped = tool("flopdrop", {name});
    EXPECT_EQ(piped.out, "flopdrop V1.0\nDeleting " + name + "...\nFile Not Found.\n");
}

}  // namespace
