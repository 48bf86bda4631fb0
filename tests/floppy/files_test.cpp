// The DOS file helpers and services on host files.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "dos_services.h"
#include "floppy.h"
#include "floppy_image.h"
#include "loop_device.h"

using y8test::TempDir;

namespace {

// Sets the mode only after the content is written, so a mode such as 0444 cannot stop the writing
// and the umask cannot narrow it. Returning the path lets a test make a file inside the call that
// uses it.
std::string MakeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    y8test::write_file(path, content);
    ::chmod(path.c_str(), mode);
    return path;
}

class DosFiles : public ::testing::Test {
protected:
    // The framework builds a new fixture for each test, so names such as "plain" and "out" recur
    // without meeting a file of another test.
    TempDir dir;
};

TEST_F(DosFiles, FileExistsOnlyForFiles) {
    const std::string read_only = MakeFile(dir.path + "/ro.bin", "x", 0444);
    const std::string plain = MakeFile(dir.path + "/plain", "");
    EXPECT_TRUE(FileExists(read_only));
    EXPECT_TRUE(FileExists(plain));
    EXPECT_FALSE(FileExists(dir.path));
    EXPECT_FALSE(FileExists(dir.path + "/missing"));
    // A path through a regular file fails with ENOTDIR, not ENOENT; the answer must still be
    // false.
    EXPECT_FALSE(FileExists(plain + "/below-a-file"));
    EXPECT_FALSE(FileExists(""));
}

// Measuring opens for reading only: a read-only file is measured, not refused.
TEST_F(DosFiles, GetFileSizeOfEmptyReadOnlyAndPlainFiles) {
    EXPECT_EQ(GetFileSize(MakeFile(dir.path + "/empty", "")), 0);
    EXPECT_EQ(GetFileSize(MakeFile(dir.path + "/ro", std::string(1000, 'r'), 0444)), 1000);
}

TEST_F(DosFiles, GetFileSizeEndsWithTheDosErrorCode) {
    const std::string plain = MakeFile(dir.path + "/plain", "abc");
    // GetFileSize ends the program on failure, so each call runs in a child process. The anchors ^
    // and $ make the message the whole of its error stream.
    EXPECT_EXIT((void)GetFileSize(dir.path + "/missing"), ::testing::ExitedWithCode(2),
                "^DOS error 2: file not found\n$");
    EXPECT_EXIT((void)GetFileSize(plain + "/x"), ::testing::ExitedWithCode(3), "^DOS error 3: path not found\n$");
    EXPECT_EXIT((void)GetFileSize(dir.path), ::testing::ExitedWithCode(5), "^DOS error 5: access denied\n$");
}

// Reads past the end give 0x1A; a create replaces; a write after a
// position beyond the end extends the file.
TEST_F(DosFiles, ReadPastTheEndCreateAndSeek) {
    DosFile in;
    ASSERT_EQ(DosOpen(MakeFile(dir.path + "/ab", "AB"), DosAccess::Read, in), dos_ok);
    std::uint8_t bytes[4] = {};
    // Four reads of a two-byte file: the last two also return dos_ok, so the status alone does not
    // show the end.
    for (std::uint8_t& b : bytes) ASSERT_EQ(DosReadByte(in, b), dos_ok);
    EXPECT_EQ(std::string(bytes, bytes + 4), "AB\x1A\x1A");
    EXPECT_EQ(DosClose(in), dos_ok);
    EXPECT_EQ(DosClose(in), dos_invalid_handle);

    // Long reads, after and without bytes read ahead, match byte reads.
    std::string numbers(10000, ' ');
    // The pattern repeats every 251 bytes, a prime, so a block read from a wrong power-of-two
    // offset would not match by chance.
    for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<char>(i * 7 % 251);
    DosFile big;
    ASSERT_EQ(DosOpen(MakeFile(dir.path + "/big", numbers), DosAccess::Read, big), dos_ok);
    std::string got(10002, '\0');
    auto* into = reinterpret_cast<std::uint8_t*>(got.data());
    // The single byte comes first so that the long read starts in the middle of whatever was read
    // ahead. The pieces then join up: 1 + 9000 = 9001, and 1001 more reach 10002, two past the
    // end.
    ASSERT_EQ(DosReadByte(big, into[0]), dos_ok);
    ASSERT_EQ(DosRead(big, {into + 1, 9000}), dos_ok);
    ASSERT_EQ(DosRead(big, {into + 9001, 1001}), dos_ok);
    EXPECT_EQ(got, numbers + "\x1A\x1A");
    // Moving back from the end must also drop the end state and any bytes read ahead: 5000 bytes
    // remain, so the last 1000 of the 6000 are filler.
    ASSERT_EQ(DosSeek(big, 5000), dos_ok);
    std::string tail(6000, '\0');
    ASSERT_EQ(DosRead(big, {reinterpret_cast<std::uint8_t*>(tail.data()), tail.size()}), dos_ok);
    EXPECT_EQ(tail, numbers.substr(5000) + std::string(1000, '\x1A'));
    EXPECT_EQ(DosClose(big), dos_ok);

    const std::string out_path = MakeFile(dir.path + "/out", "old content");
    DosFile out;
    ASSERT_EQ(DosCreate(out_path, out), dos_ok);
    // The file is empty after the create, so writing at 4 leaves bytes 0 to 3 as zeros, and the
    // later write fills only byte 0. Had the old text survived, "ld " would stand in bytes 1 to 3.
    ASSERT_EQ(DosSeek(out, 4), dos_ok);
    ASSERT_EQ(DosWriteByte(out, 'z'), dos_ok);
    ASSERT_EQ(DosSeek(out, 0), dos_ok);
    ASSERT_EQ(DosWriteByte(out, 'a'), dos_ok);
    EXPECT_EQ(DosClose(out), dos_ok);
    std::ifstream back(out_path, std::ios::binary);
    // The length 5 is given because the literal holds zeros and would otherwise end after the "a".
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), std::string("a\0\0\0z", 5));
}

// A file saved beside its name: nothing of it under the name until it is
// committed, then all of it, with the permissions of the file it replaced;
// a symbolic link of the name replaced, not followed; a record dropped
// uncommitted leaves no file behind; what DOS could not create over refused.
TEST_F(DosFiles, SavedBesideAndRenamedIntoPlace) {
    const std::string out = MakeFile(dir.path + "/out", "old content", 0640);
    {
        DosFile file;
        ASSERT_EQ(DosCreateBeside(out, file), dos_ok);
        ASSERT_EQ(DosWrite(file, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("new"), 3)),
                  dos_ok);
        EXPECT_EQ(y8test::read_text(out), "old content");
        // Unnamed until committed: a kill leaves nothing.
        EXPECT_EQ(y8test::entries_of(dir.path), std::vector<std::string>{"out"});
        ASSERT_EQ(DosCommit(file), dos_ok);
        EXPECT_EQ(DosCommit(file), dos_invalid_handle);
    }
    EXPECT_EQ(y8test::read_text(out), "new");
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(y8test::entries_of(dir.path), std::vector<std::string>{"out"});

    {
        DosFile dropped;
        ASSERT_EQ(DosCreateBeside(out, dropped), dos_ok);
        ASSERT_EQ(DosWriteByte(dropped, 'x'), dos_ok);
    }
    EXPECT_EQ(y8test::read_text(out), "new");
    EXPECT_EQ(y8test::entries_of(dir.path), std::vector<std::string>{"out"});

    const std::string target = MakeFile(dir.path + "/target", "kept");
    const std::string link = dir.path + "/link";
    ASSERT_EQ(::symlink("target", link.c_str()), 0);
    DosFile through;
    ASSERT_EQ(DosCreateBeside(link, through), dos_ok);
    ASSERT_EQ(DosWriteByte(through, 'L'), dos_ok);
    ASSERT_EQ(DosCommit(through), dos_ok);
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(y8test::read_text(link), "L");
    EXPECT_EQ(y8test::read_text(target), "kept");

    ASSERT_EQ(::mkdir((dir.path + "/folder").c_str(), 0755), 0);
    const struct {
        std::string name;
        DosError error;
    } refused[] = {{dir.path + "/folder", dos_access_denied},
                   {dir.path + "/", dos_access_denied},
                   {"/dev/null", dos_access_denied},
                   {dir.path + "/none/out", dos_file_not_found}};
    for (const auto& row : refused) {
        DosFile file;
        EXPECT_EQ(DosCreateBeside(row.name, file), row.error) << row.name;
    }
}

}  // namespace
