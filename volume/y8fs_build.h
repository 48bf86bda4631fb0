// Writing a whole new volume image in one pass into a new file that the
// caller made (unnamed, or under a temporary name beside its path): every
// byte that nothing writes is zero, and the caller gives it its path only
// once it is complete and on the medium. Or into a window of an existing
// disk image (a partition), in place: the same, with nothing outside the
// window written.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "y8fs_format.h"
#include "y8fs_medium.h"

// An image being made.
struct y8fs_new_image {
    int fd = -1;                    // the caller's new file
    y8fs_medium medium;             // its transfers (never closed here)
    std::string path;               // where it goes when complete, for messages
    std::uint64_t base = 0;         // where the volume begins in the file: its window's offset
    std::uint64_t written_to = 0;   // the end of the data copied so far
    std::uint64_t handed_over = 0;  // the data before it are being written back already
};

// Starts the image that `path` is to hold in the new, empty file open for
// writing on `fd` (which stays the caller's to close): `bytes` bytes long
// and all zero (a sparse file where the file system has them). 0, or -1
// after a message.
[[nodiscard]] int y8fs_image_begin(y8fs_new_image& image, int fd, const char* path, std::uint64_t bytes);

// Starts the image in the window of `bytes` bytes from byte `base` of the
// existing file open for writing on `fd` (which stays the caller's): those
// bytes made zero, the file's size and every byte outside them left as
// they are. Offsets of the calls below are then the volume's, from the
// window's start. 0, or -1 after a message.
[[nodiscard]] int y8fs_image_begin_at(y8fs_new_image& image, int fd, const char* path, std::uint64_t base,
                                      std::uint64_t bytes);

// Writes `bytes` at byte `offset` of the image. 0, or -1 after a message.
[[nodiscard]] int y8fs_image_write(const y8fs_new_image& image, std::uint64_t offset,
                                   std::span<const std::uint8_t> bytes);

// Writes the records of slots 0 on, four to a table sector, into the
// table from sector `first_data_sector`; each slot's last 20 bytes stay
// zero. 0, or -1 after a message.
[[nodiscard]] int y8fs_image_write_table(const y8fs_new_image& image, std::uint32_t first_data_sector,
                                         std::span<const mhead> records);

// Copies `bytes` bytes from byte `from` of the regular file `in` to byte
// `offset` of the image, inside the kernel where it can, and starts the
// writeback of every 32 MiB copied (the sync is still the end's). 0, or -1
// after a message naming `what` (an input that ends early is one).
[[nodiscard]] int y8fs_image_copy(y8fs_new_image& image, std::uint64_t offset, int in, std::uint64_t from,
                                  std::uint64_t bytes, const char* what);

// Puts the image on the medium (one sync), ready for its path. 0, or -1
// after a message.
[[nodiscard]] int y8fs_image_end(y8fs_new_image& image);
