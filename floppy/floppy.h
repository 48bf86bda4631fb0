// The floppy access unit: what every DOS program of the tool set shares.
// Sector access to drive A: with retries and prompts, the disk buffer, the
// start-up step, the console and DOS file helpers and the program's fatal
// exits. It reaches the machine only through dos_services.h.
//
// Contract:
// - InitFloppyUnit runs once at program start, before anything else here.
// - ReadSector and WriteSector return only after a successful transfer. A
//   transfer is tried in series of seven attempts; after a failed series the
//   prompt asks for a (writable) floppy, and ESC ends the program with status
//   1 while any other key starts a new series for the same sector.
// - DiskBuffer is empty until ObtainDiskBuffer; every transfer moves its
//   first 512 bytes, except the runs of TryWriteRun and WriteSectorFrom.
// - Writes reach the disk in order only across FlushDisk.
// - A value that does not fit where it is held ends the program with status
//   201 (RangeError); a failed DOS file operation that a program tests ends it
//   with the DOS error code (DosErrorExit). Neither returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// --- start-up ---------------------------------------------------------------------

// Sets up the console and the keyboard, and the fastest key repeat.
void InitFloppyUnit();

// The program's arguments after its name. An argument longer than a DOS
// string (255 characters) ends the program with a message and status 1: a
// cut one would name another file.
inline constexpr std::size_t dos_string_max = 255;
[[nodiscard]] std::vector<std::string_view> TakeArguments(int argc, char** argv);

// --- drive A: ------------------------------------------------------------------------

inline constexpr int attempts_per_series = 7;

// The disk buffer; empty while not obtained.
extern std::span<std::uint8_t> DiskBuffer;

// Drops the keys typed ahead, then takes `size` bytes of memory for
// DiskBuffer. When memory is refused: "Allocation Of DiskBuffer Failed...",
// a key, status 1.
void ObtainDiskBuffer(std::size_t size = 512);
// Gives DiskBuffer back (the successful path only).
void ReleaseDiskBuffer();

struct Chs {
    std::uint8_t cylinder;
    std::uint8_t head;
    std::uint8_t sector;  // 1-18
};
// The two sides of a cylinder are filled before the next cylinder. A sector
// outside 0 to 65535, or one that needs cylinder 256 or more, is a range error.
[[nodiscard]] Chs SectorToChs(std::int64_t sector);

// Read or write one sector of drive A: through the first 512 bytes of DiskBuffer.
void ReadSector(std::int64_t sector);
void WriteSector(std::int64_t sector);
// WriteSector for the 512 bytes of DiskBuffer from `offset` on.
void WriteSectorFrom(std::int64_t sector, std::size_t offset);

// `count` adjacent sectors from `first` on, out of the first count * 512
// bytes of DiskBuffer, in one transfer (DiskWriteRun). One attempt and no
// prompt: false when it failed, and the caller then writes the run sector by
// sector with WriteSectorFrom, which retries and prompts. A sector number out
// of range ends the program before anything is written.
[[nodiscard]] bool TryWriteRun(std::int64_t first, std::size_t count);

// The ordering point of the writes (DiskFlush): a tool calls it where a power
// cut must not find a later write without the earlier ones, and before it
// reports success. When the drive cannot confirm the writes: its reason,
// "Error Writing Sector..." and status 1, without a prompt, since trying
// again could not tell whether the earlier writes reached the disk.
void FlushDisk();

// After a failed series: the drive's reason on the error stream, then the
// read or write prompt and a key; ESC ends the program with status 1, any
// other key returns (the caller starts a new series).
void ReadPrompt();
void WritePrompt();

// --- console ---------------------------------------------------------------------------

namespace colour {
inline constexpr std::uint8_t Black = 0, Blue = 1, Green = 2, Cyan = 3, Red = 4, Magenta = 5, Brown = 6, LightGrey = 7,
                              DarkGrey = 8, LightBlue = 9, LightGreen = 10, LightCyan = 11, LightRed = 12,
                              LightMagenta = 13, Yellow = 14, White = 15;
}

// Stored bytes (a name, a type) as the console is to show them: on a
// terminal every byte outside printable ASCII as \xNN, so that no stored
// byte acts as a control sequence or forges a line; elsewhere exactly as
// stored.
[[nodiscard]] std::string Shown(std::string_view bytes);

void Print(std::string_view text);
void PrintLine(std::string_view text = {});
void TextColour(std::uint8_t colour);
// Waits until a key is available and reads it.
std::uint8_t WaitKey();
// Prints `line`, waits for a key and ends the program with status 1.
[[noreturn]] void RefuseAfterKey(std::string_view line);

inline constexpr std::uint8_t key_esc = 27;

// The keyboard's repeat delay (0-3) and rate (0-31).
void SetTypematic(std::uint8_t delay_code, std::uint8_t rate_code);

// --- numbers as text -----------------------------------------------------------------------

// Decimal, padded on the left with '0' to `width` (at most 8); never cut.
[[nodiscard]] std::string ZeroPad(std::int32_t value, std::uint8_t width);
// The lowest `digits` hexadecimal digits of `value`, upper case, most significant first.
[[nodiscard]] std::string HexText(std::uint32_t value, std::uint8_t digits);

// --- DOS files -----------------------------------------------------------------------------

// True when `name` exists and is neither a directory nor a volume label.
[[nodiscard]] bool FileExists(std::string_view name);
// The length of `name` in bytes. The file is opened for reading only; any DOS
// error ends the program with its code.
[[nodiscard]] std::uint64_t GetFileLength(std::string_view name);
// GetFileLength as DOS holds it, 32 bits signed: a longer file is a range error.
[[nodiscard]] std::int32_t GetFileSize(std::string_view name);

// --- fatal exits ---------------------------------------------------------------------------

// "DOS error 5: access denied" on the error stream, then exit status `code`.
[[noreturn]] void DosErrorExit(std::uint16_t code);

// "DOS error <code>: <meaning>", the text that names a DOS error code.
[[nodiscard]] std::string DosErrorText(std::uint16_t code);
// "range error: 70000 does not fit" on the error stream, then exit status 201.
[[noreturn]] void RangeError(std::int64_t value);
inline constexpr int range_error_status = 201;

// `value` as a 16-bit unsigned number, or a range error.
[[nodiscard]] std::uint16_t Fit16(std::int64_t value);
// `value` as a 32-bit signed number, or a range error.
[[nodiscard]] std::int32_t Fit32(std::int64_t value);
