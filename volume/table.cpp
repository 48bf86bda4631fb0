// Finding, placing, recording and removing entries of the object table.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    // No run handed out may begin before the data area: a damaged append
    // point or deleted entry must not make the data overwrite sector 0, the
    // system areas or the table.
    const std::uint64_t data_start = table_end(get(volume->counters, counter::FirstDataSector), max_objects);
    std::uint32_t best_leftover = no_fit;
    int chosen = -1;
    // Only the slots of the table can be reused. A damaged CurObjects above
    // MaxObjects brings in records read from beyond the table; their index
    // is one that y8fs_update_mhead refuses, and the run they claim belongs
    // to nothing, so the data must not be written there.
    const std::size_t slots = std::min<std::size_t>(table.size(), max_objects);
    for (std::size_t i = 0; i < slots; ++i) {
        const std::uint32_t length = get(table[i], rec::sectors);
        if (!is_deleted(table[i]) || length < sectors || get(table[i], rec::start) < data_start) continue;
        if (length - sectors < best_leftover) {
            best_leftover = length - sectors;
            chosen = static_cast<int>(i);
        }
    }
    if (chosen >= 0) {
        *start = get(table[static_cast<std::size_t>(chosen)], rec::start);
        return chosen;
    }

    const std::uint32_t used = cur_objects(volume);
    if (used >= max_objects) {
        std::fprintf(stderr, "y8fs_findspace; sorry... too many movies on disk!\n");
        return -1;
    }
    const std::uint32_t max_sectors = get(volume->counters, counter::MaxSectors);
    const std::uint32_t first_avail = get(volume->counters, counter::FirstAvail);
    if (first_avail >= data_start && first_avail <= max_sectors && max_sectors - first_avail >= sectors) {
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
