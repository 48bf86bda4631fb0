// Object data between the medium and a descriptor, in large transfers.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "y8fs.h"
#include "y8fs_build.h"

int y8fs_copy_in_kernel(int in, std::uint64_t from, int out, std::uint64_t to, std::uint64_t bytes) {
    auto from_offset = static_cast<off_t>(from);
    auto to_offset = static_cast<off_t>(to);
    std::uint64_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::copy_file_range(in, &from_offset, out, &to_offset,
                                            static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, 1U << 30)), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && done == 0 && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS)) {
            return 0;
        }
        if (n <= 0) {
            if (n == 0) errno = EIO;  // the input is shorter than it said
            return -1;
        }
        done += static_cast<std::uint64_t>(n);
    }
    return 1;
}

int y8fs_store_run(y8fs_volume* volume, int in, std::uint64_t bytes, std::uint32_t start) {
    using namespace y8fs;
    const std::uint64_t sectors = (bytes + sector_size - 1) / sector_size;
    if (std::uint64_t{start} + sectors > get(volume->counters, counter::MaxSectors)) {
        std::fprintf(stderr, "y8fs_store_run: run %" PRIu32 "+%" PRIu64 " lies beyond MaxSectors\n", start, sectors);
        errno = ENOSPC;
        return -1;
    }
    const std::uint64_t first = std::uint64_t{start} * sector_size;
    const int copied = y8fs_copy_in_kernel(in, 0, volume->fd, first, bytes);
    if (copied < 0) {
        std::perror("y8fs_store_run");
        return -1;
    }
    if (copied == 1) {
        // The rest of the last sector: zeros rather than stale bytes.
        const std::array<std::uint8_t, sector_size> zeros{};
        const std::size_t tail = static_cast<std::size_t>((sector_size - bytes % sector_size) % sector_size);
        if (tail != 0) {
            const ssize_t n = ::pwrite(volume->fd, zeros.data(), tail, static_cast<off_t>(first + bytes));
            if (n != static_cast<ssize_t>(tail)) {
                if (n >= 0) errno = ENOSPC;
                std::perror("y8fs_store_run");
                return -1;
            }
        }
        return y8fs_sync(volume->fd);
    }
    if (y8fs_seek_sector(volume->fd, start) != 0) return -1;
    std::vector<std::uint8_t> buffer(transfer_size);
    const std::uint64_t from_start = 0;
    const y8fs_copied copy = y8fs_copy_onto_device(in, &from_start, volume->fd, bytes, buffer);
    if (copy.result == y8fs_copied::outcome::input_short) std::perror("y8fs_store_run: reading the data");
    if (copy.result != y8fs_copied::outcome::done) return -1;
    // The entry that points at the data is written only once the data is on the medium.
    return y8fs_sync(volume->fd);
}

y8fs_copied y8fs_copy_onto_device(int in, const std::uint64_t* from, int device, std::uint64_t bytes,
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
        if (y8fs_write_blocks(device, buffer.first(whole)) != 0) return {y8fs_copied::outcome::write_failed, done};
        done += wanted;
    }
    return {y8fs_copied::outcome::done, bytes};
}

std::int64_t y8fs_read_at(const y8fs_volume* volume, std::uint64_t offset, std::span<std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(volume->fd, bytes.data() + done, bytes.size() - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}
