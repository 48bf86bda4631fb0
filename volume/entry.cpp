// Changing entries by slot: deleting, renaming, and replacing one object's
// entry by another's, each change on the medium before it is reported done.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "medium_io.h"
#include "slot_write.h"
#include "y8fs.h"

namespace {

using namespace y8fs;

std::uint32_t cur_objects(const y8fs_volume* volume) { return get(volume->counters, counter::CurObjects); }

bool is_live_slot(const y8fs_volume* volume, int index) {
    return volume->table != nullptr && index >= 0 && static_cast<std::uint32_t>(index) < cur_objects(volume) &&
           !is_deleted(volume->table[index]);
}

std::uint64_t end_of(const mhead& record) { return std::uint64_t{get(record, rec::start)} + get(record, rec::sectors); }

// The slots of one table sector and their new records, each with its
// slot's last 20 bytes when given (else they keep what the medium holds).
using SlotChange = y8fs_slot_change;

// Rewrites the given slots, which share one table sector, in one
// read-modify-write of that sector, durably unless `sync` is false (a
// caller that shares one sync among independent writes); then the
// handle's copies.
int write_slots(y8fs_volume* volume, std::span<const SlotChange> changes, bool sync = true) {
    const std::uint64_t sector = slot_sector(volume->counters, changes.front().index);
    std::array<std::uint8_t, sector_size> bytes{};
    if (!y8fs_read_sectors_at(volume->medium, sector, bytes)) return -1;
    for (const SlotChange& c : changes) {
        const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(slot_offset_in_sector(c.index));
        std::copy(c.record->begin(), c.record->end(), at);
        if (c.tail != nullptr) std::copy(c.tail->begin(), c.tail->end(), at + replaced::offset);
    }
    if (y8fs_write_sectors_at(volume->medium, sector, bytes) != 0 || (sync && y8fs_sync(volume->medium) != 0))
        return -1;
    if (volume->table == nullptr) return 0;  // a handle without its table
    for (const SlotChange& c : changes) volume->table[c.index] = *c.record;
    return 0;
}

// Where the run of slot `index` may begin: the end of the previous slot's
// run (`previous`), or of the table for slot 0.
std::uint64_t floor_after(const y8fs_volume* volume, std::uint32_t index, const mhead* previous) {
    return index > 0 ? end_of(*previous) : data_start(volume->counters);
}

std::uint64_t run_floor(const y8fs_volume* volume, std::uint32_t index) {
    return floor_after(volume, index, index > 0 ? &volume->table[index - 1] : nullptr);
}

// `record` marked deleted and covering the gap up to `gap_end` (the next
// slot's start, or FirstAvail for the last slot); on a partition volume
// also the free sectors that a replacement in place left before its run,
// from `floor` (the end of the previous slot's run, or of the table) on.
mhead marked_deleted(const y8fs_volume* volume, const mhead& record, std::uint64_t floor, std::uint32_t gap_end) {
    mhead deleted = record;
    std::uint32_t start = get(deleted, rec::start);
    if (!volume->floppy && floor < start) start = static_cast<std::uint32_t>(floor);
    mark_deleted(deleted);
    put(deleted, rec::start, start);
    put(deleted, rec::sectors, gap_end - start);
    return deleted;
}

// The entry of slot `index` of the handle's table, deleted by marked_deleted.
mhead deleted_entry(const y8fs_volume* volume, std::uint32_t index) {
    const std::uint32_t end = index + 1 < cur_objects(volume) ? get(volume->table[index + 1], rec::start)
                                                              : get(volume->counters, counter::FirstAvail);
    return marked_deleted(volume, volume->table[index], run_floor(volume, index), end);
}

// The last slot, `record` in `index`, leaves the table when it is deleted
// and gives its run back to the append point: the counters change, the
// slot's bytes stay as they are. `floor` as for marked_deleted.
int trim_last(y8fs_volume* volume, std::uint32_t index, const mhead& record, std::uint64_t floor) {
    y8fs_counters counters = volume->counters;
    put(counters, counter::CurObjects, index);
    // A replacement in place may have left free sectors before the run: the
    // append point goes back to the end of the previous slot's run.
    std::uint32_t first_avail = get(record, rec::start);
    if (!volume->floppy && floor < first_avail) first_avail = static_cast<std::uint32_t>(floor);
    put(counters, counter::FirstAvail, first_avail);
    if (y8fs_write_counters(volume, counters) != 0) return -1;
    volume->counters = counters;
    return 0;
}

int trim_last(y8fs_volume* volume, std::uint32_t index) {
    return trim_last(volume, index, volume->table[index], run_floor(volume, index));
}

// The one delete: live `record` in slot `index`, with the records of the
// slots before it (`previous`, null for slot 0) and after it (`next`, null
// for the last slot).
int erase_entry(y8fs_volume* volume, std::uint32_t index, const mhead& record, const mhead* previous,
                const mhead* next) {
    const std::uint64_t floor = floor_after(volume, index, previous);
    if (next == nullptr) return trim_last(volume, index, record, floor);
    const mhead deleted = marked_deleted(volume, record, floor, get(*next, rec::start));
    const SlotChange change[] = {{index, &deleted}};
    return write_slots(volume, change);
}

bool same_sector(std::uint32_t a, std::uint32_t b) { return a / slots_per_sector == b / slots_per_sector; }

// Where a run of `sectors` sectors can replace the run of live slot `index`
// with that slot rewritten in place, so that one synced sector write turns
// the old entry into the new one and every state before it shows the old:
// the free sectors between the previous slot's run and the old run (the
// start kept for the old run by an earlier replacement); else those after
// the old run up to the next live run, a deleted successor giving up the
// front of its run, or the append point for the last slot. A deleted
// predecessor must keep reaching the slot's start, in the same write: so
// only from the same table sector. The run's first sector, or -1.
std::int64_t in_place_start(const y8fs_volume* volume, std::uint32_t index, std::uint32_t sectors) {
    if (volume->floppy) return -1;
    const std::span<const mhead> table = y8fs_table(*volume);
    const mhead& old = table[index];
    const std::uint64_t start = get(old, rec::start);
    const std::uint64_t before = run_floor(volume, index);
    if (before <= start && start - before >= sectors) return static_cast<std::int64_t>(before);
    if (index > 0 && is_deleted(table[index - 1]) && !same_sector(index - 1, index)) return -1;
    std::uint64_t from = end_of(old);
    std::uint64_t to = 0;
    if (index + 1 == table.size()) {
        from = std::max<std::uint64_t>(from, get(volume->counters, counter::FirstAvail));
        to = get(volume->counters, counter::MaxSectors);
    } else {
        const mhead& next = table[index + 1];
        to = is_deleted(next) ? end_of(next) : get(next, rec::start);
    }
    if (from <= to && to - from >= sectors) return static_cast<std::int64_t>(from);
    return -1;
}

// Rewrites live slot `index` to `record`, whose run in_place_start chose and
// whose data is on the medium. Before the one write that switches the
// entry, each synced: the append point moves past a run beyond it, a
// deleted successor in another table sector gives up the sectors the run
// takes. In the switching write: a deleted successor or predecessor in the
// same table sector, resized to keep the gaps covered. After it: the append
// point comes back to the end of a last slot's run. Every state in between
// passes the checker and shows the old entry or the new one.
int replace_in_place(y8fs_volume* volume, std::uint32_t index, const mhead& record) {
    const std::uint32_t start = get(record, rec::start);
    if (in_place_start(volume, index, get(record, rec::sectors)) != start) {
        y8fs_report(y8fs_error_text(y8fs_error::replace_not_in_place), start, get(record, rec::sectors), index);
        return -1;
    }
    const auto end = static_cast<std::uint32_t>(end_of(record));
    const bool last = index + 1 == cur_objects(volume);
    std::vector<SlotChange> changes;
    changes.push_back({index, &record});
    mhead predecessor{};
    if (index > 0 && is_deleted(volume->table[index - 1]) && end_of(volume->table[index - 1]) != start) {
        predecessor = volume->table[index - 1];
        put(predecessor, rec::sectors, start - get(predecessor, rec::start));
        changes.push_back({index - 1, &predecessor});
    }
    mhead successor{};
    if (!last && is_deleted(volume->table[index + 1]) && end > get(volume->table[index + 1], rec::start)) {
        successor = volume->table[index + 1];
        put(successor, rec::sectors, static_cast<std::uint32_t>(end_of(successor) - end));
        put(successor, rec::start, end);
        if (same_sector(index, index + 1)) {
            changes.push_back({index + 1, &successor});
        } else {
            const SlotChange alone[] = {{index + 1, &successor}};
            if (write_slots(volume, alone) != 0) return -1;
        }
    }
    if (last && end > get(volume->counters, counter::FirstAvail)) {
        y8fs_counters counters = volume->counters;
        put(counters, counter::FirstAvail, end);
        if (y8fs_write_counters(volume, counters) != 0) return -1;
        volume->counters = counters;
    }
    if (write_slots(volume, changes) != 0) return -1;
    if (last && end < get(volume->counters, counter::FirstAvail)) {
        y8fs_counters counters = volume->counters;
        put(counters, counter::FirstAvail, end);
        if (y8fs_write_counters(volume, counters) != 0) return -1;
        volume->counters = counters;
    }
    return 0;
}

}  // namespace

bool y8fs_table_held(const y8fs_volume* volume, const char* routine) {
    if (y8fs_table_loaded(*volume)) return true;
    y8fs_report(y8fs_error_text(y8fs_error::table_not_loaded), routine);
    return false;
}

int y8fs_erase_slot(y8fs_volume* volume, int index) {
    if (!y8fs_table_held(volume, "y8fs_erase_slot")) return -1;
    if (!is_live_slot(volume, index)) {
        y8fs_report(y8fs_error_text(y8fs_error::erase_slot_not_live), index);
        return -1;
    }
    const auto slot = static_cast<std::uint32_t>(index);
    return erase_entry(volume, slot, volume->table[slot], slot > 0 ? &volume->table[slot - 1] : nullptr,
                       slot + 1 < cur_objects(volume) ? &volume->table[slot + 1] : nullptr);
}

int y8fs_erase_found(y8fs_volume* volume, const y8fs_table_pass& pass) {
    if (pass.found < 0 || static_cast<std::uint32_t>(pass.found) >= cur_objects(volume) || is_deleted(pass.record)) {
        y8fs_report(y8fs_error_text(y8fs_error::erase_found_not_live), pass.found);
        return -1;
    }
    const auto slot = static_cast<std::uint32_t>(pass.found);
    return erase_entry(volume, slot, pass.record, slot > 0 ? &pass.previous : nullptr,
                       slot + 1 < cur_objects(volume) ? &pass.next : nullptr);
}

int y8fs_rename(y8fs_volume* volume, int index, const char* name, int replaced) {
    const std::size_t length = std::strlen(name);
    if (!y8fs_table_held(volume, "y8fs_rename")) return -1;
    if (!is_live_slot(volume, index) || (replaced >= 0 && (replaced == index || !is_live_slot(volume, replaced)))) {
        y8fs_report(y8fs_error_text(y8fs_error::rename_slot_not_live), index, replaced);
        return -1;
    }
    if (length >= rec::name_size) {
        y8fs_report(y8fs_error_text(y8fs_error::rename_too_long), name, static_cast<int>(rec::name_size - 1));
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
    // The renamed entry records the one it replaces, so that a repair can
    // finish the rename when it is cut before the delete.
    const slot_tail tail = replacement_tail(renamed, gone, volume->table[gone]);
    const SlotChange change[] = {{slot, &renamed, &tail}};
    if (write_slots(volume, change) != 0) return -1;
    return y8fs_erase_slot(volume, replaced);
}

int y8fs_replace_space(const y8fs_volume* volume, int old, std::uint32_t sectors, std::uint32_t* start) {
    if (is_live_slot(volume, old)) {
        const std::int64_t in_place = in_place_start(volume, static_cast<std::uint32_t>(old), sectors);
        if (in_place >= 0) {
            *start = static_cast<std::uint32_t>(in_place);
            return old;
        }
        // Else a deleted slot of the same table sector, which changes in
        // the same write as the old one: the best fit among them.
        const std::span<const mhead> table = y8fs_table(*volume);
        const auto first = static_cast<std::uint32_t>(static_cast<std::size_t>(old) / slots_per_sector *
                                                      slots_per_sector);
        int best = -1;
        for (std::uint32_t j = first; j < first + slots_per_sector && j < table.size(); ++j) {
            const std::uint32_t room = get(table[j], rec::sectors);
            if (is_deleted(table[j]) && room >= sectors &&
                (best < 0 || room < get(table[static_cast<std::size_t>(best)], rec::sectors))) {
                best = static_cast<int>(j);
            }
        }
        if (best >= 0) {
            *start = get(table[static_cast<std::size_t>(best)], rec::start);
            return best;
        }
    }
    return y8fs_findspace(volume, sectors, start);
}

int y8fs_replace(y8fs_volume* volume, int old, const mhead& given, int index) {
    if (!y8fs_table_held(volume, "y8fs_replace")) return -1;
    if (!is_live_slot(volume, old)) {
        y8fs_report(y8fs_error_text(y8fs_error::replace_slot_not_live), old);
        return -1;
    }
    // The new entry is created later than the one it replaces, or at the
    // same last second of the range, never earlier; a repair goes by the
    // record of the replacement, not by the times.
    mhead record = given;
    const std::int32_t old_created = get(volume->table[old], rec::created);
    if (get(record, rec::created) <= old_created) {
        constexpr std::int32_t last = std::numeric_limits<std::int32_t>::max();
        put(record, rec::created, old_created < last ? static_cast<std::int32_t>(old_created + 1) : last);
    }
    const auto gone = static_cast<std::uint32_t>(old);
    if (index == old) return replace_in_place(volume, gone, record);
    if (index >= 0 && static_cast<std::uint32_t>(index) < cur_objects(volume) &&
        same_sector(static_cast<std::uint32_t>(index), gone)) {
        // The reused slot keeps its start, so the deleted entry's widening to
        // its successor is the same before and after the new record.
        const mhead deleted = deleted_entry(volume, gone);
        const SlotChange changes[] = {{static_cast<std::uint32_t>(index), &record}, {gone, &deleted}};
        if (write_slots(volume, changes) != 0) return -1;
        return gone == cur_objects(volume) - 1 ? trim_last(volume, gone) : 0;
    }
    // Cut between the two writes, both entries are live under one name: the
    // new one records the old one, so that a repair finishes the replacement.
    if (y8fs_update_slot(volume, record, replacement_tail(record, gone, volume->table[gone]), index) != 0) return -1;
    return y8fs_erase_slot(volume, old);
}

int y8fs_write_slots(y8fs_volume* volume, std::span<const y8fs_slot_change> changes, bool sync) {
    return write_slots(volume, changes, sync);
}
