// y8-mkbigvol: makes an image file holding a volume with a large table, for
// the benchmark, without storing the objects one by one.
//
//   y8-mkbigvol <image> <max-objects> <live-entries> [<sectors-each> holes]
//
// With <sectors-each> every entry has that many sectors, their data
// written (bytes of its entry and sector), and with "holes" every other
// entry is deleted: a volume for the compaction to work on.
//
// The image is created (or cut to nothing first) at the size the volume
// needs plus spare room for a few small stores. The volume is made empty by
// the library; then slots 0 to <live-entries> - 1 are written in large
// transfers, each a live DATA entry "object-<n>" of one sector, the runs one
// after another from the end of the table, and last the counters take them
// into use. The data sectors stay holes in the file: nothing reads them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "unique_fd.h"
#include "y8fs.h"

namespace {

using namespace y8fs;

// Room after the last object for the benchmark's own stores.
constexpr std::uint64_t spare_sectors = 4096;
// Table sectors written per call.
constexpr std::size_t chunk_sectors = 2048;

bool parse_count(const char* text, std::uint32_t* value) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || n > 0xFFFFFFFFull) return false;
    *value = static_cast<std::uint32_t>(n);
    return true;
}

std::uint32_t sectors_each = 1;
bool holes = false;

mhead entry(std::uint32_t index, std::uint32_t start) {
    mhead record{};
    put(record, rec::sectors, sectors_each);
    if (holes && index % 2 == 1) put(record, rec::flags, flag_deleted);
    put(record, rec::start, start);
    const char type[] = "DATA";
    std::copy_n(type, rec::type_size, record.begin() + rec::type_offset);
    std::snprintf(reinterpret_cast<char*>(record.data() + rec::name_offset), rec::name_size, "object-%07" PRIu32,
                  index);
    put(record, rec::frames, std::uint32_t{100});  // bytes in the last sector
    return record;
}

// Writes the table sectors of slots 0 to live - 1, from `first_sector` on.
bool write_table(y8fs_volume* volume, std::uint64_t first_sector, std::uint32_t live, std::uint32_t first_start) {
    std::vector<std::uint8_t> chunk(chunk_sectors * sector_size);
    const std::uint64_t sectors = (std::uint64_t{live} + slots_per_sector - 1) / slots_per_sector;
    std::uint32_t index = 0;
    for (std::uint64_t done = 0; done < sectors;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_sectors, sectors - done));
        std::fill(chunk.begin(), chunk.end(), std::uint8_t{0});
        for (std::size_t slot = 0; slot < n * slots_per_sector && index < live; ++slot, ++index) {
            const mhead record = entry(index, first_start + index * sectors_each);
            std::copy(record.begin(), record.end(), chunk.begin() + static_cast<std::ptrdiff_t>(slot * slot_size));
        }
        if (!y8fs_write_at(volume, (first_sector + done) * sector_size, std::span(chunk).first(n * sector_size))) {
            std::perror("y8-mkbigvol: writing the table");
            return false;
        }
        done += n;
    }
    return true;
}

// Fills the data of every entry, `sectors_each` sectors from `first_start` on.
bool write_data(y8fs_volume* volume, std::uint32_t live, std::uint32_t first_start) {
    std::vector<std::uint8_t> run(std::size_t{sectors_each} * sector_size);
    for (std::uint32_t index = 0; index < live; ++index) {
        for (std::size_t at = 0; at < run.size(); ++at) run[at] = static_cast<std::uint8_t>(index * 37 + at / 509);
        const std::uint64_t offset = (std::uint64_t{first_start} + std::uint64_t{index} * sectors_each) * sector_size;
        if (!y8fs_write_at(volume, offset, run)) {
            std::perror("y8-mkbigvol: writing the data");
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t max_objects = 0;
    std::uint32_t live = 0;
    const bool shaped = argc == 6 && std::strcmp(argv[5], "holes") == 0;
    if ((argc != 4 && !shaped) || !parse_count(argv[2], &max_objects) || !parse_count(argv[3], &live) ||
        max_objects == 0 || live > max_objects ||
        (shaped && (!parse_count(argv[4], &sectors_each) || sectors_each == 0))) {
        std::fprintf(stderr,
                     "Usage: y8-mkbigvol <image> <max-objects> <live-entries> [<sectors-each> holes]\n"
                     "       (1 <= max-objects, live-entries <= max-objects)\n");
        return 1;
    }
    holes = shaped;
    const char* path = argv[1];
    const std::uint64_t first_start = table_end(1, max_objects);
    const std::uint64_t total = first_start + std::uint64_t{live} * sectors_each + spare_sectors;
    if (total > 0xFFFFFFFFull) {
        std::fprintf(stderr, "y8-mkbigvol: a volume of %" PRIu64 " sectors is too large\n", total);
        return 1;
    }
    {
        const y8fs::unique_fd image(::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
        if (image.fd < 0 || ::ftruncate(image.fd, static_cast<off_t>(total * sector_size)) != 0) {
            std::perror(path);
            return 1;
        }
    }
    if (y8fs_init_medium(path, y8fs_kind::image, max_objects, 0, 0) != 0) return 1;
    y8fs_volume* volume = y8fs_open_volume(path, y8fs_kind::image, 0);
    if (volume == nullptr) return 1;
    const std::uint64_t first_sector = get(y8fs_volume_counters(*volume), counter::FirstDataSector);
    bool ok = write_table(volume, first_sector, live, static_cast<std::uint32_t>(first_start)) &&
              (!holes || write_data(volume, live, static_cast<std::uint32_t>(first_start))) &&
              y8fs_sync_volume(*volume) == 0;
    if (ok) {
        y8fs_counters counters = y8fs_volume_counters(*volume);
        put(counters, counter::CurObjects, live);
        put(counters, counter::FirstAvail,
            static_cast<std::uint32_t>(first_start + std::uint64_t{live} * sectors_each));
        ok = y8fs_write_counters(volume, counters) == 0;
    }
    if (y8fs_close(volume) != 0) ok = false;
    return ok ? 0 : 1;
}
