#include "floppy_image.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace y8test {

std::uint32_t first_data_sector_of(const FloppyPlan& layout) {
    return layout.first_data_sector.value_or(layout.sys16 + layout.sys32 + 2u);
}

std::vector<std::uint8_t> make_floppy(const FloppyPlan& layout, const std::vector<EntryPlan>& entries) {
    using namespace y8fs;
    std::vector<std::uint8_t> image(std::size_t{layout.image_sectors} * sector_size, layout.fill);
    const std::uint32_t fds = first_data_sector_of(layout);
    // With the default plan and no entries this is 4 + 128 / 4 + 2 = 38; an entry of 10 sectors at
    // sector 100 raises it to 110.
    std::uint32_t first_avail = fds + layout.max_objects / 4 + 2;
    for (const EntryPlan& e : entries) first_avail = std::max(first_avail, e.start + e.sectors);

    SuperblockPlan sb;
    sb.max_objects = layout.max_objects;
    sb.cur_objects = layout.cur_objects.value_or(static_cast<std::uint32_t>(entries.size()));
    sb.max_sectors = layout.max_sectors;
    sb.first_avail = layout.first_avail.value_or(first_avail);
    sb.sys16 = layout.sys16;
    sb.sys32 = layout.sys32;
    sb.first_data_sector = fds;
    sb.signature = layout.signature;
    sb.version = layout.version;
    const Sector s0 = make_sector0(sb, static_cast<std::uint32_t>(entries.size()));
    // Of sector 0 only the superblock and the boot mark; the boot code is the fill.
    std::copy(s0.begin() + signature_offset, s0.begin() + counters_offset + counters_size,
              image.begin() + signature_offset);
    if (layout.boot_mark) {
        put_boot_mark(image);
    }

    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t at = slot_sector(fds, i) * sector_size + slot_offset_in_sector(i);
        // The whole slot must fit, although the record copied into it is shorter.
        if (at + slot_size > image.size()) throw std::runtime_error("entry beyond the image");
        const mhead r = make_record(entries[i]);
        std::copy(r.begin(), r.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return image;
}

void write_floppy(const std::string& path, const FloppyPlan& layout, const std::vector<EntryPlan>& entries) {
    write_file(path, make_floppy(layout, entries));
}

std::span<const std::uint8_t> slot_of(std::span<const std::uint8_t> image, std::uint32_t index) {
    const std::uint32_t fds = y8fs::get(counters_of(image), y8fs::counter::FirstDataSector);
    const std::size_t at = y8fs::slot_sector(fds, index) * y8fs::sector_size + y8fs::slot_offset_in_sector(index);
    return image.subspan(at, y8fs::slot_size);
}

}  // namespace y8test
