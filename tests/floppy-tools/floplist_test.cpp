// floplist: exact listings, refusals and the terminal's colours.
#include <unistd.h>

#include "terminal.h"
#include "tool_fixture.h"

using namespace y8test;

namespace {

class Floplist : public FloppyTool {};

TEST_F(Floplist, ListsLiveEntriesByTheirSlotNumbers) {
    write_floppy(image, {},
                 {{.name = "KERNEL.BIN", .type = "SYS.", .sectors = 1, .start = 38},
                  {.name = "OLD", .type = "SYS.", .sectors = 9, .start = 39, .flags = 1},
                  {.name = "README.TXT", .type = "SYS.", .sectors = 3, .start = 250},
                  {.name = std::string(50, 'N'), .type = std::string("A\0\0B", 4), .sectors = 0xFFFFFFFF,
                   .start = 0x80000000}});
    const RunResult r = tool("floplist", {"ignored", "arguments"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "floplist V1.0\n"
                     "FirstDataSector: 4\n"
                     "Files: 4/128\n"
                     "001 SYS. [KERNEL.BIN]\n"
                     "    Size: 1 Sector(s) = 0Kb  Ofs: 38\n"
                     "003 SYS. [README.TXT]\n"
                     "    Size: 3 Sector(s) = 1Kb  Ofs: 250\n"
                     "004 " + std::string("A\0\0B", 4) + " [" + std::string(50, 'N') + "]\n"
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
    std::vector<EntrySpec> entries(1000, EntrySpec{.name = "gone", .flags = 1});
    entries.push_back({.name = "last", .type = "SYS.", .sectors = 2, .start = 400});
    write_floppy(image, {.max_objects = 2000}, entries);
    const RunResult r = tool("floplist", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "floplist V1.0\nFirstDataSector: 4\nFiles: 1001/2000\n"
                     "1001 SYS. [last]\n    Size: 2 Sector(s) = 1Kb  Ofs: 400\n");
}

TEST_F(Floplist, RefusesWhatItCannotList) {
    FloppySpec not_y8;
    not_y8.signature = {'+', 'Y', '8', '_', 'F', 'S', '-', 0};
    write_floppy(image, not_y8, {});
    RunResult r = tool("floplist", {}, "k");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "floplist V1.0\nThis disk is not formated to Y8_FS.\n");

    write_floppy(image, {.max_objects = 65536}, {});
    r = tool("floplist", {});
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.out, "floplist V1.0\n");
    EXPECT_EQ(r.err, "range error: 65536 does not fit\n");
}

// A table sector that cannot be read stops the listing at the prompt.
TEST_F(Floplist, EscAtAReadPromptEndsMidListing) {
    std::vector<EntrySpec> entries;
    for (int i = 0; i < 6; ++i) entries.push_back({.name = "F" + std::to_string(i), .type = "SYS.", .start = 40u + i});
    write_floppy(image, {}, entries);
    ASSERT_EQ(::truncate(image.c_str(), 5 * 512), 0);  // the second table sector is missing
    const RunResult r = tool("floplist", {});
    EXPECT_EQ(r.status, 1);
    std::string four;
    for (int i = 0; i < 4; ++i) {
        four += "00" + std::to_string(i + 1) + " SYS. [F" + std::to_string(i) + "]\n    Size: 1 Sector(s) = 0Kb  Ofs: " +
                std::to_string(40 + i) + "\n";
    }
    EXPECT_EQ(r.out, "floplist V1.0\nFirstDataSector: 4\nFiles: 6/128\n" + four + read_prompt);
}

TEST_F(Floplist, ColoursOnATerminal) {
    write_floppy(image, {}, {{.name = "README.TXT", .type = "SYS.", .sectors = 3, .start = 250}});
    TerminalRun t("floplist", {}, {.env = {{"Y8_DRIVE_A", image}}});
    ASSERT_EQ(t.wait_exit(), 0) << t.shown();
    EXPECT_EQ(t.shown(), "\x1b[97mfloplist V1.0\r\n\x1b[37mFirstDataSector: 4\r\nFiles: 1/128\r\n"
                         "\x1b[97m001 \x1b[92mSYS.\x1b[93m [README.TXT]\r\n"
                         "\x1b[37m    Size: 3 Sector(s) = 1Kb  Ofs: 250\r\n\x1b[0m");
}

}  // namespace
