// Copying an object's data sectors from its object file onto the volume, and
// the checks of its size that come first.
#pragma once

#include <cstdint>
#include <optional>

#include "y8fs.h"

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

// The data of `job` onto its run and the sync, a transfer at a time, with
// the progress line on a terminal unless `quiet`; the entry is left to the
// caller (y8fs_store_entry).
[[nodiscard]] CopyResult copy_data(y8fs_volume* volume, y8fs_store_job& job, bool quiet);

}  // namespace volstore
