// flopput's store: copies a DOS file onto the floppy in drive A: as a new
// "SYS." object at the append point FirstAvail.
#pragma once

#include <string_view>

// Prints the banner and the superblock, picks a slot (the first deleted one,
// else slot CurObjects), writes the data sectors, then the entry and sector 0
// (sector 0 first for a reused slot): the last write makes the object part of
// the floppy. DiskBuffer must be obtained. The exit status (a refusal ends
// the program).
[[nodiscard]] int StoreFile(std::string_view source, std::string_view new_name);
