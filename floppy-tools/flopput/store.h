// flopput's store: copies a DOS file onto the floppy in drive A: as a new
// "SYS." object at the append point FirstAvail.
#pragma once

#include <string_view>

// Prints the banner and the superblock, picks a slot (the first deleted one,
// else slot CurObjects), writes the data sectors, then the entry, then sector
// 0; DiskBuffer must be obtained. The exit status (a refusal ends the program).
[[nodiscard]] int StoreFile(std::string_view source, std::string_view new_name);
