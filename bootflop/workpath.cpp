/*
 * Forms a prefix to which file names can be appended directly; an empty argument becomes "/".
 */
#include "workpath.h"

namespace bootflop {

std::string work_path(std::string_view argument) {
    std::string path(argument);
    if (path.empty() || path.back() != path_separator) path += path_separator;
    return path;
}

}  // namespace bootflop
