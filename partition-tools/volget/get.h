// Getting objects back out of a volume: an object's content (or its object
// file) to standard output or into a file that appears only once complete.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "volume_arg.h"
#include "y8fs.h"

namespace volget {

// What every write of a run shares: the open volume and how to write.
struct Request {
    const char* self;              // the invocation name, for messages
    const y8fs_volume* volume;     // opened without its table: it is read in pieces
    const char* medium;            // the volume's path, for messages
    const char* medium_kind;       // "partition" or "image"
    std::uint64_t medium_sectors;  // the medium's size: no run may reach past it
    bool object_file;              // write an object file instead of the content
    bool force;                    // replace an existing file
};

// What one pass over the table, piece by piece, finds: the problems that
// y8fs_table_problems would find, in its order, and the first live entry
// of a name, as y8fs_lookup finds it.
struct Scan {
    std::vector<y8fs_problem> problems;
    bool found = false;
    std::uint32_t slot = 0;
    mhead record{};
};

// Reads the table of `volume` (opened without it, at `path`) once, in
// pieces, checking it and, when `name` is not null, looking for the entry
// of that name. Memory for a piece, not for the table. 0, or -1 after the
// library's message when a table sector cannot be read.
[[nodiscard]] int scan_table(const y8fs_volume& volume, const char* path, const char* name, Scan& scan);

// Whether an object's name can name a file in a directory and stay there,
// and be listed safely: not empty, not "." or "..", without a "/" and
// without a control character (a newline, an escape, DEL).
[[nodiscard]] bool usable_file_name(std::string_view name);

// The object's name as the record holds it; empty when its field holds no
// terminator (a damaged entry).
[[nodiscard]] std::string_view record_name(const mhead& record);

// Writes the object of `record` to `out`, already open, which the messages
// call `output`. True, or false after a message.
[[nodiscard]] bool write_to(const Request& request, const mhead& record, int out, const char* output);

// write_to standard output, which must not be the volume itself (an
// append to the image, say).
[[nodiscard]] bool write_to_standard_output(const Request& request, const mhead& record);

// Writes the object of `record` to the file at `path`: into a new temporary
// file beside it, synced, then renamed over `path`. An existing file is
// kept unless `force`; the volume itself and a node that is not a regular
// file (a device, FIFO, socket, directory) are never replaced. After any
// failure the temporary file is removed and `path` is as it was. A path
// that names standard output's own file (/dev/stdout) is standard output.
// True, or false after a message.
[[nodiscard]] bool save_as(const Request& request, const mhead& record, const char* path);

// Writes every live object into `directory` under its name, each as
// save_as does, but synced together: all files are written under
// temporary names, then the file system is synced once (or, where it
// cannot be, each file), then each is renamed into place, then the
// directory is synced once. The table is read in pieces. A name
// that cannot be a file name is refused and reported.
// The number of objects that could not be written, or -1 when the
// directory cannot be opened.
[[nodiscard]] long save_all(const Request& request, const char* directory);

// The usage lines, for --help and for a command line that is not one.
inline constexpr char usage_text[] =
    "Usage: volget (-p <y8fs partition> | -i <image file>) -m <name> [-o <file> | -o -] [--object] [--force]\n"
    "       volget (-p <y8fs partition> | -i <image file>) --all -o <directory> [--object] [--force]\n"
    "       (with -i: [--partition <n> | --offset <bytes>[,<length>]])";

// What the command line asks for: one object by name, or every object into
// a directory. The names are copies of the arguments, never freed.
struct Command {
    const char* self = "volget";  // the invocation name, for messages
    y8tools::VolumeArg volume;    // the volume to read
    char* name = nullptr;         // one object: its name; nullptr with `every`
    char* output = nullptr;       // the file, "-" for standard output, or the directory; nullptr: the name
    bool every = false;           // every live object into the directory `output`
    bool object_file = false;     // write object files instead of the content
    bool force = false;           // replace existing files
};

// Reads the command line into `command`. False after the usage on standard
// error (and first why, when both a partition and an image were given).
[[nodiscard]] bool parse_command_line(int argc, char** argv, Command& command);

// Opens the volume without its table, checks it and finds the object in one
// pass over it in pieces (a damaged volume is read all the same, after a
// warning), and writes what `command` asks for. The exit status: 0, or 1
// after a message.
[[nodiscard]] int get(const Command& command);

}  // namespace volget
