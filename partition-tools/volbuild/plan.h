// volbuild's plan: every input found, checked and placed before the first
// byte of the image is written, and then the one pass that writes it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "window_arg.h"
#include "y8fs_format.h"

namespace volbuild {

struct Request {
    const char* self = "volbuild";
    std::string output;
    std::optional<std::uint64_t> size;   // --size: the image's length in bytes
    std::optional<std::uint64_t> free;   // --free: room left after the objects
    std::optional<std::uint32_t> slots;  // --slots
    std::string sys16, sys32;            // --sys16, --sys32: system image files
    std::string type = "DATA";           // --type
    std::string manifest;                // --manifest
    bool objects = false;                // --objects: the inputs are object files
    bool force = false;
    bool quiet = false;
    bool floppy = false;
    std::string boot;  // --boot: the directory of the system files
    std::vector<std::string> inputs;
    std::optional<std::int32_t> epoch;  // SOURCE_DATE_EPOCH
    y8tools::WindowArg window;          // --partition, --offset: into that part of an existing image
};

// One run of bytes of a system image file that goes to the image.
struct Copy {
    std::string path;
    int fd = -1;             // the file, open since it was measured
    std::uint64_t from = 0;  // where the bytes begin in the file
    std::uint64_t bytes = 0;
    std::uint64_t offset = 0;  // where they go in the image
};

// Where objects come from: a directory, whose files are named by the names
// in their entries, or one file with its object name and what it is.
struct Source {
    std::string path;  // a directory's, ending in '/', or a file's
    bool directory = false;
    std::string name;          // a file's object name
    std::string type;          // as given
    bool object_file = false;  // stored as it is
    bool keep_name = false;    // an object file's own name
    bool movie = false;
    bool from_manifest = false;                   // its type is the manifest's, not --type (checked once)
    std::array<std::uint64_t, 7> movie_fields{};  // frames, audio_flags, audio_rate, audio_bytes, width, height, fps
};

// One object, in no more memory than its table slot, so that ten thousands
// of files cost little beyond their table.
struct Entry {
    // Listed: the file's name (when the source does not hold it) and in
    // `created` its modification time. Checked: the entry to store, and
    // once placed its start.
    mhead record{};
    // The file, held open since it was listed; -1; or for a file measured
    // but not held (descriptors ran out), not_held(i): its identity is
    // Plan::identities[i], which it must still have when opened again.
    std::int32_t fd = -1;
    std::uint32_t source = 0;  // in Plan::sources
    std::uint8_t flags = 0;    // entry_flag bits
    std::uint64_t bytes = 0;   // listed: the file's size; checked: the bytes to copy
};
static_assert(sizeof(Entry) == 128);

// The fd of an Entry measured but not held open, whose identity is the
// i-th, and back.
[[nodiscard]] constexpr std::int32_t not_held(std::size_t i) { return -3 - static_cast<std::int32_t>(i); }
[[nodiscard]] constexpr bool is_not_held(std::int32_t fd) { return fd <= -3; }
[[nodiscard]] constexpr std::size_t identity_index(std::int32_t fd) { return static_cast<std::size_t>(-3 - fd); }

namespace entry_flag {
inline constexpr std::uint8_t measured = 1;     // listed as a regular file of `bytes` bytes
inline constexpr std::uint8_t object_data = 2;  // its bytes follow an object file's header
inline constexpr std::uint8_t refused = 4;      // a problem was reported for it
}  // namespace entry_flag

struct Plan {
    std::uint64_t image_bytes = 0;
    struct stat disk {};                  // the existing image that a window lies in
    y8fs_window window{};                 // where in it the volume goes
    std::uint64_t window_bytes = 0;       // its length; 0 for a new image of its own
    int replaced_lock = -1;               // held on the image that the new one replaces
    std::vector<struct stat> identities;  // of the files opened again for their copy
    std::array<std::uint8_t, y8fs::sector_size> sector0{};
    std::uint32_t first_data_sector = 0;
    std::vector<Copy> copies;     // the system images, before the objects' data
    std::vector<Source> sources;  // what the objects' entries name
    std::deque<Entry> objects;    // slots 0 on; a deque grows without copying itself
    std::uint64_t copy_bytes = 0;
    std::uint32_t max_objects = 0;
    std::uint32_t max_sectors = 0;
    std::uint32_t first_avail = 0;
};

// Finds and checks every input and lays out the image. False after a
// message for each problem found; nothing is written.
[[nodiscard]] bool make_plan(const Request& request, Plan& plan);

// Writes the image of `plan` in one pass and gives it its path. False
// after a message, with no image left behind.
[[nodiscard]] bool write_image(const Request& request, const Plan& plan);

// The data area of a volume with the default slots begins on a multiple
// of this many sectors (64 KiB): the kernel copies into the page cache at
// such offsets much faster than at any other.
inline constexpr std::uint64_t data_alignment = 128;

// The default number of slots for `objects` objects in a table from
// `first_data_sector`: a quarter more, at least 16 more, and then as many
// more as fill the table up to a multiple of data_alignment.
[[nodiscard]] std::uint32_t default_slots(std::uint64_t objects, std::uint32_t first_data_sector);

}  // namespace volbuild
