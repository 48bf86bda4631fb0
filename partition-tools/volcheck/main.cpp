// volcheck: checks that a Y8_FS volume on a disk partition or in an image
// file is sound; with --repair, repairs what it can.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "report.h"
#include "y8_tool.h"

namespace {

constexpr char usage_text[] = "Usage: volcheck (-p <y8fs partition> | -i <image file>) [-q] [-v] [--read-data] [--repair [-y]]";

int usage() {
    std::fprintf(stderr, "%s\n", usage_text);
    return volcheck::status_usage;
}

}  // namespace

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(argc, argv, "volcheck", usage_text,
                                  "Checks the Y8_FS volume on a disk partition or in an image file: its counters,\n"
                                  "its object table and, with --read-data, every sector of every live object.\n"
                                  "Prints one line per problem and a summary; changes nothing unless --repair:\n"
                                  "then repairs every problem whose repair gives up no entry, and with -y also\n"
                                  "those that do. Exit status 0: no problems, 1: problems found and all repaired,\n"
                                  "4: problems left, 8: could not check, 16: usage error, 32: repair cancelled.\n")) {
        return 0;
    }
    static volcheck::Request request;
    for (int i = 1; i < argc; ++i) {  // the long options are taken out before getopt sees the rest
        if (std::strcmp(argv[i], "--read-data") == 0) {
            request.read_data = true;
        } else if (std::strcmp(argv[i], "--repair") == 0) {
            request.repair = true;
        } else {
            continue;
        }
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        --i;
    }
    for (int option; (option = ::getopt(argc, argv, "p:i:qvy")) != -1;) {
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
            case 'y':
                request.yes = true;
                break;
            default:
                return usage();
        }
    }
    if (request.volume.both) {
        y8tools::report_both(argv[0]);
        return usage();
    }
    if (request.volume.path == nullptr || optind != argc || (request.yes && !request.repair)) return usage();
    const int status = volcheck::check(request, stdout);
    // A report that did not reach its reader is a failure of its own.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "volcheck: could not write the report: %s\n", std::strerror(errno));
        return volcheck::status_not_checked;
    }
    return status;
}
