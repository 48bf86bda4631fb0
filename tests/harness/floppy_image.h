// Floppy images built byte by byte from the fields a test names: a 1.44 MB
// Y8_FS floppy as the boot floppy builder leaves it (sector 0 with the
// superblock and the boot mark), with table entries written into their slots.
#pragma once

#include "files.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "volume_builder.h"
#include "y8fs_format.h"

namespace y8test {

inline constexpr std::uint32_t floppy_sectors = y8fs::floppy_sectors;

struct FloppyPlan {
    std::uint32_t max_objects = 128;
    std::optional<std::uint32_t> cur_objects;  // default: the number of entries
    std::uint32_t max_sectors = floppy_sectors;
    std::optional<std::uint32_t> first_avail;  // default: after the table area, or after the last entry's data
    std::uint8_t sys16 = 1;
    std::uint8_t sys32 = 1;
    std::optional<std::uint32_t> first_data_sector;  // default: sys16 + sys32 + 2
    std::array<std::uint8_t, 8> signature = y8fs::signature;
    std::array<std::uint8_t, 8> version = y8fs::version;
    std::uint32_t image_sectors = floppy_sectors;  // the size of the image file
    std::uint8_t fill = 0;                         // every byte that nothing else sets
    bool boot_mark = true;                         // false: a partition's volume, without 0x55 0xAA
};

// EntryPlan (volume_builder.h) names an entry; slots are written from 0 on,
// each as its 108 record bytes, so bytes 108-127 keep the fill.
std::vector<std::uint8_t> make_floppy(const FloppyPlan& layout, const std::vector<EntryPlan>& entries);
void write_floppy(const std::string& path, const FloppyPlan& layout, const std::vector<EntryPlan>& entries);

[[nodiscard]] std::uint32_t first_data_sector_of(const FloppyPlan& layout);

// Whole files: an image or a test's input file, written and read back
// independently of the programs.
// The counter block of a sector 0.
[[nodiscard]] inline std::span<const std::uint8_t> counters_of(std::span<const std::uint8_t> sector0) {
    return sector0.subspan(y8fs::counters_offset, y8fs::counters_size);
}
// Slot `index` of the table of `image`.
[[nodiscard]] std::span<const std::uint8_t> slot_of(std::span<const std::uint8_t> image, std::uint32_t index);

}  // namespace y8test
