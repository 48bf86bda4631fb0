#include "volume_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace y8test {

// A count of 3 from sector 100 gives e0 at 100, e1 at 101 and e2 at 102.
std::vector<EntryPlan> consecutive_entries(std::uint32_t count, std::uint32_t first_start) {
    std::vector<EntryPlan> entries;
    entries.reserve(count);
    for (std::uint32_t slot = 0; slot < count; ++slot) {
        entries.push_back({.name = "e" + std::to_string(slot), .start = first_start + slot});
    }
    return entries;
}

mhead make_record(const EntryPlan& e) {
    using namespace y8fs;
    // Starting from zeros pads a short type or name with zero bytes.
    mhead r{};
    put(r, rec::created, e.created);
    put(r, rec::sectors, e.sectors);
    put(r, rec::start, e.start);
    put(r, rec::flags, e.flags);
    // Text longer than its field is cut, and text that fills the field has no zero byte after it.
    std::copy_n(e.type.begin(), std::min(e.type.size(), rec::type_size), r.begin() + rec::type_offset);
    std::copy_n(e.name.begin(), std::min(e.name.size(), rec::name_size), r.begin() + rec::name_offset);
    put(r, rec::frames, e.frames);
    put(r, rec::audio_flags, e.audio_flags);
    put(r, rec::audio_rate, e.audio_rate);
    put(r, rec::audio_bytes, e.audio_bytes);
    put(r, rec::width, e.width);
    put(r, rec::height, e.height);
    put(r, rec::fps, e.fps);
    return r;
}

Sector make_sector0(const SuperblockPlan& sb, std::uint32_t entry_count) {
    using namespace y8fs;
    Sector s{};
    std::copy(sb.signature.begin(), sb.signature.end(), s.begin() + signature_offset);
    std::copy(sb.version.begin(), sb.version.end(), s.begin() + version_offset);
    std::span<std::uint8_t> c(s.data() + counters_offset, counters_size);
    put(c, counter::MaxObjects, sb.max_objects);
    put(c, counter::CurObjects, sb.cur_objects.value_or(entry_count));
    put(c, counter::MaxSectors, sb.max_sectors);
    put(c, counter::FirstAvail, sb.first_avail.value_or(sb.first_data_sector + (sb.max_objects + 3) / 4));
    put(c, counter::Sys16Sectr, sb.sys16);
    put(c, counter::Sys32Sectr, sb.sys32);
    put(c, counter::FirstDataSector, sb.first_data_sector);
    return s;
}

// Puts signature and version, 8 bytes each, before the header. The zeros fill the header area up
// to objfile_header_size, so the data starts 16 bytes beyond that size.
std::string object_file(const mhead& header, const std::string& data, const std::array<std::uint8_t, 8>& version,
                        const std::array<std::uint8_t, 8>& signature) {
    std::string file(signature.begin(), signature.end());
    file.append(version.begin(), version.end());
    file.append(header.begin(), header.end());
    file.append(y8fs::objfile_header_size - y8fs::mhead_size, '\0');
    return file + data;
}

namespace {

// The sectors of a medium, as write_volume reads and writes them: a file by
// its path, or bytes in memory.
struct SectorStore {
    const std::string* path = nullptr;
    std::vector<std::uint8_t>* bytes = nullptr;
};

Sector load(const SectorStore& store, std::uint64_t sector) {
    if (store.path != nullptr) return read_sector(*store.path, sector);
    Sector s{};
    const std::uint64_t at = sector * y8fs::sector_size;
    if (at + s.size() <= store.bytes->size()) {
        std::copy_n(store.bytes->begin() + static_cast<std::ptrdiff_t>(at), s.size(), s.begin());
    }
    return s;
}

void store_sector(const SectorStore& store, std::uint64_t sector, const Sector& s) {
    if (store.path != nullptr) {
        write_sector(*store.path, sector, s);
        return;
    }
    const std::uint64_t at = sector * y8fs::sector_size;
    if (at + s.size() > store.bytes->size()) throw std::runtime_error("beyond the medium's end");
    std::copy(s.begin(), s.end(), store.bytes->begin() + static_cast<std::ptrdiff_t>(at));
}

void write_volume_to(const SectorStore& path, const SuperblockPlan& sb, const std::vector<EntryPlan>& entries) {
    store_sector(path, 0, make_sector0(sb, static_cast<std::uint32_t>(entries.size())));
    for (std::size_t i = 0; i < entries.size(); i += y8fs::slots_per_sector) {
        const std::uint64_t sector = y8fs::slot_sector(sb.first_data_sector, i);
        Sector s = load(path, sector);
        for (std::size_t k = i; k < std::min(entries.size(), i + y8fs::slots_per_sector); ++k) {
            const mhead r = make_record(entries[k]);
            const auto at = s.begin() + static_cast<std::ptrdiff_t>(y8fs::slot_offset_in_sector(k));
            std::copy(r.begin(), r.end(), at);
            if (const int old = entries[k].replaces; old >= 0) {
                const y8fs::slot_tail tail = y8fs::replacement_tail(
                    r, static_cast<std::uint32_t>(old), make_record(entries[static_cast<std::size_t>(old)]));
                std::copy(tail.begin(), tail.end(), at + y8fs::replaced::offset);
            }
        }
        store_sector(path, sector, s);
    }
}

}  // namespace

void write_volume(const std::string& path, const SuperblockPlan& sb, const std::vector<EntryPlan>& entries) {
    write_volume_to({.path = &path}, sb, entries);
}

std::vector<std::uint8_t> make_volume_bytes(const SuperblockPlan& sb, const std::vector<EntryPlan>& entries,
                                            std::vector<std::uint8_t> bytes) {
    write_volume_to({.bytes = &bytes}, sb, entries);
    return bytes;
}

void write_bytes(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    ::fsync(fd);
    ::close(fd);
    // A short write also counts as a failure, checked after the close so that the descriptor is
    // not leaked.
    if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("cannot write " + path);
}

std::vector<std::uint8_t> read_bytes(const std::string& path, std::uint64_t offset, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    const ssize_t n = ::pread(fd, bytes.data(), size, static_cast<off_t>(offset));
    ::close(fd);
    if (n < 0) throw std::runtime_error("cannot read " + path);
    // A read that meets the end of the file is no error: the result is shorter, or empty when the
    // offset lies past the end.
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
}

void write_sector(const std::string& path, std::uint64_t sector, const Sector& bytes) {
    write_bytes(path, sector * y8fs::sector_size, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Sector read_sector(const std::string& path, std::uint64_t sector) {
    const auto bytes = read_bytes(path, sector * y8fs::sector_size, y8fs::sector_size);
    // Zeros stand in for what a short read did not deliver, so a sector past the end of an image
    // reads as empty.
    Sector s{};
    std::copy(bytes.begin(), bytes.end(), s.begin());
    return s;
}

y8fs_counters read_counters(const std::string& path) {
    const Sector s = read_sector(path, 0);
    y8fs_counters c{};
    std::copy_n(s.begin() + y8fs::counters_offset, y8fs::counters_size, c.begin());
    return c;
}

std::array<std::uint8_t, y8fs::slot_size> read_slot(const std::string& path, std::uint32_t first_data_sector,
                                                    std::uint32_t index) {
    const Sector s = read_sector(path, y8fs::slot_sector(first_data_sector, index));
    std::array<std::uint8_t, y8fs::slot_size> slot{};
    std::copy_n(s.begin() + y8fs::slot_offset_in_sector(index), y8fs::slot_size, slot.begin());
    return slot;
}

// The record is the first mhead_size bytes of its slot.
mhead read_record(const std::string& path, std::uint32_t first_data_sector, std::uint32_t index) {
    const auto slot = read_slot(path, first_data_sector, index);
    mhead r{};
    std::copy_n(slot.begin(), y8fs::mhead_size, r.begin());
    return r;
}

VolumeState read_state(const std::string& path, std::uint32_t max_records) {
    VolumeState state;
    state.counters = read_counters(path);
    const std::uint32_t first = y8fs::get(state.counters, y8fs::counter::FirstDataSector);
    // The counter comes from the medium and may hold anything; the cap bounds the loop, so a
    // counter of 4000000 with max_records 10 reads ten records.
    const std::uint32_t count = std::min(y8fs::get(state.counters, y8fs::counter::CurObjects), max_records);
    for (std::uint32_t i = 0; i < count; ++i) state.table.push_back(read_record(path, first, i));
    return state;
}

// Takes the counters from make_sector0, so the defaults match those write_volume writes. The table
// holds every entry given, whereas read_state stops at CurObjects; the two differ if the plan sets
// cur_objects lower.
VolumeState state_of(const SuperblockPlan& sb, const std::vector<EntryPlan>& entries) {
    VolumeState state;
    const Sector s = make_sector0(sb, static_cast<std::uint32_t>(entries.size()));
    std::copy_n(s.begin() + y8fs::counters_offset, y8fs::counters_size, state.counters.begin());
    for (const EntryPlan& e : entries) state.table.push_back(make_record(e));
    return state;
}

}  // namespace y8test
