/*
 * Keeps a test medium in an anonymous memory file and finds it again from any descriptor open on
 * it. The constructor registers the device in a list, which memory_device_of searches by file
 * identity, and the destructor takes it out. Loading and dumping go straight to the file, past the
 * fault counters and the log.
 */
#include "memory_device.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace y8test {

namespace {

// The devices alive, for memory_device_of.
std::vector<MemoryDevice*> devices;

}  // namespace

MemoryDevice::MemoryDevice(std::uint64_t size) : fd(::memfd_create("y8test-medium", MFD_CLOEXEC)) {
    // Writes are logged into the last epoch, so one must exist from the start.
    log.epochs.emplace_back();
    if (fd < 0) return;
    struct stat st {};
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0 || ::fstat(fd, &st) != 0) {
        ::close(fd);
        fd = -1;
        return;
    }
    device = static_cast<std::uint64_t>(st.st_dev);
    inode = static_cast<std::uint64_t>(st.st_ino);
    path = "/proc/self/fd/" + std::to_string(fd);
    // Reached only when the file is sized and identified; a failed device keeps an empty path and
    // is not registered.
    devices.push_back(this);
}

MemoryDevice::~MemoryDevice() {
    devices.erase(std::remove(devices.begin(), devices.end(), this), devices.end());
    if (fd >= 0) ::close(fd);
}

MemoryDevice* memory_device_of(int fd) {
    struct stat st {};
    if (devices.empty() || ::fstat(fd, &st) != 0) return nullptr;
    for (MemoryDevice* d : devices) {
        // Descriptor numbers differ for each open of the path, but device and inode stay the same.
        if (d->device == static_cast<std::uint64_t>(st.st_dev) && d->inode == static_cast<std::uint64_t>(st.st_ino)) {
            return d;
        }
    }
    return nullptr;
}

std::vector<std::uint8_t> memory_device_bytes(const MemoryDevice& device) {
    struct stat st {};
    if (::fstat(device.fd, &st) != 0) return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(device.fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // After a read error or early end, only the bytes actually read are returned.
    bytes.resize(done);
    return bytes;
}

void memory_device_load(MemoryDevice& device, std::span<const std::uint8_t> bytes) {
    struct stat st {};
    ASSERT_EQ(::fstat(device.fd, &st), 0);
    // Loading 512 bytes on a 1 MiB device writes all 1048576, clearing earlier contents.
    std::vector<std::uint8_t> whole(static_cast<std::size_t>(st.st_size), 0);
    ASSERT_LE(bytes.size(), whole.size()) << "more bytes than the memory device holds";
    std::copy(bytes.begin(), bytes.end(), whole.begin());
    ASSERT_EQ(::pwrite(device.fd, whole.data(), whole.size(), 0), static_cast<ssize_t>(whole.size()));
}

void MemoryDeviceTest::SetUp() {
    // image_size() is virtual; called here rather than in a constructor, it reaches a derived
    // test's override.
    medium = std::make_unique<MemoryDevice>(image_size());
    ASSERT_FALSE(medium->path.empty()) << "cannot make a memory file";
    device = medium->path;
}

}  // namespace y8test
