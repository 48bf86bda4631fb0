// floplist: lists the Y8_FS floppy in drive A:. Arguments are ignored.
#include "floppy.h"
#include "listing.h"

int main() {
    InitFloppyUnit();
    ObtainDiskBuffer();
    return ListFloppy();
}
