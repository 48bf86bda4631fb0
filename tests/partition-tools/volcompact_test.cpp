// volcompact end to end: the plan, the answers, what moves on the medium,
// the refusals before any write; the store that a fragmented volume
// refused succeeding afterwards; and a partition compacted on a real loop
// device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files.h"
#include "floppy_image.h"
#include "loop_device.h"
#include "process.h"
#include "volume_builder.h"

using namespace y8test;
namespace f = y8fs;

namespace {

// "keep" at the data area's start, a deleted "gone", then "clip" and "last":
// both move down by three sectors and the deleted slot leaves the table.
void write_fragmented(const std::string& path) {
    write_volume(path, SuperblockPlan{.max_objects = 16, .max_sectors = 2048, .first_avail = 15},
                 {{.name = "keep", .sectors = 2, .start = 5},
                  {.name = "gone", .sectors = 3, .start = 7, .flags = 1},
                  {.name = "clip", .sectors = 3, .start = 10},
                  {.name = "last", .sectors = 2, .start = 13}});
    std::vector<std::uint8_t> data(std::size_t{10} * f::sector_size);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 512);
    write_bytes(path, std::uint64_t{5} * f::sector_size, data);
}

const std::string plan_text =
    "Objects to move: 2 of 3 (2560 bytes). Deleted slots to drop: 1.\n"
    "Free run after: 2036 sectors (1042432 bytes) from sector 12.\n";

std::string question_on(const std::string& medium, const std::string& path) {
    return "About to compact " + medium + " <" + path + ">\nAre you REALLY sure? (yes/no):";
}

class Volcompact : public ImageFileTest {
protected:
    void SetUp() override {
        ImageFileTest::SetUp();
        if (HasFatalFailure()) return;
        write_fragmented(image);
    }
    // The volume compacted as expected: three live entries packed from sector 5, each with its bytes.
    void expect_compacted(const std::string& path, const std::vector<std::uint8_t>& before) {
        const VolumeState s = read_state(path);
        ASSERT_EQ(s.table.size(), 3u);
        EXPECT_EQ(f::get(s.counters, f::counter::FirstAvail), 12u);
        const char* names[] = {"keep", "clip", "last"};
        const std::uint32_t was[] = {5, 10, 13};
        std::uint32_t at = 5;
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(f::stored_name(s.table[k]), names[k]);
            EXPECT_EQ(f::get(s.table[k], f::rec::start), at);
            const std::uint32_t n = f::get(s.table[k], f::rec::sectors);
            const auto from = before.begin() + static_cast<std::ptrdiff_t>(std::size_t{was[k]} * f::sector_size);
            const std::vector<std::uint8_t> now = read_bytes(path, std::uint64_t{at} * f::sector_size,
                                                             n * f::sector_size);
            EXPECT_TRUE(std::equal(now.begin(), now.end(), from)) << names[k];
            at += n;
        }
        const RunResult check = run("volcheck", {"-i", path});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
    }
    std::string question() const { return question_on("image", image); }
};

// Only "yes" compacts; -n and any other answer change no byte.
TEST_F(Volcompact, CompactsOnlyOnYes) {
    const std::vector<std::uint8_t> before = read_file(image);
    const RunResult dry = run("volcompact", {"-n", "-i", image}, {.input = "yes\n"});
    EXPECT_EQ(dry.status, 0);
    EXPECT_EQ(dry.out, plan_text);
    EXPECT_EQ(dry.err, "");
    const RunResult quiet_dry = run("volcompact", {"-q", "--dry-run", "-i", image});
    EXPECT_EQ(quiet_dry.out, plan_text);
    for (const std::string input : {"no\n", "\n", ""}) {
        const RunResult declined = run("volcompact", {"-i", image}, {.input = input});
        EXPECT_EQ(declined.status, 0);
        EXPECT_EQ(declined.out, plan_text + question());
    }
    EXPECT_TRUE(read_file(image) == before);

    const RunResult r = run("volcompact", {"-i", image}, {.input = "maybe\nYes\n"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, plan_text + question() + "<maybe> ???\n" + question() + "Done!\n");
    EXPECT_EQ(r.err, "");
    expect_compacted(image, before);

    // Compact already: nothing to do, nothing asked, no byte written.
    const std::vector<std::uint8_t> compacted = read_file(image);
    const RunResult again = run("volcompact", {"-i", image});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out,
              "Objects to move: 0 of 3 (0 bytes). Deleted slots to drop: 0.\n"
              "Free run after: 2036 sectors (1042432 bytes) from sector 12.\n"
              "Nothing to do.\n");
    EXPECT_TRUE(read_file(image) == compacted);
}

TEST_F(Volcompact, QuietAndYesForScripts) {
    const std::vector<std::uint8_t> before = read_file(image);
    const RunResult r = run_shell("'" + program_path("volcompact") + "' -q --yes -i " + image + " <&-");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    expect_compacted(image, before);
}

// A volume that does not check clean, a floppy volume and usage errors are
// refused before any write.
TEST_F(Volcompact, RefusalsBeforeAnyWrite) {
    const std::string usage =
        "Usage: volcompact -p <y8fs partition> [-n] [-y] [-q]\n"
        "       volcompact -i <image file> [--partition <n> | --offset <bytes>[,<length>]] [-n] [-y] [-q]\n";
    // The deleted run made one sector short of its successor.
    const std::string damaged = dir.path + "/damaged.img";
    write_file(damaged, std::vector<std::uint8_t>(1024 * 1024, 0));
    write_fragmented(damaged);
    std::array<std::uint8_t, f::slot_size> slot = read_slot(damaged, 1, 1);
    f::put(std::span<std::uint8_t>(slot), f::rec::sectors, std::uint32_t{2});
    write_bytes(damaged, f::sector_size + f::slot_size, std::vector<std::uint8_t>(slot.begin(), slot.end()));
    // A floppy whose append point lies inside its last run.
    const std::string floppy = dir.path + "/floppy.img";
    write_floppy(floppy, FloppyPlan{.first_avail = 40}, {{.name = "F", .type = "SYS.", .sectors = 4, .start = 38}});
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{}, usage},
        {{"-y"}, usage},
        {{"-i", image, "extra"}, usage},
        {{"-i", image, "-x"}, "volcompact: invalid option -- 'x'\n" + usage},
        {{"-y", "-i", damaged},
         "volcompact: not writing to damaged volume <" + damaged +
             ">: slot 1 <gone>: deleted run 7+2 does not reach "
             "up to 10; run \"volcheck -i " +
             damaged + " --repair\"\n"},
        {{"-y", "-i", floppy},
         "volcompact: not writing to damaged volume <" + floppy +
             ">: slot 0 <F>: data 38+4 reaches beyond FirstAvail "
             "40; run \"volcheck -i " +
             floppy + " --repair\"\n"},
    };
    const std::vector<std::uint8_t> f0 = read_file(floppy);
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> d = read_file(damaged);
        const RunResult r = run("volcompact", c.args, {.input = "yes\n"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(read_file(damaged) == d);
    }
    EXPECT_TRUE(read_file(floppy) == f0);
}

// The floppy's reproducer: a 1 MB file stored and deleted by the floppy
// tools, which never give its sectors back, fits again after the
// compaction; a file kept on it reads back as it went in.
TEST_F(Volcompact, AFloppysDeletedSectorsComeBack) {
    const std::string floppy = dir.path + "/a.img";
    write_floppy(floppy, FloppyPlan{}, {});
    const auto tool = [&](const std::string& program, const std::vector<std::string>& args) {
        return run(program, args, {.env = {{"Y8_DRIVE_A", floppy}}, .cwd = dir.path});
    };
    write_file(dir.path + "/BIG.BIN", sample_bytes(1000000, 4));
    write_file(dir.path + "/KEEP.TXT", sample_bytes(3000, 5));
    ASSERT_EQ(tool("flopput", {"KEEP.TXT", "KEEP"}).status, 0);
    ASSERT_EQ(tool("flopput", {"BIG.BIN", "BIG"}).status, 0);
    ASSERT_EQ(tool("flopdrop", {"KEEP"}).status, 0);
    ASSERT_EQ(tool("flopput", {"KEEP.TXT", "KEEP2"}).status, 0);
    ASSERT_EQ(tool("flopdrop", {"BIG"}).status, 0);
    EXPECT_NE(tool("flopput", {"BIG.BIN", "BIG"}).status, 0) << "the floppy keeps the deleted sectors";

    const RunResult planned = run("volcompact", {"-n", "-i", floppy});
    EXPECT_EQ(planned.status, 0) << planned.err;
    EXPECT_EQ(planned.out,
              "Objects to move: 1 of 1 (3072 bytes). Deleted slots to drop: 1.\n"
              "Free run after: 2836 sectors (1452032 bytes) from sector 44.\n");
    const RunResult r = run("volcompact", {"-y", "-q", "-i", floppy});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(run("volcheck", {"-i", floppy}).status, 0);
    EXPECT_EQ(tool("flopput", {"BIG.BIN", "BIG"}).status, 0);
    EXPECT_EQ(run("volcheck", {"-i", floppy}).status, 0);
    for (const auto& [name, file] : {std::pair<std::string, std::string>{"KEEP2", "KEEP.TXT"}, {"BIG", "BIG.BIN"}}) {
        const RunResult got = run("volget", {"-i", floppy, "-m", name, "-o", "-"});
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_TRUE(got.out == read_text(dir.path + "/" + file)) << name;
    }
}

// The fragmented volume of three files, the first and last deleted, that
// refused a store of a larger file: compacted, it takes it, and every
// object reads back as it went in.
TEST_F(Volcompact, TheRefusedStoreFitsAfterwards) {
    const std::string d = dir.path;
    const RunResult made = run_shell(
        "cd " + d +
        " && mkdir files && for f in A B C; do head -c 300000 /dev/urandom > files/$f; done && "
        "head -c 400000 /dev/urandom > D && '" +
        program_path("volbuild") + "' -q -o v.img files && '" + program_path("volerase") +
        "' -q -y -i v.img -m A && '" + program_path("volerase") + "' -q -y -i v.img -m C && '" +
        program_path("objwrap") + "' -f D -t DATA -o D.y8");
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string img = d + "/v.img";
    // Refused, naming the largest run and the compaction; -v of volcheck tells the same.
    const RunResult refused = run("volstore", {"-q", "-i", img, "-f", d + "/D.y8"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "y8fs_findspace; sorry... no more space on disk! (1886/1300/782)\n"
              "volstore: No space on <" +
                  img +
                  ">!\n"
                  "volstore: the largest free run holds 586 sectors, of 1172 free: \"volcompact -i " +
                  img + "\" gathers them into one\n");
    EXPECT_NE(run("volcheck", {"-v", "-i", img}).out.find("\nFree sectors: 1172, the largest run 586\n"),
              std::string::npos);
    const RunResult r = run("volcompact", {"-y", "-i", img});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run("volstore", {"-q", "-i", img, "-f", d + "/D.y8"}).status, 0);
    for (const std::string name : {"B", "D"}) {
        const std::string source = name == "B" ? d + "/files/B" : d + "/D";
        const RunResult back = run_shell("'" + program_path("volget") + "' -i " + img + " -m " + name +
                                         " -o - | cmp - " + source);
        EXPECT_EQ(back.status, 0) << name << back.out << back.err;
    }
    EXPECT_EQ(run("volcheck", {"-i", img}).status, 0);
}

class VolcompactDevice : public LoopDeviceTest {
protected:
    void SetUp() override {
        LoopDeviceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        write_fragmented(device);
    }
};

TEST_F(VolcompactDevice, CompactsAPartition) {
    const std::vector<std::uint8_t> before = read_bytes(device, 0, 20 * f::sector_size);
    const RunResult r = run("volcompact", {"-p", device}, {.input = "yes\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plan_text + question_on("partition", device) + "Done!\n");
    const VolumeState s = read_state(device);
    ASSERT_EQ(s.table.size(), 3u);
    EXPECT_EQ(f::get(s.table[2], f::rec::start), 10u);
    const std::vector<std::uint8_t> last = read_bytes(device, 10 * f::sector_size, 2 * f::sector_size);
    EXPECT_TRUE(std::equal(last.begin(), last.end(), before.begin() + 13 * f::sector_size));
}

}  // namespace
