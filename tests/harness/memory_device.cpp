#include "memory_device.h"

#include <algorithm>
#include <vector>

namespace y8test {

namespace {

Sector memory_sector(const MemoryDevice& device, std::uint64_t sector) {
    Sector s{};
    const std::uint64_t at = sector * y8fs::sector_size;
    if (at + s.size() <= device.memory.bytes.size()) {
        std::copy_n(device.memory.bytes.begin() + static_cast<std::ptrdiff_t>(at), s.size(), s.begin());
    }
    return s;
}

}  // namespace

y8fs_open_options memory_options(MemoryDevice& device, std::uint8_t readonly, y8fs_table_read table, y8fs_trust trust) {
    y8fs_open_options options = y8fs_options(y8fs_kind::image, readonly, table, trust);
    options.memory = &device.memory;
    return options;
}

std::vector<std::uint8_t> memory_device_bytes(const MemoryDevice& device) { return device.memory.bytes; }

void memory_device_load(MemoryDevice& device, std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t>& whole = device.memory.bytes;
    ASSERT_LE(bytes.size(), whole.size()) << "more bytes than the memory device holds";
    std::fill(std::copy(bytes.begin(), bytes.end(), whole.begin()), whole.end(), std::uint8_t{0});
}

void write_bytes(MemoryDevice& device, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t>& whole = device.memory.bytes;
    ASSERT_LE(offset + bytes.size(), whole.size()) << "beyond the memory device's end";
    std::copy(bytes.begin(), bytes.end(), whole.begin() + static_cast<std::ptrdiff_t>(offset));
}

void write_volume(MemoryDevice& device, const SuperblockPlan& sb, const std::vector<EntryPlan>& entries) {
    // The writer of image files, on a scratch copy of the bytes in memory.
    std::vector<std::uint8_t> bytes = make_volume_bytes(sb, entries, device.memory.bytes);
    device.memory.bytes = std::move(bytes);
}

y8fs_counters read_counters(const MemoryDevice& device) {
    const Sector s = memory_sector(device, 0);
    y8fs_counters c{};
    std::copy_n(s.begin() + y8fs::counters_offset, y8fs::counters_size, c.begin());
    return c;
}

void MemoryDeviceTest::SetUp() {
    medium = std::make_unique<MemoryDevice>(image_size());
    device = medium->path;
}

}  // namespace y8test
