// bootflop's transfers through the floppy access unit: the system files into
// the image buffer, the image onto drive A: nine sectors at a time, and the
// image into BOOTDISK.IMG.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "image.h"

namespace bootflop {

// Writes the nine sectors of `buffer` at the position's offset to drive A: at
// the position, then advances it. Returns only after a successful transfer:
// a failing one is tried in series of seven attempts with the write prompt
// between them, and ESC there ends the program with status 1.
void WriteHalfTrack(std::span<const std::uint8_t> buffer, WritePosition& position);

// Reads the first `into.size()` bytes of file `name` (measured before) into
// `into`. A file that cannot be opened or read ends the program with its DOS
// error code, before anything is written.
void ReadSystemFile(std::string_view name, std::span<std::uint8_t> into);

// Saves `image` as file `name`: written to a new file beside it, put on
// the disk and renamed over it, so that a symbolic link of that name is
// replaced and a failure leaves the old file or none. On failure: one line
// on the error stream naming the file and the DOS error, and false.
[[nodiscard]] bool SaveBootDisk(const std::string& name, std::span<const std::uint8_t> image);

}  // namespace bootflop
