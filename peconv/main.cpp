// peconv: converts a 32-bit PE executable into a Y8_OS application file.
#include "dos_services.h"
#include "floppy.h"
#include "program.h"
#include "y8_tool.h"

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(argc, argv, "peconv", "Usage: peconv <exefile> <output>",
                                  "Converts a 32-bit PE executable into a Y8_OS application file: reports its\n"
                                  "headers and objects, then writes every object's data at its virtual address\n"
                                  "less 0x100, behind a six-byte entry stub.\n")) {
        return 0;
    }
    InitFloppyUnit();
    // Through ProgramEnd: a report that could not be written is a failure.
    ProgramEnd(RunPeconv(argc, argv));
}
