// volprep end to end on a real loop device: the arguments, the dialogue and
// its outcomes, with the exact texts and statuses.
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

const std::string usage = "Usage: volprep <partition> <max-objects> [<16-sects> <32-sects>]\n";

// "{dev}" in a text stands for the device path.
std::string with_device(std::string text, const std::string& device) {
    for (std::size_t at; (at = text.find("{dev}")) != std::string::npos;) text.replace(at, 5, device);
    return text;
}

struct Areas {
    std::uint32_t max_objects;
    int sys16, sys32;
};

struct Case {
    const char* name;
    std::vector<std::string> args;  // "{dev}" is the device
    std::string input;
    std::optional<Areas> shown;       // the values in the question, when it is asked
    std::vector<std::string> echoed;  // answers refused before the last one
    std::string ending;               // after the last question
    std::string err;
    int status;
    std::optional<Areas> created;  // the volume written; none: sector 0 stays as it was
    bool existing_volume = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string question(const std::string& partition, const Areas& a) {
    return "\n\n\nvolprep\nAbout to initialize partition *" + partition + "* for " + std::to_string(a.max_objects) +
           " max objects. Sect16=" + std::to_string(a.sys16) + ". Sect32=" + std::to_string(a.sys32) +
           "\nRemember that the partition must be blanked before running this program.\n"
           "Please type \"yes\" to confirm:";
}

class Volprep : public LoopDeviceTest, public testing::WithParamInterface<Case> {};

TEST_P(Volprep, DialogueAndOutcome) {
    const Case& c = GetParam();
    if (c.existing_volume) write_volume(device, SuperblockPlan{}, {});
    const Sector before = read_sector(device, 0);

    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(with_device(a, device));
    const RunResult r = run("volprep", args, {.input = c.input});

    std::string out;
    if (c.shown) {
        for (const std::string& e : c.echoed) out += question(args[0], *c.shown) + "<" + e + "> ???\n";
        out += question(args[0], *c.shown) + c.ending;
    }
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, with_device(c.err, device));
    EXPECT_EQ(r.status, c.status);

    if (!c.created) {
        EXPECT_EQ(read_sector(device, 0), before);
        return;
    }
    SuperblockPlan sb;
    sb.max_objects = c.created->max_objects;
    sb.cur_objects = 0;
    sb.max_sectors = 2048;
    sb.sys16 = static_cast<std::uint8_t>(c.created->sys16);
    sb.sys32 = static_cast<std::uint8_t>(c.created->sys32);
    sb.first_data_sector = 1u + sb.sys16 + sb.sys32;
    EXPECT_EQ(read_sector(device, 0), make_sector0(sb, 0));
    const RunResult listing = run("volshow", {device});
    EXPECT_EQ(listing.status, 0) << listing.err;
}

const std::string long_answer(300, 'a');

INSTANTIATE_TEST_SUITE_P(
    , Volprep,
    testing::Values(
        Case{"TwoArguments", {"{dev}", "16"}, "yes\n", Areas{16, 0, 0}, {}, "Done.\n", "", 0, Areas{16, 0, 0}},
        Case{"FourArgumentsLowBytes", {"{dev}", "16", "300", "256", "ignored"}, "YES\n", Areas{16, 44, 0}, {},
             "Done.\n", "", 0, Areas{16, 44, 0}},
        Case{"SignAndBlanksAndTrailingLetters", {"{dev}", " +100abc", "3x", "-252"}, "Yes\n", Areas{100, 3, 4}, {},
             "Done.\n", "", 0, Areas{100, 3, 4}},
        Case{"OneArgument", {"{dev}"}, "yes\n", std::nullopt, {}, "", usage, 1, std::nullopt},
        Case{"ThreeArguments", {"{dev}", "16", "3"}, "yes\n", std::nullopt, {}, "", usage, 1, std::nullopt},
        Case{"FourthNotANumber", {"{dev}", "16", "3", "x"}, "yes\n", std::nullopt, {}, "", usage, 1, std::nullopt},
        Case{"MaximumLettersOnly", {"{dev}", "abc"}, "yes\n", std::nullopt, {}, "", "Maxob <abc> ???\n" + usage, 1,
             std::nullopt},
        Case{"MaximumZero", {"{dev}", "0"}, "yes\n", std::nullopt, {}, "",
             "volprep: <max-objects> must be at least 1 (0)\n", 1, std::nullopt},
        Case{"MaximumNegative", {"{dev}", "-5", "1", "1"}, "yes\n", std::nullopt, {}, "",
             "volprep: <max-objects> must be at least 1 (-5)\n", 1, std::nullopt},
        Case{"RefusedAnswersAskAgain", {"{dev}", "8"}, "y\nno\nyes please\nyEs\n", Areas{8, 0, 0},
             {"y", "no", "yes please"}, "Done.\n", "", 0, Areas{8, 0, 0}},
        Case{"EmptyLineStops", {"{dev}", "8"}, "\nyes\n", Areas{8, 0, 0}, {}, "", "", 0, std::nullopt},
        Case{"EndOfInputStops", {"{dev}", "8"}, "", Areas{8, 0, 0}, {}, "", "", 0, std::nullopt},
        Case{"EndOfInputAfterARefusal", {"{dev}", "8"}, "maybe", Areas{8, 0, 0}, {"maybe"}, "", "", 0, std::nullopt},
        // A line is one answer, however long, echoed whole; only a line
        // that is exactly "yes" confirms.
        Case{"LongAnswerIsOneAnswer", {"{dev}", "8"}, long_answer + "\nyes\n", Areas{8, 0, 0}, {long_answer},
             "Done.\n", "", 0, Areas{8, 0, 0}},
        Case{"LongLineEndingInYes", {"{dev}", "8"}, std::string(255, '0') + "yes\n", Areas{8, 0, 0},
             {std::string(255, '0') + "yes"}, "", "", 0, std::nullopt},
        Case{"PartitionNotBlank", {"{dev}", "8"}, "yes\n", Areas{8, 0, 0}, {}, "Error!!\n",
             "y8fs_init: 1st sector not zeroed! ({dev})\n", 1, std::nullopt, true},
        Case{"TableBeyondTheMedium", {"{dev}", "100000"}, "yes\n", Areas{100000, 0, 0}, {}, "Error!!\n",
             "y8fs_init: object table does not fit on {dev} (FirstAvail 25001 > MaxSectors 2048)\n", 1, std::nullopt},
        Case{"WrongPathAfterTheQuestion", {"/nonexistent-y8", "8"}, "yes\n", Areas{8, 0, 0}, {}, "Error!!\n",
             "/nonexistent-y8: No such file or directory\ny8fs_init: Could not open (/nonexistent-y8)\n", 1,
             std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

// -y and --yes, anywhere on the command line, confirm without the
// question and without reading standard input, even when it is closed.
class VolprepYes : public LoopDeviceTest {};

TEST_F(VolprepYes, NoQuestionAsked) {
    for (const std::string& line : {"-y " + device + " 8", device + " 8 --yes", device + " -y 8 2 3"}) {
        SCOPED_TRACE(line);
        write_sector(device, 0, Sector{});
        const RunResult r = run_shell("'" + program_path("volprep") + "' " + line + " <&-");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Done.\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(f::get(read_counters(device), f::counter::MaxObjects), 8u);
    }
    EXPECT_EQ(f::get(read_counters(device), f::counter::Sys16Sectr), 2u);
    // Without a volume, -y changes nothing of the usage line.
    const RunResult usage_error = run("volprep", {"-y", device});
    EXPECT_EQ(usage_error.status, 1);
    EXPECT_EQ(usage_error.err, usage);
}

}  // namespace
