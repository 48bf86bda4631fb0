// floplist, flopput and flopdrop on a crafted floppy, in process on the fake
// devices. Besides what the sanitizers catch, a run must end with a status
// the tool can give and must write only what the tool owns:
// - floplist writes nothing;
// - flopdrop changes at most one byte, by setting bit 0 of a flags byte in
//   one of the table sectors in use below MaxObjects;
// - flopput changes only the counters of sector 0 (CurObjects, FirstAvail),
//   one slot of the table, and sectors of the data area, from the end of the
//   table to MaxSectors;
// and a table sector written lies after sector 0 and the system areas.
//
// Input: tool (1 byte: floplist, flopput, flopdrop), name length (1 byte),
// the name, source file length (2 bytes, little-endian), failing transfers
// and key count (1 byte: low and high nibble), the keys, then the floppy
// from sector 0 on (the rest of the 2880 sectors is zero).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drop.h"
#include "floppy_fake.h"
#include "floppy_run.h"
#include "listing.h"
#include "store.h"
#include "y8fs_format.h"

namespace {

namespace f = y8fs;

struct Reader {
    std::span<const std::uint8_t> data;
    std::uint8_t byte() {
        if (data.empty()) return 0;
        const std::uint8_t b = data.front();
        data = data.subspan(1);
        return b;
    }
    std::span<const std::uint8_t> bytes(std::size_t n) {
        n = std::min(n, data.size());
        const auto part = data.first(n);
        data = data.subspan(n);
        return part;
    }
};

// The source file of flopput: one memory file, refilled for each run.
const std::string& source_path(int& fd) {
    static std::string path;
    if (path.empty()) {
        fd = ::memfd_create("source", 0);
        if (fd < 0) __builtin_trap();
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    return path;
}

void fill_source(int fd, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 512);
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, bytes.data(), length, 0) != static_cast<ssize_t>(length)) {
        __builtin_trap();
    }
}

// The layout as the original sector 0 gives it, in 64 bits.
struct Layout {
    std::uint64_t max_objects, cur_objects, max_sectors, first_data_sector, system_end;
    // The first sector after the first `slots` slots of the table.
    [[nodiscard]] std::uint64_t table_end(std::uint64_t slots) const {
        return f::table_end(static_cast<std::uint32_t>(first_data_sector), static_cast<std::uint32_t>(slots));
    }
    // A table sector that may be written: after the system areas, in the table.
    [[nodiscard]] bool table_sector(std::uint64_t sector, std::uint64_t slots) const {
        return sector >= system_end && sector >= first_data_sector && sector < table_end(slots);
    }
};

Layout layout_of(const std::vector<std::uint8_t>& disk) {
    const auto c = std::span(disk).subspan(f::counters_offset, f::counters_size);
    return {f::get(c, f::counter::MaxObjects), f::get(c, f::counter::CurObjects), f::get(c, f::counter::MaxSectors),
            f::get(c, f::counter::FirstDataSector), f::system_end(c)};
}

std::vector<std::size_t> changed_sectors(const std::vector<std::uint8_t>& before,
                                         const std::vector<std::uint8_t>& after) {
    std::vector<std::size_t> sectors;
    for (std::size_t s = 0; s < before.size() / f::sector_size; ++s) {
        if (!std::equal(before.begin() + s * f::sector_size, before.begin() + (s + 1) * f::sector_size,
                        after.begin() + s * f::sector_size)) {
            sectors.push_back(s);
        }
    }
    return sectors;
}

void check_flopdrop(const std::vector<std::uint8_t>& before, const std::vector<std::uint8_t>& after) {
    const Layout l = layout_of(before);
    std::size_t changes = 0;
    for (const std::size_t sector : changed_sectors(before, after)) {
        if (!l.table_sector(sector, std::min(l.cur_objects, l.max_objects))) __builtin_trap();
        for (std::size_t i = sector * f::sector_size; i < (sector + 1) * f::sector_size; ++i) {
            if (before[i] == after[i]) continue;
            const bool flags_byte = i % f::slot_size == f::rec::flags.offset;
            const bool bit_set = after[i] == (before[i] | f::flag_deleted);
            if (++changes > 1 || !flags_byte || !bit_set) __builtin_trap();
        }
    }
}

void check_flopput(const std::vector<std::uint8_t>& before, const std::vector<std::uint8_t>& after) {
    const Layout l = layout_of(before);
    const std::uint64_t table_end = l.table_end(l.max_objects);
    int table_sectors = 0;
    for (const std::size_t s : changed_sectors(before, after)) {
        if (s == 0) {
            // Only CurObjects and FirstAvail.
            constexpr std::size_t cur_objects = f::counters_offset + f::counter::CurObjects.offset;
            constexpr std::size_t first_avail = f::counters_offset + f::counter::FirstAvail.offset;
            for (std::size_t i = 0; i < f::sector_size; ++i) {
                const bool counter = (i >= cur_objects && i < cur_objects + 4) ||
                                     (i >= first_avail && i < first_avail + 4);
                if (before[i] != after[i] && !counter) __builtin_trap();
            }
        } else if (l.table_sector(s, l.max_objects)) {
            // One slot of one table sector.
            if (++table_sectors > 1) __builtin_trap();
            int slots = 0;
            for (std::size_t slot = 0; slot < f::slots_per_sector; ++slot) {
                const std::size_t at = s * f::sector_size + slot * f::slot_size;
                if (!std::equal(before.begin() + at, before.begin() + at + f::slot_size, after.begin() + at)) ++slots;
            }
            if (slots > 1) __builtin_trap();
        } else if (s < table_end || s >= l.max_sectors) {
            __builtin_trap();  // data outside the data area
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{{data, size}};
    const int tool = in.byte() % 3;
    const auto name_bytes = in.bytes(in.byte() % 72);
    const std::string name(name_bytes.begin(), name_bytes.end());
    const std::size_t source_length = (in.byte() | in.byte() << 8) % 20000;
    const std::uint8_t faults = in.byte();
    const auto keys = in.bytes(faults >> 4);

    y8fake::reset();
    y8fake::Machine& m = y8fake::machine();
    const auto image = in.bytes(m.disk.size());
    std::copy(image.begin(), image.end(), m.disk.begin());
    m.failures = faults & 0x0F;
    m.keys.assign(keys.begin(), keys.end());
    static std::vector<std::uint8_t> before;
    before.assign(m.disk.begin(), m.disk.end());

    static int source_fd = -1;
    const std::string& source = source_path(source_fd);
    int status = 0;
    switch (tool) {
        case 0:
            status = y8fake::run_to_end([] {
                ObtainDiskBuffer();
                return ListFloppy();
            });
            if (m.writes_done != 0) __builtin_trap();
            break;
        case 1:
            fill_source(source_fd, source_length);
            status = y8fake::run_to_end([&] {
                ObtainDiskBuffer(store_buffer_size);
                return StoreFile(source, name);
            });
            check_flopput(before, m.disk);
            break;
        default:
            status = y8fake::run_to_end([&] {
                ObtainDiskBuffer();
                return DropFile(name);
            });
            check_flopdrop(before, m.disk);
            break;
    }
    // Success, a refusal or ESC, a DOS error code, a range error.
    if (status != 0 && status != 1 && !(status >= 2 && status <= 8) && status != 201) __builtin_trap();
    return 0;
}
