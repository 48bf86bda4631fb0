// A medium held in memory for the library's tests: an anonymous memory file
// of a fixed size, which the library opens as it opens an image file, by the
// path /proc/self/fd/<n>. No root, no loop device, nothing left on disk.
//
// In a test program that links the memory medium (memory_medium.h) in place
// of the real one, every transfer of the library to a memory device can be
// made to fail or tear, and is recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "crash_states.h"

namespace y8test {

// The faults to come, counted in transfers of each kind from the last
// reset: 0 for none.
struct MemoryFaults {
    std::size_t fail_read = 0;    // this read fails (EIO), nothing read
    std::size_t fail_write = 0;   // this write fails (EIO), nothing written
    std::size_t tear_write = 0;   // this write reaches the medium in part only, then fails (EIO)
    std::uint64_t torn_sectors = 0;  // how many of its first sectors reach it
    std::size_t fail_sync = 0;    // this sync fails (EIO)
    std::size_t reads = 0;        // the transfers so far
    std::size_t writes = 0;
    std::size_t syncs = 0;
};

struct MemoryDevice {
    int fd = -1;       // held for the device's life; the library opens its own descriptors by `path`
    std::string path;  // "/proc/self/fd/<fd>", or "" when no memory file could be made
    std::uint64_t device = 0;  // the memory file's st_dev and st_ino, shared by every descriptor of it
    std::uint64_t inode = 0;
    MemoryFaults faults;
    WriteLog log;  // what reached the medium since the last reset; the last epoch still open

    explicit MemoryDevice(std::uint64_t size);
    ~MemoryDevice();
    MemoryDevice(const MemoryDevice&) = delete;
    MemoryDevice& operator=(const MemoryDevice&) = delete;
};

// The memory device that the descriptor `fd` is open on, or nullptr.
[[nodiscard]] MemoryDevice* memory_device_of(int fd);

// The medium's bytes as they are now.
[[nodiscard]] std::vector<std::uint8_t> memory_device_bytes(const MemoryDevice& device);

// Puts `bytes` on the medium from byte 0 and zeros after them, past the
// library: nothing is counted or logged.
void memory_device_load(MemoryDevice& device, std::span<const std::uint8_t> bytes);

// A test with one memory device of image_size() bytes, zero-filled.
class MemoryDeviceTest : public ::testing::Test {
protected:
    virtual std::uint64_t image_size() const { return 1024 * 1024; }
    void SetUp() override;

    std::unique_ptr<MemoryDevice> medium;
    std::string device;  // the path the library opens it by
};

}  // namespace y8test
