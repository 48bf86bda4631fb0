#include "store.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "dos_services.h"
#include "floppy.h"
#include "table.h"
#include "y8_time.h"
#include "y8fs_format.h"
#include "y8fs_layout.h"

namespace {

constexpr std::size_t name_max = y8fs::rec::name_size - 1;

struct Superblock {
    std::int32_t max_objects, cur_objects, max_sectors, first_avail, first_data_sector;
    std::uint8_t sys16, sys32;
};

Superblock TakeSuperblock() {
    const auto c = SuperblockCounters();
    return {static_cast<std::int32_t>(y8fs::get(c, y8fs::counter::MaxObjects)),
            static_cast<std::int32_t>(y8fs::get(c, y8fs::counter::CurObjects)),
            static_cast<std::int32_t>(y8fs::get(c, y8fs::counter::MaxSectors)),
            static_cast<std::int32_t>(y8fs::get(c, y8fs::counter::FirstAvail)),
            static_cast<std::int32_t>(y8fs::get(c, y8fs::counter::FirstDataSector)),
            y8fs::get(c, y8fs::counter::Sys16Sectr),
            y8fs::get(c, y8fs::counter::Sys32Sectr)};
}

// A counter as the medium holds it, unsigned.
std::uint64_t Unsigned(std::int32_t value) { return static_cast<std::uint32_t>(value); }

void PrintSuperblock(const Superblock& s) {
    PrintLine("MaxObjects: " + std::to_string(s.max_objects));
    PrintLine("CurObjects: " + std::to_string(s.cur_objects));
    PrintLine("MaxSectors: " + std::to_string(s.max_sectors));
    PrintLine("FirstAvail: " + std::to_string(s.first_avail));
    PrintLine("First-Data: " + std::to_string(s.first_data_sector));
    PrintLine("Sys16Sectr: " + std::to_string(s.sys16));
    PrintLine("Sys32Sectr: " + std::to_string(s.sys32));
}

struct Slot {
    bool found;
    std::int64_t sector;  // the table sector that holds it
    std::size_t offset;   // its byte offset in that sector
    bool append;          // a new slot: at or beyond CurObjects
};

// The first deleted slot in table order, else slot CurObjects; only slots
// below MaxObjects are looked at, so no sector past the table is read.
Slot ChooseSlot(const Superblock& s) {
    std::int64_t index = 0;
    for (std::int64_t sector = s.first_data_sector; index < s.max_objects; ++sector) {
        ReadSector(sector);
        for (std::size_t slot = 0; slot < y8fs::slots_per_sector && index < s.max_objects; ++slot, ++index) {
            if (!IsLive(EntryAt(slot * y8fs::slot_size)) || index >= s.cur_objects) {
                return {true, sector, slot * y8fs::slot_size, index >= s.cur_objects};
            }
        }
    }
    return {false, 0, 0, false};
}

void CheckDos(DosError e) {
    if (e != dos_ok) DosErrorExit(e);
}

// A run in one transfer, a dot for each sector. When the transfer fails,
// sector by sector, each with its retries and prompt and its dot as soon as
// it is written.
void WriteRun(std::int64_t first, std::size_t sectors) {
    if (TryWriteRun(first, sectors)) {
        Print(std::string(sectors, '.'));
        return;
    }
    for (std::size_t i = 0; i < sectors; ++i) {
        WriteSectorFrom(first + static_cast<std::int64_t>(i), i * y8fs::sector_size);
        Print(".");
    }
}

// The file's bytes, untranslated, into whole sectors from `first_sector` on,
// in runs as long as DiskBuffer holds; one dot for each sector written. The
// last sector written is zero-filled after the file's end, and the last
// sector of the run stays unwritten when the length is a multiple of 512.
void CopyData(std::string_view source, std::int64_t first_sector, std::uint64_t length) {
    const std::size_t run_bytes = DiskBuffer.size() / y8fs::sector_size * y8fs::sector_size;
    std::int64_t target = first_sector;
    Print("Copying ");
    DosFile file;
    CheckDos(DosOpen(source, DosAccess::Read, file));
    std::uint64_t left = length;
    for (;;) {
        const auto bytes = static_cast<std::size_t>(std::min<std::uint64_t>(left, run_bytes));
        const std::size_t sectors = (bytes + y8fs::sector_size - 1) / y8fs::sector_size;
        const auto run = DiskBuffer.first(sectors * y8fs::sector_size);
        CheckDos(DosRead(file, run.first(bytes)));
        std::fill(run.begin() + static_cast<std::ptrdiff_t>(bytes), run.end(), std::uint8_t{0});
        left -= bytes;
        // The whole file read: closed before its last sectors are written.
        if (left == 0) CheckDos(DosClose(file));
        if (sectors > 0) WriteRun(target, sectors);
        target += static_cast<std::int64_t>(sectors);
        if (left == 0) break;
    }
    PrintLine();
}

// The record of what was stored: its run, its name and type, the bytes of
// the file in the run's last sector (0 when that is the sector left
// unwritten) and the time of the store. Every other byte of the slot keeps
// what the floppy held.
void FillEntry(std::span<std::uint8_t> entry, std::int64_t sectors, std::int64_t start, std::string_view name,
               std::int64_t length, std::int32_t created) {
    y8fs_fill_floppy_entry(entry, static_cast<std::uint32_t>(sectors), static_cast<std::uint32_t>(start), name,
                           static_cast<std::uint64_t>(length), created);
}

void WriteEntry(const Slot& slot, std::int64_t sectors, std::int64_t start, std::string_view name, std::int64_t length,
                std::int32_t created) {
    ReadSector(slot.sector);
    FillEntry(EntryAt(slot.offset), sectors, start, name, length, created);
    WriteSector(slot.sector);
}

// Sector 0 as it is now with the new FirstAvail, and one more in CurObjects
// for a new slot; every other byte is written back as read.
void WriteCounters(bool count_slot, std::uint32_t first_avail) {
    ReadSector(0);
    const auto counters = SuperblockCounters();
    if (count_slot) {
        y8fs::put(counters, y8fs::counter::CurObjects, y8fs::get(counters, y8fs::counter::CurObjects) + 1);
    }
    y8fs::put(counters, y8fs::counter::FirstAvail, first_avail);
    WriteSector(0);
}

}  // namespace

int StoreFile(std::string_view source, std::string_view new_name) {
    TextColour(colour::White);
    PrintLine("flopput V1.0");
    TextColour(colour::LightGrey);
    PrintLine("From: " + std::string(source) + " to " + std::string(new_name));
    if (!FileExists(source)) RefuseAfterKey("File not found.");
    ReadSector(0);
    if (!HasSignature()) RefuseAfterKey("This disk is not formated to Y8_FS.");
    if (FindName(new_name)) RefuseAfterKey("This filename already exists... Delete it first, or try another name");

    ReadSector(0);
    const Superblock s = TakeSuperblock();
    PrintSuperblock(s);
    // A damaged superblock must not make the store write over sector 0, a
    // system image or the table: the table lies after the system areas, and
    // the data run from FirstAvail after the table.
    const std::uint64_t table_end = y8fs::table_end(static_cast<std::uint32_t>(s.first_data_sector),
                                                    static_cast<std::uint32_t>(s.max_objects));
    if (!TableAfterSystemAreas()) RefuseAfterKey(table_in_system_areas);
    if (Unsigned(s.first_avail) < table_end) {
        RefuseAfterKey("Damaged disk: FirstAvail lies before the end of the table.");
    }

    const Slot slot = ChooseSlot(s);
    // 64 bits: a file of 2^32 bytes or more must not pass for a short one.
    const std::uint64_t length = GetFileLength(source);
    // One sector more than whole sectors: an empty file takes 1, 512 bytes take 2.
    const std::uint64_t sectors = y8fs_floppy_sectors(length);
    // Unsigned, as the medium holds it: taken as signed, a FirstAvail of
    // 2^32 - 1 is -1, and the new append point would be 0.
    const std::uint64_t new_first_avail = Unsigned(s.first_avail) + sectors;

    // The limits of the volume, before anything is written.
    if (!slot.found) RefuseAfterKey("No free entry: the table holds MaxObjects entries.");
    if (new_name.size() > name_max) RefuseAfterKey("The new name is longer than 63 characters.");
    if (new_first_avail > Unsigned(s.max_sectors)) {
        RefuseAfterKey("Not enough space: the file would end beyond MaxSectors.");
    }
    // A reproducible build names the time it records.
    const std::optional<std::int32_t> created = y8_creation_time(std::getenv("SOURCE_DATE_EPOCH"));
    if (!created) RefuseAfterKey("SOURCE_DATE_EPOCH is not a time in seconds.");
    // The data go to FirstAvail: only on a floppy whose table says that no
    // live object lies there, and whose runs and counters stay inside it.
    RefuseUnsafeFloppy();

    PrintLine("Locking entry " + std::to_string(slot.sector) + ":" + std::to_string(slot.offset));
    // The data first; the last write is the one that makes the new object
    // part of the floppy, so a stop or a power cut at any point leaves the
    // floppy listing as before, with no entry over data that was never
    // written and no live entry in the space that FirstAvail offers to the
    // next store.
    // - A new slot lies beyond CurObjects: its entry goes first, unseen, and
    //   sector 0 then counts it and moves FirstAvail past its data at once.
    // - A reused slot is in use already and its entry is live once written:
    //   FirstAvail moves past the data first, the entry comes last. A stop
    //   between the two loses the run to no object, which the floppy never
    //   gives back anyway.
    // Writes between two flushes may reach the floppy in any order, or only
    // in part, so a flush closes each of the three groups.
    const auto run_sectors = static_cast<std::int64_t>(sectors);  // at most MaxSectors: 32 bits
    CopyData(source, s.first_avail, length);
    FlushDisk();
    if (slot.append) {
        WriteEntry(slot, run_sectors, s.first_avail, new_name, length, *created);
        FlushDisk();
        WriteCounters(true, static_cast<std::uint32_t>(new_first_avail));
    } else {
        WriteCounters(false, static_cast<std::uint32_t>(new_first_avail));
        FlushDisk();
        WriteEntry(slot, run_sectors, s.first_avail, new_name, length, *created);
    }
    FlushDisk();

    ReleaseDiskBuffer();
    PrintLine("Done...");
    return 0;
}
