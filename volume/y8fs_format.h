// The Y8_FS on-disk format: the one definition of every offset, size and
// constant of a volume and of an object file. Both the partition library and
// the floppy programs include this header.
//
// Records are kept as their raw little-endian bytes and read or written
// through the field descriptors below, never by overlaying a struct: fields
// sit at unaligned offsets (FirstDataSector at byte 42), and every byte that
// no field names (reserved bytes) must survive an update unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace y8fs {

inline constexpr std::size_t sector_size = 512;

// --- little-endian access to unaligned bytes --------------------------------

[[nodiscard]] constexpr std::uint16_t load_le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
[[nodiscard]] constexpr std::uint32_t load_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
constexpr void store_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
constexpr void store_le32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// A named field: its type and its byte offset inside the record it belongs to.
template <typename T, std::size_t Offset>
struct Field {
    using value_type = T;
    static constexpr std::size_t offset = Offset;
    static constexpr std::size_t size = sizeof(T);
};

template <typename T, std::size_t Offset>
[[nodiscard]] constexpr T get(std::span<const std::uint8_t> record, Field<T, Offset>) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4);
    const std::uint8_t* p = record.subspan(Offset, sizeof(T)).data();
    if constexpr (sizeof(T) == 1) {
        return static_cast<T>(p[0]);
    } else if constexpr (sizeof(T) == 2) {
        return static_cast<T>(load_le16(p));
    } else {
        return static_cast<T>(load_le32(p));  // s32 fields: two's complement by conversion
    }
}

template <typename T, std::size_t Offset>
constexpr void put(std::span<std::uint8_t> record, Field<T, Offset>, T value) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4);
    std::uint8_t* p = record.subspan(Offset, sizeof(T)).data();
    if constexpr (sizeof(T) == 1) {
        p[0] = static_cast<std::uint8_t>(value);
    } else if constexpr (sizeof(T) == 2) {
        store_le16(p, static_cast<std::uint16_t>(value));
    } else {
        store_le32(p, static_cast<std::uint32_t>(value));
    }
}

// --- first sector (sector 0) -----------------------------------------------

inline constexpr std::size_t signature_offset = 8;  // 8 bytes: "+Y8_FS+" and a zero
inline constexpr std::size_t version_offset = 16;   // 8 bytes: "001.001" and a zero
inline constexpr std::size_t tag_size = 8;          // size of the signature and of the version
inline constexpr std::size_t signature_chars = 7;   // the floppy side compares only these
inline constexpr std::size_t counters_offset = 24;  // the counter block, bytes 24-47
inline constexpr std::size_t counters_size = 24;
inline constexpr std::size_t boot_mark_offset = 510;  // floppy: 0x55 0xAA
inline constexpr std::uint8_t boot_mark[2] = {0x55, 0xAA};

inline constexpr std::array<std::uint8_t, tag_size> signature = {'+', 'Y', '8', '_', 'F', 'S', '+', 0};
inline constexpr std::array<std::uint8_t, tag_size> version = {'0', '0', '1', '.', '0', '0', '1', 0};

// Whether sector 0 carries the volume signature: the test that tells a
// Y8_FS volume from anything else on a medium.
[[nodiscard]] constexpr bool has_signature(std::span<const std::uint8_t> sector0) {
    if (sector0.size() < signature_offset + tag_size) return false;
    for (std::size_t i = 0; i < tag_size; ++i) {
        if (sector0[signature_offset + i] != signature[i]) return false;
    }
    return true;
}

// A floppy volume is told from a partition's by the boot mark that ends its
// sector 0.
[[nodiscard]] constexpr bool is_floppy(std::span<const std::uint8_t> sector0) {
    return sector0.size() >= boot_mark_offset + 2 && sector0[boot_mark_offset] == boot_mark[0] &&
           sector0[boot_mark_offset + 1] == boot_mark[1];
}
constexpr void put_boot_mark(std::span<std::uint8_t> sector0) {
    sector0[boot_mark_offset] = boot_mark[0];
    sector0[boot_mark_offset + 1] = boot_mark[1];
}

// Fields of the counter block, y8fs_counters; offsets relative to byte 24.
namespace counter {
inline constexpr Field<std::uint32_t, 0> MaxObjects{};        // slots in the table
inline constexpr Field<std::uint32_t, 4> CurObjects{};        // slots in use, live and deleted
inline constexpr Field<std::uint32_t, 8> MaxSectors{};        // size of the medium in sectors
inline constexpr Field<std::uint32_t, 12> FirstAvail{};       // append point
inline constexpr Field<std::uint8_t, 16> Sys16Sectr{};        // System16 area length
inline constexpr Field<std::uint8_t, 17> Sys32Sectr{};        // System32 area length
inline constexpr Field<std::uint32_t, 18> FirstDataSector{};  // first table sector (byte 42: unaligned)
inline constexpr std::size_t reserved_offset = 22;            // 2 bytes, carried unchanged
}  // namespace counter

// --- object table -----------------------------------------------------------

inline constexpr std::size_t slot_size = 128;  // a slot: the mhead record and 20 bytes (see replaced)
inline constexpr std::size_t slots_per_sector = sector_size / slot_size;
inline constexpr std::size_t mhead_size = 108;

// Where slot `index` of the table lies: its table sector, and its byte
// offset in that sector.
[[nodiscard]] constexpr std::uint64_t slot_sector(std::uint32_t first_data_sector, std::uint64_t index) {
    return std::uint64_t{first_data_sector} + index / slots_per_sector;
}
[[nodiscard]] constexpr std::size_t slot_offset_in_sector(std::uint64_t index) {
    return static_cast<std::size_t>(index % slots_per_sector) * slot_size;
}

// The table sectors that hold `slots` slots: one for every 4, the last one part-filled.
[[nodiscard]] constexpr std::uint64_t table_sectors(std::uint64_t slots) {
    return (slots + slots_per_sector - 1) / slots_per_sector;
}

// The sector after the first `slots` slots of the table, which begins at
// FirstDataSector: for MaxObjects the end of the table, where the data area
// begins; for CurObjects the end of the records in use.
[[nodiscard]] constexpr std::uint64_t table_end(std::uint32_t first_data_sector, std::uint64_t slots) {
    return std::uint64_t{first_data_sector} + table_sectors(slots);
}

// The geometry that a counter block gives.
//
// The sector after sector 0 and the System16 and System32 areas: no table
// sector may lie before it.
[[nodiscard]] constexpr std::uint64_t system_end(std::span<const std::uint8_t> counters) {
    return 1 + std::uint64_t{get(counters, counter::Sys16Sectr)} + get(counters, counter::Sys32Sectr);
}
// FirstDataSector as the creators make it: right after the system areas,
// and on a floppy after one spare sector more.
[[nodiscard]] constexpr std::uint64_t creators_first_data(std::span<const std::uint8_t> counters, bool floppy) {
    return system_end(counters) + (floppy ? 1 : 0);
}
// Where the data area begins: after the table of MaxObjects slots.
[[nodiscard]] constexpr std::uint64_t data_start(std::span<const std::uint8_t> counters) {
    return table_end(get(counters, counter::FirstDataSector), get(counters, counter::MaxObjects));
}
// Where the records in use end on the medium: after CurObjects slots.
[[nodiscard]] constexpr std::uint64_t records_end(std::span<const std::uint8_t> counters) {
    return table_end(get(counters, counter::FirstDataSector), get(counters, counter::CurObjects));
}
// The table sector of slot `index`.
[[nodiscard]] constexpr std::uint64_t slot_sector(std::span<const std::uint8_t> counters, std::uint64_t index) {
    return slot_sector(get(counters, counter::FirstDataSector), index);
}
// The byte offset on the medium of slot `index` of the table.
[[nodiscard]] constexpr std::uint64_t slot_byte_offset(std::uint32_t first_data_sector, std::uint64_t index) {
    return slot_sector(first_data_sector, index) * sector_size + slot_offset_in_sector(index);
}

// Fields of the mhead record; offsets relative to the start of the record.
namespace rec {
inline constexpr Field<std::int32_t, 0> created{};   // seconds since 1970-01-01 UTC
inline constexpr Field<std::uint32_t, 8> sectors{};  // length of the data in sectors
inline constexpr Field<std::uint32_t, 12> start{};   // first data sector; 0 in an object file
inline constexpr Field<std::uint8_t, 16> flags{};    // bit 0: deleted
inline constexpr std::size_t type_offset = 17;       // 4 characters, no terminator
inline constexpr std::size_t type_size = 4;
inline constexpr std::size_t name_offset = 21;  // at most 63 characters and a zero
inline constexpr std::size_t name_size = 64;
inline constexpr Field<std::uint32_t, 88> frames{};       // movie: frames; else bytes in last sector
inline constexpr Field<std::uint8_t, 92> audio_flags{};   // movie: 0x04 stereo, 0x08 16-bit
inline constexpr Field<std::uint16_t, 96> audio_rate{};   // movie: samples per second
inline constexpr Field<std::uint16_t, 98> audio_bytes{};  // movie: audio bytes per frame
inline constexpr Field<std::uint16_t, 100> width{};       // movie: picture width
inline constexpr Field<std::uint16_t, 102> height{};      // movie: picture height
inline constexpr Field<std::uint8_t, 104> fps{};          // movie: frames per second
}  // namespace rec

inline constexpr std::uint8_t flag_deleted = 0x01;
inline constexpr std::uint8_t audio_stereo = 0x04;
inline constexpr std::uint8_t audio_16bit = 0x08;
inline constexpr std::array<std::uint8_t, rec::type_size> movie_type = {'M', 'b', 'u', 'z'};

// A record (an mhead, or the slot that holds one) of a deleted entry; its
// run may be reused.
[[nodiscard]] constexpr bool is_deleted(std::span<const std::uint8_t> record) {
    return (get(record, rec::flags) & flag_deleted) != 0;
}
// Sets the deleted bit and leaves the other flags as they are.
constexpr void mark_deleted(std::span<std::uint8_t> record) {
    put(record, rec::flags, static_cast<std::uint8_t>(get(record, rec::flags) | flag_deleted));
}
// A record of type "Mbuz", whose data begins with its frame index.
[[nodiscard]] constexpr bool is_movie(std::span<const std::uint8_t> record) {
    for (std::size_t i = 0; i < rec::type_size; ++i) {
        if (record[rec::type_offset + i] != movie_type[i]) return false;
    }
    return true;
}
// The stored name: its bytes up to the terminator, or all 64 of a name
// that fills its field without one (a damaged entry).
[[nodiscard]] inline std::string_view stored_name(std::span<const std::uint8_t> record) {
    std::size_t length = 0;
    while (length < rec::name_size && record[rec::name_offset + length] != 0) ++length;
    return {reinterpret_cast<const char*>(record.data() + rec::name_offset), length};
}
// The name up to its terminator; nothing for a name without one.
[[nodiscard]] inline std::optional<std::string_view> terminated_name(std::span<const std::uint8_t> record) {
    const std::string_view name = stored_name(record);
    if (name.size() == rec::name_size) return std::nullopt;
    return name;
}

// --- the record of a replacement (bytes 108-127 of a slot) -------------------
//
// A replacement or rename that rewrites two table sectors writes its new
// entry first, with these bytes naming the entry it replaces, and deletes
// that entry second. Cut between the two writes, the volume shows two live
// entries of one name, and only this record tells which one the change was
// replacing. It counts only while it checks: its own check value covers the
// whole new record, so that any later write of that slot (a rename, a
// store into it, a delete) leaves it void, and it names the replaced entry
// by a check value of all its 108 bytes, so that it fits no other entry.
// Bytes that hold no valid record (zero, or whatever the medium held) name
// nothing: entries written without a record behave as before.
namespace replaced {
inline constexpr std::size_t offset = mhead_size;  // the record's place in its slot
inline constexpr std::size_t size = slot_size - mhead_size;
inline constexpr Field<std::uint16_t, 0> mark{};          // replaced_mark
inline constexpr Field<std::uint16_t, 2> spare{};         // zero
inline constexpr Field<std::uint32_t, 4> slot{};          // the replaced entry's slot
inline constexpr Field<std::uint32_t, 8> start{};         // its run's first sector
inline constexpr Field<std::uint32_t, 12> entry_check{};  // crc32 of its 108 record bytes
inline constexpr Field<std::uint32_t, 16> check{};        // crc32 of the slot's bytes before this field
}  // namespace replaced
inline constexpr std::uint16_t replaced_mark = 0x5259;  // "YR"

// The bytes 108-127 of a slot.
using slot_tail = std::array<std::uint8_t, replaced::size>;

// The CRC-32 of `bytes` (the reflected polynomial 0xEDB88320), from
// `crc` on: for a handful of slots, bit by bit.
[[nodiscard]] constexpr std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0) {
    crc = ~crc;
    for (const std::uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The check value of a record of a replacement: the new entry's 108 bytes
// and the record's bytes before the check field.
[[nodiscard]] constexpr std::uint32_t replaced_check(std::span<const std::uint8_t> record, const slot_tail& tail) {
    return crc32(std::span<const std::uint8_t>(tail).first(replaced::check.offset), crc32(record.first(mhead_size)));
}

// The record that new entry `record` leaves when it replaces `old`, the
// entry of slot `old_slot`.
[[nodiscard]] constexpr slot_tail replacement_tail(std::span<const std::uint8_t> record, std::uint32_t old_slot,
                                                   std::span<const std::uint8_t> old) {
    slot_tail tail{};
    put(tail, replaced::mark, replaced_mark);
    put(tail, replaced::slot, old_slot);
    put(tail, replaced::start, get(old, rec::start));
    put(tail, replaced::entry_check, crc32(old.first(mhead_size)));
    put(tail, replaced::check, replaced_check(record, tail));
    return tail;
}

// Whether the entry `record` with the bytes `tail` after it records that it
// replaces `other`, the entry of slot `other_slot`, exactly as it is.
[[nodiscard]] constexpr bool records_replacing(std::span<const std::uint8_t> record, const slot_tail& tail,
                                               std::uint32_t other_slot, std::span<const std::uint8_t> other) {
    return get(tail, replaced::mark) == replaced_mark && get(tail, replaced::spare) == 0 &&
           get(tail, replaced::check) == replaced_check(record, tail) && get(tail, replaced::slot) == other_slot &&
           get(tail, replaced::start) == get(other, rec::start) &&
           get(tail, replaced::entry_check) == crc32(other.first(mhead_size));
}

// A movie's data begins with its frame index: one u32 per frame, the frame's
// sector counted from the movie's start, 128 entries to a sector.
inline constexpr std::size_t frame_entries_per_sector = sector_size / 4;

// --- the floppy medium ----------------------------------------------------------

// A 1.44 MB disk: 80 cylinders of 2 heads of 18 sectors; sector n is
// (cylinder x 2 + head) x 18 + sector - 1, sectors counted from 1 on a track.
inline constexpr int floppy_cylinders = 80;
inline constexpr int floppy_heads = 2;
inline constexpr int floppy_sectors_per_track = 18;
inline constexpr std::uint32_t floppy_sectors = floppy_cylinders * floppy_heads * floppy_sectors_per_track;
inline constexpr std::uint64_t floppy_bytes = std::uint64_t{floppy_sectors} * sector_size;

// --- transfers ------------------------------------------------------------------

// Long copies move the data in transfers of this size: large enough for the
// medium's speed, small enough for one buffer.
inline constexpr std::size_t transfer_size = std::size_t{1} << 20;
static_assert(transfer_size % sector_size == 0);

// --- object file --------------------------------------------------------------

inline constexpr std::size_t objfile_signature_offset = 0;
inline constexpr std::size_t objfile_version_offset = 8;
inline constexpr std::size_t objfile_header_offset = 16;
inline constexpr std::size_t objfile_header_size = 128;  // the mhead record and 20 reserved bytes
inline constexpr std::size_t objfile_data_offset = 144;

// The bytes of an object file before its data: signature, version, the
// `header` record (mhead_size bytes) and 20 zero bytes.
constexpr void put_objfile_head(std::span<std::uint8_t> head, std::span<const std::uint8_t> header) {
    for (std::size_t i = 0; i < objfile_data_offset; ++i) head[i] = 0;
    for (std::size_t i = 0; i < tag_size; ++i) {
        head[objfile_signature_offset + i] = signature[i];
        head[objfile_version_offset + i] = version[i];
    }
    for (std::size_t i = 0; i < mhead_size; ++i) head[objfile_header_offset + i] = header[i];
}

// --- the layout, pinned ---------------------------------------------------------

static_assert(signature_offset + tag_size == version_offset);
static_assert(version_offset + tag_size == counters_offset);
static_assert(counters_offset + counters_size == 48);
static_assert(counters_offset + counter::FirstDataSector.offset == 42);
static_assert(counter::reserved_offset + 2 == counters_size);
static_assert(slots_per_sector == 4 && mhead_size + 20 == slot_size);
static_assert(rec::type_offset == 17 && rec::name_offset + rec::name_size == 85);
static_assert(rec::fps.offset + 1 + 3 == mhead_size);
static_assert(objfile_header_offset + objfile_header_size == objfile_data_offset);
static_assert(replaced::offset + replaced::check.offset + 4 == slot_size);
static_assert(crc32(std::array<std::uint8_t, 9>{'1', '2', '3', '4', '5', '6', '7', '8', '9'}) == 0xCBF43926u);
static_assert(floppy_sectors == 2880 && floppy_bytes == 1474560);

}  // namespace y8fs

// The counter block (superblock bytes 24-47) and the mhead record, as raw bytes.
using y8fs_counters = std::array<std::uint8_t, y8fs::counters_size>;
using mhead = std::array<std::uint8_t, y8fs::mhead_size>;
