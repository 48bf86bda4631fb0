// Copying an object's data sectors from its object file onto the volume, and
// the checks of its size that come first.
#pragma once

#include <cstdint>
#include <optional>

#include "y8fs_format.h"

namespace volstore {

struct CopyResult {
    enum class Outcome { done, input_short, write_failed } outcome;
    std::uint32_t sector;  // input_short: the 1-based data sector that did not arrive whole
};

// The input file at `path` opened for reading when it is a regular file,
// whose head can be read before the volume is looked at without anyone
// seeing it; -1 for anything else (a FIFO is not waited for) or a failed
// open, which the caller makes again in its own time.
[[nodiscard]] int open_regular_file(const char* path);

// The sectors from the end of the table to MaxSectors: the most that one
// object can have on the volume. Nothing when the table ends beyond
// MaxSectors, a damaged volume on which nothing fits.
[[nodiscard]] std::optional<std::uint64_t> data_area_sectors(const y8fs_counters& counters);

// For an input that is a regular file, positioned at its first data
// sector: the 1-based data sector that the file does not hold whole when it
// holds fewer than `sectors`. Nothing for an input that holds them all, or
// whose length is not known before reading (a pipe, a terminal).
[[nodiscard]] std::optional<std::uint32_t> first_missing_sector(int in, std::uint32_t sectors);

// Copies `sectors` sectors from `in` to `device`, to the sectors from `start`
// on, and puts them on the medium. Reads past the last data sector nothing.
// `quiet`: no progress line, even on a terminal.
[[nodiscard]] CopyResult copy_data(int in, int device, std::uint32_t start, std::uint32_t sectors, bool quiet);

}  // namespace volstore
