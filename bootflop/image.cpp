#include "image.h"

#include <algorithm>

namespace bootflop {

namespace c = y8fs::counter;

namespace {

std::span<std::uint8_t> counter_block(std::span<std::uint8_t> sector0) {
    return sector0.subspan(y8fs::counters_offset, y8fs::counters_size);
}

// The largest system image that a given number of sectors holds: a full
// sector would take one more.
constexpr std::uint32_t bytes_for(std::uint32_t sectors) {
    return sectors * static_cast<std::uint32_t>(sector_size) - 1;
}

}  // namespace

Fit fit_system_images(std::uint32_t size16, std::uint32_t size32) {
    // Sector 0 and at least one System32 sector are always there. The buffer
    // bound is below 255, so a count that fits it fits its 8-bit field too.
    constexpr std::uint32_t room = buffer_sectors - 1;
    const std::uint32_t sectors16 = system_sectors(size16);
    if (sectors16 > room - 1) return {.file = Oversize::system16, .most_bytes = bytes_for(room - 1)};
    const std::uint32_t sectors32 = system_sectors(size32);
    if (sectors32 > room - sectors16) {
        return {.file = Oversize::system32, .most_bytes = bytes_for(room - sectors16)};
    }
    return {.areas = {.Sys16Sectr = static_cast<std::uint8_t>(sectors16),
                      .Sys32Sectr = static_cast<std::uint8_t>(sectors32)}};
}

void write_counters(std::span<std::uint8_t> sector0, SystemAreas areas) {
    const auto block = counter_block(sector0);
    y8fs::put(block, c::Sys16Sectr, areas.Sys16Sectr);
    y8fs::put(block, c::Sys32Sectr, areas.Sys32Sectr);
    y8fs::put(block, c::FirstDataSector, first_data_sector(areas));
    y8fs::put(block, c::MaxObjects, table_slots);
    y8fs::put(block, c::CurObjects, std::uint32_t{0});
    y8fs::put(block, c::FirstAvail, first_avail(areas));
}

void write_medium_size(std::span<std::uint8_t> sector0, std::uint32_t max_sectors) {
    y8fs::put(counter_block(sector0), c::MaxSectors, max_sectors);
    y8fs::put_boot_mark(sector0);
}

// The writes follow the fixed geometry of a 1.44 MB floppy; the geometry the
// drive reports only sizes the medium.
void advance_half_track(WritePosition& position) {
    for (std::size_t i = 0; i < half_track_sectors; ++i) {
        position.offset += static_cast<std::uint32_t>(sector_size);
        ++position.sector;
        if (position.sector > y8fs::floppy_sectors_per_track) {
            position.sector = 1;
            ++position.head;
        }
        if (position.head > y8fs::floppy_heads - 1) {
            position.head = 0;
            ++position.cylinder;
        }
        ++position.counter;
    }
}

std::array<std::uint8_t, half_track_size> half_track(std::span<const std::uint8_t> buffer, std::uint32_t offset) {
    std::array<std::uint8_t, half_track_size> sectors{};
    if (offset < buffer.size()) {
        const auto part = buffer.subspan(offset, std::min(half_track_size, buffer.size() - offset));
        std::copy(part.begin(), part.end(), sectors.begin());
    }
    return sectors;
}

}  // namespace bootflop
