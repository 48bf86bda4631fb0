// Storing an object: its data onto its run, the sync, then its entry; and
// reading the medium at any byte.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "medium_io.h"
#include "transfer_all.h"
#include "y8fs.h"

namespace {

using namespace y8fs;

// Fills `bytes` from the job's input at the first byte not yet copied: by
// pread for a positioned input, else at the input's own position. The bytes
// read, fewer only where the input ends or fails (errno EIO for a file that
// ends before the bytes it was said to hold).
std::size_t read_input(const y8fs_store_job& job, std::span<std::uint8_t> bytes) {
    const transfer_done t = transfer_all(job.in, bytes, job.positioned ? job.from + job.copied : at_position);
    if (job.positioned && t.ended) errno = EIO;
    return t.done;
}

// The data whole on the run: the rest of its last sector filled with zeros
// rather than stale bytes.
y8fs_store_outcome end_with_zeros(y8fs_volume* volume, y8fs_store_job& job) {
    const std::array<std::uint8_t, sector_size> zeros{};
    const auto tail = static_cast<std::size_t>((sector_size - job.bytes % sector_size) % sector_size);
    const std::uint64_t end = std::uint64_t{job.start} * sector_size + job.bytes;
    if (tail != 0 && !y8fs_medium_write(volume->medium, end, std::span(zeros).first(tail))) {
        y8fs_report_errno("y8fs_store_run");
        return y8fs_store_outcome::data_failed;
    }
    job.copied = job.bytes;
    return y8fs_store_outcome::done;
}

// Before the first byte: the run is checked, and a positioned input is
// offered to the kernel's copy, which when it takes it copies it whole.
y8fs_store_outcome begin_run(y8fs_volume* volume, y8fs_store_job& job) {
    const std::uint64_t sectors = (job.bytes + sector_size - 1) / sector_size;
    if (std::uint64_t{job.start} + sectors > get(volume->counters, counter::MaxSectors)) {
        y8fs_report(y8fs_error_text(y8fs_error::store_beyond_max_sectors), job.start, sectors);
        errno = ENOSPC;
        return y8fs_store_outcome::data_failed;
    }
    if (job.on_run) return end_with_zeros(volume, job);
    const std::uint64_t first = std::uint64_t{job.start} * sector_size;
    if (job.positioned) {
        const int copied = y8fs_medium_copy_in(job.in, job.from, volume->medium, first, job.bytes);
        if (copied < 0) {
            y8fs_report_errno("y8fs_store_run");
            return y8fs_store_outcome::data_failed;
        }
        if (copied == 1) return end_with_zeros(volume, job);
    }
    // After a position that cannot be reached nothing is read or written.
    if (!y8fs_seekable(volume->medium, job.start)) return y8fs_store_outcome::data_failed;
    return y8fs_store_outcome::done;
}

}  // namespace

y8fs_store_outcome y8fs_store_run(y8fs_volume* volume, y8fs_store_job& job, std::uint64_t most) {
    if (job.synced) return y8fs_store_outcome::done;
    if (!job.begun) {
        job.begun = true;
        const y8fs_store_outcome begun = begin_run(volume, job);
        if (begun != y8fs_store_outcome::done) return begun;
    }
    if (job.copied == job.bytes) {
        // The entry that points at the data is written only once the data is on the medium.
        if (y8fs_sync(volume->medium) != 0) return y8fs_store_outcome::data_failed;
        job.synced = true;
        return y8fs_store_outcome::done;
    }
    if (job.buffer.empty()) job.buffer.resize(transfer_size);
    // Whole sectors in a step, so that the next one starts at a sector.
    const std::uint64_t step = std::max<std::uint64_t>(most / sector_size, 1) * sector_size;
    const std::uint64_t end = job.copied + std::min(step, job.bytes - job.copied);
    while (job.copied < end) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(job.buffer.size(), end - job.copied));
        const std::span<std::uint8_t> buffer(job.buffer);
        const std::size_t got = read_input(job, buffer.first(wanted));
        if (got < wanted) {
            job.read = job.copied + got;
            if (job.positioned) y8fs_report_errno("y8fs_store_run: reading the data");
            return y8fs_store_outcome::input_short;
        }
        // The last sector is filled with zeros rather than stale bytes.
        const std::size_t whole = (wanted + sector_size - 1) / sector_size * sector_size;
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(wanted),
                  buffer.begin() + static_cast<std::ptrdiff_t>(whole), std::uint8_t{0});
        if (y8fs_write_sectors_at(volume->medium, job.start + job.copied / sector_size, buffer.first(whole)) != 0) {
            return y8fs_store_outcome::data_failed;
        }
        job.copied += wanted;
    }
    return y8fs_store_outcome::done;
}

y8fs_store_outcome y8fs_store_entry(y8fs_volume* volume, y8fs_store_job& job) {
    if (!job.synced) {
        y8fs_report("%s", y8fs_error_text(y8fs_error::store_data_not_synced));
        return y8fs_store_outcome::entry_failed;
    }
    put(job.record, rec::start, job.start);
    int recorded = 0;
    if (job.replaces >= 0) {
        recorded = y8fs_replace(volume, job.replaces, job.record, job.slot);
    } else if (job.with_table) {
        recorded = y8fs_update_mhead(volume, job.record, job.slot);
    } else {
        recorded = y8fs_record_entry(volume, job.record, job.slot);
    }
    return recorded == 0 ? y8fs_store_outcome::done : y8fs_store_outcome::entry_failed;
}

y8fs_store_outcome y8fs_store(y8fs_volume* volume, y8fs_store_job& job) {
    while (!job.synced) {
        const y8fs_store_outcome step = y8fs_store_run(volume, job, std::uint64_t{0} - 1);
        if (step != y8fs_store_outcome::done) return step;
    }
    return y8fs_store_entry(volume, job);
}

void y8fs_start_writeback(const y8fs_volume* volume, std::uint64_t offset, std::uint64_t bytes) {
    y8fs_medium_start_writeback(volume->medium, offset, bytes);
}

std::int64_t y8fs_read_at(const y8fs_volume* volume, std::uint64_t offset, std::span<std::uint8_t> bytes) {
    return y8fs_medium_read(volume->medium, offset, bytes);
}
