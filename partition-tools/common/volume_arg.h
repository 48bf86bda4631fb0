// The volume a partition tool works on: a partition's block device (-p, or
// the positional argument) or an image file (-i), never both.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "options.h"
#include "partitions.h"
#include "window_arg.h"
#include "y8fs.h"

namespace y8tools {

struct VolumeArg {
    char* path = nullptr;
    y8fs_kind kind = y8fs_kind::device;
    bool both = false;  // a partition and an image were given
    WindowArg window;   // --partition or --offset: the part of the image that holds the volume
};

// Takes the argument of -p (device) or -i (image); the last of one kind
// counts, as with every option.
inline void keep_volume(VolumeArg& volume, const char* argument, y8fs_kind kind) {
    if (volume.path != nullptr && volume.kind != kind) volume.both = true;
    keep_option(volume.path, argument);
    volume.kind = kind;
}

// Takes getopt's -p <partition> or -i <image file>; false for any other option.
[[nodiscard]] inline bool take_volume_option(int option, const char* argument, VolumeArg& volume) {
    if (option != 'p' && option != 'i') return false;
    keep_volume(volume, argument, option == 'p' ? y8fs_kind::device : y8fs_kind::image);
    return true;
}

// After the command line: the window of the image that --partition or
// --offset names, found in it (for a partition device, -p, neither is
// taken). True when the program can go on; false after a message.
[[nodiscard]] inline bool resolve_window(const char* self, VolumeArg& volume) {
    if (!window_given(volume.window)) return true;
    if (volume.kind != y8fs_kind::image) {
        std::fprintf(stderr, "%s: --partition and --offset are for an image file (-i), not a partition\n", self);
        return false;
    }
    return find_window(volume.path, volume.window);
}

// The window to open the volume in: none for the whole medium.
[[nodiscard]] inline std::optional<y8fs_window> window_of(const VolumeArg& volume) {
    if (!window_given(volume.window)) return std::nullopt;
    return volume.window.window;
}

// The options of the library's one open for the volume that `volume` names:
// its kind and, inside a whole-disk image, its window.
[[nodiscard]] inline y8fs_open_options open_options(const VolumeArg& volume, std::uint8_t readonly,
                                                    y8fs_table_read table, y8fs_trust trust) {
    y8fs_open_options options = y8fs_options(volume.kind, readonly, table, trust);
    options.window = window_of(volume);
    return options;
}

// The word the messages use for the medium.
[[nodiscard]] inline const char* medium_word(y8fs_kind kind) {
    return kind == y8fs_kind::image ? "image" : "partition";
}

inline void report_both(const char* self) {
    std::fprintf(stderr, "%s: give either a partition or an image file (-i), not both\n", self);
}

// The end of a writer's options: the volume named once (-p or -i), nothing
// missing or left over (`complete`), and the window its options name
// found. False after the message, with `usage_text` where the line is wrong.
[[nodiscard]] inline bool end_volume_options(const char* self, VolumeArg& volume, bool complete,
                                             const char* usage_text) {
    if (volume.both) report_both(self);
    if (volume.both || volume.path == nullptr || !complete) {
        std::fprintf(stderr, "%s\n", usage_text);
        return false;
    }
    return resolve_window(self, volume);
}

// After the messages of a volume that could not be opened: an image file
// with a partition table is most likely a whole disk, whose partitions are
// listed; a regular file given as a partition is most likely an image
// file, which -i takes.
inline void hint_image_option(const char* self, const char* path, y8fs_kind kind) {
    // A whole-disk image: its partitions, and how to name one.
    if (kind == y8fs_kind::image && path != nullptr) y8fs_hint_partitions(path);
    struct stat st {};
    if (kind != y8fs_kind::device || path == nullptr || ::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::fprintf(stderr, "%s: <%s> is a regular file, not a partition: for an image file use -i %s\n", self, path,
                 path);
}

// hint_image_option for the volume the command line names: a part of an
// image named already is not the whole disk the list is for.
inline void hint_image_option(const char* self, const VolumeArg& volume) {
    if (!window_given(volume.window)) hint_image_option(self, volume.path, volume.kind);
}

// The command line of `program` for the volume that `volume` names, for
// the messages: with the part of the image, so that the command given is
// for that volume and not for the whole disk.
[[nodiscard]] inline std::string volume_command(const char* program, const VolumeArg& volume) {
    std::string command = std::string(program) + (volume.kind == y8fs_kind::image ? " -i " : " -p ") + volume.path;
    const WindowArg& window = volume.window;
    if (window.partition) {
        command += " --partition " + std::to_string(*window.partition);
    } else if (window.offset) {
        command += " --offset " + std::to_string(*window.offset);
        if (window.length != 0) command += "," + std::to_string(window.length);
    }
    return command;
}

// The volcheck command line for the volume, for the messages.
[[nodiscard]] inline std::string volcheck_command(const VolumeArg& volume) {
    return volume_command("volcheck", volume);
}

// The line that follows a writer's "no space" message when the free
// sectors lie in several runs: the largest, the total, and the compaction
// that makes them one. Nothing when one run holds them all, or when no slot
// is free (the compaction frees none).
inline void hint_compaction(const char* self, const y8fs_volume& volume, const VolumeArg& arg) {
    y8fs_free_space free;
    if (y8fs_free_space_of(volume, arg.path, free) != 0 || free.total <= free.largest || free.slots == 0) return;
    std::fprintf(stderr, "%s: the largest free run holds %llu sectors, of %llu free: \"%s\" gathers them into one\n",
                 self, static_cast<unsigned long long>(free.largest), static_cast<unsigned long long>(free.total),
                 volume_command("volcompact", arg).c_str());
}

// A reader still reads a damaged volume, and says once that it is: after
// the problems its table check found.
inline void warn_damaged(const char* self, const VolumeArg& volume, const std::vector<y8fs_problem>& problems) {
    if (problems.empty()) return;
    std::fprintf(stderr, "%s: warning: damaged volume <%s>: %s; run \"%s\"\n", self, volume.path,
                 y8fs_problem_line(problems.front()).c_str(), volcheck_command(volume).c_str());
}

// Tells, in the writers' words, why the library did not open the volume
// for writing: a floppy volume is left to the floppy tools, a volume unsafe
// to write is named with the first problem that makes it so. Nothing when
// it is open.
inline void report_refusal(const char* self, const VolumeArg& arg, const y8fs_writable& opened) {
    switch (opened.refused) {
        case y8fs_refusal::none:
            return;
        case y8fs_refusal::not_opened:
            std::fprintf(stderr, "%s: error opening y8fs %s <%s>\n", self, medium_word(arg.kind), arg.path);
            hint_image_option(self, arg);
            return;
        case y8fs_refusal::floppy:
            std::fprintf(stderr, "%s: <%s> is a floppy volume: use flopput and flopdrop to change it\n", self,
                         arg.path);
            return;
        case y8fs_refusal::damaged:
            std::fprintf(stderr, "%s: not writing to damaged volume <%s>: %s; run \"%s --repair\"\n", self, arg.path,
                         y8fs_problem_line(opened.problem).c_str(), volcheck_command(arg).c_str());
            return;
    }
}

// Opens the volume for a writer that takes the table in pieces
// (y8fs_open_for_writing with `pass`, refusing what is unsafe to write).
// Empty after the writers' message when it cannot or must not.
[[nodiscard]] inline y8fs_handle open_for_writing(const char* self, const VolumeArg& arg, y8fs_table_pass& pass) {
    y8fs_writable opened = y8fs_open_for_writing(
        arg.path, open_options(arg, 0, y8fs_table_read::pieces, y8fs_trust::trusted), y8fs_write_rule::unsafe, &pass);
    report_refusal(self, arg, opened);
    return std::move(opened.volume);
}

}  // namespace y8tools

namespace y8tools {

// The positional form of the listing and creation tools: "<partition> ...",
// "-p <partition> ..." (as the other tools take it) or "-i <image file> ...".
// Sets `volume` and `first_rest`, the index of the first argument after the
// volume, of which the tool takes at most `max_rest`; false when the command
// line names no volume, or an image and a partition (`volume.both` set: "-i"
// or "-p" after the volume, or more arguments after an image than the tool
// takes).
[[nodiscard]] inline bool take_positional_volume(int argc, char** argv, int max_rest, VolumeArg& volume,
                                                 int& first_rest) {
    if (argc >= 2 && (std::string_view(argv[1]) == "-i" || std::string_view(argv[1]) == "-p")) {
        if (argc < 3) return false;
        volume.path = argv[2];
        volume.kind = std::string_view(argv[1]) == "-i" ? y8fs_kind::image : y8fs_kind::device;
        first_rest = 3;
        if (volume.kind == y8fs_kind::image && argc - first_rest > max_rest) volume.both = true;
    } else {
        if (argc < 2) return false;
        volume.path = argv[1];
        volume.kind = y8fs_kind::device;
        first_rest = 2;
    }
    for (int i = first_rest; i < argc; ++i) {
        if (std::string_view(argv[i]) == "-i" || std::string_view(argv[i]) == "-p") volume.both = true;
    }
    return !volume.both;
}

}  // namespace y8tools
