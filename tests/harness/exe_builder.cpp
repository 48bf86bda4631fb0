#include "exe_builder.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "y8fs_format.h"

namespace y8test {

namespace {

constexpr std::uint32_t optional_header_size = 0xE0;  // PE32 with 16 data directories

// Rounds up to a multiple of `alignment`, which must not be zero: 0x201 becomes 0x400 with 0x200,
// while 0 and exact multiples stay as they are.
std::uint32_t align(std::uint32_t value, std::uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) { y8fs::store_le16(b.data() + at, v); }
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { y8fs::store_le32(b.data() + at, v); }

void grow(std::vector<std::uint8_t>& b, std::size_t size) {
    if (b.size() < size) b.resize(size, 0);
}

// The DOS part: header and the usual stub that prints a message and ends.
void write_dos_part(std::vector<std::uint8_t>& b, std::uint32_t new_header) {
    grow(b, 0x80);
    b[0] = 'M';
    b[1] = 'Z';
    put16(b, 0x02, 0x90);    // bytes on the last page
    put16(b, 0x04, 3);       // pages
    put16(b, 0x08, 4);       // header paragraphs
    put16(b, 0x0C, 0xFFFF);  // maximum extra paragraphs
    put16(b, 0x10, 0xB8);    // initial SP
    put16(b, 0x18, 0x40);    // relocation table position: a new-format executable
    put32(b, 0x3C, new_header);
    static constexpr std::uint8_t stub_code[] = {0x0E, 0x1F, 0xBA, 0x0E, 0x00, 0xB4, 0x09,
                                                 0xCD, 0x21, 0xB8, 0x01, 0x4C, 0xCD, 0x21};
    std::copy(std::begin(stub_code), std::end(stub_code), b.begin() + 0x40);
    static constexpr char message[] = "This program cannot be run in DOS mode.\r\r\n$";
    std::memcpy(b.data() + 0x4E, message, sizeof message - 1);
}

}  // namespace

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    // The term i >> 8 keeps blocks of 256 bytes from being equal: with seed 0, byte 0 is 0 but
    // byte 256 is 1.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
}

Exe build_exe(const ExePlan& plan) {
    Exe exe;
    const auto count = static_cast<std::uint32_t>(plan.sections.size());
    const std::uint32_t p = plan.new_header;
    exe.object_table = p + 0x18 + optional_header_size;
    const std::uint32_t headers = align(std::max(plan.headers_size, exe.object_table + 40 * count), file_alignment);

    // Where everything goes.
    std::uint32_t rva = section_alignment;
    std::uint32_t raw = headers;
    std::uint32_t code_size = 0, data_size = 0, bss_size = 0;
    for (const SectionPlan& s : plan.sections) {
        const auto data_bytes = static_cast<std::uint32_t>(s.data.size());
        const std::uint32_t vsize = s.virtual_size != 0 ? s.virtual_size : data_bytes;
        const std::uint32_t raw_size = align(data_bytes, file_alignment);
        exe.rva.push_back(rva);
        exe.raw_position.push_back(raw_size != 0 ? raw : 0);
        exe.raw_size.push_back(raw_size);
        if (s.flags & 0x20) code_size += raw_size;
        if (s.flags & 0x40) data_size += raw_size;
        if (s.flags & 0x80) bss_size += align(vsize, file_alignment);
        raw += raw_size;
        rva += align(std::max(vsize, 1u), section_alignment);
    }

    std::vector<std::uint8_t>& b = exe.bytes;
    write_dos_part(b, p);
    grow(b, raw);

    // PE signature and file header.
    b[p] = 'P';
    b[p + 1] = 'E';
    put16(b, p + 4, 0x014C);  // Intel 386
    put16(b, p + 6, static_cast<std::uint16_t>(count));
    put32(b, p + 8, 0x5F5E1000);  // time stamp
    put16(b, p + 0x14, optional_header_size);
    put16(b, p + 0x16, 0x0102);  // executable, 32-bit machine

    // Optional header.
    const std::uint32_t o = p + 0x18;
    put16(b, o + 0, 0x010B);  // PE32
    b[o + 2] = 14;            // linker version
    put32(b, o + 4, code_size);
    put32(b, o + 8, data_size);
    put32(b, o + 12, bss_size);
    put32(b, o + 16, plan.entry_point);
    put32(b, o + 20, section_alignment);  // base of code
    put32(b, o + 28, 0x00400000);         // image base
    put32(b, o + 32, section_alignment);
    put32(b, o + 36, file_alignment);
    put16(b, o + 40, 6);    // operating system version
    put16(b, o + 48, 6);    // subsystem version
    put32(b, o + 56, rva);  // size of image
    put32(b, o + 60, headers);
    put16(b, o + 68, 3);         // console subsystem
    put32(b, o + 72, 0x100000);  // stack reserve
    put32(b, o + 76, 0x1000);    // stack commit
    put32(b, o + 80, 0x100000);  // heap reserve
    put32(b, o + 84, 0x1000);    // heap commit
    put32(b, o + 92, 16);        // data directories

    // Object table and raw data.
    for (std::uint32_t i = 0; i < count; ++i) {
        const SectionPlan& s = plan.sections[i];
        const std::uint32_t r = exe.object_table + 40 * i;
        std::memcpy(b.data() + r, s.name.data(), std::min<std::size_t>(s.name.size(), 8));
        put32(b, r + 8, s.virtual_size != 0 ? s.virtual_size : static_cast<std::uint32_t>(s.data.size()));
        put32(b, r + 12, exe.rva[i]);
        put32(b, r + 16, exe.raw_size[i]);
        put32(b, r + 20, exe.raw_position[i]);
        put32(b, r + 36, s.flags);
        std::copy(s.data.begin(), s.data.end(), b.begin() + exe.raw_position[i]);
    }
    return exe;
}

}  // namespace y8test
