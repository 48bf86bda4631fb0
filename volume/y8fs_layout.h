// The bytes that the makers of volumes and objects write, as pure
// functions of their inputs: the first sector of a new partition volume,
// the header of an object file, the entry that the store tool records for
// one, and the entry that the floppy copy tool records. Every program that
// makes one of them uses these, so that each is made one way. Header only:
// the floppy programs include it without linking the volume library.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "y8fs_format.h"

// The most content bytes an object can have: entries count its sectors in 32 bits.
inline constexpr std::uint64_t y8fs_max_content_size = std::uint64_t{0xFFFFFFFF} * y8fs::sector_size;

// The counter block of a new, empty partition volume of `max_sectors`
// sectors with `max_objects` slots after System16 and System32 areas of
// the low bytes of `sys16` and `sys32` sectors: the table right after the
// areas, the append point right after the table, all in unsigned 32-bit
// arithmetic.
[[nodiscard]] inline y8fs_counters y8fs_new_counters(std::uint32_t max_objects, int sys16, int sys32,
                                                     std::uint32_t max_sectors) {
    using namespace y8fs;
    const auto sys16_sectors = static_cast<std::uint8_t>(sys16);
    const auto sys32_sectors = static_cast<std::uint8_t>(sys32);
    y8fs_counters c{};
    put(c, counter::Sys16Sectr, sys16_sectors);
    put(c, counter::Sys32Sectr, sys32_sectors);
    const auto first_data = static_cast<std::uint32_t>(system_end(c));
    put(c, counter::MaxObjects, max_objects);
    put(c, counter::CurObjects, std::uint32_t{0});
    put(c, counter::MaxSectors, max_sectors);
    put(c, counter::FirstAvail, ((max_objects - 1) >> 2) + first_data + 1);
    put(c, counter::FirstDataSector, first_data);
    return c;
}

// The first sector of a partition volume: signature, version and
// `counters`; every other byte zero.
[[nodiscard]] inline std::array<std::uint8_t, y8fs::sector_size> y8fs_first_sector(const y8fs_counters& counters) {
    using namespace y8fs;
    std::array<std::uint8_t, sector_size> sector{};
    std::copy(signature.begin(), signature.end(), sector.begin() + signature_offset);
    std::copy(version.begin(), version.end(), sector.begin() + version_offset);
    std::copy(counters.begin(), counters.end(), sector.begin() + counters_offset);
    return sector;
}

// The whole sectors that `size` content bytes fill in an object file: none
// for an empty content, so that it reads back empty, as an empty file
// stored through the mount does.
[[nodiscard]] constexpr std::uint64_t y8fs_object_sectors(std::uint64_t size) {
    return (size + y8fs::sector_size - 1) / y8fs::sector_size;
}

// The header record of an object file of `size` content bytes (at most
// y8fs_max_content_size): the whole sectors the content fills, none for an
// empty one, the bytes used in the last (0 when it is full or there is
// none), the first 4 bytes of `type` and the first 63 of `name`; every
// other field zero.
[[nodiscard]] inline mhead y8fs_object_header(const char* name, const char* type, std::uint64_t size,
                                              std::int32_t created) {
    using namespace y8fs;
    mhead header{};
    const std::uint64_t sectors = y8fs_object_sectors(size);
    std::copy_n(type, strnlen(type, rec::type_size), header.begin() + rec::type_offset);
    put(header, rec::sectors, static_cast<std::uint32_t>(sectors));
    std::copy_n(name, strnlen(name, rec::name_size - 1), header.begin() + rec::name_offset);
    put(header, rec::frames, static_cast<std::uint32_t>(size % sector_size));
    put(header, rec::created, created);
    return header;
}

// The entry that storing an object file records from its header's first
// 108 bytes: live whatever the file says, and, with `new_name` (at most 63
// characters) given, that name and its zero byte written over the
// header's name (the bytes after them keep the header's). `start` is 0
// until the run is chosen.
[[nodiscard]] inline mhead y8fs_stored_record(std::span<const std::uint8_t> header, const char* new_name,
                                              std::uint32_t start) {
    using namespace y8fs;
    mhead record{};
    std::copy_n(header.begin(), mhead_size, record.begin());
    put(record, rec::flags, std::uint8_t{0});
    if (new_name != nullptr) std::memcpy(record.data() + rec::name_offset, new_name, std::strlen(new_name) + 1);
    put(record, rec::start, start);
    return record;
}

// The run the floppy copy tool gives a file of `length` bytes: one sector
// more than it fills whole, so an empty file takes 1 and 512 bytes take 2.
[[nodiscard]] constexpr std::uint64_t y8fs_floppy_sectors(std::uint64_t length) {
    return length / y8fs::sector_size + 1;
}

// The floppy copy tool's entry, written into the slot bytes `entry`: its
// run, its name (at most 63 characters) and the type "SYS.", the file's
// bytes in the run's last sector (0 when that sector holds none) and the
// time of the store. Every other byte of the slot keeps what it held.
inline void y8fs_fill_floppy_entry(std::span<std::uint8_t> entry, std::uint32_t sectors, std::uint32_t start,
                                   std::string_view name, std::uint64_t length, std::int32_t created) {
    using namespace y8fs;
    static constexpr std::array<std::uint8_t, rec::type_size> stored_type = {'S', 'Y', 'S', '.'};
    put(entry, rec::created, created);
    put(entry, rec::frames, static_cast<std::uint32_t>(length % sector_size));
    put(entry, rec::sectors, sectors);
    put(entry, rec::start, start);
    put(entry, rec::flags, std::uint8_t{0});
    std::copy(stored_type.begin(), stored_type.end(), entry.begin() + rec::type_offset);
    std::copy(name.begin(), name.end(), entry.begin() + rec::name_offset);
    entry[rec::name_offset + name.size()] = 0;
}
