// The open for writing: what it refuses, and why, on memory devices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_device.h"
#include "volume_builder.h"
#include "y8fs.h"

using namespace y8test;

namespace {

struct Case {
    const char* name;
    std::vector<EntryPlan> entries;  // on a volume of 16 slots: the table ends at 5, FirstAvail at the last run's end
    bool floppy;                     // sector 0 carries the boot mark
    y8fs_write_rule rule;
    y8fs_refusal refused;
    const char* problem;  // damaged: the line of the problem that refused it
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Slot 0's stray flag bit leaves writing safe; slot 1's run over slot 0's does not.
const std::vector<EntryPlan> sound = {{.name = "a", .start = 5}, {.name = "b", .sectors = 2, .start = 6}};
const std::vector<EntryPlan> harmless = {{.name = "a", .start = 5, .flags = 2}, {.name = "b", .start = 6}};
const std::vector<EntryPlan> both = {{.name = "a", .sectors = 2, .start = 5, .flags = 2}, {.name = "b", .start = 6}};

const Case cases[] = {
    {"Sound", sound, false, y8fs_write_rule::unsafe, y8fs_refusal::none, ""},
    {"SoundToTheStrictRule", sound, false, y8fs_write_rule::sound, y8fs_refusal::none, ""},
    {"HarmlessProblem", harmless, false, y8fs_write_rule::unsafe, y8fs_refusal::none, ""},
    {"HarmlessProblemToTheStrictRule", harmless, false, y8fs_write_rule::sound, y8fs_refusal::damaged,
     "slot 0 <a>: flags 0x02: no bit but bit 0 (deleted) may be set"},
    {"UnsafeAfterAHarmlessOne", both, false, y8fs_write_rule::unsafe, y8fs_refusal::damaged,
     "slot 1 <b>: data at 6 starts before the data of slot 0 ends at 7"},
    {"UnsafeAfterAHarmlessOneToTheStrictRule", both, false, y8fs_write_rule::sound, y8fs_refusal::damaged,
     "slot 0 <a>: flags 0x02: no bit but bit 0 (deleted) may be set"},
    // A floppy volume is refused before its table is judged: this one's
    // runs overlap too.
    {"Floppy", both, true, y8fs_write_rule::unsafe, y8fs_refusal::floppy, ""},
    {"SoundFloppy", sound, true, y8fs_write_rule::sound, y8fs_refusal::floppy, ""},
};

class OpenForWriting : public MemoryDeviceTest, public testing::WithParamInterface<std::tuple<Case, bool>> {
protected:
    void make(const Case& c) {
        SuperblockPlan sb;
        std::uint32_t end = 5;
        for (const EntryPlan& e : c.entries) end = std::max(end, e.start + e.sectors);
        sb.first_avail = end;
        write_volume(*medium, sb, c.entries);
        if (c.floppy) write_bytes(*medium, 510, {0x55, 0xAA});
    }

    // Whether a writer could open the medium now: no lock is left on it.
    bool free_to_write() {
        testing::internal::CaptureStderr();
        y8fs_volume* volume = y8fs_open(device.c_str(),
                                        memory_options(*medium, 0, y8fs_table_read::none, y8fs_trust::trusted));
        (void)testing::internal::GetCapturedStderr();
        return volume != nullptr && y8fs_close(volume) == 0;
    }
};

TEST_P(OpenForWriting, RefusesFloppyAndDamagedVolumesAndSaysWhy) {
    const auto& [c, in_pieces] = GetParam();
    make(c);
    y8fs_table_pass pass;
    pass.name = "b";
    testing::internal::CaptureStderr();
    y8fs_writable opened = y8fs_open_for_writing(device.c_str(), memory_options(*medium, 0), c.rule,
                                                 in_pieces ? &pass : nullptr);
    // The refusal is the caller's to tell.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(opened.refused, c.refused);
    if (c.refused == y8fs_refusal::damaged) {
        EXPECT_EQ(y8fs_problem_line(opened.problem), c.problem);
    }
    EXPECT_EQ(pass.problems, nullptr);
    // The pass of a writer in pieces did what it asked, refused or not.
    if (in_pieces) {
        EXPECT_EQ(pass.found, 1);
    }
    if (c.refused != y8fs_refusal::none) {
        EXPECT_EQ(opened.volume, nullptr);
        EXPECT_TRUE(free_to_write()) << "a refused volume is closed again";
        return;
    }
    ASSERT_NE(opened.volume, nullptr);
    EXPECT_EQ(y8fs_table(*opened.volume).size(), in_pieces ? 0u : c.entries.size());
    EXPECT_FALSE(free_to_write()) << "held under the writer's lock";
    opened.volume.reset();
    EXPECT_TRUE(free_to_write()) << "the handle closes it";
}

INSTANTIATE_TEST_SUITE_P(, OpenForWriting, testing::Combine(testing::ValuesIn(cases), testing::Bool()),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param).name) +
                                    (std::get<1>(row.param) ? "InPieces" : "Whole");
                         });

class OpenForWritingFails : public MemoryDeviceTest {};

// What cannot be opened, or whose table cannot be read, is not_opened after
// the library's own message of the failed open.
TEST_F(OpenForWritingFails, WithTheLibrarysMessage) {
    for (const bool in_pieces : {false, true}) {
        SCOPED_TRACE(in_pieces ? "in pieces" : "whole");
        y8fs_table_pass pass;
        testing::internal::CaptureStderr();
        const y8fs_writable blank = y8fs_open_for_writing(device.c_str(), memory_options(*medium, 0),
                                                          y8fs_write_rule::unsafe, in_pieces ? &pass : nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "y8fs_open: Signature wrong on " + device + " (begins with 00 00 00 00)\n");
        EXPECT_EQ(blank.refused, y8fs_refusal::not_opened);
        EXPECT_EQ(blank.volume, nullptr);
    }

    // CurObjects beyond the medium: the whole open refuses the counter, the
    // open in pieces trusts it and fails the read of the table.
    write_volume(*medium, {.cur_objects = 100000}, {{.name = "a", .start = 5}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_open_for_writing(device.c_str(), memory_options(*medium, 0), y8fs_write_rule::unsafe).refused,
              y8fs_refusal::not_opened);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("y8fs_open: ", 0), 0u);
    y8fs_table_pass pass;
    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_open_for_writing(device.c_str(), memory_options(*medium, 0), y8fs_write_rule::unsafe, &pass).refused,
              y8fs_refusal::not_opened);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "y8fs_open: Colud not read sector #2048 (" + device + ")\n");

    // A volume open for writing keeps a second writer out.
    write_volume(*medium, {.first_avail = 6}, {{.name = "a", .start = 5}});
    y8fs_writable first = y8fs_open_for_writing(device.c_str(), memory_options(*medium, 0), y8fs_write_rule::unsafe);
    ASSERT_EQ(first.refused, y8fs_refusal::none);
    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_open_for_writing(device.c_str(), memory_options(*medium, 0), y8fs_write_rule::unsafe).refused,
              y8fs_refusal::not_opened);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    // Closed now: then the handle is empty and the medium free.
    EXPECT_EQ(y8fs_close(first.volume), 0);
    EXPECT_EQ(first.volume, nullptr);
    EXPECT_EQ(y8fs_close(first.volume), 0);
    EXPECT_EQ(y8fs_open_for_writing(device.c_str(), memory_options(*medium, 0), y8fs_write_rule::unsafe).refused,
              y8fs_refusal::none);
}

}  // namespace
