// volstore end to end on image files: the checks of the object file, and the
// medium after every failure; on real loop devices the road through the
// partition side, a partition's lock and its size.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
    "Usage: volstore -p <y8fs partition> -f <input-file> [-n <new name>] [-q]\n"
    "       volstore -i <image file> [--partition <n> | --offset <bytes>[,<length>]] -f <input-file> [-n <new name>] "
    "[-q]\n";

std::string content(std::size_t size, int seed = 0) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(1 + (i * 7 + static_cast<std::size_t>(seed)) % 251);
    return s;
}

std::string padded(std::string data) {
    data.resize((data.size() + 511) / 512 * 512, '\0');
    return data;
}

// An object file of `sectors` whole data sectors, of which `present` are there.
std::string object(const std::string& name, std::uint32_t sectors, std::optional<std::uint32_t> present = {},
                   std::uint8_t flags = 0) {
    return object_file(make_record({.name = name, .sectors = sectors, .flags = flags}),
                       content(std::size_t{present.value_or(sectors)} * 512));
}

std::string saved(const std::string& input, const std::string& name) {
    return "Saving <" + input + "> as <" + name + ">.\nUpdating mhead structure.\nDone!\n";
}

// The word of the messages for the volume given as `volume`: "-i <image>"
// or "-p <device>".
std::string medium_word(const std::vector<std::string>& volume) { return volume[0] == "-i" ? "image" : "partition"; }

// An empty volume: 16 slots in sector 1, the append point at sector 5.
void write_empty_volume(const std::string& path) {
    SuperblockPlan sb;
    sb.max_objects = 16;
    sb.max_sectors = 2048;
    write_volume(path, sb, {});
}

// objwrap, volstore from a file and through a pipe, volshow, volerase, as a
// user walks them, with the medium read back at the end: on the volume given
// as `volume` ("-i <image>" or "-p <device>"), of 2048 sectors.
void walk_the_road(const std::string& dir, const std::vector<std::string>& volume) {
    const std::string& path = volume[1];
    // volprep and volshow take a partition as their first argument.
    const std::vector<std::string> listed = volume[0] == "-i" ? volume : std::vector<std::string>{path};
    const std::string first_line = (volume[0] == "-i" ? "Image <" : "Partition <") + path + ">\n";
    write_sector(path, 0, Sector{});
    std::vector<std::string> prep_args = listed;
    prep_args.push_back("16");
    const RunResult prep = run("volprep", prep_args, {.input = "yes\n"});
    ASSERT_EQ(prep.status, 0) << prep.err;

    const std::string first = dir + "/first.bin";
    const std::string first_data = content(1000, 1);
    write_file(first, first_data);
    const std::string wrapped = dir + "/first.y8";
    ASSERT_EQ(run("objwrap", {"-f", first, "-t", "DATA", "-o", wrapped}).status, 0);
    RunResult r = run("volstore", {volume[0], path, "-f", wrapped});
    EXPECT_EQ(r.err, saved(wrapped, first));
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.status, 0);

    const std::string second_data = content(3000, 2);
    const std::string second = dir + "/second.bin";
    write_file(second, second_data);
    r = run_shell("'" + program_path("objwrap") + "' -f '" + second + "' -t DATA -n piped -o - | '" +
                  program_path("volstore") + "' " + volume[0] + " " + path + " -f -");
    EXPECT_EQ(r.err, saved("-", "piped"));
    ASSERT_EQ(r.status, 0);

    const std::string head = first_line + "Max. objects: 16. Currently used: 2 (12.5%)\n";
    r = run("volshow", listed);
    EXPECT_EQ(r.out, head + "Max. sectors: 2048. Currently used: 13 (0.6%)\n#1: " + first +
                         ". Type <DATA>. 2 sectors.\n#2: piped. Type <DATA>. 6 sectors.\n");
    const auto data = [&path](std::uint64_t sector, std::size_t sectors) {
        const auto bytes = read_bytes(path, sector * 512, sectors * 512);
        return std::string(bytes.begin(), bytes.end());
    };
    EXPECT_TRUE(data(5, 2) == padded(first_data));
    EXPECT_TRUE(data(7, 6) == padded(second_data));

    r = run("volerase", {volume[0], path, "-m", first}, {.input = "yes\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run("volshow", listed);
    EXPECT_EQ(r.out, head +
                         "Max. sectors: 2048. Currently used: 13 (0.6%)\n#1: ***DELETED***\n"
                         "#2: piped. Type <DATA>. 6 sectors.\nFree sectors: 2037, the largest run 2035\n");
    r = run("volerase", {volume[0], path, "-m", "piped"}, {.input = "yes\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run("volshow", listed);
    EXPECT_EQ(r.out, first_line +
                         "Max. objects: 16. Currently used: 1 (6.2%)\n"
                         "Max. sectors: 2048. Currently used: 7 (0.3%)\n#1: ***DELETED***\n"
                         "Free sectors: 2043, the largest run 2041\n");
}

// The superblock promises more sectors than the medium of 2048 has: the data
// could not be put where the table would point. The volume is refused
// before anything is written, wherever its append point lies.
void expect_max_sectors_refused(const std::vector<std::string>& volume, const std::string& object) {
    const std::string& path = volume[1];
    for (const std::uint32_t first_avail : {9u, 2047u, 3000u}) {
        SCOPED_TRACE(first_avail);
        write_volume(path, SuperblockPlan{.max_objects = 16, .max_sectors = 4096, .first_avail = first_avail}, {});
        const std::vector<std::uint8_t> before = read_bytes(path, 0, 2048 * 512);
        const RunResult r = run("volstore", {volume[0], path, "-f", object});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "volstore: not writing to damaged volume <" + path +
                             ">: volume: MaxSectors 4096 exceeds the medium's 2048 sectors; run \"volcheck " +
                             volume[0] + " " + path + " --repair\"\n");
        EXPECT_TRUE(read_bytes(path, 0, 2048 * 512) == before);
    }
}

// Another process holds the volume: volstore fails at once. The input is
// not opened: its absence goes unmentioned.
void expect_held_volume_refused(const std::vector<std::string>& volume, const std::string& missing_input) {
    const std::string& path = volume[1];
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    const RunResult r = run("volstore", {volume[0], path, "-f", missing_input});
    ::close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "y8fs_open: " + path + " is locked!\n" + held_by() + "y8fs_open: Could not open (" + path +
                         ") for reading/writing\nvolstore: error opening y8fs " + medium_word(volume) + " <" + path +
                         ">\n");
}

class Volstore : public ImageFileTest {
protected:
    void SetUp() override {
        ImageFileTest::SetUp();
        if (HasFatalFailure()) return;
        write_empty_volume(image);
    }
    std::string file(const std::string& bytes, const std::string& name = "object.y8") {
        const std::string path = dir.path + "/" + name;
        write_file(path, bytes);
        return path;
    }
    std::string data(std::uint64_t sector, std::size_t sectors) {
        const auto bytes = read_bytes(image, sector * 512, sectors * 512);
        return std::string(bytes.begin(), bytes.end());
    }
};

TEST_F(Volstore, RoadThroughTheImageSide) { walk_the_road(dir.path, {"-i", image}); }

TEST_F(Volstore, DuplicateRefusedUntilDeleted) {
    const std::string path = file(object("clip", 2));
    ASSERT_EQ(run("volstore", {"-i", image, "-f", path}).status, 0);
    const RunResult again = run("volstore", {"-i", image, "-f", path});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "volstore: Movie <clip> already exists in " + image + "\n");
    // Another name for the same file is no duplicate.
    ASSERT_EQ(run("volstore", {"-i", image, "-f", path, "-n", "copy"}).status, 0);

    ASSERT_EQ(run("volerase", {"-i", image, "-m", "clip"}, {.input = "yes\n"}).status, 0);
    const RunResult after = run("volstore", {"-i", image, "-f", path});
    EXPECT_EQ(after.err, saved(path, "clip"));
    EXPECT_EQ(after.status, 0);
    // It went back into the deleted slot, on the same run.
    EXPECT_EQ(f::get(read_record(image, 1, 0), f::rec::start), 5u);
    EXPECT_EQ(f::get(read_record(image, 1, 0), f::rec::flags), 0u);
    EXPECT_EQ(f::get(read_counters(image), f::counter::CurObjects), 2u);
}

// What the header says is stored as it stands, but live, and renamed by -n.
TEST_F(Volstore, RecordComesFromTheHeader) {
    mhead header = make_record({.name = "movie",
                                .type = "Mbuz",
                                .sectors = 1,
                                .flags = 1,
                                .created = 1234,
                                .frames = 77,
                                .audio_flags = 12,
                                .audio_rate = 44100,
                                .width = 320,
                                .fps = 25});
    ASSERT_EQ(run("volstore", {"-i", image, "-f", file(object_file(header, content(512)))}).status, 0);
    f::put(header, f::rec::flags, std::uint8_t{0});
    f::put(header, f::rec::start, std::uint32_t{5});
    EXPECT_EQ(read_record(image, 1, 0), header);

    // -n replaces a name that has no terminator in its field; 63 characters fit.
    std::string unterminated = object("x", 1);
    unterminated.replace(16 + 21, 64, std::string(64, 'u'));
    const std::string n63(63, 'n');
    const RunResult r = run("volstore", {"-i", image, "-f", file(unterminated), "-n", n63});
    EXPECT_EQ(r.err, saved(dir.path + "/object.y8", n63));
    const mhead stored = read_record(image, 1, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored.data()) + 21), n63);
}

struct Refusal {
    const char* name;
    std::string bytes;
    std::vector<std::string> extra;
    std::string err;  // "{in}" is the input path, "{path}" the image's
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class VolstoreRefusal : public Volstore, public testing::WithParamInterface<Refusal> {};

std::string substitute(std::string text, const std::string& key, const std::string& value) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
}

// Every refusal leaves table and counters as they were.
TEST_P(VolstoreRefusal, LeavesTheVolumeAlone) {
    const Refusal& c = GetParam();
    write_volume(image, SuperblockPlan{.max_objects = 16, .max_sectors = 2048, .first_avail = 9},
                 {{.name = "taken", .sectors = 4, .start = 5}});
    const Sector s0 = read_sector(image, 0);
    const Sector table = read_sector(image, 1);
    const std::string in = file(c.bytes);
    std::vector<std::string> args = {"-i", image, "-f", in};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = run("volstore", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, substitute(substitute(c.err, "{in}", in), "{path}", image));
    EXPECT_EQ(read_sector(image, 0), s0);
    EXPECT_EQ(read_sector(image, 1), table);
}

std::string unterminated_name() {
    std::string bytes = object("x", 1);
    bytes.replace(16 + 21, 64, std::string(64, 'u'));
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    , VolstoreRefusal,
    testing::Values(
        Refusal{"Empty", "", {}, "volstore: input file has wrong signature!\n"},
        Refusal{"OtherSignature",
                object_file(make_record({.name = "a"}), "", f::version, {'Y', '8'}),
                {},
                "volstore: input file has wrong signature!\n"},
        Refusal{"OtherVersion",
                object_file(make_record({.name = "a"}), "", {'0', '0', '1', '.', '0', '0', '2', 0}),
                {},
                "volstore: input file has wrong version! (001.002)\n"},
        Refusal{"ShortHeader", object("a", 1).substr(0, 100), {}, "volstore: could not read mhead structure!\n"},
        Refusal{"NewNameOf64",
                object("a", 1),
                {"-n", std::string(64, 'n')},
                "volstore: proposed name <" + std::string(64, 'n') + "> is too long (max. 64 chars)!\n"},
        Refusal{"NameWithoutEnd", unterminated_name(), {}, "volstore: input file has no valid name!\n"},
        Refusal{"NameTaken", object("taken", 1), {}, "volstore: Movie <taken> already exists in {path}\n"},
        Refusal{"NoSpace",
                object("big", 2040),
                {},
                "y8fs_findspace; sorry... no more space on disk! (2048/9/2040)\nvolstore: No space on <{path}>!\n"},
        Refusal{"DataOneSectorShort",
                object("short", 3, 2),
                {},
                "Saving <{in}> as <short>.\nvolstore: input file too short! (reading sector #3)\n"},
        Refusal{"DataEndsInsideASector",
                object("short", 3, 2) + "abc",
                {},
                "Saving <{in}> as <short>.\nvolstore: input file too short! (reading sector #3)\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// A pipe delivers what it has: short reads are continued until the bytes
// are there, so an object file that arrives in odd pieces is stored whole.
TEST_F(Volstore, InputArrivingInOddPieces) {
    const std::string bytes = object("trickled", 3);
    const RunResult r = run("volstore", {"-i", image, "-f", "-"}, {.input = bytes, .input_chunk = 7});
    EXPECT_EQ(r.err, saved("-", "trickled"));
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(data(5, 3) == bytes.substr(144));
}

TEST_F(Volstore, MaxSectorsBeyondTheMediumWritesNothing) {
    expect_max_sectors_refused({"-i", image}, file(object("far", 2)));
}

TEST_F(Volstore, ImageHeldByAnotherProcess) { expect_held_volume_refused({"-i", image}, dir.path + "/none.y8"); }

TEST_F(Volstore, UsageAndInputFailures) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string none = dir.path + "/none.y8";
    const Case cases[] = {
        {{"-i", image}, usage},
        {{"-f", "x"}, usage},
        {{"-i", image, "-f", "x", "-m", "y"}, "volstore: invalid option -- 'm'\n" + usage},
        {{"-i", image, "-f", none}, "volstore: could not open input file <" + none + "> (No such file or directory)\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = run("volstore", c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

// -q and --quiet: the store is made and nothing is said; every error still is.
TEST_F(Volstore, QuietSaysOnlyTheErrors) {
    const std::string path = file(object("clip", 2));
    const RunResult stored = run("volstore", {"-q", "-i", image, "-f", path});
    EXPECT_EQ(stored.status, 0);
    EXPECT_EQ(stored.err, "");
    EXPECT_EQ(stored.out, "");
    const RunResult piped = run("volstore", {"-i", image, "--quiet", "-f", "-", "-n", "other"},
                                {.input = object("x", 1)});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(f::get(read_counters(image), f::counter::CurObjects), 2u);

    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string object_2 = object("short", 2);
    const Case failures[] = {
        {{"-q", "-i", image, "-f", path}, "volstore: Movie <clip> already exists in " + image + "\n"},
        {{"--quiet", "-i", image, "-f", file(object_2.substr(0, object_2.size() - 512), "short.y8")},
         "volstore: input file too short! (reading sector #2)\n"},
        {{"-q", "-i", image, "-f", path, "-n", std::string(64, 'n')},
         "volstore: proposed name <" + std::string(64, 'n') + "> is too long (max. 64 chars)!\n"},
        {{"-q", "-i", image}, usage},
    };
    for (const Case& c : failures) {
        const RunResult r = run("volstore", c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(f::get(read_counters(image), f::counter::CurObjects), 2u);
}

// A partition's block device: the road with -p, its lock, and its size.
class VolstoreDevice : public LoopDeviceTest {
protected:
    void SetUp() override {
        LoopDeviceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        write_empty_volume(device);
    }
};

TEST_F(VolstoreDevice, RoadThroughThePartitionSide) { walk_the_road(dir.path, {"-p", device}); }

TEST_F(VolstoreDevice, MaxSectorsBeyondTheDeviceWritesNothing) {
    const std::string object_path = dir.path + "/object.y8";
    write_file(object_path, object("far", 2));
    expect_max_sectors_refused({"-p", device}, object_path);
}

TEST_F(VolstoreDevice, PartitionHeldByAnotherProcess) {
    expect_held_volume_refused({"-p", device}, dir.path + "/none.y8");
}

// A loop device and the image file behind it are one medium: a writer of
// either keeps the other out, readers of both share it.
TEST_F(VolstoreDevice, LoopDeviceAndItsImageLockEachOther) {
    write_volume(device, SuperblockPlan{.max_objects = 16, .max_sectors = 2048, .first_avail = 6},
                 {{.name = "a", .start = 5}});
    const std::string none = dir.path + "/none.y8";
    const auto locked = [](const std::string& path, const std::string& program, const std::string& medium,
                           const std::string& access, const std::string& holder = held_by()) {
        return "y8fs_open: " + path + " is locked!\n" + holder + "y8fs_open: Could not open (" + path + ") for " +
               access + "\n" + program + ": error opening y8fs " + medium + " <" + path + ">\n";
    };
    // The image held by another process: shared lets a reader of the
    // device in, not a writer; exclusive neither.
    const int fd = ::open(loop.image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    EXPECT_EQ(run("volshow", {device}).status, 0);
    RunResult r = run("volstore", {"-p", device, "-f", none});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, locked(device, "volstore", "partition", "reading/writing"));
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    r = run("volshow", {device});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, locked(device, "volshow", "partition", "reading"));
    ::close(fd);

    // A writer of the device, waiting for its answer, holds the image too.
    const std::string d = dir.path;
    const std::string script = "mkfifo " + d +
                               "/answer\n"
                               "'" +
                               program_path("volerase") + "' -p " + device + " -m a < " + d + "/answer > " + d +
                               "/out 2>&1 &\n"
                               "pid=$!\n"
                               "exec 3> " +
                               d +
                               "/answer\n"
                               "n=0; until grep -qs 'sure?' " +
                               d +
                               "/out; do n=$((n+1)); [ $n -gt 1200 ] && break; sleep 0.05; done\n"
                               "'" +
                               program_path("volshow") + "' -i " + loop.image +
                               " > /dev/null; echo \"volshow $?\"\n"
                               "'" +
                               program_path("volstore") + "' -i " + loop.image + " -f " + none +
                               "; echo \"volstore $?\"\n"
                               "echo no >&3; exec 3>&-\n"
                               "wait $pid; echo \"volerase $?\"; echo $pid\n";
    r = run_shell(script);
    ASSERT_TRUE(r.out.starts_with("volshow 1\nvolstore 1\nvolerase 0\n")) << r.out;
    const std::string volerase = held_by(
        "volerase", std::stol(r.out.substr(std::string("volshow 1\nvolstore 1\nvolerase 0\n").size())));
    EXPECT_EQ(r.err, locked(loop.image, program_path("volshow"), "image", "reading", volerase) +
                         locked(loop.image, program_path("volstore"), "image", "reading/writing", volerase));
}

}  // namespace
