// objwrap end to end on ordinary files, standard output and pipes: the
// object file byte for byte, the name and type rules, and every failure line.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "files.h"
#include "loop_device.h"
#include "process.h"
#include "volume_builder.h"

using namespace y8test;
namespace f = y8fs;

namespace {

const std::string usage = "Usage: objwrap -f <file name> -t <type (4 chars)> -o <output file> [-n <new name>]\n";

// Content of `size` bytes without zero bytes, so that zero filler shows.
std::string content(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(1 + (i * 7) % 251);
    return s;
}

// The names in `directory`.
std::set<std::string> tree(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

class Objwrap : public testing::Test {
protected:
    std::string input(const std::string& bytes, const std::string& name = "input.bin") {
        const std::string path = dir.path + "/" + name;
        write_file(path, bytes);
        return path;
    }
    std::string output() const { return dir.path + "/out.y8"; }
    // The object file objwrap should have written, with the creation time it took.
    static std::string expected(const std::string& file, const std::string& name, const std::string& type,
                                const std::string& data, std::uint32_t sectors, std::uint32_t frames) {
        mhead header{};
        if (file.size() >= 20) std::copy_n(file.begin() + 16, 4, header.begin());
        const std::int32_t created = f::get(header, f::rec::created);
        std::string padded = data;
        padded.resize(std::size_t{sectors} * 512, '\0');
        return object_file(
            make_record({.name = name, .type = type, .sectors = sectors, .created = created, .frames = frames}),
            padded);
    }
    TempDir dir;
};

struct Size {
    const char* name;
    std::size_t size;
    std::uint32_t sectors, frames;
};

void PrintTo(const Size& s, std::ostream* os) { *os << s.name; }

class ObjwrapSize : public Objwrap, public testing::WithParamInterface<Size> {};

TEST_P(ObjwrapSize, WholeSectorsLastOneZeroFilled) {
    const Size& s = GetParam();
    const std::string data = content(s.size);
    const std::time_t before = std::time(nullptr);
    const RunResult r = run("objwrap", {"-f", input(data), "-t", "DATA", "-n", "obj", "-o", output()});
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.status, 0);
    const std::string file = read_text(output());
    EXPECT_EQ(file.size(), 144 + std::size_t{s.sectors} * 512);
    EXPECT_TRUE(file == expected(file, "obj", "DATA", data, s.sectors, s.frames));
    const std::int32_t created = f::load_le32(reinterpret_cast<const std::uint8_t*>(file.data()) + 16);
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
}

INSTANTIATE_TEST_SUITE_P(, ObjwrapSize,
                         testing::Values(Size{"Empty", 0, 0, 0}, Size{"OneByte", 1, 1, 1}, Size{"OneSector", 512, 1, 0},
                                         Size{"OneSectorAndAByte", 513, 2, 1}, Size{"Bytes1000", 1000, 2, 488},
                                         // around the end of the first transfer, which also holds the header
                                         Size{"FirstTransferFull", 1048576 - 144, 2048, 368},
                                         Size{"FirstTransferAndAByte", 1048576 - 143, 2048, 369},
                                         Size{"ThreeMiBAndFive", 3 * 1048576 + 5, 6145, 5}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Objwrap, StandardOutputAndReplacedFiles) {
    const std::string data = content(1000);
    const RunResult r = run("objwrap", {"-f", input(data), "-t", "Mbuz", "-n", "clip", "-o", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == expected(r.out, "clip", "Mbuz", data, 2, 488));

    // An existing output file is replaced by a new file, never rewritten in
    // place: a second name of the old file keeps the old bytes, and no
    // temporary file is left beside it.
    write_file(output(), std::string(10000, 'z'));
    const std::string old_name = dir.path + "/old";
    ASSERT_EQ(::link(output().c_str(), old_name.c_str()), 0);
    ASSERT_EQ(run("objwrap", {"-f", input("x"), "-t", "DATA", "-n", "x", "-o", output()}).status, 0);
    EXPECT_EQ(read_text(output()).size(), 656u);
    EXPECT_EQ(read_text(old_name), std::string(10000, 'z'));
    EXPECT_EQ(tree(dir.path), (std::set<std::string>{"input.bin", "old", "out.y8"}));

    // A link of the output's name is replaced itself, not followed.
    const std::string target = dir.path + "/target";
    write_file(target, "kept");
    ::unlink(output().c_str());
    ASSERT_EQ(::symlink(target.c_str(), output().c_str()), 0);
    ASSERT_EQ(run("objwrap", {"-f", input("x"), "-t", "DATA", "-n", "x", "-o", output()}).status, 0);
    EXPECT_EQ(read_text(target), "kept");
    EXPECT_EQ(read_text(output()).size(), 656u);

    // A device is written as it stands, as before.
    EXPECT_EQ(run("objwrap", {"-f", input("x"), "-t", "DATA", "-n", "x", "-o", "/dev/null"}).status, 0);
    const RunResult through = run("objwrap", {"-f", input("x"), "-t", "DATA", "-n", "x", "-o", "/dev/stdout"});
    EXPECT_EQ(through.status, 0) << through.err;
    EXPECT_EQ(through.out.size(), 656u);
}

// Without -n the input path is the name, directories included; a name has
// at most 63 characters; the type is cut or zero-filled to four.
TEST_F(Objwrap, NamesAndTypes) {
    const std::string data = "abc";
    struct Case {
        std::vector<std::string> args;  // after -f <input> -o <output>
        std::string input_name;         // file name in the directory; the path is the name
        std::string name, type, err;
    };
    const std::string n63(63, 'n'), n64(64, 'n');
    const std::string path_prefix = dir.path + "/";
    const std::string file63(63 - path_prefix.size(), 'p'), file64(64 - path_prefix.size(), 'p');
    const Case cases[] = {
        {{"-t", "DATA", "-n", n63}, "in", n63, "DATA", ""},
        {{"-t", "DATA", "-n", n64},
         "in",
         "",
         "",
         "objwrap: The proposed name (" + n64 + ") is too long to be used as movie name.\n"},
        {{"-t", "DATA"}, file63, path_prefix + file63, "DATA", ""},
        {{"-t", "DATA"},
         file64,
         "",
         "",
         "objwrap: The name of the input file (" + path_prefix + file64 +
             ") is too long to be used as movie name. Use option -n.\n"},
        {{"-t", "ab", "-n", "first", "-n", "second"}, "in", "second", "ab", ""},
        {{"-t", "Mbuzzz", "-n", "m"}, "in", "m", "Mbuz", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input_name + " " + c.args.back());
        ::unlink(output().c_str());
        std::vector<std::string> args = {"-f", input(data, c.input_name), "-o", output()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = run("objwrap", args);
        EXPECT_EQ(r.err, c.err);
        if (!c.err.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(::access(output().c_str(), F_OK), 0) << "no output on a refusal";
            continue;
        }
        ASSERT_EQ(r.status, 0);
        const std::string file = read_text(output());
        EXPECT_TRUE(file == expected(file, c.name, c.type, data, 1, 3));
    }
}

// Sparse, so that files too large for an object cost no disk space; false
// where the file system cannot hold a file of that size.
bool make_sparse(const std::string& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool made = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    return made;
}

// Every failure before an output exists, the sizes that the header's 32-bit
// sector count cannot hold among them.
TEST_F(Objwrap, UsageOpenAndSizeFailures) {
    const std::string in = input("abc");
    const std::string missing_dir = dir.path + "/none/out.y8";
    const std::string hard = dir.path + "/hard", soft = dir.path + "/soft";
    ASSERT_EQ(::link(in.c_str(), hard.c_str()), 0);
    ASSERT_EQ(::symlink(in.c_str(), soft.c_str()), 0);
    constexpr std::uint64_t most = std::uint64_t{0xFFFFFFFF} * 512;  // 2^32 - 1 sectors
    const std::string largest = dir.path + "/largest.bin", over = dir.path + "/over.bin",
                      whole = dir.path + "/whole.bin";
    const bool sparse = make_sparse(largest, most) && make_sparse(over, most + 1) &&
                        make_sparse(whole, std::uint64_t{1} << 41);
    struct Case {
        std::vector<std::string> args;
        std::string err;
        bool sparse_input = false;
    };
    const Case cases[] = {
        {{}, usage},
        {{"-f", in, "-t", "DATA"}, usage},
        {{"-f", in, "-o", output()}, usage},
        {{"-f", in, "-t", "DATA", "-o", output(), "-x"}, "objwrap: invalid option -- 'x'\n" + usage},
        {{"-t", "DATA", "-o", output(), "-f"}, "objwrap: option requires an argument -- 'f'\n" + usage},
        {{"-f", dir.path + "/none.bin", "-t", "DATA", "-o", output()},
         "objwrap: could not open input file <" + dir.path + "/none.bin> (No such file or directory)\n"},
        {{"-f", in, "-t", "DATA", "-o", missing_dir},
         "objwrap: could not open output file <" + missing_dir + "> (No such file or directory)\n"},
        // The input itself, under its name, a second name or a link: it
        // would be replaced by its own wrapping.
        {{"-f", in, "-t", "DATA", "-o", in},
         "objwrap: output file <" + in + "> is the input file <" + in + ">: nothing written\n"},
        {{"-f", in, "-t", "DATA", "-o", hard},
         "objwrap: output file <" + hard + "> is the input file <" + in + ">: nothing written\n"},
        {{"-f", in, "-t", "DATA", "-o", soft},
         "objwrap: output file <" + soft + "> is the input file <" + in + ">: nothing written\n"},
        // One byte into sector 2^32, and 2^32 whole sectors: refused before
        // the output is opened. The largest object passes the check and
        // fails only at its first write.
        {{"-f", over, "-t", "DATA", "-n", "x", "-o", output()},
         "objwrap: input file <" + over + "> is too large (2199023255041 bytes, max. 2199023255040)\n",
         true},
        {{"-f", whole, "-t", "DATA", "-n", "x", "-o", output()},
         "objwrap: input file <" + whole + "> is too large (2199023255552 bytes, max. 2199023255040)\n",
         true},
        {{"-f", largest, "-t", "DATA", "-n", "x", "-o", "/dev/full"},
         "objwrap: error writing output file </dev/full> (No space left on device)\n",
         true},
    };
    for (const Case& c : cases) {
        if (c.sparse_input && !sparse) continue;
        const RunResult r = run("objwrap", c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_NE(::access(output().c_str(), F_OK), 0);
    EXPECT_EQ(read_text(in), "abc");
    if (!sparse) GTEST_SKIP() << "the file system holds no sparse file of 2 TiB: the size rows did not run";
}

// An input that ends before its measured size: the sector that got no
// byte is named, and the output is not made: an existing file keeps its
// bytes, none is left where there was none. Standard output gets the
// sectors that got bytes. Files of the kernel's attribute tree claim a
// page but hold a few bytes.
TEST_F(Objwrap, InputEndingEarly) {
    const std::string attribute = "/sys/devices/system/cpu/online";
    struct stat st {};
    if (::stat(attribute.c_str(), &st) != 0 || st.st_size != 4096) GTEST_SKIP() << attribute << " is not a page";
    const RunResult none = run("objwrap", {"-f", attribute, "-t", "DATA", "-n", "cpus", "-o", output()});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "objwrap: error writing data sector #2 (No data available)\n");
    EXPECT_EQ(tree(dir.path), std::set<std::string>{});
    write_file(output(), "old");
    EXPECT_EQ(run("objwrap", {"-f", attribute, "-t", "DATA", "-n", "cpus", "-o", output()}).status, 1);
    EXPECT_EQ(read_text(output()), "old");

    const std::string text = read_text(attribute);
    const RunResult r = run("objwrap", {"-f", attribute, "-t", "DATA", "-n", "cpus", "-o", "-"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "objwrap: error writing data sector #2 (No data available)\n");
    const std::string& file = r.out;
    ASSERT_EQ(file.size(), 144u + 512u);
    std::string sector = text;
    sector.resize(512, '\0');
    EXPECT_TRUE(file.substr(144) == sector);
}

// A failed write is reported, whether the device is full or the reader of a
// pipe has gone.
TEST_F(Objwrap, FailedWritesAreReported) {
    const std::string in = input(content(1 << 20));
    const RunResult full = run("objwrap", {"-f", in, "-t", "DATA", "-n", "x", "-o", "/dev/full"});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "objwrap: error writing output file </dev/full> (No space left on device)\n");

    const RunResult pipe = run_shell("{ '" + program_path("objwrap") + "' -f '" + in +
                                     "' -t DATA -n x -o -; echo \"status $?\" >&2; } | head -c 1 >/dev/null");
    EXPECT_EQ(pipe.err, program_path("objwrap") + ": error writing output file <-> (Broken pipe)\nstatus 1\n");
}

// Only a regular file has a size: a pipe, a FIFO (which no writer ever
// opens) or a device is refused before any output exists, and never waited for.
TEST_F(Objwrap, InputThatIsNoRegularFileIsRefused) {
    const std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& in : {std::string("/dev/stdin"), fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(in);
        const RunResult r = run("objwrap", {"-f", in, "-t", "DATA", "-n", "x", "-o", output()},
                                {.input = "some bytes", .timeout_seconds = 20});
        EXPECT_FALSE(r.signaled) << "waited on the input";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "objwrap: cannot measure input file <" + in + ">\n");
        EXPECT_NE(::access(output().c_str(), F_OK), 0);
    }
}

// A run killed midway may leave a named temporary file where the file
// system has no unnamed ones: the next run into that directory removes
// such files of runs that are gone, and only those (not another user's,
// not a living program's, not another program's).
TEST_F(Objwrap, LeftoversOfKilledRunsAreRemoved) {
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string dead = ".objwrap-" + std::to_string(gone) + "-0";
    const std::string alive = ".objwrap-" + std::to_string(::getpid()) + "-0";
    const std::string held = ".objwrap-" + std::to_string(gone) + "-1";
    const std::string other = ".volget-" + std::to_string(gone) + "-0";
    const std::string foreign = ".objwrap-" + std::to_string(gone) + "-2";
    for (const std::string& name : {dead, alive, held, other, foreign}) write_file(dir.path + "/" + name, "left");
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((dir.path + "/" + foreign).c_str(), 65534, 65534), 0);
    }
    const int holder = ::open((dir.path + "/" + held).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const std::string in = input("x");
    ASSERT_EQ(run("objwrap", {"-f", in, "-t", "DATA", "-n", "x", "-o", output()}).status, 0);
    std::vector<std::string> expected = {held, alive, other, "input.bin", "out.y8"};
    if (root) expected.push_back(foreign);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries_of(dir.path), expected);
    ::close(holder);
}

}  // namespace

namespace {

// A reproducible build sets SOURCE_DATE_EPOCH: the object file is then the
// same, byte for byte, whenever it is made.
TEST_F(Objwrap, SourceDateEpochFixesTheCreationTime) {
    const std::string in = input(content(700));
    const RunOptions epoch{.env = {{"SOURCE_DATE_EPOCH", "1000000000"}}};
    ASSERT_EQ(run("objwrap", {"-f", in, "-t", "DATA", "-o", output()}, epoch).status, 0);
    const std::string first = read_text(output());
    ASSERT_EQ(run("objwrap", {"-f", in, "-t", "DATA", "-o", output()}, epoch).status, 0);
    EXPECT_EQ(read_text(output()), first);
    mhead header{};
    std::copy_n(first.begin() + 16, header.size(), header.begin());
    EXPECT_EQ(f::get(header, f::rec::created), 1000000000);

    for (const char* bad : {"12abc", "-5", " 7", "2147483648"}) {
        const std::string out = dir.path + "/refused.y8";
        const RunResult r = run("objwrap", {"-f", in, "-t", "DATA", "-o", out},
                                {.env = {{"SOURCE_DATE_EPOCH", bad}}, .argv0 = "objwrap"});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.err, std::string("objwrap: SOURCE_DATE_EPOCH is not a time in seconds (") + bad + ")\n");
        EXPECT_NE(::access(out.c_str(), F_OK), 0) << "no output for " << bad;
    }
}

}  // namespace
