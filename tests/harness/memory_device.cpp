#include "memory_device.h"

#include <sys/mman.h>
#include <unistd.h>

namespace y8test {

MemoryDevice::MemoryDevice(std::uint64_t size) : fd(::memfd_create("y8test-medium", MFD_CLOEXEC)) {
    if (fd < 0) return;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        fd = -1;
        return;
    }
    path = "/proc/self/fd/" + std::to_string(fd);
}

MemoryDevice::~MemoryDevice() {
    if (fd >= 0) ::close(fd);
}

void MemoryDeviceTest::SetUp() {
    medium = std::make_unique<MemoryDevice>(image_size());
    ASSERT_FALSE(medium->path.empty()) << "cannot make a memory file";
    device = medium->path;
}

}  // namespace y8test
