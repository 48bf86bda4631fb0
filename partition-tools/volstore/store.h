// Storing an object file into a volume: the open for writing, the header,
// the name rule, the lookup and the size checks, then the copy and the
// entry.
#pragma once

#include "volume_arg.h"

namespace volstore {

// Both forms, for --help and after a usage error.
inline constexpr char usage_text[] =
    "Usage: volstore -p <y8fs partition> -f <input-file> [-n <new name>] [-q]\n"
    "       volstore -i <image file> [--partition <n> | --offset <bytes>[,<length>]] -f <input-file> [-n <new name>] "
    "[-q]";

// What one run of the store tool asks for. The paths and the name are
// copies of the arguments, never freed.
struct Request {
    const char* self = "volstore";  // the invocation name, for messages
    y8tools::VolumeArg volume;      // where to store
    char* input = nullptr;          // the object file's path, "-" for standard input
    char* name = nullptr;           // the name to store it under in place of the header's, or nullptr
    bool quiet = false;             // -q, --quiet: only the errors, no progress or result lines
};

// Reads the command line into `request`. False after the usage on standard
// error (and first why, when both a partition and an image were given).
[[nodiscard]] bool parse_command_line(int argc, char** argv, Request& request);

// Stores the object file: opens the volume for writing (refusing a floppy
// volume and one unsafe to write), reads and checks the file's header,
// refuses a name that is taken or an object that cannot fit, chooses its
// run, copies its data onto the medium and then records its entry, saying
// on standard error what it does as it goes. The exit status: 0, or 1
// after a message.
[[nodiscard]] int store(const Request& request);

}  // namespace volstore
