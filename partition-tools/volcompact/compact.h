// Compacting a volume: the command line, the plan, the question and the
// moves.
#pragma once

#include "volume_arg.h"

namespace volcompact_tool {

// Both forms, for --help and after a usage error.
inline constexpr char usage_text[] =
    "Usage: volcompact -p <y8fs partition> [-n] [-y] [-q]\n"
    "       volcompact -i <image file> [--partition <n> | --offset <bytes>[,<length>]] [-n] [-y] [-q]";

// What one run of the compaction tool asks for.
struct Request {
    const char* self = "volcompact";  // the invocation name, for messages
    y8tools::VolumeArg volume;        // what to compact
    bool dry_run = false;             // -n, --dry-run: the plan only, nothing written
    bool yes = false;                 // confirmed on the command line
    bool quiet = false;               // -q, --quiet: nothing but errors and, without -y, the question
};

// Reads the command line into `request`. False after the usage on standard
// error (and first why, when both a partition and an image were given).
[[nodiscard]] bool parse_command_line(int argc, char** argv, Request& request);

// Opens the volume for writing (refusing a floppy volume and one that does
// not check clean), shows the plan, asks unless `yes`, and compacts. The
// exit status: 0 (also when the user declines or with -n), or 1 after a
// message.
[[nodiscard]] int compact(const Request& request);

}  // namespace volcompact_tool
