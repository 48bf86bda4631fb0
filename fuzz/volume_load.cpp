// Loading a volume's superblock and table from a descriptor, fed from a
// memory file, then checking what was loaded (the checker's whole pass, data
// included, and its pass in pieces against it) and where the space search
// would put objects of a few lengths.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "check_engine.h"
#include "y8fs.h"

namespace {

// Wherever y8fs_findspace puts an object, whatever the volume says: a slot
// of the table (a deleted one that is reused, or the next free one), and a
// run after the table, within MaxSectors, that no live entry claims.
void check_findspace(const y8fs_volume& volume, std::uint32_t wanted) {
    using namespace y8fs;
    std::uint32_t start = 0;
    const int slot = y8fs_findspace(&volume, wanted, &start);
    if (slot < 0) return;
    const std::span<const mhead> table = y8fs_table(volume);
    const y8fs_counters& counters = y8fs_volume_counters(volume);
    const auto index = static_cast<std::uint32_t>(slot);
    if (index >= get(counters, counter::MaxObjects) || index > table.size()) __builtin_trap();
    if (index < table.size() && (!is_deleted(table[index]) || get(table[index], rec::start) != start ||
                                 get(table[index], rec::sectors) < wanted)) {
        __builtin_trap();
    }
    if (index == table.size() && start != get(counters, counter::FirstAvail)) __builtin_trap();
    const std::uint64_t end = std::uint64_t{start} + wanted;
    if (start < table_end(get(counters, counter::FirstDataSector), get(counters, counter::MaxObjects)) ||
        end > get(counters, counter::MaxSectors)) {
        __builtin_trap();
    }
    for (const mhead& r : table) {
        const std::uint64_t live_start = get(r, rec::start);
        if (!is_deleted(r) && start < live_start + get(r, rec::sectors) && live_start < end) {
            __builtin_trap();
        }
    }
}

// The check of the table fed in pieces of three records, the earlier ones
// read again from the medium where a rule needs them, finds what the check
// of the whole table finds, line for line.
void check_in_pieces(const y8fs_volume& volume) {
    const std::vector<y8fs_problem> whole = y8fs_table_problems(volume);
    const std::span<const mhead> table = y8fs_table(volume);
    const std::int64_t size = y8fs_volume_sectors(volume);
    std::vector<y8fs_problem> parts;
    y8fs_table_check check;
    y8fs_check_begin(check, y8fs_volume_counters(volume), static_cast<std::uint32_t>(table.size()),
                     y8fs_is_floppy(volume), size < 0 ? y8fs_size_unknown : static_cast<std::uint64_t>(size), parts);
    for (std::size_t first = 0; first < table.size(); first += 3) {
        y8fs_check_piece(check, table.subspan(first, std::min<std::size_t>(3, table.size() - first)), parts);
    }
    y8fs_check_end(check, &volume, parts);
    if (parts.size() != whole.size()) __builtin_trap();
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (y8fs_problem_line(parts[i]) != y8fs_problem_line(whole[i]) || parts[i].unsafe != whole[i].unsafe) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A table far larger than the input only asks for memory, whose
    // refusal has its own test.
    if (size >= y8fs::counters_offset + y8fs::counters_size) {
        const std::uint32_t cur = y8fs::load_le32(data + y8fs::counters_offset + y8fs::counter::CurObjects.offset);
        if (cur / y8fs::slots_per_sector > size / y8fs::sector_size + 1) return -1;
    }
    const int fd = ::memfd_create("volume", 0);
    if (fd < 0) return 0;
    if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return 0;
    }
    y8fs_volume* volume = y8fs_load(fd, "fuzz");
    if (volume != nullptr) {
        // The whole check, frame indexes and every live run's sectors read
        // from the medium, and each problem put into words.
        std::vector<y8fs_problem> problems;
        if (y8fs_check_volume(*volume, problems) != 0 || y8fs_check_data(*volume, problems) != 0) __builtin_trap();
        for (const y8fs_problem& p : problems) {
            if (y8fs_problem_line(p).empty() || p.what.back() != 0 || p.name.back() != 0) __builtin_trap();
        }
        check_in_pieces(*volume);
        for (const std::uint32_t wanted : {0u, 1u, 2u, 5u, 4096u, 0xFFFFFFFFu}) check_findspace(*volume, wanted);
        if (y8fs_close(volume) != 0) __builtin_trap();
    }
    return 0;
}
