// Making an empty volume: the command line, the question and the
// initialisation.
#pragma once

#include "volume_arg.h"

namespace volprep {

// Both forms, for --help and after a usage error.
inline constexpr char usage_text[] =
    "Usage: volprep [-y] [-q] [-p] <partition> <max-objects> [<16-sects> <32-sects>]\n"
    "       volprep [-y] [-q] -i <image file> [--partition <n> | --offset <bytes>[,<length>]] <max-objects>\n"
    "               [<16-sects> <32-sects>]";

// What one run of the preparing tool asks for.
struct Request {
    const char* self = "volprep";  // the invocation name, for messages
    y8tools::VolumeArg medium;     // the partition or image to make the volume on
    int max_objects = 0;           // at least 1
    int sys16 = 0;                 // the system areas' sizes in sectors, as the
    int sys32 = 0;                 //   superblock's byte for each holds them
    bool yes = false;              // confirmed on the command line
    bool quiet = false;            // -q, --quiet: no "Done." (the question is still asked without -y)
};

// Reads the command line into `request`; argv's "-y", "--yes", "-q" and
// "--quiet" are taken out of it. False after the usage, or after why, on standard error.
[[nodiscard]] bool parse_command_line(int argc, char** argv, Request& request);

// Asks before writing unless `yes`, then makes the empty volume and says
// "Done." or "Error!!" on standard output. The exit status: 0 (also when
// the user declines), or 1.
[[nodiscard]] int prep(const Request& request);

}  // namespace volprep
