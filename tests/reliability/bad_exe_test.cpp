// Damaged and hostile executables, end to end: each row a small executable
// built here, peconv on it, and the last line and status it must get. A
// refused executable leaves no output file; nothing but the output file is
// ever created.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exe_builder.h"
#include "loop_device.h"
#include "process.h"
#include "y8fs_format.h"

using namespace y8test;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The executables are laid out by build_exe: the PE header at 0x80, the
// object table at 0x178, the first object's raw data at 0x400.
constexpr std::uint32_t pe_header = 0x80;
constexpr std::uint32_t object_table = 0x178;
constexpr std::uint32_t record_size = 40;

Bytes one_object() { return build_exe({.sections = {{.name = ".text", .data = pattern(0x200, 41)}}}).bytes; }

Bytes set32(Bytes b, std::size_t at, std::uint32_t value) {
    y8fs::store_le32(b.data() + at, value);
    return b;
}
Bytes set16(Bytes b, std::size_t at, std::uint16_t value) {
    y8fs::store_le16(b.data() + at, value);
    return b;
}
// The first object's virtual address, raw size and raw position.
Bytes object(std::uint32_t rva, std::uint32_t raw_size, std::uint32_t raw_position) {
    Bytes b = set32(one_object(), object_table + 12, rva);
    b = set32(std::move(b), object_table + 16, raw_size);
    return set32(std::move(b), object_table + 20, raw_position);
}

// More than 64 KiB, so that it is read whole and its positions do not wrap.
Bytes large() { return build_exe({.sections = {{.name = ".text", .data = pattern(0x10200, 43)}}}).bytes; }

// 65,535 objects, each one of the whole file: every one fits the file, the
// copy as a whole would be 65,535 times the file.
Bytes objects_sharing_the_file() {
    constexpr std::uint32_t count = 0xFFFF;
    Bytes b = set16(one_object(), pe_header + 6, count);
    const std::uint32_t size = object_table + record_size * count;
    b.resize(size, 0);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t r = object_table + record_size * i;
        b[r] = '.';
        b[r + 1] = 'x';
        y8fs::store_le32(b.data() + r + 12, 0x1000);
        y8fs::store_le32(b.data() + r + 16, size);
        y8fs::store_le32(b.data() + r + 20, 0);
    }
    return b;
}

// A second object of the first one's raw data, at another address.
Bytes two_objects_sharing_data() {
    Bytes b = set16(one_object(), pe_header + 6, 2);
    const std::uint32_t second = object_table + record_size;
    b = set32(std::move(b), second + 12, 0x2000);
    b = set32(std::move(b), second + 16, 0x200);
    return set32(std::move(b), second + 20, 0x400);
}

// Two objects: uninitialised data first, then the second record cut off by
// the end of the file.
Bytes table_past_the_end() {
    Bytes b = build_exe({.sections = {{.name = ".bss", .virtual_size = 0x100, .flags = bss_flags},
                                      {.name = ".text", .data = pattern(0x200, 47)}}})
                  .bytes;
    b.resize(object_table + record_size);
    return b;
}

const std::string eof_name(8, '\x1A');
const std::string eof_record_refused = "Object 1 (" + eof_name +
                                       ") refused: its raw data (pOffset 1A1A1A1Ah, pSize 437918234 Bytes) lies "
                                       "beyond the end of the executable";

struct Row {
    std::string what;
    Bytes exe;
    std::string last_line;
    int status;
};

TEST(DamagedExecutable, EveryRowGetsItsOutcome) {
    const std::string below = "Object 1 (.text) refused: its vOffset ";
    const std::string beyond = "Object 1 (.text) refused: its raw data ";
    const std::string too_large = "Objects refused: the application would be ";
    const Row rows[] = {
        {"e_lfanew beyond a small file", set32(one_object(), 0x3C, 0x2000), eof_record_refused, 1},
        {"e_lfanew 2^32 - 1 in a file read whole", set32(large(), 0x3C, 0xFFFFFFFF), eof_record_refused, 1},
        {"e_lfanew above 65535 wraps onto the header of a small file", set32(one_object(), 0x3C, 0x10080), "Done...",
         0},
        {"65,535 objects, the rest of the table zero", set16(one_object(), pe_header + 6, 0xFFFF),
         "Object 2 () refused: its vOffset 00000000h is below 00000106h", 1},
        {"65,535 objects sharing the file's data", objects_sharing_the_file(),
         "Objects refused: their raw data add up to 171818090160 Bytes, more than the executable's 2621776 Bytes", 1},
        {"two objects sharing their data, together within the file's size", two_objects_sharing_data(), "Done...", 0},
        {"object table past the end", table_past_the_end(),
         "Object 2 (" + eof_name +
             ") refused: its raw data (pOffset 1A1A1A1Ah, pSize 437918234 Bytes) lies beyond the end of the "
             "executable",
         1},
        {"raw data one byte past the end", object(0x1000, 0x200, 0x401),
         beyond + "(pOffset 00000401h, pSize 512 Bytes) lies beyond the end of the executable", 1},
        {"raw data wholly past the end", object(0x1000, 0x200, 0x10000),
         beyond + "(pOffset 00010000h, pSize 512 Bytes) lies beyond the end of the executable", 1},
        {"raw size that wraps 32 bits", object(0x1000, 0xFFFFFD00, 0x400),
         beyond + "(pOffset 00000400h, pSize 4294966528 Bytes) lies beyond the end of the executable", 1},
        {"raw position that wraps 32 bits", object(0x1000, 0x200, 0xFFFFFF00),
         beyond + "(pOffset FFFFFF00h, pSize 512 Bytes) lies beyond the end of the executable", 1},
        {"no raw data, its position past the end", object(0x1000, 0, 0xFFFFFF00), "Done...", 0},
        {"virtual address 0x105", object(0x105, 0x200, 0x400), below + "00000105h is below 00000106h", 1},
        {"virtual address 0", object(0, 0x200, 0x400), below + "00000000h is below 00000106h", 1},
        {"virtual address 0x80000000", object(0x80000000, 0x200, 0x400), below + "80000000h is below 00000106h", 1},
        {"virtual address 0x106", object(0x106, 0x200, 0x400), "Done...", 0},
        // The application's length, RVA - 0x100 + raw size, up to 64 MiB;
        // uninitialised data, however high, adds nothing.
        {"an application of 64 MiB", object(0x3FFFF00, 0x200, 0x400), "Done...", 0},
        {"an application of 64 MiB and one byte", object(0x3FFFF01, 0x200, 0x400),
         too_large + "67108865 Bytes, more than the 67108864 Bytes that can load", 1},
        {"virtual address 0x7FFFFF00", object(0x7FFFFF00, 0x200, 0x400),
         too_large + "2147483648 Bytes, more than the 67108864 Bytes that can load", 1},
        {"no raw data at virtual address 0x7FFFFF00", object(0x7FFFFF00, 0, 0x400), "Done...", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        write_file(dir.path + "/in.exe", row.exe);
        const RunResult r = run("peconv", {"in.exe", "out.app"}, {.cwd = dir.path, .timeout_seconds = 20});
        EXPECT_FALSE(r.signaled);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.err, "");
        const std::string ending = row.last_line + "\n";
        EXPECT_TRUE(r.out.ends_with(ending)) << r.out.substr(r.out.size() > 400 ? r.out.size() - 400 : 0);
        EXPECT_EQ(load_file(dir.path + "/out.app").has_value(), row.status == 0);
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path)) ++files;
        EXPECT_EQ(files, row.status == 0 ? 2u : 1u);
    }
}

}  // namespace
