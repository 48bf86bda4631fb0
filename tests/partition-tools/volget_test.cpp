// volget end to end: the stored bytes back from partition volumes (image
// files and a loop device) and from a boot floppy, object files byte for
// byte, and what it never writes: outside its directory, over a file, or a
// partial file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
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

constexpr int nobody = 65534;

const std::string usage =
    "Usage: volget (-p <y8fs partition> | -i <image file>) -m <name> [-o <file> | -o -] [--object] [--force]\n"
    "       volget (-p <y8fs partition> | -i <image file>) --all -o <directory> [--object] [--force]\n"
    "       (with -i: [--partition <n> | --offset <bytes>[,<length>]])\n";

// Every file under `directory`, relative to it, directories included.
std::set<std::string> tree(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        names.insert(fs::relative(entry.path(), directory).string());
    }
    return names;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The sizes that cut a run at every kind of place: inside the first
// sector, at its end, one byte into the next, two whole sectors, and a
// few MiB that cross the 1 MiB transfers.
const std::vector<std::size_t> sizes = {1, 511, 512, 513, 1024, (3u << 20) + 77};

// A partition volume in an image file, filled through objwrap and volstore.
class VolgetImage : public ::testing::Test {
protected:
    void SetUp() override {
        image = dir.path + "/part.img";
        write_file(image, "");
        fs::resize_file(image, image_sectors * 512);
        write_volume(image, {.max_objects = 16, .max_sectors = image_sectors}, {});
    }
    std::string path(const std::string& name) const { return dir.path + "/" + name; }
    // Wraps `content` as the object `name` and stores it; the object file's path.
    std::string store(const std::string& name, const std::string& content, const std::string& type = "DATA") {
        const std::string input = path("input.bin");
        const std::string object = path(name + ".y8");
        write_file(input, content);
        const RunResult wrap = run("objwrap", {"-f", input, "-t", type, "-n", name, "-o", object},
                                   {.env = {{"SOURCE_DATE_EPOCH", "1600000000"}}});
        EXPECT_EQ(wrap.status, 0) << wrap.err;
        const RunResult put = run("volstore", {"-i", image, "-f", object});
        EXPECT_EQ(put.status, 0) << put.err;
        return object;
    }
    RunResult volget(const std::vector<std::string>& args, RunOptions options = {}) const {
        std::vector<std::string> all = {"-i", image};
        all.insert(all.end(), args.begin(), args.end());
        if (options.cwd.empty()) options.cwd = dir.path;
        return run("volget", all, options);
    }

    static constexpr std::uint32_t image_sectors = 16384;  // 8 MiB
    TempDir dir;
    std::string image;
};

// The exact bytes, into a file and through the pipe of standard output.
TEST_F(VolgetImage, ContentComesBackExactly) {
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = "f" + std::to_string(size);
        const std::string content = sample_bytes(size, static_cast<int>(size));
        store(name, content);
        const RunResult to_file = volget({"-m", name, "-o", "out.bin"});
        EXPECT_EQ(to_file.status, 0) << to_file.err;
        EXPECT_EQ(to_file.err, "");
        EXPECT_EQ(to_file.out, "");
        EXPECT_TRUE(text(read_file(path("out.bin"))) == content);
        fs::remove(path("out.bin"));
        const RunResult piped = volget({"-m", name, "-o", "-"});
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_TRUE(piped.out == content);
    }
    // Without -o: a file named like the object, in the current directory.
    const RunResult named = volget({"-m", "f513"});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_TRUE(text(read_file(path("f513"))) == sample_bytes(513, 513));
}

// objwrap makes an empty file an object of no sectors, which comes back
// empty, as a file and as the same object file. A header of one sector
// and 0 bytes in the last says what a file of 512 bytes says: 512 bytes.
TEST_F(VolgetImage, EmptyFileComesBackEmpty) {
    write_file(path("empty"), "");
    const RunOptions at{.env = {{"SOURCE_DATE_EPOCH", "1600000000"}}, .cwd = dir.path};
    ASSERT_EQ(run("objwrap", {"-f", "empty", "-t", "DATA", "-o", "empty.y8"}, at).status, 0);
    ASSERT_EQ(run("volstore", {"-i", image, "-f", path("empty.y8")}).status, 0);
    const RunResult r = volget({"-m", "empty", "-o", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const RunResult object = volget({"-m", "empty", "--object", "-o", "-"});
    EXPECT_EQ(object.status, 0) << object.err;
    EXPECT_TRUE(object.out == text(read_file(path("empty.y8"))));

    const std::string full = path("full.y8");
    write_file(full, object_file(make_record({.name = "full", .sectors = 1, .frames = 0}), std::string(512, '\0')));
    ASSERT_EQ(run("volstore", {"-i", image, "-f", full}).status, 0);
    EXPECT_EQ(volget({"-m", "full", "-o", "-"}).out, std::string(512, '\0'));
}

// objwrap -> volstore -> volget --object gives the object file stored, and
// volstore takes it again.
TEST_F(VolgetImage, ObjectFileRoundTrip) {
    const std::string other = path("other.img");
    write_file(other, "");
    fs::resize_file(other, image_sectors * 512);
    write_volume(other, {.max_objects = 16, .max_sectors = image_sectors}, {});
    for (std::size_t size : {std::size_t{1}, std::size_t{1000}, std::size_t{1024}, std::size_t{700000}}) {
        SCOPED_TRACE(size);
        const std::string name = "o" + std::to_string(size);
        const std::string content = sample_bytes(size, 3);
        const auto stored = read_file(store(name, content, size == 1000 ? "Mbuz" : "DATA"));
        const RunResult to_file = volget({"-m", name, "--object", "-o", "back.y8"});
        EXPECT_EQ(to_file.status, 0) << to_file.err;
        EXPECT_TRUE(read_file(path("back.y8")) == stored);
        const RunResult piped = volget({"-m", name, "--object", "-o", "-"});
        EXPECT_TRUE(piped.out == text(stored));

        const RunResult again = run("volstore", {"-i", other, "-f", path("back.y8")});
        EXPECT_EQ(again.status, 0) << again.err;
        fs::remove(path("back.y8"));
        EXPECT_TRUE(run("volget", {"-i", other, "-m", name, "--object", "-o", "-"}).out == text(stored));
    }
}

// The records' frame counts decide, not the file they came from: a movie
// is its whole run, a non-movie above 511 is damaged and whole, with a warning.
TEST_F(VolgetImage, MoviesAndDamagedEntriesAreWholeRuns) {
    write_volume(image, {.max_objects = 16, .max_sectors = image_sectors, .first_avail = 11},
                 {{.name = "movie", .type = "Mbuz", .sectors = 2, .start = 5, .frames = 3},
                  {.name = "bad", .sectors = 2, .start = 7, .frames = 600},
                  {.name = "ok", .sectors = 2, .start = 9, .frames = 600 - 512}});
    const std::string run_bytes = sample_bytes(6 * 512, 9);
    write_bytes(image, 5 * 512, std::vector<std::uint8_t>(run_bytes.begin(), run_bytes.end()));

    // A reader reads a damaged volume, and says so first.
    const std::string damaged =
        "volget: warning: damaged volume <" + image +
        ">: slot 1 <bad>: frames 600: a last sector holds at most 511 bytes; run \"volcheck -i " + image + "\"\n";
    RunResult r = volget({"-m", "movie", "-o", "-"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, damaged);
    EXPECT_TRUE(r.out == run_bytes.substr(0, 1024));
    r = volget({"-m", "bad", "-o", "-"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              damaged + "volget: warning: <bad> is damaged (600 bytes in its last sector): writing its whole run\n");
    EXPECT_TRUE(r.out == run_bytes.substr(1024, 1024));
    r = volget({"-m", "ok", "-o", "-"});
    EXPECT_TRUE(r.out == run_bytes.substr(2048, 512 + 88));
}

// A read-only image, a normal user, output into a directory of theirs.
TEST_F(VolgetImage, NormalUserReadsAReadOnlyImage) {
    const std::string content = sample_bytes(5000, 5);
    store("data", content);
    int uid = -1;
    if (::geteuid() == 0) {
        uid = nobody;
        ASSERT_EQ(::chown(dir.path.c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    const RunResult named = volget({"-m", "data"}, {.uid = uid});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_TRUE(text(read_file(path("data"))) == content);
    const RunResult piped = volget({"-m", "data", "-o", "-"}, {.uid = uid});
    EXPECT_TRUE(piped.out == content);
    if (uid >= 0) {
        struct stat st {};
        ASSERT_EQ(::stat(path("data").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, static_cast<uid_t>(nobody));
    }
}

// On a terminal a large object shows its progress, cleared at the end;
// the output file gets only the content.
TEST_F(VolgetImage, ProgressOnATerminalForLargeObjects) {
    fs::resize_file(image, 24u << 20);
    write_volume(image, {.max_objects = 16, .max_sectors = 49152}, {});
    const std::string content = sample_bytes(9u << 20, 4);
    store("big", content);
    TerminalRun terminal("volget", {"-i", image, "-m", "big", "-o", path("big.out")});
    ASSERT_TRUE(terminal.started());
    EXPECT_EQ(terminal.wait_exit(30000), 0);
    const std::string& shown = terminal.shown();
    EXPECT_NE(shown.find("MiB of 9.0 MiB ("), std::string::npos) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\x1b[K") << "the line is cleared at the end";
    EXPECT_TRUE(text(read_file(path("big.out"))) == content);
}

// A shared lock suffices: volget reads beside another reader and fails at
// once beside a writer.
TEST_F(VolgetImage, SharedLockOnly) {
    store("data", "abc");
    const int fd = ::open(image.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    EXPECT_EQ(volget({"-m", "data", "-o", "-"}).out, "abc");
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const RunResult r = volget({"-m", "data", "-o", "-"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "y8fs_open: " + image + " is locked!\n" + held_by() + "y8fs_open: Could not open (" + image +
                         ") for reading\nvolget: error opening y8fs image <" + image + ">\n");
    ::close(fd);
}

// An object's name is outside input: as a file name it must stay one name
// in the directory. Refused names write nothing anywhere and still go out
// through -o; --all writes the others and counts the refusals.
TEST_F(VolgetImage, HostileNamesNeverLeaveTheDirectory) {
    const std::string outside = dir.path + "/outside";
    struct Row {
        std::string name;
        bool refused;
    };
    const std::vector<Row> rows = {{"", true},
                                   {".", true},
                                   {"..", true},
                                   {"../escape", true},
                                   {"sub/x", true},
                                   {outside, true},
                                   {"../../x", true},
                                   {"/", true},
                                   {"...", false},
                                   {".hidden", false},
                                   {"-dash", false},
                                   {"a\\b", false},
                                   {"line\nbreak", true},
                                   {"\x1b[2Jred", true},
                                   {"del\x7f", true},
                                   {"caf\xc3\xa9", false}};
    std::vector<EntryPlan> entries;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        entries.push_back(
            {.name = rows[i].name, .sectors = 1, .start = 5 + static_cast<std::uint32_t>(i), .frames = 10});
    }
    const auto count = static_cast<std::uint32_t>(rows.size());
    write_volume(image, {.max_objects = 16, .max_sectors = image_sectors, .first_avail = 5 + count}, entries);
    const std::string data = sample_bytes(count * 512, 1);
    write_bytes(image, 5 * 512, std::vector<std::uint8_t>(data.begin(), data.end()));
    // Two levels down, so that even a name that climbed out would land
    // where the test looks.
    const std::string work = path("top/work");
    fs::create_directories(work + "/sub");
    const std::set<std::string> before = tree(dir.path);

    std::string all_errors;
    std::set<std::string> written;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE("name <" + row.name + ">");
        const std::string refusal = "the object name <" + row.name + "> cannot be a file name";
        const RunResult r = volget({"-m", row.name}, {.cwd = work});
        if (row.refused) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "volget: " + refusal + ": name the output with -o\n");
            EXPECT_EQ(tree(dir.path), before);
            all_errors += "volget: " + refusal + ": not written\n";
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(text(read_file(work + "/" + row.name)), data.substr(i * 512, 10));
            fs::remove(work + "/" + row.name);
            written.insert("out/" + row.name);
        }
        const RunResult named = volget({"-m", row.name, "-o", "named.bin"}, {.cwd = work});
        EXPECT_EQ(named.status, 0) << named.err;
        EXPECT_EQ(text(read_file(work + "/named.bin")), data.substr(i * 512, 10));
        fs::remove(work + "/named.bin");
    }
    EXPECT_FALSE(fs::exists(outside));

    fs::create_directory(work + "/out");
    const RunResult all = volget({"--all", "-o", "out"}, {.cwd = work});
    EXPECT_EQ(all.status, 1);
    EXPECT_EQ(all.err, all_errors + "volget: 11 objects not written\n");
    std::set<std::string> expected = before;
    expected.insert("top/work/out");
    for (const std::string& name : written) expected.insert("top/work/" + name);
    EXPECT_EQ(tree(dir.path), expected);
}

// On a terminal the names in the messages are escaped as the listings
// escape them: a name can neither drive the terminal nor forge a line.
TEST_F(VolgetImage, NamesInMessagesAreEscapedOnATerminal) {
    const std::string hostile = "\x1b[2Jred\nvolget: forged";
    write_volume(image, {.max_objects = 16, .max_sectors = image_sectors, .first_avail = 6},
                 {{.name = hostile, .sectors = 1, .start = 5, .frames = 10}});
    fs::create_directory(path("out"));
    const std::string shown = "\\x1b[2Jred\\x0avolget: forged";
    const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
        {{"-i", image, "--all", "-o", path("out")},
         "volget: the object name <" + shown + "> cannot be a file name: not written\r\n"},
        {{"-i", image, "-m", hostile},
         "volget: the object name <" + shown + "> cannot be a file name: name the output with -o\r\n"},
        {{"-i", image, "-m", hostile + "x"}, "volget: no object named <" + shown + "x> in <" + image + ">\r\n"},
    };
    for (const auto& [args, message] : runs) {
        TerminalRun run("volget", args, {.cwd = path("out")});
        ASSERT_TRUE(run.started());
        EXPECT_EQ(run.wait_exit(), 1);
        EXPECT_NE(run.shown().find(message), std::string::npos) << run.shown();
        EXPECT_EQ(run.shown().find('\x1b'), std::string::npos) << run.shown();
    }
    EXPECT_TRUE(entries_of(path("out")).empty());
}

// A link in the directory under an object's name is a file like any
// other: never followed, replaced itself with --force.
TEST_F(VolgetImage, ExistingFilesAndLinksNeedForce) {
    store("kept", "new content");
    store("link", "linked");
    write_file(path("kept"), "old");
    const std::string target = path("target-outside");
    ASSERT_EQ(::symlink(target.c_str(), path("link").c_str()), 0);

    for (const std::string name : {"kept", "link"}) {
        const RunResult r = volget({"-m", name});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "volget: <" + name + "> exists already (--force replaces it)\n");
    }
    EXPECT_EQ(read_text(path("kept")), "old");
    EXPECT_FALSE(fs::exists(target));

    EXPECT_EQ(volget({"-m", "kept", "--force"}).status, 0);
    EXPECT_EQ(read_text(path("kept")), "new content");
    EXPECT_EQ(volget({"-m", "link", "--force"}).status, 0);
    EXPECT_FALSE(fs::is_symlink(path("link")));
    EXPECT_EQ(read_text(path("link")), "linked");
    EXPECT_FALSE(fs::exists(target));

    // --all refuses the files that exist and writes the others.
    fs::create_directory(path("out"));
    write_file(path("out/kept"), "old");
    RunResult all = volget({"--all", "-o", "out"});
    EXPECT_EQ(all.status, 1);
    EXPECT_EQ(all.err, "volget: <out/kept> exists already (--force replaces it)\nvolget: 1 object not written\n");
    EXPECT_EQ(read_text(path("out/kept")), "old");
    EXPECT_EQ(read_text(path("out/link")), "linked");
    all = volget({"--all", "-o", "out", "--force"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(read_text(path("out/kept")), "new content");
    EXPECT_EQ(tree(path("out")), (std::set<std::string>{"kept", "link"}));
}

// --all makes a directory that is not there (0777 less the umask); what
// stands at that path already is used only when it is a directory.
TEST_F(VolgetImage, AllMakesItsDirectory) {
    store("a", "abc");
    const RunResult made = run_shell(
        "umask 027 && exec '" + program_path("volget") + "' -i '" + image + "' --all -o backup/", {.cwd = dir.path});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    struct stat info {};
    ASSERT_EQ(::lstat(path("backup").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    EXPECT_EQ(read_text(path("backup/a")), "abc");

    write_file(path("plain"), "x");
    ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
    struct Row {
        std::string output;
        std::string err;
    };
    const std::vector<Row> rows = {
        {"plain", "volget: could not open directory <plain> (Not a directory)\n"},
        {"dangling", "volget: could not open directory <dangling> (No such file or directory)\n"},
        {"missing/out", "volget: could not make directory <missing/out> (No such file or directory)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.output);
        const RunResult r = volget({"--all", "-o", row.output});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, row.err);
    }
    EXPECT_EQ(read_text(path("plain")), "x");
    EXPECT_FALSE(fs::exists(path("nowhere")));
    EXPECT_FALSE(fs::exists(path("missing")));
}

// Even with --force, the volume being read is never an output (under its
// name, a second name, a link, or as standard output appended to it), and
// only regular files are replaced: a FIFO, a device or a directory keeps
// its place. Everything is left byte for byte as it was.
TEST_F(VolgetImage, NeverOverTheVolumeNorANode) {
    store("a.txt", "ab");
    store("part.img", "cd");
    const std::vector<std::uint8_t> volume_bytes = read_file(image);
    ASSERT_EQ(::link(image.c_str(), path("second").c_str()), 0);
    ASSERT_EQ(::symlink(image.c_str(), path("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
    fs::create_directory(path("dir"));
    const std::string being_read = "> is the image <" + image + "> being read: not written\n";
    const std::string not_regular = "> is not a regular file: not replaced (-o - writes standard output)\n";
    struct Row {
        std::string output, err;
    };
    const std::vector<Row> rows = {
        {image, "volget: <" + image + being_read},         {"part.img", "volget: <part.img" + being_read},
        {"second", "volget: <second" + being_read},        {"link", "volget: <link" + being_read},
        {"fifo", "volget: <fifo" + not_regular},           {"dir", "volget: <dir" + not_regular},
        {"/dev/null", "volget: </dev/null" + not_regular},
    };
    const std::set<std::string> before = tree(dir.path);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.output);
        for (const bool force : {false, true}) {
            std::vector<std::string> args = {"-m", "a.txt", "-o", row.output};
            if (force) args.push_back("--force");
            const RunResult r = volget(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, row.err);
        }
    }
    // A name of standard output is standard output.
    const RunResult through = volget({"-m", "a.txt", "-o", "/dev/stdout", "--force"});
    EXPECT_EQ(through.status, 0) << through.err;
    EXPECT_EQ(through.out, "ab");
    // --all into the volume's own directory: the object named like the
    // image is refused, the other written.
    const RunResult all = volget({"--all", "-o", dir.path, "--force"});
    EXPECT_EQ(all.status, 1);
    EXPECT_EQ(all.err, "volget: <" + image + being_read + "volget: 1 object not written\n");
    EXPECT_EQ(read_text(path("a.txt")), "ab");
    fs::remove(path("a.txt"));
    const std::string appended = "'" + program_path("volget") + "' -i '" + image + "' -m a.txt -o - >>'" + image + "'";
    const RunResult r = run_shell(appended);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              program_path("volget") + ": standard output is the image <" + image + "> being read: not written\n");
    EXPECT_TRUE(read_file(image) == volume_bytes);
    EXPECT_EQ(tree(dir.path), before);
    EXPECT_TRUE(fs::is_fifo(path("fifo")));
}

// Counters that claim a table the medium cannot hold are refused at the
// open, by name, before memory is asked for the table; the image is left
// as it was.
TEST_F(VolgetImage, TableTheMediumCannotHoldIsRefused) {
    struct Row {
        SuperblockPlan sb;
        std::string line;  // the library's, after "y8fs_open: "
    };
    const std::vector<Row> rows = {
        {{.max_objects = 16, .cur_objects = 0xFFFFFFFFu, .max_sectors = image_sectors},
         "CurObjects 4294967295 of " + image + " exceeds MaxObjects 16: the table is not read\n"},
        {{.max_objects = 0xFFFFFFFFu, .cur_objects = 0xFFFFFFFFu, .max_sectors = image_sectors},
         "the records of CurObjects 4294967295 of " + image +
             " would end at sector 1073741825, beyond the medium's 16384 sectors: the table is not read\n"},
        {{.max_objects = 16, .cur_objects = 2, .max_sectors = image_sectors, .first_data_sector = image_sectors},
         "the records of CurObjects 2 of " + image +
             " would end at sector 16385, beyond the medium's 16384 sectors: the table is not read\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        write_volume(image, row.sb, {});
        const std::vector<std::uint8_t> before = read_file(image);
        const RunResult r = volget({"-m", "a", "-o", "-"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "y8fs_open: " + row.line + "volget: error opening y8fs image <" + image + ">\n");
        EXPECT_TRUE(read_file(image) == before);
    }
}

// A run that the medium does not hold whole (also where only a partial
// last sector is there) fails with its place, and no file is left, under
// the target's name or any other.
TEST_F(VolgetImage, RunOutsideTheMediumLeavesNoFile) {
    fs::resize_file(image, 64 * 512 + 100);
    write_volume(image, {.max_objects = 16, .max_sectors = 100, .first_avail = 80},
                 {{.name = "good", .sectors = 1, .start = 5, .frames = 3},
                  {.name = "past", .sectors = 20, .start = 60, .frames = 1},
                  {.name = "partial", .sectors = 1, .start = 64, .frames = 1}});
    write_bytes(image, 5 * 512, {'a', 'b', 'c'});
    const std::set<std::string> before = tree(dir.path);
    const std::string damaged = "volget: warning: damaged volume <" + image +
                                ">: volume: MaxSectors 100 exceeds the medium's 64 sectors; run \"volcheck -i " +
                                image + "\"\n";
    const std::string past = damaged +
                             "volget: the run of <past> (20 sectors from sector 60) lies outside the image <" + image +
                             "> (64 sectors)\n";
    RunResult r = volget({"-m", "past", "-o", "out.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, past);
    EXPECT_EQ(tree(dir.path), before);
    r = volget({"-m", "partial", "-o", "-"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, damaged + "volget: the run of <partial> (1 sectors from sector 64) lies outside the image <" +
                         image + "> (64 sectors)\n");

    fs::create_directory(path("out"));
    r = volget({"--all", "-o", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(tree(path("out")), std::set<std::string>{"good"});
    EXPECT_EQ(read_text(path("out/good")), "abc");
}

// An output that cannot take the content: the file's size limit (its
// signal ignored, so that the write fails) leaves no file at all; a full
// standard output is reported.
TEST_F(VolgetImage, WriteFailuresLeaveNoFile) {
    store("big", sample_bytes(1u << 20, 2));
    const std::set<std::string> before = tree(dir.path);
    const std::string volget_line = "'" + program_path("volget") + "' -i '" + image + "' -m big";
    RunResult r = run_shell("trap '' XFSZ; ulimit -f 64; exec " + volget_line + " -o out.bin", {.cwd = dir.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, program_path("volget") + ": could not write <out.bin> (File too large)\n");
    EXPECT_EQ(tree(dir.path), before);
    r = run_shell(volget_line + " -o - >/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, program_path("volget") + ": could not write <standard output> (No space left on device)\n");

    // --all: each file complete under its name or absent, whatever fails
    // among the others, and no temporary file left.
    store("small", "abc");
    store("also", sample_bytes(20000, 3));
    fs::create_directory(path("out"));
    r = run_shell("trap '' XFSZ; ulimit -f 64; exec '" + program_path("volget") + "' -i '" + image + "' --all -o out",
                  {.cwd = dir.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, program_path("volget") + ": could not write <out/big> (File too large)\n" +
                         program_path("volget") + ": 1 object not written\n");
    EXPECT_EQ(tree(path("out")), (std::set<std::string>{"small", "also"}));
    EXPECT_EQ(read_text(path("out/small")), "abc");
    EXPECT_TRUE(read_text(path("out/also")) == sample_bytes(20000, 3));
}

// More objects than one batch of files that are synced together: all
// arrive, each whole.
TEST_F(VolgetImage, AllOfManyObjects) {
    constexpr int count = 300;
    std::vector<EntryPlan> entries;
    for (int i = 0; i < count; ++i) {
        entries.push_back({.name = "o" + std::to_string(i),
                           .sectors = 1,
                           .start = 80 + static_cast<std::uint32_t>(i),
                           .frames = static_cast<std::uint32_t>(i % 512)});
    }
    write_volume(image, {.max_objects = 400, .max_sectors = image_sectors, .first_avail = 80 + count}, entries);
    const std::string data = sample_bytes(count * 512, 6);
    write_bytes(image, 80 * 512, std::vector<std::uint8_t>(data.begin(), data.end()));
    fs::create_directory(path("out"));
    const RunResult r = volget({"--all", "-o", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree(path("out")).size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::size_t length = i % 512 == 0 ? 512 : static_cast<std::size_t>(i % 512);
        EXPECT_EQ(read_text(path("out/o" + std::to_string(i))), data.substr(static_cast<std::size_t>(i) * 512, length))
            << i;
    }
}

// A table of more slots than the reader takes in one piece: the entry of a
// name is found in a later piece, the first of two live entries of one name
// is the one written, and the name found twice across pieces is the
// damage reported, as the whole table's check reports it.
TEST_F(VolgetImage, TableReadInPieces) {
    constexpr std::uint32_t count = 9000;
    constexpr std::uint32_t data = 2300;  // after the table of `count` slots
    std::vector<EntryPlan> entries;
    for (std::uint32_t i = 0; i < count; ++i) {
        entries.push_back({.name = "o" + std::to_string(i), .sectors = 1, .start = data + i, .frames = 4});
    }
    entries[8500].name = "o2";
    write_volume(image, {.max_objects = count, .max_sectors = image_sectors, .first_avail = data + count}, entries);
    for (std::uint32_t i : {2u, 8500u, 8999u}) {
        const std::string bytes = std::to_string(i + 1000);  // four digits
        write_bytes(image, (data + i) * 512, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
    const std::string damaged =
        "volget: warning: damaged volume <" + image +
        ">: slot 8500 <o2>: the name is also that of the live entry in slot 2; run \"volcheck -i " + image + "\"\n";
    RunResult r = volget({"-m", "o8999", "-o", "-"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "9999");
    EXPECT_EQ(r.err, damaged);
    r = volget({"-m", "o2", "-o", "-"});
    EXPECT_EQ(r.out, "1002");
    EXPECT_EQ(r.err, damaged);
    r = volget({"-m", "o9000", "-o", "-"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, damaged + "volget: no object named <o9000> in <" + image + ">\n");

    // --all writes the first o2 and refuses the second, which exists by then:
    // 9,000 files, which on a busy machine take longer than a run's default.
    fs::create_directory(path("out"));
    r = volget({"--all", "-o", "out"}, {.timeout_seconds = 240});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, damaged + "volget: <out/o2> exists already (--force replaces it)\nvolget: 1 object not written\n");
    EXPECT_EQ(tree(path("out")).size(), std::size_t{count - 1});
    EXPECT_EQ(read_text(path("out/o2")), "1002");
    EXPECT_EQ(read_text(path("out/o8999")), "9999");
}

// --all makes its files durable once: one sync of the file system and one
// of the directory, whatever the number of files; where the file system
// cannot be synced, each file is synced by itself before it is renamed,
// and still every file arrives whole.
TEST_F(VolgetImage, AllSyncedOnce) {
    store("a", "abc");
    store("b", sample_bytes(5000, 4));
    store("c", sample_bytes(512, 5));
    const std::string counts = path("syncs");
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail);
        RunOptions options;
        add_write_fault(options, 0, FaultMode::fail, path("writes"));
        options.env.push_back({"Y8_SYNC_COUNT", counts});
        if (fail) options.env.push_back({"Y8_FAULT_SYNCFS", "fail"});
        fs::remove_all(path("out"));
        fs::create_directory(path("out"));
        const RunResult r = volget({"--all", "-o", "out"}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_text(counts), fail ? "4 1\n" : "1 1\n");  // fsync calls, syncfs calls
        EXPECT_EQ(tree(path("out")), (std::set<std::string>{"a", "b", "c"}));
        EXPECT_EQ(read_text(path("out/a")), "abc");
        EXPECT_TRUE(read_text(path("out/b")) == sample_bytes(5000, 4));
        EXPECT_TRUE(read_text(path("out/c")) == sample_bytes(512, 5));
    }
}

TEST_F(VolgetImage, UsageErrors) {
    store("data", "x");
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Row> rows = {
        {{}, usage},
        {{"-m", "data", "--all", "-o", "out"}, usage},
        {{"--all"}, usage},
        {{"--all", "-o", "-"}, usage},
        {{"-m", "data", "extra"}, usage},
        {{"-m", "data", "-p", "/dev/null"},
         "volget: give either a partition or an image file (-i), not both\n" + usage},
        {{"-m", "data", "--bogus"}, "volget: unrecognized option '--bogus'\n" + usage},
        {{"-m", "none"}, "volget: no object named <none> in <" + image + ">\n"},
        {{"-m", "data", "-o", "missing/x"}, "volget: could not open directory <missing> (No such file or directory)\n"},
        {{"-m", "data", "-o", "sub/"}, "volget: <sub/> names a directory, not a file\n"},
        {{"--all", "-o", "missing/out"},
         "volget: could not make directory <missing/out> (No such file or directory)\n"},
    };
    for (const Row& row : rows) {
        std::string line;
        for (const std::string& a : row.args) line += " " + a;
        SCOPED_TRACE(line);
        const RunResult r = volget(row.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err);
    }
    const RunResult none = run("volget", {}, {});
    EXPECT_EQ(none.err, usage);
    EXPECT_EQ(none.status, 1);
}

// The block-device road, once.
class VolgetDevice : public LoopDeviceTest {
protected:
    std::uint64_t image_size() const override { return 4u << 20; }
};

TEST_F(VolgetDevice, ContentFromAPartition) {
    write_volume(device, {.max_objects = 16, .max_sectors = 8192}, {});
    const std::string content = sample_bytes((1u << 20) + 513, 7);
    write_file(dir.path + "/in.bin", content);
    ASSERT_EQ(
        run("objwrap", {"-f", dir.path + "/in.bin", "-t", "DATA", "-n", "data", "-o", dir.path + "/in.y8"}).status, 0);
    ASSERT_EQ(run("volstore", {"-p", device, "-f", dir.path + "/in.y8"}).status, 0);
    const RunResult r = run("volget", {"-p", device, "-m", "data", "-o", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == content);
    const RunResult object = run("volget", {"-p", device, "-m", "data", "--object", "-o", "-"});
    EXPECT_TRUE(object.out == text(read_file(dir.path + "/in.y8")));
}

// A boot floppy made by bootflop, filled by flopput: its lengths are exact,
// 0 and whole sectors included. As object files the objects are what
// objwrap makes of the same files, with the partition's length rule.
TEST(VolgetFloppy, FilesStoredByFlopput) {
    TempDir dir;
    const std::string image = dir.path + "/floppy.img";
    write_file(image, std::string(floppy_sectors * 512, '\xE5'));
    const std::string os = dir.path + "/os";
    fs::create_directory(os);
    std::string boot = {'\xEB', '\x2E', '\x90', 0, 0, 0, 0, 0};
    boot.append(f::signature.begin(), f::signature.end());
    boot.append(f::version.begin(), f::version.end());
    boot.resize(64, '\x01');
    write_file(os + "/BOOT.y8s", boot);
    write_file(os + "/SYSTEM16.y8s", "\x16");
    write_file(os + "/SYSTEM32.y8s", "\x32");
    const RunOptions drive{.env = {{"Y8_DRIVE_A", image}, {"SOURCE_DATE_EPOCH", "1600000000"}}, .cwd = dir.path};
    const RunResult made = run("bootflop", {os}, drive);
    ASSERT_EQ(made.status, 0) << made.out << made.err;

    std::vector<std::size_t> floppy_sizes = {0};
    floppy_sizes.insert(floppy_sizes.end(), sizes.begin(), sizes.end() - 1);
    floppy_sizes.push_back((1u << 20) + 77);  // crosses a transfer, fits the floppy
    for (std::size_t size : floppy_sizes) {
        const std::string name = "F" + std::to_string(size);
        write_file(dir.path + "/" + name, sample_bytes(size, static_cast<int>(size)));
        const RunResult put = run("flopput", {name, name}, drive);
        ASSERT_EQ(put.status, 0) << put.out;
    }
    for (std::size_t size : floppy_sizes) {
        SCOPED_TRACE(size);
        const RunResult r = run("volget", {"-i", image, "-m", "F" + std::to_string(size), "-o", "-"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == sample_bytes(size, static_cast<int>(size)));

        const std::string name = "F" + std::to_string(size);
        ASSERT_EQ(run("objwrap", {"-f", name, "-t", "SYS.", "-o", name + ".y8"}, drive).status, 0);
        const std::string wrapped = text(read_file(dir.path + "/" + name + ".y8"));
        const RunResult object = run("volget", {"-i", image, "-m", name, "--object", "-o", "-"});
        EXPECT_EQ(object.status, 0) << object.err;
        EXPECT_TRUE(object.out == wrapped);
    }
    fs::create_directory(dir.path + "/out");
    const RunResult all = run("volget", {"-i", image, "--all", "-o", dir.path + "/out"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(read_file(dir.path + "/out/F0").size(), 0u);
    EXPECT_EQ(read_file(dir.path + "/out/F512").size(), 512u);
}

}  // namespace
