// Compaction: live runs moved down to the start of the data area, the
// deleted slots dropped, in batches of synced steps (see y8fs_compact).
#include <algorithm>
#include <array>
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

// Copies `sectors` sectors from `from` to `to` (runs that do not overlap),
// through `buffer`; unsynced.
int copy_sectors(y8fs_volume* volume, std::uint64_t from, std::uint64_t to, std::uint64_t sectors,
                 std::vector<std::uint8_t>& buffer) {
    buffer.resize(std::max<std::size_t>(buffer.size(), std::min<std::uint64_t>(sectors * sector_size, transfer_size)));
    for (std::uint64_t done = 0; done < sectors;) {
        const std::uint64_t n = std::min<std::uint64_t>(sectors - done, buffer.size() / sector_size);
        const std::span<std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(n * sector_size));
        if (!y8fs_read_sectors_at(volume->medium, from + done, piece)) {
            y8fs_report(y8fs_error_text(y8fs_error::compact_unreadable), from + done, from + done + n - 1);
            return -1;
        }
        if (y8fs_write_sectors_at(volume->medium, to + done, piece) != 0) return -1;
        done += n;
    }
    return 0;
}

// copy_sectors, then a sync.
int copy_run(y8fs_volume* volume, std::uint64_t from, std::uint64_t to, std::uint64_t sectors) {
    std::vector<std::uint8_t> buffer;
    if (copy_sectors(volume, from, to, sectors, buffer) != 0) return -1;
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
        const std::uint32_t begin = std::max(
            first, static_cast<std::uint32_t>((end - 1) / slots_per_sector * slots_per_sector));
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

// --- a batch of moves -----------------------------------------------------------
//
// Live runs that follow one another in the table move down together: all of
// them are copied into the free run below the first one (which no entry
// points to and none of them overlaps), with one sync; then their entries
// are rewritten a table sector at a time, from the lowest. Every slot of a
// sector so written holds its new entry, a moved entry's old slot deleted
// where its run was (its start kept), or a deleted slot raised above the
// new runs, so that the sectors not yet written still follow it in data
// order; an entry whose old slot lies in a later sector records that slot,
// which a repair deletes, should a cut come before that sector is written.
// The deletes of old slots beyond the last new entry's sector keep their
// starts too, so that they land in any order: one sync covers them.

// One live entry of a batch: its slot and the start of its new run.
struct Move {
    std::uint32_t from;
    std::uint32_t start;
};

constexpr std::size_t batch_most = 65536;  // moves of one batch: its records stay small

std::uint32_t sector_of(std::uint32_t slot) { return static_cast<std::uint32_t>(slot / slots_per_sector); }

// The changes of one table sector, with room for every slot of it.
struct SectorWrite {
    std::array<mhead, slots_per_sector> records{};
    std::array<slot_tail, slots_per_sector> tails{};
    std::array<y8fs_slot_change, slots_per_sector> changes{};
    std::size_t count = 0;

    void add(std::uint32_t slot, const mhead& record, const slot_tail* tail = nullptr) {
        records[count] = record;
        if (tail != nullptr) tails[count] = *tail;
        changes[count] = {slot, &records[count], tail != nullptr ? &tails[count] : nullptr};
        ++count;
    }
    [[nodiscard]] std::span<const y8fs_slot_change> span() const { return {changes.data(), count}; }
};

// The start of the record after slot `slot`: of the next slot in use, or
// FirstAvail after the last.
std::uint64_t next_start(const y8fs_volume* volume, std::uint32_t slot) {
    return slot + 1 < cur_objects(volume) ? get(volume->table[slot + 1], rec::start)
                                          : get(volume->counters, counter::FirstAvail);
}

// Live entry `record` deleted where its run lies, widened up to `next`.
mhead deleted_in_place(const mhead& record, std::uint64_t next) {
    return deleted_run(record, get(record, rec::start), std::max<std::uint64_t>(next, get(record, rec::start)));
}

// A deleted record moved up so that it starts no lower than `floor`.
mhead raised(const mhead& record, std::uint64_t floor) {
    const std::uint64_t start = std::max<std::uint64_t>(get(record, rec::start), floor);
    const std::uint64_t end = std::max<std::uint64_t>(
        std::uint64_t{get(record, rec::start)} + get(record, rec::sectors), floor);
    return deleted_run(record, start, end);
}

// The moves of a batch into slots `first` on: its runs, packed from the
// start of the first move, are copied, then the table rewritten.
int move_batch(y8fs_volume* volume, std::uint32_t first, const std::vector<Move>& moves) {
    const auto m = static_cast<std::uint32_t>(moves.size());
    const std::uint32_t lead = moves.front().from;  // the hole is slots first to lead - 1
    const std::uint32_t last = moves.back().from;
    const mhead& tail_record = volume->table[last];
    const std::uint64_t new_end = std::uint64_t{moves.back().start} + get(tail_record, rec::sectors);
    // Where the slot at the start of sector `s` must not start below while
    // the sectors before it are rewritten: the new run's start of its slot,
    // or the new runs' end past them.
    const auto floor_of_sector = [&](std::uint32_t s) -> std::uint64_t {
        const std::uint32_t slot = s * slots_per_sector;
        return slot < first + m ? moves[slot - first].start : new_end;
    };

    // Deleted slots of the hole below that floor move up first, from the
    // highest table sector down: each write keeps the order with both of
    // its neighbours, and the last slot of each sector is widened up to the
    // start of the sector after it, so that no deleted run falls short of
    // its successor while the runs are copied.
    if (lead > first) {
        for (std::uint32_t s = sector_of(lead - 1) + 1; s-- > sector_of(first);) {
            SectorWrite w;
            const std::uint64_t floor = s > sector_of(first) ? floor_of_sector(s) : 0;
            const auto last_slot = std::min(lead, (s + 1) * static_cast<std::uint32_t>(slots_per_sector)) - 1;
            for (std::uint32_t k = std::max(first, s * static_cast<std::uint32_t>(slots_per_sector)); k <= last_slot;
                 ++k) {
                const mhead& now = volume->table[k];
                mhead wanted = get(now, rec::start) < floor ? raised(now, floor) : now;
                if (k == last_slot && k + 1 < lead) {
                    const std::uint64_t next = get(volume->table[k + 1], rec::start);
                    if (std::uint64_t{get(wanted, rec::start)} + get(wanted, rec::sectors) < next) {
                        wanted = deleted_run(wanted, get(wanted, rec::start), next);
                    }
                }
                if (wanted != now) w.add(k, wanted);
            }
            if (w.count != 0 && y8fs_write_slots(volume, w.span()) != 0) return -1;
        }
    }

    // The runs, copied in as few transfers as their places allow.
    std::vector<std::uint8_t> buffer;
    bool copied = false;
    for (std::uint32_t i = 0; i < m;) {
        const std::uint64_t from = get(volume->table[moves[i].from], rec::start);
        const std::uint64_t to = moves[i].start;
        std::uint64_t sectors = get(volume->table[moves[i].from], rec::sectors);
        std::uint32_t n = i + 1;
        while (n < m && get(volume->table[moves[n].from], rec::start) == from + sectors &&
               moves[n].start == to + sectors) {
            sectors += get(volume->table[moves[n].from], rec::sectors);
            ++n;
        }
        if (from != to && sectors != 0) {
            if (copy_sectors(volume, from, to, sectors, buffer) != 0) return -1;
            copied = true;
        }
        i = n;
    }
    if (copied && y8fs_sync(volume->medium) != 0) return -1;

    // The new entries, a table sector at a time from the lowest, each synced.
    for (std::uint32_t s = sector_of(first); s <= sector_of(first + m - 1); ++s) {
        SectorWrite w;
        const auto begin = std::max(first, s * static_cast<std::uint32_t>(slots_per_sector));
        const auto end = std::min(std::min(last + 1, cur_objects(volume)),
                                  (s + 1) * static_cast<std::uint32_t>(slots_per_sector));
        for (std::uint32_t k = begin; k < end; ++k) {
            const mhead& now = volume->table[k];
            if (k < first + m) {
                const Move& move = moves[k - first];
                const mhead& old = volume->table[move.from];
                mhead moved = old;
                put(moved, rec::start, move.start);
                if (sector_of(move.from) != s) {
                    const slot_tail tail = replacement_tail(moved, move.from, old);
                    w.add(k, moved, &tail);
                } else {
                    w.add(k, moved);
                }
            } else if (k < lead) {
                if (get(now, rec::start) < new_end) w.add(k, raised(now, new_end));
            } else if (!is_deleted(now)) {
                w.add(k, deleted_in_place(now, next_start(volume, k)));
            }
        }
        if (w.count != 0 && y8fs_write_slots(volume, w.span()) != 0) return -1;
    }

    // The old slots beyond: each deleted in place, one sync for them all.
    bool deleted = false;
    for (std::uint32_t s = sector_of(first + m - 1) + 1; s <= sector_of(last); ++s) {
        SectorWrite w;
        for (std::uint32_t k = s * static_cast<std::uint32_t>(slots_per_sector); k <= last && sector_of(k) == s; ++k) {
            if (!is_deleted(volume->table[k])) w.add(k, deleted_in_place(volume->table[k], next_start(volume, k)));
        }
        if (w.count == 0) continue;
        if (y8fs_write_slots(volume, w.span(), false) != 0) return -1;
        deleted = true;
    }
    return deleted ? y8fs_sync(volume->medium) : 0;
}

// --- a floppy ------------------------------------------------------------------
//
// The floppy tools keep their own rules: every object goes to FirstAvail,
// whichever slot it takes, and a delete only marks the slot, so the table
// keeps no order and deleted runs are never given back. Its compaction
// moves the live runs down in the order of their starts, each copied into
// free sectors outside itself, synced, then its entry rewritten in place
// (one synced sector write); then the deleted slots are emptied, so that
// none reaches past the append point, the deleted slots after the last
// live one leave the table, and FirstAvail comes down to the end of the
// last run. Deleted slots between live ones stay: the floppy's store takes
// them first.

// Where the floppy's creator puts the append point of an empty floppy.
std::uint64_t floppy_data_start(const y8fs_counters& c) {
    return std::uint64_t{get(c, counter::FirstDataSector)} + get(c, counter::MaxObjects) / 4 + 2;
}

struct FloppyMove {
    std::uint32_t slot;
    std::uint32_t start;  // the new start
};

// The floppy's walk: the moves, and the plan they make.
y8fs_compact_plan floppy_plan(const y8fs_counters& counters, std::span<const mhead> table,
                              std::vector<FloppyMove>* moves) {
    y8fs_compact_plan plan;
    std::vector<std::uint32_t> live;
    std::uint32_t used = 0;  // the slots that stay: up to the last live one
    for (std::uint32_t k = 0; k < table.size(); ++k) {
        if (is_deleted(table[k])) continue;
        live.push_back(k);
        used = k + 1;
    }
    std::stable_sort(live.begin(), live.end(), [&](std::uint32_t a, std::uint32_t b) {
        return get(table[a], rec::start) < get(table[b], rec::start);
    });
    std::uint64_t floor = floppy_data_start(counters);
    for (const std::uint32_t k : live) {
        const std::uint64_t start = get(table[k], rec::start);
        const std::uint64_t sectors = get(table[k], rec::sectors);
        ++plan.live;
        if (start > floor && start >= floor + sectors) {
            if (moves != nullptr) moves->push_back({k, static_cast<std::uint32_t>(floor)});
            ++plan.moves;
            plan.moved_sectors += sectors;
            floor += sectors;
        } else if (start > floor) {
            ++plan.left;  // no room below it outside its own run
            floor = start + sectors;
        } else {
            floor = std::max(floor, start + sectors);
        }
    }
    const std::uint64_t max_sectors = get(counters, counter::MaxSectors);
    plan.dropped = static_cast<std::uint32_t>(table.size() - used);
    plan.free_start = static_cast<std::uint32_t>(floor);
    plan.free_sectors = max_sectors > floor ? max_sectors - floor : 0;
    return plan;
}

int compact_floppy(y8fs_volume* volume, y8fs_compact_plan& done) {
    std::vector<FloppyMove> moves;
    const y8fs_compact_plan plan = floppy_plan(volume->counters, y8fs_table(*volume), &moves);
    done = {};
    for (const FloppyMove& move : moves) {
        const mhead old = volume->table[move.slot];
        const std::uint64_t sectors = get(old, rec::sectors);
        if (copy_run(volume, get(old, rec::start), move.start, sectors) != 0) return -1;
        mhead moved = old;
        put(moved, rec::start, move.start);
        const y8fs_slot_change change[] = {{move.slot, &moved}};
        if (y8fs_write_slots(volume, change) != 0) return -1;
        ++done.moves;
        done.moved_sectors += sectors;
    }
    // Deleted slots empty where the data begin: none reaches beyond the
    // new append point. They land in any order: one sync.
    const std::uint32_t used = cur_objects(volume) - plan.dropped;
    const std::uint32_t empty_at = static_cast<std::uint32_t>(floppy_data_start(volume->counters));
    bool emptied = false;
    for (std::uint32_t first = 0; first < used; first += slots_per_sector) {
        SectorWrite w;
        for (std::uint32_t k = first; k < std::min<std::uint32_t>(used, first + slots_per_sector); ++k) {
            const mhead& r = volume->table[k];
            if (!is_deleted(r) || (get(r, rec::start) == empty_at && get(r, rec::sectors) == 0)) continue;
            w.add(k, deleted_run(r, empty_at, empty_at));
        }
        if (w.count == 0) continue;
        if (y8fs_write_slots(volume, w.span(), false) != 0) return -1;
        emptied = true;
    }
    if (emptied && y8fs_sync(volume->medium) != 0) return -1;
    if (used != cur_objects(volume) || get(volume->counters, counter::FirstAvail) != plan.free_start) {
        y8fs_counters counters = volume->counters;
        put(counters, counter::CurObjects, used);
        put(counters, counter::FirstAvail, plan.free_start);
        if (y8fs_write_counters(volume, counters) != 0) return -1;
        volume->counters = counters;
    }
    done = plan;
    return 0;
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

y8fs_compact_plan y8fs_plan_compact(const y8fs_volume& volume) {
    if (volume.floppy) return floppy_plan(volume.counters, y8fs_table(volume), nullptr);
    return plan_of(volume.counters, y8fs_table(volume));
}

int y8fs_compact_step(y8fs_volume* volume, y8fs_compact_walk& walk, std::uint64_t most) {
    y8fs_compact_plan& done = walk.done;
    if (!y8fs_table_held(volume, "y8fs_compact")) return -1;
    if (volume->floppy && !walk.finished) {
        // A floppy is small: its compaction is one step.
        walk.begun = true;
        if (compact_floppy(volume, done) != 0) return -1;
        walk.finished = true;
        return 0;
    }
    if (!walk.begun) {
        walk = {};
        walk.begun = true;
        walk.floor = data_start(volume->counters);
        walk.before = cur_objects(volume);
    }
    if (walk.finished) return 0;
    const std::uint64_t max_sectors = get(volume->counters, counter::MaxSectors);
    const std::uint32_t max_objects = get(volume->counters, counter::MaxObjects);
    std::uint64_t& floor = walk.floor;
    std::uint32_t& t = walk.packed;  // the next slot of the packed table
    const std::uint64_t moved_before = done.moved_sectors;
    std::vector<Move> moves;
    while (walk.slot < cur_objects(volume) && done.moved_sectors - moved_before < most) {
        const std::uint32_t j = walk.slot;
        const mhead record = volume->table[j];
        if (is_deleted(record)) {
            ++walk.slot;
            continue;
        }
        const std::uint64_t start = get(record, rec::start);
        const std::uint64_t sectors = get(record, rec::sectors);
        const bool hole = t < j;
        switch (choose(start, sectors, floor, hole, get(volume->counters, counter::FirstAvail), max_sectors,
                       cur_objects(volume) < max_objects)) {
            case step::stay:
                ++done.live;
                ++t;
                floor += sectors;
                ++walk.slot;
                break;
            case step::move: {
                // The live entries from here on that fit below this one's
                // run, packed, each a move as it would be alone.
                moves.clear();
                std::uint64_t to = floor;
                std::uint64_t moved = 0;
                std::uint32_t k = j;
                for (; k < cur_objects(volume) && moves.size() < batch_most; ++k) {
                    const mhead& r = volume->table[k];
                    if (is_deleted(r)) continue;
                    const std::uint64_t n = get(r, rec::sectors);
                    if (!moves.empty()) {
                        if (to + n > start || moved + n > most) break;
                        if (choose(get(r, rec::start), n, to, t + moves.size() < k,
                                   get(volume->counters, counter::FirstAvail), max_sectors,
                                   cur_objects(volume) < max_objects) != step::move) {
                            break;
                        }
                    }
                    moves.push_back({k, static_cast<std::uint32_t>(to)});
                    if (get(r, rec::start) != to) moved += n;
                    to += n;
                }
                const std::uint32_t after = moves.back().from + 1;
                if (move_batch(volume, t, moves) != 0) return -1;
                done.live += static_cast<std::uint32_t>(moves.size());
                done.moves += static_cast<std::uint32_t>(moves.size());
                done.moved_sectors += moved;
                t += static_cast<std::uint32_t>(moves.size());
                floor = to;
                walk.slot = after;
                break;
            }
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
                ++walk.slot;
                break;
            }
            case step::leave:
                // The deleted slots before it stay: they cover its gap again.
                if (hole && gather_hole(volume, t, j, floor, start) != 0) return -1;
                ++done.live;
                ++done.left;
                t = j + 1;
                floor = start + sectors;
                ++walk.slot;
                break;
        }
    }
    if (walk.slot < cur_objects(volume)) return 0;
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
    done.dropped = walk.before > t ? walk.before - t : 0;
    done.free_start = static_cast<std::uint32_t>(floor);
    done.free_sectors = max_sectors > floor ? max_sectors - floor : 0;
    walk.finished = true;
    return 0;
}

int y8fs_compact(y8fs_volume* volume, y8fs_compact_plan& done) {
    y8fs_compact_walk walk;
    int result = 0;
    while (result == 0 && !walk.finished) result = y8fs_compact_step(volume, walk, y8fs_compact_step_sectors);
    done = walk.done;
    return result;
}

// --- the table's size -------------------------------------------------------------
//
// A larger table takes the sectors after the old one: every live run first
// moves to the end of the volume, from the last entry down, each copied into
// free sectors outside every run an entry points to, synced, then its entry
// rewritten in its own slot (the slot order stays the data order); the
// deleted slots follow them up, the counters take the new table in one
// write, and a compaction brings the runs down behind it.

int y8fs_set_slots(y8fs_volume* volume, std::uint32_t slots) {
    if (volume->floppy) {
        y8fs_report("%s", y8fs_error_text(y8fs_error::set_slots_a_floppy_volume_keeps_the));
        return -1;
    }
    const std::uint32_t max_objects = get(volume->counters, counter::MaxObjects);
    const std::uint32_t used = cur_objects(volume);
    const std::uint64_t max_sectors = get(volume->counters, counter::MaxSectors);
    const std::uint32_t first_data = get(volume->counters, counter::FirstDataSector);
    if (slots == 0 || slots < used) {
        y8fs_report(y8fs_error_text(y8fs_error::set_slots_slots_do_not_hold_the), slots, used);
        return -1;
    }
    const std::uint64_t new_end = table_end(first_data, slots);
    std::uint64_t live = 0;
    for (const mhead& r : y8fs_table(*volume)) live += is_deleted(r) ? 0 : get(r, rec::sectors);
    const std::uint64_t first_avail = get(volume->counters, counter::FirstAvail);
    if (new_end + live > max_sectors) {
        y8fs_report(y8fs_error_text(y8fs_error::set_slots_a_table_of_slots_ends), slots, new_end, live, max_sectors);
        return -1;
    }
    // The first run that lies where the table would grow, if any.
    bool in_the_way = false;
    for (const mhead& r : y8fs_table(*volume)) {
        if (get(r, rec::start) < new_end && (!is_deleted(r) || get(r, rec::sectors) != 0)) in_the_way = true;
    }
    if (first_avail < new_end && used != 0) in_the_way = true;
    if (in_the_way && first_avail + live > max_sectors) {
        y8fs_report(y8fs_error_text(y8fs_error::set_slots_the_objects_in_the_way), live,
                    max_sectors > first_avail ? max_sectors - first_avail : 0);
        return -1;
    }
    // Each run comes down behind the new table only through a gap as long
    // as itself: the free sectors, all of them below the runs by then.
    const std::uint64_t free = max_sectors - new_end - live;
    for (const mhead& r : y8fs_table(*volume)) {
        if (!in_the_way || is_deleted(r) || get(r, rec::sectors) <= free) continue;
        y8fs_report(y8fs_error_text(y8fs_error::set_slots_run_cannot_come_back),
                    static_cast<int>(stored_name(r).size()), stored_name(r).data(), get(r, rec::sectors), free);
        return -1;
    }
    if (slots == max_objects) return 0;

    if (in_the_way) {
        // The append point to the end first: the runs go beyond it.
        y8fs_counters counters = volume->counters;
        put(counters, counter::FirstAvail, static_cast<std::uint32_t>(max_sectors));
        if (y8fs_write_counters(volume, counters) != 0) return -1;
        volume->counters = counters;
        std::uint64_t top = max_sectors;
        for (std::uint32_t k = used; k-- > 0;) {
            const mhead old = volume->table[k];
            if (is_deleted(old)) {
                // Zero-length at the next run's start: in order with what
                // follows it (moved already) and what comes before (not yet).
                const mhead empty = deleted_run(old, top, top);
                if (empty != old) {
                    const y8fs_slot_change change[] = {{k, &empty}};
                    if (y8fs_write_slots(volume, change) != 0) return -1;
                }
                continue;
            }
            const std::uint64_t sectors = get(old, rec::sectors);
            top -= sectors;
            if (copy_run(volume, get(old, rec::start), top, sectors) != 0) return -1;
            mhead moved = old;
            put(moved, rec::start, static_cast<std::uint32_t>(top));
            const y8fs_slot_change change[] = {{k, &moved}};
            if (y8fs_write_slots(volume, change) != 0) return -1;
        }
    }
    y8fs_counters counters = volume->counters;
    put(counters, counter::MaxObjects, slots);
    if (used == 0) put(counters, counter::FirstAvail, static_cast<std::uint32_t>(new_end));
    if (y8fs_write_counters(volume, counters) != 0) return -1;
    volume->counters = counters;
    // The runs down to the table's end, wherever it now lies.
    y8fs_compact_plan done;
    return y8fs_compact(volume, done);
}
