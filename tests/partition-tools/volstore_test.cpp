// volstore end to end on real loop devices: the road through the partition
// side, the checks of the object file, and the medium after every failure.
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

const std::string usage = "Usage: volstore -p <y8fs partition> -f <input-file> [-n <new name>\n";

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

class Volstore : public LoopDeviceTest {
protected:
    // An empty volume: 16 slots in sector 1, the append point at sector 5.
    void SetUp() override {
        LoopDeviceTest::SetUp();
        if (IsSkipped()) return;
        SuperblockPlan sb;
        sb.max_objects = 16;
        sb.max_sectors = 2048;
        write_volume(device, sb, {});
    }
    std::string file(const std::string& bytes, const std::string& name = "object.y8") {
        const std::string path = dir.path + "/" + name;
        write_file(path, bytes);
        return path;
    }
    std::string data(std::uint64_t sector, std::size_t sectors) {
        const auto bytes = read_bytes(device, sector * 512, sectors * 512);
        return std::string(bytes.begin(), bytes.end());
    }
    std::string saved(const std::string& input, const std::string& name) {
        return "Saving <" + input + "> as <" + name + ">.\nUpdating mhead structure.\nDone!\n";
    }
};

// objwrap, volstore from a file and through a pipe, volshow, volerase, as a
// user walks them, with the medium read back at the end.
TEST_F(Volstore, RoadThroughThePartitionSide) {
    write_sector(device, 0, Sector{});
    const RunResult prep = run("volprep", {device, "16"}, {.input = "yes\n"});
    ASSERT_EQ(prep.status, 0) << prep.err;

    const std::string first = dir.path + "/first.bin";
    const std::string first_data = content(1000, 1);
    write_file(first, first_data);
    const std::string wrapped = dir.path + "/first.y8";
    ASSERT_EQ(run("objwrap", {"-f", first, "-t", "DATA", "-o", wrapped}).status, 0);
    RunResult r = run("volstore", {"-p", device, "-f", wrapped});
    EXPECT_EQ(r.err, saved(wrapped, first));
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.status, 0);

    const std::string second_data = content(3000, 2);
    const std::string second = file(second_data, "second.bin");
    r = run_shell("'" + program_path("objwrap") + "' -f '" + second + "' -t DATA -n piped -o - | '" +
                  program_path("volstore") + "' -p " + device + " -f -");
    EXPECT_EQ(r.err, saved("-", "piped"));
    ASSERT_EQ(r.status, 0);

    const std::string head = "Partition <" + device + ">\nMax. objects: 16. Currently used: 2 (12.5%)\n";
    r = run("volshow", {device});
    EXPECT_EQ(r.out, head + "Max. sectors: 2048. Currently used: 13 (0.6%)\n#1: " + first +
                         ". Type <DATA>. 2 sectors.\n#2: piped. Type <DATA>. 6 sectors.\n");
    EXPECT_TRUE(data(5, 2) == padded(first_data));
    EXPECT_TRUE(data(7, 6) == padded(second_data));

    r = run("volerase", {"-p", device, "-m", first}, {.input = "yes\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run("volshow", {device});
    EXPECT_EQ(r.out, head + "Max. sectors: 2048. Currently used: 13 (0.6%)\n#1: ***DELETED***\n"
                            "#2: piped. Type <DATA>. 6 sectors.\n");
    r = run("volerase", {"-p", device, "-m", "piped"}, {.input = "yes\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run("volshow", {device});
    EXPECT_EQ(r.out, "Partition <" + device + ">\nMax. objects: 16. Currently used: 1 (6.2%)\n"
                     "Max. sectors: 2048. Currently used: 7 (0.3%)\n#1: ***DELETED***\n");
}

TEST_F(Volstore, DuplicateRefusedUntilDeleted) {
    const std::string path = file(object("clip", 2));
    ASSERT_EQ(run("volstore", {"-p", device, "-f", path}).status, 0);
    const RunResult again = run("volstore", {"-p", device, "-f", path});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "volstore: Movie <clip> already exists in " + device + "\n");
    // Another name for the same file is no duplicate.
    ASSERT_EQ(run("volstore", {"-p", device, "-f", path, "-n", "copy"}).status, 0);

    ASSERT_EQ(run("volerase", {"-p", device, "-m", "clip"}, {.input = "yes\n"}).status, 0);
    const RunResult after = run("volstore", {"-p", device, "-f", path});
    EXPECT_EQ(after.err, saved(path, "clip"));
    EXPECT_EQ(after.status, 0);
    // It went back into the deleted slot, on the same run.
    EXPECT_EQ(f::get(read_record(device, 1, 0), f::rec::start), 5u);
    EXPECT_EQ(f::get(read_record(device, 1, 0), f::rec::flags), 0u);
    EXPECT_EQ(f::get(read_counters(device), f::counter::CurObjects), 2u);
}

// What the header says is stored as it stands, but live, and renamed by -n.
TEST_F(Volstore, RecordComesFromTheHeader) {
    mhead header = make_record({.name = "movie", .type = "Mbuz", .sectors = 1, .flags = 1, .created = 1234,
                                .frames = 77, .audio_flags = 12, .audio_rate = 44100, .width = 320, .fps = 25});
    ASSERT_EQ(run("volstore", {"-p", device, "-f", file(object_file(header, content(512)))}).status, 0);
    f::put(header, f::rec::flags, std::uint8_t{0});
    f::put(header, f::rec::start, std::uint32_t{5});
    EXPECT_EQ(read_record(device, 1, 0), header);

    // -n replaces a name that has no terminator in its field; 63 characters fit.
    std::string unterminated = object("x", 1);
    unterminated.replace(16 + 21, 64, std::string(64, 'u'));
    const std::string n63(63, 'n');
    const RunResult r = run("volstore", {"-p", device, "-f", file(unterminated), "-n", n63});
    EXPECT_EQ(r.err, saved(dir.path + "/object.y8", n63));
    const mhead stored = read_record(device, 1, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored.data()) + 21), n63);
}

struct Refusal {
    const char* name;
    std::string bytes;
    std::vector<std::string> extra;
    std::string err;  // "{in}" is the input path, "{dev}" the device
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
    write_volume(device, SuperblockPlan{.max_objects = 16, .max_sectors = 2048, .first_avail = 9},
                 {{.name = "taken", .sectors = 4, .start = 5}});
    const Sector s0 = read_sector(device, 0);
    const Sector table = read_sector(device, 1);
    const std::string in = file(c.bytes);
    std::vector<std::string> args = {"-p", device, "-f", in};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = run("volstore", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, substitute(substitute(c.err, "{in}", in), "{dev}", device));
    EXPECT_EQ(read_sector(device, 0), s0);
    EXPECT_EQ(read_sector(device, 1), table);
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
        Refusal{"OtherSignature", object_file(make_record({.name = "a"}), "", f::version, {'Y', '8'}), {},
                "volstore: input file has wrong signature!\n"},
        Refusal{"OtherVersion", object_file(make_record({.name = "a"}), "", {'0', '0', '1', '.', '0', '0', '2', 0}),
                {}, "volstore: input file has wrong version! (001.002)\n"},
        Refusal{"ShortHeader", object("a", 1).substr(0, 100), {}, "volstore: could not read mhead structure!\n"},
        Refusal{"NewNameOf64", object("a", 1), {"-n", std::string(64, 'n')},
                "volstore: proposed name <" + std::string(64, 'n') + "> is too long (max. 64 chars)!\n"},
        Refusal{"NameWithoutEnd", unterminated_name(), {}, "volstore: input file has no valid name!\n"},
        Refusal{"NameTaken", object("taken", 1), {}, "volstore: Movie <taken> already exists in {dev}\n"},
        Refusal{"NoSpace", object("big", 2040), {},
                "y8fs_findspace; sorry... no more space on disk! (2048/9/2040)\nvolstore: No space on <{dev}>!\n"},
        Refusal{"DataOneSectorShort", object("short", 3, 2), {},
                "Saving <{in}> as <short>.\nvolstore: input file too short! (reading sector #3)\n"},
        Refusal{"DataEndsInsideASector", object("short", 3, 2) + "abc", {},
                "Saving <{in}> as <short>.\nvolstore: input file too short! (reading sector #3)\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// A pipe delivers what it has: short reads are continued until the bytes
// are there, so an object file that arrives in odd pieces is stored whole.
TEST_F(Volstore, InputArrivingInOddPieces) {
    const std::string bytes = object("trickled", 3);
    const RunResult r = run("volstore", {"-p", device, "-f", "-"}, {.input = bytes, .input_chunk = 7});
    EXPECT_EQ(r.err, saved("-", "trickled"));
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(data(5, 3) == bytes.substr(144));
}

// The superblock promises more sectors than the device has: the data could
// not be put where the table would point. The volume is refused before
// anything is written, wherever its append point lies.
TEST_F(Volstore, MaxSectorsBeyondTheDeviceWritesNothing) {
    for (const std::uint32_t first_avail : {9u, 2047u, 3000u}) {
        SCOPED_TRACE(first_avail);
        write_volume(device, SuperblockPlan{.max_objects = 16, .max_sectors = 4096, .first_avail = first_avail}, {});
        const std::vector<std::uint8_t> before = read_bytes(device, 0, 2048 * 512);
        const RunResult r = run("volstore", {"-p", device, "-f", file(object("far", 2))});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "volstore: not writing to damaged volume <" + device +
                             ">: volume: MaxSectors 4096 exceeds the medium's 2048 sectors; run \"volcheck -p " +
                             device + " --repair\"\n");
        EXPECT_TRUE(read_bytes(device, 0, 2048 * 512) == before);
    }
}

TEST_F(Volstore, PartitionHeldByAnotherProcess) {
    const int fd = ::open(device.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    // The input is not opened: its absence goes unmentioned.
    const RunResult r = run("volstore", {"-p", device, "-f", dir.path + "/none.y8"});
    ::close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "y8fs_open: " + device + " is locked!\ny8fs_open: Could not open (" + device +
                         ") for reading/writing\nvolstore: error opening y8fs partition <" + device + ">\n");
}

TEST_F(Volstore, UsageAndInputFailures) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string none = dir.path + "/none.y8";
    const Case cases[] = {
        {{"-p", device}, usage},
        {{"-f", "x"}, usage},
        {{"-p", device, "-f", "x", "-m", "y"}, "volstore: invalid option -- 'm'\n" + usage},
        {{"-p", device, "-f", none}, "volstore: could not open input file <" + none + "> (No such file or directory)\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = run("volstore", c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
