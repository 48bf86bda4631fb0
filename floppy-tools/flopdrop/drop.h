// flopdrop's delete: marks an object of the floppy in drive A: deleted.
#pragma once

#include <string_view>

// Prints the banner and deletes the first live entry named `name` by
// setting its deleted bit, the one write; DiskBuffer must be obtained. The
// exit status (a refusal ends the program).
[[nodiscard]] int DropFile(std::string_view name);
