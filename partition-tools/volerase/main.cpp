// volerase: deletes a named object from a Y8_FS volume on a disk partition,
// once the user has confirmed with "yes".
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "confirm.h"
#include "options.h"
#include "volume_arg.h"
#include "y8_tool.h"
#include "y8fs.h"

namespace {

struct Options {
    y8tools::VolumeArg volume;
    char* name = nullptr;
    bool yes = false;  // confirmed on the command line
};

constexpr option long_options[] = {
    {"yes", no_argument, nullptr, 'y'},
    {nullptr, 0, nullptr, 0},
};

void usage() { std::fprintf(stderr, "Usage: volerase -p <y8fs partition> -m <movie name>\n"); }

}  // namespace

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(argc, argv, "volerase",
                                  "Usage: volerase -p <y8fs partition> -m <movie name> [-y]\n"
                                  "       volerase -i <image file> -m <movie name> [-y]",
                                  "Deletes the named object from the Y8_FS volume on a disk partition or in\n"
                                  "an image file, once you type \"yes\" to its question (-y, --yes: without\n"
                                  "asking).\n")) {
        return 0;
    }
    // Kept until the process ends: the option copies are never freed.
    static Options options;
    for (int option; (option = ::getopt_long(argc, argv, "p:i:m:y", long_options, nullptr)) != -1;) {
        switch (option) {
            case 'p':
                y8tools::keep_volume(options.volume, optarg, y8fs_kind::device);
                break;
            case 'i':
                y8tools::keep_volume(options.volume, optarg, y8fs_kind::image);
                break;
            case 'm':
                y8tools::keep_option(options.name, optarg);
                break;
            case 'y':
                options.yes = true;
                break;
            default:
                usage();
                return 1;
        }
    }
    if (options.volume.both) {
        y8tools::report_both(argv[0]);
        usage();
        return 1;
    }
    if (options.volume.path == nullptr || options.name == nullptr) {
        usage();
        return 1;
    }
    const char* partition = options.volume.path;
    const char* medium = y8tools::medium_word(options.volume.kind);
    // The check before writing and the entry to delete: one pass over the table.
    y8fs_table_pass pass;
    pass.name = options.name;
    const y8fs_handle volume = y8tools::open_for_writing(argv[0], options.volume, pass);
    if (volume == nullptr) return 1;
    if (pass.found < 0) {
        std::fprintf(stderr, "%s: could not find movie <%s>\n", argv[0], options.name);
        return 1;
    }
    const std::string question = std::string("About to delete movie <") + options.name +
                                 "> from " + medium + " <" + partition +
                                 ">\nAre you REALLY sure? (yes/no):";
    if (y8tools::confirm_unless(options.yes, question, true) != y8tools::Answer::yes) return 0;

    if (y8fs_erase_found(volume.get(), pass) != 0) {
        std::fprintf(stderr, "%s: error deleting movie <%s>\n", argv[0], options.name);
        return 1;
    }
    std::printf("Done!\n");
    return 0;
}
