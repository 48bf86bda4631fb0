// The volume a partition tool works on: a partition's block device (-p, or
// the positional argument) or an image file (-i), never both.
#pragma once

#include <cstdio>
#include <string_view>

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
