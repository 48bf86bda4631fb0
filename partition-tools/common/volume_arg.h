// The volume a partition tool works on: a partition's block device (-p, or
// the positional argument) or an image file (-i), never both.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "y8fs.h"

namespace y8tools {

struct VolumeArg {
    char* path = nullptr;
    y8fs_kind kind = y8fs_kind::device;
    bool both = false;  // a partition and an image were given
};

// Takes the argument of -p (device) or -i (image); the last of one kind
// counts, as with every option.
inline void keep_volume(VolumeArg& volume, const char* argument, y8fs_kind kind) {
    if (volume.path != nullptr && volume.kind != kind) volume.both = true;
    keep_option(volume.path, argument);
    volume.kind = kind;
}

// The word the messages use for the medium.
[[nodiscard]] inline const char* medium_word(y8fs_kind kind) {
    return kind == y8fs_kind::image ? "image" : "partition";
}

inline void report_both(const char* self) {
    std::fprintf(stderr, "%s: give either a partition or an image file (-i), not both\n", self);
}

// A writer leaves floppy volumes to the floppy tools: they keep other rules
// for the table and for the content lengths. True (after a message) when
// `volume` is one.
[[nodiscard]] inline bool refuse_floppy(const char* self, const char* path, const y8fs_volume& volume) {
    if (!volume.floppy) return false;
    std::fprintf(stderr, "%s: <%s> is a floppy volume: use flopput and flopdrop to change it\n", self, path);
    return true;
}

// The volcheck command line for the volume at `path`, for the messages.
[[nodiscard]] inline std::string volcheck_command(const char* path, y8fs_kind kind) {
    return std::string("volcheck ") + (kind == y8fs_kind::image ? "-i " : "-p ") + path;
}

// A writer changes nothing on a volume whose problems make writing unsafe:
// true (after a message naming the first of them) when `problems`, those
// of its table, hold one.
[[nodiscard]] inline bool refuse_damaged(const char* self, const char* path, y8fs_kind kind,
                                         std::span<const y8fs_problem> problems) {
    const y8fs_problem* first = y8fs_first_unsafe(problems);
    if (first == nullptr) return false;
    std::fprintf(stderr, "%s: not writing to damaged volume <%s>: %s; run \"%s --repair\"\n", self, path,
                 y8fs_problem_line(*first).c_str(), volcheck_command(path, kind).c_str());
    return true;
}

// A reader still reads a damaged volume, and says once that it is: after
// the problems its table check found.
inline void warn_damaged(const char* self, const char* path, y8fs_kind kind,
                         const std::vector<y8fs_problem>& problems) {
    if (problems.empty()) return;
    std::fprintf(stderr, "%s: warning: damaged volume <%s>: %s; run \"%s\"\n", self, path,
                 y8fs_problem_line(problems.front()).c_str(), volcheck_command(path, kind).c_str());
}

// Opens the volume for a writer, which leaves floppy volumes and volumes
// unsafe to write alone. nullptr after a message when it cannot or must not.
// The writers keep the library's first open and its messages.
[[nodiscard]] inline y8fs_volume* open_for_writing(const char* self, const VolumeArg& arg) {
    y8fs_volume* volume = y8fs_open_trusted(arg.path, arg.kind, 0);
    if (volume == nullptr) {
        std::fprintf(stderr, "%s: error opening y8fs %s <%s>\n", self, medium_word(arg.kind), arg.path);
        return nullptr;
    }
    if (refuse_floppy(self, arg.path, *volume) ||
        refuse_damaged(self, arg.path, arg.kind, y8fs_table_problems(*volume))) {
        (void)y8fs_close(volume);  // read-only use so far: nothing to flush, nothing to report
        return nullptr;
    }
    return volume;
}

// open_for_writing without holding the table: the handle has none, and the
// check before writing is made in one pass over the table in pieces, with
// whatever else `pass` asks of it (its problems are the pass's own). The
// same messages as open_for_writing.
[[nodiscard]] inline y8fs_volume* open_for_writing_in_pieces(const char* self, const VolumeArg& arg,
                                                             y8fs_table_pass& pass) {
    y8fs_volume* volume = y8fs_open_without_table(arg.path, arg.kind, 0);
    if (volume == nullptr) {
        std::fprintf(stderr, "%s: error opening y8fs %s <%s>\n", self, medium_word(arg.kind), arg.path);
        return nullptr;
    }
    std::vector<y8fs_problem> problems;
    pass.problems = &problems;
    const int read = y8fs_pass_table(*volume, arg.path, pass);
    pass.problems = nullptr;
    if (read != 0) {  // as when the table is read whole by the open
        (void)y8fs_close(volume);
        std::fprintf(stderr, "%s: error opening y8fs %s <%s>\n", self, medium_word(arg.kind), arg.path);
        return nullptr;
    }
    if (refuse_floppy(self, arg.path, *volume) || refuse_damaged(self, arg.path, arg.kind, problems)) {
        (void)y8fs_close(volume);  // read-only use so far: nothing to flush, nothing to report
        return nullptr;
    }
    return volume;
}

}  // namespace y8tools

namespace y8tools {

// The positional form of the listing and creation tools: "<partition> ..."
// or "-i <image file> ...". Sets `volume` and `first_rest`, the index of the
// first argument after the volume, of which the tool takes at most
// `max_rest`; false when the command line names no volume, or an image and
// a partition (`volume.both` set: "-i" after a partition, or more arguments
// after an image than the tool takes).
[[nodiscard]] inline bool take_positional_volume(int argc, char** argv, int max_rest, VolumeArg& volume,
                                                 int& first_rest) {
    if (argc >= 2 && std::string_view(argv[1]) == "-i") {
        if (argc < 3) return false;
        volume.path = argv[2];
        volume.kind = y8fs_kind::image;
        first_rest = 3;
        if (argc - first_rest > max_rest) volume.both = true;
    } else {
        if (argc < 2) return false;
        volume.path = argv[1];
        volume.kind = y8fs_kind::device;
        first_rest = 2;
    }
    for (int i = first_rest; i < argc; ++i) {
        if (std::string_view(argv[i]) == "-i") volume.both = true;
    }
    return !volume.both;
}

}  // namespace y8tools
