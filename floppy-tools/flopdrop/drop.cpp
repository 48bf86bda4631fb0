#include "drop.h"

#include <string>

#include "dos_services.h"
#include "floppy.h"
#include "table.h"
#include "y8fs_format.h"

int DropFile(std::string_view name) {
    TextColour(colour::White);
    PrintLine("flopdrop V1.0");
    TextColour(colour::LightGrey);
    PrintLine("Deleting " + Shown(name) + "...");
    ReadSector(0);
    if (!HasSignature()) RefuseAfterKey("This disk is not formated to Y8_FS.");
    if (!FindName(name)) {
        PrintLine("File Not Found.");
        ProgramEnd(1);
    }
    ReadSector(0);
    const auto counters = SuperblockCounters();
    const std::uint32_t max_objects = y8fs::get(counters, y8fs::counter::MaxObjects);
    const std::uint32_t cur_objects = y8fs::get(counters, y8fs::counter::CurObjects);
    const auto first_data_sector = static_cast<std::int32_t>(y8fs::get(counters, y8fs::counter::FirstDataSector));
    // The one write goes to the table, never over sector 0, a system image
    // or, past MaxObjects, the sectors after the table.
    if (!TableAfterSystemAreas()) RefuseAfterKey(table_in_system_areas);
    // Only the deleted bit changes: the counters, the entry's other bytes and
    // its data stay, and a later store may reuse the slot.
    TableWalk walk = StartTableWalk(cur_objects, first_data_sector);
    while (NextLiveEntry(walk)) {
        const auto entry = WalkEntry(walk);
        if (EntryName(entry) != name) continue;
        if (walk.index >= max_objects) RefuseAfterKey("Damaged disk: the entry lies beyond the table (MaxObjects).");
        // The whole floppy judged before its one write; the entry's sector
        // is then read again.
        RefuseUnsafeFloppy();
        ReadSector(walk.sector);
        y8fs::mark_deleted(entry);
        WriteSector(walk.sector);
        FlushDisk();
        PrintLine("Deleted...");
        break;
    }
    ReleaseDiskBuffer();
    return 0;
}
