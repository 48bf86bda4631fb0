// The conversion of a 32-bit PE executable into a Y8_OS application file, as
// a function of the executable's bytes: reading its headers and object table,
// the report lines, the checks, and the bytes of the application file. The
// console and the files are the program's business (main.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace peconv {

// --- the executable's fields that the converter uses --------------------------

// DOS header, from the start of the file.
inline constexpr std::uint32_t dos_signature = 0x00;    // 2 letters, shown as "ID"
inline constexpr std::uint32_t dos_entry_ip = 0x14;     // u16
inline constexpr std::uint32_t dos_entry_cs = 0x16;     // u16
inline constexpr std::uint32_t dos_relocations = 0x18;  // u16: 0x40 marks a new-format executable
inline constexpr std::uint32_t dos_new_header = 0x3C;   // u32: position of the PE header
inline constexpr std::uint16_t new_format_mark = 0x40;

// PE header, from its position P.
inline constexpr std::uint32_t pe_signature = 0x00;        // 4 bytes
inline constexpr std::uint32_t pe_machine = 0x04;          // u16
inline constexpr std::uint32_t pe_object_count = 0x06;     // u16
inline constexpr std::uint32_t pe_optional_size = 0x14;    // u16
inline constexpr std::uint32_t pe_optional_header = 0x18;  // the optional header starts here
inline constexpr std::uint32_t pe_entry_point = 0x28;      // u32: AddressOfEntryPoint

// One record of the object table.
inline constexpr std::uint32_t object_record_size = 40;
inline constexpr std::uint32_t object_name = 0;  // 8 bytes, zero-filled
inline constexpr std::size_t object_name_size = 8;
inline constexpr std::uint32_t object_virtual_size = 8;      // u32
inline constexpr std::uint32_t object_virtual_address = 12;  // u32: RVA
inline constexpr std::uint32_t object_raw_size = 16;         // u32
inline constexpr std::uint32_t object_raw_position = 20;     // u32
inline constexpr std::uint32_t object_flags = 36;            // u32

// --- the application file -----------------------------------------------------

// File position f holds the byte of RVA f + image_origin.
inline constexpr std::uint32_t image_origin = 0x100;
// call rel32 (E8 xx xx xx xx) to the entry point, then a far return (CB).
inline constexpr std::size_t stub_size = 6;
inline constexpr std::uint8_t stub_call = 0xE8;
inline constexpr std::uint8_t stub_return = 0xCB;
// The lowest RVA an object may have: below it, its data would overwrite the
// stub or start before the file.
inline constexpr std::uint32_t lowest_object_rva = image_origin + stub_size;

// --- the input window ---------------------------------------------------------

inline constexpr std::uint32_t window_size = 65536;
inline constexpr std::uint8_t end_of_file_mark = 0x1A;

// The executable as read. An executable of up to window_size bytes is seen
// through a window of 64 KiB whose positions wrap modulo 65,536; a larger one
// is read whole and its positions do not wrap. Either way a position at or
// beyond the end of what was read gives the end-of-file mark.
struct Input {
    std::span<const std::uint8_t> bytes;  // the window or the whole file
    std::uint32_t file_size = 0;          // the executable's length in bytes
};

// How many bytes of an executable of `file_size` bytes are read: the whole
// window for a small one (what lies past its end reads as the mark), else all.
[[nodiscard]] std::uint32_t bytes_to_read(std::uint32_t file_size);

[[nodiscard]] bool wraps(const Input& input);
// Positions are 64-bit so that sums of 32-bit fields cannot overflow; in a
// wrapping window only their low 16 bits count, which is 16-bit arithmetic.
[[nodiscard]] std::uint8_t byte_at(const Input& input, std::uint64_t position);
[[nodiscard]] std::uint16_t u16_at(const Input& input, std::uint64_t position);
[[nodiscard]] std::uint32_t u32_at(const Input& input, std::uint64_t position);

// --- headers and objects ------------------------------------------------------

struct DosHeader {
    std::array<std::uint8_t, 2> id{};
    std::uint16_t entry_ip = 0;
    std::uint16_t entry_cs = 0;
    std::uint16_t relocations = 0;
};

struct PeHeader {
    std::uint32_t offset = 0;    // the DOS header's field, as stored
    std::uint64_t position = 0;  // P: where the header is read
    std::array<std::uint8_t, 4> signature{};
    std::uint16_t machine = 0;
    std::uint16_t object_count = 0;
    std::uint16_t optional_size = 0;
    std::uint32_t entry_point = 0;
    std::uint64_t object_table = 0;  // T
};

struct Object {
    std::uint16_t index = 0;  // in the table, from 0
    std::array<std::uint8_t, object_name_size> name{};
    std::uint32_t virtual_size = 0;
    std::uint32_t virtual_address = 0;
    std::uint32_t raw_size = 0;
    std::uint32_t raw_position = 0;
    std::uint32_t flags = 0;
};

[[nodiscard]] DosHeader read_dos_header(const Input& input);
[[nodiscard]] bool is_new_format(const DosHeader& dos);
[[nodiscard]] PeHeader read_pe_header(const Input& input);
[[nodiscard]] Object read_object(const Input& input, const PeHeader& pe, std::uint16_t index);

// --- report lines (without their line ends; names are shown byte for byte) ----

// "ID", "EntryPoint" and "NEW".
[[nodiscard]] std::vector<std::string> dos_report(const DosHeader& dos);
inline constexpr const char* old_format_refusal = "This tool only works with NEW format exes... ";
// "NEW Header Offset" to "Remaining HeaderBs".
[[nodiscard]] std::vector<std::string> pe_report(const PeHeader& pe);
// "Obj Name" to "vOffset".
[[nodiscard]] std::vector<std::string> object_report(const Object& object);

// --- checks and output --------------------------------------------------------

// Why the object cannot be placed in the application file, as one line, or
// nothing when it can: an RVA below lowest_object_rva (taken as signed, as
// the file position is), or raw data that lies, even in part, beyond the end
// of the executable.
[[nodiscard]] std::optional<std::string> object_refusal(const Input& input, const Object& object);

// The largest application file that can be loaded.
inline constexpr std::uint64_t max_application_size = std::uint64_t{64} << 20;

// The length of the application file: the furthest end of an object's raw
// data, at least the stub. Only for objects that object_refusal accepts.
[[nodiscard]] std::uint64_t application_size(const Input& input, const PeHeader& pe);

// Why the objects of the table cannot be converted, as one line, or nothing
// when they can: the first object that object_refusal refuses, else raw data
// that add up to more than the executable holds, else an application file
// longer than max_application_size. A linker gives each object its own part
// of the file; a table whose objects share their data over and over (65,535
// objects of the file's whole length) would make the copy run for hours.
[[nodiscard]] std::optional<std::string> table_refusal(const Input& input, const PeHeader& pe);

// Bytes to be written at a position of the application file.
struct Piece {
    std::uint32_t position = 0;
    std::vector<std::uint8_t> bytes;
};

// The object's raw data at RVA - image_origin. Only for an object that
// object_refusal accepts.
[[nodiscard]] Piece object_piece(const Input& input, const Object& object);
// The entry stub at position 0.
[[nodiscard]] Piece entry_stub(std::uint32_t entry_point);

}  // namespace peconv
