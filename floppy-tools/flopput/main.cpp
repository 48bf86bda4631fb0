// flopput <file> <name>: copies a DOS file onto the Y8_FS floppy in drive A:.
#include "floppy.h"
#include "store.h"

int main(int argc, char** argv) {
    InitFloppyUnit();
    const auto args = TakeArguments(argc, argv);
    if (args.size() != 2) RefuseAfterKey("Specify the file to copy and the new name on the commandline...");
    ObtainDiskBuffer();
    return StoreFile(args[0], args[1]);
}
