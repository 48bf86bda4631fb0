// The floppy table lookup.
#include "table.h"

#include <algorithm>
#include <string>
#include <vector>

#include "dos_services.h"
#include "floppy.h"
#include "y8fs.h"
#include "y8fs_format.h"

bool HasSignature() {
    return std::equal(y8fs::signature.begin(), y8fs::signature.begin() + y8fs::signature_chars,
                      DiskBuffer.begin() + y8fs::signature_offset);
}

std::span<std::uint8_t> SuperblockCounters() { return DiskBuffer.subspan(y8fs::counters_offset, y8fs::counters_size); }

bool TableAfterSystemAreas() {
    const auto counters = SuperblockCounters();
    return y8fs::get(counters, y8fs::counter::FirstDataSector) >= y8fs::system_end(counters);
}

std::span<std::uint8_t> EntryAt(std::size_t offset) { return DiskBuffer.subspan(offset, y8fs::slot_size); }

bool IsLive(std::span<const std::uint8_t> entry) { return !y8fs::is_deleted(entry); }

std::string_view EntryName(std::span<const std::uint8_t> entry) {
    // The name field holds at most 63 characters and their terminator: read
    // up to the zero byte, and never past the 63rd character.
    const auto field = entry.subspan(y8fs::rec::name_offset, y8fs::rec::name_size - 1);
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    // The view points into DiskBuffer and is good only until the next sector is read. Without a
    // zero byte in the field, end is field.end() and the name has 63 characters.
    return {reinterpret_cast<const char*>(field.data()), static_cast<std::size_t>(end - field.begin())};
}

TableWalk StartTableWalk(std::uint32_t cur_objects, std::int64_t first_data_sector) {
    // A slot past 3 makes the first step read a table sector.
    return {cur_objects, first_data_sector, y8fs::slots_per_sector, 0, -1, 0, 0};
}

bool NextLiveEntry(TableWalk& walk) {
    while (walk.remaining > 0) {
        // The read waits until an entry is needed, so 5 entries from sector 20 read sector 20 for
        // entries 0 to 3 and sector 21 for entry 4, and a count of 0 reads nothing.
        if (walk.next_slot >= y8fs::slots_per_sector) {
            ReadSector(walk.next_sector);
            walk.sector = walk.next_sector++;
            walk.next_slot = 0;
        }
        walk.slot = walk.next_slot++;
        walk.index = walk.next_index++;
        // Counted down before the live test, because deleted entries are part of CurObjects too.
        --walk.remaining;
        if (IsLive(WalkEntry(walk))) return true;
    }
    return false;
}

std::span<std::uint8_t> WalkEntry(const TableWalk& walk) { return EntryAt(walk.slot * y8fs::slot_size); }

bool FindName(std::string_view name) {
    ReadSector(0);
    if (!HasSignature()) return false;
    const auto counters = SuperblockCounters();
    (void)Fit16(y8fs::get(counters, y8fs::counter::MaxObjects));
    const std::uint16_t cur_objects = Fit16(y8fs::get(counters, y8fs::counter::CurObjects));
    // Taken as signed: 0xFFFFFFFF becomes -1 and reaches ReadSector as a negative number if there
    // is an entry to read.
    const auto first_data_sector = static_cast<std::int32_t>(y8fs::get(counters, y8fs::counter::FirstDataSector));
    TableWalk walk = StartTableWalk(cur_objects, first_data_sector);
    while (NextLiveEntry(walk)) {
        if (EntryName(WalkEntry(walk)) == name) return true;
    }
    return false;
}

void RefuseUnsafeFloppy() {
    ReadSector(0);
    if (!y8fs::is_floppy(DiskBuffer)) RefuseAfterKey(no_boot_mark);
    y8fs_counters counters{};
    std::copy_n(SuperblockCounters().begin(), counters.size(), counters.begin());
    // The medium as the drive reports it, whatever the image's length.
    DriveParameters drive{};
    const std::uint64_t medium = BiosDriveParameters(drive) ? std::uint64_t{drive.highest_cylinder + 1u} *
                                                                  (drive.highest_head + 1u) * drive.sectors_per_track
                                                            : y8fs_size_unknown;
    const std::uint32_t max_objects = y8fs::get(counters, y8fs::counter::MaxObjects);
    const std::uint32_t cur_objects = y8fs::get(counters, y8fs::counter::CurObjects);
    const std::uint32_t max_sectors = y8fs::get(counters, y8fs::counter::MaxSectors);
    const std::uint32_t first_data_sector = y8fs::get(counters, y8fs::counter::FirstDataSector);
    // The entries are read only where the counters put them inside the
    // table and the medium; otherwise the counters alone are unsafe.
    std::vector<mhead> table;
    if (cur_objects <= max_objects && y8fs::table_end(first_data_sector, max_objects) <= max_sectors &&
        max_sectors <= medium) {
        table.resize(cur_objects);
        for (std::uint32_t i = 0; i < cur_objects; ++i) {
            if (i % y8fs::slots_per_sector == 0) {
                ReadSector(static_cast<std::int64_t>(y8fs::slot_sector(first_data_sector, i)));
            }
            const auto entry = EntryAt(y8fs::slot_offset_in_sector(i));
            std::copy_n(entry.begin(), table[i].size(), table[i].begin());
        }
    }
    std::vector<y8fs_problem> problems;
    y8fs_check_table(counters, table, true, medium, problems);
    if (const y8fs_problem* unsafe = y8fs_first_unsafe(problems)) {
        RefuseAfterKey("Damaged disk: " + y8fs_problem_line(*unsafe) + ".");
    }
}
