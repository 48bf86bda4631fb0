// Object data between the medium and a descriptor, in large transfers.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "medium_io.h"
#include "y8fs.h"

namespace {

// y8fs_copy_onto_device, writing at sector `*at` on when given (positioned:
// the device's position is left alone), else at the device's position.
y8fs_copied copy_onto(int in, const std::uint64_t* from, int device, const std::uint64_t* at, std::uint64_t bytes,
                      std::span<std::uint8_t> buffer) {
    using namespace y8fs;
    for (std::uint64_t done = 0; done < bytes;) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes - done));
        std::size_t got = 0;
        if (from == nullptr) {
            got = y8fs_read_full(in, buffer.first(wanted));
        } else {
            while (got < wanted) {
                const ssize_t n = ::pread(in, buffer.data() + got, wanted - got, static_cast<off_t>(*from + done + got));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    if (n == 0) errno = EIO;  // the input is shorter than it said
                    break;
                }
                got += static_cast<std::size_t>(n);
            }
        }
        if (got < wanted) return {y8fs_copied::outcome::input_short, done + got};
        // The last sector is filled with zeros rather than stale bytes.
        const std::size_t whole = (wanted + sector_size - 1) / sector_size * sector_size;
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(wanted),
                  buffer.begin() + static_cast<std::ptrdiff_t>(whole), std::uint8_t{0});
        const int written = at != nullptr ? y8fs_write_sectors_at(device, *at + done / sector_size, buffer.first(whole))
                                          : y8fs_write_blocks(device, buffer.first(whole));
        if (written != 0) return {y8fs_copied::outcome::write_failed, done};
        done += wanted;
    }
    return {y8fs_copied::outcome::done, bytes};
}

}  // namespace

int y8fs_store_run(y8fs_volume* volume, int in, std::uint64_t bytes, std::uint32_t start) {
    using namespace y8fs;
    const std::uint64_t sectors = (bytes + sector_size - 1) / sector_size;
    if (std::uint64_t{start} + sectors > get(volume->counters, counter::MaxSectors)) {
        y8fs_report("y8fs_store_run: run %" PRIu32 "+%" PRIu64 " lies beyond MaxSectors\n", start, sectors);
        errno = ENOSPC;
        return -1;
    }
    const std::uint64_t first = std::uint64_t{start} * sector_size;
    const int copied = y8fs_medium_copy_in(in, 0, volume->fd, first, bytes);
    if (copied < 0) {
        y8fs_report_errno("y8fs_store_run");
        return -1;
    }
    if (copied == 1) {
        // The rest of the last sector: zeros rather than stale bytes.
        const std::array<std::uint8_t, sector_size> zeros{};
        const std::size_t tail = static_cast<std::size_t>((sector_size - bytes % sector_size) % sector_size);
        if (tail != 0) {
            if (!y8fs_medium_write(volume->fd, first + bytes, std::span(zeros).first(tail))) {
                y8fs_report_errno("y8fs_store_run");
                return -1;
            }
        }
        return y8fs_sync(volume->fd);
    }
    // After a position that cannot be reached nothing is read or written.
    if (!y8fs_seekable(volume->fd, start)) return -1;
    std::vector<std::uint8_t> buffer(transfer_size);
    const std::uint64_t from_start = 0;
    const std::uint64_t at = start;
    const y8fs_copied copy = copy_onto(in, &from_start, volume->fd, &at, bytes, buffer);
    if (copy.result == y8fs_copied::outcome::input_short) {
        y8fs_report_errno("y8fs_store_run: reading the data");
    }
    if (copy.result != y8fs_copied::outcome::done) return -1;
    // The entry that points at the data is written only once the data is on the medium.
    return y8fs_sync(volume->fd);
}

y8fs_copied y8fs_copy_onto_device(int in, const std::uint64_t* from, int device, std::uint64_t bytes,
                                  std::span<std::uint8_t> buffer) {
    return copy_onto(in, from, device, nullptr, bytes, buffer);
}

std::int64_t y8fs_read_at(const y8fs_volume* volume, std::uint64_t offset, std::span<std::uint8_t> bytes) {
    return y8fs_medium_read(volume->fd, offset, bytes);
}
