// peconv: converts a 32-bit PE executable into a Y8_OS application file.
#include "floppy.h"
#include "program.h"

int main(int argc, char** argv) {
    InitFloppyUnit();
    return RunPeconv(argc, argv);
}
