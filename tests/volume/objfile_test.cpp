// y8fs_check_file on ordinary files: what passes, each refusal with its line,
// and that a refused file is never left open.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "loop_device.h"
#include "volume_builder.h"
#include "y8fs.h"

using namespace y8test;

namespace {

int open_descriptors() {
    int count = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (::readdir(d) != nullptr) ++count;
    ::closedir(d);
    return count;
}

class CheckFile : public testing::Test {
protected:
    std::string put(const std::string& bytes) {
        const std::string path = dir.path + "/object.y8";
        write_file(path, bytes);
        return path;
    }
    TempDir dir;
};

// The header alone passes whatever its sector count says: the data part is
// not looked at.
TEST_F(CheckFile, HeaderOnlyFilePassesAndGivesNameTimeAndRecord) {
    const mhead header = make_record({.name = "clip", .type = "Mbuz", .sectors = 9, .created = -5, .frames = 3});
    const std::string path = put(object_file(header, ""));

    std::int32_t created = 0;
    const char* name = y8fs_check_file(path.c_str(), &created, nullptr, nullptr);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "clip");
    EXPECT_EQ(created, -5);

    mhead record{};
    int fd = -1;
    name = y8fs_check_file(path.c_str(), &created, &record, &fd);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(record, header);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 144);
    ::close(fd);

    // The longest name, 63 characters, ends with the field's last byte.
    const mhead longest = make_record({.name = std::string(63, 'n')});
    std::string file = object_file(longest, "");
    file.replace(16 + 85, 10, "0123456789");  // reserved bytes after the field are not the name's
    const char* long_result = y8fs_check_file(put(file).c_str(), &created, nullptr, nullptr);
    ASSERT_NE(long_result, nullptr);
    EXPECT_EQ(std::string(long_result), std::string(63, 'n'));
}

struct Refusal {
    const char* name;
    std::string bytes;
    const char* message;  // %s is the path
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class CheckFileRefusal : public CheckFile, public testing::WithParamInterface<Refusal> {};

TEST_P(CheckFileRefusal, PrintsItsLineAndClosesTheFile) {
    const std::string path = put(GetParam().bytes);
    const int before = open_descriptors();
    std::int32_t created = 0;
    mhead record{};
    int fd = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_check_file(path.c_str(), &created, &record, &fd), nullptr);
    char expected[512];
    std::snprintf(expected, sizeof expected, GetParam().message, path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    EXPECT_EQ(open_descriptors(), before);
}

const mhead good = make_record({.name = "clip"});
const std::string valid = object_file(good, std::string(512, 'd'));

// The header's bytes from 21 on, over `length` bytes, all non-zero.
std::string unterminated_name(std::size_t length) {
    std::string file = object_file(good, "");
    file.replace(16 + 21, length, std::string(length, 'x'));
    return file;
}

INSTANTIATE_TEST_SUITE_P(
    , CheckFileRefusal,
    testing::Values(
        Refusal{"Empty", "", "y8fs_check_file: file <%s> has wrong signature!\n"},
        Refusal{"ShortSignature", valid.substr(0, 7), "y8fs_check_file: file <%s> has wrong signature!\n"},
        Refusal{"OtherSignature", object_file(good, "", y8fs::version, {'+', 'Y', '8', '_', 'F', 'S', '-', 0}),
                "y8fs_check_file: file <%s> has wrong signature!\n"},
        Refusal{"OtherVersion", object_file(good, "", {'0', '0', '1', '.', '0', '0', '2', 0}),
                "y8fs_check_file: file <%s> has wrong version! (001.002)\n"},
        Refusal{"VersionWithoutZero", object_file(good, "", {'0', '0', '1', '.', '0', '0', '1', '9'}),
                "y8fs_check_file: file <%s> has wrong version! (001.001)\n"},
        Refusal{"ShortVersion", valid.substr(0, 12), "y8fs_check_file: file <%s> has wrong version! (001.)\n"},
        Refusal{"ShortHeader", valid.substr(0, 143), "y8fs_check_file: could not read mhead structure!\n"},
        // The name must end within its 64-byte field, though the header has a zero later.
        Refusal{"NameFillsItsField", unterminated_name(64), "y8fs_check_file: file <%s> has no valid name!\n"},
        Refusal{"NameWithoutEnd", unterminated_name(107), "y8fs_check_file: file <%s> has no valid name!\n"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(CheckFile, MissingFileIsASystemErrorReport) {
    const std::string path = dir.path + "/none.y8";
    std::int32_t created = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(y8fs_check_file(path.c_str(), &created, nullptr, nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), path + ": No such file or directory\n");
}

}  // namespace
