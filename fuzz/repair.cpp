// Repairing a mutated volume in a memory file: the repair never makes a
// volume worse. After volcheck --repair the volume has no problem that
// the repair's table says it mends without -y and no new problem; after
// --repair -y only what no repair mends is left; no byte of the data area
// is written; and a repaired volume plans no further repair.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "y8fs.h"

namespace {

using namespace y8fs;

// What no repair mends: bits of flags, a non-movie's last-sector count, a
// movie's frame index.
bool no_repair_for(const y8fs_problem& p) {
    using kind = y8fs_problem_kind;
    for (const kind kept : {kind::bad_flags, kind::bad_last_sector_bytes, kind::frame_index_too_long,
                            kind::frame_index_unreadable, kind::frame_beyond_run}) {
        if (p.kind == kept) return true;
    }
    return false;
}

std::vector<std::uint8_t> medium_of(int fd, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    if (::pread(fd, bytes.data(), size, 0) != static_cast<ssize_t>(size)) __builtin_trap();
    return bytes;
}

// Damage that leaves the table beyond repair: the repair plans nothing.
bool beyond_repair(const y8fs_volume& volume, std::uint64_t medium_sectors) {
    const y8fs_counters& c = y8fs_volume_counters(volume);
    return get(c, counter::MaxSectors) > medium_sectors || get(c, counter::FirstDataSector) < system_end(c) ||
           data_start(c) > get(c, counter::MaxSectors) || get(c, counter::CurObjects) > get(c, counter::MaxObjects);
}

std::vector<y8fs_problem> problems_of(const y8fs_volume& volume) {
    std::vector<y8fs_problem> problems;
    if (y8fs_check_volume(volume, problems) != 0) __builtin_trap();
    return problems;
}

void repair_once(const std::uint8_t* data, std::size_t size, bool give_up) {
    const int fd = ::memfd_create("volume", 0);
    if (fd < 0) return;
    if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return;
    }
    y8fs_volume* volume = y8fs_load(fd, "fuzz");
    if (volume == nullptr) return;
    const y8fs_counters& counters = y8fs_volume_counters(*volume);  // kept in step by the repair
    const std::uint64_t sectors = size / sector_size;
    const std::uint64_t data_from = table_end(get(counters, counter::FirstDataSector),
                                              get(counters, counter::MaxObjects));
    const std::vector<y8fs_problem> found = problems_of(*volume);
    // Without -y a volume with a problem that only -y mends (under the
    // counters the evidence corrects) is left as it is.
    bool yes_gives_up = false;
    for (const y8fs_repair& r : y8fs_plan_repair(*volume, true).repairs) {
        yes_gives_up = yes_gives_up || y8fs_repair_rule_of(r.kind).needs_yes;
    }
    const std::uint64_t first_data_before = get(counters, counter::FirstDataSector);
    std::vector<y8fs_repair> made;
    if (y8fs_repair_volume(volume, give_up, made) != y8fs_repair_result::done) __builtin_trap();
    if (found.empty() && !made.empty()) __builtin_trap();  // a sound volume is left as it is
    for (const y8fs_repair& r : made) {
        if (y8fs_repair_line(r).empty() || r.what.back() != 0) __builtin_trap();
        if (!give_up && y8fs_repair_rule_of(r.kind).needs_yes) __builtin_trap();
    }
    const std::vector<std::uint8_t> after = medium_of(fd, size);
    // Only sector 0 and the table (by the counters before or after: the
    // evidence may prove MaxObjects larger) are written.
    const std::uint64_t table_to = std::max(
        data_from, table_end(get(counters, counter::FirstDataSector), get(counters, counter::MaxObjects)));
    const std::uint64_t from = std::min<std::uint64_t>(table_to * sector_size, size);
    if (!std::equal(after.begin() + static_cast<std::ptrdiff_t>(from), after.end(),
                    data + static_cast<std::ptrdiff_t>(from))) {
        __builtin_trap();
    }
    const std::vector<y8fs_problem> left = problems_of(*volume);
    // Without -y, runs that only -y gives up may keep the table from being
    // planned at all; else only two entries of one name created at the same
    // time are left besides what has no repair.
    const bool runs_left = std::any_of(left.begin(), left.end(), [](const y8fs_problem& p) { return p.unsafe; });
    // A FirstDataSector that the creators' place disputes without proving
    // is left, with all that it leaves.
    const std::uint64_t creators = (y8fs_is_floppy(*volume) ? 2u : 1u) +
                                   std::uint64_t{get(counters, counter::Sys16Sectr)} +
                                   get(counters, counter::Sys32Sectr);
    const bool disputed = made.empty() && first_data_before != creators;
    if (!beyond_repair(*volume, sectors) && !y8fs_is_floppy(*volume) && (give_up || !runs_left) && !disputed &&
        !(!give_up && yes_gives_up)) {
        for (const y8fs_problem& p : left) {
            if (!no_repair_for(p) && (give_up || p.kind != y8fs_problem_kind::duplicate_name)) {
                __builtin_trap();
            }
        }
        // A repaired volume plans no further repair.
        if (give_up && !y8fs_plan_repair(*volume, true).repairs.empty()) __builtin_trap();
    }
    // The handle is in step with the medium.
    y8fs_volume* again = y8fs_load(::dup(fd), "fuzz");
    if (again == nullptr || y8fs_volume_counters(*again) != counters ||
        !std::equal(y8fs_table(*again).begin(), y8fs_table(*again).end(), y8fs_table(*volume).begin(),
                    y8fs_table(*volume).end())) {
        __builtin_trap();
    }
    if (y8fs_close(again) != 0 || y8fs_close(volume) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // As in the load harness: a table far larger than the input only asks
    // for memory, whose refusal has its own test.
    if (size >= counters_offset + counters_size) {
        const std::uint32_t cur = load_le32(data + counters_offset + counter::CurObjects.offset);
        if (cur / slots_per_sector > size / sector_size + 1) return -1;
    }
    repair_once(data, size, false);
    repair_once(data, size, true);
    return 0;
}
