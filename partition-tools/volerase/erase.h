// Deleting a named object from a volume: the command line, the one pass
// over the table that checks it and finds the entry, the question and the
// delete.
#pragma once

#include "volume_arg.h"

// Not "volerase": the library has the routine of that name.
namespace volerase_tool {

// Both forms, for --help and after a usage error.
inline constexpr char usage_text[] =
    "Usage: volerase -p <y8fs partition> -m <movie name> [-y] [-q]\n"
    "       volerase -i <image file> [--partition <n> | --offset <bytes>[,<length>]] -m <movie name> [-y] [-q]";

// What one run of the delete tool asks for.
struct Request {
    const char* self = "volerase";  // the invocation name, for messages
    y8tools::VolumeArg volume;      // where to delete
    char* name = nullptr;           // the object's name: a copy of the argument, never freed
    bool yes = false;               // confirmed on the command line
    bool quiet = false;             // -q, --quiet: no "Done!" (the question is still asked without -y)
};

// Reads the command line into `request`. False after the usage on standard
// error (and first why, when both a partition and an image were given).
[[nodiscard]] bool parse_command_line(int argc, char** argv, Request& request);

// Opens the volume for writing (refusing a floppy volume and one unsafe to
// write), finds the object in the same pass as the check, asks before
// deleting unless `yes`, and deletes its entry. The exit status: 0 (also
// when the user declines), or 1 after a message.
[[nodiscard]] int erase(const Request& request);

}  // namespace volerase_tool
