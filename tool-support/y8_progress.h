// One progress line on standard error for long copies, shown only on a
// terminal and only for objects large enough to take a while. Nothing is
// printed when standard error is not a terminal, so scripts see only the
// programs' own messages.
#pragma once

#include <cstdint>
#include <ctime>

struct y8_progress {
    bool active;          // a terminal, and an object worth showing
    bool shown;           // a line is on the screen and must be cleared
    std::uint64_t total;  // bytes to copy
    timespec started;
    timespec last_shown;
};

inline constexpr std::uint64_t y8_progress_threshold = 8u << 20;  // objects above 8 MiB

// Starts a progress line for `total` bytes.
[[nodiscard]] y8_progress y8_progress_start(std::uint64_t total);
// Shows `done` bytes of the total, at most ten times a second.
void y8_progress_update(y8_progress& progress, std::uint64_t done);
// Clears the line, before the program's next message.
void y8_progress_clear(y8_progress& progress);
