#include "output.h"

#include "dos_services.h"
#include "floppy.h"

namespace bootflop {

void WriteHalfTrack(std::span<const std::uint8_t> buffer, WritePosition& position) {
    const auto sectors = half_track(buffer, position.offset);
    for (;;) {
        // One series: back to back, no reset and no pause between attempts.
        for (int attempt = 0; attempt < attempts_per_series; ++attempt) {
            if (BiosDiskWrite(static_cast<std::uint8_t>(half_track_sectors), position.cylinder, position.head,
                              position.sector, sectors)) {
                advance_half_track(position);
                return;
            }
        }
        WritePrompt();  // ends the program on ESC; any other key tries the same nine sectors again
    }
}

void ReadSystemFile(std::string_view name, std::span<std::uint8_t> into) {
    DosFile file;
    if (const DosError e = DosOpen(name, DosAccess::Read, file); e != dos_ok) DosErrorExit(e);
    if (const DosError e = DosRead(file, into); e != dos_ok) DosErrorExit(e);
    if (const DosError e = DosClose(file); e != dos_ok) DosErrorExit(e);
}

bool SaveBootDisk(const std::string& name, std::span<const std::uint8_t> image) {
    // Written beside its name and renamed over it once on the disk: a stop
    // or a full disk leaves the old file (or none), never part of the new.
    DosFile file;
    if (const DosError e = DosCreateBeside(name, file); e != dos_ok) {
        ErrorLine("Cannot create " + name + ": " + DosErrorText(e));
        return false;
    }
    DosError e = DosWrite(file, image);
    if (e == dos_ok) e = DosCommit(file);
    if (e != dos_ok) {
        ErrorLine("Cannot write " + name + ": " + DosErrorText(e));
        return false;
    }
    return true;
}

}  // namespace bootflop
