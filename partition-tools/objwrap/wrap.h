// Writing an object file: signature, version, the 128-byte header, then the
// input's content in whole sectors.
#pragma once

#include <cstdint>

#include "y8fs.h"
#include "y8fs_layout.h"

namespace objwrap {

// The most content bytes an object can have: the header counts its sectors
// in 32 bits.
inline constexpr std::uint64_t max_content_size = y8fs_max_content_size;

// The header record of an object of `size` content bytes, at most
// max_content_size.
[[nodiscard]] mhead make_header(const char* name, const char* type, std::uint64_t size, std::int32_t created);

struct WrapResult {
    enum class Outcome { done, input_ended, write_failed, locked } outcome;
    std::uint32_t sector;  // input_ended: the 1-based data sector that got no byte
    int error;             // the errno value behind the failure
};

// Writes the object file of `header` to `out`, its `sectors` data sectors read
// from `in`. The rest of the last sector is zero. An input that ends early
// leaves the sectors before the one that got no byte written.
[[nodiscard]] WrapResult write_object(int in, int out, const mhead& header);

// What the command line asks for: copies of the arguments, never freed.
struct Command {
    const char* self = "objwrap";  // the invocation name, for messages
    char* input = nullptr;         // the file to wrap
    char* type = nullptr;          // its type, the first 4 characters
    char* output = nullptr;        // the object file to write, "-" for standard output
    char* name = nullptr;          // the object's name in place of the input's path, or nullptr
};

// Reads the command line into `command`. False after the usage on standard
// error.
[[nodiscard]] bool parse_command_line(int argc, char** argv, Command& command);

// Wraps the input as an object file: checks the name and the input's size,
// takes the creation time (SOURCE_DATE_EPOCH when set), and writes the
// object file to standard output or to a file that appears only once
// whole. The exit status: 0, or 1 after a message.
[[nodiscard]] int wrap(const Command& command);

}  // namespace objwrap
