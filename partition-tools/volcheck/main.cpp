// volcheck: checks that a Y8_FS volume on a disk partition or in an image
// file is sound; with --repair, repairs what it can.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "report.h"
#include "y8_tool.h"

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(argc, argv, "volcheck", volcheck::usage_text,
                                  "Checks the Y8_FS volume on a disk partition or in an image file: its counters,\n"
                                  "its object table and, with --read-data, every sector of every live object.\n"
                                  "Prints one line per problem and a summary; changes nothing unless --repair:\n"
                                  "then repairs every problem whose repair gives up no entry (changing nothing\n"
                                  "while a problem only -y repairs remains), and with -y also those that do,\n"
                                  "giving up the fewest entries. Exit status 0: no problems, 1: problems found\n"
                                  "and all repaired, 4: problems left, 8: could not check, 16: usage error,\n"
                                  "32: repair cancelled.\n"
                                  "--json: the report as one JSON object, with each problem's kind (volcheck(1)).\n")) {
        return 0;
    }
    // Kept until the process ends: the option copies are never freed.
    static volcheck::Request request;
    if (!volcheck::parse_command_line(argc, argv, request)) return volcheck::status_usage;
    // A window the image does not hold: nothing to check.
    if (!y8tools::resolve_window("volcheck", request.volume)) return volcheck::status_not_checked;
    const int status = volcheck::check(request, stdout);
    // A report that did not reach its reader is a failure of its own.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "volcheck: could not write the report: %s\n", std::strerror(errno));
        return volcheck::status_not_checked;
    }
    return status;
}
