// volcheck: checks that a Y8_FS volume on a disk partition or in an image
// file is sound, without changing it.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "report.h"
#include "y8_tool.h"

namespace {

constexpr char usage_text[] = "Usage: volcheck (-p <y8fs partition> | -i <image file>) [-q] [-v] [--read-data]";

int usage() {
    std::fprintf(stderr, "%s\n", usage_text);
    return volcheck::status_usage;
}

}  // namespace

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(argc, argv, "volcheck", usage_text,
                                  "Checks the Y8_FS volume on a disk partition or in an image file: its counters,\n"
                                  "its object table and, with --read-data, every sector of every live object.\n"
                                  "Prints one line per problem and a summary; changes nothing. Exit status 0: no\n"
                                  "problems, 4: problems found, 8: could not check, 16: usage error.\n")) {
        return 0;
    }
    static volcheck::Request request;
    for (int i = 1; i < argc; ++i) {  // --read-data is taken out before getopt sees the rest
        if (std::strcmp(argv[i], "--read-data") != 0) continue;
        request.read_data = true;
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        --i;
    }
    for (int option; (option = ::getopt(argc, argv, "p:i:qv")) != -1;) {
        switch (option) {
            case 'p':
                y8tools::keep_volume(request.volume, optarg, y8fs_kind::device);
                break;
            case 'i':
                y8tools::keep_volume(request.volume, optarg, y8fs_kind::image);
                break;
            case 'q':
                request.quiet = true;
                break;
            case 'v':
                request.verbose = true;
                break;
            default:
                return usage();
        }
    }
    if (request.volume.both) {
        y8tools::report_both(argv[0]);
        return usage();
    }
    if (request.volume.path == nullptr || optind != argc) return usage();
    return volcheck::check(request, stdout);
}
