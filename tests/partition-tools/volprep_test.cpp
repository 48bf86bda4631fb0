// volprep end to end on image files, and on a real loop device for what a
// partition's block device changes: the arguments, the dialogue and its
// outcomes, with the exact texts and statuses.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "loop_device.h"
#include "process.h"
#include "volume_builder.h"

using namespace y8test;
namespace f = y8fs;

namespace {

const std::string usage =
    "Usage: volprep [-y] [-q] [-p] <partition> <max-objects> [<16-sects> <32-sects>]\n"
    "       volprep [-y] [-q] -i <image file> [--partition <n> | --offset <bytes>[,<length>]] <max-objects>\n"
    "               [<16-sects> <32-sects>]\n";

std::string substitute(std::string text, const std::string& key, const std::string& value) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
}

struct Areas {
    std::uint32_t max_objects;
    int sys16, sys32;
};

struct Case {
    const char* name;
    std::vector<std::string> args;  // "{vol}" is the volume: "-i <image>", or the device's path
    std::string input;
    std::optional<Areas> shown;       // the values in the question, when it is asked
    std::vector<std::string> echoed;  // answers refused before the last one
    std::string ending;               // after the last question
    std::string err;                  // "{path}" is the volume's path
    int status;
    std::optional<Areas> created;  // the volume written; none: sector 0 stays as it was
    bool existing_volume = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The question about the volume at `path`, an image file or a partition.
std::string question(const std::string& medium, const std::string& path, const Areas& a) {
    return "\n\n\nvolprep\nAbout to initialize " + medium + " *" + path + "* for " + std::to_string(a.max_objects) +
           " max objects. Sect16=" + std::to_string(a.sys16) + ". Sect32=" + std::to_string(a.sys32) +
           "\nRemember that the " + medium +
           " must be blanked before running this program.\n"
           "Please type \"yes\" to confirm:";
}

// Runs the case on the volume at `path`, given to volprep as `volume` (the
// arguments "{vol}" stands for), and checks the dialogue, the outcome and
// sector 0; a volume made is listed by volshow, given the volume the same way.
void run_case(const Case& c, const std::vector<std::string>& volume, const std::string& path) {
    if (c.existing_volume) write_volume(path, SuperblockPlan{}, {});
    const Sector before = read_sector(path, 0);

    std::vector<std::string> args;
    for (const std::string& a : c.args) {
        if (a == "{vol}") {
            args.insert(args.end(), volume.begin(), volume.end());
        } else {
            args.push_back(a);
        }
    }
    const RunResult r = run("volprep", args, {.input = c.input});

    // The path in the question is the one given, -i's or the first.
    const bool image = args[0] == "-i";
    const std::string shown_path = image ? args[1] : args[0];
    const std::string medium = image ? "image" : "partition";
    std::string out;
    if (c.shown) {
        for (const std::string& e : c.echoed) out += question(medium, shown_path, *c.shown) + "<" + e + "> ???\n";
        out += question(medium, shown_path, *c.shown) + c.ending;
    }
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, substitute(c.err, "{path}", path));
    EXPECT_EQ(r.status, c.status);

    if (!c.created) {
        EXPECT_EQ(read_sector(path, 0), before);
        return;
    }
    SuperblockPlan sb;
    sb.max_objects = c.created->max_objects;
    sb.cur_objects = 0;
    sb.max_sectors = 2048;
    sb.sys16 = static_cast<std::uint8_t>(c.created->sys16);
    sb.sys32 = static_cast<std::uint8_t>(c.created->sys32);
    sb.first_data_sector = 1u + sb.sys16 + sb.sys32;
    EXPECT_EQ(read_sector(path, 0), make_sector0(sb, 0));
    const RunResult listing = run("volshow", volume);
    EXPECT_EQ(listing.status, 0) << listing.err;
}

class Volprep : public ImageFileTest, public testing::WithParamInterface<Case> {};

TEST_P(Volprep, DialogueAndOutcome) { run_case(GetParam(), {"-i", image}, image); }

const std::string long_answer(300, 'a');

INSTANTIATE_TEST_SUITE_P(
    , Volprep,
    testing::Values(
        Case{"TwoArguments", {"{vol}", "16"}, "yes\n", Areas{16, 0, 0}, {}, "Done.\n", "", 0, Areas{16, 0, 0}},
        Case{"FourArgumentsLowBytes",
             {"{vol}", "16", "300", "256"},
             "YES\n",
             Areas{16, 44, 0},
             {},
             "Done.\n",
             "",
             0,
             Areas{16, 44, 0}},
        Case{"SignAndBlanksAndTrailingLetters",
             {"{vol}", " +100abc", "3x", "-252"},
             "Yes\n",
             Areas{100, 3, 4},
             {},
             "Done.\n",
             "",
             0,
             Areas{100, 3, 4}},
        Case{"OneArgument", {"{vol}"}, "yes\n", std::nullopt, {}, "", usage, 1, std::nullopt},
        Case{"ThreeArguments", {"{vol}", "16", "3"}, "yes\n", std::nullopt, {}, "", usage, 1, std::nullopt},
        Case{"FourthNotANumber", {"{vol}", "16", "3", "x"}, "yes\n", std::nullopt, {}, "", usage, 1, std::nullopt},
        Case{"MaximumLettersOnly",
             {"{vol}", "abc"},
             "yes\n",
             std::nullopt,
             {},
             "",
             "Maxob <abc> ???\n" + usage,
             1,
             std::nullopt},
        Case{"MaximumZero",
             {"{vol}", "0"},
             "yes\n",
             std::nullopt,
             {},
             "",
             "volprep: <max-objects> must be at least 1 (0)\n",
             1,
             std::nullopt},
        Case{"MaximumNegative",
             {"{vol}", "-5", "1", "1"},
             "yes\n",
             std::nullopt,
             {},
             "",
             "volprep: <max-objects> must be at least 1 (-5)\n",
             1,
             std::nullopt},
        Case{"RefusedAnswersAskAgain",
             {"{vol}", "8"},
             "y\nno\nyes please\nyEs\n",
             Areas{8, 0, 0},
             {"y", "no", "yes please"},
             "Done.\n",
             "",
             0,
             Areas{8, 0, 0}},
        Case{"EmptyLineStops", {"{vol}", "8"}, "\nyes\n", Areas{8, 0, 0}, {}, "", "", 0, std::nullopt},
        Case{"EndOfInputStops", {"{vol}", "8"}, "", Areas{8, 0, 0}, {}, "", "", 0, std::nullopt},
        Case{"EndOfInputAfterARefusal", {"{vol}", "8"}, "maybe", Areas{8, 0, 0}, {"maybe"}, "", "", 0, std::nullopt},
        // A line is one answer, however long, echoed whole; only a line
        // that is exactly "yes" confirms.
        Case{"LongAnswerIsOneAnswer",
             {"{vol}", "8"},
             long_answer + "\nyes\n",
             Areas{8, 0, 0},
             {long_answer},
             "Done.\n",
             "",
             0,
             Areas{8, 0, 0}},
        Case{"LongLineEndingInYes",
             {"{vol}", "8"},
             std::string(255, '0') + "yes\n",
             Areas{8, 0, 0},
             {std::string(255, '0') + "yes"},
             "",
             "",
             0,
             std::nullopt},
        Case{"FirstSectorNotBlank",
             {"{vol}", "8"},
             "yes\n",
             Areas{8, 0, 0},
             {},
             "Error!!\n",
             "y8fs_init: 1st sector not zeroed! ({path})\n",
             1,
             std::nullopt,
             true},
        Case{"TableBeyondTheMedium",
             {"{vol}", "100000"},
             "yes\n",
             Areas{100000, 0, 0},
             {},
             "Error!!\n",
             "y8fs_init: object table does not fit on {path} (FirstAvail 25001 > MaxSectors 2048)\n",
             1,
             std::nullopt},
        Case{"WrongPathAfterTheQuestion",
             {"-i", "/nonexistent-y8", "8"},
             "yes\n",
             Areas{8, 0, 0},
             {},
             "Error!!\n",
             "/nonexistent-y8: No such file or directory\ny8fs_init: Could not open (/nonexistent-y8)\n",
             1,
             std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

// -y and --yes, anywhere on the command line, confirm without the
// question and without reading standard input, even when it is closed.
class VolprepYes : public ImageFileTest {};

TEST_F(VolprepYes, NoQuestionAsked) {
    for (const std::string& line : {"-y -i " + image + " 8", "-i " + image + " 8 --yes", "-i " + image + " -y 8 2 3"}) {
        SCOPED_TRACE(line);
        write_sector(image, 0, Sector{});
        const RunResult r = run_shell("'" + program_path("volprep") + "' " + line + " <&-");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Done.\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(f::get(read_counters(image), f::counter::MaxObjects), 8u);
    }
    EXPECT_EQ(f::get(read_counters(image), f::counter::Sys16Sectr), 2u);
    // Without a volume, -y changes nothing of the usage line.
    const RunResult usage_error = run("volprep", {"-y", "-i", image});
    EXPECT_EQ(usage_error.status, 1);
    EXPECT_EQ(usage_error.err, usage);
}

// -q and --quiet, anywhere on the command line, leave out "Done." and
// nothing else: without -y the question is still asked; "Error!!" and the
// library's line still come.
TEST_F(VolprepYes, QuietLeavesOutOnlyTheResult) {
    const RunResult silent = run_shell("'" + program_path("volprep") + "' -q -y -i " + image + " 8 <&-");
    EXPECT_EQ(silent.status, 0);
    EXPECT_EQ(silent.out, "");
    EXPECT_EQ(silent.err, "");
    EXPECT_EQ(f::get(read_counters(image), f::counter::MaxObjects), 8u);

    const RunResult refused = run("volprep", {"-i", image, "8", "--quiet", "-y"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "Error!!\n");
    EXPECT_EQ(refused.err, "y8fs_init: 1st sector not zeroed! (" + image + ")\n");

    write_sector(image, 0, Sector{});
    const RunResult asked = run("volprep", {"-i", image, "4", "1", "2", "-q"}, {.input = "maybe\nyes\n"});
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.out, question("image", image, {4, 1, 2}) + "<maybe> ???\n" + question("image", image, {4, 1, 2}));
    EXPECT_EQ(asked.err, "");
    EXPECT_EQ(f::get(read_counters(image), f::counter::Sys32Sectr), 2u);

    const RunResult usage_error = run("volprep", {"-q", "-i", image, "x"});
    EXPECT_EQ(usage_error.status, 1);
    EXPECT_EQ(usage_error.out, "");
    EXPECT_EQ(usage_error.err, "Maxob <x> ???\n" + usage);
}

// -p names the partition as for the other tools, after -y or before it; a
// regular file given as a partition is refused, with the word of -i.
class VolprepDashP : public LoopDeviceTest {};

TEST_F(VolprepDashP, TakesThePartitionWithDashP) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-y", "-p", device, "64"}, std::vector<std::string>{"-p", device, "-y", "64"}}) {
        write_sector(device, 0, Sector{});
        const RunResult r = run("volprep", args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Done.\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(f::get(read_counters(device), f::counter::MaxObjects), 64u);
    }
    const std::string file = dir.path + "/part.img";
    write_file(file, std::string(64 * 512, '\0'));
    const RunResult r = run("volprep", {"-y", file, "8"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error!!\n");
    EXPECT_EQ(r.err, "y8fs_open: Not a block device (" + file + ")\ny8fs_init: Could not open (" + file +
                         ")\nvolprep: <" + file + "> is a regular file, not a partition: for an image file use -i " +
                         file + "\n");
    EXPECT_EQ(read_sector(file, 0), Sector{});
}

// A partition's block device, given first: the road, the arguments after
// the numbers ignored, the size from the partition list, and the device
// checks of the open.
class VolprepDevice : public LoopDeviceTest, public testing::WithParamInterface<Case> {};

TEST_P(VolprepDevice, DialogueAndOutcome) { run_case(GetParam(), {device}, device); }

INSTANTIATE_TEST_SUITE_P(
    , VolprepDevice,
    testing::Values(
        Case{"TwoArguments", {"{vol}", "16"}, "yes\n", Areas{16, 0, 0}, {}, "Done.\n", "", 0, Areas{16, 0, 0}},
        Case{"FourArgumentsAndMore",
             {"{vol}", "16", "300", "256", "ignored"},
             "YES\n",
             Areas{16, 44, 0},
             {},
             "Done.\n",
             "",
             0,
             Areas{16, 44, 0}},
        Case{"TableBeyondTheMedium",
             {"{vol}", "100000"},
             "yes\n",
             Areas{100000, 0, 0},
             {},
             "Error!!\n",
             "y8fs_init: object table does not fit on {path} (FirstAvail 25001 > MaxSectors 2048)\n",
             1,
             std::nullopt},
        Case{"WrongPathAfterTheQuestion",
             {"/nonexistent-y8", "8"},
             "yes\n",
             Areas{8, 0, 0},
             {},
             "Error!!\n",
             "/nonexistent-y8: No such file or directory\ny8fs_init: Could not open (/nonexistent-y8)\n",
             1,
             std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
