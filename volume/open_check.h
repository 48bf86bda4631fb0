// The check's part of the one open: the library's own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "y8fs.h"

// Whether the volume whose first sector is `first` has counters that put
// the records of CurObjects slots beyond a medium of `sectors` sectors:
// then that is a problem added to `problems`, and the table is not read.
// False for a first sector of no volume.
[[nodiscard]] bool y8fs_records_beyond_medium(std::span<const std::uint8_t> first, std::uint64_t sectors,
                                              std::vector<y8fs_problem>& problems);
