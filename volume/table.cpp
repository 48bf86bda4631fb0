// Finding, placing, recording and removing entries of the object table.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "y8fs.h"

namespace {

using namespace y8fs;

// The best fit starts from this leftover: a deleted run longer than the
// request by this much or more is never reused.
constexpr std::uint32_t no_fit = 100000000;

std::uint32_t cur_objects(const y8fs_volume* volume) { return get(volume->counters, counter::CurObjects); }

bool is_deleted(const mhead& record) { return (get(record, rec::flags) & flag_deleted) != 0; }

// The record's name equals `name` byte for byte. A name that fills its 64
// bytes without a terminator is taken as those 64 bytes.
bool name_is(const mhead& record, const char* name) {
    const char* own = reinterpret_cast<const char*>(record.data() + rec::name_offset);
    const std::size_t length = strnlen(own, rec::name_size);
    return std::strlen(name) == length && std::memcmp(own, name, length) == 0;
}

bool type_is(const mhead& record, const y8fs_type* type) {
    return type == nullptr || std::equal(type->begin(), type->end(), record.begin() + rec::type_offset);
}

// Replaces `bytes.size()` bytes at `offset` of sector `sector` and writes the
// sector back, durably. A sector that cannot be read whole is not written.
int rewrite_sector(int fd, std::uint64_t sector, std::size_t offset, std::span<const std::uint8_t> bytes) {
    if (y8fs_read_sector(fd, sector) != 0) return -1;
    std::copy(bytes.begin(), bytes.end(), y8fs_buf.begin() + static_cast<std::ptrdiff_t>(offset));
    if (y8fs_write_sector(fd, sector) != 0) return -1;
    return y8fs_sync(fd);
}

std::uint64_t slot_sector(const y8fs_volume* volume, std::uint32_t index) {
    return std::uint64_t{get(volume->counters, counter::FirstDataSector)} + index / slots_per_sector;
}

std::size_t slot_offset(std::uint32_t index) { return (index % slots_per_sector) * slot_size; }

// Whether `sectors` sectors from `first` may take new data: inside the data
// area, from the end of the table to MaxSectors, and on no sector that a
// live entry claims. On a sound volume every deleted entry's run and the
// run from FirstAvail are; a damaged append point or entry must not make
// the data overwrite sector 0, the system areas, the table or another
// object. Positions in 64 bits: runs that wrap 32 bits do not wrap here.
bool run_is_free(const y8fs_volume* volume, std::uint64_t first, std::uint32_t sectors) {
    const std::uint64_t end = first + sectors;
    const std::uint64_t data_start =
        table_end(get(volume->counters, counter::FirstDataSector), get(volume->counters, counter::MaxObjects));
    if (first < data_start || end > get(volume->counters, counter::MaxSectors)) return false;
    for (const mhead& r : y8fs_table(*volume)) {
        if (is_deleted(r)) continue;
        const std::uint64_t live_start = get(r, rec::start);
        const std::uint64_t live_end = live_start + get(r, rec::sectors);
        if (first < live_end && live_start < end) return false;
    }
    return true;
}

}  // namespace

int y8fs_lookup(const y8fs_volume* volume, const char* name, const y8fs_type* type) {
    const std::span<const mhead> table = y8fs_table(*volume);
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (!is_deleted(table[i]) && type_is(table[i], type) && name_is(table[i], name)) return static_cast<int>(i);
    }
    return -1;
}

std::uint32_t y8fs_count(const y8fs_volume* volume, const y8fs_type* type) {
    const std::span<const mhead> table = y8fs_table(*volume);
    return static_cast<std::uint32_t>(
        std::count_if(table.begin(), table.end(), [type](const mhead& r) { return !is_deleted(r) && type_is(r, type); }));
}

int y8fs_findspace(const y8fs_volume* volume, std::uint32_t sectors, std::uint32_t* start) {
    const std::span<const mhead> table = y8fs_table(*volume);
    const std::uint32_t max_objects = get(volume->counters, counter::MaxObjects);
    // Best fit among the deleted entries: the smallest leftover, the lowest
    // index among equals, ordered as one key. Only the slots of the table
    // can be reused: a damaged CurObjects above MaxObjects brings in records
    // read from beyond the table, whose index y8fs_update_mhead refuses and
    // whose run belongs to nothing. A damaged entry whose run is not free
    // is passed over and the next best one tried.
    const std::size_t slots = std::min<std::size_t>(table.size(), max_objects);
    std::uint64_t passed_over = 0;  // every key up to this one has been tried
    bool tried = false;
    for (;;) {
        std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
        int chosen = -1;
        for (std::size_t i = 0; i < slots; ++i) {
            const std::uint32_t length = get(table[i], rec::sectors);
            if (!is_deleted(table[i]) || length < sectors || length - sectors >= no_fit) continue;
            const std::uint64_t key = (std::uint64_t{length - sectors} << 32) | i;
            if ((!tried || key > passed_over) && key < best) {
                best = key;
                chosen = static_cast<int>(i);
            }
        }
        if (chosen < 0) break;
        const std::uint32_t first = get(table[static_cast<std::size_t>(chosen)], rec::start);
        if (run_is_free(volume, first, sectors)) {
            *start = first;
            return chosen;
        }
        passed_over = best;
        tried = true;
    }

    const std::uint32_t used = cur_objects(volume);
    if (used >= max_objects) {
        std::fprintf(stderr, "y8fs_findspace; sorry... too many movies on disk!\n");
        return -1;
    }
    const std::uint32_t max_sectors = get(volume->counters, counter::MaxSectors);
    const std::uint32_t first_avail = get(volume->counters, counter::FirstAvail);
    if (run_is_free(volume, first_avail, sectors)) {
        *start = first_avail;
        return static_cast<int>(used);
    }
    std::fprintf(stderr, "y8fs_findspace; sorry... no more space on disk! (%" PRIu32 "/%" PRIu32 "/%" PRIu32 ")\n",
                 max_sectors, first_avail, sectors);
    return -1;
}

int y8fs_update_mhead(y8fs_volume* volume, const mhead& record, int index) {
    const std::uint32_t used = cur_objects(volume);
    if (index < 0 || static_cast<std::uint32_t>(index) > used ||
        static_cast<std::uint32_t>(index) >= get(volume->counters, counter::MaxObjects)) {
        std::fprintf(stderr, "y8fs_update_mhead: Progr %ld can't be accepted!\n", static_cast<long>(index));
        return -1;
    }
    const auto slot = static_cast<std::uint32_t>(index);

    // The slot goes to the medium before the counters that take it into use:
    // interrupted in between, the volume still counts only the slots it had,
    // and whatever the new slot holds lies outside CurObjects.
    if (rewrite_sector(volume->fd, slot_sector(volume, slot), slot_offset(slot), record) != 0) return -1;
    if (slot < used) volume->table[slot] = record;

    if (used != 0 && slot < used - 1) return 0;  // the counters stay as they are
    y8fs_counters counters = volume->counters;
    put(counters, counter::CurObjects, slot + 1);
    put(counters, counter::FirstAvail, get(record, rec::start) + get(record, rec::sectors));
    if (y8fs_write_counters(volume, counters) != 0) return -1;
    if (slot == used) {
        volume->table = static_cast<mhead*>(safrealloc(volume->table, (std::size_t{used} + 1) * sizeof(mhead)));
        volume->table[slot] = record;
    }
    volume->counters = counters;
    return 0;
}

int volerase(y8fs_volume* volume, const char* name) {
    const int found = y8fs_lookup(volume, name, nullptr);
    if (found < 0) {
        std::fprintf(stderr, "volerase: movie <%s> is not in the filesystem!\n", name);
        return -1;
    }
    const auto index = static_cast<std::uint32_t>(found);
    const mhead& entry = volume->table[index];
    const std::uint32_t used = cur_objects(volume);

    if (index == used - 1) {
        // The last slot leaves the table; its bytes on the medium stay as
        // they are, outside CurObjects.
        y8fs_counters counters = volume->counters;
        put(counters, counter::CurObjects, index);
        put(counters, counter::FirstAvail, get(entry, rec::start));
        if (y8fs_write_counters(volume, counters) != 0) return -1;
        volume->counters = counters;
        return 0;
    }
    // Any other slot stays in use, marked deleted, and covers the whole gap
    // up to its successor so that the run can be reused in full.
    mhead deleted = entry;
    put(deleted, rec::flags, static_cast<std::uint8_t>(get(deleted, rec::flags) | flag_deleted));
    put(deleted, rec::sectors, get(volume->table[index + 1], rec::start) - get(entry, rec::start));
    return y8fs_update_mhead(volume, deleted, found);
}

int y8fs_write_counters(y8fs_volume* volume, const y8fs_counters& counters) {
    return rewrite_sector(volume->fd, 0, counters_offset, counters);
}

mhead* y8fs_get_mhead(const y8fs_volume* volume, int index) {
    if (index < 0 || static_cast<std::uint32_t>(index) >= cur_objects(volume)) return nullptr;
    const auto slot = static_cast<std::uint32_t>(index);
    if (y8fs_read_sector(volume->fd, slot_sector(volume, slot)) != 0) return nullptr;
    auto* record = static_cast<mhead*>(safalloc(sizeof(mhead)));
    std::copy_n(y8fs_buf.begin() + static_cast<std::ptrdiff_t>(slot_offset(slot)), mhead_size, record->begin());
    return record;
}

std::int64_t y8fs_frame_sector(const y8fs_volume* volume, std::uint32_t index, std::uint32_t frame) {
    if (index >= cur_objects(volume)) return -1;
    const mhead& movie = volume->table[index];
    if (frame >= get(movie, rec::frames)) return -1;
    const std::uint64_t start = get(movie, rec::start);
    if (y8fs_read_sector(volume->fd, start + frame / frame_entries_per_sector) != 0) return -1;
    const std::uint32_t offset = load_le32(y8fs_buf.data() + (frame % frame_entries_per_sector) * 4);
    return static_cast<std::int64_t>(start + offset);
}
