#include "floppy_image.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace y8test {

std::uint32_t first_data_sector_of(const FloppySpec& spec) {
    return spec.first_data_sector.value_or(spec.sys16 + spec.sys32 + 2u);
}

std::vector<std::uint8_t> make_floppy(const FloppySpec& spec, const std::vector<EntrySpec>& entries) {
    using namespace y8fs;
    std::vector<std::uint8_t> image(std::size_t{spec.image_sectors} * sector_size, spec.fill);
    const std::uint32_t fds = first_data_sector_of(spec);
    std::uint32_t first_avail = fds + spec.max_objects / 4 + 2;
    for (const EntrySpec& e : entries) first_avail = std::max(first_avail, e.start + e.sectors);

    SuperblockSpec sb;
    sb.max_objects = spec.max_objects;
    sb.cur_objects = spec.cur_objects.value_or(static_cast<std::uint32_t>(entries.size()));
    sb.max_sectors = spec.max_sectors;
    sb.first_avail = spec.first_avail.value_or(first_avail);
    sb.sys16 = spec.sys16;
    sb.sys32 = spec.sys32;
    sb.first_data_sector = fds;
    sb.signature = spec.signature;
    sb.version = spec.version;
    const Sector s0 = make_sector0(sb, static_cast<std::uint32_t>(entries.size()));
    // Of sector 0 only the superblock and the boot mark; the boot code is the fill.
    std::copy(s0.begin() + signature_offset, s0.begin() + counters_offset + counters_size,
              image.begin() + signature_offset);
    image[boot_mark_offset] = boot_mark[0];
    image[boot_mark_offset + 1] = boot_mark[1];

    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t at = (fds + i / slots_per_sector) * sector_size + (i % slots_per_sector) * slot_size;
        if (at + slot_size > image.size()) throw std::runtime_error("entry beyond the image");
        const mhead r = make_record(entries[i]);
        std::copy(r.begin(), r.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return image;
}

void write_floppy(const std::string& path, const FloppySpec& spec, const std::vector<EntrySpec>& entries) {
    write_file(path, make_floppy(spec, entries));
}

void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::span<const std::uint8_t> slot_of(std::span<const std::uint8_t> image, std::uint32_t index) {
    const std::uint32_t fds = y8fs::get(counters_of(image), y8fs::counter::FirstDataSector);
    const std::size_t at = (std::size_t{fds} + index / y8fs::slots_per_sector) * y8fs::sector_size +
                           (index % y8fs::slots_per_sector) * y8fs::slot_size;
    return image.subspan(at, y8fs::slot_size);
}

}  // namespace y8test
