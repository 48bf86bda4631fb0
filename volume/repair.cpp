// The repair: from what a damaged volume holds, the sound table and counters
// nearest to it, written one synced sector at a time. The plan is a function
// of the volume alone, and a repair cut short leaves a volume whose plan is
// what remains of the same repair: a second repair finishes it.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

#include "medium_io.h"
#include "y8fs.h"

namespace {

using namespace y8fs;
using kind = y8fs_repair_kind;

// The rows of the repair table stand in the order of the kinds.
constexpr bool rules_in_order() {
    for (std::size_t i = 0; i < std::size(y8fs_repair_rules); ++i) {
        if (static_cast<std::size_t>(y8fs_repair_rules[i].kind) != i) return false;
    }
    return true;
}
static_assert(rules_in_order());

std::uint64_t end_of(const mhead& r) { return std::uint64_t{get(r, rec::start)} + get(r, rec::sectors); }

__attribute__((format(printf, 5, 6))) void note(std::vector<y8fs_repair>& repairs, std::uint32_t slot,
                                                const mhead* record, kind k, const char* format, ...) {
    y8fs_repair r{};
    r.slot = slot;
    r.kind = k;
    if (record != nullptr) {
        const std::string_view name = stored_name(*record);
        std::copy(name.begin(), name.end(), r.name.begin());
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(r.what.data(), r.what.size(), format, args);
    va_end(args);
    repairs.push_back(r);
}

// Whether the plan may make repairs of kind `k`.
bool allowed(kind k, bool give_up) { return give_up || !y8fs_repair_rule_of(k).needs_yes; }

// Damage to the counters that no repair of the table can mend.
bool beyond_repair(const y8fs_volume& volume, std::uint64_t medium_sectors, bool give_up) {
    const y8fs_counters& c = volume.counters;
    const std::uint32_t max_sectors = get(c, counter::MaxSectors);
    const std::uint64_t system_end = 1 + std::uint64_t{get(c, counter::Sys16Sectr)} + get(c, counter::Sys32Sectr);
    const std::uint32_t cur = get(c, counter::CurObjects);
    return max_sectors > medium_sectors || get(c, counter::FirstDataSector) < system_end ||
           table_end(get(c, counter::FirstDataSector), get(c, counter::MaxObjects)) > max_sectors ||
           (cur > get(c, counter::MaxObjects) && !allowed(kind::slots_beyond_table, give_up)) ||
           (cur != 0 && volume.table == nullptr);
}

// The live runs that the plan keeps on a partition volume: runs inside the
// data area and the medium, each after the one before it in slot order.
// Of a pair out of order the run that meets more of the others is given
// up, of equals the later slot. Without `give_up` nothing is given up; the
// result says whether every live run is then sound.
bool keep_sound_runs(std::vector<mhead>& table, std::uint64_t data_start, std::uint64_t limit, bool give_up,
                     std::vector<y8fs_repair>& repairs) {
    bool sound = true;
    for (std::size_t i = 0; i < table.size(); ++i) {
        mhead& r = table[i];
        if (is_deleted(r)) continue;
        if (get(r, rec::start) >= data_start && end_of(r) <= limit) continue;
        sound = false;
        if (!allowed(kind::impossible_run, give_up)) continue;
        note(repairs, static_cast<std::uint32_t>(i), &r, kind::impossible_run,
             "entry deleted: its run %" PRIu32 "+%" PRIu32 " lies outside the data area %" PRIu64 "-%" PRIu64
             " (its data is left as it is)",
             get(r, rec::start), get(r, rec::sectors), data_start, limit);
        mark_deleted(r);
    }
    // How many other live runs each one meets (shares a sector with).
    std::vector<std::uint64_t> starts;
    std::vector<std::uint64_t> ends;
    for (const mhead& r : table) {
        if (is_deleted(r) || get(r, rec::sectors) == 0) continue;
        starts.push_back(get(r, rec::start));
        ends.push_back(end_of(r));
    }
    std::sort(starts.begin(), starts.end());
    std::sort(ends.begin(), ends.end());
    const auto meets = [&](const mhead& r) -> std::size_t {
        if (get(r, rec::sectors) == 0) return 0;
        const auto before_end = std::lower_bound(starts.begin(), starts.end(), end_of(r)) - starts.begin();
        const auto ended = std::upper_bound(ends.begin(), ends.end(), std::uint64_t{get(r, rec::start)}) - ends.begin();
        return static_cast<std::size_t>(before_end - ended - 1);
    };
    std::vector<std::size_t> kept;
    for (std::size_t j = 0; j < table.size(); ++j) {
        if (is_deleted(table[j])) continue;
        bool keep = true;
        while (!kept.empty() && get(table[j], rec::start) < end_of(table[kept.back()])) {
            sound = false;
            if (!allowed(kind::overlapping_run, give_up)) break;
            const std::size_t k = kept.back();
            const bool drop_earlier = meets(table[k]) > meets(table[j]);
            const std::size_t gone = drop_earlier ? k : j;
            const std::size_t other = drop_earlier ? j : k;
            note(repairs, static_cast<std::uint32_t>(gone), &table[gone], kind::overlapping_run,
                 "entry deleted: its run %" PRIu32 "+%" PRIu32 " overlaps or precedes that of slot %zu"
                 " (its data is left as it is)",
                 get(table[gone], rec::start), get(table[gone], rec::sectors), other);
            mark_deleted(table[gone]);
            if (!drop_earlier) {
                keep = false;
                break;
            }
            kept.pop_back();
        }
        if (keep && !is_deleted(table[j])) kept.push_back(j);
    }
    // With `give_up` every run left is sound.
    return sound || give_up;
}

// Of the live entries `slots` (in slot order) that share a name, into
// `found` in slot order, those that another of them records replacing (a
// replacement or rename cut between its two writes), each with the slot
// that records it; a pair that records each other proves nothing. By the
// entries and slots as the medium holds them, each slot's sector read once
// and each record checked once. False after a message when a sector cannot
// be read.
bool proven_replaced(const y8fs_volume& volume, const std::vector<std::size_t>& slots,
                     std::vector<std::pair<std::size_t, std::size_t>>& found) {
    const std::span<const mhead> records = y8fs_table(volume);
    const std::uint32_t first = get(volume.counters, counter::FirstDataSector);
    std::vector<std::pair<std::size_t, std::size_t>> edges;  // the slot replaced, the slot that records it
    std::array<std::uint8_t, sector_size> bytes{};
    std::uint64_t held = 0;
    bool holding = false;
    for (const std::size_t a : slots) {
        const std::uint64_t sector = y8fs::slot_sector(first, a);
        if (!holding || held != sector) {
            if (!y8fs_read_sectors_at(volume.fd, sector, bytes)) {
                y8fs_report("y8fs_repair: table sector %" PRIu64 " cannot be read\n", sector);
                return false;
            }
            held = sector;
            holding = true;
        }
        slot_tail tail{};
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(slot_offset_in_sector(a) + replaced::offset),
                    tail.size(), tail.begin());
        const std::size_t b = get(tail, replaced::slot);
        if (b == a || !std::binary_search(slots.begin(), slots.end(), b)) continue;
        if (records_replacing(records[a], tail, static_cast<std::uint32_t>(b), records[b])) edges.emplace_back(b, a);
    }
    std::sort(edges.begin(), edges.end());
    for (std::size_t k = 0; k < edges.size(); ++k) {
        const auto [b, a] = edges[k];
        if (k > 0 && edges[k - 1].first == b) continue;  // named by several: the first of them
        if (std::binary_search(edges.begin(), edges.end(), std::pair(a, b))) continue;
        found.emplace_back(b, a);
    }
    return true;
}

// Live entries that share a name. One that another records replacing is
// what a replacement cut short left: deleted, without -y too. The others
// prove nothing (a flipped byte may have made two names equal): only with
// `give_up`, the one created last stays, of equals the first in slot order.
// False, deciding nothing, when a slot of such an entry cannot be read.
bool keep_one_per_name(const y8fs_volume& volume, std::vector<mhead>& table, bool give_up,
                       std::vector<y8fs_repair>& repairs) {
    std::map<std::string_view, std::vector<std::size_t>> by_name;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (!is_deleted(table[i])) by_name[stored_name(table[i])].push_back(i);
    }
    struct Gone {
        std::size_t slot;
        std::size_t kept;
        bool proven;
        bool same_time;
    };
    std::vector<Gone> gone;
    for (const auto& [name, named] : by_name) {
        if (named.size() < 2) continue;
        std::vector<std::pair<std::size_t, std::size_t>> proven;
        if (!proven_replaced(volume, named, proven)) return false;
        std::vector<std::size_t> slots;  // the others, in slot order
        std::size_t next = 0;
        for (const std::size_t i : named) {
            if (next < proven.size() && proven[next].first == i) {
                gone.push_back({i, proven[next].second, true, false});
                ++next;
            } else {
                slots.push_back(i);
            }
        }
        if (slots.size() < 2 || !allowed(kind::same_name, give_up)) continue;
        std::size_t latest = slots.front();
        for (const std::size_t i : slots) {
            if (get(table[i], rec::created) > get(table[latest], rec::created)) latest = i;
        }
        for (const std::size_t i : slots) {
            if (i == latest) continue;
            gone.push_back({i, latest, false, get(table[i], rec::created) == get(table[latest], rec::created)});
        }
    }
    std::sort(gone.begin(), gone.end(),
              [](const Gone& a, const Gone& b) { return std::pair(a.slot, a.kept) < std::pair(b.slot, b.kept); });
    for (const Gone& g : gone) {
        note(repairs, static_cast<std::uint32_t>(g.slot), &table[g.slot],
             g.proven ? kind::interrupted_replacement : kind::same_name,
             g.proven      ? "entry deleted: slot %zu holds the same name and records replacing it (a replacement cut short)"
             : g.same_time ? "entry deleted: slot %zu holds the same name, created at the same time"
                           : "entry deleted: slot %zu holds the same name, created later",
             g.kept);
        mark_deleted(table[g.slot]);
    }
    return true;
}

// The deleted runs of a partition volume set to their gaps, and FirstAvail
// to the end of the last run (a deleted last run reaching FirstAvail).
void cover_gaps(const y8fs_volume& volume, std::vector<mhead>& table, y8fs_counters& counters,
                std::uint64_t data_start, std::vector<y8fs_repair>& repairs) {
    const std::uint32_t max_sectors = get(counters, counter::MaxSectors);
    std::uint64_t previous_end = data_start;
    for (std::size_t i = 0; i < table.size();) {
        if (!is_deleted(table[i])) {
            previous_end = end_of(table[i]);
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < table.size() && is_deleted(table[j])) ++j;
        // The gap [previous_end, bound) is shared by the deleted slots i to j - 1.
        std::uint64_t bound = 0;
        if (j < table.size()) {
            bound = get(table[j], rec::start);
        } else {
            bound = std::max<std::uint64_t>(previous_end, std::min(get(counters, counter::FirstAvail), max_sectors));
        }
        std::vector<std::uint64_t> from(j - i);
        for (std::size_t k = i; k < j; ++k) {
            const std::uint64_t own = get(table[k], rec::start);
            from[k - i] = std::clamp(own, k == i ? previous_end : from[k - i - 1], bound);
        }
        for (std::size_t k = i; k < j; ++k) {
            const std::uint64_t to = k + 1 < j ? from[k + 1 - i] : bound;
            mhead wanted = table[k];
            put(wanted, rec::start, static_cast<std::uint32_t>(from[k - i]));
            put(wanted, rec::sectors, static_cast<std::uint32_t>(to - from[k - i]));
            // An entry given up above is named once, for its deletion.
            const bool was_live = !is_deleted(y8fs_table(volume)[k]);
            if (wanted != table[k] && !was_live) {
                note(repairs, static_cast<std::uint32_t>(k), &table[k], kind::deleted_run,
                     "deleted run %" PRIu32 "+%" PRIu32 " set to %" PRIu64 "+%" PRIu64, get(table[k], rec::start),
                     get(table[k], rec::sectors), from[k - i], to - from[k - i]);
            }
            table[k] = wanted;
        }
        previous_end = bound;
        i = j;
    }
    const std::uint32_t first_avail = get(counters, counter::FirstAvail);
    if (previous_end != first_avail) {
        note(repairs, y8fs_problem::no_slot, nullptr, kind::first_avail, "FirstAvail %" PRIu32 " set to %" PRIu64,
             first_avail, previous_end);
        put(counters, counter::FirstAvail, static_cast<std::uint32_t>(previous_end));
    }
}

// The table sector of slot `index`.
std::uint64_t slot_sector(const y8fs_counters& c, std::size_t index) {
    return y8fs::slot_sector(get(c, counter::FirstDataSector), index);
}

}  // namespace

y8fs_repair_plan y8fs_plan_repair(const y8fs_volume& volume, bool give_up) {
    y8fs_repair_plan plan;
    plan.counters = volume.counters;
    const std::int64_t size = y8fs_medium_sectors(volume.fd);
    if (size < 0 || beyond_repair(volume, static_cast<std::uint64_t>(size), give_up)) return plan;
    const std::span<const mhead> table = y8fs_table(volume);
    plan.table.assign(table.begin(), table.end());

    // Records counted beyond the table were read from the data area: they
    // are no slots.
    const std::uint32_t max_objects = get(plan.counters, counter::MaxObjects);
    if (plan.table.size() > max_objects) {
        note(plan.repairs, y8fs_problem::no_slot, nullptr, kind::slots_beyond_table,
             "CurObjects %zu set to MaxObjects %" PRIu32 ": the records of slots %" PRIu32 " to %zu lie beyond the table",
             plan.table.size(), max_objects, max_objects, plan.table.size() - 1);
        plan.table.resize(max_objects);
        put(plan.counters, counter::CurObjects, max_objects);
    }

    // Trailing slots never written: all their bytes zero.
    std::size_t used = plan.table.size();
    while (used > 0 && std::all_of(plan.table[used - 1].begin(), plan.table[used - 1].end(),
                                   [](std::uint8_t b) { return b == 0; })) {
        --used;
    }
    if (used != plan.table.size()) {
        note(plan.repairs, y8fs_problem::no_slot, nullptr, kind::unused_slots,
             "CurObjects %zu set to %zu: slots %zu to %zu were never written", plan.table.size(), used, used,
             plan.table.size() - 1);
        plan.table.resize(used);
        put(plan.counters, counter::CurObjects, static_cast<std::uint32_t>(used));
    }

    for (std::size_t i = 0; i < plan.table.size(); ++i) {
        mhead& r = plan.table[i];
        if (stored_name(r).size() < rec::name_size) continue;
        note(plan.repairs, static_cast<std::uint32_t>(i), &r, kind::unterminated_name,
             "name terminated after its first %zu characters", rec::name_size - 1);
        r[rec::name_offset + rec::name_size - 1] = 0;
    }

    const std::uint64_t data_start =
        table_end(get(plan.counters, counter::FirstDataSector), get(plan.counters, counter::MaxObjects));
    const std::uint64_t limit = std::min<std::uint64_t>(get(plan.counters, counter::MaxSectors),
                                                         static_cast<std::uint64_t>(size));
    if (volume.floppy) {
        // The floppy tools keep neither the table order nor the gaps: only
        // names, and FirstAvail above every live run.
        if (!keep_one_per_name(volume, plan.table, give_up, plan.repairs)) {
            plan.unread = true;
            return plan;
        }
        std::uint64_t reach = get(plan.counters, counter::FirstAvail);
        for (const mhead& r : plan.table) {
            if (!is_deleted(r) && get(r, rec::start) >= data_start && end_of(r) <= limit) {
                reach = std::max(reach, end_of(r));
            }
        }
        if (reach != get(plan.counters, counter::FirstAvail)) {
            note(plan.repairs, y8fs_problem::no_slot, nullptr, kind::first_avail,
                 "FirstAvail %" PRIu32 " set to %" PRIu64, get(plan.counters, counter::FirstAvail), reach);
            put(plan.counters, counter::FirstAvail, static_cast<std::uint32_t>(reach));
        }
        return plan;
    }
    if (!keep_sound_runs(plan.table, data_start, limit, give_up, plan.repairs)) return plan;
    if (!keep_one_per_name(volume, plan.table, give_up, plan.repairs)) {
        plan.unread = true;
        return plan;
    }
    cover_gaps(volume, plan.table, plan.counters, data_start, plan.repairs);
    return plan;
}

y8fs_repair_result y8fs_repair_volume(y8fs_volume* volume, bool give_up, std::vector<y8fs_repair>& made,
                                      const volatile int* cancel) {
    y8fs_repair_plan plan = y8fs_plan_repair(*volume, give_up);
    made = plan.repairs;
    if (plan.unread) return y8fs_repair_result::failed;
    const auto cancelled = [cancel] { return cancel != nullptr && *cancel != 0; };
    // CurObjects never rises: the handle's records cover the new count.
    const auto write_counters = [&]() {
        if (y8fs_write_counters(volume, plan.counters) != 0) return false;
        volume->counters = plan.counters;
        return true;
    };
    const bool counters_change = plan.counters != volume->counters;
    // The append point is raised before the table changes and lowered after:
    // no state between has a run in use beyond it.
    const bool raise_first =
        get(plan.counters, counter::FirstAvail) > get(volume->counters, counter::FirstAvail);
    if (counters_change && raise_first) {
        if (cancelled()) return y8fs_repair_result::cancelled;
        if (!write_counters()) return y8fs_repair_result::failed;
    }
    const y8fs_counters& c = volume->counters;
    for (std::size_t i = 0; i < plan.table.size();) {
        const std::uint64_t sector = slot_sector(c, i);
        const std::size_t first = i / slots_per_sector * slots_per_sector;
        const std::size_t last = std::min(first + slots_per_sector, plan.table.size());
        bool differs = false;
        for (std::size_t k = first; k < last; ++k) differs = differs || plan.table[k] != volume->table[k];
        i = last;
        if (!differs) continue;
        if (cancelled()) return y8fs_repair_result::cancelled;
        std::array<std::uint8_t, sector_size> bytes{};
        if (!y8fs_read_sectors_at(volume->fd, sector, bytes)) return y8fs_repair_result::failed;
        for (std::size_t k = first; k < last; ++k) {
            std::copy(plan.table[k].begin(), plan.table[k].end(),
                      bytes.begin() + static_cast<std::ptrdiff_t>((k % slots_per_sector) * slot_size));
        }
        if (y8fs_write_sectors_at(volume->fd, sector, bytes) != 0 || y8fs_sync(volume->fd) != 0) {
            return y8fs_repair_result::failed;
        }
        std::copy(plan.table.begin() + static_cast<std::ptrdiff_t>(first),
                  plan.table.begin() + static_cast<std::ptrdiff_t>(last),
                  volume->table + first);
    }
    if (counters_change && !raise_first) {
        if (cancelled()) return y8fs_repair_result::cancelled;
        if (!write_counters()) return y8fs_repair_result::failed;
    }
    return y8fs_repair_result::done;
}

std::string y8fs_repair_line(const y8fs_repair& repair) {
    y8fs_problem p{};
    p.slot = repair.slot;
    p.name = repair.name;
    p.what = repair.what;
    return y8fs_problem_line(p);
}
