// The creation time that the tools record in what they make: the current
// time, or SOURCE_DATE_EPOCH when it is set, so that a reproducible build
// makes identical objects.
#pragma once

#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>

// `source_date_epoch` (the variable's value, or null) when it is set (not
// null, not empty), else the current time. Nothing when it is set but not a
// number of seconds that the records' signed 32-bit field can hold.
[[nodiscard]] inline std::optional<std::int32_t> y8_creation_time(const char* source_date_epoch) {
    if (source_date_epoch == nullptr || *source_date_epoch == '\0') {
        return static_cast<std::int32_t>(std::time(nullptr));
    }
    std::int64_t seconds = 0;
    for (const char* p = source_date_epoch; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        seconds = seconds * 10 + (*p - '0');
        if (seconds > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    }
    return static_cast<std::int32_t>(seconds);
}
