// The part of a medium that holds a volume: a partition of a whole-disk
// image, or a range named by its offset. Offsets and lengths are in bytes,
// whole 512-byte sectors.
#pragma once

#include <cstdint>

struct y8fs_window {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // 0: to the end of the medium
};

// Whether `window` is the whole medium: the file or device as it stands.
[[nodiscard]] constexpr bool y8fs_whole_medium(const y8fs_window& window) {
    return window.offset == 0 && window.length == 0;
}
