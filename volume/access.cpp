// Opening, locking and closing a volume, and whole-sector transfers.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "medium_io.h"
#include "medium_system.h"
#include "open_check.h"
#include "y8fs.h"

std::array<std::uint8_t, y8fs::sector_size> y8fs_buf;

namespace {

// The last sector whose byte position a seek can take.
constexpr std::uint64_t last_seekable = std::numeric_limits<off_t>::max() / y8fs::sector_size;

y8fs_volume* load_head(const y8fs_medium& medium, const char* path);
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
        y8fs_report(y8fs_error_text(y8fs_error::open_curobjects_of_exceeds_maxobjects_the), cur_objects, path,
                    max_objects);
        return false;
    }
    const std::uint64_t records_end = y8fs::records_end(volume.counters);
    if (cur_objects != 0 && records_end > sectors) {
        y8fs_report(y8fs_error_text(y8fs_error::open_the_records_of_curobjects_of), cur_objects, path, records_end,
                    sectors);
        return false;
    }
    return true;
}

// Releases a handle that holds no records yet, with its medium.
void drop_head(y8fs_volume* volume) {
    (void)y8fs_medium_close(volume->medium);
    std::free(volume);
}

}  // namespace

bool y8fs_open_medium(y8fs_medium& medium, const char* path, const y8fs_open_options& options) {
    if (options.memory != nullptr) return y8fs_medium_open_memory(medium, *options.memory, options.readonly, path);
    return y8fs_medium_open(medium, path, options.kind, options.readonly, options.window ? &*options.window : nullptr);
}

y8fs_volume* y8fs_open(const char* path, const y8fs_open_options& options) {
    y8fs_medium medium;
    bool opened = y8fs_open_medium(medium, path, options);
    // The size is asked for only where the counters are weighed against it.
    std::int64_t sectors = 0;
    if (opened && (options.trust == y8fs_trust::checked || options.problems != nullptr)) {
        sectors = y8fs_medium_sectors(medium);
        if (sectors < 0) {
            y8fs_report(y8fs_error_text(y8fs_error::open_could_not_get_the_size), path, std::strerror(errno));
            (void)y8fs_medium_close(medium);
            opened = false;
        }
    }
    if (!opened) {
        if (options.problems != nullptr) {
            y8fs_report(y8fs_error_text(y8fs_error::check_open_failed), path, options.readonly ? "reading" : "writing");
        } else {
            y8fs_report(y8fs_error_text(y8fs_error::open_could_not_open_for_reading), path,
                        options.readonly ? "" : "/writing");
        }
        return nullptr;
    }
    if (options.problems != nullptr) {
        // A check reports counters that put the records beyond the medium
        // as a problem, with the handle left without them.
        std::array<std::uint8_t, y8fs::sector_size> first{};
        if (y8fs_medium_read(medium, 0, first) == static_cast<std::int64_t>(first.size()) &&
            y8fs_records_beyond_medium(first, static_cast<std::uint64_t>(sectors), *options.problems)) {
            auto* volume = static_cast<y8fs_volume*>(safalloc(sizeof(y8fs_volume)));
            if (volume == nullptr) {
                (void)y8fs_medium_close(medium);
                return nullptr;
            }
            volume->medium = medium;
            std::copy_n(first.begin() + y8fs::counters_offset, y8fs::counters_size, volume->counters.begin());
            volume->table = nullptr;
            volume->floppy = y8fs::is_floppy(first);
            return volume;
        }
    }
    y8fs_volume* volume = load_head(medium, path);
    if (volume == nullptr) return nullptr;
    if (options.trust == y8fs_trust::checked && options.problems == nullptr &&
        !table_fits(*volume, path, static_cast<std::uint64_t>(sectors))) {
        drop_head(volume);
        return nullptr;
    }
    return options.table == y8fs_table_read::whole ? load_records(volume, path) : volume;
}

y8fs_volume* y8fs_open(const char* path, std::uint8_t readonly) {
    return y8fs_open_trusted(path, y8fs_kind::device, readonly);
}

y8fs_open_options y8fs_options(y8fs_kind kind, std::uint8_t readonly, y8fs_table_read table, y8fs_trust trust) {
    y8fs_open_options options;
    options.readonly = readonly;
    options.table = table;
    options.trust = trust;
    options.kind = kind;
    return options;
}

y8fs_volume* y8fs_open_counters(const char* path, y8fs_kind kind, std::uint8_t readonly) {
    return y8fs_open(path, y8fs_options(kind, readonly, y8fs_table_read::pieces, y8fs_trust::checked));
}

y8fs_volume* y8fs_open_volume(const char* path, y8fs_kind kind, std::uint8_t readonly) {
    return y8fs_open(path, y8fs_options(kind, readonly, y8fs_table_read::whole, y8fs_trust::checked));
}

y8fs_volume* y8fs_open_trusted(const char* path, y8fs_kind kind, std::uint8_t readonly) {
    return y8fs_open(path, y8fs_options(kind, readonly, y8fs_table_read::whole, y8fs_trust::trusted));
}

y8fs_volume* y8fs_open_without_table(const char* path, y8fs_kind kind, std::uint8_t readonly) {
    return y8fs_open(path, y8fs_options(kind, readonly, y8fs_table_read::none, y8fs_trust::trusted));
}

namespace {

// Table sectors taken per read while loading: few calls, and a buffer that
// stays small beside the table it fills.
constexpr std::size_t load_chunk_sectors = 2048;  // 1 MiB

// Fills `bytes` with the whole sectors from `sector` on: one large read.
// After a short or failed one the rest is read a sector at a time, so that a
// failure is pinned to the first sector that cannot be read whole. The
// number of sectors read whole from the start of the run.
std::size_t read_table_run(const y8fs_medium& medium, std::uint64_t sector, std::span<std::uint8_t> bytes) {
    const std::size_t sectors = bytes.size() / y8fs::sector_size;
    const std::int64_t got = y8fs_medium_read(medium, sector * y8fs::sector_size, bytes);
    std::size_t whole = got < 0 ? 0 : static_cast<std::size_t>(got) / y8fs::sector_size;
    for (; whole < sectors; ++whole) {
        const std::span<std::uint8_t> one = bytes.subspan(whole * y8fs::sector_size, y8fs::sector_size);
        if (y8fs_medium_read(medium, (sector + whole) * y8fs::sector_size, one) !=
            static_cast<std::int64_t>(one.size())) {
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
bool load_table(const y8fs_medium& medium, std::uint64_t first, mhead* table, std::uint32_t count,
                std::vector<std::uint8_t>& chunk, std::uint64_t* failed) {
    *failed = first;
    if (!y8fs_seekable(medium, first)) return false;
    const std::uint64_t sectors = y8fs::table_sectors(count);
    chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(sectors, load_chunk_sectors)) * y8fs::sector_size);
    std::uint32_t copied = 0;
    for (std::uint64_t done = 0; done < sectors;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(sectors - done, load_chunk_sectors));
        const std::size_t whole = read_table_run(medium, first + done, std::span(chunk).first(n * y8fs::sector_size));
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
y8fs_volume* load_head(const y8fs_medium& opened, const char* path) {
    y8fs_medium medium = opened;
    std::array<std::uint8_t, y8fs::sector_size> first{};
    if (!y8fs_read_sectors_at(medium, 0, first)) {
        y8fs_report(y8fs_error_text(y8fs_error::open_could_not_read_1st_block), path);
        (void)y8fs_medium_close(medium);
        return nullptr;
    }
    const std::uint8_t* sb = first.data();
    if (!std::equal(y8fs::signature.begin(), y8fs::signature.end(), sb + y8fs::signature_offset)) {
        y8fs_report(y8fs_error_text(y8fs_error::open_signature_wrong_on_begins_with), path, sb[8], sb[9], sb[10],
                    sb[11]);
        (void)y8fs_medium_close(medium);
        return nullptr;
    }
    if (!std::equal(y8fs::version.begin(), y8fs::version.end(), sb + y8fs::version_offset)) {
        const char* text = reinterpret_cast<const char*>(sb + y8fs::version_offset);
        const int len = static_cast<int>(strnlen(text, y8fs::sector_size - y8fs::version_offset));
        y8fs_report(y8fs_error_text(y8fs_error::open_version_wrong), path, len, text);
        (void)y8fs_medium_close(medium);
        return nullptr;
    }

    auto* volume = static_cast<y8fs_volume*>(safalloc(sizeof(y8fs_volume)));
    if (volume == nullptr) {
        (void)y8fs_medium_close(medium);
        return nullptr;
    }
    volume->medium = medium;
    volume->floppy = y8fs::is_floppy({sb, y8fs::sector_size});
    std::copy_n(sb + y8fs::counters_offset, y8fs::counters_size, volume->counters.begin());
    volume->table = nullptr;
    return volume;
}

void report_unreadable(std::uint64_t sector, const char* path) {
    y8fs_report(y8fs_error_text(y8fs_error::open_colud_not_read_sector), sector, path);
}

// The records of the handle that load_head made, read into it. nullptr,
// after the message, with the handle released and its descriptor closed,
// when a table sector cannot be read.
y8fs_volume* load_records(y8fs_volume* volume, const char* path) {
    const std::uint32_t count = y8fs::get(volume->counters, y8fs::counter::CurObjects);
    if (count == 0) return volume;

    // CurObjects is taken as it stands; the size is formed in 64 bits so that
    // a damaged counter ends in a clean allocation or read failure, and the
    // table is read in chunks so that memory grows only with what is read.
    volume->table = static_cast<mhead*>(safalloc(std::size_t{count} * sizeof(mhead)));
    if (volume->table == nullptr) {
        (void)y8fs_medium_close(volume->medium);
        std::free(volume);
        return nullptr;
    }
    advise_huge_pages(volume->table, std::size_t{count} * sizeof(mhead));
    std::uint64_t failed = 0;
    std::vector<std::uint8_t> chunk;
    if (!load_table(volume->medium, y8fs::get(volume->counters, y8fs::counter::FirstDataSector), volume->table, count,
                    chunk, &failed)) {
        report_unreadable(failed, path);
        (void)y8fs_medium_close(volume->medium);
        std::free(volume->table);
        std::free(volume);
        return nullptr;
    }
    return volume;
}

}  // namespace

y8fs_volume* y8fs_load(const y8fs_medium& medium, const char* path) {
    y8fs_volume* volume = load_head(medium, path);
    return volume == nullptr ? nullptr : load_records(volume, path);
}

y8fs_volume* y8fs_load(int fd, const char* path) { return y8fs_load(y8fs_medium_of_fd(fd), path); }

int y8fs_read_piece(const y8fs_volume& volume, const char* path, std::uint32_t first, y8fs_piece& piece) {
    const std::uint32_t count = y8fs::get(volume.counters, y8fs::counter::CurObjects);
    constexpr std::uint32_t piece_slots = load_chunk_sectors * y8fs::slots_per_sector;
    piece.first = first;
    piece.records.resize(first < count ? std::min(count - first, piece_slots) : 0);
    if (piece.records.empty()) return 0;
    std::uint64_t failed = 0;
    const std::uint64_t sector = std::uint64_t{y8fs::get(volume.counters, y8fs::counter::FirstDataSector)} +
                                 first / y8fs::slots_per_sector;
    if (!load_table(volume.medium, sector, piece.records.data(), static_cast<std::uint32_t>(piece.records.size()),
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
    return std::uint64_t{y8fs::get(volume.counters, y8fs::counter::FirstDataSector)} + first / y8fs::slots_per_sector;
}

}  // namespace

int y8fs_read_slots(const y8fs_volume& volume, const char* path, std::uint32_t first, y8fs_slots& piece) {
    const std::uint64_t sector = size_slots(volume, first, piece);
    if (piece.count == 0) return 0;
    std::uint64_t failed = sector;
    if (y8fs_seekable(volume.medium, sector)) {
        const std::size_t whole = read_table_run(volume.medium, sector, piece.sectors);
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
    if (sector <= last_seekable && y8fs_medium_read_held(volume.medium, sector * y8fs::sector_size, piece.sectors) ==
                                       static_cast<std::int64_t>(piece.sectors.size())) {
        return 0;
    }
    piece.count = 0;
    return -1;
}

int y8fs_close(y8fs_volume* volume) {
    const int closed = y8fs_medium_close(volume->medium);
    std::free(volume->table);
    std::free(volume);
    return closed;
}

int y8fs_seek_sector(y8fs_medium& medium, std::uint64_t sector) {
    if (!y8fs_seekable(medium, sector)) return -1;
    medium.position = sector * y8fs::sector_size;
    return 0;
}

int y8fs_read_sector(y8fs_medium& medium, std::uint64_t sector) {
    if (y8fs_seek_sector(medium, sector) != 0) return -1;
    return y8fs_read_block(medium);
}

int y8fs_write_sector(y8fs_medium& medium, std::uint64_t sector) {
    if (y8fs_seek_sector(medium, sector) != 0) return -1;
    return y8fs_write_block(medium);
}

namespace {

// Reads into `bytes` at the position and moves past what was read: the
// number of bytes, fewer only at the end; -1 with errno set on a failure.
std::int64_t read_here(y8fs_medium& medium, std::span<std::uint8_t> bytes) {
    const std::int64_t got = y8fs_medium_read(medium, medium.position, bytes);
    if (got > 0) medium.position += static_cast<std::uint64_t>(got);
    return got;
}

}  // namespace

int y8fs_read_block(y8fs_medium& medium) { return read_here(medium, y8fs_buf) == y8fs::sector_size ? 0 : -2; }

int y8fs_write_block(y8fs_medium& medium) { return y8fs_write_blocks(medium, y8fs_buf); }

int y8fs_write_blocks(y8fs_medium& medium, std::span<const std::uint8_t> data) {
    if (!y8fs_medium_write(medium, medium.position, data)) {
        y8fs_report_errno("y8fs_blk");
        return -1;
    }
    medium.position += data.size();
    return 0;
}

bool y8fs_seekable(const y8fs_medium& medium, std::uint64_t sector) {
    bool refused = sector > last_seekable;
    // A device, and a window, refuse positions beyond their end; an image
    // file takes any.
    if (!refused && (medium.kind == y8fs_medium_kind::window || y8fs_medium_is_device(medium))) {
        const std::int64_t size = y8fs_medium_size(medium);
        refused = size >= 0 && sector * y8fs::sector_size > static_cast<std::uint64_t>(size);
    }
    if (refused) {
        errno = EINVAL;
        y8fs_report_errno("llseek");
        return false;
    }
    return true;
}

bool y8fs_read_sectors_at(const y8fs_medium& medium, std::uint64_t sector, std::span<std::uint8_t> bytes) {
    return y8fs_seekable(medium, sector) &&
           y8fs_medium_read(medium, sector * y8fs::sector_size, bytes) == static_cast<std::int64_t>(bytes.size());
}

int y8fs_write_sectors_at(const y8fs_medium& medium, std::uint64_t sector, std::span<const std::uint8_t> bytes) {
    if (!y8fs_seekable(medium, sector)) return -1;
    if (!y8fs_medium_write(medium, sector * y8fs::sector_size, bytes)) {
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

std::int64_t y8fs_skip_sectors(y8fs_medium& medium, std::uint32_t count) {
    medium.position += std::uint64_t{count} * y8fs::sector_size;
    return static_cast<std::int64_t>(medium.position);
}

std::int64_t y8fs_tell_sector(const y8fs_medium& medium) { return static_cast<std::int64_t>(medium.position >> 9); }

int y8fs_sync(const y8fs_medium& medium) {
    if (y8fs_medium_sync(medium) != 0) {
        y8fs_report_errno("fsync");
        return -1;
    }
    return 0;
}

int y8fs_read_blocks(y8fs_medium& medium, std::span<std::uint8_t> data) {
    const std::int64_t got = read_here(medium, data);
    if (got == static_cast<std::int64_t>(data.size())) return 0;
    if (got < 0) {
        y8fs_report_errno("y8fs_blk");
        return -1;
    }
    y8fs_report("%s", y8fs_error_text(y8fs_error::read_blocks_the_medium_ends_before_the));
    return -2;
}
