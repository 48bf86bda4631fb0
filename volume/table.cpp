// Finding, placing, recording and removing entries of the object table.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "check_engine.h"
#include "medium_io.h"
#include "slot_write.h"
#include "table_pass.h"
#include "y8fs.h"

namespace {

using namespace y8fs;

// The best fit starts from this leftover: a deleted run longer than the
// request by this much or more is never reused.
constexpr std::uint32_t no_fit = 100000000;

std::uint32_t cur_objects(const y8fs_volume* volume) { return get(volume->counters, counter::CurObjects); }

// The record's name equals `name`, of `length` bytes, byte for byte. A name
// that fills its 64 bytes without a terminator is taken as those 64 bytes.
bool name_is(std::span<const std::uint8_t> record, const char* name, std::size_t length) {
    const std::uint8_t* own = record.data() + rec::name_offset;
    // The terminator and the last byte first: in a pass over a large table
    // they turn away nearly every other name without a call to memcmp.
    return length <= rec::name_size && (length == rec::name_size || own[length] == 0) &&
           (length == 0 || own[length - 1] == static_cast<std::uint8_t>(name[length - 1])) &&
           std::memcmp(own, name, length) == 0;
}

bool type_is(const mhead& record, const y8fs_type* type) {
    return type == nullptr || std::equal(type->begin(), type->end(), record.begin() + rec::type_offset);
}

// Replaces `bytes` at byte `offset` of the sectors from `sector` on and
// writes the sectors they touch back as one transfer, durably. A run that
// cannot be read whole is not written.
int rewrite_run(const y8fs_medium& medium, std::uint64_t sector, std::size_t offset,
                std::span<const std::uint8_t> bytes) {
    const std::size_t sectors = (offset + bytes.size() + sector_size - 1) / sector_size;
    std::vector<std::uint8_t> run(sectors * sector_size);
    if (!y8fs_read_sectors_at(medium, sector, run)) return -1;
    std::copy(bytes.begin(), bytes.end(), run.begin() + static_cast<std::ptrdiff_t>(offset));
    if (y8fs_write_sectors_at(medium, sector, run) != 0) return -1;
    return y8fs_sync(medium);
}

// Whether the run of `sectors` sectors from `first` lies where new data may
// go: inside the data area, from the end of the table to MaxSectors. On a
// sound volume every deleted entry's run and the run from FirstAvail do; a
// damaged append point or entry must not make the data overwrite sector 0,
// the system areas or the table. Positions in 64 bits: runs that wrap 32
// bits do not wrap here.
bool run_in_data_area(const y8fs_volume* volume, std::uint64_t first, std::uint32_t sectors) {
    return first >= data_start(volume->counters) && first + sectors <= get(volume->counters, counter::MaxSectors);
}

// A live entry claims a sector of the run [first, end): their runs overlap,
// or (an entry of no sectors) it starts inside the run.
bool claims(std::span<const std::uint8_t> live, std::uint64_t first, std::uint64_t end) {
    const std::uint64_t live_start = get(live, rec::start);
    return first < live_start + get(live, rec::sectors) && live_start < end;
}

// Whether the run may take new data: in the data area, and on no sector
// that a live entry claims, so that a damaged entry must not make the data
// overwrite another object. One pass over the table.
bool run_is_free(const y8fs_volume* volume, std::uint64_t first, std::uint32_t sectors) {
    if (!run_in_data_area(volume, first, sectors)) return false;
    const std::uint64_t end = first + sectors;
    for (const mhead& r : y8fs_table(*volume)) {
        if (!is_deleted(r) && claims(r, first, end)) return false;
    }
    return true;
}

// The live entries' runs ordered by start, each with the furthest end of
// it and the runs before it: whether any live run claims a sector of a run
// is then a binary search, for when many candidate runs must be tried.
struct LiveRuns {
    std::vector<std::uint64_t> starts;
    std::vector<std::uint64_t> reach;
};

LiveRuns live_runs(std::span<const mhead> table) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    for (const mhead& r : table) {
        if (is_deleted(r)) continue;
        const std::uint64_t start = get(r, rec::start);
        runs.emplace_back(start, start + get(r, rec::sectors));
    }
    std::sort(runs.begin(), runs.end());
    LiveRuns index;
    index.starts.reserve(runs.size());
    index.reach.reserve(runs.size());
    std::uint64_t reach = 0;
    for (const auto& [start, end] : runs) {
        reach = std::max(reach, end);
        index.starts.push_back(start);
        index.reach.push_back(reach);
    }
    return index;
}

// The same answer as run_is_free, from the index.
bool run_is_free(const y8fs_volume* volume, const LiveRuns& live, std::uint64_t first, std::uint32_t sectors) {
    if (!run_in_data_area(volume, first, sectors)) return false;
    const std::uint64_t end = first + sectors;
    // The live runs that start before the end; one of them claims a sector
    // of the run exactly when the furthest of their ends lies past `first`.
    const auto before = std::lower_bound(live.starts.begin(), live.starts.end(), end) - live.starts.begin();
    return before == 0 || live.reach[static_cast<std::size_t>(before - 1)] <= first;
}

// A deleted slot's place in the best-fit order: the smaller leftover first,
// the lower index among equals, as one key.
std::uint64_t fit_key(std::uint32_t length, std::uint32_t sectors, std::size_t index) {
    return (std::uint64_t{length - sectors} << 32) | index;
}

void space_begin(y8fs_space_search& search, const y8fs_counters& counters, std::uint32_t sectors) {
    search = {};
    search.sectors = sectors;
    search.previous_end = data_start(counters);
}

// The records of the slots from `search.next` on, into the search: each
// deleted entry that fits (only the slots of the table can be reused: a
// damaged CurObjects above MaxObjects brings in records read from beyond
// the table, whose index y8fs_update_mhead refuses and whose run belongs
// to nothing), and each live entry against the run at the append point.
//
// With `name` given, also the index in `records` of the first live entry
// named `name` (of `name_bytes` bytes), records.size() for none: the lookup of
// a pass that searches for both, in the same look at each record.
std::size_t space_piece(y8fs_space_search& search, const y8fs_counters& counters, y8fs_records records,
                        const char* name = nullptr, std::size_t name_bytes = 0) {
    std::size_t named = records.size();
    const std::uint32_t max_objects = get(counters, counter::MaxObjects);
    const std::uint32_t first_avail = get(counters, counter::FirstAvail);
    const std::uint32_t wanted = search.sectors;
    const std::uint64_t append_end = std::uint64_t{first_avail} + wanted;
    // The search's state in locals: the records' bytes may be any bytes of
    // memory to the compiler, `search` among them.
    bool apart = search.apart;
    bool append_claimed = search.append_claimed;
    std::uint64_t previous_end = search.previous_end;
    std::uint64_t best = search.best;
    std::uint32_t best_start = search.best_start;
    std::size_t candidates = search.candidates;
    for (std::size_t k = 0; k < records.size(); ++k) {
        const std::uint8_t* r = records.bytes + k * records.stride;
        const std::size_t i = std::size_t{search.next} + k;
        const std::uint32_t start = load_le32(r + rec::start.offset);
        const std::uint32_t length = load_le32(r + rec::sectors.offset);
        const std::uint64_t end = std::uint64_t{start} + length;
        apart = apart & (start >= previous_end) & (end <= first_avail);
        previous_end = end;
        if ((r[rec::flags.offset] & flag_deleted) == 0) {
            // claims(): the live run and the run at the append point share a sector.
            append_claimed = append_claimed | ((first_avail < end) & (start < append_end));
            if (name != nullptr && named == records.size() && name_is(records[k], name, name_bytes)) named = k;
            continue;
        }
        if (i >= max_objects || length < wanted || length - wanted >= no_fit) continue;
        ++candidates;
        const std::uint64_t key = fit_key(length, wanted, i);
        if (key < best) {
            best = key;
            best_start = start;
        }
    }
    search.apart = apart;
    search.append_claimed = append_claimed;
    search.previous_end = previous_end;
    search.best = best;
    search.best_start = best_start;
    search.candidates = candidates;
    search.next += static_cast<std::uint32_t>(records.size());
    return named;
}

int best_slot(const y8fs_space_search& search) { return static_cast<int>(search.best & 0xFFFFFFFFu); }

// The append point, when no deleted entry takes the run: a new slot at
// FirstAvail, if the table has room and no live entry claims the run.
int append_slot(const y8fs_volume* volume, const y8fs_space_search& search, std::uint32_t* start) {
    const std::uint32_t used = cur_objects(volume);
    if (used >= get(volume->counters, counter::MaxObjects)) {
        y8fs_report("%s", y8fs_error_text(y8fs_error::no_free_slot));
        return -1;
    }
    const std::uint32_t max_sectors = get(volume->counters, counter::MaxSectors);
    const std::uint32_t first_avail = get(volume->counters, counter::FirstAvail);
    if (!search.append_claimed && run_in_data_area(volume, first_avail, search.sectors)) {
        *start = first_avail;
        return static_cast<int>(used);
    }
    y8fs_report(y8fs_error_text(y8fs_error::no_free_space), max_sectors, first_avail, search.sectors);
    return -1;
}

// Whether `name`, of `length` bytes, is that of live entry `r`.
bool live_named(std::span<const std::uint8_t> r, const char* name, std::size_t length) {
    return !is_deleted(r) && name_is(r, name, length);
}

}  // namespace

int y8fs_lookup(const y8fs_volume* volume, const char* name, const y8fs_type* type) {
    if (!y8fs_table_held(volume, "y8fs_lookup")) return -1;
    const std::span<const mhead> table = y8fs_table(*volume);
    const std::size_t length = std::strlen(name);
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (live_named(table[i], name, length) && type_is(table[i], type)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::uint32_t y8fs_count(const y8fs_volume* volume, const y8fs_type* type) {
    if (!y8fs_table_held(volume, "y8fs_count")) return 0;
    const std::span<const mhead> table = y8fs_table(*volume);
    return static_cast<std::uint32_t>(std::count_if(
        table.begin(), table.end(), [type](const mhead& r) { return !is_deleted(r) && type_is(r, type); }));
}

int y8fs_findspace(const y8fs_volume* volume, std::uint32_t sectors, std::uint32_t* start) {
    if (!y8fs_table_held(volume, "y8fs_findspace")) return -1;
    const std::span<const mhead> table = y8fs_table(*volume);
    const std::uint32_t max_objects = get(volume->counters, counter::MaxObjects);
    // Best fit among the deleted entries: the smallest leftover, the lowest
    // index among equals. A damaged entry whose run is not free is passed
    // over and the next best one tried.
    //
    // One pass finds the best fit and whether a live entry claims the run
    // at the append point; a second tries the best fit. Only on a damaged
    // table, where the best fit is not free, are the others sorted and
    // tried against an index of the live runs.
    y8fs_space_search search;
    space_begin(search, volume->counters, sectors);
    space_piece(search, volume->counters, table);
    if (search.candidates > 0 && run_is_free(volume, search.best_start, sectors)) {
        *start = search.best_start;
        return best_slot(search);
    }
    if (search.candidates > 1) {
        const std::size_t slots = std::min<std::size_t>(table.size(), max_objects);
        std::vector<std::uint64_t> keys;
        keys.reserve(search.candidates - 1);
        for (std::size_t i = 0; i < slots; ++i) {
            const std::uint32_t length = get(table[i], rec::sectors);
            if (!is_deleted(table[i]) || length < sectors || length - sectors >= no_fit) continue;
            const std::uint64_t key = fit_key(length, sectors, i);
            if (key != search.best) keys.push_back(key);
        }
        std::sort(keys.begin(), keys.end());
        const LiveRuns live = live_runs(table);
        for (const std::uint64_t key : keys) {
            const auto chosen = static_cast<std::size_t>(key & 0xFFFFFFFFu);
            const std::uint32_t first = get(table[chosen], rec::start);
            if (run_is_free(volume, live, first, sectors)) {
                *start = first;
                return static_cast<int>(chosen);
            }
        }
    }
    return append_slot(volume, search, start);
}

bool y8fs_read_record(const y8fs_medium& medium, std::uint32_t first_data_sector, std::uint32_t slot, mhead& record) {
    std::array<std::uint8_t, sector_size> sector{};
    if (!y8fs_read_sectors_at(medium, slot_sector(first_data_sector, slot), sector)) return false;
    std::copy_n(sector.begin() + static_cast<std::ptrdiff_t>(slot_offset_in_sector(slot)), mhead_size, record.begin());
    return true;
}

namespace {

// The slots of a part of the table read by a thread of its own: enough
// table (8 MiB) that the thread's start is a small part of its work.
constexpr std::uint32_t part_slots = 32 * y8fs_slots_piece;
constexpr unsigned most_threads = 8;

// One part of a pass over the table: the slots [first, end) read piece by
// piece and looked at for what the pass asks, into the part's own check,
// search and findings, so that parts can run side by side.
struct pass_part {
    const y8fs_volume* volume = nullptr;
    const char* path = nullptr;
    const y8fs_table_pass* pass = nullptr;
    std::uint64_t medium_sectors = y8fs_size_unknown;
    std::uint32_t first = 0;
    std::uint32_t end = 0;
    std::atomic<bool>* stop = nullptr;  // set by a part that failed: the pass is made in one
    // Where the part's findings go: its own, or the pass's when it is the whole table.
    y8fs_table_check* check = nullptr;
    const y8fs_table_check* whole_check = nullptr;  // the check `check` is a part of, or none: `check` is it
    std::vector<y8fs_problem>* problems = nullptr;
    std::vector<y8fs_problem>* frame_problems = nullptr;
    std::vector<y8fs_data_run>* data_runs = nullptr;  // the live runs, kept for the data check
    y8fs_space_search* space = nullptr;
    y8fs_name_keys* keys = nullptr;  // a pass for the names alone, their keys kept here
    // What it found.
    bool failed = false;  // a piece or a record beside the part could not be read
    int found = -1;
    mhead record{};
    mhead previous{};
    mhead next{};
    y8fs_slots piece;  // kept to the end: a table of one piece is looked at again by the check's end
};

bool read_record(const y8fs_volume& volume, std::uint32_t slot, mhead& record) {
    return y8fs_read_record(volume.medium, get(volume.counters, counter::FirstDataSector), slot, record);
}

// Reads the pieces of the part and keeps the keys of its live names.
void keep_part_names(pass_part& part) {
    for (std::uint64_t first = part.first; first < part.end; first += part.piece.count) {
        if (part.stop->load(std::memory_order_relaxed)) return;
        if (y8fs_read_slots_held(*part.volume, static_cast<std::uint32_t>(first), part.piece) != 0) {
            part.failed = true;
            part.stop->store(true, std::memory_order_relaxed);
            return;
        }
        y8fs_keep_names(*part.keys, *part.whole_check, part.piece.records(), static_cast<std::uint32_t>(first));
    }
}

// The part could not be read: so it ends, and the parts beside it with it.
void fail_part(pass_part& part) {
    part.failed = true;
    if (part.stop != nullptr) part.stop->store(true, std::memory_order_relaxed);
}

// The part's findings made ready to go on from the slot before its first:
// that slot's record in `last_of_piece` (zero before slot 0), the check
// and the space search taken up where it leaves them. False when the
// record cannot be read.
bool begin_part(pass_part& part, mhead& last_of_piece) {
    if (part.first > 0 && !read_record(*part.volume, part.first - 1, last_of_piece)) return false;
    if (part.whole_check != nullptr) {
        y8fs_check_part_begin(*part.check, *part.whole_check, part.first, part.first > 0 ? &last_of_piece : nullptr);
    }
    if (part.space != nullptr && part.first > 0) {
        part.space->next = part.first;
        part.space->previous_end = std::uint64_t{get(last_of_piece, rec::start)} + get(last_of_piece, rec::sectors);
    }
    return true;
}

// The piece of slots from `first` read into `part.piece`. False when it
// cannot be.
bool read_part_piece(pass_part& part, std::uint64_t first) {
    // Beside other parts, only what the system holds: on a disk that
    // must seek between the parts, one reader is the faster.
    const int read = part.stop != nullptr
                         ? y8fs_read_slots_held(*part.volume, static_cast<std::uint32_t>(first), part.piece)
                         : y8fs_read_slots(*part.volume, part.path, static_cast<std::uint32_t>(first), part.piece);
    return read == 0;
}

// The checker's look at the piece's records, those of the slots from `first` on.
void check_part_piece(pass_part& part, y8fs_records records, std::uint64_t first) {
    part.check->movies = false;
    y8fs_check_piece(*part.check, records, *part.problems);
    if (part.check->movies || part.data_runs != nullptr) {
        y8fs_check_live_entries(*part.volume, records, static_cast<std::uint32_t>(first), part.medium_sectors,
                                part.frame_problems, part.data_runs);
    }
}

// The live entry of the pass's name (of `length` bytes) looked for among
// the piece's records from `k` on, those of the slots from `first` on: once
// found, with the record before it (`last` before the piece's first) and,
// as `want_next` tells, the record after it, which may be the next piece's.
void find_in_piece(pass_part& part, y8fs_records records, std::uint64_t first, std::size_t k, std::size_t length,
                   std::span<const std::uint8_t> last, bool& want_next) {
    const char* name = part.pass->name;
    for (; k < records.size() && (part.found < 0 || want_next); ++k) {
        const std::span<const std::uint8_t> r = records[k];
        if (want_next) {
            std::copy(r.begin(), r.end(), part.next.begin());
            want_next = false;
        } else if (live_named(r, name, length)) {
            part.found = static_cast<int>(first + k);
            std::copy(r.begin(), r.end(), part.record.begin());
            if (k > 0) last = records[k - 1];
            std::copy(last.begin(), last.end(), part.previous.begin());
            want_next = true;
        }
    }
}

void run_part(pass_part& part) {
    if (part.keys != nullptr) {
        keep_part_names(part);
        return;
    }
    const y8fs_table_pass& pass = *part.pass;
    const std::size_t length = pass.name != nullptr ? std::strlen(pass.name) : 0;
    bool want_next = false;  // the record after the one found is still to come
    mhead last_of_piece{};   // the record before the piece; zero before slot 0
    if (!begin_part(part, last_of_piece)) {
        fail_part(part);
        return;
    }
    for (std::uint64_t first = part.first; first < part.end; first += part.piece.count) {
        if (part.stop != nullptr && part.stop->load(std::memory_order_relaxed)) return;
        if (!read_part_piece(part, first)) {
            fail_part(part);
            return;
        }
        const y8fs_records records = part.piece.records();
        if (part.check != nullptr) check_part_piece(part, records, first);
        // While the name is still to be found, the space search looks for it too.
        const bool folded = part.space != nullptr && pass.name != nullptr && part.found < 0;
        std::size_t named = 0;
        if (part.space != nullptr) {
            named = space_piece(*part.space, part.volume->counters, records, folded ? pass.name : nullptr, length);
        }
        if (pass.name == nullptr) continue;
        find_in_piece(part, records, first, folded ? named : 0, length, last_of_piece, want_next);
        // The piece's last record, for an entry found first in the next.
        const std::span<const std::uint8_t> end_record = records[records.size() - 1];
        std::copy(end_record.begin(), end_record.end(), last_of_piece.begin());
    }
    // Found at the part's end: the record after it is the next part's first.
    if (want_next && part.end < cur_objects(part.volume) && !read_record(*part.volume, part.end, part.next)) {
        part.failed = true;
    }
}

void* part_thread(void* argument) {
    // A part's failure is found again, with its message, by the pass in one.
    (void)y8fs_keep_messages(true);
    run_part(*static_cast<pass_part*>(argument));
    (void)y8fs_take_messages();
    return nullptr;
}

unsigned processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace

unsigned y8fs_threads_for(std::uint64_t work, std::uint64_t per_thread) {
    return static_cast<unsigned>(
        std::max<std::uint64_t>(1, std::min<std::uint64_t>({most_threads, processors(), work / per_thread})));
}

namespace {

unsigned threads_for(std::uint32_t count, unsigned asked) {
    return asked != 0 ? asked : y8fs_threads_for(count, part_slots);
}

void space_join(y8fs_space_search& search, const y8fs_space_search& part) {
    if (part.best < search.best) {
        search.best = part.best;
        search.best_start = part.best_start;
    }
    search.candidates += part.candidates;
    search.append_claimed = search.append_claimed || part.append_claimed;
    search.apart = search.apart && part.apart;
    search.previous_end = part.previous_end;
    search.next = part.next;
}

// Runs every part on a thread of its own. False when a part failed or
// could not be started.
bool run_side_by_side(std::vector<pass_part>& parts) {
    std::vector<pthread_t> running(parts.size());
    std::vector<bool> started(parts.size(), false);
    for (std::size_t t = 0; t < parts.size(); ++t) {
        started[t] = ::pthread_create(&running[t], nullptr, part_thread, &parts[t]) == 0;
        if (!started[t]) {
            parts[t].failed = true;
            parts[t].stop->store(true, std::memory_order_relaxed);
        }
    }
    for (std::size_t t = 0; t < parts.size(); ++t) {
        if (started[t]) (void)::pthread_join(running[t], nullptr);
    }
    return std::none_of(parts.begin(), parts.end(), [](const pass_part& p) { return p.failed; });
}

// The pass in `threads` parts side by side, each a run of whole pieces,
// joined in slot order into the same findings as the pass in one. Where
// the names of the parts leave their order too early for a look at each
// name after it, each part then keeps the keys of its names, which the
// check's end compares as it compares those of a table whose names are
// kept from the start. False, with `pass` and `check` as they were, when a
// part could not be read, or not from memory alone (a table to be read from
// the disk is read in one), or there was no memory for a part's keys.
bool pass_in_parts(const y8fs_volume& volume, const char* path, y8fs_table_pass& pass, y8fs_table_check& check,
                   std::uint32_t count, std::uint64_t medium_sectors, unsigned& threads,
                   std::vector<y8fs_data_run>& runs) {
    const std::uint64_t pieces = (std::uint64_t{count} + y8fs_slots_piece - 1) / y8fs_slots_piece;
    if (pieces < 2) return false;
    const std::uint64_t per_part = (pieces + threads - 1) / threads * y8fs_slots_piece;
    threads = static_cast<unsigned>((count + per_part - 1) / per_part);
    if (threads < 2) return false;
    std::atomic<bool> stop{false};
    std::vector<pass_part> parts(threads);
    std::vector<y8fs_table_check> checks(pass.problems != nullptr ? threads : 0);
    std::vector<std::vector<y8fs_problem>> problems(threads * 2);
    std::vector<std::vector<y8fs_data_run>> part_runs(threads);
    std::vector<y8fs_space_search> spaces(threads, pass.space);
    for (unsigned t = 0; t < threads; ++t) {
        pass_part& part = parts[t];
        part.volume = &volume;
        part.path = path;
        part.pass = &pass;
        part.medium_sectors = medium_sectors;
        part.first = static_cast<std::uint32_t>(t * per_part);
        part.end = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, part.first + per_part));
        part.stop = &stop;
        if (pass.problems != nullptr) {
            part.check = &checks[t];
            part.whole_check = &check;
            part.problems = &problems[2 * t];
            if (pass.frame_problems != nullptr) part.frame_problems = &problems[2 * t + 1];
            if (pass.data_problems != nullptr) part.data_runs = &part_runs[t];
        }
        if (pass.find_space) part.space = &spaces[t];
    }
    if (!run_side_by_side(parts)) return false;
    const bool keyed = pass.problems != nullptr && !y8fs_check_join_names(check, checks);
    std::vector<y8fs_name_keys> keys;
    if (keyed) {
        keys.resize(threads);
        for (unsigned t = 0; t < threads; ++t) {
            checks[t].samples = {};  // the keys take the place of the names kept in order
            if (!y8fs_name_keys_begin(keys[t], check, parts[t].end - parts[t].first)) return false;
            parts[t].keys = &keys[t];
        }
        if (!run_side_by_side(parts)) return false;
    }
    std::size_t run_count = 0;
    for (const std::vector<y8fs_data_run>& r : part_runs) run_count += r.size();
    runs.reserve(run_count);
    for (unsigned t = 0; t < threads; ++t) {
        if (pass.problems != nullptr) y8fs_check_join(check, checks[t], problems[2 * t], *pass.problems);
        if (pass.frame_problems != nullptr) {
            pass.frame_problems->insert(pass.frame_problems->end(), problems[2 * t + 1].begin(),
                                        problems[2 * t + 1].end());
        }
        runs.insert(runs.end(), part_runs[t].begin(), part_runs[t].end());
        if (pass.find_space) space_join(pass.space, spaces[t]);
        if (pass.found < 0 && parts[t].found >= 0) {
            pass.found = parts[t].found;
            pass.record = parts[t].record;
            pass.previous = parts[t].previous;
            pass.next = parts[t].next;
        }
    }
    if (keyed) {
        check.names = y8fs_table_check::names_seen::keyed;
        check.part_keys = std::move(keys);
    }
    return true;
}

}  // namespace

int y8fs_pass_table(const y8fs_volume& volume, const char* path, y8fs_table_pass& pass) {
    const std::uint32_t count = pass.no_records ? 0 : cur_objects(&volume);
    y8fs_table_check check;
    std::uint64_t medium_sectors = y8fs_size_unknown;
    if (pass.problems != nullptr) {
        const std::int64_t size = y8fs_medium_sectors(volume.medium);
        if (size >= 0) medium_sectors = static_cast<std::uint64_t>(size);
        y8fs_check_begin(check, volume.counters, count, volume.floppy, medium_sectors, *pass.problems);
        check.volume = &volume;
    }
    if (pass.find_space) space_begin(pass.space, volume.counters, pass.sectors);
    pass.found = -1;
    const unsigned threads = threads_for(count, pass.threads);
    pass_part whole;
    pass.threads_run = threads;
    // The live runs in slot order, for the data check after the table's.
    std::vector<y8fs_data_run> runs;
    if (threads < 2 || !pass_in_parts(volume, path, pass, check, count, medium_sectors, pass.threads_run, runs)) {
        runs.clear();
        pass.threads_run = 1;
        whole.volume = &volume;
        whole.path = path;
        whole.pass = &pass;
        whole.medium_sectors = medium_sectors;
        whole.end = count;
        if (pass.problems != nullptr) {
            whole.check = &check;
            whole.problems = pass.problems;
            whole.frame_problems = pass.frame_problems;
            if (pass.data_problems != nullptr) whole.data_runs = &runs;
        }
        if (pass.find_space) whole.space = &pass.space;
        run_part(whole);
        if (whole.failed) return -1;
        pass.found = whole.found;
        pass.record = whole.record;
        pass.previous = whole.previous;
        pass.next = whole.next;
    }
    if (pass.problems != nullptr) {
        y8fs_check_end(check, &volume, *pass.problems);
        pass.counts.live = check.live;
        pass.counts.deleted = check.next - check.live;
        pass.counts.live_sectors = check.live_sectors;
        if (pass.data_problems != nullptr) {
            y8fs_check_runs_data(volume, medium_sectors, runs, *pass.data_problems);
        }
    }
    return 0;
}

int y8fs_findspace_after(const y8fs_volume* volume, const char* path, const y8fs_table_pass& pass,
                         std::uint32_t* start) {
    const y8fs_space_search& search = pass.space;
    if (search.candidates == 0) return append_slot(volume, search, start);
    // Runs apart: no live run claims the best fit's sectors.
    if (search.apart && run_in_data_area(volume, search.best_start, search.sectors)) {
        *start = search.best_start;
        return best_slot(search);
    }
    // A damaged table: the other fits are tried as on a handle with its table.
    const std::uint32_t count = cur_objects(volume);
    std::vector<mhead> records;  // grows with what is read: a damaged count ends in a failed read
    y8fs_piece piece;
    for (std::uint64_t first = 0; first < count; first += piece.records.size()) {
        if (y8fs_read_piece(*volume, path, static_cast<std::uint32_t>(first), piece) != 0) return -1;
        records.insert(records.end(), piece.records.begin(), piece.records.end());
    }
    y8fs_volume whole = *volume;
    whole.table = records.data();
    return y8fs_findspace(&whole, search.sectors, start);
}

namespace {

// y8fs_update_mhead, with the handle's records kept in step when `with_table`,
// and the slot's last 20 bytes written too when `tail` is given.
int update_entry(y8fs_volume* volume, const mhead& record, int index, bool with_table,
                 const slot_tail* tail = nullptr) {
    const std::uint32_t used = cur_objects(volume);
    if (with_table && !y8fs_table_held(volume, "y8fs_update_mhead")) return -1;
    if (index < 0 || static_cast<std::uint32_t>(index) > used ||
        static_cast<std::uint32_t>(index) >= get(volume->counters, counter::MaxObjects)) {
        y8fs_report(y8fs_error_text(y8fs_error::update_bad_slot), static_cast<long>(index));
        return -1;
    }
    const auto slot = static_cast<std::uint32_t>(index);
    // Room for a new last record first: without the memory, nothing is written.
    if (with_table && slot == used) {
        auto* grown = static_cast<mhead*>(safrealloc(volume->table, (std::size_t{used} + 1) * sizeof(mhead)));
        if (grown == nullptr) return -1;
        volume->table = grown;
    }

    // The slot goes to the medium before the counters that take it into use:
    // interrupted in between, the volume still counts only the slots it had,
    // and whatever the new slot holds lies outside CurObjects.
    std::array<std::uint8_t, slot_size> whole{};
    std::copy(record.begin(), record.end(), whole.begin());
    if (tail != nullptr) std::copy(tail->begin(), tail->end(), whole.begin() + replaced::offset);
    const std::span<const std::uint8_t> bytes = tail != nullptr ? std::span<const std::uint8_t>(whole)
                                                                : std::span<const std::uint8_t>(record);
    if (rewrite_run(volume->medium, slot_sector(volume->counters, slot), slot_offset_in_sector(slot), bytes) != 0)
        return -1;
    if (with_table && slot < used) volume->table[slot] = record;

    if (used != 0 && slot < used - 1) return 0;  // the counters stay as they are
    y8fs_counters counters = volume->counters;
    put(counters, counter::CurObjects, slot + 1);
    put(counters, counter::FirstAvail, get(record, rec::start) + get(record, rec::sectors));
    if (y8fs_write_counters(volume, counters) != 0) return -1;
    if (with_table && slot == used) volume->table[slot] = record;
    volume->counters = counters;
    return 0;
}

}  // namespace

int y8fs_update_mhead(y8fs_volume* volume, const mhead& record, int index) {
    return update_entry(volume, record, index, true);
}

int y8fs_record_entry(y8fs_volume* volume, const mhead& record, int index) {
    return update_entry(volume, record, index, false);
}

int y8fs_update_slot(y8fs_volume* volume, const mhead& record, const slot_tail& tail, int index) {
    return update_entry(volume, record, index, true, &tail);
}

int volerase(y8fs_volume* volume, const char* name) {
    if (!y8fs_table_held(volume, "volerase")) return -1;
    const int found = y8fs_lookup(volume, name, nullptr);
    if (found < 0) {
        y8fs_report(y8fs_error_text(y8fs_error::erase_not_found), name);
        return -1;
    }
    // The one delete of the library, which the mount's delete by slot uses too.
    return y8fs_erase_slot(volume, found);
}

int y8fs_write_counters(y8fs_volume* volume, const y8fs_counters& counters) {
    return rewrite_run(volume->medium, 0, counters_offset, counters);
}

mhead* y8fs_get_mhead(const y8fs_volume* volume, int index) {
    if (index < 0 || static_cast<std::uint32_t>(index) >= cur_objects(volume)) return nullptr;
    mhead read{};
    if (!read_record(*volume, static_cast<std::uint32_t>(index), read)) return nullptr;
    auto* record = static_cast<mhead*>(safalloc(sizeof(mhead)));
    if (record != nullptr) *record = read;
    return record;
}

std::int64_t y8fs_frame_sector(const y8fs_volume* volume, std::uint32_t index, std::uint32_t frame) {
    if (index >= cur_objects(volume) || volume->table == nullptr) return -1;
    const mhead& movie = volume->table[index];
    if (frame >= get(movie, rec::frames)) return -1;
    const std::uint64_t start = get(movie, rec::start);
    std::array<std::uint8_t, sector_size> sector{};
    if (!y8fs_read_sectors_at(volume->medium, start + frame / frame_entries_per_sector, sector)) return -1;
    const std::uint32_t offset = load_le32(sector.data() + (frame % frame_entries_per_sector) * 4);
    return static_cast<std::int64_t>(start + offset);
}
