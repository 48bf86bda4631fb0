// volmount: shows a Y8_FS volume on a disk partition or in an image file as
// a directory of files (FUSE), read-only or, with -o rw, for writing too.
#include <unistd.h>

#include <cstdio>

#include "mount.h"
#include "volume_arg.h"
#include "y8_tool.h"

namespace {

constexpr const char* usage_text =
    "Usage: volmount (-p <partition> | -i <image>) <mountpoint> [-o <options>] [-f] [-d] [-s]\n"
    "       (with -i: [--partition <n> | --offset <bytes>[,<length>]])\n"
    "       volmount -u <mountpoint>";

void usage() { std::fprintf(stderr, "%s\n", usage_text); }

}  // namespace

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(argc, argv, "volmount", usage_text,
                                  "Shows the Y8_FS volume on a disk partition or in an image file as a directory\n"
                                  "with one file for every object, read-only, or with -o rw for writing too.\n"
                                  "Options: ro, rw, uid=N, gid=N, type=XXXX (of new objects), and mount options.\n"
                                  "-f stays in the foreground, -d also shows every request, -s serves one\n"
                                  "request at a time. -u <mountpoint> unmounts, and returns once the volume\n"
                                  "is free.\n")) {
        return 0;
    }
    static y8tools::VolumeArg medium;  // its copies of the arguments live as long as the program
    volmount::Settings settings;
    bool unmount = false;
    // Taken out before the rest is read: anywhere on the line.
    if (!y8tools::take_window_options(argc, argv, "volmount", medium.window)) return 1;
    for (int option; (option = ::getopt(argc, argv, "p:i:o:fdsu")) != -1;) {
        if (y8tools::take_volume_option(option, optarg, medium)) continue;
        switch (option) {
            case 'u':
                unmount = true;
                break;
            case 'o':
                if (!volmount::take_options(settings, optarg)) return 1;
                break;
            case 'f':
                settings.foreground = true;
                break;
            case 'd':
                settings.debug = true;
                break;
            case 's':
                settings.single_thread = true;
                break;
            default:
                usage();
                return 1;
        }
    }
    if (unmount) {
        if (medium.path != nullptr || optind != argc - 1) {
            usage();
            return 1;
        }
        return volmount::unmount_and_wait(argv[optind]);
    }
    if (medium.both) {
        y8tools::report_both("volmount");
        usage();
        return 1;
    }
    if (medium.path == nullptr || optind != argc - 1) {
        usage();
        return 1;
    }
    if (!y8tools::resolve_window("volmount", medium)) return 1;
    settings.volume = medium.path;
    settings.kind = medium.kind;
    settings.window = y8tools::window_of(medium);
    settings.mountpoint = argv[optind];

    static volmount::Mount mount;  // lives as long as the mount
    if (!volmount::open_mount(mount, settings)) return 1;
    return volmount::serve(mount, settings);
}
