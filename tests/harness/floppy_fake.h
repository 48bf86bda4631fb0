// A fake of the floppy programs' devices for tests: drive A: as bytes in
// memory, keys from a queue, the console as text. Link y8_floppy_fake in
// place of y8floppy_linux_devices; DOS files stay the host's files.
//
// Transfers check the geometry as a 1.44 MB drive does, and the next
// `failures` transfers fail whatever they ask. Every attempt is logged, and
// every write that succeeded with its bytes and the flushes before it, so
// that a test can build the disks a power cut may leave. When
// the key queue is empty a key is still available and reads as ESC, as at
// the end of a script. ProgramEnd writes the console, the error lines and
// the numbers of keys read and of attempts to standard error before it exits, so that a death
// test can match them; with `end_by_throwing` it throws ProgramEnded instead,
// so that a test or a fuzz harness can run a program in process and look at
// the drive afterwards (floppy_run.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "y8fs_format.h"

namespace y8fake {

// Thrown by ProgramEnd when the machine ends programs by throwing.
struct ProgramEnded {
    int status;
};

struct Attempt {
    bool write;
    std::uint16_t count;  // a run of DiskWriteRun: its length, at its first sector
    std::uint8_t cylinder, head, sector;
    bool ok;
    std::size_t console_size;  // how much had been printed when it was tried

    // The linear sector of the attempt.
    [[nodiscard]] int linear() const {
        return (cylinder * y8fs::floppy_heads + head) * y8fs::floppy_sectors_per_track + sector - 1;
    }
};

inline constexpr std::size_t disk_size = y8fs::floppy_bytes;  // a 1.44 MB floppy

// A write that succeeded, as the disk received it.
struct Write {
    std::size_t offset;               // in bytes from the start of the disk
    std::vector<std::uint8_t> bytes;  // whole sectors
    int flushes_before;               // DiskFlush calls that succeeded before it
};

struct Machine {
    std::vector<std::uint8_t> disk = std::vector<std::uint8_t>(disk_size);
    int failures = 0;              // the next this many transfers fail
    bool write_protected = false;  // every write fails
    bool refuse_memory = false;    // DosAllocate refuses
    bool no_drive_parameters = false;
    bool flush_fails = false;  // DiskFlush fails
    // After this many successful writes the disk turns write-protected: the
    // next write and every later one fail. With no keys queued the write
    // prompt then reads ESC, which interrupts the program at exactly that write.
    std::optional<int> writes_until_protected;
    bool end_by_throwing = false;  // ProgramEnd throws ProgramEnded
    bool console_is_terminal = false;
    std::deque<std::uint8_t> keys;  // keys not yet read

    std::vector<Attempt> attempts;
    int writes_done = 0;        // successful write transfers
    std::vector<Write> writes;  // each of them, in order
    int flushes = 0;            // DiskFlush calls that succeeded
    std::string console;        // every character written
    std::string screen;         // the same with "{n}" where colour n was set
    std::string errors;         // error lines
    int keys_read = 0;
    int discards = 0;  // calls of DiscardTypeahead (each empties `keys`)
    int failure_reports = 0;
    int starts = 0;
    std::string claims;                          // a letter for each ClaimDrive: 'r' read, 'w' write
    std::vector<std::pair<int, int>> typematic;  // delay and rate codes set

    // The linear sectors of the attempts, in order.
    [[nodiscard]] std::vector<int> sectors_tried() const;
};

// The one fake machine; reset() gives a fresh one.
Machine& machine();
void reset();

}  // namespace y8fake
