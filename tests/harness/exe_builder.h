// Building 32-bit PE executables byte by byte, laid out as a linker lays
// them out: a DOS header with its stub, the PE header with a full optional
// header, the object table, and each object's raw data at a multiple of the
// file alignment, its RVA at a multiple of the section alignment.
#pragma once

#include "files.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace y8test {

inline constexpr std::uint32_t file_alignment = 0x200;
inline constexpr std::uint32_t section_alignment = 0x1000;
inline constexpr std::uint32_t code_flags = 0x60000020;   // code, execute, read
inline constexpr std::uint32_t rdata_flags = 0x40000040;  // initialised data, read
inline constexpr std::uint32_t data_flags = 0xC0000040;   // initialised data, read, write
inline constexpr std::uint32_t bss_flags = 0xC0000080;    // uninitialised data, read, write

struct SectionPlan {
    std::string name;                // up to 8 characters
    std::vector<std::uint8_t> data;  // the initialised bytes; none for uninitialised data
    std::uint32_t virtual_size = 0;  // 0: the size of `data`
    std::uint32_t flags = code_flags;
};

struct ExePlan {
    std::vector<SectionPlan> sections;
    std::uint32_t entry_point = 0x1000;
    std::uint32_t new_header = 0x80;     // e_lfanew
    std::uint32_t headers_size = 0x400;  // SizeOfHeaders; raised to fit the table
};

struct Exe {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> rva;           // of each section
    std::vector<std::uint32_t> raw_position;  // PointerToRawData of each section
    std::vector<std::uint32_t> raw_size;      // SizeOfRawData of each section
    std::uint32_t object_table = 0;           // position of the first table record
};

Exe build_exe(const ExePlan& plan);

// `size` bytes that differ from their neighbours and from other seeds'.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed);

}  // namespace y8test
