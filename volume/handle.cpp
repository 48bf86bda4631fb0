// What programs ask of an open volume: its table and counters, and of its
// medium its size, a sync, its status, raw writes for a maker of volumes
// and a splice of its bytes, so that no program holds a descriptor of the
// volume or a field of its handle.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "y8fs.h"
#include "y8fs_medium.h"

std::span<const mhead> y8fs_table(const y8fs_volume& volume) {
    if (volume.table == nullptr) return {};
    return {volume.table, y8fs::get(volume.counters, y8fs::counter::CurObjects)};
}

bool y8fs_table_loaded(const y8fs_volume& volume) {
    return volume.table != nullptr || y8fs::get(volume.counters, y8fs::counter::CurObjects) == 0;
}

const y8fs_counters& y8fs_volume_counters(const y8fs_volume& volume) { return volume.counters; }

bool y8fs_is_floppy(const y8fs_volume& volume) { return volume.floppy; }

std::int64_t y8fs_volume_sectors(const y8fs_volume& volume) { return y8fs_medium_sectors(volume.medium); }

int y8fs_sync_volume(const y8fs_volume& volume) { return y8fs_sync(volume.medium); }

// A memory medium has no status of the system's.
int y8fs_volume_stat(const y8fs_volume& volume, struct stat& status) {
    if (volume.medium.fd < 0) {
        errno = EINVAL;
        return -1;
    }
    return ::fstat(volume.medium.fd, &status);
}

bool y8fs_write_at(y8fs_volume* volume, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    return y8fs_medium_write(volume->medium, offset, bytes);
}

int y8fs_splice_out(const y8fs_volume& volume, std::uint64_t offset, std::size_t size, int pipe) {
    int fd = -1;
    std::uint64_t position = 0;
    if (!y8fs_medium_splice_source(volume.medium, offset, &fd, &position)) {
        errno = EINVAL;  // a memory medium: the caller reads it through buffers
        return -1;
    }
    auto at = static_cast<loff_t>(position);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::splice(fd, &at, pipe, nullptr, size - done, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;  // the medium ended first
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

bool y8fs_volume_place(const y8fs_volume& volume, std::uint64_t offset, int* fd, std::uint64_t* position) {
    return y8fs_medium_splice_source(volume.medium, offset, fd, position);
}
