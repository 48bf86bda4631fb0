// flopput <file> <name>: copies a DOS file onto the Y8_FS floppy in drive A:.
#include "dos_services.h"
#include "floppy.h"
#include "store.h"
#include "y8_tool.h"

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(argc, argv, "flopput", "Usage: flopput <file> <name>",
                                  "Copies a file onto the Y8_FS floppy in drive A: (Y8_DRIVE_A, default /dev/fd0)\n"
                                  "as a new object of type SYS. named <name>, appended at the first free sector.\n")) {
        return 0;
    }
    InitFloppyUnit();
    const auto args = TakeArguments(argc, argv);
    if (args.size() != 2) RefuseAfterKey("Specify the file to copy and the new name on the commandline...");
    ClaimDrive(DriveUse::Write);
    ObtainDiskBuffer(store_buffer_size);
    ProgramEnd(StoreFile(args[0], args[1]));
}
