// volmount on real mounts: image files (and a loop device, in VolmountDevice)
// mounted through FUSE, used with ordinary programs, and the volume read back
// after the unmount. Where no mount can be made the mount tests are skipped,
// saying what is missing.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exe_builder.h"
#include "files.h"
#include "loop_device.h"
#include "mount.h"
#include "mounts.h"
#include "process.h"
#include "volume_builder.h"

using namespace y8test;
namespace f = y8fs;

namespace {

using namespace std::chrono_literals;

const std::vector<std::pair<std::string, std::string>> fixed_time = {{"SOURCE_DATE_EPOCH", "1000000000"}};

std::string shell_word(const std::string& text) { return "'" + text + "'"; }

// The process serving the mount on `mountpoint`, as the volume library names
// a holder of the volume's lock.
std::string daemon_of(const std::string& mountpoint) {
    char pid[32] = "";
    const ssize_t n = ::getxattr(mountpoint.c_str(), "user.y8.pid", pid, sizeof pid - 1);
    return held_by("volmount", n > 0 ? std::stol(pid) : -1);
}

bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    if (!(stat >> pid_field >> name >> state)) return true;
    return state == "Z" || state == "X";
}

// The bytes a process has written so far.
std::uint64_t written_bytes(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string key; io >> key;) {
        std::uint64_t value = 0;
        io >> value;
        if (key == "wchar:") return value;
    }
    return 0;
}

// The 512-byte blocks that a file takes on its file system.
std::uint64_t allocated_blocks(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) : 0;
}

class Volmount : public testing::Test {
protected:
    void SetUp() override {
        const std::string reason = fuse_unavailable();
        if (!reason.empty()) GTEST_SKIP() << reason;
        ASSERT_FALSE(dir.path.empty());
        image = dir.path + "/volume.img";
        mountpoint = dir.path + "/mnt";
        ASSERT_EQ(::mkdir(mountpoint.c_str(), 0755), 0);
    }
    void TearDown() override {
        if (mounted) unmount();
    }

    // An empty volume of `sectors` sectors with `slots` table slots.
    void make_volume(std::uint32_t slots = 64, std::uint64_t sectors = 131072) {
        write_file(image, "");
        ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(sectors * 512)), 0);
        const RunResult r = run("volprep", {"-i", image, std::to_string(slots)}, {.input = "yes\n"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Stores `content` as object `name` the volstore way.
    void store(const std::string& name, const std::string& content, const std::string& type = "DATA") {
        const std::string input = dir.path + "/input";
        write_file(input, content);
        const std::string object = dir.path + "/input.y8";
        ASSERT_EQ(run("objwrap", {"-f", input, "-t", type, "-n", name, "-o", object}, {.env = fixed_time}).status, 0);
        const RunResult r = run("volstore", {"-i", image, "-f", object});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    RunResult mount(std::vector<std::string> extra = {}, const std::string& volume_option = "-i",
                    const std::string& volume = "", const RunOptions& options = {}) {
        std::vector<std::string> args = {volume_option, volume.empty() ? image : volume, mountpoint};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult r = run("volmount", args, options);
        // The program returns once the mount is in place.
        if (r.status == 0) {
            mounted = true;
            EXPECT_TRUE(is_mounted(mountpoint)) << "volmount returned before the mount was up";
        }
        return r;
    }
    void unmount(const std::string& volume = "", const RunOptions& options = {}) {
        const RunResult r = run_shell("fusermount3 -u " + shell_word(mountpoint), options);
        EXPECT_EQ(r.status, 0) << r.err;
        mounted = false;
        EXPECT_TRUE(wait_unlocked(volume.empty() ? image : volume)) << "the mount's daemon kept the volume";
    }
    RunResult sh(const std::string& command, const RunOptions& options = {}) {
        RunOptions o = options;
        if (o.cwd.empty()) o.cwd = dir.path;
        o.env.emplace_back("LC_ALL", "C");
        return run_shell(command, o);
    }
    std::string at(const std::string& name) const { return mountpoint + "/" + name; }
    std::string file(const std::string& name, const std::string& content) {
        const std::string path = dir.path + "/" + name;
        write_file(path, content);
        return path;
    }
    // The problems the volume library's check finds in the volume, after
    // its lines on standard error.
    std::uint32_t problems(const std::string& volume = "", y8fs_kind kind = y8fs_kind::image) {
        y8fs_volume* v = y8fs_open_volume((volume.empty() ? image : volume).c_str(), kind, 1);
        if (v == nullptr) return 1000;
        const std::uint32_t found = y8fs_check(v->counters, y8fs_table(*v), stderr);
        EXPECT_EQ(y8fs_close(v), 0);
        return found;
    }
    // Mode, owner, group, size, time and name of every file.
    std::string listing() { return sh("cd mnt && stat -c '%A %u %g %s %Y %n' *").out; }

    TempDir dir;
    std::string image;
    std::string mountpoint;
    bool mounted = false;
};

struct Sized {
    const char* name;
    std::size_t size;
};
const Sized sizes[] = {{"one", 1}, {"s511", 511}, {"s512", 512}, {"s513", 513}, {"large", 3 * 1024 * 1024 + 77}};

// Objects stored by volstore read back through a read-only mount: sizes,
// times, modes, bytes, attributes, the file system's counts, and the lock.
TEST_F(Volmount, ReadOnlyMountShowsTheObjects) {
    if (const std::string missing = tools_missing({"getfattr"}); !missing.empty()) GTEST_SKIP() << missing;
    make_volume();
    for (const Sized& s : sizes) store(s.name, sample_bytes(s.size, static_cast<int>(s.size)));
    mhead movie = make_record({.name = "clip",
                               .type = "Mbuz",
                               .sectors = 2,
                               .created = 1000000000,
                               .frames = 3,
                               .audio_flags = 12,
                               .audio_rate = 22050,
                               .audio_bytes = 882,
                               .width = 320,
                               .height = 200,
                               .fps = 25});
    const std::string movie_data = sample_bytes(1024, 9);
    write_file(dir.path + "/movie.y8", object_file(movie, movie_data));
    ASSERT_EQ(run("volstore", {"-i", image, "-f", dir.path + "/movie.y8"}).status, 0);

    const RunResult m = mount({"-o", "uid=4321,gid=8765"});
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(m.err, "");
    EXPECT_EQ(listing(),
              "-r--r--r-- 4321 8765 1024 1000000000 clip\n"
              "-r--r--r-- 4321 8765 3145805 1000000000 large\n"
              "-r--r--r-- 4321 8765 1 1000000000 one\n"
              "-r--r--r-- 4321 8765 511 1000000000 s511\n"
              "-r--r--r-- 4321 8765 512 1000000000 s512\n"
              "-r--r--r-- 4321 8765 513 1000000000 s513\n");
    for (const Sized& s : sizes) {
        const std::string original = file(std::string(s.name) + ".orig",
                                          sample_bytes(s.size, static_cast<int>(s.size)));
        EXPECT_EQ(sh("cmp " + shell_word(original) + " mnt/" + s.name).status, 0) << s.name;
    }
    EXPECT_EQ(sh("cat mnt/clip").out, movie_data);

    EXPECT_EQ(sh("getfattr -d --absolute-names mnt/s513").out,
              "# file: mnt/s513\nuser.y8.sectors=\"2\"\nuser.y8.slot=\"3\"\nuser.y8.start=\"20\"\n"
              "user.y8.type=\"DATA\"\n\n");
    EXPECT_EQ(sh("getfattr -d --absolute-names mnt/clip").out,
              "# file: mnt/clip\nuser.y8.audio_bytes=\"882\"\nuser.y8.audio_flags=\"12\"\n"
              "user.y8.audio_rate=\"22050\"\nuser.y8.fps=\"25\"\nuser.y8.frames=\"3\"\nuser.y8.height=\"200\"\n"
              "user.y8.sectors=\"2\"\nuser.y8.slot=\"5\"\nuser.y8.start=\"6167\"\nuser.y8.type=\"Mbuz\"\n"
              "user.y8.width=\"320\"\n\n");
    // Names outside the user namespace are not supported, on the files and
    // the directory alike (so that ls -l asks once, not twice a file); other
    // user names are absent.
    const std::pair<const char*, const char*> absent[] = {
        {"mnt/one security.selinux", "mnt/one: security.selinux: Operation not supported\n"},
        {"mnt/clip system.posix_acl_access", "mnt/clip: system.posix_acl_access: Operation not supported\n"},
        {"mnt system.posix_acl_default", "mnt: system.posix_acl_default: Operation not supported\n"},
        {"mnt/one trusted.y8.type", "mnt/one: trusted.y8.type: Operation not supported\n"},
        {"mnt/one user.other", "mnt/one: user.other: No such attribute\n"},
        {"mnt/one user.y8.frames", "mnt/one: user.y8.frames: No such attribute\n"},
    };
    for (const auto& [where, message] : absent) {
        const std::string_view words(where);
        const std::size_t space = words.find(' ');
        const RunResult got = sh("getfattr --absolute-names -n " + std::string(words.substr(space + 1)) + " " +
                                 std::string(words.substr(0, space)));
        EXPECT_EQ(got.status, 1) << where;
        EXPECT_EQ(got.err, message);
    }
    // ls -l shows neither a label nor an access control list.
    EXPECT_EQ(sh("TZ=UTC ls -l mnt").out,
              "total 3076\n"
              "-r--r--r-- 1 4321 8765    1024 Sep  9  2001 clip\n"
              "-r--r--r-- 1 4321 8765 3145805 Sep  9  2001 large\n"
              "-r--r--r-- 1 4321 8765       1 Sep  9  2001 one\n"
              "-r--r--r-- 1 4321 8765     511 Sep  9  2001 s511\n"
              "-r--r--r-- 1 4321 8765     512 Sep  9  2001 s512\n"
              "-r--r--r-- 1 4321 8765     513 Sep  9  2001 s513\n");
    // Sectors: the volume's 131072, of which the table and the objects up to
    // the append point take 6169; slots: 64, of which 6 are in use.
    EXPECT_EQ(sh("stat -f -c '%S %b %f %c %d %l' mnt").out, "512 131072 124903 64 58 63\n");

    // Nothing changes through a read-only mount, and writers stay out meanwhile.
    EXPECT_NE(sh("touch mnt/new").status, 0);
    EXPECT_NE(sh("rm mnt/one").status, 0);
    const std::string object = dir.path + "/again.y8";
    ASSERT_EQ(run("objwrap", {"-f", dir.path + "/one.orig", "-t", "DATA", "-o", object}).status, 0);
    const RunResult locked = run("volstore", {"-i", image, "-f", object});
    EXPECT_EQ(locked.status, 1);
    EXPECT_EQ(locked.err, "y8fs_open: " + image + " is locked!\n" + daemon_of(mountpoint) +
                              "y8fs_open: Could not open (" + image +
                              ") for reading/writing\nvolstore: error opening y8fs image <" + image + ">\n");
    // Readers share the volume with the mount.
    EXPECT_EQ(run("volshow", {"-i", image}).status, 0);
}

// Many readers at once, each getting its object's bytes.
// A read-write mount holds its image: no program replaces it meanwhile
// (the mount would go on writing into a file that no name shows), each
// refusal names it, and what is copied into the mount is in the image.
TEST_F(Volmount, NoWriterReplacesTheImageItHolds) {
    make_volume(64, 4096);
    store("kept", "kept bytes");
    const std::string x = file("x", "other bytes");
    const std::string in = dir.path + "/in";
    ASSERT_EQ(::mkdir(in.c_str(), 0755), 0);
    write_file(in + "/x", "other bytes");
    const std::string other = dir.path + "/other.img";
    ASSERT_EQ(run("volbuild", {"-q", "-o", other, in}).status, 0);
    const std::string exe = dir.path + "/a.exe";
    write_file(exe, build_exe({.sections = {{.name = ".text", .data = pattern(600, 1)}}}).bytes);
    ASSERT_EQ(mount({"-o", "rw"}).status, 0);
    const std::vector<std::uint8_t> before = read_file(image);
    const std::string locked = "<" + image + "> is locked by another program: not replaced\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> writers = {
        {{"volbuild", "-q", "-o", image, "--force", in}, "volbuild: " + locked + "volbuild: nothing written\n"},
        {{"objwrap", "-f", x, "-t", "DATA", "-o", image}, "objwrap: output file " + locked},
        {{"volget", "-i", other, "-m", "x", "-o", image, "--force"}, "volget: " + locked},
        {{"peconv", exe, image}, "Cannot create output file " + image + ": DOS error 32: in use by another program\n"},
    };
    for (const auto& [command, message] : writers) {
        SCOPED_TRACE(command.front());
        const RunResult r = run(command.front(), {command.begin() + 1, command.end()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message);
        EXPECT_TRUE(read_file(image) == before);
    }
    EXPECT_EQ(sh("cp x " + shell_word(at("important"))).status, 0);
    unmount();
    const RunResult back = run("volget", {"-i", image, "-m", "important", "-o", "-"});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, "other bytes");
    EXPECT_EQ(entries_of(dir.path),
              (std::vector<std::string>{"a.exe", "in", "input", "input.y8", "mnt", "other.img", "volume.img", "x"}));
}

// A mount has no files without names: the writers' outputs into it go
// through named temporary files, which take their names once complete and
// leave nothing else behind.
TEST_F(Volmount, OutputsIntoAMountLeaveOnlyThemselves) {
    make_volume(64, 4096);
    const std::string x = file("x", "some bytes");
    const std::string in = dir.path + "/in";
    ASSERT_EQ(::mkdir(in.c_str(), 0755), 0);
    write_file(in + "/one", "first");
    write_file(in + "/two", "second");
    const std::string other = dir.path + "/other.img";
    ASSERT_EQ(run("volbuild", {"-q", "-o", other, in}).status, 0);
    ASSERT_EQ(mount({"-o", "rw"}).status, 0);
    const std::vector<std::vector<std::string>> writers = {
        {"objwrap", "-f", x, "-t", "DATA", "-n", "x", "-o", at("x.y8")},
        {"volget", "-i", other, "-m", "one", "-o", at("got")},
        {"volget", "-i", other, "-m", "two", "-o", at("got"), "--force"},
        {"volget", "-i", other, "--all", "-o", mountpoint},
    };
    for (const std::vector<std::string>& command : writers) {
        const RunResult r = run(command.front(), {command.begin() + 1, command.end()});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(entries_of(mountpoint), (std::vector<std::string>{"got", "one", "two", "x.y8"}));
    EXPECT_EQ(read_text(at("got")), "second");
    EXPECT_EQ(read_file(at("x.y8")).size(), 656u);
}

TEST_F(Volmount, ParallelReaders) {
    make_volume();
    store("big", sample_bytes(8 * 1024 * 1024 + 5, 3));
    store("small", sample_bytes(700, 4));
    const std::string big = file("big.orig", sample_bytes(8 * 1024 * 1024 + 5, 3));
    const std::string small = file("small.orig", sample_bytes(700, 4));
    // On several threads, and on one (-s).
    for (const std::vector<std::string>& threads : {std::vector<std::string>{}, std::vector<std::string>{"-s"}}) {
        ASSERT_EQ(mount(threads).status, 0);
        std::string script =
            "status=0; pids=''; for i in $(seq 16); do cmp big.orig mnt/big & pids=\"$pids $!\"; "
            "cmp small.orig mnt/small & pids=\"$pids $!\"; done; "
            "for p in $pids; do wait $p || status=1; done; exit $status";
        const RunResult r = sh(script);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        unmount();
    }
}

// Names that cannot be file names, or that an earlier slot shows already,
// get the spelling of the manual page; deleted entries are never shown.
TEST_F(Volmount, NamesThatCannotBeFileNames) {
    write_file(image, "");
    ASSERT_EQ(::truncate(image.c_str(), 2048 * 512), 0);
    const std::vector<EntryPlan> entries = {
        {.name = "", .sectors = 1, .start = 5, .frames = 1},
        {.name = ".", .sectors = 1, .start = 6, .frames = 2},
        {.name = "..", .sectors = 1, .start = 7, .frames = 3},
        {.name = "a/b%", .sectors = 1, .start = 8, .frames = 4},
        {.name = "dup", .sectors = 1, .start = 9, .frames = 5},
        {.name = "dup", .sectors = 1, .start = 10, .frames = 6},
        {.name = "gone", .sectors = 1, .start = 11, .flags = 1},
        {.name = "%7", .sectors = 1, .start = 12, .frames = 7},
    };
    write_volume(image, {.max_objects = 16, .max_sectors = 2048, .first_avail = 13}, entries);
    for (std::uint32_t s = 5; s < 13; ++s)
        write_bytes(image, s * 512, std::vector<std::uint8_t>(512, static_cast<std::uint8_t>('0' + s - 5)));
    ASSERT_EQ(mount().status, 0);
    EXPECT_EQ(sh("ls -a mnt").out, "%0%\n%1%.\n%2%..\n%3%a%2Fb%25\n%5%dup\n%7%%257\n.\n..\ndup\n");
    const std::pair<const char*, std::string> reads[] = {
        {"%0%", "0"},     {"%1%.", "11"},       {"%2%..", "222"},      {"%3%a%2Fb%25", "3333"},
        {"dup", "44444"}, {"%5%dup", "555555"}, {"%7%%257", "7777777"}};
    for (const auto& [name, content] : reads)
        EXPECT_EQ(sh("cat " + shell_word("mnt/" + std::string(name))).out, content) << name;
    EXPECT_NE(sh("cat mnt/gone").status, 0);
}

// A directory of more entries than one reply of the kernel holds is listed
// whole, each name once, the same as volshow's, with a new file not yet
// stored after them.
TEST_F(Volmount, ListsALargeDirectoryWhole) {
    constexpr std::uint32_t count = 5000;
    write_file(image, "");
    ASSERT_EQ(::truncate(image.c_str(), (2 + count / 4 + 16) * 512), 0);
    std::vector<EntryPlan> entries;
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < count; ++i) {
        names.push_back("object-with-a-long-name-" + std::to_string(i));
        entries.push_back({.name = names.back().c_str(), .sectors = 0, .start = 2 + count / 4});
    }
    // Every other entry deleted: a listing skips them.
    for (std::uint32_t i = 1; i < count; i += 2) entries[i].flags = 1;
    write_volume(image, {.max_objects = count, .max_sectors = 2 + count / 4 + 16, .first_avail = 2 + count / 4},
                 entries);
    ASSERT_EQ(mount({"-o", "rw"}).status, 0);
    const RunResult listed = sh("exec 3>mnt/zz-new && ls -f mnt | sort");
    std::string expected = ".\n..\n";
    std::vector<std::string> live;
    for (std::uint32_t i = 0; i < count; i += 2) live.push_back(names[i]);
    live.push_back("zz-new");
    std::sort(live.begin(), live.end());
    for (const std::string& name : live) expected += name + "\n";
    EXPECT_EQ(listed.out, expected);
    // volshow names the same objects, the new one stored at its close.
    unmount();
    const RunResult shown = run("volshow", {"-i", image});
    std::vector<std::string> in_volshow;
    std::istringstream lines(shown.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("#") || line.find("DELETED") != std::string::npos) continue;
        if (line.find(". Type") == std::string::npos) continue;
        const std::size_t from = line.find(' ') + 1;
        in_volshow.push_back(line.substr(from, line.find(". Type") - from));
    }
    std::sort(in_volshow.begin(), in_volshow.end());
    EXPECT_EQ(in_volshow, live);
}

// The spelling as a table of names, without a mount.
TEST(VolmountNames, SpellingIsReversible) {
    std::vector<mhead> table;
    for (const char* name : {"x", "", "x", "%", "a/b", "..", "y"}) table.push_back(make_record({.name = name}));
    table.push_back(make_record({.name = "z", .flags = 1}));
    EXPECT_EQ(volmount::spell_names(table),
              (std::vector<std::string>{"x", "%1%", "%2%x", "%3%%25", "%4%a%2Fb", "%5%..", "y", ""}));
    // Each file name leads back to its slot, and nothing else leads anywhere.
    const volmount::FileNames names = volmount::index_names(table);
    const std::pair<const char*, int> lookups[] = {
        {"x", 0},     {"%1%", 1},  {"%2%x", 2}, {"%3%%25", 3}, {"%4%a%2Fb", 4}, {"%5%..", 5},
        {"y", 6},     {"z", -1},   {"", -1},    {"%0%x", -1},  {"%02%x", -1},   {"%2%y", -1},
        {"%7%z", -1}, {"%9%", -1}, {"%2", -1},  {"%%x", -1},   {"..", -1},      {"%4%a/b", -1}};
    for (const auto& [name, slot] : lookups) EXPECT_EQ(volmount::find_name(table, names, name), slot) << name;
    EXPECT_EQ(volmount::check_new_name("plain"), 0);
    EXPECT_EQ(volmount::check_new_name(std::string(63, 'n')), 0);
    EXPECT_EQ(volmount::check_new_name(std::string(64, 'n')), -ENAMETOOLONG);
    EXPECT_EQ(volmount::check_new_name("%1%x"), -EINVAL);
}

// cp, mv, rm, overwriting, truncating and attributes through a read-write
// mount; after the unmount the volume checks clean and volshow shows it all.
TEST_F(Volmount, ReadWriteMountChangesTheVolume) {
    if (const std::string missing = tools_missing({"getfattr", "setfattr"}); !missing.empty()) GTEST_SKIP() << missing;
    make_volume(16, 65536);
    store("old", sample_bytes(2000, 1));
    store("keep", sample_bytes(600, 2));
    const RunResult m = mount({"-o", "rw,type=TEXT"});
    ASSERT_EQ(m.status, 0) << m.err;

    const Sized copied[] = {{"empty", 0},  {"one", 1},    {"s511", 511},
                            {"s512", 512}, {"s513", 513}, {"large", 5 * 1024 * 1024 + 3}};
    for (const Sized& s : copied) {
        const std::string original = file(std::string(s.name) + ".orig", sample_bytes(s.size, 7));
        EXPECT_EQ(sh("cp " + original + " mnt/" + s.name).status, 0) << s.name;
        EXPECT_EQ(sh("cmp " + original + " mnt/" + s.name).status, 0) << s.name;
    }
    EXPECT_EQ(sh("getfattr -n user.y8.type --only-values mnt/one").out, "TEXT");
    // The type of a new object may be set before its first close.
    EXPECT_EQ(sh("exec 3>mnt/typed && setfattr -n user.y8.type -v CODE mnt/typed && printf hi >&3 && exec 3>&-").status,
              0);

    // Replaced on close: truncation, overwriting, renaming over a target.
    EXPECT_EQ(sh("printf new > mnt/old && cat mnt/old").out, "new");
    EXPECT_EQ(sh("truncate -s 2 mnt/old && cat mnt/old").out, "ne");
    EXPECT_EQ(sh("printf more >> mnt/old && cat mnt/old").out, "nemore");
    EXPECT_EQ(sh("mv mnt/s511 mnt/renamed && mv mnt/s512 mnt/s513 && rm mnt/one").status, 0);
    EXPECT_EQ(sh("dd if=/dev/zero of=mnt/synced bs=4096 count=3 conv=fsync status=none").status, 0);

    // What the volume has no place for fails as a user expects.
    const std::pair<std::string, std::string> refused[] = {
        {"mkdir mnt/d", "mkdir: cannot create directory 'mnt/d': Operation not permitted\n"},
        {"ln mnt/keep mnt/hard", "ln: failed to create hard link 'mnt/hard' => 'mnt/keep': Operation not permitted\n"},
        {"ln -s keep mnt/soft", "ln: failed to create symbolic link 'mnt/soft': Operation not permitted\n"},
        {"mv mnt/keep mnt/" + std::string(64, 'n'),
         "mv: cannot move 'mnt/keep' to 'mnt/" + std::string(64, 'n') + "': File name too long\n"},
        {"setfattr -n user.y8.start -v 9 mnt/keep", "setfattr: mnt/keep: Operation not permitted\n"},
    };
    for (const auto& [command, message] : refused) {
        const RunResult r = sh(command);
        EXPECT_NE(r.status, 0) << command;
        EXPECT_EQ(r.err, message) << command;
    }
    EXPECT_EQ(sh("ls mnt").out, "empty\nkeep\nlarge\nold\nrenamed\ns513\nsynced\ntyped\n");
    unmount();

    EXPECT_EQ(problems(), 0u);
    const RunResult shown = run("volshow", {"-i", image});
    EXPECT_EQ(shown.status, 0);
    std::set<std::string> lines;
    std::istringstream in(shown.out);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("#") && line.find("DELETED") == std::string::npos)
            lines.insert(line.substr(line.find(' ') + 1));
    }
    EXPECT_EQ(lines, (std::set<std::string>{"empty. Type <TEXT>. 0 sectors.", "keep. Type <DATA>. 2 sectors.",
                                            "large. Type <TEXT>. 10241 sectors.", "old. Type <DATA>. 1 sectors.",
                                            "renamed. Type <TEXT>. 1 sectors.", "s513. Type <TEXT>. 1 sectors.",
                                            "synced. Type <TEXT>. 24 sectors.", "typed. Type <CODE>. 1 sectors."}));
    // The stored bytes come back in a fresh mount.
    ASSERT_EQ(mount().status, 0);
    EXPECT_EQ(sh("cmp s512.orig mnt/s513 && cmp s511.orig mnt/renamed && cmp large.orig mnt/large").status, 0);
    EXPECT_EQ(sh("cat mnt/old mnt/typed").out, "nemorehi");
}

// An empty file is one object on every road: an entry of no sectors and
// 0 bytes in the last, which reads back empty, from objwrap and volstore,
// from a copy into the mount and from volbuild alike.
TEST_F(Volmount, EmptyFileIsTheSameObjectOnEveryRoad) {
    make_volume(16, 4096);
    store("wrapped", "");
    ASSERT_EQ(mount({"-o", "rw"}).status, 0);
    EXPECT_EQ(sh("stat -c %s mnt/wrapped").out, "0\n");
    EXPECT_EQ(sh(": > mnt/copied && stat -c %s mnt/copied").out, "0\n");
    unmount();
    const std::string empty = file("built", "");
    const std::string built = dir.path + "/built.img";
    ASSERT_EQ(run("volbuild", {"-o", built, empty}).status, 0);

    const std::uint32_t first_data = f::get(read_counters(image), f::counter::FirstDataSector);
    const std::pair<std::string, mhead> records[] = {
        {image, read_record(image, first_data, 0)},
        {image, read_record(image, first_data, 1)},
        {built, read_record(built, f::get(read_counters(built), f::counter::FirstDataSector), 0)}};
    for (const auto& [volume, record] : records) {
        const std::string name(reinterpret_cast<const char*>(record.data() + f::rec::name_offset));
        SCOPED_TRACE(name);
        EXPECT_EQ(f::get(record, f::rec::sectors), 0u);
        EXPECT_EQ(f::get(record, f::rec::frames), 0u);
        const RunResult back = run("volget", {"-i", volume, "-m", name, "-o", "-"});
        EXPECT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(back.out, "");
    }
    EXPECT_EQ(problems(), 0u);
    EXPECT_EQ(problems(built), 0u);
}

// The everyday copying programs work on a read-write mount: what they copy
// is all there after a remount, and a second rsync finds nothing to do.
// Permissions, owners and the root's time are not recorded: asking to set
// them succeeds and changes nothing.
TEST_F(Volmount, EverydayToolsWork) {
    const RunResult tree = sh(
        "mkdir src && for i in $(seq 1000); do head -c $((i * 37 % 5000)) /dev/urandom > src/f$i; done && "
        "chmod 600 src/f1 && chmod 755 src/f2 && tar -C src -cf tree.tar .");
    ASSERT_EQ(tree.status, 0) << tree.err;
    const bool have_rsync = sh("command -v rsync").status == 0;
    const std::pair<std::string, std::string> copies[] = {
        {"rsync", "rsync -a src/ mnt/"}, {"cp", "cp -a src/. mnt/"}, {"tar", "tar -C mnt -xf tree.tar"}};
    for (const auto& [tool, command] : copies) {
        if (tool == "rsync" && !have_rsync) continue;
        make_volume(2048, 65536);
        ASSERT_EQ(mount({"-o", "rw"}).status, 0);
        const RunResult r = sh(command);
        EXPECT_EQ(r.status, 0) << tool << ": " << r.err;
        unmount();
        EXPECT_EQ(problems(), 0u) << tool;
        ASSERT_EQ(mount({"-o", "rw"}).status, 0);
        const RunResult diff = sh("diff -r src mnt");
        EXPECT_EQ(diff.status, 0) << tool << ": " << diff.out << diff.err;
        if (have_rsync) {
            // Sizes and times are kept: no file is sent again (the
            // permissions it would set again are not recorded).
            const RunResult again = sh("rsync -ai src/ mnt/ | grep '^[<>ch]'; exit 0");
            EXPECT_EQ(again.out, "") << tool;
        }
        unmount();
    }

    make_volume();
    store("keep", "kept");
    ASSERT_EQ(mount({"-o", "rw"}).status, 0);
    struct stat root {};
    ASSERT_EQ(::stat(mountpoint.c_str(), &root), 0);
    EXPECT_GT(root.st_mtim.tv_sec, 1000000000) << "the root shows no sane time";
    const RunResult tools = sh(
        "touch mnt && touch mnt/touched && install -m 755 src/f3 mnt/installed && chmod 600 mnt/keep && "
        "chown $(id -u):$(id -g) mnt/keep && printf 'edited' > mnt/.keep.swp && mv mnt/.keep.swp mnt/keep && "
        "touch -d @1200000000 mnt/keep && stat -c '%A %s %Y %n' mnt/keep mnt/touched && cmp src/f3 mnt/installed");
    EXPECT_EQ(tools.status, 0) << tools.err;
    EXPECT_EQ(tools.out.substr(0, tools.out.find('\n') + 1), "-rw-r--r-- 6 1200000000 mnt/keep\n");
    unmount();
    EXPECT_EQ(problems(), 0u);
}

// The kernel keeps a file's pages between opens of a read-write mount only
// while they hold the object's bytes: every replacement, rename over and
// append is seen by the next reader, also where the new entry has the old
// one's size and, replaced in place twice, the old one's run.
TEST_F(Volmount, ReadersOfAReadWriteMountSeeEveryChange) {
    make_volume();
    store("a", "first content");
    ASSERT_EQ(mount({"-o", "rw"}).status, 0);
    const std::string steps =
        "cat mnt/a; cat mnt/a; echo; "
        "printf 'other content' > mnt/a; cat mnt/a; cat mnt/a; echo; "
        "printf 'third content' > mnt/a; cat mnt/a; echo; "
        "printf 'moved content' > mnt/b; cat mnt/b; mv mnt/b mnt/a; cat mnt/a; echo; "
        "printf '+' >> mnt/a; cat mnt/a; cat mnt/a; echo";
    const RunResult r = sh(steps);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "first contentfirst content\nother contentother content\nthird content\n"
              "moved contentmoved content\nmoved content+moved content+\n");
    unmount();
    EXPECT_EQ(problems(), 0u);
}

// In the foreground the daemon prints the library's lines of each failed
// request, as the library makes them: the requests keep them and print
// them whole when they are done.
TEST_F(Volmount, ForegroundDaemonPrintsTheLibrarysLinesOfFailedRequests) {
    make_volume(4, 128);
    const std::string log = dir.path + "/daemon.err";
    const RunResult started = sh(shell_word(program_path("volmount")) + " -f -o rw -i " + shell_word(image) + " " +
                                 shell_word(mountpoint) + " </dev/null >/dev/null 2>" + shell_word(log) + " &");
    ASSERT_EQ(started.status, 0) << started.err;
    ASSERT_TRUE(wait_for([this] { return is_mounted(mountpoint); }));
    mounted = true;
    EXPECT_NE(sh("cp " + file("big", sample_bytes(90000, 2)) + " mnt/big").status, 0);
    EXPECT_EQ(sh("for i in 1 2 3 4; do printf $i > mnt/n$i || exit 1; done").status, 0);
    EXPECT_NE(sh("cp big mnt/n4").status, 0);
    unmount();
    // The close's store and the release's each fail.
    EXPECT_EQ(read_text(log),
              "y8fs_findspace; sorry... no more space on disk! (128/2/176)\n"
              "y8fs_findspace; sorry... no more space on disk! (128/2/176)\n"
              "y8fs_findspace; sorry... too many movies on disk!\n"
              "y8fs_findspace; sorry... too many movies on disk!\n");
}

// A full volume: the close fails with ENOSPC, and nothing is half-stored;
// a full table fails the creation of a file already, and counts the new
// files that open writers are still to store.
TEST_F(Volmount, FullVolumeFailsTheClose) {
    make_volume(4, 128);  // the data area: sectors 2 to 127
    store("first", sample_bytes(20000, 1));
    ASSERT_EQ(mount({"-o", "rw"}).status, 0);
    const RunResult big = sh("cp " + file("big", sample_bytes(90000, 2)) + " mnt/big");
    EXPECT_NE(big.status, 0);
    EXPECT_NE(big.err.find("No space left on device"), std::string::npos) << big.err;
    // Replacing needs room for both at once: the old content stays.
    EXPECT_NE(sh("cp big mnt/first").status, 0);
    EXPECT_EQ(sh("cmp mnt/first " + file("first.orig", sample_bytes(20000, 1))).status, 0);
    // Too many objects fails the same way.
    EXPECT_EQ(sh("for i in 2 3 4; do printf $i > mnt/n$i || exit 1; done").status, 0);
    const RunResult fifth = sh("cp first.orig mnt/n5");
    EXPECT_NE(fifth.err.find("No space left on device"), std::string::npos) << fifth.err;
    EXPECT_EQ(fifth.err, "cp: cannot create regular file 'mnt/n5': No space left on device\n");
    // An empty new file too, and a shell's redirection, which checks no close.
    const RunResult touched = sh("touch mnt/n5");
    EXPECT_EQ(touched.err, "touch: cannot touch 'mnt/n5': No space left on device\n");
    const RunResult echoed = sh("echo x > mnt/n5");
    EXPECT_NE(echoed.status, 0);
    EXPECT_NE(echoed.err.find("No space left on device"), std::string::npos) << echoed.err;
    EXPECT_EQ(sh("ls mnt").out, "first\nn2\nn3\nn4\n");
    // A deleted slot takes one new file; one writer holds it, and the next
    // creation is refused until that writer's file is stored.
    ASSERT_EQ(sh("rm mnt/n2").status, 0);
    const RunResult two = sh("exec 3>mnt/p; echo x > mnt/q; status=$?; exec 3>&-; exit $status");
    EXPECT_NE(two.status, 0);
    EXPECT_NE(two.err.find("No space left on device"), std::string::npos) << two.err;
    EXPECT_EQ(sh("ls mnt").out, "first\nn3\nn4\np\n");
    unmount();
    EXPECT_EQ(problems(), 0u);
}

// A write that fails fails the close, and nothing is stored: the replaced
// object keeps its old bytes and a new one is never made. On both roads of
// a writer's bytes: onto the free run at the append point, where here the
// image file's file system is full, and into a temporary file (the append
// point held by another new file open for writing), whose file system is.
TEST_F(Volmount, FailedWriteNeverStores) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
    const std::string small = dir.path + "/small";
    ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
    const RunResult tmpfs = sh("mount -t tmpfs -o size=2m tmpfs small");
    if (tmpfs.status != 0) GTEST_SKIP() << "no tmpfs can be mounted here: " << tmpfs.err;
    const std::string old_content = sample_bytes(100017, 1);
    const std::string big = file("big", sample_bytes(5 * 1024 * 1024, 2));
    const std::string whole_image = image;
    for (const bool in_place : {true, false}) {
        SCOPED_TRACE(in_place ? "onto the run" : "into a temporary file");
        image = in_place ? small + "/volume.img" : whole_image;
        make_volume(16, 65536);
        store("f1", old_content);
        const RunOptions temp_dir = {.env = {{"TMPDIR", in_place ? dir.path : small}}};
        ASSERT_EQ(mount({"-o", "rw"}, "-i", "", temp_dir).status, 0);
        const pid_t held = in_place ? 0 : std::stoi(sh("sleep 1000 3>mnt/holder >/dev/null 2>&1 & echo $!").out);
        for (const char* target : {"f1", "other"}) {
            const RunResult r = sh("cp big mnt/" + std::string(target));
            EXPECT_NE(r.status, 0) << target;
            EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        }
        // The same through the shell's redirection, which truncates at the
        // open; and a truncate after the failed write fails too.
        EXPECT_NE(sh("cat big > mnt/f1").status, 0);
        EXPECT_NE(sh("{ cat big; truncate -s 10 /dev/stdout; } > mnt/third").status, 0);
        if (held != 0) {
            // Killed, the holder stores nothing.
            ::kill(held, SIGKILL);
            EXPECT_TRUE(wait_for([held] { return process_gone(held); }));
        }
        EXPECT_TRUE(wait_for([this] { return sh("ls mnt").out == "f1\n"; })) << sh("ls mnt").out;
        unmount();
        EXPECT_EQ(problems(), 0u);
        ASSERT_EQ(mount().status, 0);
        EXPECT_EQ(sh("ls mnt").out, "f1\n");
        EXPECT_EQ(sh("cmp mnt/f1 " + file("f1.orig", old_content)).status, 0);
        unmount();
        ::unlink(image.c_str());
    }
    image = whole_image;
    EXPECT_EQ(sh("umount small").status, 0);
}

// A file written front to back goes straight onto the free run at the
// append point, and what cannot be written so (a write after a hole, a
// second writer while the first holds the append point, an image grown
// short of the run) through a temporary file: with the temporary files'
// file system far too small for the file, only the first road stores it;
// with room there, every road stores the same bytes, and the volume checks
// clean with each object where the volume's rule for a store puts it.
TEST_F(Volmount, WritesGoOntoTheRunOrThroughATemporaryFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
    const std::string small = dir.path + "/small";
    ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
    const RunResult tmpfs = sh("mount -t tmpfs -o size=2m tmpfs small");
    if (tmpfs.status != 0) GTEST_SKIP() << "no tmpfs can be mounted here: " << tmpfs.err;
    constexpr std::size_t size = 5 * 1024 * 1024 + 300;
    const std::string content = sample_bytes(size, 4);
    file("big", content);
    // Three megabytes, a hole of two, and a thousand bytes.
    file("holey", sample_bytes(3 << 20, 5) + std::string(2 << 20, '\0') + sample_bytes(1000, 6));
    struct Row {
        const char* what;
        const char* command;  // writes mnt/out from big (holey: from holey)
        bool in_place;
    };
    const Row rows[] = {
        {"cp of a new file", "cp big mnt/out", true},
        {"cp over an object", "cp big mnt/f1 && mv mnt/f1 mnt/out", true},
        {"the shell's redirection", "cat big > mnt/out", true},
        {"cp leaving holes", "cp --sparse=always holey mnt/out", false},
        {"a second writer", "exec 3>mnt/first && cp big mnt/out && exec 3>&- && rm mnt/first", false},
    };
    for (const bool room : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (room ? ", room for temporary files" : ", no room"));
            make_volume(16, 65536);
            store("f1", sample_bytes(1000, 1));
            ASSERT_EQ(mount({"-o", "rw"}, "-i", "", {.env = {{"TMPDIR", room ? dir.path : small}}}).status, 0);
            const RunResult r = sh(row.command);
            const bool stored = room || row.in_place;
            EXPECT_EQ(r.status == 0, stored) << r.err;
            const std::string source = std::string(row.command).find("holey") != std::string::npos ? "holey" : "big";
            if (stored) {
                EXPECT_EQ(sh("cmp " + source + " mnt/out").status, 0);
            }
            unmount();
            EXPECT_EQ(problems(), 0u);
            EXPECT_NE(run("volshow", {"-i", image}).out.find(stored ? "out. Type <DATA>." : "#1: f1."),
                      std::string::npos);
        }
    }
    // An image that shrank under the mount, shorter than the free run: the
    // bytes that would grow it go to a temporary file instead, and the store
    // is refused.
    make_volume(16, 65536);
    store("f1", sample_bytes(1000, 1));
    ASSERT_EQ(mount({"-o", "rw"}).status, 0);
    ASSERT_EQ(::truncate(image.c_str(), 2048 * 512), 0);
    const RunResult grown = sh("cp big mnt/out");
    EXPECT_EQ(grown.err, "cp: failed to close 'mnt/out': Input/output error\n");
    unmount();
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2048 * 512) << "a write grew the image";
    EXPECT_EQ(sh("umount small").status, 0);
}

// A writer killed in the middle never replaces the object with what it had
// written so far, nor makes a new one of it; one that ends without closing
// its file, as programs may, stores it.
TEST_F(Volmount, KilledWriterStoresNothing) {
    if (const std::string missing = tools_missing({"python3"}); !missing.empty()) GTEST_SKIP() << missing;
    make_volume(16, 2 * 1024 * 1024);
    const std::string old_content = sample_bytes(100017, 1);
    store("doc", old_content);
    file("input", sample_bytes(300 * 1024 * 1024, 3));
    ASSERT_EQ(mount({"-o", "rw"}).status, 0);
    for (const auto& [target, signal] : {std::pair{"doc", SIGKILL}, std::pair{"fresh", SIGTERM}}) {
        const pid_t cp = std::stoi(sh("cp input mnt/" + std::string(target) + " >/dev/null 2>&1 & echo $!").out);
        EXPECT_TRUE(wait_for([cp] { return process_gone(cp) || written_bytes(cp) >= 16 * 1024 * 1024; }));
        EXPECT_FALSE(process_gone(cp)) << "cp ended before it could be killed";
        ::kill(cp, signal);
        EXPECT_TRUE(wait_for([cp] { return process_gone(cp); }));
    }
    EXPECT_EQ(sh("python3 -c 'import os; fd = os.open(\"mnt/unclosed\", os.O_WRONLY | os.O_CREAT); "
                 "os.write(fd, b\"kept\"); os._exit(3)'")
                  .status,
              3);
    EXPECT_EQ(sh("ls mnt").out, "doc\nunclosed\n");
    unmount();
    EXPECT_EQ(problems(), 0u);
    ASSERT_EQ(mount().status, 0);
    EXPECT_EQ(sh("ls mnt").out, "doc\nunclosed\n");
    EXPECT_EQ(sh("cmp mnt/doc " + file("doc.orig", old_content)).status, 0);
    EXPECT_EQ(sh("cat mnt/unclosed").out, "kept");
}

// Bytes that cannot be read are an error, never the end of the file: here
// the image shrinks under the mount. A store that would grow it is refused.
TEST_F(Volmount, ReadsBeyondTheMediumFail) {
    make_volume(16, 4096);
    store("a", sample_bytes(1000, 1));
    store("o10", sample_bytes(300017, 2));
    ASSERT_EQ(mount({"-o", "rw"}).status, 0);
    // o10's run: sectors 4 to 590; the medium now ends at its sector 400.
    ASSERT_EQ(::truncate(image.c_str(), 400 * 512), 0);
    const RunResult cat = sh("cat mnt/o10 | wc -c; exit $(( $(cat mnt/o10 >/dev/null 2>&1; echo $?) ))");
    EXPECT_NE(cat.status, 0);
    EXPECT_EQ(cat.err, "cat: mnt/o10: Input/output error\n");
    EXPECT_NE(sh("cp mnt/o10 copy").status, 0);
    EXPECT_EQ(sh("cat mnt/a | wc -c").out, "1000\n");
    const RunResult store_new = sh("cp " + file("new", sample_bytes(5000, 3)) + " mnt/new");
    EXPECT_NE(store_new.status, 0);
    EXPECT_EQ(store_new.err, "cp: failed to close 'mnt/new': Input/output error\n");
    unmount();
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 400 * 512) << "a store grew the image";
}

// A file open for reading keeps the bytes it was opened with while its
// object is replaced, renamed over or deleted and other objects are stored
// into the run it had.
TEST_F(Volmount, OpenFileKeepsItsBytes) {
    make_volume(32, 65536);
    constexpr std::size_t size = 300000;
    for (const char* name : {"f1", "f2", "f3"}) store(name, sample_bytes(size, name[1]));
    for (const int seed : {1, 2, 3, 7, 8, 9}) file("v" + std::to_string(seed), sample_bytes(size, seed + 100));
    for (const char* name : {"f1", "f2", "f3"}) file(std::string(name) + ".orig", sample_bytes(size, name[1]));
    ASSERT_EQ(mount({"-o", "rw"}).status, 0);
    // Each reader has read a part before the change and reads the rest after.
    const std::string script =
        "exec 3<mnt/f1 4<mnt/f2 5<mnt/f3 && head -c 1000 <&3 >r1 && head -c 1000 <&4 >r2 && head -c 1000 <&5 >r3 && "
        "cp v1 mnt/f1 && mv mnt/f1 mnt/f2 && rm mnt/f3 && "
        "for i in 7 8 9; do cp v$i mnt/n$i || exit 1; done && "
        "cat <&3 >>r1 && cat <&4 >>r2 && cat <&5 >>r3 && "
        "cmp r1 f1.orig && cmp r2 f2.orig && cmp r3 f3.orig && cmp mnt/f2 v1 && cmp mnt/n9 v9";
    const RunResult r = sh(script);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    unmount();
    EXPECT_EQ(problems(), 0u);
}

// Readers side by side with replacements of the file they read, and with
// stores of other files into the runs freed: each read holds the bytes of
// one version only (the whole of a stored one, or what a writer of the new
// one has written so far when it opened meanwhile), never two mixed.
TEST_F(Volmount, ReadersDuringReplacementsSeeOneVersion) {
    make_volume(64, 65536);
    constexpr std::size_t size = 200000;
    store("f2", sample_bytes(size, 0));
    for (int v = 0; v < 4; ++v) file("v" + std::to_string(v), sample_bytes(size, v));
    ASSERT_EQ(mount({"-o", "rw"}).status, 0);
    const std::string script =
        "( for i in $(seq 60); do cp v$((i % 4)) mnt/f2 && cp v$(((i + 1) % 4)) mnt/other$((i % 3)) || exit 1; done ) "
        "& "
        "writer=$!; pids=''; "
        "for r in $(seq 8); do ( for i in $(seq 15); do cat mnt/f2 > got.$r.$i || exit 1; done ) & "
        "pids=\"$pids $!\"; done; status=0; for p in $pids $writer; do wait $p || status=1; done; exit $status";
    const RunResult r = sh(script);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> versions;
    for (int v = 0; v < 4; ++v) versions.push_back(sample_bytes(size, v));
    int whole = 0;
    for (int reader = 1; reader <= 8; ++reader) {
        for (int i = 1; i <= 15; ++i) {
            const std::vector<std::uint8_t> got = read_file(dir.path + "/got." + std::to_string(reader) + "." +
                                                            std::to_string(i));
            const std::string text(got.begin(), got.end());
            const bool one_version = std::any_of(versions.begin(), versions.end(),
                                                 [&text](const std::string& v) { return v.starts_with(text); });
            EXPECT_TRUE(one_version) << "read " << reader << "." << i << " of " << text.size()
                                     << " bytes mixes versions";
            if (text.size() == size) ++whole;
        }
    }
    EXPECT_GT(whole, 0);
    unmount();
    EXPECT_EQ(problems(), 0u);
}

// A volume that the check finds damaged, and a floppy volume, mount
// read-only only, with a message.
TEST_F(Volmount, DamagedAndFloppyVolumesMountReadOnly) {
    write_file(image, "");
    ASSERT_EQ(::truncate(image.c_str(), 2048 * 512), 0);
    // Slot 1's data starts before slot 0's ends; slot 2's runs beyond the medium.
    write_volume(image, {.max_objects = 16, .max_sectors = 2048, .first_avail = 12},
                 {{.name = "a", .sectors = 4, .start = 5},
                  {.name = "b", .sectors = 3, .start = 8},
                  {.name = "c", .sectors = 20, .start = 2040}});
    RunResult m = mount({"-o", "rw"});
    ASSERT_EQ(m.status, 0);
    EXPECT_EQ(m.err, "volmount: the volume on <" + image +
                         "> is damaged (slot 1 <b>: data at 8 starts before the data of slot 0 ends at 9): "
                         "mounted read-only; run volcheck --repair\n");
    EXPECT_NE(sh("touch mnt/new").status, 0);
    EXPECT_EQ(sh("cat mnt/a | wc -c").out, "2048\n");
    const RunResult beyond = sh("cat mnt/c > /dev/null");
    EXPECT_EQ(beyond.err, "cat: mnt/c: Input/output error\n");
    unmount();

    write_volume(image, {.max_objects = 16, .max_sectors = 2048, .first_avail = 6}, {{.name = "a", .start = 5}});
    write_bytes(image, 510, {0x55, 0xAA});
    m = mount({"-o", "rw"});
    ASSERT_EQ(m.status, 0);
    EXPECT_EQ(m.err,
              "volmount: <" + image + "> is a floppy volume: mounted read-only (flopput and flopdrop change it)\n");
    EXPECT_NE(sh("touch mnt/new").status, 0);
}

// The mount point must be a directory with no Y8_FS mount on it yet; the
// temporary files may lie under it (they are reached through a directory
// opened before the mount).
TEST_F(Volmount, MountPointsAndTemporaryFiles) {
    make_volume();
    store("a", "bytes");
    const std::string plain = file("plain", "");
    RunResult r = run("volmount", {"-i", image, plain});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "volmount: cannot mount on <" + plain + ">: not a directory\n");
    EXPECT_FALSE(is_mounted(plain));
    r = run("volmount", {"-i", image, dir.path + "/none"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "volmount: cannot mount on <" + dir.path + "/none>: No such file or directory\n");

    ASSERT_EQ(::mkdir((mountpoint + "/tmp").c_str(), 0755), 0);
    ASSERT_EQ(mount({"-o", "rw"}, "-i", "", {.env = {{"TMPDIR", mountpoint + "/tmp"}}}).status, 0);
    r = run("volmount", {"-i", image, mountpoint});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "volmount: cannot mount on <" + mountpoint + ">: a Y8_FS volume is mounted there already\n");
    EXPECT_EQ(sh("grep -c ' " + mountpoint + " ' /proc/self/mountinfo").out, "1\n");
    const RunResult copy = sh("cp " + file("new", "new bytes") + " mnt/new && cat mnt/new", {.timeout_seconds = 20});
    EXPECT_EQ(copy.status, 0) << copy.err;
    EXPECT_EQ(copy.out, "new bytes");
    unmount();
    EXPECT_EQ(problems(), 0u);
}

TEST_F(Volmount, RefusesBadCommandLines) {
    const std::string usage =
        "Usage: volmount (-p <partition> | -i <image>) <mountpoint> [-o <options>] [-f] [-d] [-s]\n"
        "       (with -i: [--partition <n> | --offset <bytes>[,<length>]])\n"
        "       volmount -u <mountpoint>\n";
    EXPECT_EQ(run("volmount", {"-i", image}).err, usage);
    EXPECT_EQ(run("volmount", {"-u"}).err, usage);
    EXPECT_EQ(run("volmount", {"-u", "-i", image, mountpoint}).err, usage);
    const RunResult not_mounted = run("volmount", {"-u", mountpoint});
    EXPECT_EQ(not_mounted.status, 1);
    EXPECT_EQ(not_mounted.err, "volmount: <" + mountpoint + "> is not a mounted Y8_FS volume\n");
    EXPECT_EQ(run("volmount", {"-i", image, "-p", "/dev/loop0", mountpoint}).err,
              "volmount: give either a partition or an image file (-i), not both\n" + usage);
    const RunResult type = run("volmount", {"-i", image, mountpoint, "-o", "type=TOOLONG"});
    EXPECT_EQ(type.status, 1);
    EXPECT_EQ(type.err, "volmount: bad option <type=TOOLONG>: type= takes four characters, not Mbuz\n");
    const RunResult missing = run("volmount", {"-i", image, mountpoint});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, image + ": No such file or directory\ny8fs_open: Could not open (" + image +
                               ") for reading\nvolmount: error opening y8fs image <" + image + ">\n");
    EXPECT_FALSE(is_mounted(mountpoint));
}

// volmount -u returns once the daemon has let go of the volume, so that the
// next program never finds it locked; a mount in use stays, and says why.
TEST_F(Volmount, UnmountReturnsOnceTheVolumeIsFree) {
    make_volume(256, 8192);
    const std::string object = dir.path + "/obj.y8";
    ASSERT_EQ(run("objwrap", {"-f", file("orig", "x"), "-t", "DATA", "-n", "obj", "-o", object}).status, 0);
    const std::string volmount = shell_word(program_path("volmount"));
    const std::string script = "for i in $(seq 100); do " + volmount + " -i volume.img mnt -o rw || exit 1; " +
                               volmount + " -u mnt || exit 1; " + shell_word(program_path("volstore")) +
                               " -i volume.img -f obj.y8 -n o$i 2>&1 | grep -F 'is locked!' && exit 1; done; exit 0";
    const RunResult rounds = sh(script);
    EXPECT_EQ(rounds.status, 0) << rounds.out << rounds.err;
    EXPECT_EQ(rounds.out, "");
    EXPECT_FALSE(is_mounted(mountpoint));
    EXPECT_NE(run("volshow", {"-i", image}).out.find("#100: o100. Type <DATA>. 1 sectors.\n"), std::string::npos);

    ASSERT_EQ(mount().status, 0);
    const RunResult busy = sh("exec 3< mnt/o1 && " + volmount + " -u mnt");
    EXPECT_EQ(busy.status, 1);
    // Any other user's unmount is fusermount3's, with its own words.
    if (::geteuid() == 0) {
        EXPECT_EQ(busy.err, "volmount: cannot unmount <mnt>: Device or resource busy\n");
    }
    EXPECT_TRUE(is_mounted(mountpoint));
    EXPECT_EQ(sh(volmount + " -u mnt").status, 0);
    mounted = false;
    EXPECT_FALSE(is_mounted(mountpoint));
}

// The daemon killed in the middle of a cp, while the bytes go onto the
// free run at the append point, or on the road through a temporary file
// (the append point held by another new file open for writing) while the
// bytes are gathered there or while they are stored: after the unmount the
// volume checks clean and holds the old set or the new one, for a new file
// and for a replacement.
enum class Road : std::uint8_t { in_place, gathering, storing };
struct KillPoint {
    const char* name;
    bool replaces;  // the cp goes over an existing object
    Road road;
};
void PrintTo(const KillPoint& k, std::ostream* os) { *os << k.name; }

class VolmountKilled : public Volmount, public testing::WithParamInterface<KillPoint> {};

TEST_P(VolmountKilled, LeavesTheOldSetOrTheNewOne) {
    const KillPoint& k = GetParam();
    constexpr std::size_t size = 96 * 1024 * 1024;
    make_volume(16, 2 * size / 512 + 4096);
    store("keep", sample_bytes(3000, 1));
    const std::string old_content = sample_bytes(5000, 2);
    if (k.replaces) store("target", old_content);
    const std::string input = file("input", sample_bytes(size, 3));

    const RunResult daemon = sh(shell_word(program_path("volmount")) +
                                " -i volume.img mnt -o rw -f >/dev/null 2>&1 & echo $!");
    const pid_t pid = std::stoi(daemon.out);
    ASSERT_TRUE(wait_for([this] { return is_mounted(mountpoint); }));
    mounted = true;
    const pid_t held = k.road == Road::in_place
                           ? 0
                           : std::stoi(sh("sleep 1000 3>mnt/holder >/dev/null 2>&1 & echo $!").out);
    const RunResult copy = sh("cp input mnt/target >/dev/null 2>&1 & echo $!");
    const pid_t cp = std::stoi(copy.out);
    // Gathering: the daemon has written 8 MiB to its temporary file. In
    // place and storing: 8 MiB of the run have reached the image, which was
    // sparse there.
    const std::uint64_t image_blocks = allocated_blocks(image);
    EXPECT_TRUE(wait_for([&] {
        if (process_gone(pid)) return true;
        if (k.road == Road::gathering) return written_bytes(pid) >= 8 * 1024 * 1024;
        return allocated_blocks(image) >= image_blocks + 8 * 2048;
    }));
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(wait_for([cp] { return process_gone(cp); }));
    if (held != 0) ::kill(held, SIGKILL);
    unmount();

    EXPECT_EQ(problems(), 0u);
    ASSERT_EQ(mount().status, 0);
    const std::string names = sh("ls mnt").out;
    EXPECT_TRUE(names == "keep\n" || names == "keep\ntarget\n") << names;
    if (names == "keep\ntarget\n") {
        const RunResult same_new = sh("cmp -s input mnt/target");
        const RunResult same_old = sh("cmp -s " + file("old", old_content) + " mnt/target");
        EXPECT_TRUE(same_new.status == 0 || (k.replaces && same_old.status == 0));
    } else {
        EXPECT_FALSE(k.replaces) << "the replaced object is lost";
    }
}

INSTANTIATE_TEST_SUITE_P(, VolmountKilled,
                         testing::Values(KillPoint{"NewInPlace", false, Road::in_place},
                                         KillPoint{"ReplacingInPlace", true, Road::in_place},
                                         KillPoint{"NewWhileGathering", false, Road::gathering},
                                         KillPoint{"NewWhileStoring", false, Road::storing},
                                         KillPoint{"ReplacingWhileGathering", true, Road::gathering},
                                         KillPoint{"ReplacingWhileStoring", true, Road::storing}),
                         [](const auto& row) { return std::string(row.param.name); });

// Mounts of a partition's block device: a loop device, attached here.
class VolmountDevice : public Volmount {
protected:
    void SetUp() override {
        const std::string reason = loop_devices_unavailable();
        if (!reason.empty()) GTEST_SKIP() << reason;
        Volmount::SetUp();
    }
    LoopDevice loop;
};

// A partition's block device, once: read and write through the mount.
TEST_F(VolmountDevice, ReadAndWriteAPartition) {
    ASSERT_TRUE(loop.attach(dir.path + "/loop.img", 16 * 1024 * 1024)) << loop.failure;
    ASSERT_EQ(run("volprep", {loop.device, "16"}, {.input = "yes\n"}).status, 0);
    const std::string original = file("orig", sample_bytes(100000, 5));
    ASSERT_EQ(run("objwrap", {"-f", original, "-t", "DATA", "-n", "obj", "-o", dir.path + "/obj.y8"}).status, 0);
    ASSERT_EQ(run("volstore", {"-p", loop.device, "-f", dir.path + "/obj.y8"}).status, 0);

    const RunResult m = mount({"-o", "rw"}, "-p", loop.device);
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(sh("cmp orig mnt/obj && cp orig mnt/copy && cmp orig mnt/copy").status, 0);
    unmount(loop.device);
    EXPECT_EQ(problems(loop.device, y8fs_kind::device), 0u);
    EXPECT_NE(run("volshow", {loop.device}).out.find("#2: copy. Type <DATA>. 196 sectors.\n"), std::string::npos);
}

// A loop device and the image behind it are one medium: a mount of either
// keeps writers of the other out, and a reader of either shares it.
TEST_F(VolmountDevice, LoopDeviceAndItsImageShareTheLock) {
    ASSERT_TRUE(loop.attach(dir.path + "/lk.img", 4 * 1024 * 1024)) << loop.failure;
    ASSERT_EQ(run("volprep", {loop.device, "16"}, {.input = "yes\n"}).status, 0);
    ASSERT_EQ(
        run("objwrap", {"-f", file("orig", "bytes"), "-t", "DATA", "-n", "obj", "-o", dir.path + "/obj.y8"}).status, 0);
    const struct {
        std::string mounted_option, mounted, other_option, other;
    } pairs[] = {{"-i", loop.image, "-p", loop.device}, {"-p", loop.device, "-i", loop.image}};
    for (const auto& p : pairs) {
        ASSERT_EQ(mount({"-o", "rw"}, p.mounted_option, p.mounted).status, 0) << p.mounted;
        const RunResult stored = run("volstore", {p.other_option, p.other, "-f", dir.path + "/obj.y8"});
        EXPECT_EQ(stored.status, 1) << p.other;
        EXPECT_EQ(stored.err, "y8fs_open: " + p.other + " is locked!\n" + daemon_of(mountpoint) +
                                  "y8fs_open: Could not open (" + p.other +
                                  ") for reading/writing\nvolstore: error opening y8fs " +
                                  (p.other_option == "-i" ? "image" : "partition") + " <" + p.other + ">\n");
        unmount(p.mounted);
        ASSERT_TRUE(wait_unlocked(loop.image));
        ASSERT_EQ(mount({}, p.mounted_option, p.mounted).status, 0) << p.mounted;
        const std::vector<std::string> show = p.other_option == "-i" ? std::vector<std::string>{"-i", p.other}
                                                                     : std::vector<std::string>{p.other};
        EXPECT_EQ(run("volshow", show).status, 0) << p.other;
        unmount(p.mounted);
        ASSERT_TRUE(wait_unlocked(loop.image));
    }
    EXPECT_EQ(run("volstore", {"-p", loop.device, "-f", dir.path + "/obj.y8"}).status, 0);
    EXPECT_EQ(problems(loop.device, y8fs_kind::device), 0u);
}

// A mount of a loop device holds the image behind it too: no writer
// replaces that image meanwhile.
TEST_F(VolmountDevice, NoWriterReplacesTheImageBehindAMountedDevice) {
    ASSERT_TRUE(loop.attach(dir.path + "/lk.img", 4 * 1024 * 1024)) << loop.failure;
    ASSERT_EQ(run("volprep", {loop.device, "16"}, {.input = "yes\n"}).status, 0);
    const std::string x = file("x", "bytes");
    ASSERT_EQ(mount({"-o", "rw"}, "-p", loop.device).status, 0);
    const std::vector<std::uint8_t> before = read_file(loop.image);
    const RunResult r = run("objwrap", {"-f", x, "-t", "DATA", "-o", loop.image});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "objwrap: output file <" + loop.image + "> is locked by another program: not replaced\n");
    EXPECT_TRUE(read_file(loop.image) == before);
    unmount(loop.image);
}

// A sector that cannot be read in the middle of an object's run fails the
// read with EIO: the bytes before it are never passed off as the whole
// file. The image is served by a file system of the tests' own whose reads
// of that sector fail.
TEST_F(Volmount, UnreadableSectorFailsTheRead) {
    make_volume(16, 8192);
    store("o10.bin", sample_bytes(30011, 5));
    y8fs_volume* v = y8fs_open_volume(image.c_str(), y8fs_kind::image, 1);
    ASSERT_NE(v, nullptr);
    const std::uint64_t bad = std::uint64_t{f::get(y8fs_table(*v)[0], f::rec::start)} + 11;
    ASSERT_EQ(y8fs_close(v), 0);
    const std::string served = dir.path + "/served";
    ASSERT_EQ(::mkdir(served.c_str(), 0755), 0);
    const RunResult up = run("y8-faultfs", {image, std::to_string(bad * 512), "512", served});
    ASSERT_EQ(up.status, 0) << up.err;
    const RunResult m = mount({}, "-i", served + "/volume.img");
    EXPECT_EQ(m.status, 0) << m.err;
    if (m.status == 0) {
        const RunResult cat = sh("cat mnt/o10.bin > got");
        EXPECT_NE(cat.status, 0);
        EXPECT_EQ(cat.err, "cat: mnt/o10.bin: Input/output error\n");
        const RunResult cp = sh("cp mnt/o10.bin copy");
        EXPECT_NE(cp.status, 0);
        EXPECT_EQ(cp.err, "cp: error reading 'mnt/o10.bin': Input/output error\n");
        unmount(served + "/volume.img");
    }
    EXPECT_EQ(run_shell("fusermount3 -u " + shell_word(served)).status, 0);
}

// The same for a read of many pages, whose bytes go to the kernel through a
// pipe rather than through memory: the bad sector lies 400 sectors in.
TEST_F(Volmount, UnreadableSectorFailsALargeRead) {
    make_volume(16, 8192);
    store("large.bin", sample_bytes(300000, 8));
    y8fs_volume* v = y8fs_open_volume(image.c_str(), y8fs_kind::image, 1);
    ASSERT_NE(v, nullptr);
    const std::uint64_t bad = std::uint64_t{f::get(y8fs_table(*v)[0], f::rec::start)} + 400;
    ASSERT_EQ(y8fs_close(v), 0);
    const std::string served = dir.path + "/served";
    ASSERT_EQ(::mkdir(served.c_str(), 0755), 0);
    const RunResult up = run("y8-faultfs", {image, std::to_string(bad * 512), "512", served});
    ASSERT_EQ(up.status, 0) << up.err;
    const RunResult m = mount({}, "-i", served + "/volume.img");
    EXPECT_EQ(m.status, 0) << m.err;
    if (m.status == 0) {
        const RunResult cat = sh("cat mnt/large.bin > got");
        EXPECT_NE(cat.status, 0);
        EXPECT_EQ(cat.err, "cat: mnt/large.bin: Input/output error\n");
        unmount(served + "/volume.img");
    }
    EXPECT_EQ(run_shell("fusermount3 -u " + shell_word(served)).status, 0);
}

// A read-only mount lets the kernel open and close its files itself: every
// way of reading still gives the object's bytes, from one descriptor or
// several at once, at any offset, again from what the kernel kept, and a
// reader's fsync succeeds.
TEST_F(Volmount, ReadOnlyFilesReadWithoutOpensOfTheirOwn) {
    make_volume(16, 8192);
    const std::string small = sample_bytes(1500, 3);
    const std::string large = sample_bytes(300000, 4);
    store("small", small);
    store("large", large);
    file("small.orig", small);
    file("large.orig", large);
    ASSERT_EQ(mount().status, 0);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const RunResult whole = sh("cmp small.orig mnt/small && cmp large.orig mnt/large");
        EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
    }
    const RunResult part = sh(
        "dd if=mnt/large bs=1000 skip=123 count=7 status=none > part.got && "
        "dd if=large.orig bs=1000 skip=123 count=7 status=none | cmp - part.got");
    EXPECT_EQ(part.status, 0) << part.out << part.err;
    const RunResult both = sh(
        "python3 -c 'import os\n"
        "a = os.open(\"mnt/small\", os.O_RDONLY); b = os.open(\"mnt/large\", os.O_RDONLY)\n"
        "s = open(\"small.orig\", \"rb\").read(); l = open(\"large.orig\", \"rb\").read()\n"
        "assert os.pread(b, 5000, 200000) == l[200000:205000]\n"
        "assert os.pread(a, 100, 1400) == s[1400:]\n"
        "assert os.pread(b, 10, 299995) == l[299995:]\n"
        "os.fsync(a); os.fsync(b); os.close(a); os.close(b)'");
    EXPECT_EQ(both.status, 0) << both.err;
    unmount();
}

// A normal user mounts an image they own (through the setuid fusermount3),
// reads and writes it, and unmounts it.
TEST_F(Volmount, NormalUserOnTheirOwnImage) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the test files to a normal user";
    const passwd* user = ::getpwnam("nobody");
    if (user == nullptr) GTEST_SKIP() << "no user nobody";
    const std::string uid = std::to_string(user->pw_uid);
    const std::string gid = std::to_string(user->pw_gid);
    make_volume(16, 4096);
    store("obj", sample_bytes(1500, 6));
    for (const std::string& path : {dir.path, image, mountpoint}) {
        ASSERT_EQ(::chown(path.c_str(), user->pw_uid, user->pw_gid), 0);
    }
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
    const std::string original = file("orig", sample_bytes(1500, 6));
    ASSERT_EQ(::chmod(original.c_str(), 0644), 0);

    // The whole visit in one shell, so that it can run where the mount is
    // seen: mounted, listed, read, written to and unmounted by the user.
    const std::string visit = shell_word(program_path("volmount")) + " -i " + shell_word(image) +
                              " mnt -o rw && ls -ln mnt | tail -n +2 | cut -d\" \" -f1-4 && cmp orig mnt/obj && "
                              "cp orig mnt/copy && cmp orig mnt/copy; status=$?; fusermount3 -u mnt; exit $status";
    const std::string become = "setpriv --reuid=" + uid + " --regid=" + gid + " --clear-groups";
    std::string command = become + " sh -c " + shell_word(visit);
    struct stat fuse {};
    ASSERT_EQ(::stat("/dev/fuse", &fuse), 0);
    if ((fuse.st_mode & 0006) != 0006) {
        // Here /dev/fuse is root's alone, where most systems let every user
        // open it: the visit runs in a mount namespace of its own, whose
        // /dev/fuse is a node of the same device that every user may open.
        const std::string open_fuse = "mknod fuse c 10 229 && chmod 666 fuse && mount --bind fuse /dev/fuse";
        const RunResult probe = sh("unshare -m --propagation private sh -c " + shell_word(open_fuse) + " && rm fuse");
        if (probe.status != 0) {
            GTEST_SKIP() << "/dev/fuse is root's alone and no mount namespace with an open one can be made: "
                         << probe.err;
        }
        command = "unshare -m --propagation private sh -c " +
                  shell_word(open_fuse + " && exec " + become + " sh -c \"$0\"") + " " + shell_word(visit);
    }
    const RunResult r = sh(command);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "-rw-r--r-- 1 " + uid + " " + gid + "\n");
    ASSERT_TRUE(wait_unlocked(image)) << "the mount's daemon kept the volume";
    EXPECT_EQ(problems(), 0u);
    EXPECT_EQ(sh(shell_word(program_path("volget")) + " -i " + shell_word(image) + " -m copy -o - | cmp - orig").status,
              0);
}

// Every object is one run: df shows as available what one new file can
// take (the largest free run), as free every free sector; a file larger
// than the largest run is refused, and the daemon's line names it.
TEST_F(Volmount, StatfsTellsTheLargestRunAsAvailable) {
    make_volume(16, 2048);
    store("a", sample_bytes(300 * 512, 1));
    store("b", sample_bytes(100 * 512, 2));
    store("c", sample_bytes(300 * 512, 3));
    ASSERT_EQ(run("volerase", {"-q", "-y", "-i", image, "-m", "a"}).status, 0);
    ASSERT_EQ(run("volerase", {"-q", "-y", "-i", image, "-m", "c"}).status, 0);
    const std::string log = dir.path + "/daemon.err";
    const RunResult started = sh(shell_word(program_path("volmount")) + " -f -o rw -i " + shell_word(image) + " " +
                                 shell_word(mountpoint) + " </dev/null >/dev/null 2>" + shell_word(log) + " &");
    ASSERT_EQ(started.status, 0) << started.err;
    ASSERT_TRUE(wait_for([this] { return is_mounted(mountpoint); }));
    mounted = true;
    struct statvfs st {};
    ASSERT_EQ(::statvfs(mountpoint.c_str(), &st), 0);
    EXPECT_EQ(st.f_frsize, 512u);
    EXPECT_EQ(st.f_bfree, 300u + (2048 - 405));
    EXPECT_EQ(st.f_bavail, 2048u - 405);
    EXPECT_NE(sh("cp " + file("big", sample_bytes((2048 - 405 + 1) * 512, 4)) + " mnt/big").status, 0);
    unmount();
    EXPECT_NE(read_text(log).find("volmount: the largest free run holds 1643 sectors, of 1943 free: unmount and run "
                                  "volcompact to gather them into one\n"),
              std::string::npos)
        << read_text(log);
}

}  // namespace
