// What volcheck does: reads its command line, checks the volume and prints
// what it found.
#pragma once

#include <cstdio>

#include "volume_arg.h"

namespace volcheck {

// The exit statuses, as the checkers of other file systems have them.
inline constexpr int status_sound = 0;
inline constexpr int status_repaired = 1;     // problems found, and all of them repaired
inline constexpr int status_problems = 4;     // found and left as they are
inline constexpr int status_not_checked = 8;  // the volume could not be opened or read
inline constexpr int status_usage = 16;
inline constexpr int status_cancelled = 32;  // a repair stopped by a signal

// The usage line, for --help and for a command line that is not one.
inline constexpr char usage_text[] =
    "Usage: volcheck (-p <y8fs partition> | -i <image file>) [-q] [-v] [--json] [--read-data] [--repair "
    "[-y]]\n"
    "       (with -i: [--partition <n> | --offset <bytes>[,<length>]])";

struct Request {
    y8tools::VolumeArg volume;
    bool quiet = false;      // only the problem lines
    bool verbose = false;    // the counters, and which problems make writing unsafe
    bool read_data = false;  // also read every sector of every live run
    bool repair = false;     // make the repairs that give nothing up
    bool yes = false;        // with repair: also those that give up entries
    bool json = false;       // the whole report as one JSON object in place of the lines
};

// Reads the command line into `request`; argv's "--read-data", "--repair"
// and "--json" are taken out of it. False after the usage on standard error
// (and first why, when both a partition and an image were given): the exit
// status is then status_usage.
[[nodiscard]] bool parse_command_line(int argc, char** argv, Request& request);

// Checks the volume of `request` (and repairs it when asked), printing the
// problem lines, the repairs and the summary to `out` and failures to
// standard error; the exit status.
[[nodiscard]] int check(const Request& request, std::FILE* out);

}  // namespace volcheck
