// flopdrop <name>: deletes an object from the Y8_FS floppy in drive A:.
#include "drop.h"
#include "floppy.h"

int main(int argc, char** argv) {
    InitFloppyUnit();
    const auto args = TakeArguments(argc, argv);
    if (args.size() != 1) RefuseAfterKey("Specify the file to delete on the commandline...");
    ObtainDiskBuffer();
    return DropFile(args[0]);
}
