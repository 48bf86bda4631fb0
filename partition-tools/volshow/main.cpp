// volshow: lists a Y8_FS volume on a disk partition or in an image file.
#include <cstdio>

#include "listing.h"
#include "volume_arg.h"
#include "y8_tool.h"
#include "y8fs.h"

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(argc, argv, "volshow",
                                  "Usage: volshow <y8fs partition>\n"
                                  "       volshow -i <image file>",
                                  "Lists the Y8_FS volume on a disk partition or in an image file: how full\n"
                                  "its object table and its sectors are, then every entry of the table.\n")) {
        return 0;
    }
    y8tools::VolumeArg medium;
    int rest = 0;
    if (!y8tools::take_positional_volume(argc, argv, 0, medium, rest)) {
        if (medium.both) y8tools::report_both(argv[0]);
        std::fprintf(stderr, "Usage: %s <y8fs partition>\n", argv[0]);
        return 1;
    }
    // Kept until the process ends, which releases the device and its lock.
    static y8fs_volume* volume = y8tools::open_for_reading(argv[0], medium);
    if (volume == nullptr) return 1;
    print_listing(stdout, medium.path, medium.kind, *volume);
    return 0;
}
