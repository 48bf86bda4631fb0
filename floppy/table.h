// The Y8_FS floppy as the floppy tools read it: in place in DiskBuffer, with
// the offsets of y8fs_format.h. The table walk visits the entries in use and
// is the one loop over the table that FindName, floplist and flopdrop share.
//
// Contract:
// - HasSignature and SuperblockCounters read DiskBuffer as a sector 0.
// - A walk steps over exactly CurObjects entries from slot 0, deleted ones
//   included, reads ceil(CurObjects / 4) table sectors from FirstDataSector
//   (none for 0) and no sector beyond the one holding the last entry; it
//   stops only at live entries. Leaving the loop stops it early.
// - A name is read from entry offset 21 up to its zero byte, at most 63
//   characters; names compare byte for byte, case and length included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// True when bytes 8 to 14 of DiskBuffer are "+Y8_FS+" (byte 15 and the
// version are not looked at).
[[nodiscard]] bool HasSignature();
// The counter block of the sector 0 in DiskBuffer, for y8fs::get and y8fs::put.
[[nodiscard]] std::span<std::uint8_t> SuperblockCounters();

// Whether the table of the sector 0 in DiskBuffer begins after sector 0 and
// the two system areas. A writing tool refuses a floppy whose table does not
// (it would write an entry over the superblock or a system image), with
// this line and a key.
[[nodiscard]] bool TableAfterSystemAreas();
inline constexpr std::string_view table_in_system_areas = "Damaged disk: the table begins inside the system areas.";

// What a writing tool asks before its first write: whether the floppy in
// drive A: is one that the floppy's own rules let it write. Refuses, with a
// line and a key (status 1), a volume without the boot mark (a partition's
// volume, whose rules are not the floppy's), and a floppy on which the
// volume checker finds a problem that makes writing unsafe (FirstAvail
// inside a live run, runs outside the medium or overlapping, counts past
// the table), naming the first. Reads sector 0 and the table's entries in
// use through DiskBuffer, which it leaves holding any of them.
void RefuseUnsafeFloppy();
inline constexpr std::string_view no_boot_mark = "This disk is not a Y8_FS floppy: sector 0 has no boot mark.";

// The 128-byte entry at `offset` (0, 128, 256 or 384) of DiskBuffer.
[[nodiscard]] std::span<std::uint8_t> EntryAt(std::size_t offset);
[[nodiscard]] bool IsLive(std::span<const std::uint8_t> entry);
[[nodiscard]] std::string_view EntryName(std::span<const std::uint8_t> entry);

struct TableWalk {
    std::uint32_t remaining;   // entries still to step over
    std::int64_t next_sector;  // the table sector read when the slot runs past 3
    std::uint32_t next_slot;   // slot of the next entry within its sector
    std::uint32_t next_index;  // number of the next entry, from 0
    // The entry the walk stands on, once NextLiveEntry returned true:
    std::int64_t sector;  // its table sector, the one in DiskBuffer
    std::uint32_t slot;   // its slot in that sector (0-3)
    std::uint32_t index;  // its number in the table
};

[[nodiscard]] TableWalk StartTableWalk(std::uint32_t cur_objects, std::int64_t first_data_sector);
// Steps to the next live entry, reading table sectors through ReadSector;
// false when no entry is left.
[[nodiscard]] bool NextLiveEntry(TableWalk& walk);
// The entry the walk stands on, in DiskBuffer.
[[nodiscard]] std::span<std::uint8_t> WalkEntry(const TableWalk& walk);

// True when a live entry of the floppy in drive A: has exactly `name`; false
// also when sector 0 lacks the signature. Reads sector 0 and the table and
// leaves the last sector read in DiskBuffer. MaxObjects or CurObjects above
// 65535 is a range error.
[[nodiscard]] bool FindName(std::string_view name);
