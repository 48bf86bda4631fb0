#include "loop_device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "process.h"

namespace y8test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "y8test-XXXXXX").string();
    // mkdtemp replaces the X's in place; path stays empty on failure, which the destructor and the
    // fixtures test for.
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
}

TempDir::~TempDir() {
    if (path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

FixedNodeLock::FixedNodeLock() : fd(::open("/tmp/y8test-fixed-nodes.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd >= 0) ::flock(fd, LOCK_EX);
}

FixedNodeLock::~FixedNodeLock() {
    // Closing drops the flock; O_CLOEXEC keeps programs the test starts from inheriting the
    // descriptor and holding the lock longer.
    if (fd >= 0) ::close(fd);
}

ScopedNode::ScopedNode(std::string node_path, mode_t mode, dev_t device) : path(std::move(node_path)) {
    // mknod refuses an existing name, so made stays false and the destructor leaves that file
    // alone.
    if (::mknod(path.c_str(), S_IFBLK | mode, device) != 0) return;
    made = true;
    // mknod's mode is cut by the umask.
    if (::chmod(path.c_str(), mode) != 0) {
        ::unlink(path.c_str());
        made = false;
    }
}

ScopedNode::~ScopedNode() {
    if (made) ::unlink(path.c_str());
}

std::string loop_devices_unavailable() {
    if (::geteuid() != 0) return "needs root to attach loop devices with losetup";
    if (::access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control on this machine";
    return tools_missing({"losetup", "blockdev"});
}

bool LoopDevice::attach(const std::string& image_path, std::uint64_t size, bool read_only) {
    image = image_path;
    const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        if (fd >= 0) ::close(fd);
        failure = "cannot create image " + image;
        return false;
    }
    ::close(fd);
    const RunResult r = run_shell("'" + find_tool("losetup") + "' --find --show " +
                                  std::string(read_only ? "-r " : "") + "'" + image + "'");
    if (r.status != 0 || r.out.empty()) {
        failure = "losetup failed: " + r.err;
        return false;
    }
    device = r.out.substr(0, r.out.find('\n'));
    return true;
}

bool LoopDevice::set_read_only(bool read_only) {
    if (read_only) made_read_only = true;
    const std::string flag = read_only ? "--setro" : "--setrw";
    return run_shell("'" + find_tool("blockdev") + "' " + flag + " '" + device + "'").status == 0;
}

void LoopDevice::detach() {
    if (device.empty()) return;
    // Whoever attaches this loop device next must get it writable.
    if (made_read_only) run_shell("'" + find_tool("blockdev") + "' --setrw '" + device + "'");
    made_read_only = false;
    run_shell("'" + find_tool("losetup") + "' -d '" + device + "'");
    device.clear();
}

void LoopDeviceTest::SetUp() {
    const std::string reason = loop_devices_unavailable();
    if (!reason.empty()) GTEST_SKIP() << reason;
    ASSERT_FALSE(dir.path.empty()) << "cannot create a temporary directory";
    // The fixture declares loop after dir, so the device is detached before its image is removed.
    if (!loop.attach(dir.path + "/volume.img", image_size())) GTEST_SKIP() << loop.failure;
    device = loop.device;
}

void ImageFileTest::SetUp() {
    ASSERT_FALSE(dir.path.empty()) << "cannot create a temporary directory";
    image = dir.path + "/volume.img";
    const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << "cannot create " << image;
    // The result is kept so that the descriptor is closed before a failed assertion returns.
    const bool sized = ::ftruncate(fd, static_cast<off_t>(image_size())) == 0;
    ::close(fd);
    ASSERT_TRUE(sized) << "cannot size " << image;
}

}  // namespace y8test
