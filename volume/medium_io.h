// The library's own sector transfers at a sector of the medium, on the seam
// (y8fs_medium.h): each in a buffer of the caller's, neither using nor
// moving the medium's position, so that they need no shared state.
#pragma once

#include <cstdint>
#include <span>

#include "y8fs_medium.h"

// Whether y8fs_seek_sector would reach `sector`, found without moving:
// false after its "llseek" report for a sector beyond the 64-bit range of
// positions, or beyond the end of a block device or a window, which refuse
// such positions (an image file takes any).
[[nodiscard]] bool y8fs_seekable(const y8fs_medium& medium, std::uint64_t sector);

// Fills `bytes` from sector `sector` on. True when every byte was read;
// false after the report of y8fs_seekable, else without a message (a
// sector that cannot be read whole is for the caller to name).
[[nodiscard]] bool y8fs_read_sectors_at(const y8fs_medium& medium, std::uint64_t sector, std::span<std::uint8_t> bytes);

// Writes `bytes` from sector `sector` on. 0, or -1 after the report of
// y8fs_seekable or a "y8fs_blk" report.
[[nodiscard]] int y8fs_write_sectors_at(const y8fs_medium& medium, std::uint64_t sector,
                                        std::span<const std::uint8_t> bytes);
