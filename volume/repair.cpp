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
#include <tuple>
#include <utility>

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

// The volume as a plan sees it: counters, and the records of the slots
// they count where their FirstDataSector puts the table.
struct view {
    y8fs_counters counters{};
    std::vector<mhead> records;
    bool read = true;    // false: the records counted could not be read
    y8fs_medium medium;  // the medium they were read from, which also holds the slots' tails
};

// Damage to the counters that no repair of the table can mend.
bool beyond_repair(const view& v, std::uint64_t medium_sectors, bool give_up) {
    const y8fs_counters& c = v.counters;
    const std::uint32_t max_sectors = get(c, counter::MaxSectors);
    const std::uint32_t cur = get(c, counter::CurObjects);
    return max_sectors > medium_sectors || get(c, counter::FirstDataSector) < system_end(c) ||
           data_start(c) > max_sectors ||
           (cur > get(c, counter::MaxObjects) && !allowed(kind::slots_beyond_table, give_up)) || (cur != 0 && !v.read);
}

// A record's flag bits other than bit 0, which no writer sets.
std::uint8_t odd_bits(const mhead& r) { return static_cast<std::uint8_t>(get(r, rec::flags) & ~flag_deleted); }

// Whether a record holds a field that no writer makes, beside its flags.
bool impossible_fields(const mhead& r, std::uint64_t data_start, std::uint64_t limit) {
    return stored_name(r).size() == rec::name_size || get(r, rec::start) < data_start || end_of(r) > limit ||
           (!is_movie(r) && get(r, rec::frames) >= sector_size);
}

// Odd flag bits of an otherwise sound record are cleared; a slot of odd
// flags and impossible fields holds no record a writer made, and is given
// up (with `give_up`) as a deleted slot whose run the gaps then decide.
void clear_odd_flags(std::vector<mhead>& table, std::uint64_t data_start, std::uint64_t limit, bool give_up,
                     std::vector<y8fs_repair>& repairs) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        mhead& r = table[i];
        const std::uint8_t flags = get(r, rec::flags);
        if (odd_bits(r) == 0) continue;
        const auto kept = static_cast<std::uint8_t>(flags & flag_deleted);
        if (!impossible_fields(r, data_start, limit)) {
            note(repairs, static_cast<std::uint32_t>(i), &r, kind::odd_flags, "flags 0x%02x set to 0x%02x", flags,
                 kept);
            put(r, rec::flags, kept);
            continue;
        }
        if (!allowed(kind::garbage_slot, give_up)) continue;
        note(repairs, static_cast<std::uint32_t>(i), &r, kind::garbage_slot,
             "entry deleted: the slot holds no record a writer made (flags 0x%02x, run %" PRIu32 "+%" PRIu32 ")", flags,
             get(r, rec::start), get(r, rec::sectors));
        put(r, rec::flags, flag_deleted);
        r[rec::name_offset + rec::name_size - 1] = 0;
    }
}

// How well the place of live run `i` agrees with its neighbours in the
// table: 2 when its end meets the next slot's start (FirstAvail after the
// last slot), 1 more when its start meets the end of the slot before (the
// data area's start for slot 0). A flipped start moves both ends of a run,
// a flipped length only its end: of two runs that meet, the one whose own
// ends agree is the sound one.
std::uint64_t agreement(const std::vector<mhead>& table, std::size_t i, std::uint64_t data_start,
                        std::uint64_t first_avail) {
    const std::uint64_t before = i == 0 ? data_start : end_of(table[i - 1]);
    const std::uint64_t after = i + 1 == table.size() ? first_avail : std::uint64_t{get(table[i + 1], rec::start)};
    return (end_of(table[i]) == after ? 2u : 0u) + (get(table[i], rec::start) == before ? 1u : 0u);
}

// A set of runs one after another in slot order: how many, how well their
// places agree, how many sectors, and the last slot of it.
struct chain {
    std::uint64_t count = 0;
    std::uint64_t agree = 0;
    std::uint64_t sectors = 0;
    std::size_t last = SIZE_MAX;
};
bool less(const chain& a, const chain& b) {
    return std::tie(a.count, a.agree, a.sectors) < std::tie(b.count, b.agree, b.sectors);
}

// Of the live slots `live` (in slot order), the largest set whose runs lie
// one after another: the most entries, then the best agreeing places, then
// the most sectors. The best chain ending at each run is found among the
// chains whose last run ends at or before its start, kept in a tree of
// prefix maxima over the ends.
std::vector<std::size_t> largest_consistent_set(const std::vector<mhead>& table, const std::vector<std::size_t>& live,
                                                std::uint64_t data_start, std::uint64_t first_avail) {
    std::vector<std::uint64_t> ends;
    ends.reserve(live.size());
    for (const std::size_t i : live) ends.push_back(end_of(table[i]));
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    std::vector<chain> tree(ends.size() + 1);
    // The number of ends at or below `at`: the tree's position of an end,
    // and the prefix of ends a start may follow.
    const auto position = [&ends](std::uint64_t at) {
        return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), at) - ends.begin());
    };
    const auto lowest_bit = [](std::size_t p) { return p & (~p + 1); };
    std::vector<std::size_t> before(table.size(), SIZE_MAX);
    chain best;
    for (const std::size_t i : live) {
        chain got;
        for (std::size_t p = position(get(table[i], rec::start)); p > 0; p -= lowest_bit(p)) {
            if (less(got, tree[p])) got = tree[p];
        }
        const chain mine{got.count + 1, got.agree + agreement(table, i, data_start, first_avail),
                         got.sectors + get(table[i], rec::sectors), i};
        before[i] = got.last;
        for (std::size_t q = position(end_of(table[i])); q < tree.size(); q += lowest_bit(q)) {
            if (less(tree[q], mine)) tree[q] = mine;
        }
        if (less(best, mine)) best = mine;
    }
    std::vector<std::size_t> kept;
    for (std::size_t i = best.last; i != SIZE_MAX; i = before[i]) kept.push_back(i);
    std::reverse(kept.begin(), kept.end());
    return kept;
}

// The repair of live `r` in slot `i`, whose run lies outside the data area
// [data_start, limit): the entry given up, its data left as it is.
void note_outside(std::vector<y8fs_repair>& repairs, std::size_t i, const mhead& r, std::uint64_t data_start,
                  std::uint64_t limit) {
    note(repairs, static_cast<std::uint32_t>(i), &r, kind::impossible_run,
         "entry deleted: its run %" PRIu32 "+%" PRIu32 " lies outside the data area %" PRIu64 "-%" PRIu64
         " (its data is left as it is)",
         get(r, rec::start), get(r, rec::sectors), data_start, limit);
}

// The live runs that the plan keeps on a partition volume: runs inside the
// data area and the medium, each after the one before it in slot order.
// Where runs conflict, the largest consistent set stays
// (largest_consistent_set). Without `give_up` nothing is given up; the
// result says whether every live run is then sound.
bool keep_sound_runs(std::vector<mhead>& table, std::uint64_t data_start, std::uint64_t limit,
                     std::uint64_t first_avail, bool give_up, std::vector<y8fs_repair>& repairs) {
    bool sound = true;
    for (std::size_t i = 0; i < table.size(); ++i) {
        mhead& r = table[i];
        if (is_deleted(r)) continue;
        if (get(r, rec::start) >= data_start && end_of(r) <= limit) continue;
        sound = false;
        if (!allowed(kind::impossible_run, give_up)) continue;
        note_outside(repairs, i, r, data_start, limit);
        mark_deleted(r);
    }
    std::vector<std::size_t> live;
    bool ordered = true;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (is_deleted(table[i])) continue;
        if (!live.empty() && get(table[i], rec::start) < end_of(table[live.back()])) ordered = false;
        live.push_back(i);
    }
    if (ordered) return sound || give_up;
    if (!allowed(kind::overlapping_run, give_up)) return false;
    const std::vector<std::size_t> kept = largest_consistent_set(table, live, data_start, first_avail);
    // Each entry left out meets the kept run before it or the one after it:
    // else it would fit between them, and the set would not be the largest.
    std::size_t k = 0;
    for (const std::size_t j : live) {
        while (k < kept.size() && kept[k] < j) ++k;
        if (k < kept.size() && kept[k] == j) continue;
        const bool earlier = k > 0 && end_of(table[kept[k - 1]]) > get(table[j], rec::start);
        const std::size_t other = earlier || k == kept.size() ? kept[k - 1] : kept[k];
        note(repairs, static_cast<std::uint32_t>(j), &table[j], kind::overlapping_run,
             "entry deleted: its run %" PRIu32 "+%" PRIu32
             " overlaps or precedes that of slot %zu"
             " (its data is left as it is)",
             get(table[j], rec::start), get(table[j], rec::sectors), other);
        mark_deleted(table[j]);
    }
    return true;
}

// The live runs that the plan keeps on a floppy volume, whose tools keep no
// table order: runs inside the data area and the medium that share no
// sector. Where runs overlap, the largest set of runs apart stays: the most
// entries, then the runs whose ends meet their neighbours' (the floppy tools
// append each run where the one before ends, from `created_at`, up to
// FirstAvail), then the most sectors. An entry given up
// keeps no sectors, so that no writer reuses a run over a live one. Without
// `give_up` nothing is given up.
void keep_floppy_runs(std::vector<mhead>& table, std::uint64_t data_start, std::uint64_t limit,
                      std::uint64_t created_at, std::uint64_t first_avail, bool give_up,
                      std::vector<y8fs_repair>& repairs) {
    if (!allowed(kind::overlapping_run, give_up)) return;
    const auto give_up_entry = [&](std::size_t i) {
        mark_deleted(table[i]);
        put(table[i], rec::sectors, std::uint32_t{0});
    };
    for (std::size_t i = 0; i < table.size(); ++i) {
        mhead& r = table[i];
        if (is_deleted(r) || (get(r, rec::start) >= data_start && end_of(r) <= limit)) continue;
        note_outside(repairs, i, r, data_start, limit);
        give_up_entry(i);
    }
    // Whether live runs overlap: in sector order, one starts before the
    // furthest end so far.
    std::vector<std::size_t> live;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (!is_deleted(table[i]) && get(table[i], rec::sectors) != 0) live.push_back(i);
    }
    std::sort(live.begin(), live.end(), [&](std::size_t a, std::size_t b) {
        return std::pair(get(table[a], rec::start), a) < std::pair(get(table[b], rec::start), b);
    });
    bool overlap = false;
    std::uint64_t live_reach = 0;
    for (const std::size_t i : live) {
        overlap = overlap || get(table[i], rec::start) < live_reach;
        live_reach = std::max(live_reach, end_of(table[i]));
    }
    if (!overlap) return;
    // The best set among the live runs ending by each end, in the order of
    // their ends: with the run or without it. How a run's ends agree with
    // its neighbours is judged in slot order, which is the order of the
    // appends but where a deleted slot was reused.
    std::sort(live.begin(), live.end(), [&](std::size_t a, std::size_t b) {
        return std::pair(end_of(table[a]), a) < std::pair(end_of(table[b]), b);
    });
    std::vector<chain> best(live.size() + 1);
    std::vector<bool> with(live.size() + 1, false);
    for (std::size_t k = 1; k <= live.size(); ++k) {
        const mhead& r = table[live[k - 1]];
        // The runs that end at or before this one's start: the first p.
        const auto p = static_cast<std::size_t>(
            std::upper_bound(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(k - 1),
                             std::uint64_t{get(r, rec::start)},
                             [&](std::uint64_t at, std::size_t i) { return at < end_of(table[i]); }) -
            live.begin());
        const chain taken{best[p].count + 1, best[p].agree + agreement(table, live[k - 1], created_at, first_avail),
                          best[p].sectors + get(r, rec::sectors), p};
        with[k] = less(best[k - 1], taken);
        best[k] = with[k] ? taken : best[k - 1];
    }
    std::vector<bool> kept(table.size(), false);
    for (std::size_t k = live.size(); k > 0;) {
        if (!with[k]) {
            --k;
            continue;
        }
        kept[live[k - 1]] = true;
        k = best[k].last;
    }
    // The kept runs, apart, in sector order: the last that starts before a
    // left-out run ends is one it meets (it meets one, or the set would be
    // larger with it).
    std::vector<std::size_t> apart;
    for (const std::size_t i : live) {
        if (kept[i]) apart.push_back(i);
    }
    std::sort(apart.begin(), apart.end(),
              [&](std::size_t a, std::size_t b) { return get(table[a], rec::start) < get(table[b], rec::start); });
    for (const std::size_t i : live) {
        if (kept[i]) continue;
        const auto after = std::partition_point(
            apart.begin(), apart.end(), [&](std::size_t j) { return get(table[j], rec::start) < end_of(table[i]); });
        const std::size_t other = after == apart.begin() ? apart.front() : *(after - 1);
        note(repairs, static_cast<std::uint32_t>(i), &table[i], kind::overlapping_run,
             "entry deleted: its run %" PRIu32 "+%" PRIu32 " overlaps that of slot %zu (its data is left as it is)",
             get(table[i], rec::start), get(table[i], rec::sectors), other);
        give_up_entry(i);
    }
}

// Of the live entries `slots` (in slot order) that share a name, into
// `found` in slot order, those that another of them records replacing (a
// replacement or rename cut between its two writes), each with the slot
// that records it; a pair that records each other proves nothing. By the
// entries and slots as the medium holds them, each slot's sector read once
// and each record checked once. False after a message when a sector cannot
// be read.
bool proven_replaced(const view& v, const std::vector<std::size_t>& slots,
                     std::vector<std::pair<std::size_t, std::size_t>>& found) {
    const std::vector<mhead>& records = v.records;
    const std::uint32_t first = get(v.counters, counter::FirstDataSector);
    std::vector<std::pair<std::size_t, std::size_t>> edges;  // the slot replaced, the slot that records it
    std::array<std::uint8_t, sector_size> bytes{};
    std::uint64_t held = 0;
    bool holding = false;
    for (const std::size_t a : slots) {
        const std::uint64_t sector = y8fs::slot_sector(first, a);
        if (!holding || held != sector) {
            if (!y8fs_read_sectors_at(v.medium, sector, bytes)) {
                y8fs_report(y8fs_error_text(y8fs_error::repair_unreadable), sector);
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
bool keep_one_per_name(const view& v, std::vector<mhead>& table, bool give_up, std::vector<y8fs_repair>& repairs) {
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
        if (!proven_replaced(v, named, proven)) return false;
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
             g.proven ? "entry deleted: slot %zu holds the same name and records replacing it (a replacement cut short)"
             : g.same_time ? "entry deleted: slot %zu holds the same name, created at the same time"
                           : "entry deleted: slot %zu holds the same name, created later",
             g.kept);
        mark_deleted(table[g.slot]);
    }
    return true;
}

// The deleted runs of a partition volume set to their gaps, and FirstAvail
// to the end of the last run (a deleted last run reaching FirstAvail).
void cover_gaps(std::span<const mhead> original, std::vector<mhead>& table, y8fs_counters& counters,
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
            const bool was_live = !is_deleted(original[k]);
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

// The plan for one view of the volume.
struct table_plan {
    bool planned = false;  // false: damage no repair of the table mends
    y8fs_counters counters{};
    std::vector<mhead> table;
    std::vector<y8fs_repair> repairs;
    bool unread = false;  // a table sector the plan needs could not be read (after a message)
};

table_plan plan_table(const view& v, bool floppy, std::uint64_t medium_sectors, bool give_up) {
    table_plan plan;
    plan.counters = v.counters;
    if (beyond_repair(v, medium_sectors, give_up)) return plan;
    plan.planned = true;
    plan.table = v.records;

    // Records counted beyond the table were read from the data area: they
    // are no slots.
    const std::uint32_t max_objects = get(plan.counters, counter::MaxObjects);
    if (plan.table.size() > max_objects) {
        note(plan.repairs, y8fs_problem::no_slot, nullptr, kind::slots_beyond_table,
             "CurObjects %zu set to MaxObjects %" PRIu32 ": the records of slots %" PRIu32
             " to %zu lie beyond the table",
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

    const std::uint64_t data_start = y8fs::data_start(plan.counters);
    const std::uint64_t limit = std::min<std::uint64_t>(get(plan.counters, counter::MaxSectors), medium_sectors);
    clear_odd_flags(plan.table, data_start, limit, give_up, plan.repairs);

    for (std::size_t i = 0; i < plan.table.size(); ++i) {
        mhead& r = plan.table[i];
        // A slot of garbage left as it is stays whole.
        if (stored_name(r).size() < rec::name_size || odd_bits(r) != 0) continue;
        note(plan.repairs, static_cast<std::uint32_t>(i), &r, kind::unterminated_name,
             "name terminated after its first %zu characters", rec::name_size - 1);
        r[rec::name_offset + rec::name_size - 1] = 0;
    }

    if (floppy) {
        // The floppy tools keep neither the table order nor the gaps: only
        // names, and FirstAvail where the furthest run in the data area ends
        // (where the floppy's creator put it, when none does): a store cut
        // between the counters and its entry left it beyond.
        std::uint64_t reach = std::uint64_t{get(plan.counters, counter::FirstDataSector)} +
                              get(plan.counters, counter::MaxObjects) / 4 + 2;
        keep_floppy_runs(plan.table, data_start, limit, reach, get(plan.counters, counter::FirstAvail), give_up,
                         plan.repairs);
        if (!keep_one_per_name(v, plan.table, give_up, plan.repairs)) {
            plan.unread = true;
            return plan;
        }
        for (const mhead& r : plan.table) {
            if (get(r, rec::start) >= data_start && end_of(r) <= limit) reach = std::max(reach, end_of(r));
        }
        // A live run the table does not hold in the data area keeps the append point where it is.
        for (const mhead& r : plan.table) {
            if (!is_deleted(r) && (get(r, rec::start) < data_start || end_of(r) > limit)) {
                reach = std::max<std::uint64_t>(reach, get(plan.counters, counter::FirstAvail));
            }
        }
        if (reach != get(plan.counters, counter::FirstAvail)) {
            note(plan.repairs, y8fs_problem::no_slot, nullptr, kind::first_avail,
                 "FirstAvail %" PRIu32 " set to %" PRIu64, get(plan.counters, counter::FirstAvail), reach);
            put(plan.counters, counter::FirstAvail, static_cast<std::uint32_t>(reach));
        }
        return plan;
    }
    if (!keep_sound_runs(plan.table, data_start, limit, get(plan.counters, counter::FirstAvail), give_up,
                         plan.repairs)) {
        return plan;
    }
    if (!keep_one_per_name(v, plan.table, give_up, plan.repairs)) {
        plan.unread = true;
        return plan;
    }
    cover_gaps(v.records, plan.table, plan.counters, data_start, plan.repairs);
    return plan;
}

// What a plan keeps, for weighing one view of the counters against another.
struct measure {
    bool planned = false;
    bool gives_up = false;  // some repair of it gives up what it names
    std::uint64_t live = 0;
    std::uint64_t sectors = 0;
};

measure measure_of(const table_plan& plan) {
    measure m;
    m.planned = plan.planned && !plan.unread;
    for (const y8fs_repair& r : plan.repairs) {
        m.gives_up = m.gives_up || y8fs_repair_rule_of(r.kind).needs_yes;
    }
    for (const mhead& r : plan.table) {
        if (is_deleted(r)) continue;
        ++m.live;
        m.sectors += get(r, rec::sectors);
    }
    return m;
}

// Reads the records of slots `from` to `from` + `count` - 1 of a table at
// `first_data` into `records` (appended). False when they do not lie on the
// medium or cannot be read.
bool read_records(const y8fs_medium& medium, std::uint64_t first_data, std::uint64_t from, std::uint64_t count,
                  std::uint64_t medium_sectors, std::vector<mhead>& records) {
    if (count == 0) return true;
    const std::uint64_t first = first_data + from / slots_per_sector;
    const std::uint64_t last = first_data + (from + count - 1) / slots_per_sector;
    if (last >= medium_sectors) return false;
    constexpr std::uint64_t transfer = 2048;
    std::vector<std::uint8_t> bytes;
    for (std::uint64_t at = first; at <= last; at += transfer) {
        const std::uint64_t n = std::min(transfer, last + 1 - at);
        bytes.resize(static_cast<std::size_t>(n) * sector_size);
        if (!y8fs_read_sectors_at(medium, at, bytes)) return false;
        for (std::uint64_t s = 0; s < n * slots_per_sector; ++s) {
            const std::uint64_t slot = (at - first_data) * slots_per_sector + s;
            if (slot < from || slot >= from + count) continue;
            mhead& r = records.emplace_back();
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(s * slot_size), mhead_size, r.begin());
        }
    }
    return true;
}

// The evidence against one counter weighed: whether the view `candidate`
// (the counter corrected) is what the medium proves. With `give_up`, when
// its plan keeps more than that of `now` (or `now` plans nothing); without,
// when its plan gives up nothing and keeps `margin` more entries than that
// of `now` would with -y, or, when the counters of `now` plan nothing
// without -y, more than -y would keep. A table
// `found` must be found whole in both modes: a plan that gives up nothing
// and keeps at least one live entry more.
bool proven(const view& candidate, const view& now, bool floppy, std::uint64_t medium_sectors, bool give_up,
            std::uint64_t margin, bool found) {
    const measure c = measure_of(plan_table(candidate, floppy, medium_sectors, true));
    if (!c.planned) return false;
    const measure n = measure_of(plan_table(now, floppy, medium_sectors, true));
    if (found) return !c.gives_up && c.live > (n.planned ? n.live : 0);
    if (give_up) return !n.planned || std::tie(c.live, c.sectors) > std::tie(n.live, n.sectors);
    if (c.gives_up) return false;
    // Counters that plan nothing without -y: the correction must keep more
    // than -y would under them.
    if (!plan_table(now, floppy, medium_sectors, false).planned) {
        return !n.planned || std::tie(c.live, c.sectors) > std::tie(n.live, n.sectors);
    }
    return c.live >= n.live + margin;
}

// FirstDataSector moved to where the creators put the table, when the
// records found there prove it. False when they dispute it without proving
// it: every record counted is written there and more of them are live
// than at FirstDataSector, but they keep a problem only -y would mend.
// Nothing is then repaired, for a repair at FirstDataSector would drop
// the slots it reads as never written.
[[nodiscard]] bool weigh_first_data(const y8fs_volume& volume, view& now, std::uint64_t medium_sectors, bool give_up,
                                    std::vector<y8fs_repair>& evidence) {
    const std::uint32_t first_data = get(now.counters, counter::FirstDataSector);
    const std::uint64_t expected = creators_first_data(now.counters, volume.floppy);
    if (first_data == expected) return true;
    // A table sound where FirstDataSector puts it is the table, whatever
    // lies where the creators would have put it.
    if (now.read) {
        std::vector<y8fs_problem> problems;
        y8fs_check_table(now.counters, now.records, volume.floppy, medium_sectors, problems);
        if (problems.empty()) return true;
    }
    view candidate;
    candidate.medium = volume.medium;
    candidate.counters = now.counters;
    put(candidate.counters, counter::FirstDataSector, static_cast<std::uint32_t>(expected));
    // Every record counted must be found there: a table read from a place
    // a few sectors off holds the later slots of the real one, then slots
    // never written (or, before it, slots never written, then the real
    // ones). Records that end in slots never written prove nothing, but
    // they may still dispute FirstDataSector.
    const auto unwritten = [](const mhead& r) {
        return std::all_of(r.begin(), r.end(), [](std::uint8_t b) { return b == 0; });
    };
    if (!read_records(volume.medium, expected, 0, get(now.counters, counter::CurObjects), medium_sectors,
                      candidate.records)) {
        return true;
    }
    std::size_t written = candidate.records.size();
    while (written > 0 && unwritten(candidate.records[written - 1])) --written;
    const auto end_written = candidate.records.begin() + static_cast<std::ptrdiff_t>(written);
    if (std::any_of(candidate.records.begin(), end_written, unwritten)) return true;
    if (written != candidate.records.size() ||
        !proven(candidate, now, volume.floppy, medium_sectors, give_up, 1, true)) {
        candidate.records.erase(end_written, candidate.records.end());
        put(candidate.counters, counter::CurObjects, static_cast<std::uint32_t>(written));
        const measure c = measure_of(plan_table(candidate, volume.floppy, medium_sectors, true));
        const measure n = measure_of(plan_table(now, volume.floppy, medium_sectors, true));
        return !c.planned || c.live <= (n.planned ? n.live : 0);
    }
    note(evidence, y8fs_problem::no_slot, nullptr, kind::first_data_sector,
         "FirstDataSector %" PRIu32 " set to %" PRIu64 ": the table lies after the system areas", first_data, expected);
    now = std::move(candidate);
    return true;
}

// MaxObjects set to the slots of the sectors before the first run when it
// cannot be right: fewer slots than CurObjects, or a table over the first
// run. A floppy's creator makes 128 slots.
void weigh_max_objects(const y8fs_volume& volume, view& now, std::uint64_t medium_sectors, bool give_up,
                       std::vector<y8fs_repair>& evidence) {
    const std::uint32_t max_objects = get(now.counters, counter::MaxObjects);
    const std::uint32_t cur = get(now.counters, counter::CurObjects);
    const std::uint32_t first_data = get(now.counters, counter::FirstDataSector);
    if (cur == 0 || !now.read || now.records.size() != cur) return;
    std::uint64_t first_start = get(now.records[0], rec::start);
    if (volume.floppy) {
        for (const mhead& r : now.records) {
            first_start = std::min<std::uint64_t>(first_start, get(r, rec::start));
        }
    }
    if (cur <= max_objects && table_end(first_data, max_objects) <= first_start) return;
    if (first_start <= first_data) return;
    const std::uint64_t slots = volume.floppy ? 128 : (first_start - first_data) * slots_per_sector;
    if (slots == max_objects || slots < cur || slots > UINT32_MAX) return;
    view candidate = now;
    put(candidate.counters, counter::MaxObjects, static_cast<std::uint32_t>(slots));
    if (!proven(candidate, now, volume.floppy, medium_sectors, give_up, 2, false)) return;
    note(evidence, y8fs_problem::no_slot, nullptr, kind::max_objects,
         "MaxObjects %" PRIu32 " set to %" PRIu64 ": the first run begins at sector %" PRIu64, max_objects, slots,
         first_start);
    now = std::move(candidate);
}

// MaxSectors set to the medium's size when it lies beyond the medium, or
// a run or FirstAvail lies beyond it.
void weigh_max_sectors(const y8fs_volume& volume, view& now, std::uint64_t medium_sectors, bool give_up,
                       std::vector<y8fs_repair>& evidence) {
    const std::uint32_t max_sectors = get(now.counters, counter::MaxSectors);
    const std::uint64_t medium = std::min<std::uint64_t>(medium_sectors, UINT32_MAX);
    if (max_sectors == medium) return;
    bool beyond = max_sectors > medium || get(now.counters, counter::FirstAvail) > max_sectors;
    for (const mhead& r : now.records) beyond = beyond || end_of(r) > max_sectors;
    if (!beyond) return;
    view candidate = now;
    put(candidate.counters, counter::MaxSectors, static_cast<std::uint32_t>(medium));
    if (!proven(candidate, now, volume.floppy, medium_sectors, give_up, 2, false)) return;
    note(evidence, y8fs_problem::no_slot, nullptr, kind::max_sectors,
         "MaxSectors %" PRIu32 " set to the medium's %" PRIu64 " sectors", max_sectors, medium);
    now = std::move(candidate);
}

// CurObjects raised over the records past it that continue the table:
// each a record a writer made (sound flags, a terminated name), its run in
// the data area and below FirstAvail (on a partition volume after the one
// before it), the last one's run, not empty, ending at FirstAvail beyond
// every run in use (on a floppy, beyond where its creator put the append
// point). Abandoning them would free the space of sound objects.
void weigh_continuation(const y8fs_volume& volume, view& now, std::uint64_t medium_sectors,
                        std::vector<y8fs_repair>& evidence) {
    const y8fs_counters& c = now.counters;
    const std::uint32_t cur = get(c, counter::CurObjects);
    const std::uint32_t max_objects = get(c, counter::MaxObjects);
    const std::uint32_t first_avail = get(c, counter::FirstAvail);
    const std::uint32_t first_data = get(c, counter::FirstDataSector);
    if (!now.read || now.records.size() != cur || cur >= max_objects) return;
    const std::uint64_t limit = std::min<std::uint64_t>(get(c, counter::MaxSectors), medium_sectors);
    const std::uint64_t data_start = y8fs::data_start(c);
    std::uint64_t reach = volume.floppy ? std::uint64_t{first_data} + max_objects / 4 + 2 : data_start;
    for (const mhead& r : now.records) reach = std::max(reach, end_of(r));
    if (first_avail <= reach || first_avail > limit) return;
    std::uint64_t previous_end = reach;
    std::vector<mhead> more;
    for (std::uint64_t k = cur; k < max_objects; ++k) {
        std::vector<mhead> one;
        if (!read_records(volume.medium, first_data, k, 1, medium_sectors, one)) return;
        const mhead& r = one.front();
        const std::size_t name = stored_name(r).size();
        if (odd_bits(r) != 0 || name == 0 || name == rec::name_size ||
            get(r, rec::start) < (volume.floppy ? data_start : previous_end) || end_of(r) > first_avail) {
            return;
        }
        more.push_back(r);
        previous_end = end_of(r);
        reach = std::max(reach, previous_end);
        if (reach == first_avail && get(r, rec::sectors) != 0 && previous_end == first_avail) break;
    }
    if (reach != first_avail || more.empty()) return;
    const auto raised = static_cast<std::uint32_t>(cur + more.size());
    note(evidence, y8fs_problem::no_slot, nullptr, kind::cur_objects_raised,
         "CurObjects %" PRIu32 " set to %" PRIu32 ": slots %" PRIu32 " to %" PRIu32
         " continue the table up to FirstAvail %" PRIu32,
         cur, raised, cur, raised - 1, first_avail);
    now.records.insert(now.records.end(), more.begin(), more.end());
    put(now.counters, counter::CurObjects, raised);
}

// Room in the handle's table for the records that `counters` count, made
// before they are written: false, with the handle as it was, without the memory.
bool make_room(y8fs_volume* volume, const y8fs_counters& counters) {
    const std::uint32_t cur = get(counters, counter::CurObjects);
    if (cur == 0 || (volume->table != nullptr && cur <= get(volume->counters, counter::CurObjects))) return true;
    auto* grown = static_cast<mhead*>(safrealloc(volume->table, std::size_t{cur} * sizeof(mhead)));
    if (grown == nullptr) return false;
    volume->table = grown;
    return true;
}

// Installs the first CurObjects of `records` as the handle's table (its
// room made by make_room).
void install_table(y8fs_volume* volume, const std::vector<mhead>& records) {
    const std::uint32_t cur = get(volume->counters, counter::CurObjects);
    std::copy_n(records.begin(), cur, volume->table);
}

}  // namespace

y8fs_repair_plan y8fs_plan_repair(const y8fs_volume& volume, bool give_up) {
    y8fs_repair_plan plan;
    plan.counters = volume.counters;
    const std::int64_t size = y8fs_medium_sectors(volume.medium);
    if (size < 0) return plan;
    const auto medium_sectors = static_cast<std::uint64_t>(size);
    view now;
    now.counters = volume.counters;
    const std::span<const mhead> table = y8fs_table(volume);
    now.records.assign(table.begin(), table.end());
    now.read = volume.table != nullptr || get(volume.counters, counter::CurObjects) == 0;
    now.medium = volume.medium;

    // The counters the medium proves, one at a time: the table's place
    // first, for it decides which records the others are weighed by.
    std::vector<y8fs_repair> evidence;
    if (!weigh_first_data(volume, now, medium_sectors, give_up, evidence)) return plan;
    weigh_max_objects(volume, now, medium_sectors, give_up, evidence);
    weigh_max_sectors(volume, now, medium_sectors, give_up, evidence);
    // Weighed again under the counters corrected since: a table that no
    // plan could be made for under a MaxSectors beyond the medium may
    // dispute FirstDataSector now.
    if (!weigh_first_data(volume, now, medium_sectors, give_up, evidence)) return plan;
    weigh_continuation(volume, now, medium_sectors, evidence);

    // Without -y a volume that keeps a problem only an entry given up mends
    // is left as it is: the evidence does not settle what it should be.
    // (Weighed before the plan is made: one copy of the table at a time.)
    if (!give_up && measure_of(plan_table(now, volume.floppy, medium_sectors, true)).gives_up) return plan;
    table_plan planned = plan_table(now, volume.floppy, medium_sectors, give_up);
    if (planned.unread) {
        plan.unread = true;
        return plan;
    }
    if (!planned.planned) return plan;
    plan.repairs = std::move(evidence);
    plan.repairs.insert(plan.repairs.end(), planned.repairs.begin(), planned.repairs.end());
    plan.counters = planned.counters;
    plan.table = std::move(planned.table);
    plan.base = std::move(now.records);
    return plan;
}

y8fs_repair_result y8fs_repair_volume(y8fs_volume* volume, bool give_up, std::vector<y8fs_repair>& made,
                                      const volatile int* cancel) {
    y8fs_repair_plan plan = y8fs_plan_repair(*volume, give_up);
    made = plan.repairs;
    if (plan.unread) return y8fs_repair_result::failed;
    const auto cancelled = [cancel] { return cancel != nullptr && *cancel != 0; };
    // What the medium holds where the planned table lies, kept in step.
    std::vector<mhead> mirror = std::move(plan.base);
    const auto write_counters = [&](const y8fs_counters& counters) {
        if (!make_room(volume, counters) || y8fs_write_counters(volume, counters) != 0) return false;
        volume->counters = counters;
        install_table(volume, mirror);
        return true;
    };
    // The counters that the evidence corrected, a raised CurObjects and a
    // raised append point go first: the table then lies where the repair
    // writes it. CurObjects and the append point are lowered after the
    // table: no state between has a run in use beyond the append point.
    y8fs_counters first = plan.counters;
    put(first, counter::CurObjects,
        std::max(get(plan.counters, counter::CurObjects), get(volume->counters, counter::CurObjects)));
    put(first, counter::FirstAvail,
        std::max(get(plan.counters, counter::FirstAvail), get(volume->counters, counter::FirstAvail)));
    if (first != volume->counters) {
        if (cancelled()) return y8fs_repair_result::cancelled;
        if (!write_counters(first)) return y8fs_repair_result::failed;
    }
    const y8fs_counters& c = volume->counters;
    for (std::size_t i = 0; i < plan.table.size();) {
        const std::uint64_t sector = slot_sector(c, i);
        const std::size_t from = i / slots_per_sector * slots_per_sector;
        const std::size_t last = std::min(from + slots_per_sector, plan.table.size());
        bool differs = false;
        for (std::size_t k = from; k < last; ++k) differs = differs || plan.table[k] != mirror[k];
        i = last;
        if (!differs) continue;
        if (cancelled()) return y8fs_repair_result::cancelled;
        std::array<std::uint8_t, sector_size> bytes{};
        if (!y8fs_read_sectors_at(volume->medium, sector, bytes)) return y8fs_repair_result::failed;
        for (std::size_t k = from; k < last; ++k) {
            std::copy(plan.table[k].begin(), plan.table[k].end(),
                      bytes.begin() + static_cast<std::ptrdiff_t>((k % slots_per_sector) * slot_size));
        }
        if (y8fs_write_sectors_at(volume->medium, sector, bytes) != 0 || y8fs_sync(volume->medium) != 0) {
            return y8fs_repair_result::failed;
        }
        std::copy(plan.table.begin() + static_cast<std::ptrdiff_t>(from),
                  plan.table.begin() + static_cast<std::ptrdiff_t>(last),
                  mirror.begin() + static_cast<std::ptrdiff_t>(from));
        // The handle's records of the slots counted now, in step.
        const std::size_t counted = std::min<std::size_t>(last, get(volume->counters, counter::CurObjects));
        for (std::size_t k = from; k < counted; ++k) volume->table[k] = mirror[k];
    }
    if (plan.counters != volume->counters) {
        if (cancelled()) return y8fs_repair_result::cancelled;
        if (!write_counters(plan.counters)) return y8fs_repair_result::failed;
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
