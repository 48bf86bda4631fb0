// volerase end to end on image files: the answers, what is deleted on the
// medium, and the failures; a partition's write refused on a real loop device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loop_device.h"
#include "process.h"
#include "volume_builder.h"

using namespace y8test;
namespace f = y8fs;

namespace {

// Two live entries named "clip" after "keep", and a deleted "gone".
void write_clips(const std::string& path) {
    write_volume(path, SuperblockPlan{.max_objects = 16, .max_sectors = 2048, .first_avail = 12},
                 {{.name = "keep", .sectors = 2, .start = 5},
                  {.name = "clip", .sectors = 1, .start = 7},
                  {.name = "clip", .sectors = 1, .start = 9},
                  {.name = "gone", .sectors = 2, .start = 10, .flags = 1}});
}

// The question about `name` on the volume at `path` of `medium` ("image" or
// "partition").
std::string question_on(const std::string& medium, const std::string& path, const std::string& name) {
    return "About to delete movie <" + name + "> from " + medium + " <" + path + ">\nAre you REALLY sure? (yes/no):";
}

class Volerase : public ImageFileTest {
protected:
    void SetUp() override {
        ImageFileTest::SetUp();
        if (HasFatalFailure()) return;
        write_clips(image);
    }
    std::string question(const std::string& name) const { return question_on("image", image, name); }
};

struct Answers {
    const char* name;
    std::string input;
    std::vector<std::string> echoed;
    bool deletes;
};

void PrintTo(const Answers& a, std::ostream* os) { *os << a.name; }

class VoleraseAnswers : public Volerase, public testing::WithParamInterface<Answers> {};

TEST_P(VoleraseAnswers, DeleteOnlyOnYes) {
    const Answers& a = GetParam();
    const Sector s0 = read_sector(image, 0);
    const Sector table = read_sector(image, 1);
    const RunResult r = run("volerase", {"-i", image, "-m", "clip"}, {.input = a.input});

    std::string out;
    for (const std::string& e : a.echoed) out += question("clip") + "<" + e + "> ???\n";
    out += question("clip") + (a.deletes ? "Done!\n" : "");
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_sector(image, 0), s0);  // a middle entry: the counters stay
    if (!a.deletes) {
        EXPECT_EQ(read_sector(image, 1), table);
        return;
    }
    // The first "clip" only: marked, widened to its successor's start.
    const mhead first = read_record(image, 1, 1);
    EXPECT_EQ(f::get(first, f::rec::flags), 1u);
    EXPECT_EQ(f::get(first, f::rec::sectors), 2u);
    EXPECT_EQ(f::get(read_record(image, 1, 2), f::rec::flags), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    , VoleraseAnswers,
    testing::Values(Answers{"yes", "yes\n", {}, true}, Answers{"YES", "YES\n", {}, true},
                    Answers{"Yes", "Yes", {}, true}, Answers{"no", "no\n", {}, false},
                    Answers{"NO", "NO\nyes\n", {}, false}, Answers{"Empty", "\nyes\n", {}, false},
                    Answers{"EndOfInput", "", {}, false}, Answers{"y", "y\n", {"y"}, false},
                    Answers{"MaybeThenYes", "maybe\nyes\n", {"maybe"}, true},
                    // A line is one answer, however long, and echoed whole:
                    // its tail is never taken as an answer of its own.
                    Answers{"LongAnswerIsOneAnswer", std::string(300, 'x') + "\n", {std::string(300, 'x')}, false},
                    Answers{
                        "LongLineEndingInYes", std::string(255, '0') + "yes\n", {std::string(255, '0') + "yes"}, false},
                    Answers{"YesAndMore", std::string("yes\0no\n", 7), {std::string("yes\0no", 6)}, false}),
    [](const auto& row) { return std::string(row.param.name); });

// -y and --yes confirm on the command line: no question, no input read,
// even with standard input closed.
TEST_F(Volerase, YesOnTheCommandLine) {
    for (const std::string option : {"-y", "--yes"}) {
        SCOPED_TRACE(option);
        const RunResult r = run_shell("'" + program_path("volerase") + "' " + option + " -i " + image + " -m clip <&-");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Done!\n");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(f::get(read_record(image, 1, 1), f::rec::flags), 1u);
    EXPECT_EQ(f::get(read_record(image, 1, 2), f::rec::flags), 1u);
}

// -q and --quiet leave out "Done!" and nothing else: without -y the
// question is still asked, and answered, as without -q; errors are told.
TEST_F(Volerase, QuietLeavesOutOnlyTheResult) {
    const RunResult silent = run_shell("'" + program_path("volerase") + "' -q -y -i " + image + " -m clip <&-");
    EXPECT_EQ(silent.status, 0);
    EXPECT_EQ(silent.out, "");
    EXPECT_EQ(silent.err, "");
    EXPECT_EQ(f::get(read_record(image, 1, 1), f::rec::flags), 1u);

    const RunResult asked = run("volerase", {"--quiet", "-i", image, "-m", "clip"}, {.input = "maybe\nyes\n"});
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.out, question("clip") + "<maybe> ???\n" + question("clip"));
    EXPECT_EQ(asked.err, "");
    EXPECT_EQ(f::get(read_record(image, 1, 2), f::rec::flags), 1u);

    const RunResult declined = run("volerase", {"-q", "-i", image, "-m", "keep"}, {.input = "no\n"});
    EXPECT_EQ(declined.status, 0);
    EXPECT_EQ(declined.out, question("keep"));
    EXPECT_EQ(f::get(read_record(image, 1, 0), f::rec::flags), 0u);

    const RunResult missing = run("volerase", {"-q", "-y", "-i", image, "-m", "clip"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "volerase: could not find movie <clip>\n");
}

TEST_F(Volerase, RefusalsBeforeTheQuestion) {
    const std::string usage =
        "Usage: volerase -p <y8fs partition> -m <movie name> [-y] [-q]\n"
        "       volerase -i <image file> [--partition <n> | --offset <bytes>[,<length>]] -m <movie name> [-y] [-q]\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"-i", image}, usage},
        {{"-m", "clip"}, usage},
        {{"-i", image, "-m", "clip", "-f", "x"}, "volerase: invalid option -- 'f'\n" + usage},
        {{"-i", image, "-m", "gone"}, "volerase: could not find movie <gone>\n"},
        {{"-i", image, "-m", "Clip"}, "volerase: could not find movie <Clip>\n"},
        {{"-p", "/dev/null", "-m", "clip"},
         "y8fs_open: Not a block device (/dev/null)\ny8fs_open: Could not open "
         "(/dev/null) for reading/writing\nvolerase: error opening y8fs partition "
         "</dev/null>\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = run("volerase", c.args, {.input = "yes\n"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// While volerase waits for the answer it holds the image: a listing fails
// at once. Then the delete is made.
TEST_F(Volerase, HoldsTheImageWhileAsking) {
    const std::string d = dir.path;
    const std::string script = "mkfifo " + d +
                               "/answer\n"
                               "'" +
                               program_path("volerase") + "' -i " + image + " -m clip < " + d + "/answer > " + d +
                               "/out 2> " + d +
                               "/err &\n"
                               "pid=$!\n"
                               "exec 3> " +
                               d +
                               "/answer\n"
                               "n=0; until grep -qs 'sure?' " +
                               d +
                               "/out; do n=$((n+1)); [ $n -gt 1200 ] && break; sleep 0.05; done\n"
                               "'" +
                               program_path("volshow") + "' -i " + image +
                               " > /dev/null; echo \"volshow $?\"\n"
                               "echo yes >&3; exec 3>&-\n"
                               "wait $pid; echo \"volerase $?\"; echo $pid\n";
    const RunResult r = run_shell(script);
    ASSERT_TRUE(r.out.starts_with("volshow 1\nvolerase 0\n")) << r.out;
    const long pid = std::stol(r.out.substr(std::string("volshow 1\nvolerase 0\n").size()));
    EXPECT_EQ(r.err, "y8fs_open: " + image + " is locked!\n" + held_by("volerase", pid) +
                         "y8fs_open: Could not open (" + image + ") for reading\n" + program_path("volshow") +
                         ": error opening y8fs image <" + image + ">\n");
    EXPECT_EQ(read_text(d + "/out"), question("clip") + "Done!\n");
    EXPECT_EQ(read_text(d + "/err"), "");
    EXPECT_EQ(f::get(read_record(image, 1, 1), f::rec::flags), 1u);
}

// A partition's block device, which can refuse writes through a descriptor
// open already.
class VoleraseDevice : public LoopDeviceTest {
protected:
    void SetUp() override {
        LoopDeviceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        write_clips(device);
    }
    std::string question(const std::string& name) const { return question_on("partition", device, name); }
};

// While volerase waits for the answer it holds the partition: a listing
// fails at once. Then the device refuses the write: no "Done!".
TEST_F(VoleraseDevice, HoldsThePartitionAndReportsAFailedDelete) {
    const std::string d = dir.path;
    const std::string script = "mkfifo " + d +
                               "/answer\n"
                               "'" +
                               program_path("volerase") + "' -p " + device + " -m clip < " + d + "/answer > " + d +
                               "/out 2> " + d +
                               "/err &\n"
                               "pid=$!\n"
                               "exec 3> " +
                               d +
                               "/answer\n"
                               "n=0; until grep -qs 'sure?' " +
                               d +
                               "/out; do n=$((n+1)); [ $n -gt 1200 ] && break; sleep 0.05; done\n"
                               "'" +
                               program_path("volshow") + "' " + device +
                               " > /dev/null; echo \"volshow $?\"\n"
                               "blockdev --setro " +
                               device +
                               "\n"
                               "echo yes >&3; exec 3>&-\n"
                               "wait $pid; echo \"volerase $?\"; echo $pid\n"
                               "blockdev --setrw " +
                               device + "\n";
    const RunResult r = run_shell(script);
    ASSERT_TRUE(r.out.starts_with("volshow 1\nvolerase 1\n")) << r.out;
    const long pid = std::stol(r.out.substr(std::string("volshow 1\nvolerase 1\n").size()));
    EXPECT_EQ(r.err, "y8fs_open: " + device + " is locked!\n" + held_by("volerase", pid) +
                         "y8fs_open: Could not open (" + device + ") for reading\n" + program_path("volshow") +
                         ": error opening y8fs partition <" + device + ">\n");
    EXPECT_EQ(read_text(d + "/out"), question("clip"));
    EXPECT_EQ(read_text(d + "/err"),
              "y8fs_blk: Operation not permitted\n" + program_path("volerase") + ": error deleting movie <clip>\n");
    EXPECT_EQ(f::get(read_record(device, 1, 1), f::rec::flags), 0u);
}

}  // namespace
