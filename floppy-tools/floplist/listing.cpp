/*
 * Prints the contents of the Y8_FS floppy in the drive. ListFloppy reads sector 0, refuses a disk
 * without the signature, takes the counters from it and then walks the table, handing each live
 * entry to ListEntry. It releases the disk buffer but does not obtain it, so the caller must have
 * done that first.
 */
#include "listing.h"

#include <string>

#include "floppy.h"
#include "table.h"
#include "y8fs_format.h"

namespace {

// One live entry: number, type and name on one line, size and start below.
void ListEntry(std::uint32_t index, std::span<const std::uint8_t> entry) {
    TextColour(colour::White);
    // Numbers are the slot index plus one, padded to three digits: slot 0 shows as 001.
    Print(ZeroPad(static_cast<std::int32_t>(index + 1), 3) + " ");
    TextColour(colour::LightGreen);
    Print(Shown({reinterpret_cast<const char*>(entry.data() + y8fs::rec::type_offset), y8fs::rec::type_size}));
    TextColour(colour::Yellow);
    PrintLine(" [" + Shown(EntryName(entry)) + "]");
    TextColour(colour::LightGrey);
    const auto sectors = static_cast<std::int32_t>(y8fs::get(entry, y8fs::rec::sectors));
    const auto start = static_cast<std::int32_t>(y8fs::get(entry, y8fs::rec::start));
    // Half the sector count, worked out in 32 bits as sectors * 512 / 1024.
    const auto kilobytes = static_cast<std::int32_t>(static_cast<std::uint32_t>(sectors) * 512u) / 1024;
    // The division drops the remainder: 3 sectors are 1536 bytes and print as 1Kb, a single sector
    // as 0Kb.
    PrintLine("    Size: " + std::to_string(sectors) + " Sector(s) = " + std::to_string(kilobytes) +
              "Kb  Ofs: " + std::to_string(start));
}

}  // namespace

int ListFloppy() {
    TextColour(colour::White);
    PrintLine("floplist V1.0");
    TextColour(colour::LightGrey);
    ReadSector(0);
    if (!HasSignature()) RefuseAfterKey("This disk is not formated to Y8_FS.");
    const auto counters = SuperblockCounters();
    const std::uint16_t max_objects = Fit16(y8fs::get(counters, y8fs::counter::MaxObjects));
    const std::uint16_t cur_objects = Fit16(y8fs::get(counters, y8fs::counter::CurObjects));
    const auto first_data_sector = static_cast<std::int32_t>(y8fs::get(counters, y8fs::counter::FirstDataSector));

    PrintLine("FirstDataSector: " + std::to_string(first_data_sector));
    if (cur_objects == 0) {
        PrintLine("This disk is formated to Y8_Fs, but has no files on it.");
    } else {
        PrintLine("Files: " + std::to_string(cur_objects) + "/" + std::to_string(max_objects));
    }
    // The walk is bounded by cur_objects and starts at the table's first sector; max_objects
    // serves only the line above.
    TableWalk walk = StartTableWalk(cur_objects, first_data_sector);
    while (NextLiveEntry(walk)) ListEntry(walk.index, WalkEntry(walk));
    ReleaseDiskBuffer();
    return 0;
}
