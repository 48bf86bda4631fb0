// volbuild end to end: a directory in, every file's bytes back out through
// volget; the same bytes as volprep, objwrap and volstore make, and as
// bootflop and flopput make on a floppy; identical images from identical
// inputs; every bad input refused before anything is written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "floppy_image.h"
#include "loop_device.h"
#include "process.h"
#include "terminal.h"
#include "volume_builder.h"

using namespace y8test;
namespace f = y8fs;
namespace fs = std::filesystem;

namespace {

// Builds images with volbuild in a fresh temporary directory for each test, then judges them from
// outside: by reading counters and records from the image, by running the other tools on it, or by
// comparing it whole with a reference image that those tools made. Such comparisons hold only if
// creation times agree, so the fixture's volbuild() passes this fixed SOURCE_DATE_EPOCH unless a
// test gives other options, and objwrap and flopput get it too when they make a reference.
// Reference objects must also be added in the byte order of their names, which entries_of
// supplies. Refusal tests check the messages and that no output is left.
const RunOptions epoch{.env = {{"SOURCE_DATE_EPOCH", "1600000000"}}};

// Lets bytes read from a file be compared with the strings that sample_bytes returns.
std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::vector<std::string> entries_of(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class Volbuild : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir.path + "/" + name; }
    // A directory `name` of files "f<size>", each of its own bytes.
    std::string files(const std::string& name, const std::vector<std::size_t>& sizes) const {
        // The size is both the name and the seed of the content, so files of different sizes
        // differ in more than length. A size given twice would just write the same file again.
        const std::string where = path(name);
        fs::create_directories(where);
        for (std::size_t size : sizes) {
            write_file(where + "/f" + std::to_string(size), sample_bytes(size, static_cast<int>(size)));
        }
        return where;
    }
    // Passing {} for the options drops SOURCE_DATE_EPOCH, and creation times then come from the
    // input files.
    RunResult volbuild(std::vector<std::string> args, const RunOptions& options = epoch) const {
        return run("volbuild", args, options);
    }
    // The test framework makes a new fixture for each test, so no test sees the files of another.
    TempDir dir;
};

// The sizes that cut a run at every kind of place, and a few MiB that
// cross the large transfers.
const std::vector<std::size_t> sizes = {0, 1, 511, 512, 513, 1024, (3u << 20) + 77, 5u << 20};

TEST_F(Volbuild, EveryFileComesBackAndTheVolumeChecksClean) {
    const std::string in = files("in", sizes);
    const std::string image = path("vol.img");
    const RunResult made = volbuild({"-o", image, in});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    EXPECT_EQ(made.out, image + ": 8 objects in 508 slots, " +
                            std::to_string(f::get(read_counters(image), f::counter::FirstAvail)) + " of " +
                            std::to_string(fs::file_size(image) / 512) + " sectors in use\n");

    fs::create_directory(path("out"));
    const RunResult all = run("volget", {"-i", image, "--all", "-o", path("out")});
    ASSERT_EQ(all.status, 0) << all.err;
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        EXPECT_TRUE(text(read_file(path("out/f" + std::to_string(size)))) ==
                    sample_bytes(size, static_cast<int>(size)));
    }
    const RunResult check = run("volcheck", {"-i", image});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    const RunResult show = run("volshow", {"-i", image});
    EXPECT_EQ(show.status, 0) << show.err;
    // In the byte order of the names.
    std::size_t at = 0;
    for (const char* name : {"f0", "f1", "f1024", "f3145805", "f511", "f512", "f513", "f5242880"}) {
        const std::size_t found = show.out.find(std::string(": ") + name + ". Type <DATA>", at);
        EXPECT_NE(found, std::string::npos) << name << "\n" << show.out;
        at = found;
    }
    // Without --size: the smallest image, the data area ending where the last object does.
    const y8fs_counters c = read_counters(image);
    EXPECT_EQ(f::get(c, f::counter::MaxSectors), f::get(c, f::counter::FirstAvail));
    EXPECT_EQ(fs::file_size(image), std::uint64_t{f::get(c, f::counter::MaxSectors)} * 512);
}

// The same bytes, whichever order the directory or the command line gives
// them in; the creation times from SOURCE_DATE_EPOCH.
TEST_F(Volbuild, SameInputsMakeIdenticalImages) {
    const std::string a = files("a", {3, 700, 5000});
    fs::create_directory(path("b"));
    // The copies are made in the reverse order, so a build that followed creation or directory
    // order could give another image.
    for (std::size_t size : {5000, 700, 3})
        fs::copy_file(a + "/f" + std::to_string(size), path("b/f" + std::to_string(size)));
    // One modification time is moved back 100 hours. Under SOURCE_DATE_EPOCH it must leave no
    // trace in the image; the build without it further down relies on it.
    fs::last_write_time(path("b/f700"), fs::file_time_type::clock::now() - std::chrono::hours(100));
    ASSERT_EQ(volbuild({"-o", path("1.img"), a}).status, 0);
    ASSERT_EQ(volbuild({"-o", path("2.img"), path("b")}).status, 0);
    // Single files on the command line, given out of name order, must be sorted like those found
    // in a directory.
    ASSERT_EQ(volbuild({"-o", path("3.img"), a + "/f700", a + "/f5000", a + "/f3"}).status, 0);
    EXPECT_TRUE(read_file(path("1.img")) == read_file(path("2.img")));
    EXPECT_TRUE(read_file(path("1.img")) == read_file(path("3.img")));
    // Without system images the table begins at sector 1; the last argument is the index of the
    // record in it.
    EXPECT_EQ(f::get(read_record(path("1.img"), 1, 0), f::rec::created), 1600000000);

    // Without it, each file's modification time.
    ASSERT_EQ(volbuild({"-o", path("4.img"), path("b")}, {}).status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(path("b/f700").c_str(), &st), 0);
    // f700 is the file dated 100 hours back, so the time of the build could not pass for its
    // modification time.
    EXPECT_EQ(f::get(read_record(path("4.img"), 1, 2), f::rec::created), st.st_mtime);  // f3, f5000, f700
}

// Files are held open from the listing to their copy while descriptors
// last; the ones after that are measured, opened again and copied alike.
TEST_F(Volbuild, MoreFilesThanDescriptors) {
    const std::string in = path("in");
    fs::create_directory(in);
    for (int i = 0; i < 150; ++i) write_file(in + "/" + std::to_string(i), sample_bytes(100 + i, i));
    ASSERT_EQ(volbuild({"-o", path("1.img"), in}).status, 0);
    const RunResult few = run_shell("ulimit -n 100 && SOURCE_DATE_EPOCH=1600000000 " + program_path("volbuild") +
                                    " -o " + path("2.img") + " " + in);
    ASSERT_EQ(few.status, 0) << few.err;
    EXPECT_TRUE(read_file(path("1.img")) == read_file(path("2.img")));
}

// volprep, then objwrap and volstore of each file in turn, on an image of
// the same size: the same bytes, superblock included.
TEST_F(Volbuild, EqualsVolprepThenVolstoreOfEachFile) {
    struct Case {
        std::string size;
        std::string slots;
        std::size_t sys16, sys32;
        std::vector<std::size_t> files;
    };
    const std::vector<Case> cases = {
        {"1M", "4", 0, 0, {}},
        {"2000000", "5", 0, 0, {0, 1, 512, 513}},
        {"8M", "33", 1000, 512, {1, 777, 70000}},
        {"3M", "128", 130560, 1, {2}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        const std::string in = files("in" + std::to_string(i), c.files);
        std::vector<std::string> args = {"-o", path("built.img"), "--size", c.size, "--slots", c.slots, "--force"};
        std::uint32_t s16 = 0, s32 = 0;
        const std::vector<std::uint8_t> sys16(c.sys16, 0x16), sys32(c.sys32, 0x32);
        if (c.sys16 + c.sys32 > 0) {
            write_file(path("s16"), sys16);
            write_file(path("s32"), sys32);
            args.insert(args.end(), {"--sys16", path("s16"), "--sys32", path("s32")});
            s16 = static_cast<std::uint32_t>((c.sys16 + 511) / 512);
            s32 = static_cast<std::uint32_t>((c.sys32 + 511) / 512);
        }
        args.push_back(in);
        // Without the inputs first: the empty volume that volprep makes.
        std::vector<std::string> empty(args.begin(), args.end() - 1);
        empty[1] = path("empty.img");
        ASSERT_EQ(volbuild(empty).status, 0);
        const RunResult built = volbuild(args);
        ASSERT_EQ(built.status, 0) << built.err;

        const std::string expected = path("expected.img");
        fs::remove(expected);
        write_file(expected, "");
        fs::resize_file(expected, fs::file_size(path("built.img")));
        const RunResult prep = run("volprep", {"-i", expected, c.slots, std::to_string(s16), std::to_string(s32)},
                                   {.input = "yes\n"});
        ASSERT_EQ(prep.status, 0) << prep.out << prep.err;
        EXPECT_TRUE(read_sector(expected, 0) == read_sector(path("empty.img"), 0));
        if (!sys16.empty()) write_bytes(expected, 512, sys16);
        if (!sys32.empty()) write_bytes(expected, 512 * (1 + s16), sys32);
        EXPECT_TRUE(read_file(expected) == read_file(path("empty.img")));
        for (const std::string& name : entries_of(in)) {
            ASSERT_EQ(
                run("objwrap", {"-f", in + "/" + name, "-t", "DATA", "-n", name, "-o", path("o.y8")}, epoch).status, 0);
            ASSERT_EQ(run("volstore", {"-i", expected, "-f", path("o.y8")}).status, 0);
        }
        EXPECT_TRUE(read_file(expected) == read_file(path("built.img")));
    }
}

// Object files go in as volstore stores them, filler bytes and renames
// included: by --objects under their own names, by a manifest under any.
TEST_F(Volbuild, ObjectFilesStoredAsVolstoreStoresThem) {
    // A header that says "long-old-name" and a filler that is not zero.
    mhead header = make_record(
        {.name = "long-old-name", .type = "EXE.", .sectors = 2, .flags = 1, .created = 1234, .frames = 3});
    write_file(path("a.y8"), object_file(header, std::string(1024, 'z')));
    ASSERT_EQ(run("objwrap", {"-f", path("a.y8"), "-t", "WRAP", "-n", "b", "-o", path("b.y8")}, epoch).status, 0);

    write_file(path("list"), "# name type path\nnew object a.y8\n- object b.y8\n");
    ASSERT_EQ(volbuild({"-o", path("m.img"), "--size", "1M", "--slots", "8", "--manifest", path("list")}).status, 0);
    ASSERT_EQ(
        volbuild({"-o", path("o.img"), "--size", "1M", "--slots", "8", "--objects", path("a.y8"), path("b.y8")}).status,
        0);

    for (const auto& [image, first, rename] : {std::tuple{"m.img", "a.y8", "new"}, std::tuple{"o.img", "b.y8", ""}}) {
        SCOPED_TRACE(image);
        const std::string expected = path("e.img");
        fs::remove(expected);
        write_file(expected, "");
        fs::resize_file(expected, 1u << 20);
        ASSERT_EQ(run("volprep", {"-i", expected, "8"}, {.input = "yes\n"}).status, 0);
        std::vector<std::string> store = {"-i", expected, "-f", path(first)};
        if (*rename != '\0') store.insert(store.end(), {"-n", rename});
        ASSERT_EQ(run("volstore", store).status, 0);
        ASSERT_EQ(run("volstore", {"-i", expected, "-f", path(first == std::string("a.y8") ? "b.y8" : "a.y8")}).status,
                  0);
        EXPECT_TRUE(read_file(expected) == read_file(path(image)));
    }
}

// An object file's own name must end within its 64-byte field, as volstore
// wants it; a manifest's name replaces it unread, as volstore -n does.
TEST_F(Volbuild, ObjectFileNameRuleIsVolstores) {
    std::string file = object_file(make_record({.name = "x", .sectors = 1}), std::string(512, 'd'));
    file.replace(16 + 21, 64, std::string(64, 'u'));
    write_file(path("c.y8"), file);
    write_file(path("list"), "renamed object c.y8\n");
    EXPECT_EQ(volbuild({"-o", path("m.img"), "--size", "1M", "--slots", "8", "--manifest", path("list")}).status, 0);
    const RunResult own = volbuild({"-o", path("o.img"), "--objects", path("c.y8")});
    EXPECT_EQ(own.status, 1);
    EXPECT_NE(own.err.find("y8fs_check_file: file <" + path("c.y8") + "> has no valid name!\nvolbuild: <" +
                           path("c.y8") + "> is not an object file that can be stored\n"),
              std::string::npos)
        << own.err;
    EXPECT_FALSE(fs::exists(path("o.img")));
}

// A manifest names, types and orders the objects; a movie carries its fields.
TEST_F(Volbuild, ManifestGivesNamesTypesOrderAndMovieFields) {
    write_file(path("x"), "xx");
    write_file(path("movie"), std::string(2048, 'm'));
    write_file(path("list"), "zeta TEXT x\n\n  alpha Mbuz movie 3 12 22050 1470 320 200 15\n");
    ASSERT_EQ(volbuild({"-o", path("v.img"), "--manifest", path("list")}).status, 0);
    const mhead zeta = read_record(path("v.img"), 1, 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(zeta.data() + f::rec::name_offset), "zeta");
    EXPECT_EQ(std::string(zeta.begin() + f::rec::type_offset, zeta.begin() + f::rec::type_offset + 4), "TEXT");
    EXPECT_EQ(f::get(zeta, f::rec::frames), 2u);
    mhead alpha = read_record(path("v.img"), 1, 1);
    EXPECT_EQ(f::get(alpha, f::rec::start), f::get(zeta, f::rec::start) + 1);
    EXPECT_TRUE(alpha == make_record({.name = "alpha",
                                      .type = "Mbuz",
                                      .sectors = 4,
                                      .start = f::get(alpha, f::rec::start),
                                      .created = 1600000000,
                                      .frames = 3,
                                      .audio_flags = 12,
                                      .audio_rate = 22050,
                                      .audio_bytes = 1470,
                                      .width = 320,
                                      .height = 200,
                                      .fps = 15}));
}

// Sizes: the default slots' margin, --free, and --size exactly as given.
TEST_F(Volbuild, SizesAndSlots) {
    struct Case {
        std::size_t files;
        std::vector<std::string> options;
        std::uint32_t slots;
        std::uint64_t free_sectors;  // beyond the append point; ~0: the image is --size long
    };
    // Four records fit a sector and the table starts at sector 1, so 508 slots take 127 sectors
    // and end at 128, and 1020 take 255 and end at 256. 407 files want 407 + 101 = 508 slots and
    // just fit; 408 want 408 + 102 = 510 and move to the next step. With 0 or 3 files the margin
    // of 16 applies, and rounding up still gives 508. --free 1000 rounds up to two sectors.
    const std::vector<Case> cases = {
        // A quarter more slots, at least 16 more, and the table filled up to
        // a data area that begins on a multiple of 128 sectors.
        {0, {}, 508, 0},
        {3, {}, 508, 0},
        {407, {}, 508, 0},
        {408, {}, 1020, 0},
        {3, {"--free", "1M"}, 508, 2048},
        {3, {"--free", "1000"}, 508, 2},
        {3, {"--slots", "3"}, 3, 0},
        {3, {"--size", "1G"}, 508, ~std::uint64_t{0}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        const std::string in = path("in" + std::to_string(i));
        fs::create_directory(in);
        for (std::size_t k = 0; k < c.files; ++k) write_file(in + "/" + std::to_string(k), "data");
        std::vector<std::string> args = {"-o", path(std::to_string(i) + ".img"), in};
        // The options follow the input here, so this also requires volbuild to accept them after a
        // file or directory.
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = volbuild(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const y8fs_counters counters = read_counters(path(std::to_string(i) + ".img"));
        EXPECT_EQ(f::get(counters, f::counter::MaxObjects), c.slots);
        // A slot count given by hand is taken as it is, with no filling up: 3 slots end the table
        // at sector 2. The test on the first option is enough because a row has at most one.
        if (c.options.empty() || c.options[0] != "--slots") {
            EXPECT_EQ(f::table_end(f::get(counters, f::counter::FirstDataSector), c.slots) % 128, 0u);
        }
        EXPECT_EQ(f::get(counters, f::counter::CurObjects), c.files);
        const std::uint64_t size = fs::file_size(path(std::to_string(i) + ".img"));
        // With --size the free space is whatever remains, so the total is checked instead: 1G is
        // 2^30 bytes, or 2097152 sectors of 512.
        if (c.free_sectors == ~std::uint64_t{0}) {
            EXPECT_EQ(size, 1u << 30);
            EXPECT_EQ(f::get(counters, f::counter::MaxSectors), 2097152u);
        } else {
            EXPECT_EQ(f::get(counters, f::counter::MaxSectors) - f::get(counters, f::counter::FirstAvail),
                      c.free_sectors);
            EXPECT_EQ(size, std::uint64_t{f::get(counters, f::counter::MaxSectors)} * 512);
        }
    }
}

// Every problem is found before anything is written, each named; no image
// and no temporary file is left.
TEST_F(Volbuild, BadInputsAreRefusedByNameAndLeaveNothing) {
    const std::string in = path("in");
    fs::create_directories(in + "/sub");
    write_file(in + "/ok", "ok");
    const std::string long_name(64, 'n');
    write_file(path(long_name), "x");
    write_file(path("ok"), "other");
    write_file(path("big"), std::string(4096, 'b'));
    write_file(path("empty-name"), "- DATA ok\n");
    write_file(path("list"), "a TOOLONG ok\nb DATA missing\nc DATA\nm Mbuz ok 1 2\n");
    write_file(path("sys"), std::string(255 * 512 + 1, 's'));
    fs::create_directory(path("locked"));
    write_file(path("locked/secret"), "s");
    fs::permissions(path("locked/secret"), fs::perms::none);
    // An object file whose header claims four data sectors, and holds one.
    write_file(path("short.y8"), object_file(make_record({.name = "short", .sectors = 4}), std::string(512, 'd')));
    write_file(path("whole.y8"), object_file(make_record({.name = "whole", .sectors = 1}), std::string(512, 'd')));
    write_file(path("long-object"), long_name + " object whole.y8\n");
    const bool root = ::geteuid() == 0;

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> messages;  // each a whole line after "volbuild: "
        bool planned = true;                // refused by the plan, not by the command line
    };
    const std::string ok = in + "/ok";
    const std::vector<Case> cases = {
        {{in, path(long_name), path("nothing")},
         {"<" + in + "/sub> is a directory: a volume has no directories",
          "name <" + long_name + "> of <" + path(long_name) + "> is longer than 63 characters",
          "cannot read <" + path("nothing") + "> (No such file or directory)"}},
        {{ok, path("ok"), in},
         {"name <ok> is given more than once: <" + ok + ">, <" + path("ok") + ">, <" + ok + ">",
          "<" + in + "/sub> is a directory: a volume has no directories"}},
        {{"--manifest", path("list")},
         {"type <TOOLONG> of <" + path("ok") + "> is not 1 to 4 characters",
          "cannot read <" + path("missing") + "> (No such file or directory)",
          path("list") + ":3: wants a name, a type and a path",
          path("list") + ":4: a movie wants name, type, path, frames, audio flags, audio rate, audio bytes, width, "
                         "height and fps"}},
        {{"--type", "LONGER", ok}, {"type <LONGER> is not 1 to 4 characters"}, false},
        {{"--slots", "2", ok, path("ok"), path("big")},
         {"name <ok> is given more than once: <" + ok + ">, <" + path("ok") + ">"}},
        {{"--slots", "2", ok, path("big"), path("empty-name")}, {"3 objects do not fit 2 slots"}},
        {{"--size", "4096", "--slots", "4", path("big")},
         {"the table and the objects need 5120 bytes, --size gives 4096"}},
        {{"--size", "5K", "--slots", "4", "--free", "1", path("big")},
         {"the table and the objects and --free need 5632 bytes, --size gives 5120"}},
        {{"--sys16", path("sys"), ok},
         {"System16 image <" + path("sys") + "> is too large: 130561 bytes, at most 130560 fit its area"}},
        {{"--objects", ok}, {"<" + ok + "> is not an object file that can be stored"}},
        {{"--objects", path("short.y8")},
         {"object file <" + path("short.y8") + "> is shorter than the 4 data sectors its header says"}},
        {{"--manifest", path("long-object")},
         {"name <" + long_name + "> of <" + path("whole.y8") + "> is longer than 63 characters"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<std::string> args = {"-o", path("out/v.img")};
        fs::create_directories(path("out"));
        args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
        const RunResult r = volbuild(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        for (const std::string& message : cases[i].messages) {
            EXPECT_NE(r.err.find("volbuild: " + message + "\n"), std::string::npos) << message << "\n---\n" << r.err;
        }
        EXPECT_EQ(r.err.find("volbuild: nothing written\n") != std::string::npos, cases[i].planned) << r.err;
        EXPECT_TRUE(entries_of(path("out")).empty());
    }
    // Refused objects take no names: no repeat is reported for them.
    write_file(path("refused-twins"), "a TOOLONG ok\na TOOLONG ok\na DATA ok\n");
    const RunResult twins = volbuild({"-o", path("out/v.img"), "--manifest", path("refused-twins")});
    EXPECT_EQ(twins.status, 1);
    const std::string bad_type = "volbuild: type <TOOLONG> of <" + path("ok") + "> is not 1 to 4 characters\n";
    EXPECT_EQ(twins.err, bad_type + bad_type + "volbuild: nothing written\n");
    // A file that the user may not read; root runs it as nobody.
    RunOptions user = epoch;
    if (root) {
        user.uid = 65534;
        ASSERT_EQ(::chown(dir.path.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(path("out").c_str(), 65534, 65534), 0);
    }
    const RunResult r = volbuild({"-o", path("out/v.img"), path("locked")}, user);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("volbuild: cannot read <" + path("locked/secret") + "> (Permission denied)\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(entries_of(path("out")).empty());
}

// An image already there stays as it is unless --force, and is then
// replaced only by a complete one.
TEST_F(Volbuild, ReplacesAnImageOnlyWithForce) {
    const std::string in = files("in", {10});
    const std::string image = path("v.img");
    write_file(image, "old");
    const RunResult refused = volbuild({"-o", image, in});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("volbuild: <" + image + "> exists: give --force to replace it\n"), std::string::npos);
    EXPECT_EQ(read_text(image), "old");
    const RunResult forced = volbuild({"-o", image, "--force", "-q", in});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.out, "");
    EXPECT_EQ(run("volcheck", {"-i", image}).status, 0);
    EXPECT_EQ(entries_of(dir.path), (std::vector<std::string>{"in", "v.img"}));
    const RunResult itself = volbuild({"-o", image, "--force", dir.path});
    EXPECT_EQ(itself.status, 1);
    EXPECT_NE(itself.err.find("volbuild: <" + image + "> is the image being replaced\n"), std::string::npos)
        << itself.err;
    fs::create_directory(path("d.img"));
    const RunResult on_directory = volbuild({"-o", path("d.img"), "--force", in});
    EXPECT_EQ(on_directory.status, 1);
    EXPECT_NE(on_directory.err.find("<" + path("d.img") + "> exists and is not a regular file"), std::string::npos);
}

TEST_F(Volbuild, UsageAndOptionsThatDoNotGoTogether) {
    const std::string usage =
        "Usage: volbuild -o <image> [--size <bytes|K|M|G>] [--slots <n>] [--sys16 <file>] [--sys32 <file>]\n"
        "                [--type <TYPE>] [--manifest <file>] [--objects] [--free <size>] [--force] [-q]\n"
        "                [<file or directory>...]\n"
        "       volbuild -o <disk image> (--partition <n> | --offset <bytes>[,<length>]) [--size <bytes|K|M|G>]\n"
        "                [--slots <n>] [--sys16 <file>] [--sys32 <file>] [--type <TYPE>] [--manifest <file>]\n"
        "                [--objects] [--free <size>] [-q] [<file or directory>...]\n"
        "       volbuild --floppy --boot <dir> -o <image> [--manifest <file>] [--force] [-q]\n"
        "                [<file or directory>...]\n";
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"x"}, {"-o", path("v"), "--bogus"}}) {
        const RunResult r = volbuild(args);
        EXPECT_EQ(r.status, 1);
        ASSERT_GE(r.err.size(), usage.size());
        EXPECT_EQ(r.err.substr(r.err.size() - usage.size()), usage);
    }
    const std::string floppy_alone =
        "volbuild: --floppy needs --boot <dir> and takes no --size, --slots, --sys16, --sys32, --type, --objects, "
        "--free, --partition or --offset\n" +
        usage;
    const struct {
        std::vector<std::string> args;
        std::string err;
        RunOptions options = epoch;
    } refused[] = {
        {{"--floppy", "-o", path("v")}, floppy_alone},
        {{"--floppy", "--boot", dir.path, "--slots", "4", "-o", path("v")}, floppy_alone},
        {{"--floppy", "--boot", dir.path, "--type", "SYS.", "-o", path("v")}, floppy_alone},
        {{"--boot", dir.path, "-o", path("v")}, "volbuild: --boot is for --floppy\n" + usage},
        {{"-o", path("v"), "--size", "12X"}, "volbuild: <12X> is not a size (bytes, or a number and K, M or G)\n"},
        {{"-o", path("v"), "--free", "1Q"}, "volbuild: <1Q> is not a size (bytes, or a number and K, M or G)\n"},
        {{"-o", path("v"), "--slots", "0"}, "volbuild: <0> is not a number of slots (1 to 4294967292)\n"},
        {{"-o", path("v"), "--slots", "4K"}, "volbuild: <4K> is not a number of slots (1 to 4294967292)\n"},
        {{"-o", path("v"), "--slots", "4294967293"},
         "volbuild: <4294967293> is not a number of slots (1 to 4294967292)\n"},
        {{"-o", path("v"), "--type", ""}, "volbuild: type <> is not 1 to 4 characters\n"},
        {{"-o", path("v"), dir.path},
         "volbuild: SOURCE_DATE_EPOCH is not a time in seconds (soon)\n",
         {.env = {{"SOURCE_DATE_EPOCH", "soon"}}}},
    };
    for (const auto& r : refused) {
        const RunResult result = volbuild(r.args, r.options);
        EXPECT_EQ(result.status, 1) << r.err;
        EXPECT_EQ(result.err, r.err);
    }
    EXPECT_FALSE(fs::exists(path("v")));
    const RunResult help = volbuild({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.substr(0, usage.size()), usage);
    EXPECT_EQ(volbuild({"--version"}).out, "volbuild (y8tools) 0.1.0\n");
    EXPECT_TRUE(entries_of(dir.path).empty());
}

// The progress line on a terminal, for a build above 8 MiB; not with -q.
TEST_F(Volbuild, ProgressOnATerminalForLargeBuilds) {
    // Neither file is above 8 MiB, but together they make 9, so the threshold must count the whole
    // build.
    const std::string in = files("in", {5u << 20, 4u << 20});
    {
        TerminalRun terminal("volbuild", {"-o", path("v.img"), in});
        ASSERT_TRUE(terminal.started());
        EXPECT_EQ(terminal.wait_exit(), 0);
        EXPECT_NE(terminal.shown().find("MiB of 9.0 MiB ("), std::string::npos) << terminal.shown();
        // The line is cleared immediately before the summary is printed.
        EXPECT_NE(terminal.shown().find("\r\x1b[K" + path("v.img") + ": 2 objects"), std::string::npos);
    }
    {
        TerminalRun terminal("volbuild", {"-q", "-o", path("w.img"), in});
        ASSERT_TRUE(terminal.started());
        EXPECT_EQ(terminal.wait_exit(), 0);
        // -q suppresses the summary too, so the terminal stays empty.
        EXPECT_EQ(terminal.shown(), "");
    }
    const std::string small = files("small", {8u << 20});
    TerminalRun terminal("volbuild", {"-o", path("x.img"), small});
    ASSERT_TRUE(terminal.started());
    EXPECT_EQ(terminal.wait_exit(), 0);
    EXPECT_EQ(terminal.shown().find("MiB of"), std::string::npos) << "8 MiB is not above the threshold";
}

// The boot floppy of --floppy is the floppy that bootflop and then one
// flopput for each file make on a blank floppy, byte for byte, and lists
// the same.
TEST_F(Volbuild, FloppyEqualsBootflopThenFlopput) {
    const std::string os = path("os");
    fs::create_directory(os);
    // Given as a list of characters because a string literal would end at its first zero byte. The
    // signature and version follow from byte 8, and filler brings the file to 100 bytes, well
    // short of a full sector.
    std::string boot = {'\xEB', '\x2E', '\x90', 0, 0, 0, 0, 0};
    boot.append(f::signature.begin(), f::signature.end());
    boot.append(f::version.begin(), f::version.end());
    boot.resize(100, '\x01');
    write_file(os + "/Boot.y8s", boot);  // found whatever the letters' case, as bootflop finds it
    write_file(os + "/SYSTEM16.y8s", sample_bytes(3000, 16));
    write_file(os + "/SYSTEM32.y8s", sample_bytes(7000, 32));
    // The same edges around one sector as on a volume, and one file that spans many sectors.
    const std::vector<std::size_t> floppy_sizes = {0, 1, 511, 512, 513, 300000};
    const std::string in = files("in", floppy_sizes);

    const std::string reference = path("a.img");
    write_file(reference, std::string(floppy_sectors * 512, '\0'));
    RunOptions drive = epoch;
    // The drive tools find their floppy through this variable. Running them in the input directory
    // lets flopput be given bare file names, which also become the names on the floppy.
    drive.env.emplace_back("Y8_DRIVE_A", reference);
    drive.cwd = in;
    ASSERT_EQ(run("bootflop", {os}, drive).status, 0);
    // Takes away an image that bootflop may leave there, so that volbuild gets just the three boot
    // files.
    fs::remove(os + "/BOOTDISK.IMG");
    // In the byte order of the names, as volbuild takes them from the directory; another order
    // would place the files differently.
    for (const std::string& name : entries_of(in)) ASSERT_EQ(run("flopput", {name, name}, drive).status, 0);

    const RunResult built = volbuild({"--floppy", "--boot", os, "-o", path("b.img"), in});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_TRUE(read_file(reference) == read_file(path("b.img")));
    RunOptions list_b = drive;
    // The last variable is the drive's path, so only that changes and the same listing runs on the
    // built image.
    list_b.env.back().second = path("b.img");
    EXPECT_EQ(run("floplist", {}, list_b).out, run("floplist", {}, drive).out);
    EXPECT_EQ(run("volcheck", {"-i", path("b.img")}).status, 0);
}

TEST_F(Volbuild, FloppyRefusals) {
    const std::string os = path("os");
    fs::create_directory(os);
    write_file(os + "/BOOT.y8s", std::string(513, 'b'));
    write_file(os + "/SYSTEM16.y8s", "");
    const std::string in = path("in");
    fs::create_directory(in);
    for (int i = 0; i < 129; ++i) write_file(in + "/F" + std::to_string(i), "");
    RunResult r = volbuild({"--floppy", "--boot", os, "-o", path("f.img"), in});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("volbuild: cannot read the System32 image <" + os + "/SYSTEM32.y8s> (No such file or directory)\n"),
        std::string::npos)
        << r.err;
    write_file(os + "/SYSTEM32.y8s", "");
    r = volbuild({"--floppy", "--boot", os, "-o", path("f.img"), in});
    EXPECT_NE(r.err.find("volbuild: the boot file <" + os + "/BOOT.y8s> is > 512 Bytes: 513 bytes\n"),
              std::string::npos)
        << r.err;
    write_file(os + "/BOOT.y8s", "b");
    r = volbuild({"--floppy", "--boot", os, "-o", path("f.img"), in});
    EXPECT_NE(r.err.find("volbuild: 129 files do not fit the 128 entries of a floppy\n"), std::string::npos) << r.err;
    fs::remove(in + "/F0");
    write_file(in + "/F0", std::string(1474560, 'x'));
    r = volbuild({"--floppy", "--boot", os, "-o", path("f.img"), in});
    EXPECT_NE(r.err.find("volbuild: <" + in + "/F0> (1474560 bytes) is larger than a floppy\n"), std::string::npos)
        << r.err;
    write_file(path("list"), "ok SYS. os/BOOT.y8s\nwrong DATA os/BOOT.y8s\n");
    r = volbuild({"--floppy", "--boot", os, "-o", path("f.img"), "--manifest", path("list")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "volbuild: type <DATA> of <" + path("os/BOOT.y8s") +
                         ">: a floppy holds files as flopput stores them, of type SYS.\nvolbuild: nothing written\n");
    write_file(path("objects"), "ok object os/BOOT.y8s\n");
    r = volbuild({"--floppy", "--boot", os, "-o", path("f.img"), "--manifest", path("objects")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "volbuild: <" + path("os/BOOT.y8s") +
                  ">: a floppy holds files as flopput stores them, not object files\nvolbuild: nothing written\n");
    EXPECT_FALSE(fs::exists(path("f.img")));
}

// No input is the image being replaced, by any road (the manifest itself,
// a file it lists, a system file, a boot file), and no input that is no
// regular file (a FIFO here) is waited for: each is refused by name, and
// the image there stays as it was.
TEST_F(Volbuild, NoInputIsTheImageByAnyRoadNorWaitedFor) {
    const std::string in = files("in", {10});
    const std::string image = path("v.img");
    ASSERT_EQ(volbuild({"-q", "-o", image, in}).status, 0);
    const std::vector<std::uint8_t> before = read_file(image);
    write_file(path("man"), "a DATA in/f10\n");
    write_file(path("lists-image"), "a DATA in/f10\nb DATA v.img\n");
    write_file(path("lists-image-object"), "- object v.img\n");
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    write_file(path("lists-fifo"), "a DATA fifo\n");
    write_file(path("lists-fifo-object"), "- object fifo\n");
    const std::string os = path("os");
    fs::create_directory(os);
    write_file(os + "/BOOT.y8s", "b");
    write_file(os + "/SYSTEM16.y8s", "16");
    write_file(os + "/SYSTEM32.y8s", "32");
    fs::create_directory(path("fifo-os"));
    ASSERT_EQ(::mkfifo(path("fifo-os/BOOT.y8s").c_str(), 0600), 0);
    write_file(path("fifo-os/SYSTEM16.y8s"), "16");
    write_file(path("fifo-os/SYSTEM32.y8s"), "32");

    struct Case {
        std::vector<std::string> args;
        std::string target;   // replaced with --force, and compared after
        std::string message;  // after "volbuild: ", then "volbuild: nothing written"
    };
    const std::vector<Case> cases = {
        {{"--manifest", path("man")}, path("man"), "manifest <" + path("man") + "> is the image being replaced"},
        {{"--manifest", path("lists-image")}, image, "<" + image + "> is the image being replaced"},
        {{"--manifest", path("lists-image-object")}, image, "<" + image + "> is the image being replaced"},
        {{"--sys32", image, in}, image, "System32 image <" + image + "> is the image being replaced"},
        {{"--floppy", "--boot", os, in},
         os + "/SYSTEM16.y8s",
         "the System16 image <" + os + "/SYSTEM16.y8s> is the image being replaced"},
        {{"--floppy", "--boot", os, in},
         os + "/BOOT.y8s",
         "the boot file <" + os + "/BOOT.y8s> is the image being replaced"},
        {{"--manifest", path("fifo")}, image, "cannot read manifest <" + path("fifo") + "> (not a regular file)"},
        {{"--manifest", path("lists-fifo")}, image, "<" + path("fifo") + "> is not a regular file"},
        {{"--manifest", path("lists-fifo-object")}, image, "<" + path("fifo") + "> is not a regular file"},
        {{"--sys16", path("fifo"), in},
         image,
         "cannot read System16 image <" + path("fifo") + "> (not a regular file)"},
        {{"--sys32", path("fifo"), in},
         image,
         "cannot read System32 image <" + path("fifo") + "> (not a regular file)"},
        {{"--floppy", "--boot", path("fifo-os"), in},
         path("f.img"),
         "cannot read the boot file <" + path("fifo-os/BOOT.y8s") + "> (not a regular file)"},
    };
    RunOptions bounded = epoch;
    bounded.timeout_seconds = 20;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const std::optional<std::vector<std::uint8_t>> target_before = load_file(cases[i].target);
        std::vector<std::string> args = {"-o", cases[i].target, "--force"};
        args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
        const RunResult r = volbuild(args, bounded);
        EXPECT_FALSE(r.signaled) << "waited on an input";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "volbuild: " + cases[i].message + "\nvolbuild: nothing written\n");
        EXPECT_TRUE(load_file(cases[i].target) == target_before);
    }
    EXPECT_TRUE(read_file(image) == before);
    EXPECT_EQ(entries_of(dir.path),
              (std::vector<std::string>{"fifo", "fifo-os", "in", "lists-fifo", "lists-fifo-object", "lists-image",
                                        "lists-image-object", "man", "os", "v.img"}));
}

// Past the files it can hold open, volbuild opens files again for their
// copy: one swapped meanwhile for other bytes, or for a FIFO, is refused by
// name, and no image is written. Held at its first write to the image,
// while every input is swapped.
TEST_F(Volbuild, FilesSwappedBeforeTheirCopyAreRefused) {
    const std::string in = path("in");
    fs::create_directory(in);
    for (int i = 0; i < 60; ++i) write_file(in + "/f" + std::to_string(i), sample_bytes(1000, i));
    const std::string image = path("out/v.img");
    fs::create_directory(path("out"));
    ASSERT_EQ(volbuild({"-q", "-o", image, in}).status, 0);
    const std::vector<std::uint8_t> before = read_file(image);
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "other bytes");
        const std::string ready = path("ready"), go = path("go");
        fs::remove(ready);
        fs::remove(go);
        ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
        // Open both ways: no open of the program waits for the test.
        const int ready_fd = ::open(ready.c_str(), O_RDWR | O_CLOEXEC);
        const int go_fd = ::open(go.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(ready_fd, 0);
        ASSERT_GE(go_fd, 0);
        RunOptions options = epoch;
        options.timeout_seconds = 60;
        add_host_faults(options, ready, go, "");
        options.env.emplace_back("Y8_HOLD_DIR", path("out"));
        RunResult r;
        std::thread runner([&] {
            r = run_shell("ulimit -n 100 && exec " + program_path("volbuild") + " -q --force -o " + image + " " + in,
                          options);
        });
        pollfd held{ready_fd, POLLIN, 0};
        // Not a timing: only what ends a test that would otherwise hang.
        const bool holding = ::poll(&held, 1, 60000) == 1;
        EXPECT_TRUE(holding) << "volbuild never wrote its image";
        for (int i = 0; holding && i < 60; ++i) {
            const std::string name = in + "/f" + std::to_string(i);
            const std::string swap = path("swap");
            if (fifo) {
                ASSERT_EQ(::mkfifo(swap.c_str(), 0600), 0);
            } else {
                write_file(swap, sample_bytes(1000, 100 + i));
            }
            ASSERT_EQ(::rename(swap.c_str(), name.c_str()), 0);
        }
        ASSERT_EQ(::write(go_fd, "g", 1), 1);
        runner.join();
        ::close(ready_fd);
        ::close(go_fd);
        EXPECT_FALSE(r.signaled) << "waited on an input";
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("> changed after it was checked: no image written\n"), std::string::npos) << r.err;
        EXPECT_TRUE(read_file(image) == before);
        EXPECT_EQ(entries_of(path("out")), std::vector<std::string>{"v.img"});
    }
}

}  // namespace
