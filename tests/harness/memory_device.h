// A medium held in memory for the library's tests: the library's memory
// kind (y8fs_memory), of a fixed size, opened through y8fs_open's options.
// No root, no loop device, nothing left on disk; every transfer of the
// library to it can be made to fail or tear, and is recorded
// (memory_medium.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "crash_states.h"
#include "volume_builder.h"
#include "y8fs.h"

namespace y8test {

struct MemoryDevice {
    y8fs_memory memory;
    std::string path = "memory";  // the name the library's messages give it

    explicit MemoryDevice(std::uint64_t size) { memory.bytes.assign(static_cast<std::size_t>(size), 0); }
    MemoryDevice(const MemoryDevice&) = delete;
    MemoryDevice& operator=(const MemoryDevice&) = delete;
};

// The options of y8fs_open (and y8fs_init_volume) that open `device`.
[[nodiscard]] y8fs_open_options memory_options(MemoryDevice& device, std::uint8_t readonly,
                                               y8fs_table_read table = y8fs_table_read::whole,
                                               y8fs_trust trust = y8fs_trust::checked);

// The medium's bytes as they are now.
[[nodiscard]] std::vector<std::uint8_t> memory_device_bytes(const MemoryDevice& device);

// Puts `bytes` on the medium from byte 0 and zeros after them, past the
// library: nothing is counted or logged.
void memory_device_load(MemoryDevice& device, std::span<const std::uint8_t> bytes);

// The harness's volume writers and readers (volume_builder.h) on a memory
// device, past the library.
void write_volume(MemoryDevice& device, const SuperblockPlan& sb, const std::vector<EntryPlan>& entries);
void write_bytes(MemoryDevice& device, std::uint64_t offset, const std::vector<std::uint8_t>& bytes);
[[nodiscard]] y8fs_counters read_counters(const MemoryDevice& device);

// A test with one memory device of image_size() bytes, zero-filled.
class MemoryDeviceTest : public ::testing::Test {
protected:
    virtual std::uint64_t image_size() const { return 1024 * 1024; }
    void SetUp() override;

    std::unique_ptr<MemoryDevice> medium;
    std::string device;  // its name in the library's messages
};

}  // namespace y8test
