// bootflop [path]: turns the floppy in drive A: into a Y8_OS boot floppy from
// BOOT.y8s, SYSTEM16.y8s and SYSTEM32.y8s in the work path (the current
// directory without a path), and saves the image as BOOTDISK.IMG there.
// With a path it writes without asking.
#include "build.h"
#include "dos_services.h"
#include "floppy.h"
#include "y8_tool.h"

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(
            argc, argv, "bootflop", "Usage: bootflop [path]",
            "Makes the floppy in drive A: (Y8_DRIVE_A, default /dev/fd0) an empty, bootable\n"
            "Y8_FS floppy from BOOT.y8s, SYSTEM16.y8s and SYSTEM32.y8s in <path> (or, after\n"
            "a confirmation, in the current directory), and saves the image as BOOTDISK.IMG.\n")) {
        return 0;
    }
    InitFloppyUnit();
    ClaimDrive(DriveUse::Write);
    bootflop::Bootflop(TakeArguments(argc, argv));
}
