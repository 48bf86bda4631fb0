// volstore: stores an object file, from a file or standard input, into a
// Y8_FS volume on a disk partition.
#include <unistd.h>

#include <cstdio>

#include "options.h"
#include "store.h"
#include "volume_arg.h"
#include "y8_tool.h"

namespace {

struct Options {
    y8tools::VolumeArg volume;
    char* input = nullptr;
    char* name = nullptr;
};

void usage() { std::fprintf(stderr, "Usage: volstore -p <y8fs partition> -f <input-file> [-n <new name>\n"); }

}  // namespace

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(argc, argv, "volstore",
                                  "Usage: volstore -p <y8fs partition> -f <input-file> [-n <new name>\n"
                                  "       volstore -i <image file> -f <input-file> [-n <new name>]",
                                  "Stores an object file made by objwrap into the Y8_FS volume on a disk\n"
                                  "partition or in an image file, in the best-fitting deleted entry or at the\n"
                                  "end. \"-\" as the input file reads standard input.\n")) {
        return 0;
    }
    // Kept until the process ends: the option copies are never freed.
    static Options options;
    for (int option; (option = ::getopt(argc, argv, "p:i:f:n:")) != -1;) {
        switch (option) {
            case 'p':
                y8tools::keep_volume(options.volume, optarg, y8fs_kind::device);
                break;
            case 'i':
                y8tools::keep_volume(options.volume, optarg, y8fs_kind::image);
                break;
            case 'f':
                y8tools::keep_option(options.input, optarg);
                break;
            case 'n':
                y8tools::keep_option(options.name, optarg);
                break;
            default:
                usage();
                return 1;
        }
    }
    const char* self = argv[0];
    if (options.volume.both) {
        y8tools::report_both(self);
        usage();
        return 1;
    }
    if (options.volume.path == nullptr || options.input == nullptr) {
        usage();
        return 1;
    }
    return volstore::store({self, options.volume, options.input, options.name});
}
