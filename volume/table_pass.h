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

// y8fs_read_slots of sectors the system holds in memory already
// (y8fs_medium_read_held), for a reader beside others: -1, without a
// message, when they cannot be read or would have to come from the medium.
[[nodiscard]] int y8fs_read_slots_held(const y8fs_volume& volume, std::uint32_t first, y8fs_slots& piece);

// The threads worth starting for `work` units of work, `per_thread` each
// at least: as many as the machine has processors for, up to 8, and 1 for
// less than twice `per_thread`.
[[nodiscard]] unsigned y8fs_threads_for(std::uint64_t work, std::uint64_t per_thread);
