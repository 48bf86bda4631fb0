// The medium under the library: opening and locking a file, a device or a
// window of one, and every transfer, for each kind.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "lock_holders.h"
#include "medium_system.h"
#include "y8fs.h"

namespace sys = y8fs::system_medium;

namespace {

constexpr char dev_prefix[] = "/dev/";
constexpr std::size_t dev_prefix_len = sizeof dev_prefix - 1;

// Looks `name` up in the kernel's partition list. The size column of every
// row read is stored in `size_kb`. 1 when a row carries the name, 0 when none
// does, -1 when the list cannot be read.
int find_partition(const char* name, long* size_kb) {
    std::FILE* list = std::fopen("/proc/partitions", "r");
    if (list == nullptr) {
        y8fs_report_errno("/proc/partitions");
        return -1;
    }
    char line[256];
    for (int i = 0; i < 2; ++i) {  // the column header and the blank line under it
        if (std::fgets(line, sizeof line, list) == nullptr) break;
    }
    int found = 0;
    int major = 0;
    int minor = 0;
    long size = 0;
    char row_name[256];
    while (std::fscanf(list, "%d %d %ld %255s\n", &major, &minor, &size, row_name) == 4) {
        *size_kb = size;
        if (std::strcmp(row_name, name) == 0) {
            found = 1;
            break;
        }
    }
    std::fclose(list);
    return found;
}

}  // namespace

int y8fs_lock_range(int fd, bool exclusive, std::uint64_t offset, std::uint64_t length) {
    struct flock range {};
    range.l_type = exclusive ? F_WRLCK : F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(offset);
    range.l_len = static_cast<off_t>(length);  // 0: to the end, however far it grows
    if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return 0;
    if (errno == EAGAIN || errno == EACCES) {
        errno = EWOULDBLOCK;
        return -1;
    }
    return 1;
}

namespace {

// The locks of a holder of the whole file: the advisory lock every program
// takes, and a range lock of every byte, which keeps out a window's writer
// while the whole is read (and a window's reader while it is written).
// `range` is false where the descriptor cannot take an exclusive range lock
// (an image behind a loop device, open for reading only): the advisory lock
// keeps every window out then.
int lock_whole(int fd, std::uint8_t readonly, bool range) {
    if (y8fs_lock_medium(fd, readonly) != 0) return -1;
    if (range && y8fs_lock_range(fd, readonly == 0, 0, 0) < 0) {
        (void)::flock(fd, LOCK_UN);
        errno = EWOULDBLOCK;
        return -1;
    }
    return 0;
}

// The locks of a window's holder: the advisory lock shared, so that a
// holder of the whole file for writing (or a program replacing the file)
// keeps it out, and a range lock of the window's bytes.
int lock_window(int fd, std::uint8_t readonly, std::uint64_t offset, std::uint64_t length) {
    if (y8fs_lock_medium(fd, 1) != 0) return -1;
    if (y8fs_lock_range(fd, readonly == 0, offset, length) < 0) {
        (void)::flock(fd, LOCK_UN);
        errno = EWOULDBLOCK;
        return -1;
    }
    return 0;
}

// The path of the file behind the loop device `rdev` (or behind the loop
// device that the partition `rdev` is part of), or "".
std::string loop_backing_path(dev_t rdev) {
    const std::string node = "/sys/dev/block/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
    for (const char* tail : {"/loop/backing_file", "/../loop/backing_file"}) {
        std::FILE* file = std::fopen((node + tail).c_str(), "re");
        if (file == nullptr) continue;
        char line[4096];
        const bool read = std::fgets(line, sizeof line, file) != nullptr;
        std::fclose(file);
        if (!read) continue;
        std::string backing(line);
        if (!backing.empty() && backing.back() == '\n') backing.pop_back();
        return backing;
    }
    return "";
}

// A loop device and the image file behind it are one medium: the device
// open on `fd` also takes the lock of its image, as an open of the image
// by path would, so that either open keeps the other out. The image's
// descriptor, which holds the lock; -1 when it is no loop device (or its
// image is out of reach); -2 after the message that it is locked.
int lock_backing_image(int fd, const struct stat& device, std::uint8_t readonly, const char* path) {
    loop_info64 info{};
    if (::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) return -1;
    const std::string backing = loop_backing_path(device.st_rdev);
    if (backing.empty()) return -1;
    const int image = ::open(backing.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (image < 0) return -1;  // gone or out of reach: no program can open it by that path either
    struct stat st {};
    if (::fstat(image, &st) != 0 || static_cast<std::uint64_t>(st.st_ino) != info.lo_inode ||
        static_cast<std::uint64_t>(st.st_dev) != info.lo_device) {
        ::close(image);
        return -1;
    }
    if (lock_whole(image, readonly, readonly != 0) != 0) {
        y8fs_report_locked(image, path);
        ::close(image);
        return -2;
    }
    return image;
}

// Opens the block device at `path` after checking that it is a listed disk
// partition under /dev/ (or a floppy drive); its size from the partition
// list in `size_kb`. The descriptor, unlocked, with its status in `opened`;
// -1 after a message.
int open_device(const char* path, long* size_kb, std::uint8_t readonly, struct stat* opened) {
    struct stat st {};
    if (::stat(path, &st) != 0) {
        y8fs_report_errno(path);
        return -1;
    }
    if (!S_ISBLK(st.st_mode)) {
        y8fs_report(y8fs_error_text(y8fs_error::open_not_a_block_device), path);
        return -1;
    }
    if (::access(path, readonly ? R_OK : (R_OK | W_OK)) != 0) {
        y8fs_report(y8fs_error_text(y8fs_error::open_can_t_access), path);
        return -1;
    }
    if (std::strncmp(path, dev_prefix, dev_prefix_len) != 0) {
        y8fs_report(y8fs_error_text(y8fs_error::open_must_be_in_the_dev), path);
        return -1;
    }
    const char* device_name = path + dev_prefix_len;
    // The two floppy drives are whole disks, not partitions.
    if (std::strcmp(device_name, "fd0") != 0 && std::strcmp(device_name, "fd1") != 0) {
        long unused_size = 0;
        const int found = find_partition(device_name, size_kb != nullptr ? size_kb : &unused_size);
        if (found < 0) return -1;
        if (found == 0) {
            y8fs_report(y8fs_error_text(y8fs_error::open_not_a_disk_partition), path);
            return -1;
        }
    }

    const int fd = ::open(path, readonly ? O_RDONLY : O_RDWR);
    if (fd < 0) {
        y8fs_report_errno(path);
        return -1;
    }
    // The path may have been replaced between the checks and the open: what
    // was opened must be the very device that was checked.
    if (::fstat(fd, opened) != 0 || !S_ISBLK(opened->st_mode) || opened->st_rdev != st.st_rdev) {
        y8fs_report(y8fs_error_text(y8fs_error::open_not_a_block_device), path);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Opens the image file at `path`: it must already be a regular file, and
// what is opened must be that very file (not a FIFO or device put in its
// place after the check). O_NONBLOCK keeps a FIFO swapped in from stalling
// the open; it has no effect on a regular file and is cleared after. The
// descriptor, unlocked; -1 after a message.
int open_image(const char* path, std::uint8_t readonly) {
    struct stat st {};
    if (::stat(path, &st) != 0) {
        y8fs_report_errno(path);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        y8fs_report(y8fs_error_text(y8fs_error::open_not_a_regular_file), path);
        return -1;
    }
    const int fd = ::open(path, (readonly ? O_RDONLY : O_RDWR) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        y8fs_report_errno(path);
        return -1;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino) {
        y8fs_report(y8fs_error_text(y8fs_error::open_not_a_regular_file), path);
        ::close(fd);
        return -1;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status != -1) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

// Resolves `window` on the file or device open on `fd` into `medium`: its
// offset on a sector boundary, and all of it on the file. False after a
// message naming `path`.
bool place_window(y8fs_medium& medium, int fd, const y8fs_window& window, const char* path) {
    if (window.offset % y8fs::sector_size != 0) {
        y8fs_report(y8fs_error_text(y8fs_error::open_the_offset_in_is_not), window.offset, path, y8fs::sector_size);
        return false;
    }
    const std::int64_t size = sys::size(fd);
    if (size < 0) {
        y8fs_report(y8fs_error_text(y8fs_error::open_could_not_get_the_size), path, std::strerror(errno));
        return false;
    }
    const auto bytes = static_cast<std::uint64_t>(size);
    const std::uint64_t length = window.length != 0 ? window.length
                                                    : (window.offset < bytes ? bytes - window.offset : 0);
    if (window.offset >= bytes || length == 0 || length > bytes - window.offset) {
        y8fs_report(y8fs_error_text(y8fs_error::open_the_window_of_bytes_at), length, window.offset, path, bytes);
        return false;
    }
    medium.kind = y8fs_medium_kind::window;
    medium.offset = window.offset;
    medium.length = length;
    return true;
}

}  // namespace

int y8fs_lock_medium(int fd, std::uint8_t readonly) { return ::flock(fd, (readonly ? LOCK_SH : LOCK_EX) | LOCK_NB); }

void y8fs_memory_reset(y8fs_memory& memory) {
    memory.fail_read = memory.fail_write = memory.tear_write = memory.fail_sync = 0;
    memory.torn_sectors = 0;
    memory.reads = memory.writes = memory.syncs = 0;
    memory.epochs.assign(1, {});
}

bool y8fs_medium_open(y8fs_medium& medium, const char* path, y8fs_kind kind, std::uint8_t readonly,
                      const y8fs_window* window, long* size_kb) {
    medium = {};
    struct stat opened {};
    const int fd = kind == y8fs_kind::image ? open_image(path, readonly)
                                            : open_device(path, size_kb, readonly, &opened);
    if (fd < 0) return false;
    y8fs_medium result;
    result.kind = y8fs_medium_kind::file;
    result.fd = fd;
    if (window != nullptr && !place_window(result, fd, *window, path)) {
        ::close(fd);
        return false;
    }
    const int locked = result.kind == y8fs_medium_kind::window ? lock_window(fd, readonly, result.offset, result.length)
                                                               : lock_whole(fd, readonly, true);
    if (locked != 0) {
        y8fs_report_locked(fd, path);
        ::close(fd);
        return false;
    }
    if (kind == y8fs_kind::device) {
        const int image = lock_backing_image(fd, opened, readonly, path);
        if (image == -2) {
            ::close(fd);
            return false;
        }
        result.image = image;
    }
    medium = result;
    return true;
}

y8fs_medium y8fs_medium_of_fd(int fd) {
    y8fs_medium medium;
    medium.kind = y8fs_medium_kind::file;
    medium.fd = fd;
    return medium;
}

y8fs_medium y8fs_medium_of_memory(y8fs_memory& memory) {
    y8fs_medium medium;
    medium.kind = y8fs_medium_kind::memory;
    medium.memory = &memory;
    return medium;
}

bool y8fs_medium_open_memory(y8fs_medium& medium, y8fs_memory& memory, std::uint8_t readonly, const char* path) {
    medium = {};
    if (memory.writer || (readonly == 0 && memory.readers != 0)) {
        y8fs_report(y8fs_error_text(y8fs_error::medium_locked), path);
        return false;
    }
    medium = y8fs_medium_of_memory(memory);
    if (readonly != 0) {
        ++memory.readers;
        medium.memory_lock = 1;
    } else {
        memory.writer = true;
        medium.memory_lock = 2;
    }
    return true;
}

int y8fs_medium_close(y8fs_medium& medium) {
    int result = 0;
    if (medium.memory_lock == 1) --medium.memory->readers;
    if (medium.memory_lock == 2) medium.memory->writer = false;
    // The close lets go of the locks: one that was let go of first would
    // show the medium free while its descriptor still holds the file open
    // (a file system under it could not be unmounted yet).
    if (medium.fd >= 0 && ::close(medium.fd) != 0) {
        y8fs_report_errno("y8fs_close - closing unit");
        result = -1;
    }
    if (medium.image >= 0) ::close(medium.image);
    medium = {};
    return result;
}

namespace {

// Whether this read of `memory` is the one to fail (EIO). Reads may come
// from threads side by side: each is counted once.
bool memory_read_fails(y8fs_memory& memory) {
    if (std::atomic_ref<std::size_t>(memory.reads).fetch_add(1) + 1 != memory.fail_read) return false;
    errno = EIO;
    return true;
}

std::int64_t memory_read(y8fs_memory& memory, std::uint64_t offset, std::span<std::uint8_t> bytes) {
    if (memory_read_fails(memory)) return -1;
    if (offset >= memory.bytes.size()) return 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), memory.bytes.size() - offset));
    std::copy_n(memory.bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, bytes.begin());
    return static_cast<std::int64_t>(n);
}

bool memory_write(y8fs_memory& memory, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    const std::size_t k = ++memory.writes;
    if (k == memory.fail_write) {
        errno = EIO;
        return false;
    }
    if (offset > memory.bytes.size() || bytes.size() > memory.bytes.size() - offset) {
        errno = ENOSPC;  // a memory medium has the size it was made with
        return false;
    }
    std::span<const std::uint8_t> landing = bytes;
    const bool torn = k == memory.tear_write;
    if (torn) {
        // The first sectors the write covers, counted from the sector its first byte is in.
        const std::uint64_t end = (offset / y8fs::sector_size + memory.torn_sectors) * y8fs::sector_size;
        landing = bytes.first(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), end - offset)));
    }
    std::copy(landing.begin(), landing.end(), memory.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    if (!landing.empty()) memory.epochs.back().push_back({offset, {landing.begin(), landing.end()}});
    if (torn) {
        errno = EIO;
        return false;
    }
    return true;
}

int memory_sync(y8fs_memory& memory) {
    if (++memory.syncs == memory.fail_sync) {
        errno = EIO;
        return -1;
    }
    memory.epochs.emplace_back();
    return 0;
}

// The part of a read of `count` bytes at `offset` that lies in the window.
std::size_t in_window(const y8fs_medium& medium, std::uint64_t offset, std::size_t count) {
    if (offset >= medium.length) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, medium.length - offset));
}

// Whether a write of `count` bytes at `offset` lies in the window; ENOSPC when not.
bool fits_window(const y8fs_medium& medium, std::uint64_t offset, std::uint64_t count) {
    if (offset <= medium.length && count <= medium.length - offset) return true;
    errno = ENOSPC;
    return false;
}

}  // namespace

std::int64_t y8fs_medium_read(const y8fs_medium& medium, std::uint64_t offset, std::span<std::uint8_t> bytes) {
    switch (medium.kind) {
        case y8fs_medium_kind::file:
            return sys::read(medium.fd, offset, bytes);
        case y8fs_medium_kind::window:
            return sys::read(medium.fd, medium.offset + offset, bytes.first(in_window(medium, offset, bytes.size())));
        case y8fs_medium_kind::memory:
            return memory_read(*medium.memory, offset, bytes);
        case y8fs_medium_kind::none:
            break;
    }
    errno = EBADF;
    return -1;
}

std::int64_t y8fs_medium_read_held(const y8fs_medium& medium, std::uint64_t offset, std::span<std::uint8_t> bytes) {
    switch (medium.kind) {
        case y8fs_medium_kind::file:
            return sys::read_held(medium.fd, offset, bytes);
        case y8fs_medium_kind::window:
            return sys::read_held(medium.fd, medium.offset + offset,
                                  bytes.first(in_window(medium, offset, bytes.size())));
        case y8fs_medium_kind::memory:
            return memory_read(*medium.memory, offset, bytes);
        case y8fs_medium_kind::none:
            break;
    }
    errno = EBADF;
    return -1;
}

bool y8fs_medium_write(const y8fs_medium& medium, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    switch (medium.kind) {
        case y8fs_medium_kind::file:
            return sys::write(medium.fd, offset, bytes);
        case y8fs_medium_kind::window:
            return fits_window(medium, offset, bytes.size()) && sys::write(medium.fd, medium.offset + offset, bytes);
        case y8fs_medium_kind::memory:
            return memory_write(*medium.memory, offset, bytes);
        case y8fs_medium_kind::none:
            break;
    }
    errno = EBADF;
    return false;
}

int y8fs_medium_sync(const y8fs_medium& medium) {
    switch (medium.kind) {
        case y8fs_medium_kind::file:
        case y8fs_medium_kind::window:
            return sys::sync(medium.fd);
        case y8fs_medium_kind::memory:
            return memory_sync(*medium.memory);
        case y8fs_medium_kind::none:
            break;
    }
    errno = EBADF;
    return -1;
}

std::int64_t y8fs_medium_size(const y8fs_medium& medium) {
    switch (medium.kind) {
        case y8fs_medium_kind::file:
            return sys::size(medium.fd);
        case y8fs_medium_kind::window:
            return static_cast<std::int64_t>(medium.length);
        case y8fs_medium_kind::memory:
            return static_cast<std::int64_t>(medium.memory->bytes.size());
        case y8fs_medium_kind::none:
            break;
    }
    errno = EBADF;
    return -1;
}

std::int64_t y8fs_medium_sectors(const y8fs_medium& medium) {
    const std::int64_t bytes = y8fs_medium_size(medium);
    return bytes < 0 ? -1 : bytes / static_cast<std::int64_t>(y8fs::sector_size);
}

void y8fs_medium_start_writeback(const y8fs_medium& medium, std::uint64_t offset, std::uint64_t bytes) {
    int fd = -1;
    std::uint64_t position = 0;
    if (!y8fs_medium_splice_source(medium, offset, &fd, &position)) return;
    (void)::sync_file_range(fd, static_cast<off64_t>(position), static_cast<off64_t>(bytes), SYNC_FILE_RANGE_WRITE);
}

int y8fs_medium_cut(const y8fs_medium& medium, std::uint64_t bytes) {
    if (medium.kind == y8fs_medium_kind::memory) {
        if (medium.memory->bytes.size() <= bytes) return 0;
        medium.memory->bytes.resize(static_cast<std::size_t>(bytes));
        return 1;
    }
    if (medium.kind != y8fs_medium_kind::file) return 0;  // a window: its partition keeps its size
    struct stat st {};
    if (::fstat(medium.fd, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) <= bytes) return 0;
    return ::ftruncate(medium.fd, static_cast<off_t>(bytes)) == 0 ? 1 : -1;
}

int y8fs_medium_copy_in(int in, std::uint64_t from, const y8fs_medium& medium, std::uint64_t to, std::uint64_t bytes) {
    switch (medium.kind) {
        case y8fs_medium_kind::file:
            return sys::copy_in(in, from, medium.fd, to, bytes);
        case y8fs_medium_kind::window:
            if (!fits_window(medium, to, bytes)) return -1;
            return sys::copy_in(in, from, medium.fd, medium.offset + to, bytes);
        case y8fs_medium_kind::memory:
        case y8fs_medium_kind::none:
            break;
    }
    return 0;  // through the library's buffers, where the memory's faults reach
}

bool y8fs_medium_splice_source(const y8fs_medium& medium, std::uint64_t offset, int* fd, std::uint64_t* position) {
    if (medium.kind != y8fs_medium_kind::file && medium.kind != y8fs_medium_kind::window) return false;
    *fd = medium.fd;
    *position = (medium.kind == y8fs_medium_kind::window ? medium.offset : 0) + offset;
    return true;
}

bool y8fs_medium_is_device(const y8fs_medium& medium) {
    struct stat st {};
    return medium.fd >= 0 && ::fstat(medium.fd, &st) == 0 && S_ISBLK(st.st_mode);
}
