// The partition tools on image files (-i): the whole road as a normal user,
// what an image must be, its size, its locks, read-only images, floppy
// images, and -i together with a partition. No root and no loop device.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "floppy_image.h"
#include "loop_device.h"
#include "process.h"
#include "volume_builder.h"

using namespace y8test;
namespace f = y8fs;

namespace {

// As root the programs run as this user, to show that an image needs only
// the file's permissions; as anyone else they run as that user.
constexpr int nobody = 65534;
int user() { return ::geteuid() == 0 ? nobody : -1; }

class Image : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
    }
    // A file of `size` zero bytes that the running user owns.
    std::string image(const std::string& name, off_t size) {
        const std::string path = dir.path + "/" + name;
        const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        if (user() >= 0) {
            EXPECT_EQ(::chown(path.c_str(), static_cast<uid_t>(nobody), static_cast<gid_t>(nobody)), 0);
        }
        return path;
    }
    RunResult as_user(const std::string& program, const std::vector<std::string>& args, std::string input = "") {
        return run(program, args, {.input = std::move(input), .cwd = dir.path, .uid = user()});
    }
    off_t size_of(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_size;
    }
    TempDir dir;
};

// volprep, objwrap, volstore (from a file and a pipe), volshow, volerase,
// with their exact texts; the image keeps its size.
TEST_F(Image, RoadWithoutRoot) {
    const std::string img = image("part.img", 16 * 1024 * 1024);
    RunResult r = as_user("volprep", {"-i", img, "64"}, "yes\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\n\n\nvolprep\nAbout to initialize image *" + img +
                         "* for 64 max objects. Sect16=0. Sect32=0\n"
                         "Remember that the image must be blanked before running this program.\n"
                         "Please type \"yes\" to confirm:Done.\n");

    write_file(dir.path + "/hello.txt", std::string("Hello from the host side.\n"));
    write_file(dir.path + "/clip.bin", sample_bytes(300000, 3));
    ASSERT_EQ(as_user("objwrap", {"-f", "hello.txt", "-t", "DATA", "-o", "hello.y8"}).status, 0);
    r = as_user("volstore", {"-i", img, "-f", "hello.y8"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Saving <hello.y8> as <hello.txt>.\nUpdating mhead structure.\nDone!\n");
    const RunResult wrapped = as_user("objwrap", {"-f", "clip.bin", "-t", "DATA", "-n", "clip", "-o", "-"});
    ASSERT_EQ(wrapped.status, 0);
    r = as_user("volstore", {"-i", img, "-f", "-"}, wrapped.out);
    EXPECT_EQ(r.status, 0) << r.err;

    r = as_user("volshow", {"-i", img});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Image <" + img +
                         ">\n"
                         "Max. objects: 64. Currently used: 2 (3.1%)\n"
                         "Max. sectors: 32768. Currently used: 604 (1.8%)\n"
                         "#1: hello.txt. Type <DATA>. 1 sectors.\n"
                         "#2: clip. Type <DATA>. 586 sectors.\n");

    r = as_user("volerase", {"-i", img, "-m", "hello.txt"}, "yes\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "About to delete movie <hello.txt> from image <" + img + ">\nAre you REALLY sure? (yes/no):Done!\n");
    EXPECT_EQ(read_state(img).table.size(), 2u);
    EXPECT_EQ(get(read_state(img).table[0], f::rec::flags), f::flag_deleted);
    EXPECT_EQ(size_of(img), 16 * 1024 * 1024);
    const auto data = read_bytes(img, 18 * 512, 300000);
    EXPECT_EQ(std::string(data.begin(), data.end()), sample_bytes(300000, 3));
}

// MaxSectors is the image's length in whole sectors; a partial last sector
// is not part of the volume. The first-sector and table-size rules hold.
TEST_F(Image, VolprepTakesTheSizeInWholeSectors) {
    const std::string img = image("odd.img", 100 * 512 + 300);
    ASSERT_EQ(as_user("volprep", {"-i", img, "8"}, "yes\n").status, 0);
    EXPECT_EQ(get(read_counters(img), f::counter::MaxSectors), 100u);
    EXPECT_EQ(get(read_counters(img), f::counter::FirstAvail), 3u);
    EXPECT_EQ(size_of(img), 100 * 512 + 300);

    RunResult r = as_user("volprep", {"-i", img, "8"}, "yes\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "y8fs_init: 1st sector not zeroed! (" + img + ")\n");

    const std::string tiny = image("tiny.img", 4 * 512);
    r = as_user("volprep", {"-i", tiny, "64"}, "yes\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "y8fs_init: object table does not fit on " + tiny + " (FirstAvail 17 > MaxSectors 4)\n");
    EXPECT_EQ(read_sector(tiny, 0), Sector{});
}

// Only an existing regular file is an image; a symbolic link to one is.
TEST_F(Image, WhatAnImageMustBe) {
    const std::string img = image("v.img", 64 * 512);
    write_volume(img, SuperblockPlan{.max_objects = 4, .max_sectors = 64}, {});
    const std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    const std::string link_to_dir = dir.path + "/dirlink";
    ASSERT_EQ(::symlink(dir.path.c_str(), link_to_dir.c_str()), 0);
    const std::string link_to_img = dir.path + "/imglink";
    ASSERT_EQ(::symlink(img.c_str(), link_to_img.c_str()), 0);
    const std::string missing = dir.path + "/missing.img";

    struct Case {
        std::string path;
        std::string first_line;  // empty: the volume opens
    };
    const Case cases[] = {
        {missing, missing + ": No such file or directory\n"},
        {dir.path, "y8fs_open: Not a regular file (" + dir.path + ")\n"},
        {fifo, "y8fs_open: Not a regular file (" + fifo + ")\n"},
        {link_to_dir, "y8fs_open: Not a regular file (" + link_to_dir + ")\n"},
        {"/dev/null", "y8fs_open: Not a regular file (/dev/null)\n"},
        {link_to_img, ""},
    };
    for (const Case& c : cases) {
        const RunResult r = as_user("volshow", {"-i", c.path});
        if (c.first_line.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.first_line + "y8fs_open: Could not open (" + c.path + ") for reading\n" +
                             "volshow: error opening y8fs image <" + c.path + ">\n");
        // A writer never creates the file it was given.
        const RunResult w = as_user("volerase", {"-i", c.path, "-m", "x"});
        EXPECT_EQ(w.status, 1);
    }
    EXPECT_NE(::access(missing.c_str(), F_OK), 0);
}

// The same locks as on a device: readers share, a writer waits for nobody.
// The holder, this process, is named to its own user, not to another.
TEST_F(Image, LocksAsOnADevice) {
    const std::string named = user() < 0 ? held_by() : "";
    const std::string img = image("v.img", 64 * 512);
    write_volume(img, SuperblockPlan{.max_objects = 4, .max_sectors = 64, .first_avail = 3},
                 {{.name = "a", .start = 2}});
    const std::string locked = "y8fs_open: " + img + " is locked!\n" + named + "y8fs_open: Could not open (" + img +
                               ") for reading/writing\nvolerase: error opening y8fs image <" + img + ">\n";
    const int holder = ::open(img.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_SH), 0);
    EXPECT_EQ(as_user("volshow", {"-i", img}).status, 0);
    RunResult r = as_user("volerase", {"-i", img, "-m", "a"}, "yes\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, locked);

    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    r = as_user("volshow", {"-i", img});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "y8fs_open: " + img + " is locked!\n" + named + "y8fs_open: Could not open (" + img +
                         ") for reading\nvolshow: error opening y8fs image <" + img + ">\n");
    ::close(holder);
    EXPECT_EQ(as_user("volerase", {"-i", img, "-m", "a"}, "yes\n").status, 0);
}

// A read-only image is listed; a writer fails with the reason and changes nothing.
TEST_F(Image, ReadOnlyImage) {
    const std::string img = image("ro.img", 64 * 512);
    write_volume(img, SuperblockPlan{.max_objects = 4, .max_sectors = 64, .first_avail = 3},
                 {{.name = "a", .start = 2}});
    ASSERT_EQ(::chmod(img.c_str(), 0444), 0);
    if (user() < 0 && ::access(img.c_str(), W_OK) == 0) GTEST_SKIP() << "this user writes any file";
    const auto before = read_file(img);
    EXPECT_EQ(as_user("volshow", {"-i", img}).status, 0);
    write_file(dir.path + "/b.y8", object_file(make_record({.name = "b"}), sample_bytes(512)));
    ::chmod((dir.path + "/b.y8").c_str(), 0644);
    const RunResult r = as_user("volstore", {"-i", img, "-f", "b.y8"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, img + ": Permission denied\ny8fs_open: Could not open (" + img +
                         ") for reading/writing\nvolstore: error opening y8fs image <" + img + ">\n");
    EXPECT_EQ(read_file(img), before);
}

// A floppy made by the floppy tools is listed like any volume, and the
// partition writers leave it to flopput and flopdrop.
TEST_F(Image, FloppyImage) {
    const std::string img = dir.path + "/floppy.img";
    write_floppy(img, FloppyPlan{}, {{.name = "README.TXT", .type = "SYS.", .start = 38}});
    if (user() >= 0) {
        ASSERT_EQ(::chown(img.c_str(), static_cast<uid_t>(nobody), static_cast<gid_t>(nobody)), 0);
    }
    const auto before = read_file(img);

    RunResult r = as_user("volshow", {"-i", img});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("#1: README.TXT. Type <SYS.>. 1 sectors.\n"), std::string::npos) << r.out;

    write_file(dir.path + "/b.y8", object_file(make_record({.name = "b"}), sample_bytes(512)));
    ::chmod((dir.path + "/b.y8").c_str(), 0644);
    const std::string refused = "<" + img + "> is a floppy volume: use flopput and flopdrop to change it\n";
    r = as_user("volstore", {"-i", img, "-f", "b.y8"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "volstore: " + refused);
    r = as_user("volerase", {"-i", img, "-m", "README.TXT"}, "yes\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "volerase: " + refused);
    EXPECT_EQ(read_file(img), before);
}

// An image file given as a partition (bare, or with -p) is refused as the
// device checks refuse it, and then the program says to use -i.
TEST_F(Image, ImageGivenAsAPartitionNamesDashI) {
    const std::string img = image("v.img", 64 * 512);
    write_volume(img, SuperblockPlan{.max_objects = 4, .max_sectors = 64, .first_avail = 3},
                 {{.name = "a", .start = 2}});
    const std::string mnt = dir.path + "/mnt";
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    const std::string hint = ": <" + img + "> is a regular file, not a partition: for an image file use -i " + img +
                             "\n";
    const struct {
        std::string program;
        std::vector<std::string> args;
        int status;
    } rows[] = {
        {"volshow", {img}, 1},
        {"volshow", {"-p", img}, 1},
        {"volstore", {"-p", img, "-f", img}, 1},
        {"volerase", {"-p", img, "-m", "a", "-y"}, 1},
        {"volget", {"-p", img, "-m", "a", "-o", "-"}, 1},
        {"volcheck", {"-p", img}, 8},
        {"volmount", {"-p", img, mnt}, 1},
    };
    const std::vector<std::uint8_t> before = read_file(img);
    for (const auto& row : rows) {
        const RunResult r = run(row.program, row.args);
        EXPECT_EQ(r.status, row.status) << row.program;
        EXPECT_EQ(r.out, "") << row.program;
        EXPECT_TRUE(r.err.starts_with("y8fs_open: Not a block device (" + img + ")\n")) << r.err;
        EXPECT_TRUE(r.err.ends_with(row.program + hint)) << r.err;
    }
    EXPECT_TRUE(read_file(img) == before);
}

// An image and a partition on one command line is a usage error, before
// anything is opened.
TEST_F(Image, ImageAndPartitionTogether) {
    const std::string img = image("v.img", 64 * 512);
    const std::string both = ": give either a partition or an image file (-i), not both\n";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string usage;
    };
    const std::string volshow =
        "Usage: volshow [--json] [-p] <y8fs partition>\n       volshow [--json] -i <image file> [--partition <n> | "
        "--offset <bytes>[,<length>]]\n";
    const std::string volprep =
        "Usage: volprep [-y] [-q] [-p] <partition> <max-objects> [<16-sects> <32-sects>]\n"
        "       volprep [-y] [-q] -i <image file> [--partition <n> | --offset <bytes>[,<length>]] <max-objects>\n"
        "               [<16-sects> <32-sects>]\n";
    const Case cases[] = {
        {"volstore",
         {"-i", img, "-p", "/dev/loop0", "-f", "x"},
         "Usage: volstore -p <y8fs partition> -f <input-file> [-n <new name>] [-q]\n"
         "       volstore -i <image file> [--partition <n> | --offset <bytes>[,<length>]] -f <input-file> [-n <new "
         "name>] [-q]\n"},
        {"volerase",
         {"-p", "/dev/loop0", "-i", img, "-m", "x"},
         "Usage: volerase -p <y8fs partition> -m <movie name> [-y] [-q]\n"
         "       volerase -i <image file> [--partition <n> | --offset <bytes>[,<length>]] -m <movie name> [-y] [-q]\n"},
        {"volshow", {"-i", img, "/dev/loop0"}, volshow},
        {"volshow", {"/dev/loop0", "-i", img}, volshow},
        {"volshow", {"-p", "/dev/loop0", "-i", img}, volshow},
        {"volshow", {"-i", img, "-p", "/dev/loop0"}, volshow},
        {"volprep", {"-i", img, "8", "0", "0", "/dev/loop0"}, volprep},
        {"volprep", {"-y", "-p", "/dev/loop0", "8", "-i", img}, volprep},
    };
    for (const Case& c : cases) {
        const RunResult r = run(c.program, c.args, {.input = "yes\n"});
        EXPECT_EQ(r.status, 1) << c.program;
        EXPECT_EQ(r.err, c.program + both + c.usage) << c.program;
    }
    EXPECT_EQ(read_sector(img, 0), Sector{});
}

}  // namespace
