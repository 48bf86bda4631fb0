// Resizing a volume: the command line and the one change of its size.
#pragma once

#include <cstdint>

#include "volume_arg.h"

namespace volresize_tool {

// Both forms, for --help and after a usage error.
inline constexpr char usage_text[] =
    "Usage: volresize -p <y8fs partition> (--max | --size <size> | --min | --slots <n>) [-q]\n"
    "       volresize -i <image file> [--partition <n> | --offset <bytes>[,<length>]]\n"
    "                 (--max | --size <size> | --min | --slots <n>) [-q]";

// What one run of the resizing tool asks for.
struct Request {
    const char* self = "volresize";  // the invocation name, for messages
    y8tools::VolumeArg volume;       // what to resize
    bool to_max = false;             // --max: up to the medium's end
    bool to_min = false;             // --min: down to where the table and the objects end
    std::uint64_t bytes = 0;         // --size: the new size in bytes
    bool sized = false;              // --size was given
    std::uint32_t slots = 0;         // --slots: the table's new number of slots
    bool slotted = false;            // --slots was given
    bool quiet = false;              // -q, --quiet: nothing but errors
};

// Reads the command line into `request`. False after the usage on standard
// error (and first why).
[[nodiscard]] bool parse_command_line(int argc, char** argv, Request& request);

// Opens the volume for writing (refusing a floppy volume and one that does
// not check clean) and sets its size; after --min an image file is cut to
// it. The exit status: 0, or 1 after a message.
[[nodiscard]] int resize(const Request& request);

}  // namespace volresize_tool
