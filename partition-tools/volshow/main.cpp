// volshow: lists a Y8_FS volume on a disk partition.
#include <cstdio>

#include "listing.h"
#include "y8_tool.h"
#include "y8fs.h"

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(argc, argv, "volshow", "Usage: volshow <y8fs partition>",
                                  "Lists the Y8_FS volume on a disk partition: how full its object table\n"
                                  "and its sectors are, then every entry of the table.\n")) {
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "Usage: %s <y8fs partition>\n", argv[0]);
        return 1;
    }
    // Kept until the process ends, which releases the device and its lock.
    static y8fs_volume* volume = y8fs_open(argv[1], 1);
    if (volume == nullptr) {
        std::fprintf(stderr, "%s: error opening y8fs partition <%s>\n", argv[0], argv[1]);
        return 1;
    }
    print_listing(stdout, argv[1], *volume);
    return 0;
}
