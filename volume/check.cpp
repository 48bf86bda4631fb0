// The checker: the rules that every volume made and changed by the tool set
// keeps, so that a reader can trust what the table says about the data and
// a writer knows that what it writes lands on no live object.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "y8fs.h"

namespace {

using namespace y8fs;

// Writing is unsafe after these: a writer could put data over a live
// object, the table or the system areas, or beyond the medium.
constexpr bool unsafe = true;
constexpr bool harmless = false;

bool is_deleted(const mhead& r) { return (get(r, rec::flags) & flag_deleted) != 0; }
bool is_movie(const mhead& r) { return std::equal(movie_type.begin(), movie_type.end(), r.begin() + rec::type_offset); }

std::string_view name_of(const mhead& r) {
    const char* own = reinterpret_cast<const char*>(r.data() + rec::name_offset);
    return {own, strnlen(own, rec::name_size)};
}

__attribute__((format(printf, 5, 6))) void add(std::vector<y8fs_problem>& problems, std::uint32_t slot,
                                               const mhead* record, bool writing_unsafe, const char* format, ...) {
    y8fs_problem p{};
    p.slot = slot;
    p.unsafe = writing_unsafe;
    if (record != nullptr) {
        const std::string_view name = name_of(*record);
        std::copy(name.begin(), name.end(), p.name.begin());
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(p.what.data(), p.what.size(), format, args);
    va_end(args);
    problems.push_back(p);
}

std::uint32_t index_of(std::size_t i) { return static_cast<std::uint32_t>(i); }

std::uint64_t end_of(const mhead& r) { return std::uint64_t{get(r, rec::start)} + get(r, rec::sectors); }

// Live runs that share a sector. On a partition volume two neighbouring
// slots that overlap also break the table order, which is reported for the
// later one: the pair is not named again.
void check_overlaps(std::span<const mhead> table, bool floppy, std::vector<y8fs_problem>& problems) {
    const auto counts = [&](std::size_t i) { return !is_deleted(table[i]) && get(table[i], rec::sectors) != 0; };
    // On a sound partition volume the live runs already come in the order
    // of their starts: they are walked in place, without a sorted copy.
    bool in_order = true;
    std::uint32_t last_start = 0;
    for (std::size_t i = 0; i < table.size() && in_order; ++i) {
        if (!counts(i)) continue;
        in_order = get(table[i], rec::start) >= last_start;
        last_start = get(table[i], rec::start);
    }
    std::vector<std::uint32_t> sorted;
    if (!in_order) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (counts(i)) sorted.push_back(index_of(i));
        }
        std::stable_sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
            return get(table[a], rec::start) < get(table[b], rec::start);
        });
    }
    // The run reaching furthest so far: any later-starting run that begins
    // before its end overlaps it.
    std::uint32_t furthest = 0;
    bool any = false;
    const std::size_t count = in_order ? table.size() : sorted.size();
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t i = in_order ? index_of(k) : sorted[k];
        if (in_order && !counts(i)) continue;
        const mhead& r = table[i];
        if (any && get(r, rec::start) < end_of(table[furthest])) {
            const std::uint32_t other = furthest;
            const bool neighbours = (i > other ? i - other : other - i) == 1;
            if (floppy || !neighbours) {
                add(problems, i, &r, unsafe, "data %" PRIu32 "+%" PRIu32 " overlaps the data of slot %" PRIu32,
                    get(r, rec::start), get(r, rec::sectors), other);
            }
        }
        if (!any || end_of(r) > end_of(table[furthest])) furthest = i;
        any = true;
    }
}

// FNV-1a of a record's name, up to its terminator or its 64 bytes, in the
// same pass that measures it: where its slot goes in the table of names seen.
std::uint64_t name_hash(const mhead& record) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::size_t k = rec::name_offset; k < rec::name_offset + rec::name_size && record[k] != 0; ++k) {
        h = (h ^ record[k]) * 1099511628211ull;
    }
    return h;
}

// Live entries of a name that an earlier live entry has, in table order:
// one pass over the table with an open-addressing table of the first slot
// of each name seen, so that a million entries cost one look each.
void check_names(std::span<const mhead> table, std::vector<y8fs_problem>& problems) {
    // Each place holds the slot and the upper half of its name's hash, so
    // that names are compared only where the hashes agree.
    // 0 marks an empty place: the slot is stored plus one. calloc leaves
    // the zeroing to the pages the names touch.
    constexpr std::uint64_t empty = 0;
    std::size_t capacity = 16;
    while (capacity < 2 * table.size()) capacity *= 2;
    const std::unique_ptr<std::uint64_t[], decltype(&std::free)> seen(
        static_cast<std::uint64_t*>(std::calloc(capacity, sizeof(std::uint64_t))), &std::free);
    if (seen == nullptr) {
        add(problems, y8fs_problem::no_slot, nullptr, harmless, "no memory to compare the names of %zu entries",
            table.size());
        return;
    }
    const std::size_t mask = capacity - 1;
    // The table of names is far larger than the caches: the place of the
    // entry `ahead` slots on is fetched while this one is looked up.
    constexpr std::size_t ahead = 16;
    std::array<std::uint64_t, ahead> hash{};
    for (std::size_t i = 0; i < std::min(ahead, table.size()); ++i) hash[i] = name_hash(table[i]);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::uint64_t h = hash[i % ahead];
        if (i + ahead < table.size()) {
            hash[i % ahead] = name_hash(table[i + ahead]);
            __builtin_prefetch(&seen[hash[i % ahead] & mask]);
        }
        if (is_deleted(table[i])) continue;
        const std::uint64_t tag = h >> 32;
        for (std::size_t at = h & mask;; at = (at + 1) & mask) {
            if (seen[at] == empty) {
                seen[at] = (tag << 32) | (std::uint64_t{index_of(i)} + 1);
                break;
            }
            const auto first = static_cast<std::uint32_t>((seen[at] & 0xFFFFFFFFu) - 1);
            if ((seen[at] >> 32) == tag && name_of(table[first]) == name_of(table[i])) {
                add(problems, index_of(i), &table[i], harmless,
                    "the name is also that of the live entry in slot %" PRIu32, first);
                break;
            }
        }
    }
}

// Reads `count` bytes at `offset` into `bytes`, continuing after short reads.
bool read_at(int fd, std::uint8_t* bytes, std::size_t count, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool medium_size(const y8fs_volume& volume, std::uint64_t& sectors) {
    const std::int64_t size = y8fs_medium_sectors(volume.fd);
    if (size < 0) {
        std::fprintf(stderr, "y8fs_check: Could not get the size of the medium (%s)\n", std::strerror(errno));
        return false;
    }
    sectors = static_cast<std::uint64_t>(size);
    return true;
}

// A live movie's frame index: ceil(frames / 128) sectors at the start of
// its run, each entry a frame's sector counted from the start, inside the run.
void check_frame_index(const y8fs_volume& volume, std::uint32_t slot, std::uint64_t medium_sectors,
                       std::vector<y8fs_problem>& problems) {
    const mhead& r = volume.table[slot];
    const std::uint32_t frames = get(r, rec::frames);
    const std::uint64_t start = get(r, rec::start);
    const std::uint32_t sectors = get(r, rec::sectors);
    const std::uint64_t index_sectors = (std::uint64_t{frames} + frame_entries_per_sector - 1) / frame_entries_per_sector;
    if (index_sectors > sectors) {
        add(problems, slot, &r, harmless,
            "the frame index of %" PRIu32 " frames needs %" PRIu64 " sectors, more than the run's %" PRIu32, frames,
            index_sectors, sectors);
        return;
    }
    if (start + index_sectors > medium_sectors) return;  // the run's place is a problem of its own
    std::array<std::uint8_t, sector_size> block{};
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
        const std::size_t entry = frame % frame_entries_per_sector;
        const std::uint64_t sector = start + frame / frame_entries_per_sector;
        if (entry == 0 && !read_at(volume.fd, block.data(), block.size(), sector * sector_size)) {
            add(problems, slot, &r, harmless, "its frame index cannot be read (sector %" PRIu64 ")", sector);
            return;
        }
        const std::uint32_t at = load_le32(block.data() + entry * 4);
        if (at >= sectors) {
            add(problems, slot, &r, harmless,
                "frame %" PRIu32 " lies at sector %" PRIu32 " of the run, beyond its %" PRIu32 " sectors", frame, at,
                sectors);
            return;
        }
    }
}

}  // namespace

void y8fs_check_table(const y8fs_counters& counters, std::span<const mhead> table, bool floppy,
                      std::uint64_t medium_sectors, std::vector<y8fs_problem>& problems) {
    constexpr std::uint32_t none = y8fs_problem::no_slot;
    const std::uint32_t max_objects = get(counters, counter::MaxObjects);
    const std::uint32_t cur_objects = get(counters, counter::CurObjects);
    const std::uint32_t max_sectors = get(counters, counter::MaxSectors);
    const std::uint32_t first_avail = get(counters, counter::FirstAvail);
    const std::uint32_t first_data = get(counters, counter::FirstDataSector);
    const std::uint64_t system_end =
        1 + std::uint64_t{get(counters, counter::Sys16Sectr)} + get(counters, counter::Sys32Sectr);
    const std::uint64_t data_start = table_end(first_data, max_objects);

    if (cur_objects > max_objects) {
        add(problems, none, nullptr, unsafe, "CurObjects %" PRIu32 " exceeds MaxObjects %" PRIu32, cur_objects,
            max_objects);
    }
    if (medium_sectors != y8fs_size_unknown && max_sectors > medium_sectors) {
        add(problems, none, nullptr, unsafe, "MaxSectors %" PRIu32 " exceeds the medium's %" PRIu64 " sectors",
            max_sectors, medium_sectors);
    }
    if (first_data < system_end) {
        add(problems, none, nullptr, unsafe,
            "FirstDataSector %" PRIu32 " lies inside the system areas, which end at %" PRIu64, first_data, system_end);
    }
    if (data_start > max_sectors) {
        add(problems, none, nullptr, unsafe, "the object table ends at %" PRIu64 ", beyond MaxSectors %" PRIu32,
            data_start, max_sectors);
    }
    if (first_avail < data_start) {
        add(problems, none, nullptr, unsafe,
            "FirstAvail %" PRIu32 " lies inside the object table, which ends at %" PRIu64, first_avail, data_start);
    }
    if (first_avail > max_sectors) {
        add(problems, none, nullptr, unsafe, "FirstAvail %" PRIu32 " lies beyond MaxSectors %" PRIu32, first_avail,
            max_sectors);
    }

    std::uint64_t previous_end = data_start;
    // Every slot of a partition volume after the one before it: the runs are
    // then apart and in order, and no two can overlap.
    bool ordered = !floppy;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const mhead& r = table[i];
        const std::uint32_t slot = index_of(i);
        const std::uint32_t start = get(r, rec::start);
        const std::uint32_t sectors = get(r, rec::sectors);
        const std::uint64_t end = end_of(r);  // never wraps in 64 bits
        const std::uint8_t flags = get(r, rec::flags);
        if ((flags & ~flag_deleted) != 0) {
            add(problems, slot, &r, harmless, "flags 0x%02x: no bit but bit 0 (deleted) may be set", flags);
        }
        if (std::memchr(r.data() + rec::name_offset, 0, rec::name_size) == nullptr) {
            add(problems, slot, &r, harmless, "the name is not terminated within its %zu bytes", rec::name_size);
        }
        if (start < data_start) {
            ordered = false;
            add(problems, slot, &r, unsafe, "data at %" PRIu32 " lies inside the object table, which ends at %" PRIu64,
                start, data_start);
        } else if (!floppy && start < previous_end && i > 0) {
            ordered = false;
            add(problems, slot, &r, unsafe,
                "data at %" PRIu32 " starts before the data of slot %zu ends at %" PRIu64, start, i - 1, previous_end);
        }
        if (end > first_avail) {
            add(problems, slot, &r, unsafe, "data %" PRIu32 "+%" PRIu32 " reaches beyond FirstAvail %" PRIu32, start,
                sectors, first_avail);
        }
        if (is_deleted(r)) {
            const std::uint32_t gap_end = i + 1 < table.size() ? get(table[i + 1], rec::start) : first_avail;
            if (!floppy && end != gap_end) {
                add(problems, slot, &r, harmless,
                    "deleted run %" PRIu32 "+%" PRIu32 " does not reach up to %" PRIu32, start, sectors, gap_end);
            }
        } else if (!is_movie(r) && get(r, rec::frames) >= sector_size) {
            add(problems, slot, &r, harmless, "frames %" PRIu32 ": a last sector holds at most 511 bytes",
                get(r, rec::frames));
        }
        previous_end = end;
    }
    if (!ordered) check_overlaps(table, floppy, problems);
    check_names(table, problems);
}

std::vector<y8fs_problem> y8fs_table_problems(const y8fs_volume& volume) {
    std::vector<y8fs_problem> problems;
    const std::int64_t size = y8fs_medium_sectors(volume.fd);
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
        if (!is_deleted(table[i]) && is_movie(table[i])) check_frame_index(volume, index_of(i), sectors, problems);
    }
    return 0;
}

int y8fs_check_data(const y8fs_volume& volume, std::vector<y8fs_problem>& problems) {
    std::uint64_t medium_sectors = 0;
    if (!medium_size(volume, medium_sectors)) return -1;
    constexpr std::uint64_t transfer = 2048;  // sectors: 1 MiB
    std::vector<std::uint8_t> buffer(transfer * sector_size);
    const std::span<const mhead> table = y8fs_table(volume);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const mhead& r = table[i];
        if (is_deleted(r)) continue;
        const std::uint64_t start = get(r, rec::start);
        const std::uint64_t end = end_of(r);
        // Sectors past the end of the medium cannot be read: counted, not tried.
        const std::uint64_t readable_end = std::min(end, std::max(start, medium_sectors));
        std::uint64_t bad = end - readable_end;
        std::uint64_t first_bad = bad != 0 ? readable_end : end;
        for (std::uint64_t at = start; at < readable_end; at += transfer) {
            const std::uint64_t count = std::min(transfer, readable_end - at);
            if (read_at(volume.fd, buffer.data(), count * sector_size, at * sector_size)) continue;
            // Find the unreadable sectors of the failed transfer one by one.
            for (std::uint64_t s = at; s < at + count; ++s) {
                if (read_at(volume.fd, buffer.data(), sector_size, s * sector_size)) continue;
                ++bad;
                first_bad = std::min(first_bad, s);
            }
        }
        if (bad != 0) {
            add(problems, index_of(i), &r, harmless,
                "%" PRIu64 " of its %" PRIu32 " sectors cannot be read, the first at %" PRIu64, bad,
                get(r, rec::sectors), first_bad);
        }
    }
    return 0;
}

y8fs_volume* y8fs_open_for_check(const char* path, y8fs_kind kind, std::vector<y8fs_problem>& problems) {
    std::uint64_t sectors = 0;
    const int fd = y8fs_open_medium(path, kind, 1, &sectors);
    if (fd < 0) {
        std::fprintf(stderr, "y8fs_open: Could not open (%s) for reading\n", path);
        return nullptr;
    }
    // The records of CurObjects slots must lie on the medium, or the load
    // would read and hold a table that is not there.
    std::array<std::uint8_t, sector_size> first{};
    if (read_at(fd, first.data(), first.size(), 0)) {
        y8fs_counters counters;
        std::copy_n(first.begin() + counters_offset, counters_size, counters.begin());
        const std::uint32_t cur_objects = get(counters, counter::CurObjects);
        const std::uint64_t records_end = std::uint64_t{get(counters, counter::FirstDataSector)} +
                                          (std::uint64_t{cur_objects} + slots_per_sector - 1) / slots_per_sector;
        const bool is_volume = std::equal(signature.begin(), signature.end(), first.begin() + signature_offset) &&
                               std::equal(version.begin(), version.end(), first.begin() + version_offset);
        if (is_volume && records_end > sectors && cur_objects != 0) {
            add(problems, y8fs_problem::no_slot, nullptr, unsafe,
                "the records of CurObjects %" PRIu32 " would end at sector %" PRIu64
                ", beyond the medium's %" PRIu64 ": the table is not read",
                cur_objects, records_end, sectors);
            // The handle y8fs_load would make, without the records.
            auto* volume = static_cast<y8fs_volume*>(safalloc(sizeof(y8fs_volume)));
            volume->fd = fd;
            volume->counters = counters;
            volume->table = nullptr;
            volume->floppy = first[boot_mark_offset] == boot_mark[0] && first[boot_mark_offset + 1] == boot_mark[1];
            return volume;
        }
    }
    return y8fs_load(fd, path);
}

std::string y8fs_problem_line(const y8fs_problem& problem) {
    std::string line;
    if (problem.slot == y8fs_problem::no_slot) {
        line = "volume: ";
    } else {
        line = "slot " + std::to_string(problem.slot) + " <";
        for (const char c : std::string_view(problem.name.data())) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x20 && byte < 0x7F) {
                line += c;
            } else {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", byte);
                line += hex;
            }
        }
        line += ">: ";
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
