// The part of an image file that holds the volume: --partition N (as the
// partition table tools number them) or --offset <bytes>[,<length>], taken
// the same way by every program that takes -i <image file>.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "partitions.h"
#include "y8_size.h"
#include "y8fs_window.h"

namespace y8tools {

struct WindowArg {
    std::optional<std::uint32_t> partition;  // --partition N
    std::optional<std::uint64_t> offset;     // --offset B[,L]
    std::uint64_t length = 0;                // L; 0: to the end of the image
    y8fs_window window{};                    // what they name, once resolved
};

// Whether `arg` names a part of the image rather than all of it.
[[nodiscard]] inline bool window_given(const WindowArg& arg) { return arg.partition || arg.offset; }

namespace window_detail {

[[nodiscard]] inline bool read_partition(const char* self, const char* text, WindowArg& arg) {
    const std::optional<std::uint64_t> n = read_size(text);
    if (!n || *n < 1 || *n > 0xFFFFFFFFu || std::strpbrk(text, "KMGkmg") != nullptr) {
        std::fprintf(stderr, "%s: --partition takes a partition number from 1 (not <%s>)\n", self, text);
        return false;
    }
    arg.partition = static_cast<std::uint32_t>(*n);
    return true;
}

[[nodiscard]] inline bool read_offset(const char* self, const char* text, WindowArg& arg) {
    const std::string value(text);
    const std::size_t comma = value.find(',');
    const std::optional<std::uint64_t> offset = read_size(value.substr(0, comma).c_str());
    std::optional<std::uint64_t> length = std::uint64_t{0};
    if (comma != std::string::npos) length = read_size(value.substr(comma + 1).c_str());
    if (!offset || !length || (comma != std::string::npos && *length == 0)) {
        std::fprintf(stderr, "%s: --offset takes <bytes>[,<length>], each bytes or a number and K, M or G (not <%s>)\n",
                     self, text);
        return false;
    }
    arg.offset = *offset;
    arg.length = *length;
    return true;
}

}  // namespace window_detail

// Takes --partition N and --offset B[,L] (also as --partition=N and
// --offset=B[,L]) out of argv wherever they stand before a "--", so that
// the program's own option parsing never sees them; argc is made to match.
// The last of each counts, as with every option. False after a message on
// standard error for a value that is none, a missing value, or both options.
[[nodiscard]] inline bool take_window_options(int& argc, char** argv, const char* self, WindowArg& arg) {
    int kept = 1;
    bool ok = true;
    bool ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (ended || word == "--") {
            ended = true;
            argv[kept++] = argv[i];
            continue;
        }
        bool partition = false;
        const char* value = nullptr;
        if (word == "--partition" || word == "--offset") {
            partition = word == "--partition";
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s: %s needs a value\n", self, argv[i]);
                ok = false;
                continue;
            }
            value = argv[++i];
        } else if (word.starts_with("--partition=")) {
            partition = true;
            value = argv[i] + std::strlen("--partition=");
        } else if (word.starts_with("--offset=")) {
            value = argv[i] + std::strlen("--offset=");
        } else {
            argv[kept++] = argv[i];
            continue;
        }
        if (ok) {
            ok = partition ? window_detail::read_partition(self, value, arg)
                           : window_detail::read_offset(self, value, arg);
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    if (ok && arg.partition && arg.offset) {
        std::fprintf(stderr, "%s: give either --partition or --offset, not both\n", self);
        ok = false;
    }
    return ok;
}

// Finds the window that `arg` names in the image file at `path` (for a
// partition, by its table), into arg.window. True when there is nothing to
// find; false after the library's message naming the image and what was
// found there.
[[nodiscard]] inline bool find_window(const char* path, WindowArg& arg) {
    if (arg.partition) return y8fs_partition_window(path, *arg.partition, arg.window) == 0;
    if (arg.offset) return y8fs_offset_window(path, *arg.offset, arg.length, arg.window) == 0;
    return true;
}

}  // namespace y8tools
