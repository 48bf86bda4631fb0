// The medium's transfers as the system makes them, for an image file or a
// block device (and a window of one): their one definition.
#pragma once

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>

#include "transfer_all.h"

namespace y8fs::system_medium {

inline std::int64_t read(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes) {
    const transfer_done t = transfer_all(fd, bytes, offset);
    if (t.done < bytes.size() && !t.ended) return -1;
    return static_cast<std::int64_t>(t.done);
}

// At `offset`, or for at_position at the descriptor's position.
inline bool write(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    const transfer_done t = transfer_all(fd, bytes, offset);
    if (t.done == bytes.size()) return true;
    if (t.ended) errno = ENOSPC;
    return false;
}

inline int sync(int fd) { return ::fsync(fd); }

// Bytes, not sectors. For a block device st_size does not hold the capacity, so the driver is
// asked; other kinds of file give -1 with EINVAL.
inline std::int64_t size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    if (S_ISREG(st.st_mode)) return static_cast<std::int64_t>(st.st_size);
    if (S_ISBLK(st.st_mode)) {
        std::uint64_t bytes = 0;
        if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return -1;
        return static_cast<std::int64_t>(bytes);
    }
    errno = EINVAL;
    return -1;
}

// cachestat(2), which the C library and kernel headers may not declare yet:
// its number is that of every architecture but alpha.
constexpr long cachestat_call = 451;
struct cachestat_range {
    std::uint64_t offset;
    std::uint64_t length;
};
struct cachestat_counts {
    std::uint64_t cached;
    std::uint64_t dirty;
    std::uint64_t writeback;
    std::uint64_t evicted;
    std::uint64_t recently_evicted;
};

// Whether the system holds every byte of [offset, offset + length) of the
// block device open on `fd`, up to its end, in memory: 1 yes, 0 no, asked
// without reading anything; -1 with errno set when it cannot tell. An image
// file is not asked: a sector of it not in memory may be a hole, which is
// read without the medium.
inline int held(int fd, std::uint64_t offset, std::uint64_t length) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    if (!S_ISBLK(st.st_mode)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const std::int64_t bytes = size(fd);
    if (bytes < 0) return -1;
    const auto medium = static_cast<std::uint64_t>(bytes);
    if (offset >= medium || length == 0) return 1;
    const std::uint64_t end = offset + std::min(length, medium - offset);
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    cachestat_range range{offset, end - offset};
    cachestat_counts counts{};
    if (::syscall(cachestat_call, fd, &range, &counts, 0) != 0) return -1;
    return counts.cached >= (end - 1) / page - offset / page + 1 ? 1 : 0;
}

inline std::int64_t read_held(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes) {
    // A read with RWF_NOWAIT of bytes not in memory starts reading them
    // from the medium and fails only if they have not come by the time it
    // looks again, which on a fast medium they often have: asked first, the
    // system reads nothing for bytes it does not hold.
    if (held(fd, offset, bytes.size()) == 0) {
        errno = EAGAIN;
        return -1;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        iovec rest{bytes.data() + done, bytes.size() - done};
        const ssize_t n = ::preadv2(fd, &rest, 1, static_cast<off_t>(offset + done), RWF_NOWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)) {
            // The system cannot tell what it holds: read as any read.
            const std::int64_t more = read(fd, offset + done, bytes.subspan(done));
            return more < 0 ? -1 : static_cast<std::int64_t>(done) + more;
        }
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

inline int copy_in(int in, std::uint64_t from, int fd, std::uint64_t to, std::uint64_t bytes) {
    auto from_offset = static_cast<off_t>(from);
    auto to_offset = static_cast<off_t>(to);
    std::uint64_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::copy_file_range(in, &from_offset, fd, &to_offset,
                                            static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, 1U << 30)),
                                            0);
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

}  // namespace y8fs::system_medium
