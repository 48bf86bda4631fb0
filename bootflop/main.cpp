// bootflop [path]: turns the floppy in drive A: into a Y8_OS boot floppy from
// BOOT.y8s, SYSTEM16.y8s and SYSTEM32.y8s in the work path (the current
// directory without a path), and saves the image as BOOTDISK.IMG there.
// With a path it writes without asking.
#include "build.h"
#include "floppy.h"

int main(int argc, char** argv) {
    InitFloppyUnit();
    bootflop::Bootflop(TakeArguments(argc, argv));
}
