// flopdrop <name>: deletes an object from the Y8_FS floppy in drive A:.
#include "dos_services.h"
#include "drop.h"
#include "floppy.h"
#include "y8_tool.h"

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(argc, argv, "flopdrop", "Usage: flopdrop <name>",
                                  "Marks the object named <name> on the Y8_FS floppy in drive A: (Y8_DRIVE_A,\n"
                                  "default /dev/fd0) as deleted.\n")) {
        return 0;
    }
    InitFloppyUnit();
    const auto args = TakeArguments(argc, argv);
    if (args.size() != 1) RefuseAfterKey("Specify the file to delete on the commandline...");
    ClaimDrive(DriveUse::Write);
    ObtainDiskBuffer();
    ProgramEnd(DropFile(args[0]));
}
