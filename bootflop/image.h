// The boot floppy image as bytes: how big the system areas are, what sector 0
// carries, and where the nine-sector transfers that write the image go.
//
// The image is built in one 65,536-byte buffer (bootflop's DiskBuffer):
// sector 0 (the boot file with the superblock counters and the boot mark
// written over it), then the System16 area, then the System32 area. Nothing
// here touches a drive or a file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "y8fs_format.h"

namespace bootflop {

inline constexpr std::size_t sector_size = y8fs::sector_size;
inline constexpr std::size_t buffer_sectors = 128;
inline constexpr std::size_t buffer_size = buffer_sectors * sector_size;  // 4096 paragraphs
inline constexpr std::uint32_t table_slots = 128;                         // MaxObjects of every boot floppy
inline constexpr std::uint32_t boot_file_limit = sector_size;             // the boot file is one sector at most
inline constexpr std::size_t half_track_sectors = 9;
inline constexpr std::size_t half_track_size = half_track_sectors * sector_size;

// The lengths of the two system areas in sectors, as bytes 40 and 41 hold them.
struct SystemAreas {
    std::uint8_t Sys16Sectr = 0;
    std::uint8_t Sys32Sectr = 0;
};

// A system image gets one sector more than it fills whole: 1024 bytes take 3.
[[nodiscard]] constexpr std::uint32_t system_sectors(std::uint32_t size) {
    return size / static_cast<std::uint32_t>(sector_size) + 1;
}

// Sector 0 and both system areas: what BOOTDISK.IMG holds.
[[nodiscard]] constexpr std::uint32_t image_sectors(SystemAreas a) { return 1u + a.Sys16Sectr + a.Sys32Sectr; }
// One spare sector lies between the System32 area and the table.
[[nodiscard]] constexpr std::uint32_t first_data_sector(SystemAreas a) { return a.Sys16Sectr + a.Sys32Sectr + 2u; }
// Two sectors after the 32 table sectors.
[[nodiscard]] constexpr std::uint32_t first_avail(SystemAreas a) {
    return table_slots / static_cast<std::uint32_t>(y8fs::slots_per_sector) + first_data_sector(a) + 2;
}
// Always more nine-sector transfers than the image proper needs.
[[nodiscard]] constexpr std::uint32_t transfer_count(SystemAreas a) { return first_data_sector(a) / 8 + 2; }
[[nodiscard]] constexpr std::size_t system16_offset() { return sector_size; }
[[nodiscard]] constexpr std::size_t system32_offset(SystemAreas a) { return (a.Sys16Sectr + 1u) * sector_size; }

// Whether both system images fit: each count in its 8-bit field and the whole
// image in the buffer. System16 is placed first, so when the two together do
// not fit, System32 is the one that is too large for the room left.
enum class Oversize { none, system16, system32 };
struct Fit {
    Oversize file = Oversize::none;
    std::uint32_t most_bytes = 0;  // when a file is too large: the largest size that would fit
    SystemAreas areas{};           // when both fit
};
[[nodiscard]] Fit fit_system_images(std::uint32_t size16, std::uint32_t size32);

// Writes Sys16Sectr, Sys32Sectr, FirstDataSector, MaxObjects, CurObjects and
// FirstAvail into sector 0; every other byte stays the boot file's.
void write_counters(std::span<std::uint8_t> sector0, SystemAreas areas);
// Writes MaxSectors and the boot mark into sector 0.
void write_medium_size(std::span<std::uint8_t> sector0, std::uint32_t max_sectors);

// The geometry drive A: reports; it sizes the medium, never the writes.
struct DriveGeometry {
    std::uint32_t cylinders = 0;
    std::uint32_t heads = 0;
    std::uint32_t sectors_per_track = 0;
};
[[nodiscard]] constexpr std::uint32_t total_sectors(DriveGeometry g) {
    return g.heads * g.cylinders * g.sectors_per_track;
}

// Where the next nine-sector transfer goes and comes from. The counter starts
// at 1, so after the last transfer it is one more than the sectors written.
struct WritePosition {
    std::uint8_t cylinder = 0;
    std::uint8_t head = 0;
    std::uint8_t sector = 1;
    std::uint32_t offset = 0;  // byte offset in the buffer
    std::uint16_t counter = 1;
};
// Moves the position past one transfer of nine sectors.
void advance_half_track(WritePosition& position);

// The nine sectors of a transfer from `offset`: the buffer's bytes where it
// has them and zero beyond its end, so a transfer never reads outside it.
[[nodiscard]] std::array<std::uint8_t, half_track_size> half_track(std::span<const std::uint8_t> buffer,
                                                                   std::uint32_t offset);

}  // namespace bootflop
