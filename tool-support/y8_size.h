// Sizes on the command line of the partition tools.
#pragma once

#include <cstdint>
#include <optional>

namespace y8tools {

// A size in bytes: digits, then K, M or G for KiB, MiB or GiB.
[[nodiscard]] inline std::optional<std::uint64_t> read_size(const char* text) {
    std::uint64_t value = 0;
    const char* p = text;
    if (*p < '0' || *p > '9') return std::nullopt;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (value > (~std::uint64_t{0} - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    unsigned shift = 0;
    if (*p == 'K' || *p == 'k') shift = 10;
    if (*p == 'M' || *p == 'm') shift = 20;
    if (*p == 'G' || *p == 'g') shift = 30;
    if (shift != 0) ++p;
    if (*p != '\0' || value > (~std::uint64_t{0} >> shift)) return std::nullopt;
    return value << shift;
}

}  // namespace y8tools
