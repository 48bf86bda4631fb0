#include <unistd.h>

#include <cstdio>

#include "y8_progress.h"

namespace {

double seconds_between(const timespec& from, const timespec& to) {
    // The nanosecond difference may be negative: from 1.9 s to 2.1 s gives 1 - 0.8 = 0.2.
    return static_cast<double>(to.tv_sec - from.tv_sec) + static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

y8_progress y8_progress_start(std::uint64_t total) {
    y8_progress p{};
    p.total = total;
    p.active = total > y8_progress_threshold && ::isatty(STDERR_FILENO) == 1;
    ::clock_gettime(CLOCK_MONOTONIC, &p.started);
    p.last_shown = p.started;
    return p;
}

void y8_progress_update(y8_progress& p, std::uint64_t done) {
    if (!p.active) return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (p.shown && seconds_between(p.last_shown, now) < 0.1 && done < p.total) return;
    p.last_shown = now;
    const double elapsed = seconds_between(p.started, now);
    const double rate = elapsed > 0 ? mib(done) / elapsed : 0.0;
    const double percent = p.total ? static_cast<double>(done) * 100.0 / static_cast<double>(p.total) : 100.0;
    std::fprintf(stderr, "\r\033[K%.1f MiB of %.1f MiB (%.0f%%), %.1f MiB/s", mib(done), mib(p.total), percent, rate);
    std::fflush(stderr);
    p.shown = true;
}

void y8_progress_clear(y8_progress& p) {
    // Only a drawn line sets this, so an inactive or already cleared state writes nothing.
    if (!p.shown) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    p.shown = false;
}
