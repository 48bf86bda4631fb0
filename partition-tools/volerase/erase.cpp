#include "erase.h"

#include <getopt.h>

#include <cstdio>
#include <string>

#include "confirm.h"
#include "options.h"
#include "y8fs.h"

namespace volerase_tool {

namespace {

constexpr option long_options[] = {
    {"yes", no_argument, nullptr, 'y'},
    {"quiet", no_argument, nullptr, 'q'},
    {nullptr, 0, nullptr, 0},
};

void usage() { std::fprintf(stderr, "%s\n", usage_text); }

}  // namespace

bool parse_command_line(int argc, char** argv, Request& request) {
    request.self = argv[0];
    // Taken out before the rest is read: anywhere on the line.
    if (!y8tools::take_window_options(argc, argv, request.self, request.volume.window)) return false;
    for (int option; (option = ::getopt_long(argc, argv, "p:i:m:yq", long_options, nullptr)) != -1;) {
        if (y8tools::take_volume_option(option, optarg, request.volume)) continue;
        switch (option) {
            case 'm':
                y8tools::keep_option(request.name, optarg);
                break;
            case 'y':
                request.yes = true;
                break;
            case 'q':
                request.quiet = true;
                break;
            default:
                usage();
                return false;
        }
    }
    return y8tools::end_volume_options(request.self, request.volume, request.name != nullptr, usage_text);
}

int erase(const Request& request) {
    const char* self = request.self;
    const char* partition = request.volume.path;
    const char* medium = y8tools::medium_word(request.volume.kind);
    // The check before writing and the entry to delete: one pass over the table.
    y8fs_table_pass pass;
    pass.name = request.name;
    const y8fs_handle volume = y8tools::open_for_writing(self, request.volume, pass);
    if (volume == nullptr) return 1;
    if (pass.found < 0) {
        std::fprintf(stderr, "%s: could not find movie <%s>\n", self, request.name);
        return 1;
    }
    const std::string question = std::string("About to delete movie <") + request.name + "> from " + medium + " <" +
                                 partition + ">\nAre you REALLY sure? (yes/no):";
    // A question is no report: -q leaves it to -y, so that nothing is
    // deleted unasked and without saying what.
    if (y8tools::confirm_unless(request.yes, question, true) != y8tools::Answer::yes) return 0;

    if (y8fs_erase_found(volume.get(), pass) != 0) {
        std::fprintf(stderr, "%s: error deleting movie <%s>\n", self, request.name);
        return 1;
    }
    if (!request.quiet) std::printf("Done!\n");
    return 0;
}

}  // namespace volerase_tool
