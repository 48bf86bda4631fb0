#include "program.h"

#include <string>
#include <string_view>
#include <vector>

#include "convert.h"
#include "dos_services.h"
#include "floppy.h"

namespace {

// The working memory (two blocks of 64,000 bytes under DOS); the input window
// lies in its first 65,536 bytes.
constexpr std::size_t working_memory_size = 128000;

// A block of memory from DosAllocate, given back when it goes out of scope.
struct Block {
    std::uint8_t* bytes = nullptr;
    Block() = default;
    ~Block() {
        if (bytes != nullptr) DosFree(bytes);
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
};

void PrintLines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) PrintLine(line);
}

int Usage() {
    // Two texts without a line end: an 80-column screen wraps them.
    Print("This tool converts an executable made by, for example Microsoft Visual C++, into");
    Print(
        "an Y8_OS compatible application... The input executable must a 32Bit EXE, like  most WIN32 "
        "applications "
        "are... ");
    PrintLine();
    PrintLine("   Usage: peconv <exefile> <output>");
    (void)WaitKey();
    return 1;
}

int HeapOverflow() {
    SetVideoMode(3);
    PrintLine("Heap overflow");
    WaitKeyAvailable();  // the key stays queued
    return 1;
}

// A failure of the output file: one line naming the file and the reason.
int OutputFailure(std::string_view action, std::string_view name, DosError error) {
    ErrorLine("Cannot " + std::string(action) + " output file " + std::string(name) + ": " + DosErrorText(error));
    return 1;
}

// Writes the piece at its position; 0 or the failing operation's DOS error,
// with `action` naming that operation.
DosError WritePiece(DosFile& file, const peconv::Piece& piece, std::string_view& action) {
    action = "position";
    if (const DosError e = DosSeek(file, piece.position); e != dos_ok) return e;
    action = "write";
    return DosWrite(file, piece.bytes);
}

}  // namespace

int RunPeconv(int argc, char** argv) {
    SetTextMode();
    ClearScreen();
    PrintLine("PECONV V1.0");
    if (argc != 3) return Usage();
    const std::vector<std::string_view> arguments = TakeArguments(argc, argv);

    Block working;
    working.bytes = DosAllocate(working_memory_size);
    if (working.bytes == nullptr) return HeapOverflow();
    const std::string_view exefile = arguments[0];
    const std::string_view output = arguments[1];

    Print("EXEFILE    : ");
    PrintLine(exefile);
    Print("OUTFILE    : ");
    PrintLine(output);
    // The output replaces its name: never the executable read.
    if (DosSameFile(output, exefile)) {
        PrintLine("The output file is the executable itself: nothing written.");
        return 1;
    }
    Print("SIZE       : ");
    const std::int32_t size = GetFileSize(exefile);
    PrintLine(std::to_string(size));

    // A larger executable is read whole, into a block of its own.
    const std::uint32_t to_read = peconv::bytes_to_read(static_cast<std::uint32_t>(size));
    Block whole;
    std::uint8_t* window = working.bytes;
    if (to_read > working_memory_size) {
        whole.bytes = DosAllocate(to_read);
        if (whole.bytes == nullptr) return HeapOverflow();
        window = whole.bytes;
    }
    Print("READING...");
    {
        DosFile in;
        if (const DosError e = DosOpen(exefile, DosAccess::Read, in); e != dos_ok) DosErrorExit(e);
        if (const DosError e = DosRead(in, {window, to_read}); e != dos_ok) DosErrorExit(e);
        (void)DosClose(in);  // read only: nothing to lose
    }
    PrintLine("DONE");
    const peconv::Input input{.bytes = {window, to_read}, .file_size = static_cast<std::uint32_t>(size)};

    const peconv::DosHeader dos = peconv::read_dos_header(input);
    PrintLines(peconv::dos_report(dos));
    if (!peconv::is_new_format(dos)) {
        PrintLine(peconv::old_format_refusal);
        return 1;
    }
    const peconv::PeHeader pe = peconv::read_pe_header(input);
    PrintLines(peconv::pe_report(pe));
    PrintLine();

    // Every object is checked before the output file exists, so that a
    // refused executable leaves no half-written file behind.
    if (const auto refusal = peconv::table_refusal(input, pe)) {
        PrintLine(*refusal);
        return 1;
    }

    // Written beside its name and renamed over it once complete and on the
    // disk: a symbolic link of that name is replaced, not followed, and a
    // failure leaves the old file or none.
    DosFile out;
    if (const DosError e = DosCreateBeside(output, out); e != dos_ok) return OutputFailure("create", output, e);
    std::string_view action;
    for (std::uint16_t i = 0; i < pe.object_count; ++i) {
        const peconv::Object object = peconv::read_object(input, pe, i);
        PrintLines(peconv::object_report(object));
        if (const DosError e = WritePiece(out, peconv::object_piece(input, object), action); e != dos_ok) {
            return OutputFailure(action, output, e);
        }
        PrintLine();
    }
    // The stub goes last: its bytes stand whatever an object put there.
    PrintLine("Fixing addresses...");
    if (const DosError e = WritePiece(out, peconv::entry_stub(pe.entry_point), action); e != dos_ok) {
        return OutputFailure(action, output, e);
    }
    if (const DosError e = DosCommit(out); e != dos_ok) return OutputFailure("close", output, e);
    PrintLine("Done...");
    return 0;
}
