// What the pass over the table in pieces takes from the checker.
#pragma once

#include <cstdint>
#include <vector>

#include "y8fs.h"

// The checker's look at each live entry of `records`, those of the slots
// from `first` on: a movie's frame index into `frame_problems` (not null),
// its run's data read whole through `buffer` into `data_problems` (not null).
void y8fs_check_live_entries(const y8fs_volume& volume, y8fs_records records, std::uint32_t first,
                             std::uint64_t medium_sectors, std::vector<y8fs_problem>* frame_problems,
                             std::vector<y8fs_problem>* data_problems, std::vector<std::uint8_t>& buffer);
