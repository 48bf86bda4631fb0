// Copying an object's data sectors from its object file onto the volume.
#pragma once

#include <cstdint>

namespace volstore {

struct CopyResult {
    enum class Outcome { done, input_short, write_failed } outcome;
    std::uint32_t sector;  // input_short: the 1-based data sector that did not arrive whole
};

// Copies `sectors` sectors from `in` to `device`, to the sectors from `start`
// on, and puts them on the medium. Reads past the last data sector nothing.
[[nodiscard]] CopyResult copy_data(int in, int device, std::uint32_t start, std::uint32_t sectors);

}  // namespace volstore
