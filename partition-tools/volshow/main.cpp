// volshow: lists a Y8_FS volume on a disk partition or in an image file.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "listing.h"
#include "options.h"
#include "volume_arg.h"
#include "y8_tool.h"
#include "y8fs.h"

namespace {

// Both forms, naming the program `name`: "volshow" for --help, the
// invocation name after a usage error.
std::string usage_text(const std::string& name) {
    return "Usage: " + name + " [--json] [-p] <y8fs partition>\n       " + name +
           " [--json] -i <image file> [--partition <n> | --offset <bytes>[,<length>]]";
}

}  // namespace

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(argc, argv, "volshow", usage_text("volshow").c_str(),
                                  "Lists the Y8_FS volume on a disk partition or in an image file: how full\n"
                                  "its object table and its sectors are, then every entry of the table.\n"
                                  "--json: the counters and every slot in use as one JSON object (volshow(1)).\n")) {
        return 0;
    }
    // Taken out before the volume argument is read: anywhere on the line.
    const bool json = y8tools::take_flag_argument(argc, argv, {"--json"});
    y8tools::VolumeArg medium;
    if (!y8tools::take_window_options(argc, argv, argv[0], medium.window)) return 1;
    int rest = 0;
    if (!y8tools::take_positional_volume(argc, argv, 0, medium, rest)) {
        if (medium.both) y8tools::report_both(argv[0]);
        std::fprintf(stderr, "%s\n", usage_text(argv[0]).c_str());
        return 1;
    }
    if (!y8tools::resolve_window(argv[0], medium)) return 1;
    const y8fs_handle volume(
        y8fs_open(medium.path, y8tools::open_options(medium, 1, y8fs_table_read::none, y8fs_trust::trusted)));
    std::vector<y8fs_problem> problems;
    // On a terminal a stored name must not drive it: control bytes are
    // shown escaped. Into a pipe or a file the listing keeps every byte.
    const bool escape = ::isatty(STDOUT_FILENO) != 0;
    const int listed = volume == nullptr ? -1
                                         : print_listing(stdout, json ? listing_form::json : listing_form::text, escape,
                                                         medium.path, medium.kind, *volume, problems);
    if (listed == -2) {
        std::fprintf(stderr, "%s: could not write standard output (%s)\n", argv[0], std::strerror(errno));
        return 1;
    }
    if (listed != 0) {
        std::fprintf(stderr, "%s: error opening y8fs %s <%s>\n", argv[0], y8tools::medium_word(medium.kind),
                     medium.path);
        y8tools::hint_image_option(argv[0], medium);
        return 1;
    }
    y8tools::warn_damaged(argv[0], medium, problems);
    return 0;
}
