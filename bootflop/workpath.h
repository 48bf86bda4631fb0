// The work path: the directory prefix of every file bootflop opens or creates.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bootflop {

inline constexpr char path_separator = '/';
inline constexpr std::size_t name_limit = 255;        // a DOS string
inline constexpr std::size_t longest_file_name = 12;  // "SYSTEM16.y8s", "SYSTEM32.y8s", "BOOTDISK.IMG"

// The first argument with a separator appended unless it ends in one.
[[nodiscard]] std::string work_path(std::string_view argument);

// Whether every name formed from the work path stays a DOS string; a name cut
// to fit would name another file.
[[nodiscard]] constexpr bool names_fit(std::string_view work_path) {
    return work_path.size() + longest_file_name <= name_limit;
}

}  // namespace bootflop
