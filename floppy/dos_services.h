// The DOS and BIOS services of the DOS programs: the one seam between them and
// the machine. Every access to drive A:, the keyboard, the console, memory,
// DOS files and the program's end goes through these free functions, and
// nothing above them knows what provides them.
//
// The seam is bound at link time. The host build links the Linux services
// (y8floppy_linux); a test build links a fake with the same functions
// (y8_floppy_fake in the test harness) that can fail transfers, count
// attempts and feed keys. DOS files are the host's files in both.
//
// Contract, as every caller relies on it:
// - Disk transfers move whole 512-byte sectors of drive A: at cylinder, head
//   and sector (1-18) of a 1.44 MB drive and report success or failure; they
//   never retry, never prompt and never end the program. Each transfer
//   reaches the drive as it is then: a disk inserted, changed or
//   write-protected since the last one is seen.
// - ReadKey waits for a key and returns its code; ESC is 27. An extended key
//   (cursor, function key) reads as two keys: 0, then a code other than 27.
//   When there is no more input, a key is available and it reads as ESC.
// - Console text appears in the colour set last; colour codes are the 16
//   standard text-mode colours. Lines end with '\n'.
// - File services return a DosError: 0 for success, else the DOS error code.
//   A byte read past the end of a file gives 0x1A.
// - ProgramEnd does not return.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// --- drive A: (BIOS disk service) --------------------------------------------

// Reads `count` sectors from cylinder/head/sector into the first count * 512
// bytes of `buffer`. false when the transfer failed (no disk, no such sector,
// a damaged disk, a buffer too small).
[[nodiscard]] bool BiosDiskRead(std::uint8_t count, std::uint8_t cylinder, std::uint8_t head, std::uint8_t sector,
                                std::span<std::uint8_t> buffer);

// Writes `count` sectors from the first count * 512 bytes of `buffer`. false
// when the transfer failed (as for reading, or a write-protected disk). A
// write that succeeded is sure to be on the medium only after DiskFlush.
[[nodiscard]] bool BiosDiskWrite(std::uint8_t count, std::uint8_t cylinder, std::uint8_t head, std::uint8_t sector,
                                 std::span<const std::uint8_t> buffer);

// Writes `count` adjacent sectors from linear sector `first` on (cylinder x 2
// + head) x 18 + sector - 1, across tracks, from the first count * 512 bytes
// of `buffer`. Not a BIOS service: on the host one positioned write for the
// whole run; on DOS one BiosDiskWrite per sector, in order, stopping at the
// first that fails. false when the run failed as BiosDiskWrite fails; the
// sectors before the failing one may then be written.
[[nodiscard]] bool DiskWriteRun(std::uint16_t first, std::uint16_t count, std::span<const std::uint8_t> buffer);

// The ordering point of the writes: every write that succeeded before it is
// on the medium before any write after it, so a power cut never leaves a
// later write without the earlier ones. Writes between two flushes may reach
// the medium in any order, or only some of their sectors. On the host an
// fsync of drive A:; on DOS nothing (a BIOS write is on the disk when it
// returns). false when the medium could not confirm the writes.
[[nodiscard]] bool DiskFlush();

// Claims drive A: for the rest of the program's run, before its first
// transfer: shared for a program that only reads it, exclusive for one that
// writes it, so that no two programs write one floppy at once and none
// reads a floppy that another is writing. Not waited for: a conflicting
// claim of another program ends this one at once with status 1 and a line
// on the error stream, before it has read or written anything. A drive with
// no disk is claimed when a transfer finds its disk, and a disk put in
// later is claimed in its turn. On DOS nothing.
enum class DriveUse : std::uint8_t { Read, Write };
void ClaimDrive(DriveUse use);

// Whether the DOS file `name` (or the file a symbolic link of that name
// leads to) is the medium of drive A:, which a program must not replace.
[[nodiscard]] bool IsDriveMedium(std::string_view name);

// The size in bytes of the medium now in drive A:; false when it cannot be
// known (no disk, a drive that does not say).
[[nodiscard]] bool DriveMediumSize(std::uint64_t& bytes);

// The drive parameter query of drive A:.
struct DriveParameters {
    std::uint16_t highest_cylinder;  // 10 bits
    std::uint8_t sectors_per_track;  // 6 bits
    std::uint8_t highest_head;
};
[[nodiscard]] bool BiosDriveParameters(DriveParameters& parameters);

// After a series of failed transfers: one line on the error stream that says
// what drive A: is and why the last transfer failed (may say nothing).
void ReportDiskFailure();

// --- keyboard -------------------------------------------------------------------

[[nodiscard]] bool KeyAvailable();     // a key waits (never blocks)
void WaitKeyAvailable();               // blocks until a key waits; reads nothing
[[nodiscard]] std::uint8_t ReadKey();  // waits for a key and takes it
void DiscardTypeahead();               // drops keys typed ahead, where typing ahead exists
void SetTypematicRate(std::uint8_t delay_code, std::uint8_t rate_code);

// --- console --------------------------------------------------------------------

void ConsoleWrite(std::string_view text);  // at the cursor, in the current colour
void SetTextColour(std::uint8_t colour);   // 0-15
void SetTextMode();                        // 80-column colour text, 8 x 8 character set
void ClearScreen();
void SetVideoMode(std::uint8_t mode);   // mode 3: 80 x 25 colour text, cleared
void ErrorLine(std::string_view line);  // one line on the error stream ('\n' added)
// Whether the console is a terminal (where the bytes of stored names and
// types could act as control sequences).
[[nodiscard]] bool ConsoleIsTerminal();

// Called once at start-up, before any console output or key: sets up the
// console and the keyboard for the program's run.
void StartServices();

// --- memory -----------------------------------------------------------------------

// A block of `size` bytes, or nullptr when memory is refused. Given back with
// DosFree; a block still held at the end of the program is reclaimed then.
[[nodiscard]] std::uint8_t* DosAllocate(std::size_t size);
void DosFree(std::uint8_t* block);

// --- DOS files ------------------------------------------------------------------------

using DosError = std::uint16_t;  // 0: success
inline constexpr DosError dos_ok = 0;
inline constexpr DosError dos_file_not_found = 2;
inline constexpr DosError dos_path_not_found = 3;
inline constexpr DosError dos_too_many_open_files = 4;
inline constexpr DosError dos_access_denied = 5;
inline constexpr DosError dos_invalid_handle = 6;
inline constexpr DosError dos_not_enough_memory = 8;
inline constexpr DosError dos_sharing_violation = 32;  // the file is locked by another program

inline constexpr std::uint8_t dos_attr_read_only = 0x01;
inline constexpr std::uint8_t dos_attr_volume_label = 0x08;
inline constexpr std::uint8_t dos_attr_directory = 0x10;
inline constexpr std::uint8_t dos_attr_archive = 0x20;

enum class DosAccess : std::uint8_t { Read = 0, Write = 1, ReadWrite = 2 };

// An open DOS file: its handle and the position of the next read or write.
// DosClose closes it and reports; a file still open when the record goes
// away is closed then, unreported.
struct DosFile {
    int handle = -1;
    std::uint64_t position = 0;
    // Bytes read ahead for DosReadByte: `ahead_size` bytes of the file from `ahead_start`.
    std::array<std::uint8_t, 4096> ahead{};
    std::uint64_t ahead_start = 0;
    std::size_t ahead_size = 0;
    // DosCreateBeside: the directory of the name it is to replace (-1 for
    // none), the new file's temporary name there (empty while it has
    // none), the name, and the lock held on the file it replaces (or -1).
    int directory = -1;
    std::string beside;
    std::string target;
    int replaced = -1;

    DosFile() = default;
    ~DosFile();
    DosFile(const DosFile&) = delete;
    DosFile& operator=(const DosFile&) = delete;
};

// The attribute bits of `name` exactly as given (no search path).
[[nodiscard]] DosError DosGetAttributes(std::string_view name, std::uint8_t& attributes);

[[nodiscard]] DosError DosOpen(std::string_view name, DosAccess access, DosFile& file);
// Creates `name` empty for writing, replacing a file of that name.
[[nodiscard]] DosError DosCreate(std::string_view name, DosFile& file);
// Creates an empty file for writing beside `name` (in its directory), which
// DosCommit puts in the place of `name` once it is complete; until then
// `name` is untouched. A name that DOS could not create over (a directory, a
// read-only file, a device) is refused as DosCreate would refuse it; a
// symbolic link of that name is replaced, not followed. A file that another
// program holds locked (a volume image in use) is refused as in use
// (dos_sharing_violation). A file created so and not committed is removed
// when its record goes away, and leaves nothing when the program is killed.
[[nodiscard]] DosError DosCreateBeside(std::string_view name, DosFile& file);
// Whether the names `a` and `b` are one file: `a` itself or what it links to.
[[nodiscard]] bool DosSameFile(std::string_view a, std::string_view b);
// Puts the file of DosCreateBeside on the disk (fsync), closes it and
// renames it over its name. On failure the new file is removed, and the
// name keeps the file it had, or stays free.
[[nodiscard]] DosError DosCommit(DosFile& file);
[[nodiscard]] DosError DosFileLength(DosFile& file, std::uint64_t& length);
// The byte at the position, which then advances; 0x1A past the end.
[[nodiscard]] DosError DosReadByte(DosFile& file, std::uint8_t& byte);
// Fills `bytes` as that many DosReadByte calls would.
[[nodiscard]] DosError DosRead(DosFile& file, std::span<std::uint8_t> bytes);
// Writes at the position, which then advances; the file grows as needed.
[[nodiscard]] DosError DosWriteByte(DosFile& file, std::uint8_t byte);
[[nodiscard]] DosError DosWrite(DosFile& file, std::span<const std::uint8_t> bytes);
// Sets the position; beyond the end is allowed, a later write extends the file.
[[nodiscard]] DosError DosSeek(DosFile& file, std::uint64_t position);
[[nodiscard]] DosError DosClose(DosFile& file);

// The name under which DOS finds the fixed file `name` in `directory` (a
// prefix that is empty or ends in '/'), as DOS matches names without regard
// to case: the exact name when it exists, else the one directory entry that
// matches it without regard to case. With no such entry, or more than one,
// the exact name, which then does not exist.
[[nodiscard]] std::string DosMatchName(const std::string& directory, std::string_view name);

// --- program end -----------------------------------------------------------------------

// Ends the program with `status`; the console and the keyboard are left as
// they were found. When console text could not be written (a full disk, a
// closed pipe whose signal is ignored), a line on the error stream says so
// and a status of 0 becomes 1: a listing or report lost must not pass for
// one delivered.
[[noreturn]] void ProgramEnd(int status);
