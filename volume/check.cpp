// The checker: the rules that every volume made and changed by the tool set
// keeps, so that a reader can trust what the table says about the data and
// a writer knows that what it writes lands on no live object.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "check_engine.h"
#include "open_check.h"
#include "table_pass.h"
#include "y8fs.h"
#include "y8fs_medium.h"

namespace {

using namespace y8fs;

// Writing is unsafe after these: a writer could put data over a live
// object, the table or the system areas, or beyond the medium.
constexpr bool unsafe = true;
constexpr bool harmless = false;

// A record as its bytes: an mhead of a table held whole, or one still in
// its slot of the table sectors read.
using record_bytes = std::span<const std::uint8_t>;

__attribute__((format(printf, 6, 7))) void add(std::vector<y8fs_problem>& problems, y8fs_problem_kind problem_kind,
                                               std::uint32_t slot, const std::uint8_t* record, bool writing_unsafe,
                                               const char* format, ...) {
    y8fs_problem p{};
    p.slot = slot;
    p.unsafe = writing_unsafe;
    p.kind = problem_kind;
    if (record != nullptr) {
        const std::string_view name = stored_name(record_bytes(record, mhead_size));
        std::copy(name.begin(), name.end(), p.name.begin());
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(p.what.data(), p.what.size(), format, args);
    va_end(args);
    problems.push_back(p);
}

std::uint32_t index_of(std::size_t i) { return static_cast<std::uint32_t>(i); }

std::uint64_t end_of(record_bytes r) { return std::uint64_t{get(r, rec::start)} + get(r, rec::sectors); }

// Reads `count` bytes at `offset` into `bytes`, all of them.
bool read_at(const y8fs_medium& medium, std::uint8_t* bytes, std::size_t count, std::uint64_t offset) {
    return y8fs_medium_read(medium, offset, {bytes, count}) == static_cast<std::int64_t>(count);
}

bool medium_size(const y8fs_volume& volume, std::uint64_t& sectors) {
    const std::int64_t size = y8fs_medium_sectors(volume.medium);
    if (size < 0) {
        y8fs_report(y8fs_error_text(y8fs_error::medium_size_unknown), std::strerror(errno));
        return false;
    }
    sectors = static_cast<std::uint64_t>(size);
    return true;
}

// A live movie's frame index: ceil(frames / 128) sectors at the start of
// its run, each entry a frame's sector counted from the start, inside the run.
void check_frame_index(const y8fs_volume& volume, std::uint32_t slot, record_bytes r, std::uint64_t medium_sectors,
                       std::vector<y8fs_problem>& problems) {
    const std::uint32_t frames = get(r, rec::frames);
    const std::uint64_t start = get(r, rec::start);
    const std::uint32_t sectors = get(r, rec::sectors);
    const std::uint64_t index_sectors = (std::uint64_t{frames} + frame_entries_per_sector - 1) /
                                        frame_entries_per_sector;
    if (index_sectors > sectors) {
        add(problems, y8fs_problem_kind::frame_index_too_long, slot, r.data(), harmless,
            "the frame index of %" PRIu32 " frames needs %" PRIu64 " sectors, more than the run's %" PRIu32, frames,
            index_sectors, sectors);
        return;
    }
    if (start + index_sectors > medium_sectors) return;  // the run's place is a problem of its own
    std::array<std::uint8_t, sector_size> block{};
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
        const std::size_t entry = frame % frame_entries_per_sector;
        const std::uint64_t sector = start + frame / frame_entries_per_sector;
        if (entry == 0 && !read_at(volume.medium, block.data(), block.size(), sector * sector_size)) {
            add(problems, y8fs_problem_kind::frame_index_unreadable, slot, r.data(), harmless,
                "its frame index cannot be read (sector %" PRIu64 ")", sector);
            return;
        }
        const std::uint32_t at = load_le32(block.data() + entry * 4);
        if (at >= sectors) {
            add(problems, y8fs_problem_kind::frame_beyond_run, slot, r.data(), harmless,
                "frame %" PRIu32 " lies at sector %" PRIu32 " of the run, beyond its %" PRIu32 " sectors", frame, at,
                sectors);
            return;
        }
    }
}

// The record of `slot`, from the whole table when it is at hand, else read
// again from the medium. False when it cannot be had.
bool record_at(const y8fs_table_check& check, const y8fs_volume* volume, std::uint32_t slot, mhead& record) {
    if (slot < check.whole.size()) {
        const record_bytes r = check.whole[slot];
        std::copy(r.begin(), r.end(), record.begin());
        return true;
    }
    if (volume == nullptr) return false;
    return y8fs_read_record(volume->medium, get(check.counters, counter::FirstDataSector), slot, record);
}

// A deleted slot of a partition volume keeps the gap up to the next run
// (`gap_end`: its successor's start, or FirstAvail for the last slot) covered.
void judge_gap(const y8fs_table_check& check, std::uint32_t gap_end, std::vector<y8fs_problem>& problems) {
    const mhead& r = check.last;
    if (!check.floppy && end_of(r) != gap_end) {
        add(problems, y8fs_problem_kind::deleted_run_gap, check.last_slot, r.data(), harmless,
            "deleted run %" PRIu32 "+%" PRIu32 " does not reach up to %" PRIu32, get(r, rec::start),
            get(r, rec::sectors), gap_end);
    }
}

// The rules of one record, `r` in `slot`, in the order of its problems.
void check_record(y8fs_table_check& check, std::uint32_t slot, record_bytes r, std::size_t name_length,
                  std::vector<y8fs_problem>& problems) {
    const std::uint32_t start = get(r, rec::start);
    const std::uint32_t sectors = get(r, rec::sectors);
    const std::uint32_t first_avail = get(check.counters, counter::FirstAvail);
    if (check.pending) judge_gap(check, start, problems);  // the slot before, which comes first
    const std::uint64_t end = end_of(r);                   // never wraps in 64 bits
    const std::uint8_t flags = get(r, rec::flags);
    if ((flags & ~flag_deleted) != 0) {
        add(problems, y8fs_problem_kind::bad_flags, slot, r.data(), harmless,
            "flags 0x%02x: no bit but bit 0 (deleted) may be set", flags);
    }
    if (name_length == rec::name_size) {
        add(problems, y8fs_problem_kind::unterminated_name, slot, r.data(), harmless,
            "the name is not terminated within its %zu bytes", rec::name_size);
    }
    if (start < check.data_start) {
        check.ordered = false;
        add(problems, y8fs_problem_kind::run_in_table, slot, r.data(), unsafe,
            "data at %" PRIu32 " lies inside the object table, which ends at %" PRIu64, start, check.data_start);
    } else if (!check.floppy && start < check.previous_end && slot > 0) {
        check.ordered = false;
        add(problems, y8fs_problem_kind::run_out_of_order, slot, r.data(), unsafe,
            "data at %" PRIu32 " starts before the data of slot %" PRIu32 " ends at %" PRIu64, start, slot - 1,
            check.previous_end);
    }
    if (end > first_avail) {
        add(problems, y8fs_problem_kind::run_beyond_first_avail, slot, r.data(), unsafe,
            "data %" PRIu32 "+%" PRIu32 " reaches beyond FirstAvail %" PRIu32, start, sectors, first_avail);
    }
    check.pending = is_deleted(r);
    if (check.pending) {
        std::copy_n(r.begin(), mhead_size, check.last.begin());
        check.last_slot = slot;
    } else if (!is_movie(r) && get(r, rec::frames) >= sector_size) {
        add(problems, y8fs_problem_kind::bad_last_sector_bytes, slot, r.data(), harmless,
            "frames %" PRIu32 ": a last sector holds at most 511 bytes", get(r, rec::frames));
    }
    check.previous_end = end;
}

using live_run = y8fs_data_run;

void add_run(std::vector<live_run>& runs, std::uint32_t slot, record_bytes r) {
    if (!is_deleted(r) && get(r, rec::sectors) != 0) runs.push_back({get(r, rec::start), get(r, rec::sectors), slot});
}

// The live runs in slot order, from the whole table or read again from the
// medium in 1 MiB transfers. False when the table cannot be read again.
bool collect_runs(const y8fs_table_check& check, const y8fs_volume* volume, std::vector<live_run>& runs) {
    if (check.whole.size() == check.count) {
        for (std::size_t i = 0; i < check.whole.size(); ++i) add_run(runs, index_of(i), check.whole[i]);
        return true;
    }
    if (volume == nullptr) return false;
    constexpr std::size_t transfer_slots = 2048 * slots_per_sector;
    std::vector<std::uint8_t> bytes(transfer_slots * slot_size);
    mhead r{};
    for (std::uint32_t first = 0; first < check.count;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(check.count - first, transfer_slots));
        const std::size_t size = static_cast<std::size_t>(table_sectors(n)) * sector_size;
        if (!read_at(volume->medium, bytes.data(), size,
                     slot_byte_offset(get(check.counters, counter::FirstDataSector), first)))
            return false;
        for (std::uint32_t k = 0; k < n; ++k) {
            std::memcpy(r.data(), bytes.data() + std::size_t{k} * slot_size, r.size());
            add_run(runs, first + k, r);
        }
        first += n;
    }
    return true;
}

// Live runs that share a sector. On a partition volume two neighbouring
// slots that overlap also break the table order, which is reported for the
// later one: the pair is not named again.
void check_overlaps(const y8fs_table_check& check, const y8fs_volume* volume, std::vector<y8fs_problem>& problems) {
    std::vector<live_run> runs;
    if (!collect_runs(check, volume, runs)) {
        add(problems, y8fs_problem_kind::runs_not_compared, y8fs_problem::no_slot, nullptr, harmless,
            "the table cannot be read again to compare the runs of its slots");
        return;
    }
    // On a sound partition volume the live runs already come in the order
    // of their starts; otherwise they are put in it, ties in slot order.
    const auto by_start = [](const live_run& a, const live_run& b) { return a.start < b.start; };
    if (!std::is_sorted(runs.begin(), runs.end(), by_start)) std::stable_sort(runs.begin(), runs.end(), by_start);
    // The run reaching furthest so far: any later-starting run that begins
    // before its end overlaps it.
    const auto end = [](const live_run& run) { return std::uint64_t{run.start} + run.sectors; };
    const live_run* furthest = nullptr;
    for (const live_run& run : runs) {
        if (furthest != nullptr && run.start < end(*furthest)) {
            const std::uint32_t other = furthest->slot;
            const bool neighbours = (run.slot > other ? run.slot - other : other - run.slot) == 1;
            mhead r{};
            if (check.floppy || !neighbours) {
                // Named as stored where the record can be had again.
                const bool named = record_at(check, volume, run.slot, r);
                add(problems, y8fs_problem_kind::overlapping_run, run.slot, named ? r.data() : nullptr, unsafe,
                    "data %" PRIu32 "+%" PRIu32 " overlaps the data of slot %" PRIu32, run.start, run.sectors, other);
            }
        }
        if (furthest == nullptr || end(run) > end(*furthest)) furthest = &run;
    }
}

// The length of a record's name: up to its terminator, or its 64 bytes.
// Eight bytes at a time, for the million names of a large table.
std::size_t name_length(record_bytes record) {
    const std::uint8_t* name = record.data() + rec::name_offset;
#if defined(__SSE2__)
    // Sixteen bytes at a time where the machine compares them at once.
    static_assert(rec::name_size % 16 == 0);
    const __m128i zero = _mm_setzero_si128();
    for (std::size_t k = 0; k < rec::name_size; k += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name + k));
        const auto zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero)));
        if (zeros != 0) return k + static_cast<std::size_t>(std::countr_zero(zeros));
    }
    return rec::name_size;
#else
    if constexpr (std::endian::native == std::endian::little) {
        static_assert(rec::name_size % 8 == 0);
        for (std::size_t k = 0; k < rec::name_size; k += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, name + k, 8);
            // The lowest byte flagged is the first zero byte of the word.
            const std::uint64_t zero = (word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull;
            if (zero != 0) return k + static_cast<std::size_t>(std::countr_zero(zero)) / 8;
        }
        return rec::name_size;
    } else {
        return strnlen(reinterpret_cast<const char*>(name), rec::name_size);
    }
#endif
}

// A hash of a record's name of `length` bytes, taken eight bytes at a time:
// the bytes after the terminator are not part of the name.
std::uint64_t name_hash(record_bytes record, std::size_t length) {
    const std::uint8_t* name = record.data() + rec::name_offset;
    constexpr std::uint64_t odd = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = (length + 1) * odd;
    std::size_t k = 0;
    for (; k + 8 <= length; k += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, name + k, 8);
        h = (h ^ word) * odd;
        h ^= h >> 32;
    }
    if (k < length) {
        // The last word of the name, read whole from inside the 64-byte
        // field and cut to the name's bytes.
        std::uint64_t tail = 0;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&tail, name + k, 8);
            tail &= ~std::uint64_t{0} >> (64 - 8 * (length - k));
        } else {
            std::memcpy(&tail, name + k, length - k);
        }
        h = (h ^ tail) * odd;
    }
    // The top bits pick the bucket: every byte must reach them.
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return h;
}

// A cache line, and the name keys it holds.
constexpr std::size_t line_size = 64;
constexpr std::size_t keys_per_line = line_size / sizeof(std::uint64_t);

// Writes the line of keys at `from` to the line at `to` (aligned), past the cache where the machine can.
void stream_line(std::uint64_t* to, const std::uint64_t* from) {
#if defined(__SSE2__)
    for (std::size_t k = 0; k < keys_per_line; ++k) {
        _mm_stream_si64(reinterpret_cast<long long*>(to + k), static_cast<long long>(from[k]));
    }
#else
    std::copy_n(from, keys_per_line, to);
#endif
}

// Orders the streamed stores before the loads and stores after it.
void stream_fence() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// Keeps the key of a live entry's name for check_names: the upper half of
// its hash (which picks its place in its bucket's table) above its slot, in
// the bucket that the hash's low bits pick, so that keys of one bucket
// differ in all 32 bits that are compared.
//
// The keys of a bucket gather in its line of `staged` (kept in the cache)
// and go to the key block a whole cache line at a time, by stores that
// pass the cache by: the block is far larger than the cache, and a store
// of a few bytes into a line not there would first wait for the line to be
// read in, a few hundred streams of such waits.
void keep_name(y8fs_name_keys& keys, unsigned bucket_bits, std::uint64_t hash, std::uint32_t slot) {
    const std::uint64_t key = (hash >> 32 << 32) | slot;
    const auto bucket = static_cast<std::uint32_t>(hash & ((std::uint64_t{1} << bucket_bits) - 1));
    std::uint32_t& fill = keys.bucket_fill[bucket];
    if (fill < keys.bucket_room) {
        std::uint64_t* line = keys.staged.data() + std::size_t{bucket} * keys_per_line;
        line[fill % keys_per_line] = key;
        ++fill;
        if (fill % keys_per_line == 0) {
            stream_line(keys.block.get() + std::size_t{bucket} * keys.bucket_room + (fill - keys_per_line), line);
        }
    } else {
        keys.overflow.emplace_back(bucket, key);
    }
}

// The keys still in `staged`, each bucket's last line short of full, put
// in the key block, and every key streamed there seen by what reads it next.
void flush_names(y8fs_name_keys& keys) {
    for (std::size_t bucket = 0; bucket < keys.bucket_fill.size(); ++bucket) {
        const std::size_t kept = std::min<std::size_t>(keys.bucket_fill[bucket], keys.bucket_room);
        const std::size_t part = kept % keys_per_line;
        if (part == 0) continue;
        std::copy_n(keys.staged.data() + bucket * keys_per_line, part,
                    keys.block.get() + bucket * keys.bucket_room + (kept - part));
    }
    stream_fence();
}

// Whether the live entries of slots `a` and `b` have one name; nullopt when
// a record cannot be had again.
std::optional<bool> same_name(const y8fs_table_check& check, const y8fs_volume* volume, std::uint32_t a,
                              std::uint32_t b) {
    mhead first{};
    mhead second{};
    if (!record_at(check, volume, a, first) || !record_at(check, volume, b, second)) return std::nullopt;
    return stored_name(first) == stored_name(second);
}

// The buckets [first_bucket, end_bucket) of the names' keys looked through
// for check_names, on a thread of their own beside the other ranges.
struct bucket_range {
    const y8fs_table_check* check = nullptr;
    const y8fs_volume* volume = nullptr;
    const std::vector<const y8fs_name_keys*>* stores = nullptr;
    std::size_t first_bucket = 0;
    std::size_t end_bucket = 0;
    // The pairs found, later slot first, and the slots whose names could not be compared.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> twins;
    std::vector<std::uint32_t> unreadable;
};

// A table of names seen as large as a million entries' would cost a cache
// and TLB miss per look: the keys came in buckets by the low bits of their
// hashes (in slot order within each), and each bucket is looked through
// with a bitmap that stays in the cache. Only the keys whose tag (the
// hash's upper half) shares its low 16 bits with another key's of the
// bucket, a few in a hundred, are gathered and ordered by tag; names are
// compared only where whole tags agree, each key with the earlier keys of
// its tag not found to repeat a name, in slot order, up to the first that
// has its name or cannot be read again.
void look_through_buckets(bucket_range& range) {
    const y8fs_table_check& check = *range.check;
    const std::vector<const y8fs_name_keys*>& stores = *range.stores;
    constexpr std::size_t bitmap_words = (std::size_t{1} << 16) / 64;
    std::array<std::uint64_t, bitmap_words> seen{};               // the low 16 bits of the tags so far
    std::array<std::uint64_t, bitmap_words> again{};              // those seen twice
    std::vector<std::vector<std::uint64_t>> more(stores.size());  // the bucket's keys from each `overflow`
    std::vector<std::size_t> spilled(stores.size(), 0);
    std::vector<std::span<const std::uint64_t>> parts;  // the bucket's keys, a run from each store in turn
    std::vector<std::uint64_t> gathered;                // keys whose tag's low bits repeat, in slot order
    std::vector<std::uint32_t> earlier;                 // the slots of one tag whose names repeat none before
    const auto low = [](std::uint64_t key) { return static_cast<std::uint32_t>(key >> 32) & 0xFFFFu; };
    for (std::size_t s = 0; s < stores.size(); ++s) {
        const auto& overflow = stores[s]->overflow;
        spilled[s] = static_cast<std::size_t>(
            std::partition_point(overflow.begin(), overflow.end(),
                                 [&range](const auto& key) { return key.first < range.first_bucket; }) -
            overflow.begin());
    }
    for (std::size_t bucket = range.first_bucket; bucket < range.end_bucket; ++bucket) {
        parts.clear();
        for (std::size_t s = 0; s < stores.size(); ++s) {
            const y8fs_name_keys& keys = *stores[s];
            parts.emplace_back(keys.block.get() + bucket * keys.bucket_room, keys.bucket_fill[bucket]);
            more[s].clear();
            for (; spilled[s] < keys.overflow.size() && keys.overflow[spilled[s]].first == bucket; ++spilled[s]) {
                more[s].push_back(keys.overflow[spilled[s]].second);
            }
            parts.emplace_back(more[s]);
        }
        std::uint64_t repeats = 0;
        for (const std::span<const std::uint64_t> keys : parts) {
            for (const std::uint64_t key : keys) {
                const std::uint32_t bits = low(key);
                const std::uint64_t bit = std::uint64_t{1} << (bits & 63);
                const std::uint64_t word = seen[bits >> 6];
                const std::uint64_t repeat = word & bit;
                again[bits >> 6] |= repeat;
                repeats |= repeat;
                seen[bits >> 6] = word | bit;
            }
        }
        if (repeats == 0) {
            seen.fill(0);
            continue;
        }
        gathered.clear();
        for (const std::span<const std::uint64_t> keys : parts) {
            for (const std::uint64_t key : keys) {
                const std::uint32_t bits = low(key);
                if (((again[bits >> 6] >> (bits & 63)) & 1) != 0) gathered.push_back(key);
            }
        }
        seen.fill(0);
        again.fill(0);
        // By tag, and each tag's keys in slot order: the key's order.
        std::sort(gathered.begin(), gathered.end());
        for (std::size_t k = 0; k < gathered.size();) {
            std::size_t end = k + 1;
            while (end < gathered.size() && (gathered[end] >> 32) == (gathered[k] >> 32)) ++end;
            earlier.clear();
            for (; k < end; ++k) {
                const auto slot = static_cast<std::uint32_t>(gathered[k]);
                bool repeats_one = false;
                for (const std::uint32_t other : earlier) {
                    const std::optional<bool> same = same_name(check, range.volume, slot, other);
                    if (!same) range.unreadable.push_back(slot);
                    if (!same || *same) {
                        range.twins.emplace_back(slot, other);
                        repeats_one = true;
                        break;
                    }
                }
                if (!repeats_one) earlier.push_back(slot);
            }
        }
    }
}

void* buckets_thread(void* range) {
    look_through_buckets(*static_cast<bucket_range*>(range));
    return nullptr;
}

// Live entries of a name that an earlier live entry has, in table order,
// the buckets looked through by several threads where the keys are many.
void check_names(y8fs_table_check& check, const y8fs_volume* volume, std::vector<y8fs_problem>& problems) {
    // The keys of the table, or of its parts one after another: each
    // bucket's keys in slot order are those of the first, then the next.
    std::vector<y8fs_name_keys*> all{&check.keys};
    for (y8fs_name_keys& part : check.part_keys) all.push_back(&part);
    std::size_t keys = 0;
    for (y8fs_name_keys* part : all) {
        // A full bucket's later keys wait in `overflow`, in slot order: put
        // with their buckets, they follow the bucket's own keys.
        std::stable_sort(part->overflow.begin(), part->overflow.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const std::uint32_t fill : part->bucket_fill) keys += fill;
        keys += part->overflow.size();
    }
    const std::vector<const y8fs_name_keys*> stores(all.begin(), all.end());
    const std::size_t buckets = check.keys.bucket_fill.size();
    const std::size_t threads = std::min<std::size_t>(y8fs_threads_for(keys, std::size_t{1} << 17), buckets);
    std::vector<bucket_range> ranges(std::max<std::size_t>(threads, 1));
    std::vector<pthread_t> running(ranges.size());
    std::vector<bool> started(ranges.size(), false);
    for (std::size_t t = 0; t < ranges.size(); ++t) {
        bucket_range& range = ranges[t];
        range.check = &check;
        range.volume = volume;
        range.stores = &stores;
        range.first_bucket = buckets * t / ranges.size();
        range.end_bucket = buckets * (t + 1) / ranges.size();
        // The first range on this thread; any other that cannot be started, after it.
        if (t > 0) started[t] = ::pthread_create(&running[t], nullptr, buckets_thread, &range) == 0;
    }
    look_through_buckets(ranges[0]);
    for (std::size_t t = 1; t < ranges.size(); ++t) {
        if (started[t]) {
            (void)::pthread_join(running[t], nullptr);
        } else {
            look_through_buckets(ranges[t]);
        }
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> twins = check.found_twins;
    std::vector<std::uint32_t> unreadable;
    for (const bucket_range& range : ranges) {
        twins.insert(twins.end(), range.twins.begin(), range.twins.end());
        unreadable.insert(unreadable.end(), range.unreadable.begin(), range.unreadable.end());
    }
    std::sort(twins.begin(), twins.end());
    std::sort(unreadable.begin(), unreadable.end());
    for (const auto& [slot, other] : twins) {
        mhead r{};
        const bool named = record_at(check, volume, slot, r);
        if (std::binary_search(unreadable.begin(), unreadable.end(), slot)) {
            add(problems, y8fs_problem_kind::names_not_compared, slot, named ? r.data() : nullptr, harmless,
                "its name cannot be compared with that of slot %" PRIu32 ": the table cannot be read again", other);
        } else {
            add(problems, y8fs_problem_kind::duplicate_name, slot, r.data(), harmless,
                "the name is also that of the live entry in slot %" PRIu32, other);
        }
    }
}

// The block of `keys` name keys, aligned to a cache line. A large one is filled in a few hundred
// scattered streams from start to end: on huge pages that costs a few
// faults and TLB misses in place of one per 4 KiB of keys. Huge pages hold
// the buckets' unfilled room too, which is why that room is kept small.
// nullptr when there is no memory.
std::uint64_t* new_key_block(std::size_t keys) {
    constexpr std::size_t huge = std::size_t{2} << 20;
    const std::size_t size = keys * sizeof(std::uint64_t);
    void* block = nullptr;
    if (size < 2 * huge) {
        return ::posix_memalign(&block, line_size, size) == 0 ? static_cast<std::uint64_t*>(block) : nullptr;
    }
    if (::posix_memalign(&block, huge, size) != 0) return nullptr;
    // The block's end, short of a whole huge page, stays on small pages.
    (void)::madvise(block, size / huge * huge, MADV_HUGEPAGE);  // only advice
    return static_cast<std::uint64_t*>(block);
}

// Whether the name of `length` bytes at `name` comes after the one at
// `last` in byte order: a name that is a beginning of another comes first.
// Sixteen or eight bytes at a time: both lie in 64-byte name fields.
bool comes_after(const std::uint8_t* name, std::size_t length, const std::uint8_t* last, std::size_t last_length) {
    const std::size_t common = std::min(length, last_length);
#if defined(__SSE2__)
    for (std::size_t k = 0; k < common; k += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name + k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last + k));
        const auto differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) & 0xFFFFu;
        if (differ == 0) continue;
        if (k + static_cast<std::size_t>(std::countr_zero(differ)) >= common) break;
        // The bytes where `name` is the greater, at the first that differs.
        const auto greater = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(a, b), a))) & differ;
        return (greater & (differ & (0u - differ))) != 0;
    }
#else
    if constexpr (std::endian::native == std::endian::little) {
        for (std::size_t k = 0; k < common; k += 8) {
            std::uint64_t a = 0;
            std::uint64_t b = 0;
            std::memcpy(&a, name + k, 8);
            std::memcpy(&b, last + k, 8);
            if (a == b) continue;
            // The lowest byte that differs is the first.
            const auto shift = static_cast<unsigned>(std::countr_zero(a ^ b)) & ~7u;
            if (k + shift / 8 >= common) break;
            return ((a >> shift) & 0xFF) > ((b >> shift) & 0xFF);
        }
    } else {
        const int order = std::memcmp(name, last, common);
        if (order != 0) return order > 0;
    }
#endif
    return length > last_length;
}

// Names in order kept with their slots: one in this many.
constexpr std::uint32_t sample_every = 64;

// The slot of the live entry named `name` (of `length` bytes) among those
// whose names came in order, before `order_end`: found between the kept
// names around it, its neighbours read again from `whole` or the medium.
// -1 when none has the name; -2 when the table cannot be read again.
std::int64_t find_in_order(const y8fs_table_check& check, const std::uint8_t* name, std::size_t length) {
    using sample = y8fs_table_check::name_sample;
    const auto after = std::upper_bound(
        check.samples.begin(), check.samples.end(), 0,
        [name, length](int, const sample& kept) { return comes_after(kept.name.data(), kept.length, name, length); });
    if (after == check.samples.begin()) return -1;  // before the first name in order
    const sample& below = *(after - 1);
    if (below.length == length && std::equal(name, name + length, below.name.begin())) return below.slot;
    const std::uint32_t end = after == check.samples.end() ? check.order_end : after->slot;
    constexpr std::uint32_t transfer_slots = 2 * sample_every;
    std::array<std::uint8_t, transfer_slots * slot_size> bytes;
    for (std::uint32_t from = below.slot + 1; from < end;) {
        const std::uint32_t n = std::min(end - from, transfer_slots);
        y8fs_records records;
        if (from + n <= check.whole.size()) {
            records = check.whole.subspan(from, n);
        } else if (check.volume != nullptr &&
                   read_at(check.volume->medium, bytes.data(), std::size_t{n} * slot_size,
                           slot_byte_offset(get(check.counters, counter::FirstDataSector), from))) {
            records = {bytes.data(), slot_size, n};
        } else {
            return -2;
        }
        for (std::uint32_t j = 0; j < n; ++j) {
            const record_bytes r = records[j];
            if (is_deleted(r)) continue;
            const std::size_t own = name_length(r);
            const std::uint8_t* own_name = r.data() + rec::name_offset;
            if (own == length && std::equal(name, name + length, own_name)) return from + j;
            if (comes_after(own_name, own, name, length)) return -1;
        }
        from += n;
    }
    return -1;
}

// The names of the table stop coming in order at the live entry
// `records[k]`: the keys of the live entries before it are kept, those of
// the pieces gone read again from the medium. False, with `names_lost`
// set, when they cannot be; true when keys are kept from here on.
bool keep_earlier_names(y8fs_table_check& check, y8fs_records records, std::size_t k) {
    const std::uint32_t first = check.next;  // the slot of records[0]
    if (first > 0) {
        if (check.volume == nullptr) {
            check.names_lost = true;
            return false;
        }
        constexpr std::size_t transfer_slots = 2048 * slots_per_sector;
        std::vector<std::uint8_t> bytes(std::min<std::size_t>(transfer_slots, first) * slot_size);
        for (std::uint32_t from = 0; from < first;) {
            const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(first - from, transfer_slots));
            if (!read_at(check.volume->medium, bytes.data(), std::size_t{n} * slot_size,
                         slot_byte_offset(get(check.counters, counter::FirstDataSector), from))) {
                check.names_lost = true;
                return false;
            }
            for (std::uint32_t j = 0; j < n; ++j) {
                const record_bytes r(bytes.data() + std::size_t{j} * slot_size, mhead_size);
                if (!is_deleted(r)) {
                    keep_name(check.keys, check.bucket_bits, name_hash(r, name_length(r)), from + j);
                }
            }
            from += n;
        }
    }
    for (std::size_t j = 0; j < k; ++j) {
        const record_bytes r = records[j];
        if (!is_deleted(r)) {
            keep_name(check.keys, check.bucket_bits, name_hash(r, name_length(r)), first + index_of(j));
        }
    }
    return true;
}

}  // namespace

void y8fs_check_begin(y8fs_table_check& check, const y8fs_counters& counters, std::uint32_t count, bool floppy,
                      std::uint64_t medium_sectors, std::vector<y8fs_problem>& problems) {
    constexpr std::uint32_t none = y8fs_problem::no_slot;
    check.counters = counters;
    check.floppy = floppy;
    check.medium_sectors = medium_sectors;
    check.count = count;
    check.next = 0;
    check.pending = false;
    check.whole = {};
    check.names = y8fs_table_check::names_seen::keyed;
    check.names_lost = false;
    check.have_last_name = false;
    check.live = 0;
    check.live_sectors = 0;
    check.movies = false;
    check.samples.clear();
    check.found_twins.clear();
    const std::uint32_t max_objects = get(counters, counter::MaxObjects);
    const std::uint32_t cur_objects = get(counters, counter::CurObjects);
    const std::uint32_t max_sectors = get(counters, counter::MaxSectors);
    const std::uint32_t first_avail = get(counters, counter::FirstAvail);
    const std::uint32_t first_data = get(counters, counter::FirstDataSector);
    const std::uint64_t system_end = y8fs::system_end(counters);
    check.data_start = data_start(counters);
    check.previous_end = check.data_start;
    check.reach = 0;
    // Every slot of a partition volume after the one before it: the runs are
    // then apart and in order, and no two can overlap.
    check.ordered = !floppy;

    // Buckets of a few thousand keys: few enough to be filled without a TLB
    // miss per key, small enough for a bucket's table (64 KiB) to stay in
    // the cache. An eighth more room than the average bucket (some nine
    // times the spread of a bucket's fill under a well-spread hash) takes
    // all but a rare key, which waits in `overflow`.
    constexpr std::size_t bucket_size = 4096;
    check.bucket_bits = 0;
    while (check.bucket_bits < 16 && (std::size_t{count} >> check.bucket_bits) > bucket_size) ++check.bucket_bits;
    check.part_keys.clear();
    (void)y8fs_name_keys_begin(check.keys, check, count);

    if (cur_objects > max_objects) {
        add(problems, y8fs_problem_kind::cur_objects_beyond_max, none, nullptr, unsafe,
            "CurObjects %" PRIu32 " exceeds MaxObjects %" PRIu32, cur_objects, max_objects);
    }
    if (medium_sectors != y8fs_size_unknown && max_sectors > medium_sectors) {
        add(problems, y8fs_problem_kind::max_sectors_beyond_medium, none, nullptr, unsafe,
            "MaxSectors %" PRIu32 " exceeds the medium's %" PRIu64 " sectors", max_sectors, medium_sectors);
    }
    if (first_data < system_end) {
        add(problems, y8fs_problem_kind::table_inside_system_areas, none, nullptr, unsafe,
            "FirstDataSector %" PRIu32 " lies inside the system areas, which end at %" PRIu64, first_data, system_end);
    }
    if (check.data_start > max_sectors) {
        add(problems, y8fs_problem_kind::table_beyond_max_sectors, none, nullptr, unsafe,
            "the object table ends at %" PRIu64 ", beyond MaxSectors %" PRIu32, check.data_start, max_sectors);
    }
    if (first_avail < check.data_start) {
        add(problems, y8fs_problem_kind::first_avail_in_table, none, nullptr, unsafe,
            "FirstAvail %" PRIu32 " lies inside the object table, which ends at %" PRIu64, first_avail,
            check.data_start);
    }
    if (first_avail > max_sectors) {
        add(problems, y8fs_problem_kind::first_avail_beyond_max, none, nullptr, unsafe,
            "FirstAvail %" PRIu32 " lies beyond MaxSectors %" PRIu32, first_avail, max_sectors);
    }
}

namespace {

using names_seen = y8fs_table_check::names_seen;

// What the walk over a piece changes, kept in locals while it runs: the
// records' bytes may be any bytes of memory to the compiler, `check` among
// them. Only routines made part of the walk take it; the others see `check`.
struct piece_walk {
    // Of the check, for the rules of every record.
    std::uint64_t data_start;
    std::uint32_t first_avail;
    bool floppy;
    names_seen names;
    bool keys;  // the keys of the live names are kept
    std::uint64_t previous_end;
    std::uint64_t reach;
    bool pending;
    bool have_last;
    std::uint32_t live_in_order;
    std::uint64_t live = 0;
    std::uint64_t live_sectors = 0;
    bool movies = false;
    // The last live name while the names are in order: in this piece, or
    // the copy of the one before it.
    const std::uint8_t* last_name;
    std::size_t last_length;
};

// The first piece of the table: whether the names can be followed in order.
void start_table(y8fs_table_check& check, y8fs_records records) {
    if (records.size() == check.count) check.whole = records;
    // Room for the kept names of up to four million records at once; a
    // damaged CurObjects that claims more gets room as records come.
    if (check.keys.block != nullptr && (check.volume != nullptr || !check.whole.empty())) {
        check.names = names_seen::in_order;
        check.samples.reserve(std::min<std::size_t>(check.count / sample_every + 1, std::size_t{1} << 16));
    }
    check.have_last_name = false;
    check.live_in_order = 0;
}

piece_walk walk_from(const y8fs_table_check& check) {
    return {.data_start = check.data_start,
            .first_avail = get(check.counters, counter::FirstAvail),
            .floppy = check.floppy,
            .names = check.names,
            .keys = check.keys.block != nullptr && !check.names_lost,
            .previous_end = check.previous_end,
            .reach = check.reach,
            .pending = check.pending,
            .have_last = check.have_last_name,
            .live_in_order = check.live_in_order,
            .last_name = check.last_name.data(),
            .last_length = check.last_name_length};
}

// The walk's findings into `check`, whose next piece starts at `next`.
void end_walk(y8fs_table_check& check, const piece_walk& walk, std::uint32_t next) {
    check.names = walk.names;
    check.previous_end = walk.previous_end;
    check.reach = walk.reach;
    check.pending = walk.pending;
    check.have_last_name = walk.have_last;
    check.live_in_order = walk.live_in_order;
    check.live += walk.live;
    check.live_sectors += walk.live_sectors;
    check.movies = check.movies || walk.movies;
    if (walk.names == names_seen::in_order && walk.have_last && walk.last_name != check.last_name.data()) {
        std::copy_n(walk.last_name, walk.last_length, check.last_name.begin());
        check.last_name_length = walk.last_length;
    }
    check.next = next;
}

// The record of `slot` judged by the rules of its fields. A record that
// breaks no rule needs none of check_record's reports: it is seen as such
// by a few comparisons, without a branch for each rule, and the rest (and
// the slot after a deleted one, whose gap is judged by its start) go
// through check_record. The bound below which a start is out of place: the
// end of the table, and on a partition volume the end of the run before
// (which at slot 0 is the table's).
void judge_record(y8fs_table_check& check, piece_walk& walk, std::uint32_t slot, record_bytes r, std::size_t length,
                  std::uint32_t sectors, std::uint8_t flags, std::vector<y8fs_problem>& problems) {
    const std::uint8_t* p = r.data();
    const std::uint32_t start = load_le32(p + rec::start.offset);
    const std::uint64_t end = std::uint64_t{start} + sectors;
    walk.reach = std::max(walk.reach, end);
    const std::uint64_t floor = walk.floppy ? walk.data_start : std::max(walk.data_start, walk.previous_end);
    const bool plain = !walk.pending & (flags == 0) & (length < rec::name_size) & (start >= floor) &
                       (end <= walk.first_avail) & (load_le32(p + rec::frames.offset) < sector_size);
    if (plain) {
        walk.previous_end = end;
    } else {
        check.previous_end = walk.previous_end;
        check_record(check, slot, r, length, problems);
        walk.previous_end = check.previous_end;
        walk.pending = check.pending;
    }
}

// The live name of `slot` while the names come in order: true when it is
// done with (in order, kept as the last and one in sample_every as a
// sample; or the first out of order in a part, whose names are from then
// on for the join); false when the names leave their order here.
bool name_in_order(y8fs_table_check& check, piece_walk& walk, const std::uint8_t* name, std::size_t length,
                   std::uint32_t slot) {
    if (!walk.have_last || comes_after(name, length, walk.last_name, walk.last_length)) {
        if (!walk.have_last && !check.have_first_name) {
            std::copy_n(name, length, check.first_name.begin());
            check.first_name_length = length;
            check.first_name_slot = slot;
            check.have_first_name = true;
        }
        walk.last_name = name;
        walk.last_length = length;
        walk.have_last = true;
        if (walk.live_in_order++ % sample_every == 0) {
            y8fs_table_check::name_sample& sample = check.samples.emplace_back();
            sample.slot = slot;
            sample.length = static_cast<std::uint8_t>(length);
            std::copy_n(name, length, sample.name.begin());
        }
        return true;
    }
    check.order_end = slot;
    if (check.part) {
        // A part cannot look the name up among those of the parts
        // before: the names from here on are for the join.
        check.names_broken = true;
        walk.names = names_seen::keyed;
        return true;
    }
    walk.names = names_seen::after_order;
    check.lookups = 0;
    check.lookups_allowed = std::max<std::uint32_t>(64, slot / 256);
    return false;
}

// What became of a live name after the names left their order.
enum class looked_up : std::uint8_t {
    twin,    // a name before the order is the same: kept as twins
    unique,  // none before the order is the same
    keyed,   // the keys of all the names before were kept: from now on, keys
    lost,    // the names before could not be read again: no keys from now on
};

// The live name of `records[k]`, of `slot`, after the names left their
// order: looked up among those before while lookups are few, else the
// names before keyed at once.
looked_up name_after_order(y8fs_table_check& check, y8fs_records records, std::size_t k, const std::uint8_t* name,
                           std::size_t length, std::uint32_t slot) {
    check.names = names_seen::after_order;
    if (++check.lookups <= check.lookups_allowed) {
        const std::int64_t at = find_in_order(check, name, length);
        if (at >= 0) {
            check.found_twins.emplace_back(slot, static_cast<std::uint32_t>(at));
            return looked_up::twin;
        }
        if (at == -2) {
            check.names_lost = true;
            return looked_up::lost;
        }
        return looked_up::unique;
    }
    // Names after the order too many for a look each: the keys of all the
    // names before, each in its bucket in slot order.
    std::fill(check.keys.bucket_fill.begin(), check.keys.bucket_fill.end(), 0);
    check.keys.overflow.clear();
    check.found_twins.clear();
    check.samples = {};
    return keep_earlier_names(check, records, k) ? looked_up::keyed : looked_up::lost;
}

}  // namespace

void y8fs_check_piece(y8fs_table_check& check, std::span<const mhead> records, std::vector<y8fs_problem>& problems) {
    y8fs_check_piece(check, y8fs_records(records), problems);
}

void y8fs_check_piece(y8fs_table_check& check, y8fs_records records, std::vector<y8fs_problem>& problems) {
    if (check.next == 0) start_table(check, records);
    const std::uint32_t first = check.next;
    piece_walk walk = walk_from(check);
    constexpr std::uint32_t movie_word = load_le32(movie_type.data());
    for (std::size_t k = 0; k < records.size(); ++k) {
        const std::uint8_t* p = records.bytes + k * records.stride;
        const record_bytes r(p, mhead_size);
        const std::size_t length = name_length(r);
        const std::uint32_t sectors = load_le32(p + rec::sectors.offset);
        const std::uint8_t flags = p[rec::flags.offset];
        const std::uint32_t slot = first + index_of(k);
        judge_record(check, walk, slot, r, length, sectors, flags, problems);
        if ((flags & flag_deleted) != 0) continue;
        ++walk.live;
        walk.live_sectors += sectors;
        walk.movies |= load_le32(p + rec::type_offset) == movie_word;
        const std::uint8_t* name = p + rec::name_offset;
        if (walk.names == names_seen::in_order && name_in_order(check, walk, name, length, slot)) continue;
        if (walk.names == names_seen::after_order) {
            const looked_up found = name_after_order(check, records, k, name, length, slot);
            if (found == looked_up::twin) continue;
            if (found == looked_up::keyed || found == looked_up::lost) {
                walk.names = names_seen::keyed;
                walk.keys = found == looked_up::keyed;
            }
        }
        if (walk.keys) keep_name(check.keys, check.bucket_bits, name_hash(r, length), slot);
    }
    end_walk(check, walk, first + index_of(records.size()));
}

void y8fs_check_end(y8fs_table_check& check, const y8fs_volume* volume, std::vector<y8fs_problem>& problems) {
    const std::uint32_t first_avail = get(check.counters, counter::FirstAvail);
    if (check.pending) {
        judge_gap(check, first_avail, problems);
    } else if (!check.floppy && check.ordered && check.next == get(check.counters, counter::CurObjects) &&
               first_avail > check.previous_end && first_avail <= get(check.counters, counter::MaxSectors)) {
        // Free sectors between runs belong to a live neighbour: idle behind a
        // reused slot, or kept before a run by a replacement in place, and
        // taken in when it is deleted. After a live last run (or an empty
        // table) the append point belongs where that run ends: the sectors
        // up to it are lost to every writer.
        add(problems, y8fs_problem_kind::lost_sectors, y8fs_problem::no_slot, nullptr, harmless,
            "FirstAvail %" PRIu32 " leaves %" PRIu64 " sectors from %" PRIu64
            " after the last run that no entry accounts for",
            first_avail, first_avail - check.previous_end, check.previous_end);
    }
    if (check.floppy && check.next == get(check.counters, counter::CurObjects) &&
        first_avail <= get(check.counters, counter::MaxSectors)) {
        // The floppy tools append every object at FirstAvail and keep each
        // run in its slot, deleted or not: the append point is where the
        // furthest run ends, or where the floppy's creator put it.
        const std::uint64_t created_at = std::uint64_t{get(check.counters, counter::FirstDataSector)} +
                                         get(check.counters, counter::MaxObjects) / 4 + 2;
        const std::uint64_t furthest = std::max(check.reach, created_at);
        if (first_avail > furthest) {
            add(problems, y8fs_problem_kind::lost_sectors, y8fs_problem::no_slot, nullptr, harmless,
                "FirstAvail %" PRIu32 " leaves %" PRIu64 " sectors from %" PRIu64
                " after the last run that no entry accounts for",
                first_avail, first_avail - furthest, furthest);
        }
    }
    check.pending = false;
    if (!check.ordered) check_overlaps(check, volume, problems);
    if (check.keys.block == nullptr) {
        add(problems, y8fs_problem_kind::names_not_compared, y8fs_problem::no_slot, nullptr, harmless,
            "no memory to compare the names of %" PRIu32 " entries", check.count);
    } else if (check.names_lost) {
        add(problems, y8fs_problem_kind::names_not_compared, y8fs_problem::no_slot, nullptr, harmless,
            "the table cannot be read again to compare the names of its slots");
    } else if (check.names != y8fs_table_check::names_seen::in_order) {
        flush_names(check.keys);
        for (y8fs_name_keys& keys : check.part_keys) flush_names(keys);
        check_names(check, volume, problems);
    }
    check.keys = {};
    check.part_keys.clear();
    check.samples = {};
    check.found_twins.clear();
}

void y8fs_check_part_begin(y8fs_table_check& part, const y8fs_table_check& check, std::uint32_t first,
                           const mhead* before) {
    part.counters = check.counters;
    part.floppy = check.floppy;
    part.medium_sectors = check.medium_sectors;
    part.count = check.count;
    part.next = first;
    part.data_start = check.data_start;
    part.ordered = !check.floppy;
    // What the rules carry from a record to the next: the end of its run,
    // and the record itself while deleted (its gap is judged by the next start).
    part.previous_end = before != nullptr ? end_of(*before) : check.data_start;
    part.reach = 0;
    part.pending = before != nullptr && is_deleted(*before);
    if (part.pending) {
        part.last = *before;
        part.last_slot = first - 1;
    }
    part.whole = {};
    part.volume = nullptr;
    part.part = true;
    part.names = y8fs_table_check::names_seen::in_order;
    part.names_broken = false;
    part.have_first_name = false;
    part.have_last_name = false;
    part.live_in_order = 0;
    part.live = 0;
    part.live_sectors = 0;
    part.movies = false;
}

bool y8fs_check_join_names(y8fs_table_check& check, std::span<const y8fs_table_check> parts) {
    // Where the names first leave their order: inside a part, or at a
    // part's first name, which does not come after the last of the part
    // with names before it. The parts before it (and the part it is in, up
    // to it) hold the names in order, the live entries after it the rest.
    const y8fs_table_check* named = nullptr;
    bool broken = false;
    std::size_t in_order_parts = parts.size();
    std::uint32_t order_end = 0;
    std::uint64_t after = 0;
    for (std::size_t t = 0; t < parts.size(); ++t) {
        const y8fs_table_check& part = parts[t];
        if (!broken) {
            if (part.have_first_name && named != nullptr &&
                !comes_after(part.first_name.data(), part.first_name_length, named->last_name.data(),
                             named->last_name_length)) {
                broken = true;
                in_order_parts = t;
                order_end = part.first_name_slot;
                after += part.live;
            } else if (part.names_broken) {
                broken = true;
                in_order_parts = t + 1;
                order_end = part.order_end;
                after += part.live - part.live_in_order;
            } else if (part.have_first_name) {
                named = &part;
            }
        } else {
            after += part.live;
        }
    }
    if (check.keys.block == nullptr) return true;  // no names compared, as in one
    if (!broken) {
        check.names = y8fs_table_check::names_seen::in_order;
        return true;
    }
    // As the check in one: a look for each name after the order while
    // they are few, else the keys of all.
    const std::uint32_t allowed = std::max<std::uint32_t>(64, order_end / 256);
    if (after > allowed) return false;
    check.samples.clear();
    for (std::size_t t = 0; t < in_order_parts; ++t) {
        check.samples.insert(check.samples.end(), parts[t].samples.begin(), parts[t].samples.end());
    }
    check.names = y8fs_table_check::names_seen::after_order;
    check.order_end = order_end;
    check.lookups = 0;
    check.lookups_allowed = allowed;
    constexpr std::size_t transfer_slots = 2048 * slots_per_sector;
    std::vector<std::uint8_t> bytes(std::min<std::size_t>(transfer_slots, check.count - order_end) * slot_size);
    for (std::uint32_t from = order_end; from < check.count;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(check.count - from, transfer_slots));
        if (check.volume == nullptr ||
            !read_at(check.volume->medium, bytes.data(), std::size_t{n} * slot_size,
                     slot_byte_offset(get(check.counters, counter::FirstDataSector), from))) {
            check.names_lost = true;
            return true;
        }
        for (std::uint32_t j = 0; j < n; ++j) {
            const record_bytes r(bytes.data() + std::size_t{j} * slot_size, mhead_size);
            if (is_deleted(r)) continue;
            const std::size_t length = name_length(r);
            ++check.lookups;
            const std::int64_t at = find_in_order(check, r.data() + rec::name_offset, length);
            if (at == -2) {
                check.names_lost = true;
                return true;
            }
            if (at >= 0) {
                check.found_twins.emplace_back(from + j, static_cast<std::uint32_t>(at));
            } else {
                keep_name(check.keys, check.bucket_bits, name_hash(r, length), from + j);
            }
        }
        from += n;
    }
    return true;
}

void y8fs_check_join(y8fs_table_check& check, const y8fs_table_check& part, std::span<const y8fs_problem> part_problems,
                     std::vector<y8fs_problem>& problems) {
    problems.insert(problems.end(), part_problems.begin(), part_problems.end());
    check.ordered = check.ordered && part.ordered;
    check.previous_end = part.previous_end;
    check.reach = std::max(check.reach, part.reach);
    check.pending = part.pending;
    check.last = part.last;
    check.last_slot = part.last_slot;
    check.live += part.live;
    check.live_sectors += part.live_sectors;
    check.movies = check.movies || part.movies;
    check.next = part.next;
}

bool y8fs_name_keys_begin(y8fs_name_keys& keys, const y8fs_table_check& check, std::uint32_t slots) {
    const std::size_t buckets = std::size_t{1} << check.bucket_bits;
    const std::size_t average = std::size_t{slots} >> check.bucket_bits;
    keys.bucket_room = (average + average / 8 + 64 + keys_per_line - 1) / keys_per_line * keys_per_line;
    keys.bucket_fill.assign(buckets, 0);
    keys.staged.assign(buckets * keys_per_line, 0);
    keys.overflow.clear();
    keys.block.reset(new_key_block(buckets * keys.bucket_room));
    return keys.block != nullptr;
}

void y8fs_keep_names(y8fs_name_keys& keys, const y8fs_table_check& check, y8fs_records records, std::uint32_t first) {
    for (std::size_t k = 0; k < records.size(); ++k) {
        const record_bytes r = records[k];
        if (!is_deleted(r)) {
            keep_name(keys, check.bucket_bits, name_hash(r, name_length(r)), first + index_of(k));
        }
    }
}

void y8fs_check_table(const y8fs_counters& counters, std::span<const mhead> table, bool floppy,
                      std::uint64_t medium_sectors, std::vector<y8fs_problem>& problems) {
    y8fs_table_check check;
    y8fs_check_begin(check, counters, index_of(table.size()), floppy, medium_sectors, problems);
    y8fs_check_piece(check, table, problems);
    y8fs_check_end(check, nullptr, problems);
}

std::vector<y8fs_problem> y8fs_table_problems(const y8fs_volume& volume) {
    std::vector<y8fs_problem> problems;
    const std::int64_t size = y8fs_medium_sectors(volume.medium);
    y8fs_check_table(volume.counters, y8fs_table(volume), volume.floppy,
                     size < 0 ? y8fs_size_unknown : static_cast<std::uint64_t>(size), problems);
    return problems;
}

int y8fs_check_volume(const y8fs_volume& volume, std::vector<y8fs_problem>& problems) {
    std::uint64_t sectors = 0;
    if (!medium_size(volume, sectors)) return -1;
    y8fs_check_table(volume.counters, y8fs_table(volume), volume.floppy, sectors, problems);
    const std::span<const mhead> table = y8fs_table(volume);
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (!is_deleted(table[i]) && is_movie(table[i])) {
            check_frame_index(volume, index_of(i), table[i], sectors, problems);
        }
    }
    return 0;
}

namespace {

// Sectors per read of the data check: 1 MiB.
constexpr std::uint64_t data_transfer = 2048;
// Sectors between two runs (deleted or free) read with them rather than
// skipped: a read saved is worth more than reading these for nothing.
constexpr std::uint64_t gap_read = 128;
// Runs kept open (reaching into the transfer being read) before those that
// ended are let go.
constexpr std::size_t open_runs_kept = 4096;

std::uint64_t run_end(const y8fs_data_run& run) { return std::uint64_t{run.start} + run.sectors; }

// The end of the part of `run` that lies on a medium of `medium_sectors`.
std::uint64_t readable_end(const y8fs_data_run& run, std::uint64_t medium_sectors) {
    return std::min(run_end(run), std::max<std::uint64_t>(run.start, medium_sectors));
}

// `count` sectors of the run with index `run` that cannot be read, the first at `first`.
struct unreadable {
    std::size_t run;
    std::uint64_t count;
    std::uint64_t first;
};

// Reads the sectors [at, at + count) one by one after their transfer
// failed: each that cannot be read counts for every run of `open` it lies in.
void find_unreadable(const y8fs_volume& volume, std::span<const y8fs_data_run> runs, std::span<const std::size_t> open,
                     std::uint64_t at, std::uint64_t count, std::vector<std::uint8_t>& buffer,
                     std::vector<unreadable>& found) {
    for (std::uint64_t s = at; s < at + count; ++s) {
        if (read_at(volume.medium, buffer.data(), sector_size, s * sector_size)) continue;
        for (const std::size_t k : open) {
            if (runs[k].start <= s && s < run_end(runs[k])) found.push_back({k, 1, s});
        }
    }
}

// Reads the sectors [from, end) in transfers: the runs `runs[first, last)`
// (by start) lie in them, with no more than gap_read sectors between, from
// their first start on. With `held`, only what the system holds in memory:
// the sector of the first transfer that it does not hold (or that fails),
// else `end`.
std::uint64_t read_extent(const y8fs_volume& volume, std::span<const y8fs_data_run> runs, std::size_t first,
                          std::size_t last, std::uint64_t from, std::uint64_t end, bool held,
                          std::vector<std::uint8_t>& buffer, std::vector<unreadable>& found) {
    if (held) {
        for (std::uint64_t at = from; at < end; at += data_transfer) {
            const std::uint64_t count = std::min(data_transfer, end - at);
            const std::span<std::uint8_t> bytes(buffer.data(), count * sector_size);
            if (y8fs_medium_read_held(volume.medium, at * sector_size, bytes) !=
                static_cast<std::int64_t>(bytes.size())) {
                return at;
            }
        }
        return end;
    }
    // Every run that starts before a transfer's end is open for it; those
    // that ended before it count for none of its sectors.
    std::vector<std::size_t> open;
    std::size_t kept = open_runs_kept;
    std::size_t next = first;
    for (std::uint64_t at = from; at < end;) {
        const std::uint64_t count = std::min(data_transfer, end - at);
        while (next < last && runs[next].start < at + count) open.push_back(next++);
        if (open.size() > kept) {
            std::erase_if(open, [&](std::size_t k) { return run_end(runs[k]) <= at; });
            kept = std::max(open_runs_kept, 2 * open.size());
        }
        if (!read_at(volume.medium, buffer.data(), count * sector_size, at * sector_size)) {
            find_unreadable(volume, runs, open, at, count, buffer, found);
        }
        at += count;
    }
    return end;
}

// The runs `runs[first, last)` of the sorted runs, read by a thread of
// their own or by the caller: every run's sectors read with the neighbours
// it lies among; from `resume` on when a thread of its own stopped there.
struct data_part {
    const y8fs_volume* volume = nullptr;
    std::span<const y8fs_data_run> runs;
    std::uint64_t medium_sectors = 0;
    std::size_t first = 0;
    std::size_t last = 0;
    bool held = false;            // only what the system holds in memory, as a reader beside others
    std::size_t resume = 0;       // the first run not read yet (last when all are)
    std::uint64_t resume_at = 0;  // the first sector not read yet of the extent that run begins
    std::vector<unreadable> found;
};

void read_part(data_part& part) {
    const std::span<const y8fs_data_run> runs = part.runs;
    const std::uint64_t medium = part.medium_sectors;
    std::vector<std::uint8_t> buffer(data_transfer * sector_size);
    std::size_t first = part.resume;
    std::uint64_t from = part.resume_at;
    while (first < part.last && runs[first].start < medium) {
        std::uint64_t end = readable_end(runs[first], medium);
        std::size_t last = first + 1;
        while (last < part.last && runs[last].start < medium && runs[last].start <= end + gap_read) {
            end = std::max(end, readable_end(runs[last], medium));
            ++last;
        }
        from = std::max<std::uint64_t>(from, runs[first].start);
        const std::uint64_t stopped = read_extent(*part.volume, runs, first, last, from, end, part.held, buffer,
                                                  part.found);
        if (stopped < end) {
            part.resume = first;
            part.resume_at = stopped;
            return;
        }
        first = last;
        from = 0;
    }
    part.resume = part.last;
}

void* data_part_thread(void* part) {
    read_part(*static_cast<data_part*>(part));
    return nullptr;
}

// Sectors of data worth a reader of their own: 64 MiB.
constexpr std::uint64_t data_per_thread = 131072;

// The record of `slot`: from the table when the handle holds it, else read
// again from the medium. False when it cannot be read.
bool record_of(const y8fs_volume& volume, std::uint32_t slot, mhead& record) {
    const std::span<const mhead> table = y8fs_table(volume);
    if (slot < table.size()) {
        record = table[slot];
        return true;
    }
    return y8fs_read_record(volume.medium, get(volume.counters, counter::FirstDataSector), slot, record);
}

}  // namespace

void y8fs_check_runs_data(const y8fs_volume& volume, std::uint64_t medium_sectors, std::vector<y8fs_data_run>& runs,
                          std::vector<y8fs_problem>& problems) {
    // In the order of the medium, so that neighbours are read in one.
    const auto by_start = [](const y8fs_data_run& a, const y8fs_data_run& b) {
        return a.start != b.start ? a.start < b.start : a.slot < b.slot;
    };
    if (!std::is_sorted(runs.begin(), runs.end(), by_start)) std::sort(runs.begin(), runs.end(), by_start);
    std::vector<unreadable> found;
    // Sectors past the end of the medium cannot be read: counted, not tried.
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const std::uint64_t readable = readable_end(runs[k], medium_sectors);
        if (readable < run_end(runs[k])) found.push_back({k, run_end(runs[k]) - readable, readable});
    }
    // The runs in parts of about the same number of sectors, read side by
    // side from what the system holds; what it does not, after them in one,
    // as a disk that must seek between readers reads fastest.
    std::uint64_t sectors = 0;
    for (const y8fs_data_run& run : runs) sectors += readable_end(run, medium_sectors) - run.start;
    // No more readers than runs: a run is read by one.
    const auto threads = static_cast<unsigned>(
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(y8fs_threads_for(sectors, data_per_thread), runs.size())));
    std::vector<data_part> parts(threads);
    for (std::size_t k = 0, t = 0, so_far = 0; t < threads; ++t) {
        data_part& part = parts[t];
        part.volume = &volume;
        part.runs = runs;
        part.medium_sectors = medium_sectors;
        part.first = k;
        // Up to the run that brings the parts so far to their share of the sectors.
        const std::uint64_t share = sectors * (t + 1) / threads;
        while (k < runs.size() && (t + 1 == threads || so_far < share)) {
            so_far += readable_end(runs[k], medium_sectors) - runs[k].start;
            ++k;
        }
        part.last = t + 1 == threads ? runs.size() : k;
        part.resume = part.first;
        part.held = threads > 1;
    }
    std::vector<pthread_t> running(threads);
    std::vector<bool> started(threads, false);
    for (unsigned t = 1; t < threads; ++t) {
        started[t] = ::pthread_create(&running[t], nullptr, data_part_thread, &parts[t]) == 0;
    }
    read_part(parts[0]);
    for (unsigned t = 1; t < threads; ++t) {
        if (started[t]) (void)::pthread_join(running[t], nullptr);
    }
    for (data_part& part : parts) {
        if (part.resume < part.last) {
            part.held = false;
            read_part(part);
        }
        found.insert(found.end(), part.found.begin(), part.found.end());
    }
    // One problem for each run with sectors that cannot be read, in slot order.
    std::sort(found.begin(), found.end(), [&](const unreadable& a, const unreadable& b) {
        return runs[a.run].slot != runs[b.run].slot ? runs[a.run].slot < runs[b.run].slot : a.first < b.first;
    });
    for (std::size_t i = 0; i < found.size();) {
        const y8fs_data_run& run = runs[found[i].run];
        const std::uint64_t first_bad = found[i].first;
        std::uint64_t bad = 0;
        for (; i < found.size() && runs[found[i].run].slot == run.slot; ++i) {
            bad += found[i].count;
        }
        mhead record{};
        const bool named = record_of(volume, run.slot, record);
        add(problems, y8fs_problem_kind::unreadable_data, run.slot, named ? record.data() : nullptr, harmless,
            "%" PRIu64 " of its %" PRIu32 " sectors cannot be read, the first at %" PRIu64, bad, run.sectors,
            first_bad);
    }
}

int y8fs_check_data(const y8fs_volume& volume, std::vector<y8fs_problem>& problems) {
    std::uint64_t medium_sectors = 0;
    if (!medium_size(volume, medium_sectors)) return -1;
    std::vector<y8fs_data_run> runs;
    const std::span<const mhead> table = y8fs_table(volume);
    for (std::size_t i = 0; i < table.size(); ++i) add_run(runs, index_of(i), table[i]);
    y8fs_check_runs_data(volume, medium_sectors, runs, problems);
    return 0;
}

namespace {

// Whether the records of CurObjects slots lie on a medium of `sectors` sectors.
bool records_on_medium(const y8fs_counters& counters, std::uint64_t sectors) {
    const std::uint32_t cur_objects = get(counters, counter::CurObjects);
    return cur_objects == 0 || records_end(counters) <= sectors;
}

}  // namespace

bool y8fs_records_beyond_medium(std::span<const std::uint8_t> first, std::uint64_t sectors,
                                std::vector<y8fs_problem>& problems) {
    y8fs_counters counters;
    std::copy_n(first.begin() + counters_offset, counters_size, counters.begin());
    const std::uint32_t cur_objects = get(counters, counter::CurObjects);
    const std::uint64_t records_end = y8fs::records_end(counters);
    const bool is_volume = std::equal(signature.begin(), signature.end(), first.begin() + signature_offset) &&
                           std::equal(version.begin(), version.end(), first.begin() + version_offset);
    if (!is_volume || records_on_medium(counters, sectors)) return false;
    add(problems, y8fs_problem_kind::table_beyond_medium, y8fs_problem::no_slot, nullptr, unsafe,
        "the records of CurObjects %" PRIu32 " would end at sector %" PRIu64 ", beyond the medium's %" PRIu64
        ": the table is not read",
        cur_objects, records_end, sectors);
    return true;
}

y8fs_volume* y8fs_open_for_check_without_table(const char* path, y8fs_kind kind, std::vector<y8fs_problem>& problems) {
    y8fs_open_options options = y8fs_options(kind, 1, y8fs_table_read::pieces, y8fs_trust::checked);
    options.problems = &problems;
    return y8fs_open(path, options);
}

y8fs_volume* y8fs_open_for_repair(const char* path, y8fs_kind kind, std::vector<y8fs_problem>& problems) {
    y8fs_open_options options = y8fs_options(kind, 0, y8fs_table_read::whole, y8fs_trust::checked);
    options.problems = &problems;
    return y8fs_open(path, options);
}

void y8fs_check_live_entries(const y8fs_volume& volume, y8fs_records records, std::uint32_t first,
                             std::uint64_t medium_sectors, std::vector<y8fs_problem>* frame_problems,
                             std::vector<y8fs_data_run>* data_runs) {
    for (std::size_t k = 0; k < records.size(); ++k) {
        const record_bytes r = records[k];
        const auto slot = static_cast<std::uint32_t>(first + k);
        if (is_deleted(r)) continue;
        if (frame_problems != nullptr && is_movie(r)) {
            check_frame_index(volume, slot, r, medium_sectors, *frame_problems);
        }
        if (data_runs != nullptr) add_run(*data_runs, slot, r);
    }
}

int y8fs_check_in_pieces(const y8fs_volume& volume, const char* path, bool read_data,
                         std::vector<y8fs_problem>& problems, y8fs_table_counts& counts) {
    std::uint64_t sectors = 0;
    if (!medium_size(volume, sectors)) return -1;
    // The problems of the frame indexes and of the data come after those of
    // the table, as when the table is checked whole first.
    std::vector<y8fs_problem> frame_problems;
    std::vector<y8fs_problem> data_problems;
    y8fs_table_pass pass;
    pass.problems = &problems;
    pass.frame_problems = &frame_problems;
    pass.data_problems = read_data ? &data_problems : nullptr;
    // A table that the open found beyond the medium is not read: checked as no records.
    pass.no_records = !records_on_medium(volume.counters, sectors);
    counts = {};
    if (y8fs_pass_table(volume, path, pass) != 0) return -1;
    counts = pass.counts;
    problems.insert(problems.end(), frame_problems.begin(), frame_problems.end());
    problems.insert(problems.end(), data_problems.begin(), data_problems.end());
    return 0;
}

std::string y8fs_problem_line(const y8fs_problem& problem) {
    std::string line;
    if (problem.slot == y8fs_problem::no_slot) {
        line = "volume: ";
    } else {
        line = "slot " + std::to_string(problem.slot) + " <" + y8fs_escaped(problem.name.data()) + ">: ";
    }
    return line + problem.what.data();
}

const y8fs_problem* y8fs_first_unsafe(std::span<const y8fs_problem> problems) {
    const auto found = std::find_if(problems.begin(), problems.end(), [](const y8fs_problem& p) { return p.unsafe; });
    return found == problems.end() ? nullptr : &*found;
}

std::uint32_t y8fs_check(const y8fs_counters& counters, std::span<const mhead> table, std::FILE* report) {
    std::vector<y8fs_problem> problems;
    y8fs_check_table(counters, table, false, y8fs_size_unknown, problems);
    if (report != nullptr) {
        for (const y8fs_problem& p : problems) std::fprintf(report, "y8fs_check: %s\n", y8fs_problem_line(p).c_str());
    }
    return static_cast<std::uint32_t>(problems.size());
}
