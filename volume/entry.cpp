// Changing entries by slot: deleting, renaming, and replacing one object's
// entry by another's, each change on the medium before it is reported done.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "y8fs.h"

namespace {

using namespace y8fs;

std::uint32_t cur_objects(const y8fs_volume* volume) { return get(volume->counters, counter::CurObjects); }

bool is_live_slot(const y8fs_volume* volume, int index) {
    return index >= 0 && static_cast<std::uint32_t>(index) < cur_objects(volume) &&
           (get(volume->table[index], rec::flags) & flag_deleted) == 0;
}

std::uint64_t slot_sector(const y8fs_volume* volume, std::uint32_t index) {
    return std::uint64_t{get(volume->counters, counter::FirstDataSector)} + index / slots_per_sector;
}

std::size_t slot_offset(std::uint32_t index) { return (index % slots_per_sector) * slot_size; }

// The slots of one table sector and their new records.
struct SlotChange {
    std::uint32_t index;
    const mhead* record;
};

// Rewrites the given slots, which share one table sector, in one
// read-modify-write of that sector, durably; then the handle's copies.
int write_slots(y8fs_volume* volume, std::span<const SlotChange> changes) {
    const std::uint64_t sector = slot_sector(volume, changes.front().index);
    if (y8fs_read_sector(volume->fd, sector) != 0) return -1;
    for (const SlotChange& c : changes) {
        std::copy(c.record->begin(), c.record->end(),
                  y8fs_buf.begin() + static_cast<std::ptrdiff_t>(slot_offset(c.index)));
    }
    if (y8fs_write_sector(volume->fd, sector) != 0 || y8fs_sync(volume->fd) != 0) return -1;
    for (const SlotChange& c : changes) volume->table[c.index] = *c.record;
    return 0;
}

// The entry of slot `index` marked deleted and covering the gap up to the
// next slot's start, or FirstAvail for the last slot.
mhead deleted_entry(const y8fs_volume* volume, std::uint32_t index) {
    mhead deleted = volume->table[index];
    const std::uint32_t end = index + 1 < cur_objects(volume) ? get(volume->table[index + 1], rec::start)
                                                               : get(volume->counters, counter::FirstAvail);
    put(deleted, rec::flags, static_cast<std::uint8_t>(get(deleted, rec::flags) | flag_deleted));
    put(deleted, rec::sectors, end - get(deleted, rec::start));
    return deleted;
}

// The last slot leaves the table when it is deleted and gives its run back to
// the append point: the counters change, the slot's bytes stay as they are.
int trim_last(y8fs_volume* volume, std::uint32_t index) {
    y8fs_counters counters = volume->counters;
    put(counters, counter::CurObjects, index);
    put(counters, counter::FirstAvail, get(volume->table[index], rec::start));
    if (y8fs_write_counters(volume, counters) != 0) return -1;
    volume->counters = counters;
    return 0;
}

bool same_sector(std::uint32_t a, std::uint32_t b) { return a / slots_per_sector == b / slots_per_sector; }

}  // namespace

int y8fs_erase_slot(y8fs_volume* volume, int index) {
    if (!is_live_slot(volume, index)) {
        std::fprintf(stderr, "y8fs_erase_slot: slot %d holds no live entry!\n", index);
        return -1;
    }
    const auto slot = static_cast<std::uint32_t>(index);
    if (slot == cur_objects(volume) - 1) return trim_last(volume, slot);
    const mhead deleted = deleted_entry(volume, slot);
    const SlotChange change[] = {{slot, &deleted}};
    return write_slots(volume, change);
}

int y8fs_rename(y8fs_volume* volume, int index, const char* name, int replaced) {
    const std::size_t length = std::strlen(name);
    if (!is_live_slot(volume, index) || (replaced >= 0 && (replaced == index || !is_live_slot(volume, replaced)))) {
        std::fprintf(stderr, "y8fs_rename: slot %d or %d holds no live entry!\n", index, replaced);
        return -1;
    }
    if (length >= rec::name_size) {
        std::fprintf(stderr, "y8fs_rename: name <%s> is too long (max. %d chars)!\n", name,
                     static_cast<int>(rec::name_size - 1));
        return -1;
    }
    const auto slot = static_cast<std::uint32_t>(index);
    mhead renamed = volume->table[slot];
    std::fill_n(renamed.begin() + rec::name_offset, rec::name_size, std::uint8_t{0});
    std::copy_n(name, length, renamed.begin() + rec::name_offset);
    if (replaced < 0) {
        const SlotChange change[] = {{slot, &renamed}};
        return write_slots(volume, change);
    }
    const auto gone = static_cast<std::uint32_t>(replaced);
    if (same_sector(slot, gone)) {
        const mhead deleted = deleted_entry(volume, gone);
        const SlotChange changes[] = {{slot, &renamed}, {gone, &deleted}};
        if (write_slots(volume, changes) != 0) return -1;
        // A deleted last slot is sound as it stands; trimming it only gives
        // its run back to the append point.
        return gone == cur_objects(volume) - 1 ? trim_last(volume, gone) : 0;
    }
    const SlotChange change[] = {{slot, &renamed}};
    if (write_slots(volume, change) != 0) return -1;
    return y8fs_erase_slot(volume, replaced);
}

int y8fs_replace(y8fs_volume* volume, int old, const mhead& record, int index) {
    if (!is_live_slot(volume, old) || index == old) {
        std::fprintf(stderr, "y8fs_replace: slot %d holds no live entry!\n", old);
        return -1;
    }
    const auto gone = static_cast<std::uint32_t>(old);
    if (index >= 0 && static_cast<std::uint32_t>(index) < cur_objects(volume) &&
        same_sector(static_cast<std::uint32_t>(index), gone)) {
        // The reused slot keeps its start, so the deleted entry's widening to
        // its successor is the same before and after the new record.
        const mhead deleted = deleted_entry(volume, gone);
        const SlotChange changes[] = {{static_cast<std::uint32_t>(index), &record}, {gone, &deleted}};
        if (write_slots(volume, changes) != 0) return -1;
        return gone == cur_objects(volume) - 1 ? trim_last(volume, gone) : 0;
    }
    if (y8fs_update_mhead(volume, record, index) != 0) return -1;
    return y8fs_erase_slot(volume, old);
}
