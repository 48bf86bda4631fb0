// volget: gets objects back out of a Y8_FS volume on a disk partition or in
// an image file, as their content or as object files.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "get.h"
#include "options.h"
#include "volume_arg.h"
#include "y8_tool.h"

namespace {

constexpr char usage_text[] =
    "Usage: volget (-p <y8fs partition> | -i <image file>) -m <name> [-o <file> | -o -] [--object] [--force]\n"
    "       volget (-p <y8fs partition> | -i <image file>) --all -o <directory> [--object] [--force]";

struct Options {
    y8tools::VolumeArg volume;
    char* name = nullptr;
    char* output = nullptr;
    bool object_file = false;
    bool all = false;
    bool force = false;
};

void usage() { std::fprintf(stderr, "%s\n", usage_text); }

enum : int { option_object = 256, option_all, option_force };

constexpr option long_options[] = {
    {"object", no_argument, nullptr, option_object},
    {"all", no_argument, nullptr, option_all},
    {"force", no_argument, nullptr, option_force},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(argc, argv, "volget", usage_text,
                                  "Writes a named object of the Y8_FS volume on a disk partition or in an image\n"
                                  "file, its content cut to its length, to a file (by default one named like the\n"
                                  "object in the current directory) or with -o - to standard output; --object\n"
                                  "writes an object file that volstore takes, --all every object into a directory.\n")) {
        return 0;
    }
    // Kept until the process ends: the option copies are never freed.
    static Options options;
    for (int option; (option = ::getopt_long(argc, argv, "p:i:m:o:", long_options, nullptr)) != -1;) {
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
            case 'o':
                y8tools::keep_option(options.output, optarg);
                break;
            case option_object:
                options.object_file = true;
                break;
            case option_all:
                options.all = true;
                break;
            case option_force:
                options.force = true;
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
    const bool to_stdout = options.output != nullptr && std::strcmp(options.output, "-") == 0;
    // One object by name, or all of them into a directory.
    const bool one = options.name != nullptr && !options.all;
    const bool every = options.all && options.name == nullptr && options.output != nullptr && !to_stdout;
    if (options.volume.path == nullptr || optind != argc || (!one && !every)) {
        usage();
        return 1;
    }
    return volget::get({self, options.volume, options.name, options.output, every, options.object_file,
                        options.force});
}
