// Building volumes byte by byte from the fields a test names, and reading
// media back independently of the volume library's handle.
#pragma once

#include "files.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "y8fs_format.h"

namespace y8test {

using Sector = std::array<std::uint8_t, y8fs::sector_size>;

struct SuperblockPlan {
    std::uint32_t max_objects = 16;
    std::optional<std::uint32_t> cur_objects;  // default: the number of entries written
    std::uint32_t max_sectors = 2048;
    std::optional<std::uint32_t> first_avail;  // default: the sector after the table
    std::uint8_t sys16 = 0;
    std::uint8_t sys32 = 0;
    std::uint32_t first_data_sector = 1;
    std::array<std::uint8_t, 8> signature = y8fs::signature;
    std::array<std::uint8_t, 8> version = y8fs::version;
};

struct EntryPlan {
    std::string name;
    std::string type = "DATA";  // up to 4 characters, zero-filled
    std::uint32_t sectors = 1;
    std::uint32_t start = 0;
    std::uint8_t flags = 0;
    std::int32_t created = 0;
    std::uint32_t frames = 0;
    std::uint8_t audio_flags = 0;
    std::uint16_t audio_rate = 0;
    std::uint16_t audio_bytes = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t fps = 0;
    // The slot (of the same plan) whose entry this one records replacing in
    // its slot's last 20 bytes, as a replacement cut short leaves it; -1: none.
    int replaces = -1;
};

mhead make_record(const EntryPlan& entry);

// `count` live entries of one sector each, named "e<slot>", their runs one
// after another from sector `first_start`: a sound table of any size for a
// test to change a few entries of.
std::vector<EntryPlan> consecutive_entries(std::uint32_t count, std::uint32_t first_start);
Sector make_sector0(const SuperblockPlan& sb, std::uint32_t entry_count);

// An object file: signature, version, a header of `header` and 20 zero
// bytes, then `data` exactly as given (whole sectors or not).
std::string object_file(const mhead& header, const std::string& data,
                        const std::array<std::uint8_t, 8>& version = y8fs::version,
                        const std::array<std::uint8_t, 8>& signature = y8fs::signature);

// Whole ordinary files.

// Writes sector 0 and the table sectors holding `entries` (slots 0, 1, ...)
// to the device or image at `path`. Slot bytes 108-127 are left as they were.
void write_volume(const std::string& path, const SuperblockPlan& sb, const std::vector<EntryPlan>& entries);
// write_volume on `bytes`, a medium held in memory: the bytes after.
[[nodiscard]] std::vector<std::uint8_t> make_volume_bytes(const SuperblockPlan& sb,
                                                          const std::vector<EntryPlan>& entries,
                                                          std::vector<std::uint8_t> bytes);

// Raw access to a device or image file, flushed to the medium.
void write_bytes(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_bytes(const std::string& path, std::uint64_t offset, std::size_t size);
void write_sector(const std::string& path, std::uint64_t sector, const Sector& bytes);
Sector read_sector(const std::string& path, std::uint64_t sector);

// The counter block and a table slot as the medium holds them.
y8fs_counters read_counters(const std::string& path);
std::array<std::uint8_t, y8fs::slot_size> read_slot(const std::string& path, std::uint32_t first_data_sector,
                                                    std::uint32_t index);
mhead read_record(const std::string& path, std::uint32_t first_data_sector, std::uint32_t index);

// What a volume says, as the medium holds it: the counter block and the
// records of the slots in use, read sector by sector without the library.
// A damaged CurObjects is read up to `max_records` records.
struct VolumeState {
    y8fs_counters counters{};
    std::vector<mhead> table;
    bool operator==(const VolumeState&) const = default;
};
VolumeState read_state(const std::string& path, std::uint32_t max_records = 1024);
// The state a volume built by write_volume from these fields has.
VolumeState state_of(const SuperblockPlan& sb, const std::vector<EntryPlan>& entries);

}  // namespace y8test
