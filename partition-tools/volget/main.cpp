// volget: gets objects back out of a Y8_FS volume on a disk partition or in
// an image file, as their content or as object files.
#include "get.h"
#include "y8_tool.h"

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(
            argc, argv, "volget", volget::usage_text,
            "Writes a named object of the Y8_FS volume on a disk partition or in an image\n"
            "file, its content cut to its length, to a file (by default one named like the\n"
            "object in the current directory) or with -o - to standard output; --object\n"
            "writes an object file that volstore takes, --all every object into a directory.\n")) {
        return 0;
    }
    // Kept until the process ends: the option copies are never freed.
    static volget::Command command;
    if (!volget::parse_command_line(argc, argv, command)) return 1;
    return volget::get(command);
}
