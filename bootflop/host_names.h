// DOS matches file names without regard to case; the host does not. The
// three system files are looked up the DOS way.
#pragma once

#include <string>
#include <string_view>

namespace bootflop {

// The name under which fixed file `name` is found in `work_path`: the exact
// name when it exists, else the one directory entry that matches it without
// regard to case. With no such entry, or more than one, the exact name (which
// then does not exist).
[[nodiscard]] std::string DosFileName(const std::string& work_path, std::string_view name);

}  // namespace bootflop
