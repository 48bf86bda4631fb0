// Resizing: MaxSectors moved within what the medium holds and the runs need.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <limits>

#include "y8fs.h"

using namespace y8fs;

std::uint64_t y8fs_least_sectors(const y8fs_volume& volume) {
    const std::uint64_t table = table_end(get(volume.counters, counter::FirstDataSector),
                                          get(volume.counters, counter::MaxObjects));
    return std::max<std::uint64_t>(table, get(volume.counters, counter::FirstAvail));
}

int y8fs_resize(y8fs_volume* volume, std::uint64_t sectors) {
    if (volume->floppy) {
        y8fs_report("%s", y8fs_error_text(y8fs_error::resize_floppy));
        return -1;
    }
    const std::int64_t medium = y8fs_medium_sectors(volume->medium);
    if (medium < 0) {
        y8fs_report_errno("y8fs_resize: the medium's size");
        return -1;
    }
    const std::uint64_t most = std::min<std::uint64_t>(static_cast<std::uint64_t>(medium),
                                                       std::numeric_limits<std::uint32_t>::max());
    if (sectors > most) {
        y8fs_report(y8fs_error_text(y8fs_error::resize_beyond_medium), sectors, most);
        return -1;
    }
    const std::uint64_t least = y8fs_least_sectors(*volume);
    if (sectors < least) {
        y8fs_report(y8fs_error_text(y8fs_error::resize_below_contents), sectors, least);
        return -1;
    }
    if (sectors == get(volume->counters, counter::MaxSectors)) return 0;
    y8fs_counters counters = volume->counters;
    put(counters, counter::MaxSectors, static_cast<std::uint32_t>(sectors));
    if (y8fs_write_counters(volume, counters) != 0) return -1;
    volume->counters = counters;
    return 0;
}

int y8fs_cut_image(y8fs_volume* volume) {
    const std::uint64_t sectors = get(volume->counters, counter::MaxSectors);
    // Only ever shorter, and only after the counters say so: a cut between
    // the two leaves a volume smaller than its medium, which is sound.
    const int cut = y8fs_medium_cut(volume->medium, sectors * sector_size);
    if (cut < 0) {
        y8fs_report_errno("y8fs_cut_image: ftruncate");
        return -1;
    }
    return cut == 0 ? 0 : y8fs_sync(volume->medium);
}
