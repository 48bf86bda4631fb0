// flopput's store: copies a DOS file onto the floppy in drive A: as a new
// "SYS." object at the append point FirstAvail.
#pragma once

#include <cstddef>
#include <string_view>

// The disk buffer flopput obtains: the data go to the floppy in runs of this
// many bytes (128 sectors); the table and sector 0 use its first sector.
inline constexpr std::size_t store_buffer_size = 65536;

// Prints the banner and the superblock, picks a slot (the first deleted one,
// else slot CurObjects), writes the data sectors, then the entry and sector 0
// (sector 0 first for a reused slot), with a flush after each of the three:
// the last write makes the object part of the floppy. DiskBuffer must be
// obtained; the data go in runs as long as it is. The exit status (a refusal
// ends the program).
[[nodiscard]] int StoreFile(std::string_view source, std::string_view new_name);
