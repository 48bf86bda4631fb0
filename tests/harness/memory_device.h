// A medium held in memory for the library's tests: an anonymous memory file
// of a fixed size, which the library opens as it opens an image file, by the
// path /proc/self/fd/<n>. No root, no loop device, nothing left on disk.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace y8test {

struct MemoryDevice {
    int fd = -1;       // held for the device's life; the library opens its own descriptors by `path`
    std::string path;  // "/proc/self/fd/<fd>", or "" when no memory file could be made

    explicit MemoryDevice(std::uint64_t size);
    ~MemoryDevice();
    MemoryDevice(const MemoryDevice&) = delete;
    MemoryDevice& operator=(const MemoryDevice&) = delete;
};

// A test with one memory device of image_size() bytes, zero-filled.
class MemoryDeviceTest : public ::testing::Test {
protected:
    virtual std::uint64_t image_size() const { return 1024 * 1024; }
    void SetUp() override;

    std::unique_ptr<MemoryDevice> medium;
    std::string device;  // the path the library opens it by
};

}  // namespace y8test
