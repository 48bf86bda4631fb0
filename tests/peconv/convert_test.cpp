// The conversion on executables built in memory: the report lines, the input
// window, the checks of the objects, and the bytes of the application file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert.h"
#include "exe_builder.h"
#include "y8fs_format.h"

using namespace peconv;
using namespace y8test;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

Input input_of(const Bytes& file) { return {.bytes = file, .file_size = static_cast<std::uint32_t>(file.size())}; }

// Positioning past the end does not extend a file; writing there does.
void lay(Bytes& file, const Piece& piece) {
    if (piece.bytes.empty()) return;
    if (file.size() < piece.position + piece.bytes.size()) file.resize(piece.position + piece.bytes.size(), 0);
    std::copy(piece.bytes.begin(), piece.bytes.end(), file.begin() + piece.position);
}

// The application file as the program writes it: the objects in table order,
// then the stub; bytes that nothing writes are zero, as in a file that was
// positioned past its end.
Bytes application_file(const Bytes& exe) {
    const Input input = input_of(exe);
    const PeHeader pe = read_pe_header(input);
    Bytes file;
    for (std::uint16_t i = 0; i < pe.object_count; ++i) {
        const Object object = read_object(input, pe, i);
        const auto refusal = object_refusal(input, object);
        EXPECT_FALSE(refusal) << *refusal;
        if (!refusal) lay(file, object_piece(input, object));
    }
    lay(file, entry_stub(pe.entry_point));
    // The length that the size check judges is the length written.
    EXPECT_EQ(file.size(), application_size(input, pe));
    return file;
}

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t count) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

std::string with_nuls(const char* text, std::size_t size) { return std::string(text, size); }

const Bytes part_example_stub = {0xE8, 0xFB, 0x0E, 0x00, 0x00, 0xCB};

}  // namespace

TEST(PeconvReport, LinesOfATypicalExecutable) {
    Exe exe = build_exe({.sections = {{.name = ".text", .data = pattern(0x17A, 1), .flags = code_flags},
                                      {.name = ".bss", .virtual_size = 0x2345, .flags = bss_flags}},
                         .entry_point = 0x1010});
    const Input input = input_of(exe.bytes);
    const DosHeader dos = read_dos_header(input);
    EXPECT_TRUE(is_new_format(dos));
    EXPECT_EQ(dos_report(dos),
              (Lines{"ID                : MZ", "EntryPoint        : 0:0", "NEW               : TRUE"}));

    const PeHeader pe = read_pe_header(input);
    EXPECT_EQ(pe_report(pe), (Lines{
                                 "NEW Header Offset : 00000080",
                                 with_nuls("NEW Header Sign   : PE\0\0", 24),
                                 "Needs a CPU type  : 014C",
                                 "RVA EntryPoint    : 00001010",
                                 "Objects           : 0002",
                                 "Remaining HeaderBs: 00E0",
                             }));
    EXPECT_EQ(pe.object_table, 0x80u + 0x18 + 0xE0);

    EXPECT_EQ(object_report(read_object(input, pe, 0)), (Lines{
                                                            with_nuls("Obj Name          : .text\0\0\0", 28),
                                                            "Flags             : 60000020h",
                                                            "pSize             : 512 Bytes",
                                                            "pOffset           : 00000400h",
                                                            "vSize             : 378 Bytes",
                                                            "vOffset           : 00001000h",
                                                        }));
    // Sizes are shown as signed numbers.
    y8fs::store_le32(exe.bytes.data() + exe.object_table + 40 + 8, 0xFFFFFFFF);
    EXPECT_EQ(object_report(read_object(input, pe, 1)), (Lines{
                                                            with_nuls("Obj Name          : .bss\0\0\0\0", 28),
                                                            "Flags             : C0000080h",
                                                            "pSize             : 0 Bytes",
                                                            "pOffset           : 00000000h",
                                                            "vSize             : -1 Bytes",
                                                            "vOffset           : 00002000h",
                                                        }));
}

// Only the word at 0x18 decides; what lies past the end of a short file reads
// as the end-of-file mark.
TEST(PeconvReport, DosHeaderCases) {
    Bytes plain_dos(0x200, 0);
    plain_dos[0] = 'M';
    plain_dos[1] = 'Z';
    y8fs::store_le16(plain_dos.data() + 0x14, 256);
    y8fs::store_le16(plain_dos.data() + 0x16, 0xFFF0);
    y8fs::store_le16(plain_dos.data() + 0x18, 0x1C);
    const Bytes three_bytes = {'M', 'Z', 7};
    Bytes new_format(0x19, 0);
    new_format[0x18] = 0x40;

    struct Case {
        const char* what;
        Bytes file;
        bool new_format;
        Lines lines;
    };
    const Case cases[] = {
        {"empty",
         {},
         false,
         {"ID                : \x1A\x1A", "EntryPoint        : 6682:6682", "NEW               : FALSE"}},
        {"plain DOS",
         plain_dos,
         false,
         {"ID                : MZ", "EntryPoint        : 256:65520", "NEW               : FALSE"}},
        {"three bytes",
         three_bytes,
         false,
         {"ID                : MZ", "EntryPoint        : 6682:6682", "NEW               : FALSE"}},
        {"high byte past the end",
         new_format,
         false,
         {with_nuls("ID                : \0\0", 22), "EntryPoint        : 0:0", "NEW               : FALSE"}},
    };
    for (const Case& c : cases) {
        const DosHeader dos = read_dos_header(input_of(c.file));
        EXPECT_EQ(is_new_format(dos), c.new_format) << c.what;
        EXPECT_EQ(dos_report(dos), c.lines) << c.what;
    }
}

// A header position of 65,664 addresses a 64 KiB window at 128; a file larger
// than the window is read whole and its positions do not wrap.
TEST(PeconvInput, HeaderPositionWrapsOnlyInTheWindow) {
    struct Case {
        std::size_t file_size;
        std::uint16_t machine;  // of the header that is read
    };
    const Case cases[] = {{0x600, 0x014C}, {65536, 0x014C}, {65537, 0x1A1A}, {65664 + 0x200, 0x8664}};
    for (const Case& c : cases) {
        Exe exe = build_exe({.sections = {{.name = ".text", .data = pattern(0x200, 3)}}});
        exe.bytes.resize(c.file_size, 0);
        y8fs::store_le32(exe.bytes.data() + 0x3C, 65664);
        if (c.file_size >= 65664 + 0x18) {
            std::copy(exe.bytes.begin() + 0x80, exe.bytes.begin() + 0x98, exe.bytes.begin() + 65664);
            y8fs::store_le16(exe.bytes.data() + 65664 + 4, 0x8664);
        }
        const PeHeader pe = read_pe_header(input_of(exe.bytes));
        EXPECT_EQ(pe.machine, c.machine) << c.file_size;
        EXPECT_EQ(pe_report(pe)[0], "NEW Header Offset : 00010080") << c.file_size;
    }
}

// The one-object example: stub, 0xFA gap bytes of zero, the object's 512
// bytes at 0xF00 to 0x10FF, 4352 bytes in all.
TEST(PeconvOutput, OneObject) {
    const Bytes code = pattern(0x200, 5);
    const Exe exe = build_exe({.sections = {{.name = ".text", .data = code}}, .entry_point = 0x1000});
    ASSERT_EQ(exe.raw_position[0], 0x400u);
    const Bytes file = application_file(exe.bytes);
    ASSERT_EQ(file.size(), 4352u);
    EXPECT_EQ(slice(file, 0, 6), part_example_stub);
    EXPECT_EQ(slice(file, 6, 0xF00 - 6), Bytes(0xF00 - 6, 0));
    EXPECT_EQ(slice(file, 0xF00, 0x200), code);
}

// Three objects a page apart with zero gaps between them, and uninitialised
// data after them that neither adds to the file nor extends it.
TEST(PeconvOutput, SeveralObjectsAndUninitialisedData) {
    const Bytes text = pattern(0x300, 7), rdata = pattern(0x80, 9), data = pattern(0x200, 11);
    const Exe exe = build_exe({.sections = {{.name = ".text", .data = text, .flags = code_flags},
                                            {.name = ".rdata", .data = rdata, .flags = rdata_flags},
                                            {.name = ".data", .data = data, .flags = data_flags},
                                            {.name = ".bss", .virtual_size = 0x800, .flags = bss_flags}}});
    ASSERT_EQ(exe.rva, (std::vector<std::uint32_t>{0x1000, 0x2000, 0x3000, 0x4000}));
    const Bytes file = application_file(exe.bytes);
    ASSERT_EQ(file.size(), 0x2F00u + 0x200);
    Bytes expected(0x3100, 0);
    std::copy(part_example_stub.begin(), part_example_stub.end(), expected.begin());
    std::copy(text.begin(), text.end(), expected.begin() + 0xF00);
    std::copy(rdata.begin(), rdata.end(), expected.begin() + 0x1F00);
    std::copy(data.begin(), data.end(), expected.begin() + 0x2F00);
    EXPECT_EQ(file, expected);
}

TEST(PeconvOutput, NoObjectsGiveTheStubAlone) {
    const Exe exe = build_exe({.sections = {}, .entry_point = 0x1000});
    EXPECT_EQ(application_file(exe.bytes), part_example_stub);
}

// The displacement counts from RVA 0x105, in two's complement below it.
TEST(PeconvOutput, EntryStubDisplacement) {
    struct Case {
        std::uint32_t entry;
        Bytes stub;
    };
    const Case cases[] = {
        {0x1000, {0xE8, 0xFB, 0x0E, 0x00, 0x00, 0xCB}},
        {0x1234, {0xE8, 0x2F, 0x11, 0x00, 0x00, 0xCB}},
        {0x105, {0xE8, 0x00, 0x00, 0x00, 0x00, 0xCB}},
        {0, {0xE8, 0xFB, 0xFE, 0xFF, 0xFF, 0xCB}},
    };
    for (const Case& c : cases) {
        const Piece stub = entry_stub(c.entry);
        EXPECT_EQ(stub.position, 0u);
        EXPECT_EQ(stub.bytes, c.stub) << std::hex << c.entry;
    }
}

// Where objects overlap in the file, the later one in the table wins; an
// object at the lowest allowed RVA follows the stub directly.
TEST(PeconvOutput, OverlappingObjects) {
    const Bytes first = pattern(0x400, 13), second = pattern(0x200, 17), low = pattern(0x200, 19);
    Exe exe = build_exe(
        {.sections = {
             {.name = ".one", .data = first}, {.name = ".two", .data = second}, {.name = ".low", .data = low}}});
    y8fs::store_le32(exe.bytes.data() + exe.object_table + 40 + 12, 0x1300);  // inside .one
    y8fs::store_le32(exe.bytes.data() + exe.object_table + 80 + 12, lowest_object_rva);
    const Bytes file = application_file(exe.bytes);
    ASSERT_EQ(file.size(), 0x1400u);
    EXPECT_EQ(slice(file, 0, 6), part_example_stub);
    EXPECT_EQ(slice(file, 6, 0x200), low);
    EXPECT_EQ(slice(file, 0xF00, 0x300), slice(first, 0, 0x300));
    EXPECT_EQ(slice(file, 0x1200, 0x200), second);
}

// An executable larger than the window is read whole: object data past its
// first 64 KiB comes from where it is, not from a wrapped position.
TEST(PeconvOutput, ExecutableLargerThanTheWindow) {
    const Bytes text = pattern(0x10000, 23), data = pattern(0x1000, 29);
    const Exe exe = build_exe(
        {.sections = {{.name = ".text", .data = text}, {.name = ".data", .data = data}}, .entry_point = 0x1234});
    ASSERT_EQ(exe.raw_position[1], 0x10400u);
    ASSERT_GT(exe.bytes.size(), window_size);
    const Bytes file = application_file(exe.bytes);
    ASSERT_EQ(file.size(), 0x10F00u + 0x1000);
    EXPECT_EQ(slice(file, 0, 6), (Bytes{0xE8, 0x2F, 0x11, 0x00, 0x00, 0xCB}));
    EXPECT_EQ(slice(file, 0xF00, 0x10000), text);
    EXPECT_EQ(slice(file, 0x10F00, 0x1000), data);
}

// Objects that cannot be placed: too low an RVA (signed, as the file position
// is), raw data beyond the end of the executable.
TEST(PeconvChecks, ObjectRefusals) {
    struct Case {
        std::uint32_t rva;
        std::uint32_t raw_position;
        std::uint32_t raw_size;
        std::string refusal;  // empty: accepted
    };
    const std::string beyond = "Object 1 (.text) refused: its raw data ";
    const std::string below = "Object 1 (.text) refused: its vOffset ";
    const Case cases[] = {
        {0x106, 0x400, 0x200, ""},
        {0x7FFFF000, 0x400, 0x200, ""},
        {0x105, 0x400, 0x200, below + "00000105h is below 00000106h"},
        {0, 0x400, 0x200, below + "00000000h is below 00000106h"},
        {0x80001000, 0x400, 0x200, below + "80001000h is below 00000106h"},
        {0x1000, 0x400, 0x200, ""},  // ends at the end of the file
        {0x1000, 0x401, 0x200, beyond + "(pOffset 00000401h, pSize 512 Bytes) lies beyond the end of the executable"},
        {0x1000, 0x600, 1, beyond + "(pOffset 00000600h, pSize 1 Bytes) lies beyond the end of the executable"},
        {0x1000, 0x400, 0xFFFFFFFF,
         beyond + "(pOffset 00000400h, pSize 4294967295 Bytes) lies beyond the end of the executable"},
        {0x1000, 0xFFFFFF00, 0x200,
         beyond + "(pOffset FFFFFF00h, pSize 512 Bytes) lies beyond the end of the executable"},
        {0x1000, 0xFFFFFF00, 0, ""},  // no raw data: its position does not matter
    };
    for (const Case& c : cases) {
        Exe exe = build_exe({.sections = {{.name = ".text", .data = pattern(0x200, 31)}}});
        ASSERT_EQ(exe.bytes.size(), 0x600u);
        std::uint8_t* record = exe.bytes.data() + exe.object_table;
        y8fs::store_le32(record + 12, c.rva);
        y8fs::store_le32(record + 16, c.raw_size);
        y8fs::store_le32(record + 20, c.raw_position);
        const Input input = input_of(exe.bytes);
        const auto refusal = object_refusal(input, read_object(input, read_pe_header(input), 0));
        EXPECT_EQ(refusal.value_or(""), c.refusal) << std::hex << c.rva << " " << c.raw_position << " " << c.raw_size;
    }
}

// A table that claims more objects than the file holds: the records past the
// end read as end-of-file marks and are refused by their number and name.
TEST(PeconvChecks, ObjectTablePastTheEnd) {
    Exe exe = build_exe({.sections = {{.name = ".textbss", .data = pattern(0x200, 37)}}});
    y8fs::store_le16(exe.bytes.data() + 0x80 + 6, 3);
    exe.bytes.resize(exe.object_table + 40);  // the file ends after the first record
    const Input input = input_of(exe.bytes);
    const PeHeader pe = read_pe_header(input);
    const Object first = read_object(input, pe, 0);
    EXPECT_EQ(object_report(first)[0], "Obj Name          : .textbss");
    // Its raw data now lies past the cut.
    EXPECT_EQ(object_refusal(input, first).value_or(""),
              "Object 1 (.textbss) refused: its raw data (pOffset 00000400h, pSize 512 Bytes) lies beyond the end of "
              "the executable");
    const Object second = read_object(input, pe, 1);
    EXPECT_EQ(second.virtual_address, 0x1A1A1A1Au);
    EXPECT_EQ(object_refusal(input, second).value_or(""),
              "Object 2 (\x1A\x1A\x1A\x1A\x1A\x1A\x1A\x1A) refused: its raw data (pOffset 1A1A1A1Ah, pSize "
              "437918234 Bytes) lies beyond the end of the executable");
}
