// The partitions of a whole-disk image (or device): its table read by the
// system's partition prober, each partition as a window of the medium, and
// the window that a --partition or --offset argument names.
//
// Numbers are those the table tools give: 1 to 4 for an MBR's primary
// slots, 5 on for its logical partitions in chain order, a GPT's entry
// index plus one. Every failure is a message (y8fs_report) naming the image
// and what was found there, and -1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "y8fs_window.h"

struct y8fs_partition {
    std::uint32_t number = 0;
    std::uint64_t start = 0;  // bytes from the beginning of the medium
    std::uint64_t size = 0;   // bytes
    std::string type;         // as the table holds it: "0x83", or a GPT type GUID
    bool extended = false;    // an MBR's container of logical partitions
    bool past_end = false;    // runs beyond the end of the medium
    bool volume = false;      // its first sector carries the Y8_FS signature
    bool floppy = false;      // ... and the boot mark of a floppy volume
};

enum class y8fs_table_found : std::uint8_t {
    table,       // a table, listed in `partitions`
    none,        // no partition table at all
    damaged,     // a table that cannot be read whole; `problem` says what
    unreadable,  // the medium could not be read
};

struct y8fs_partition_table {
    y8fs_table_found found = y8fs_table_found::none;
    std::string kind;  // "dos" or "gpt"
    std::string problem;
    std::uint64_t medium_size = 0;  // bytes
    std::vector<y8fs_partition> partitions;
};

// Reads the partition table of the medium open on `fd`, reading nothing
// but through `fd` and changing nothing. Quiet: what was found is in the
// result.
[[nodiscard]] y8fs_partition_table y8fs_read_partitions(int fd);

// The window of partition `number` of the image or device at `path`,
// opened for reading only for the look. -1 after a message when there is
// no table, a damaged one, no such partition (the message lists those
// there are), an extended partition, or one that runs past the end.
[[nodiscard]] int y8fs_partition_window(const char* path, std::uint32_t number, y8fs_window& window);

// The window of `length` bytes from `offset` (length 0: to the end) of the
// image or device at `path`. -1 after a message when either is not a whole
// number of sectors or the window does not lie inside the medium.
[[nodiscard]] int y8fs_offset_window(const char* path, std::uint64_t offset, std::uint64_t length, y8fs_window& window);

// The length of `window` on a medium of `medium_size` bytes.
[[nodiscard]] std::uint64_t y8fs_window_length(const y8fs_window& window, std::uint64_t medium_size);

// For a user who gave a whole-disk image where a volume was wanted: when the
// first sector of `path` holds no volume but the medium holds a partition
// table, reports the partitions (number, start, size, type, and which hold
// a Y8_FS volume) and how to name one. Nothing otherwise.
void y8fs_hint_partitions(const char* path);
