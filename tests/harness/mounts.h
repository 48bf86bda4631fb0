// Real mounts for the tests: whether they can be made here, whether a
// mount point is mounted, and the wait for a mount's daemon to let go of
// its volume.
#pragma once

#include <chrono>
#include <string>
#include <thread>

namespace y8test {

// Why real mounts cannot be made here, or "".
[[nodiscard]] std::string fuse_unavailable();

[[nodiscard]] bool is_mounted(const std::string& mountpoint);

// Waits until `condition` holds, at most `limit`.
template <typename Condition>
bool wait_for(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The mount's daemon holds the volume's lock until it has closed the volume:
// once an exclusive lock can be had, it is gone. False after 20 seconds.
[[nodiscard]] bool wait_unlocked(const std::string& path);

}  // namespace y8test
