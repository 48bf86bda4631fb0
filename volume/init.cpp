// Creating an empty volume on a blank partition.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "y8fs.h"
#include "y8fs_layout.h"

namespace {

// The medium's size in sectors: from the partition list when it has a row
// for the device, else (the floppy drives, image files, windows, memory)
// from the medium itself. Sector numbers are 32-bit: a larger medium is used
// up to the last one they reach.
bool medium_sectors(const y8fs_medium& medium, long size_kb, const char* path, std::uint32_t* sectors) {
    std::uint64_t count = 0;
    if (size_kb >= 0) {
        count = 2 * static_cast<std::uint64_t>(size_kb);
    } else {
        const std::int64_t size = y8fs_medium_sectors(medium);
        if (size < 0) {
            y8fs_report(y8fs_error_text(y8fs_error::init_could_not_get_the_size), path, std::strerror(errno));
            return false;
        }
        count = static_cast<std::uint64_t>(size);
    }
    *sectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
    return true;
}

}  // namespace

int y8fs_init(const char* path, std::uint32_t max_objects, int sys16, int sys32) {
    return y8fs_init_medium(path, y8fs_kind::device, max_objects, sys16, sys32);
}

int y8fs_init_medium(const char* path, y8fs_kind kind, std::uint32_t max_objects, int sys16, int sys32) {
    return y8fs_init_volume(path, y8fs_options(kind, 0, y8fs_table_read::none, y8fs_trust::trusted), max_objects, sys16,
                            sys32);
}

int y8fs_init_volume(const char* path, const y8fs_open_options& where, std::uint32_t max_objects, int sys16,
                     int sys32) {
    using namespace y8fs;
    // The partition list gives a device's size; the floppy drives have no
    // row in it, nor does an image, a window or memory.
    long size_kb = -1;
    y8fs_medium_holder device;
    bool opened = false;
    if (where.memory == nullptr) {
        opened = y8fs_medium_open(device.medium, path, where.kind, 0, where.window ? &*where.window : nullptr,
                                  where.kind == y8fs_kind::device && !where.window ? &size_kb : nullptr);
    } else {
        y8fs_open_options writing = where;
        writing.readonly = 0;
        opened = y8fs_open_medium(device.medium, path, writing);
    }
    if (!opened) {
        y8fs_report(y8fs_error_text(y8fs_error::init_could_not_open), path);
        return -1;
    }
    if (y8fs_read_sector(device.medium, 0) != 0) {
        y8fs_report(y8fs_error_text(y8fs_error::init_could_not_read_1st_block), path);
        return -1;
    }
    // Only the first sector is written: a blank first sector is what tells
    // that the partition holds nothing that the new volume would cover.
    if (std::any_of(y8fs_buf.begin(), y8fs_buf.end(), [](std::uint8_t b) { return b != 0; })) {
        y8fs_report(y8fs_error_text(y8fs_error::init_1st_sector_not_zeroed), path);
        return -1;
    }

    std::uint32_t max_sectors = 0;
    if (!medium_sectors(device.medium, size_kb, path, &max_sectors)) return -1;
    const y8fs_counters c = y8fs_new_counters(max_objects, sys16, sys32, max_sectors);
    const std::uint32_t first_avail = get(c, counter::FirstAvail);
    if (first_avail > max_sectors) {
        y8fs_report(y8fs_error_text(y8fs_error::init_object_table_does_not_fit), path, first_avail, max_sectors);
        return -1;
    }
    const auto sector = y8fs_first_sector(c);
    std::copy(sector.begin(), sector.end(), y8fs_buf.begin());
    if (y8fs_write_sector(device.medium, 0) != 0) return -1;
    return y8fs_sync(device.medium);
}
