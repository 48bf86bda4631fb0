// objwrap: wraps any file as a Y8_FS object file, ready for volstore.
#include "wrap.h"
#include "y8_tool.h"

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(argc, argv, "objwrap",
                                  "Usage: objwrap -f <file name> -t <type (4 chars)> -o <output file> [-n <new name>]",
                                  "Wraps a file as a Y8_FS object file: signature, version, a header with its\n"
                                  "name, type, time and size, then its content in whole 512-byte sectors.\n"
                                  "\"-\" as the output file writes to standard output.\n")) {
        return 0;
    }
    // Kept until the process ends: the option copies are never freed.
    static objwrap::Command command;
    if (!objwrap::parse_command_line(argc, argv, command)) return 1;
    return objwrap::wrap(command);
}
