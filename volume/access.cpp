// Opening, locking and closing a volume, and whole-sector transfers.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/sysmacros.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lock_holders.h"
#include "medium_io.h"
#include "medium_system.h"
#include "y8fs.h"

std::array<std::uint8_t, y8fs::sector_size> y8fs_buf;

namespace {

constexpr char dev_prefix[] = "/dev/";
constexpr std::size_t dev_prefix_len = sizeof dev_prefix - 1;

// The last sector whose byte position a seek can take.
constexpr std::uint64_t last_seekable = std::numeric_limits<off_t>::max() / y8fs::sector_size;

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

// The backing image files locked for the loop devices open here.
struct BackingLock {
    int device;  // the loop device's descriptor
    dev_t rdev;  // and its device number
    int image;   // the image file's descriptor, which holds the lock
};
std::vector<BackingLock> backing_locks;

// Lets go of the lock on the image behind the device open on `fd`, if any.
void release_backing(int fd) {
    for (auto it = backing_locks.begin(); it != backing_locks.end(); ++it) {
        if (it->device == fd) {
            ::close(it->image);
            backing_locks.erase(it);
            return;
        }
    }
}

// Lets go of the locks of devices closed without y8fs_close (a short-lived
// open of the library's own, say): their descriptor is closed or now names
// something else. `fresh` is a descriptor just opened, whose number no
// device of an entry can hold any longer.
void release_stale_backing(int fresh) {
    for (auto it = backing_locks.begin(); it != backing_locks.end();) {
        struct stat st {};
        if (it->device == fresh || ::fstat(it->device, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != it->rdev) {
            ::close(it->image);
            it = backing_locks.erase(it);
        } else {
            ++it;
        }
    }
}

// Closes a medium opened here, with the lock of a loop device's image.
void close_medium(int fd) {
    release_backing(fd);
    ::close(fd);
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
// by path would, so that either open keeps the other out. 0 when it is no
// loop device or the lock is had; -1 after the message that it is locked.
int lock_backing_image(int fd, const struct stat& device, std::uint8_t readonly, const char* path) {
    release_stale_backing(fd);
    loop_info64 info{};
    if (::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) return 0;
    const std::string backing = loop_backing_path(device.st_rdev);
    if (backing.empty()) return 0;
    const int image = ::open(backing.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (image < 0) return 0;  // gone or out of reach: no program can open it by that path either
    struct stat st {};
    if (::fstat(image, &st) != 0 || static_cast<std::uint64_t>(st.st_ino) != info.lo_inode ||
        static_cast<std::uint64_t>(st.st_dev) != info.lo_device) {
        ::close(image);
        return 0;
    }
    if (y8fs_lock_medium(image, readonly) != 0) {
        y8fs_report_locked(image, path);
        ::close(image);
        return -1;
    }
    backing_locks.push_back({fd, device.st_rdev, image});
    return 0;
}

}  // namespace

int y8fs_lock_medium(int fd, std::uint8_t readonly) {
    return ::flock(fd, (readonly ? LOCK_SH : LOCK_EX) | LOCK_NB);
}

int y8fs_open_device(const char* path, long* size_kb, std::uint8_t readonly) {
    long unused_size = 0;
    if (size_kb == nullptr) size_kb = &unused_size;

    struct stat st {};
    if (::stat(path, &st) != 0) {
        y8fs_report_errno(path);
        return -1;
    }
    if (!S_ISBLK(st.st_mode)) {
        y8fs_report("y8fs_open: Not a block device (%s)\n", path);
        return -1;
    }
    if (::access(path, readonly ? R_OK : (R_OK | W_OK)) != 0) {
        y8fs_report("y8fs_open: Can't access %s\n", path);
        return -1;
    }
    if (std::strncmp(path, dev_prefix, dev_prefix_len) != 0) {
        y8fs_report("y8fs_open: %s must be in the /dev/ directory!\n", path);
        return -1;
    }
    const char* device_name = path + dev_prefix_len;
    // The two floppy drives are whole disks, not partitions.
    if (std::strcmp(device_name, "fd0") != 0 && std::strcmp(device_name, "fd1") != 0) {
        const int found = find_partition(device_name, size_kb);
        if (found < 0) return -1;
        if (found == 0) {
            y8fs_report("y8fs_open: Not a disk partition! %s\n", path);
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
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISBLK(opened.st_mode) || opened.st_rdev != st.st_rdev) {
        y8fs_report("y8fs_open: Not a block device (%s)\n", path);
        ::close(fd);
        return -1;
    }
    if (y8fs_lock_medium(fd, readonly) != 0) {
        y8fs_report_locked(fd, path);
        ::close(fd);
        return -1;
    }
    if (lock_backing_image(fd, opened, readonly, path) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

// Opens the image file at `path`: it must already be a regular file, and
// what is opened must be that very file (not a FIFO or device put in its
// place after the check). O_NONBLOCK keeps a FIFO swapped in from stalling
// the open; it has no effect on a regular file and is cleared after.
int open_image(const char* path, std::uint8_t readonly) {
    struct stat st {};
    if (::stat(path, &st) != 0) {
        y8fs_report_errno(path);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        y8fs_report("y8fs_open: Not a regular file (%s)\n", path);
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
        y8fs_report("y8fs_open: Not a regular file (%s)\n", path);
        ::close(fd);
        return -1;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status != -1) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    if (y8fs_lock_medium(fd, readonly) != 0) {
        y8fs_report_locked(fd, path);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void y8fs_close_medium(int fd) { close_medium(fd); }

std::int64_t y8fs_medium_sectors(int fd) {
    const std::int64_t bytes = y8fs_medium_size(fd);
    return bytes < 0 ? -1 : bytes / static_cast<std::int64_t>(y8fs::sector_size);
}

int y8fs_open_medium(const char* path, y8fs_kind kind, std::uint8_t readonly, std::uint64_t* sectors) {
    const int fd = kind == y8fs_kind::image ? open_image(path, readonly) : y8fs_open_device(path, nullptr, readonly);
    if (fd < 0 || sectors == nullptr) return fd;
    const std::int64_t size = y8fs_medium_sectors(fd);
    if (size < 0) {
        y8fs_report("y8fs_open: Could not get the size of %s (%s)\n", path, std::strerror(errno));
        close_medium(fd);
        return -1;
    }
    *sectors = static_cast<std::uint64_t>(size);
    return fd;
}

y8fs_volume* y8fs_open(const char* path, std::uint8_t readonly) {
    return y8fs_open_trusted(path, y8fs_kind::device, readonly);
}

namespace {

// y8fs_open_medium for a volume about to be loaded, with the line that
// names the open's failure; the medium's size in `sectors` when not null.
int open_volume_medium(const char* path, y8fs_kind kind, std::uint8_t readonly, std::uint64_t* sectors) {
    const int fd = y8fs_open_medium(path, kind, readonly, sectors);
    if (fd < 0) {
        y8fs_report("y8fs_open: Could not open (%s) for reading%s\n", path, readonly ? "" : "/writing");
    }
    return fd;
}

y8fs_volume* load_head(int fd, const char* path);
y8fs_volume* load_records(y8fs_volume* volume, const char* path);

// Whether the table that the counters of `volume` claim can be on its
// medium of `sectors` sectors: no more records than slots, and every
// record's sector on the medium. A damaged counter is found here, before
// memory for the records is asked for; false after a line naming the
// volume and the counter.
bool table_fits(const y8fs_volume& volume, const char* path, std::uint64_t sectors) {
    using namespace y8fs;
    const std::uint32_t cur_objects = get(volume.counters, counter::CurObjects);
    const std::uint32_t max_objects = get(volume.counters, counter::MaxObjects);
    if (cur_objects > max_objects) {
        y8fs_report("y8fs_open: CurObjects %" PRIu32 " of %s exceeds MaxObjects %" PRIu32
                    ": the table is not read\n",
                    cur_objects, path, max_objects);
        return false;
    }
    const std::uint64_t records_end = y8fs::records_end(volume.counters);
    if (cur_objects != 0 && records_end > sectors) {
        y8fs_report("y8fs_open: the records of CurObjects %" PRIu32 " of %s would end at sector %" PRIu64
                    ", beyond the medium's %" PRIu64 " sectors: the table is not read\n",
                    cur_objects, path, records_end, sectors);
        return false;
    }
    return true;
}

}  // namespace

y8fs_volume* y8fs_open_counters(const char* path, y8fs_kind kind, std::uint8_t readonly) {
    std::uint64_t sectors = 0;
    const int fd = open_volume_medium(path, kind, readonly, &sectors);
    if (fd < 0) return nullptr;
    y8fs_volume* volume = load_head(fd, path);
    if (volume == nullptr) return nullptr;
    if (!table_fits(*volume, path, sectors)) {
        close_medium(fd);
        std::free(volume);
        return nullptr;
    }
    return volume;
}

y8fs_volume* y8fs_open_volume(const char* path, y8fs_kind kind, std::uint8_t readonly) {
    y8fs_volume* volume = y8fs_open_counters(path, kind, readonly);
    return volume == nullptr ? nullptr : load_records(volume, path);
}

y8fs_volume* y8fs_open_trusted(const char* path, y8fs_kind kind, std::uint8_t readonly) {
    const int fd = open_volume_medium(path, kind, readonly, nullptr);
    return fd < 0 ? nullptr : y8fs_load(fd, path);
}

namespace {

// Table sectors taken per read while loading: few calls, and a buffer that
// stays small beside the table it fills.
constexpr std::size_t load_chunk_sectors = 2048;  // 1 MiB

// Fills `bytes` with the whole sectors from `sector` on: one large read.
// After a short or failed one the rest is read a sector at a time, so that a
// failure is pinned to the first sector that cannot be read whole. The
// number of sectors read whole from the start of the run.
std::size_t read_table_run(int fd, std::uint64_t sector, std::span<std::uint8_t> bytes) {
    const std::size_t sectors = bytes.size() / y8fs::sector_size;
    const std::int64_t got = y8fs_medium_read(fd, sector * y8fs::sector_size, bytes);
    std::size_t whole = got < 0 ? 0 : static_cast<std::size_t>(got) / y8fs::sector_size;
    for (; whole < sectors; ++whole) {
        const std::span<std::uint8_t> one = bytes.subspan(whole * y8fs::sector_size, y8fs::sector_size);
        if (y8fs_medium_read(fd, (sector + whole) * y8fs::sector_size, one) != static_cast<std::int64_t>(one.size())) {
            break;
        }
    }
    return whole;
}

// A large table is filled once from start to end: on huge pages that costs a
// few hundred page faults in place of one per 4 KiB, which would take longer
// than reading the table. Only advice: the table works on any pages.
void advise_huge_pages(void* block, std::size_t size) {
    constexpr std::size_t worth_it = std::size_t{4} << 20;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (size < worth_it || page <= 0) return;
    const auto page_size = static_cast<std::uintptr_t>(page);
    const auto begin = (reinterpret_cast<std::uintptr_t>(block) + page_size - 1) / page_size * page_size;
    const auto end = (reinterpret_cast<std::uintptr_t>(block) + size) / page_size * page_size;
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Fills `table` with its `count` records from the table sectors that begin
// at `first`, read through `chunk` (sized here, up to 1 MiB, and kept by a
// caller that reads piece after piece). On a sector that cannot be read
// whole: that sector's number in `failed` and false.
bool load_table(int fd, std::uint64_t first, mhead* table, std::uint32_t count, std::vector<std::uint8_t>& chunk,
                std::uint64_t* failed) {
    *failed = first;
    if (!y8fs_seekable(fd, first)) return false;
    const std::uint64_t sectors = y8fs::table_sectors(count);
    chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(sectors, load_chunk_sectors)) * y8fs::sector_size);
    std::uint32_t copied = 0;
    for (std::uint64_t done = 0; done < sectors;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(sectors - done, load_chunk_sectors));
        const std::size_t whole = read_table_run(fd, first + done, std::span(chunk).first(n * y8fs::sector_size));
        for (std::size_t slot = 0; slot < whole * y8fs::slots_per_sector && copied < count; ++slot, ++copied) {
            std::memcpy(table[copied].data(), chunk.data() + slot * y8fs::slot_size, y8fs::mhead_size);
        }
        if (whole < n) {
            *failed = first + done + whole;
            return false;
        }
        done += n;
    }
    return true;
}

}  // namespace

namespace {

// Reads sector 0 of the medium open on `fd`, checks the signature and the
// version and makes the handle, with no records yet. nullptr, after a
// message naming `path` and with `fd` closed, when it is no Y8_FS volume.
y8fs_volume* load_head(int fd, const char* path) {
    std::array<std::uint8_t, y8fs::sector_size> first{};
    if (!y8fs_read_sectors_at(fd, 0, first)) {
        y8fs_report("y8fs_open: Could not read 1st block (%s)\n", path);
        close_medium(fd);
        return nullptr;
    }
    const std::uint8_t* sb = first.data();
    if (!std::equal(y8fs::signature.begin(), y8fs::signature.end(), sb + y8fs::signature_offset)) {
        y8fs_report("y8fs_open: Signature wrong on %s (begins with %.2x %.2x %.2x %.2x)\n", path, sb[8],
                    sb[9], sb[10], sb[11]);
        close_medium(fd);
        return nullptr;
    }
    if (!std::equal(y8fs::version.begin(), y8fs::version.end(), sb + y8fs::version_offset)) {
        const char* text = reinterpret_cast<const char*>(sb + y8fs::version_offset);
        const int len = static_cast<int>(strnlen(text, y8fs::sector_size - y8fs::version_offset));
        y8fs_report("y8fs_open: version wrong on %s (%.*s)\n", path, len, text);
        close_medium(fd);
        return nullptr;
    }

    auto* volume = static_cast<y8fs_volume*>(safalloc(sizeof(y8fs_volume)));
    if (volume == nullptr) {
        close_medium(fd);
        return nullptr;
    }
    volume->fd = fd;
    volume->floppy = y8fs::is_floppy({sb, y8fs::sector_size});
    std::copy_n(sb + y8fs::counters_offset, y8fs::counters_size, volume->counters.begin());
    volume->table = nullptr;
    return volume;
}

void report_unreadable(std::uint64_t sector, const char* path) {
    y8fs_report("y8fs_open: Colud not read sector #%" PRIu64 " (%s)\n", sector, path);
}

// The records of the handle that load_head made, read into it. nullptr,
// after the message, with the handle released and its descriptor closed,
// when a table sector cannot be read.
y8fs_volume* load_records(y8fs_volume* volume, const char* path) {
    const int fd = volume->fd;
    const std::uint32_t count = y8fs::get(volume->counters, y8fs::counter::CurObjects);
    if (count == 0) return volume;

    // CurObjects is taken as it stands; the size is formed in 64 bits so that
    // a damaged counter ends in a clean allocation or read failure, and the
    // table is read in chunks so that memory grows only with what is read.
    volume->table = static_cast<mhead*>(safalloc(std::size_t{count} * sizeof(mhead)));
    if (volume->table == nullptr) {
        close_medium(fd);
        std::free(volume);
        return nullptr;
    }
    advise_huge_pages(volume->table, std::size_t{count} * sizeof(mhead));
    std::uint64_t failed = 0;
    std::vector<std::uint8_t> chunk;
    if (!load_table(fd, y8fs::get(volume->counters, y8fs::counter::FirstDataSector), volume->table, count, chunk,
                    &failed)) {
        report_unreadable(failed, path);
        close_medium(fd);
        std::free(volume->table);
        std::free(volume);
        return nullptr;
    }
    return volume;
}

}  // namespace

y8fs_volume* y8fs_load(int fd, const char* path) {
    y8fs_volume* volume = load_head(fd, path);
    return volume == nullptr ? nullptr : load_records(volume, path);
}

y8fs_volume* y8fs_load_without_table(int fd, const char* path) { return load_head(fd, path); }

y8fs_volume* y8fs_open_without_table(const char* path, y8fs_kind kind, std::uint8_t readonly) {
    const int fd = open_volume_medium(path, kind, readonly, nullptr);
    return fd < 0 ? nullptr : load_head(fd, path);
}

int y8fs_read_piece(const y8fs_volume& volume, const char* path, std::uint32_t first, y8fs_piece& piece) {
    const std::uint32_t count = y8fs::get(volume.counters, y8fs::counter::CurObjects);
    constexpr std::uint32_t piece_slots = load_chunk_sectors * y8fs::slots_per_sector;
    piece.first = first;
    piece.records.resize(first < count ? std::min(count - first, piece_slots) : 0);
    if (piece.records.empty()) return 0;
    std::uint64_t failed = 0;
    const std::uint64_t sector =
        std::uint64_t{y8fs::get(volume.counters, y8fs::counter::FirstDataSector)} + first / y8fs::slots_per_sector;
    if (!load_table(volume.fd, sector, piece.records.data(), static_cast<std::uint32_t>(piece.records.size()),
                    piece.sectors, &failed)) {
        report_unreadable(failed, path);
        piece.records.clear();
        return -1;
    }
    return 0;
}

namespace {

// Makes `piece` the size of the records from slot `first` on (a piece's
// worth up to CurObjects) and gives the table sector they start in; none
// to read when piece.count is 0.
std::uint64_t size_slots(const y8fs_volume& volume, std::uint32_t first, y8fs_slots& piece) {
    const std::uint32_t count = y8fs::get(volume.counters, y8fs::counter::CurObjects);
    piece.first = first;
    piece.count = first < count ? std::min(count - first, y8fs_slots_piece) : 0;
    piece.sectors.resize(static_cast<std::size_t>(y8fs::table_sectors(piece.count)) * y8fs::sector_size);
    return std::uint64_t{y8fs::get(volume.counters, y8fs::counter::FirstDataSector)} +
           first / y8fs::slots_per_sector;
}

}  // namespace

int y8fs_read_slots(const y8fs_volume& volume, const char* path, std::uint32_t first, y8fs_slots& piece) {
    const std::uint64_t sector = size_slots(volume, first, piece);
    if (piece.count == 0) return 0;
    std::uint64_t failed = sector;
    if (y8fs_seekable(volume.fd, sector)) {
        const std::size_t whole = read_table_run(volume.fd, sector, piece.sectors);
        if (whole == piece.sectors.size() / y8fs::sector_size) return 0;
        failed = sector + whole;
    }
    report_unreadable(failed, path);
    piece.count = 0;
    return -1;
}

int y8fs_read_slots_held(const y8fs_volume& volume, std::uint32_t first, y8fs_slots& piece) {
    const std::uint64_t sector = size_slots(volume, first, piece);
    if (piece.count == 0) return 0;
    if (sector <= last_seekable &&
        y8fs_medium_read_held(volume.fd, sector * y8fs::sector_size, piece.sectors) ==
            static_cast<std::int64_t>(piece.sectors.size())) {
        return 0;
    }
    piece.count = 0;
    return -1;
}

int y8fs_close(y8fs_volume* volume) {
    if (::flock(volume->fd, LOCK_UN) != 0) {
        y8fs_report_errno("y8fs_close - unlocking unit");
        return -1;
    }
    release_backing(volume->fd);
    if (::close(volume->fd) != 0) {
        y8fs_report_errno("y8fs_close - closing unit");
        return -1;
    }
    std::free(volume->table);
    std::free(volume);
    return 0;
}

int y8fs_seek_sector(int fd, std::uint64_t sector) {
    off_t result = -1;
    if (sector > last_seekable) {
        errno = EINVAL;
    } else {
        result = ::lseek(fd, static_cast<off_t>(sector * y8fs::sector_size), SEEK_SET);
    }
    if (result == -1) {
        y8fs_report_errno("llseek");
        return -1;
    }
    return 0;
}

int y8fs_read_sector(int fd, std::uint64_t sector) {
    if (y8fs_seek_sector(fd, sector) != 0) return -1;
    return y8fs_read_block(fd);
}

int y8fs_write_sector(int fd, std::uint64_t sector) {
    if (y8fs_seek_sector(fd, sector) != 0) return -1;
    return y8fs_write_block(fd);
}

namespace {

// The descriptor's position, or -1 for one that has none (a pipe): that is
// read and written as a stream.
off_t position_of(int fd) { return ::lseek(fd, 0, SEEK_CUR); }

// Moves the position past the `count` bytes just transferred from `position`.
void move_past(int fd, off_t position, std::int64_t count) {
    if (count > 0) (void)::lseek(fd, position + static_cast<off_t>(count), SEEK_SET);
}

// Reads into `bytes` at the position and moves past what was read: the
// number of bytes, fewer only at the end; -1 with errno set on a failure.
std::int64_t read_here(int fd, std::span<std::uint8_t> bytes) {
    const off_t position = position_of(fd);
    if (position < 0) {
        errno = 0;
        const std::size_t got = y8fs_read_full(fd, bytes);
        return got < bytes.size() && errno != 0 ? -1 : static_cast<std::int64_t>(got);
    }
    const std::int64_t got = y8fs_medium_read(fd, static_cast<std::uint64_t>(position), bytes);
    move_past(fd, position, got);
    return got;
}

}  // namespace

int y8fs_read_block(int fd) { return read_here(fd, y8fs_buf) == y8fs::sector_size ? 0 : -2; }

int y8fs_write_block(int fd) { return y8fs_write_blocks(fd, y8fs_buf); }

int y8fs_write_blocks(int fd, std::span<const std::uint8_t> data) {
    const off_t position = position_of(fd);
    const bool written = position < 0 ? y8fs_write_full(fd, data)
                                      : y8fs_medium_write(fd, static_cast<std::uint64_t>(position), data);
    if (!written) {
        y8fs_report_errno("y8fs_blk");
        return -1;
    }
    if (position >= 0) move_past(fd, position, static_cast<std::int64_t>(data.size()));
    return 0;
}

bool y8fs_seekable(int fd, std::uint64_t sector) {
    bool refused = sector > last_seekable;
    struct stat st {};
    if (!refused && ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        const std::int64_t size = y8fs_medium_size(fd);
        refused = size >= 0 && sector * y8fs::sector_size > static_cast<std::uint64_t>(size);
    }
    if (refused) {
        errno = EINVAL;
        y8fs_report_errno("llseek");
        return false;
    }
    return true;
}

bool y8fs_read_sectors_at(int fd, std::uint64_t sector, std::span<std::uint8_t> bytes) {
    return y8fs_seekable(fd, sector) &&
           y8fs_medium_read(fd, sector * y8fs::sector_size, bytes) == static_cast<std::int64_t>(bytes.size());
}

int y8fs_write_sectors_at(int fd, std::uint64_t sector, std::span<const std::uint8_t> bytes) {
    if (!y8fs_seekable(fd, sector)) return -1;
    if (!y8fs_medium_write(fd, sector * y8fs::sector_size, bytes)) {
        y8fs_report_errno("y8fs_blk");
        return -1;
    }
    return 0;
}

std::size_t y8fs_read_full(int fd, std::span<std::uint8_t> bytes) {
    return y8fs::transfer_all(fd, bytes, y8fs::at_position).done;
}

bool y8fs_write_full(int fd, std::span<const std::uint8_t> bytes) {
    return y8fs::system_medium::write(fd, y8fs::at_position, bytes);
}

// Any descriptor, not only a medium's: the system's positioned write-all
// loop, which the real medium's writes are too.
bool y8fs_write_full_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    return y8fs::system_medium::write(fd, offset, bytes);
}

std::int64_t y8fs_skip_sectors(int fd, std::uint32_t count) {
    return ::lseek(fd, static_cast<off_t>(std::uint64_t{count} * y8fs::sector_size), SEEK_CUR);
}

std::int64_t y8fs_tell_sector(int fd) {
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    return static_cast<std::int64_t>(position) >> 9;
}

int y8fs_sync(int fd) {
    if (y8fs_medium_sync(fd) != 0) {
        y8fs_report_errno("fsync");
        return -1;
    }
    return 0;
}

int y8fs_read_blocks(int fd, std::span<std::uint8_t> data) {
    const std::int64_t got = read_here(fd, data);
    if (got == static_cast<std::int64_t>(data.size())) return 0;
    if (got < 0) {
        y8fs_report_errno("y8fs_blk");
        return -1;
    }
    y8fs_report("y8fs_read_blocks: the medium ends before the sectors asked for\n");
    return -2;
}
