// Compaction: live runs moved down to the start of the data area, the
// deleted slots dropped, one synced step at a time (see y8fs_compact).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <vector>

#include "medium_io.h"
#include "slot_write.h"
#include "y8fs.h"

namespace {

using namespace y8fs;

std::uint32_t cur_objects(const y8fs_volume* volume) { return get(volume->counters, counter::CurObjects); }

bool same_sector(std::uint32_t a, std::uint32_t b) { return a / slots_per_sector == b / slots_per_sector; }

// What becomes of one live run of `sectors` sectors at `start`, when the
// packed runs before it end at `floor` and `hole` tells whether deleted slots
// lie between them and it.
enum class step { stay, move, bounce, leave };

step choose(std::uint64_t start, std::uint64_t sectors, std::uint64_t floor, bool hole, std::uint64_t first_avail,
            std::uint64_t max_sectors, bool slot_free) {
    if (start == floor && !hole) return step::stay;
    // Copied only where it does not overlap itself: into the gap below it,
    // or else out past the append point and later down from there.
    if (start >= floor + sectors) return step::move;
    if (sectors != 0 && slot_free && first_avail <= max_sectors && max_sectors - first_avail >= sectors) {
        return step::bounce;
    }
    return step::leave;
}

// Copies `sectors` sectors from `from` to `to` (runs that do not overlap)
// and syncs them.
int copy_run(y8fs_volume* volume, std::uint64_t from, std::uint64_t to, std::uint64_t sectors) {
    std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(sectors * sector_size, transfer_size));
    for (std::uint64_t done = 0; done < sectors;) {
        const std::uint64_t n = std::min<std::uint64_t>(sectors - done, buffer.size() / sector_size);
        const std::span<std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(n * sector_size));
        if (!y8fs_read_sectors_at(volume->medium, from + done, piece)) {
            y8fs_report(y8fs_error_text(y8fs_error::compact_unreadable), from + done,
                        from + done + n - 1);
            return -1;
        }
        if (y8fs_write_sectors_at(volume->medium, to + done, piece) != 0) return -1;
        done += n;
    }
    return sectors == 0 ? 0 : y8fs_sync(volume->medium);
}

mhead deleted_run(const mhead& record, std::uint64_t start, std::uint64_t end) {
    mhead r = record;
    mark_deleted(r);
    put(r, rec::start, static_cast<std::uint32_t>(start));
    put(r, rec::sectors, static_cast<std::uint32_t>(end - start));
    return r;
}

// The deleted slots `first` to `last` - 1 set so that the first covers
// [floor, start) and the others lie empty at `start`, the live run's start
// that follows them: then a run copied to `floor` can take the first slot
// without coming after a run it lies below. Table sectors from the highest
// down: each write leaves at most the slot below it short of its successor,
// a gap the next write (or a repair) closes.
int gather_hole(y8fs_volume* volume, std::uint32_t first, std::uint32_t last, std::uint64_t floor,
                std::uint64_t start) {
    for (std::uint32_t end = last; end > first;) {
        const std::uint32_t begin =
            std::max(first, static_cast<std::uint32_t>((end - 1) / slots_per_sector * slots_per_sector));
        std::vector<mhead> records;
        std::vector<y8fs_slot_change> changes;
        records.reserve(end - begin);
        for (std::uint32_t k = begin; k < end; ++k) {
            const mhead wanted = k == first ? deleted_run(volume->table[k], floor, start)
                                            : deleted_run(volume->table[k], start, start);
            if (wanted == volume->table[k]) continue;
            records.push_back(wanted);
            changes.push_back({k, &records.back()});
        }
        if (!changes.empty() && y8fs_write_slots(volume, changes) != 0) return -1;
        end = begin;
    }
    return 0;
}

// Live `record` of slot `from`, its run copied to `start` already, into the
// deleted slot `to` below it; then slot `from` deleted.
int move_entry(y8fs_volume* volume, std::uint32_t from, std::uint32_t to, std::uint32_t start) {
    const mhead old = volume->table[from];
    mhead moved = old;
    put(moved, rec::start, start);
    if (same_sector(from, to)) {
        const std::uint64_t before = from - 1 == to ? std::uint64_t{start} + get(moved, rec::sectors)
                                                   : std::uint64_t{get(volume->table[from - 1], rec::start)} +
                                                         get(volume->table[from - 1], rec::sectors);
        const std::uint64_t after = from + 1 < cur_objects(volume) ? get(volume->table[from + 1], rec::start)
                                                                    : get(volume->counters, counter::FirstAvail);
        const mhead gone = deleted_run(old, before, after);
        const y8fs_slot_change changes[] = {{to, &moved}, {from, &gone}};
        return y8fs_write_slots(volume, changes);
    }
    // Cut between the two writes, both entries are live under one name: the
    // moved one records the old one, so that a repair finishes the move.
    const slot_tail tail = replacement_tail(moved, from, old);
    const y8fs_slot_change change[] = {{to, &moved, &tail}};
    if (y8fs_write_slots(volume, change) != 0) return -1;
    return y8fs_erase_slot(volume, static_cast<int>(from));
}

// The plan's walk, by runs only: the same choices, in the same order, as
// y8fs_compact makes them.
y8fs_compact_plan plan_of(const y8fs_counters& counters, std::span<const mhead> table) {
    y8fs_compact_plan plan;
    struct Run {
        std::uint64_t start;
        std::uint64_t sectors;
        bool live;
    };
    std::vector<Run> runs;  // the slots in use, growing by the runs passed out past the append point
    runs.reserve(table.size());
    for (const mhead& r : table) runs.push_back({get(r, rec::start), get(r, rec::sectors), !is_deleted(r)});
    const std::uint64_t max_sectors = get(counters, counter::MaxSectors);
    std::uint64_t first_avail = get(counters, counter::FirstAvail);
    std::uint64_t floor = data_start(counters);
    std::size_t t = 0;
    for (std::size_t j = 0; j < runs.size(); ++j) {
        const Run run = runs[j];
        if (!run.live) continue;
        switch (choose(run.start, run.sectors, floor, t < j, first_avail, max_sectors,
                       runs.size() < get(counters, counter::MaxObjects))) {
            case step::stay:
                ++plan.live;
                break;
            case step::move:
                ++plan.live;
                ++plan.moves;
                plan.moved_sectors += run.start == floor ? 0 : run.sectors;
                break;
            case step::bounce:
                ++plan.bounces;
                runs[j].live = false;
                runs.push_back({first_avail, run.sectors, true});
                first_avail += run.sectors;
                continue;
            case step::leave:
                ++plan.live;
                ++plan.left;
                t = j + 1;
                floor = run.start + run.sectors;
                continue;
        }
        ++t;
        floor += run.sectors;
    }
    plan.dropped = static_cast<std::uint32_t>(table.size() > t ? table.size() - t : 0);
    plan.free_start = static_cast<std::uint32_t>(floor);
    plan.free_sectors = max_sectors > floor ? max_sectors - floor : 0;
    return plan;
}

}  // namespace

y8fs_compact_plan y8fs_plan_compact(const y8fs_volume& volume) { return plan_of(volume.counters, y8fs_table(volume)); }

int y8fs_compact(y8fs_volume* volume, y8fs_compact_plan& done) {
    done = {};
    if (volume->floppy) {
        y8fs_report("%s", y8fs_error_text(y8fs_error::compact_floppy));
        return -1;
    }
    if (!y8fs_table_held(volume, "y8fs_compact")) return -1;
    const std::uint64_t max_sectors = get(volume->counters, counter::MaxSectors);
    const std::uint32_t max_objects = get(volume->counters, counter::MaxObjects);
    std::uint64_t floor = data_start(volume->counters);
    const std::uint32_t before = cur_objects(volume);
    std::uint32_t t = 0;  // the next slot of the packed table
    for (std::uint32_t j = 0; j < cur_objects(volume); ++j) {
        const mhead record = volume->table[j];
        if (is_deleted(record)) continue;
        ++done.live;
        const std::uint64_t start = get(record, rec::start);
        const std::uint64_t sectors = get(record, rec::sectors);
        const bool hole = t < j;
        switch (choose(start, sectors, floor, hole, get(volume->counters, counter::FirstAvail), max_sectors,
                       cur_objects(volume) < max_objects)) {
            case step::stay:
                break;
            case step::move:
                if (hole && gather_hole(volume, t, j, floor, start) != 0) return -1;
                if (start != floor && copy_run(volume, start, floor, sectors) != 0) return -1;
                if (hole) {
                    if (move_entry(volume, j, t, static_cast<std::uint32_t>(floor)) != 0) return -1;
                } else {
                    mhead moved = record;
                    put(moved, rec::start, static_cast<std::uint32_t>(floor));
                    const y8fs_slot_change change[] = {{j, &moved}};
                    if (y8fs_write_slots(volume, change) != 0) return -1;
                }
                ++done.moves;
                done.moved_sectors += start == floor ? 0 : sectors;
                break;
            case step::bounce: {
                // Out past the append point, as a new last entry that records
                // the one it replaces; moved down from there in its turn.
                const std::uint32_t to = get(volume->counters, counter::FirstAvail);
                if (copy_run(volume, start, to, sectors) != 0) return -1;
                mhead moved = record;
                put(moved, rec::start, to);
                if (y8fs_update_slot(volume, moved, replacement_tail(moved, j, record),
                                     static_cast<int>(cur_objects(volume))) != 0 ||
                    y8fs_erase_slot(volume, static_cast<int>(j)) != 0) {
                    return -1;
                }
                ++done.bounces;
                --done.live;  // counted again where it went
                continue;
            }
            case step::leave:
                ++done.left;
                t = j + 1;
                floor = start + sectors;
                continue;
        }
        ++t;
        floor += sectors;
    }
    // What lies from slot t on is deleted: the table ends with the last
    // live entry, and the append point with its run.
    const std::uint32_t used = cur_objects(volume);
    if (t < used || get(volume->counters, counter::FirstAvail) != floor) {
        y8fs_counters counters = volume->counters;
        put(counters, counter::CurObjects, std::min(t, used));
        put(counters, counter::FirstAvail, static_cast<std::uint32_t>(floor));
        if (y8fs_write_counters(volume, counters) != 0) return -1;
        volume->counters = counters;
    }
    done.dropped = before > t ? before - t : 0;
    done.free_start = static_cast<std::uint32_t>(floor);
    done.free_sectors = max_sectors > floor ? max_sectors - floor : 0;
    return 0;
}
