// volresize: sets the size of a Y8_FS volume (MaxSectors) to the end of its
// medium or to a given size, within what the medium holds and the objects need.
#include "resize.h"
#include "y8_tool.h"

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(argc, argv, "volresize", volresize_tool::usage_text,
                                  "Sets the size of the Y8_FS volume on a disk partition or in an image file:\n"
                                  "--max up to the medium's end (after truncate -s or a larger partition),\n"
                                  "--size <size> to a size in bytes (a number, or with K, M or G), which must\n"
                                  "hold the table and every object and fit the medium. What does not fit is\n"
                                  "refused before any write. -q, --quiet: nothing but errors.\n")) {
        return 0;
    }
    static volresize_tool::Request request;
    if (!volresize_tool::parse_command_line(argc, argv, request)) return 1;
    return volresize_tool::resize(request);
}
