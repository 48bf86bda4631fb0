// volbuild's command line: the options and inputs read into a Request,
// with the creation time from the environment.
#pragma once

#include "plan.h"

namespace volbuild {

// The usage lines, for --help and for a command line that is not one.
inline constexpr char usage_text[] =
    "Usage: volbuild -o <image> [--size <bytes|K|M|G>] [--slots <n>] [--sys16 <file>] [--sys32 <file>]\n"
    "                [--type <TYPE>] [--manifest <file>] [--objects] [--free <size>] [--force] [-q]\n"
    "                [<file or directory>...]\n"
    "       volbuild -o <disk image> (--partition <n> | --offset <bytes>[,<length>]) [--size <bytes|K|M|G>]\n"
    "                [--slots <n>] [--sys16 <file>] [--sys32 <file>] [--type <TYPE>] [--manifest <file>]\n"
    "                [--objects] [--free <size>] [-q] [<file or directory>...]\n"
    "       volbuild --floppy --boot <dir> -o <image> [--manifest <file>] [--force] [-q]\n"
    "                [<file or directory>...]";

// Reads the command line, and SOURCE_DATE_EPOCH when it is set, into
// `request`. False after a message on standard error: the usage, or why
// an option's value or a combination of options is refused.
[[nodiscard]] bool parse_command_line(int argc, char** argv, Request& request);

}  // namespace volbuild
