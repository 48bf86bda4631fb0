// The free space of a volume: its total, and the largest run one new
// object can take.
#include <algorithm>

#include "y8fs.h"

using namespace y8fs;

void y8fs_add_free_runs(y8fs_free_space& free, y8fs_records records, bool floppy) {
    if (floppy) return;
    for (std::size_t k = 0; k < records.size(); ++k) {
        const auto r = records[k];
        if (!is_deleted(r)) continue;
        ++free.slots;
        free.total += get(r, rec::sectors);
        free.largest = std::max<std::uint64_t>(free.largest, get(r, rec::sectors));
    }
}

void y8fs_add_free_runs(y8fs_free_space& free, std::span<const mhead> records, bool floppy) {
    y8fs_add_free_runs(free, y8fs_records(records), floppy);
}

void y8fs_end_free_runs(y8fs_free_space& free, const y8fs_counters& counters) {
    const std::uint32_t max_sectors = get(counters, counter::MaxSectors);
    const std::uint32_t first_avail = get(counters, counter::FirstAvail);
    const std::uint64_t append = max_sectors > first_avail ? max_sectors - first_avail : 0;
    free.total += append;
    const std::uint32_t max_objects = get(counters, counter::MaxObjects);
    const std::uint32_t cur_objects = get(counters, counter::CurObjects);
    if (cur_objects < max_objects) {
        free.slots += max_objects - cur_objects;
        free.largest = std::max(free.largest, append);
    }
}

int y8fs_free_space_of(const y8fs_volume& volume, const char* path, y8fs_free_space& free) {
    free = {};
    const std::uint32_t cur_objects = get(volume.counters, counter::CurObjects);
    if (volume.table != nullptr || cur_objects == 0) {
        y8fs_add_free_runs(free, y8fs_table(volume), volume.floppy);
    } else {
        y8fs_piece piece;
        for (std::uint32_t first = 0; first < cur_objects; first += static_cast<std::uint32_t>(piece.records.size())) {
            if (y8fs_read_piece(volume, path, first, piece) != 0) return -1;
            if (piece.records.empty()) break;
            y8fs_add_free_runs(free, piece.records, volume.floppy);
        }
    }
    y8fs_end_free_runs(free, volume.counters);
    return 0;
}
