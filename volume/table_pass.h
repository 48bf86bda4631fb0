// What the pass over the table in pieces takes from the checker.
#pragma once

#include <cstdint>
#include <vector>

#include "y8fs.h"

// A live run that takes sectors: where it lies and whose it is.
struct y8fs_data_run {
    std::uint32_t start;
    std::uint32_t sectors;
    std::uint32_t slot;
};

// The checker's look at each live entry of `records`, those of the slots
// from `first` on: a movie's frame index into `frame_problems` (not null),
// its run kept in `data_runs` (not null) for y8fs_check_runs_data.
void y8fs_check_live_entries(const y8fs_volume& volume, y8fs_records records, std::uint32_t first,
                             std::uint64_t medium_sectors, std::vector<y8fs_problem>* frame_problems,
                             std::vector<y8fs_data_run>* data_runs);

// Reads every sector of `runs` (sorted here by start), neighbours in one
// read; a run with sectors that cannot be read (a read error, or past the
// medium's `medium_sectors`) is one problem, in slot order into `problems`.
void y8fs_check_runs_data(const y8fs_volume& volume, std::uint64_t medium_sectors, std::vector<y8fs_data_run>& runs,
                          std::vector<y8fs_problem>& problems);

// y8fs_read_slots of sectors the system holds in memory already
// (y8fs_medium_read_held), for a reader beside others: -1, without a
// message, when they cannot be read or would have to come from the medium.
[[nodiscard]] int y8fs_read_slots_held(const y8fs_volume& volume, std::uint32_t first, y8fs_slots& piece);

// The record of slot `slot` of the table from `first_data_sector` on, as
// the medium holds it: false, without a message, when it cannot be read.
[[nodiscard]] bool y8fs_read_record(const y8fs_medium& medium, std::uint32_t first_data_sector, std::uint32_t slot,
                                    mhead& record);

// The threads worth starting for `work` units of work, `per_thread` each
// at least: as many as the machine has processors for, up to 8, and 1 for
// less than twice `per_thread`.
[[nodiscard]] unsigned y8fs_threads_for(std::uint64_t work, std::uint64_t per_thread);
