#include "convert.h"

#include <algorithm>

#include "floppy.h"
#include "y8fs_format.h"

namespace peconv {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> bytes_at(const Input& input, std::uint64_t position) {
    std::array<std::uint8_t, N> bytes{};
    // Going through byte_at for each byte keeps a field right across the window's edge: in a
    // wrapping window, a two-byte field at 65,535 takes bytes 65,535 and 0.
    for (std::size_t i = 0; i < N; ++i) bytes[i] = byte_at(input, position + i);
    return bytes;
}

// Keeps all N bytes, zeros included: the name ".text" still gives eight characters, where
// short_name gives five.
template <std::size_t N>
std::string as_chars(const std::array<std::uint8_t, N>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The name up to its first zero byte, for messages.
std::string short_name(const Object& object) {
    std::string name;
    for (const std::uint8_t c : object.name) {
        // A name that fills all eight bytes has no zero; the loop then ends with the array.
        if (c == 0) break;
        name += static_cast<char>(c);
    }
    return name;
}

}  // namespace

std::uint32_t bytes_to_read(std::uint32_t file_size) { return file_size <= window_size ? window_size : file_size; }

bool wraps(const Input& input) { return input.file_size <= window_size; }

std::uint8_t byte_at(const Input& input, std::uint64_t position) {
    // Position 0x10005 becomes 5 here. Without wrapping, a position past the end is kept and falls
    // to the mark below.
    if (wraps(input)) position %= window_size;
    return position < input.bytes.size() ? input.bytes[position] : end_of_file_mark;
}

std::uint16_t u16_at(const Input& input, std::uint64_t position) {
    return y8fs::load_le16(bytes_at<2>(input, position).data());
}

std::uint32_t u32_at(const Input& input, std::uint64_t position) {
    return y8fs::load_le32(bytes_at<4>(input, position).data());
}

DosHeader read_dos_header(const Input& input) {
    return {
        .id = bytes_at<2>(input, dos_signature),
        .entry_ip = u16_at(input, dos_entry_ip),
        .entry_cs = u16_at(input, dos_entry_cs),
        .relocations = u16_at(input, dos_relocations),
    };
}

bool is_new_format(const DosHeader& dos) { return dos.relocations == new_format_mark; }

PeHeader read_pe_header(const Input& input) {
    PeHeader pe;
    pe.offset = u32_at(input, dos_new_header);
    pe.position = pe.offset;  // byte_at takes only the low 16 bits in a window
    pe.signature = bytes_at<4>(input, pe.position + pe_signature);
    pe.machine = u16_at(input, pe.position + pe_machine);
    pe.object_count = u16_at(input, pe.position + pe_object_count);
    pe.optional_size = u16_at(input, pe.position + pe_optional_size);
    pe.entry_point = u32_at(input, pe.position + pe_entry_point);
    // The table follows the optional header, whose length varies: with P = 0x80 and optional_size
    // = 0xE0 it starts at 0x80 + 0x18 + 0xE0 = 0x178.
    pe.object_table = pe.position + pe_optional_header + pe.optional_size;
    return pe;
}

Object read_object(const Input& input, const PeHeader& pe, std::uint16_t index) {
    // Widened before multiplying, so the whole sum is 64-bit; index 2 lies 80 bytes into the
    // table.
    const std::uint64_t record = pe.object_table + std::uint64_t{object_record_size} * index;
    return {
        .index = index,
        .name = bytes_at<object_name_size>(input, record + object_name),
        .virtual_size = u32_at(input, record + object_virtual_size),
        .virtual_address = u32_at(input, record + object_virtual_address),
        .raw_size = u32_at(input, record + object_raw_size),
        .raw_position = u32_at(input, record + object_raw_position),
        .flags = u32_at(input, record + object_flags),
    };
}

std::vector<std::string> dos_report(const DosHeader& dos) {
    return {
        "ID                : " + as_chars(dos.id),
        "EntryPoint        : " + std::to_string(dos.entry_ip) + ":" + std::to_string(dos.entry_cs),
        std::string("NEW               : ") + (is_new_format(dos) ? "TRUE" : "FALSE"),
    };
}

std::vector<std::string> pe_report(const PeHeader& pe) {
    return {
        "NEW Header Offset : " + HexText(pe.offset, 8),       "NEW Header Sign   : " + as_chars(pe.signature),
        "Needs a CPU type  : " + HexText(pe.machine, 4),      "RVA EntryPoint    : " + HexText(pe.entry_point, 8),
        "Objects           : " + HexText(pe.object_count, 4), "Remaining HeaderBs: " + HexText(pe.optional_size, 4),
    };
}

// Sizes are printed as signed numbers, so a vSize field of 0xFFFFFFFF shows as -1. The checks use
// the unsigned raw size instead.
std::vector<std::string> object_report(const Object& object) {
    return {
        "Obj Name          : " + as_chars(object.name),
        "Flags             : " + HexText(object.flags, 8) + "h",
        "pSize             : " + std::to_string(static_cast<std::int32_t>(object.raw_size)) + " Bytes",
        "pOffset           : " + HexText(object.raw_position, 8) + "h",
        "vSize             : " + std::to_string(static_cast<std::int32_t>(object.virtual_size)) + " Bytes",
        "vOffset           : " + HexText(object.virtual_address, 8) + "h",
    };
}

std::optional<std::string> object_refusal(const Input& input, const Object& object) {
    // Messages count objects from 1, while index counts from 0.
    const std::string which = "Object " + std::to_string(object.index + 1) + " (" + short_name(object) + ") refused: ";
    // The file position is RVA - 0x100 in signed arithmetic: an RVA with the
    // top bit set lies before the file, not 2 GiB into it.
    if (static_cast<std::int32_t>(object.virtual_address) < static_cast<std::int32_t>(lowest_object_rva)) {
        return which + "its vOffset " + HexText(object.virtual_address, 8) + "h is below " +
               HexText(lowest_object_rva, 8) + "h";
    }
    // An object without raw data (uninitialised data) takes nothing from the
    // file, wherever its position points.
    if (object.raw_size != 0 && std::uint64_t{object.raw_position} + object.raw_size > input.file_size) {
        return which + "its raw data (pOffset " + HexText(object.raw_position, 8) + "h, pSize " +
               std::to_string(object.raw_size) + " Bytes) lies beyond the end of the executable";
    }
    return std::nullopt;
}

std::optional<std::string> table_refusal(const Input& input, const PeHeader& pe) {
    std::uint64_t raw_total = 0;
    for (std::uint16_t i = 0; i < pe.object_count; ++i) {
        const Object object = read_object(input, pe, i);
        if (auto refusal = object_refusal(input, object)) return refusal;
        raw_total += object.raw_size;
    }
    if (raw_total > input.file_size) {
        return "Objects refused: their raw data add up to " + std::to_string(raw_total) +
               " Bytes, more than the executable's " + std::to_string(input.file_size) + " Bytes";
    }
    if (const std::uint64_t size = application_size(input, pe); size > max_application_size) {
        return "Objects refused: the application would be " + std::to_string(size) + " Bytes, more than the " +
               std::to_string(max_application_size) + " Bytes that can load";
    }
    return std::nullopt;
}

std::uint64_t application_size(const Input& input, const PeHeader& pe) {
    // Starting from the stub's length gives 6 for a table with no objects or with only empty ones.
    std::uint64_t size = stub_size;
    for (std::uint16_t i = 0; i < pe.object_count; ++i) {
        const Object object = read_object(input, pe, i);
        // Uninitialised data takes no room in the file, wherever it lies.
        if (object.raw_size == 0) continue;
        // The maximum is taken because objects may come in any order or overlap. RVA 0x1000 with
        // 0x200 raw bytes ends at 0x1000 - 0x100 + 0x200 = 0x1100.
        size = std::max(size, std::uint64_t{object.virtual_address} - image_origin + object.raw_size);
    }
    return size;
}

Piece object_piece(const Input& input, const Object& object) {
    // The subtraction would wrap for an RVA below image_origin, which object_refusal rules out. An
    // object without raw data gives a piece with no bytes.
    Piece piece{.position = object.virtual_address - image_origin, .bytes = {}};
    piece.bytes.reserve(object.raw_size);
    for (std::uint32_t k = 0; k < object.raw_size; ++k) {
        piece.bytes.push_back(byte_at(input, std::uint64_t{object.raw_position} + k));
    }
    return piece;
}

Piece entry_stub(std::uint32_t entry_point) {
    // The call's displacement counts from the end of the call instruction,
    // RVA image_origin + 5; two's complement when the entry lies below it.
    const std::uint32_t displacement = entry_point - (image_origin + 5);
    // Entry point 0x1000 gives 0x1000 - 0x105 = 0xEFB, while 0x100 gives 0xFFFFFFFB, which is -5.
    // The displacement fills bytes 1 to 4, so the return at byte 5 is where the call comes back.
    Piece stub{.position = 0, .bytes = std::vector<std::uint8_t>(stub_size)};
    stub.bytes[0] = stub_call;
    y8fs::store_le32(stub.bytes.data() + 1, displacement);
    stub.bytes[5] = stub_return;
    return stub;
}

}  // namespace peconv
