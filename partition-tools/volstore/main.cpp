// volstore: stores an object file, from a file or standard input, into a
// Y8_FS volume on a disk partition.
#include "store.h"
#include "y8_tool.h"

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(argc, argv, "volstore", volstore::usage_text,
                                  "Stores an object file made by objwrap into the Y8_FS volume on a disk\n"
                                  "partition or in an image file, in the best-fitting deleted entry or at the\n"
                                  "end. \"-\" as the input file reads standard input. -q, --quiet: nothing\n"
                                  "but errors.\n")) {
        return 0;
    }
    // Kept until the process ends: the option copies are never freed.
    static volstore::Request request;
    if (!volstore::parse_command_line(argc, argv, request)) return 1;
    return volstore::store(request);
}
