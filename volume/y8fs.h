// The volume library: access to a Y8_FS volume on a Linux disk partition.
//
// Conventions: 0 for success and a negative number for failure (-1; -2 for a
// short sector read); routines returning a handle or a record return nullptr
// on failure. Every failure is reported on standard error where it happens.
// Only safalloc and safrealloc end the program. Single-threaded: y8fs_buf and
// the device position are shared by every call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "y8fs_format.h"

// The handle of an open volume: the open, locked device, a copy of the
// superblock's counter block and the records of the slots in use, kept in
// step with the medium by the table routines.
struct y8fs_volume {
    int fd;
    y8fs_counters counters;
    mhead* table;  // CurObjects records, slot 0 first; nullptr while empty
};

// The library's one sector buffer: every sector read lands here and every
// sector write takes its bytes from here.
extern std::array<std::uint8_t, y8fs::sector_size> y8fs_buf;

// Opens the block device at `path` after checking that it is a listed disk
// partition under /dev/ (or /dev/fd0, /dev/fd1), and locks it without waiting:
// shared when `readonly` is non-zero, exclusive otherwise. `size_kb` receives
// the partition's size in 1 KiB blocks from /proc/partitions. The descriptor,
// or -1.
[[nodiscard]] int y8fs_open_device(const char* path, long* size_kb, std::uint8_t readonly);

// Opens and locks the volume, checks its signature and version and loads the
// counters and the table. nullptr on failure, with nothing left open.
[[nodiscard]] y8fs_volume* y8fs_open(const char* path, std::uint8_t readonly);

// The part of y8fs_open after the device is open: reads sector 0, checks the
// signature and version, and loads the counters and the table from `fd`,
// naming `path` in its messages. On failure `fd` is closed.
[[nodiscard]] y8fs_volume* y8fs_load(int fd, const char* path);

// Unlocks and closes the device and releases the handle; -1 leaves it usable.
[[nodiscard]] int y8fs_close(y8fs_volume* volume);

// Whole-sector transfers between the device and y8fs_buf; never retried.
[[nodiscard]] int y8fs_seek_sector(int fd, std::uint64_t sector);
[[nodiscard]] int y8fs_read_sector(int fd, std::uint64_t sector);
[[nodiscard]] int y8fs_write_sector(int fd, std::uint64_t sector);
[[nodiscard]] int y8fs_read_block(int fd);
[[nodiscard]] int y8fs_write_block(int fd);
[[nodiscard]] std::int64_t y8fs_skip_sectors(int fd, std::uint32_t count);
[[nodiscard]] std::int64_t y8fs_tell_sector(int fd);

// The records of the slots in use, in slot order.
[[nodiscard]] inline std::span<mhead> y8fs_table(const y8fs_volume& volume) {
    if (volume.table == nullptr) return {};
    return {volume.table, y8fs::get(volume.counters, y8fs::counter::CurObjects)};
}

// Checks the rules every volume keeps: CurObjects within MaxObjects, the
// table after the system areas and before FirstAvail, every slot's data
// inside the data area and below FirstAvail, table order as data order, and
// every deleted slot covering the gap up to its successor (or FirstAvail).
// Prints one line per violation to `report` (if not null); their number.
[[nodiscard]] std::uint32_t y8fs_check(const y8fs_counters& counters, std::span<const mhead> table,
                                       std::FILE* report);

// Allocation that ends the program (status 1) instead of failing.
[[nodiscard]] void* safalloc(std::size_t size);
[[nodiscard]] void* safrealloc(void* block, std::size_t size);
