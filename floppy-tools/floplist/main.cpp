// floplist: lists the Y8_FS floppy in drive A:. Arguments are ignored.
#include "dos_services.h"
#include "floppy.h"
#include "listing.h"
#include "y8_tool.h"

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(argc, argv, "floplist", "Usage: floplist",
                                  "Lists the Y8_FS floppy in drive A: (the image or device named by Y8_DRIVE_A,\n"
                                  "default /dev/fd0): where its table begins, how many entries are in use,\n"
                                  "and every live object with its type, name, size and first sector.\n")) {
        return 0;
    }
    InitFloppyUnit();
    ClaimDrive(DriveUse::Read);
    ObtainDiskBuffer();
    // Through ProgramEnd: a listing that could not be written is a failure.
    ProgramEnd(ListFloppy());
}
