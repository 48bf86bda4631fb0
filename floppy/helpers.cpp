// The console and DOS file helpers, the number texts and the fatal exits.
#include <algorithm>
#include <limits>
#include <string>

#include "dos_services.h"
#include "floppy.h"
#include "y8fs.h"

std::string Shown(std::string_view bytes) { return ConsoleIsTerminal() ? y8fs_escaped(bytes) : std::string(bytes); }

void Print(std::string_view text) { ConsoleWrite(text); }

void PrintLine(std::string_view text) {
    ConsoleWrite(text);
    ConsoleWrite("\n");
}

void TextColour(std::uint8_t colour) { SetTextColour(colour); }

// Takes one code only: a cursor key gives 0 here and leaves its second code for the next call.
std::uint8_t WaitKey() {
    WaitKeyAvailable();
    return ReadKey();
}

void RefuseAfterKey(std::string_view line) {
    PrintLine(line);
    WaitKey();
    ProgramEnd(1);
}

void SetTypematic(std::uint8_t delay_code, std::uint8_t rate_code) { SetTypematicRate(delay_code, rate_code); }

std::string ZeroPad(std::int32_t value, std::uint8_t width) {
    std::string text = std::to_string(value);
    // A width above 8 counts as 8: 42 to width 10 gives "00000042".
    const std::size_t wanted = std::min<std::size_t>(width, 8);
    // The zeros go in front of a minus sign too: -5 to width 3 is "0-5".
    if (text.size() < wanted) text.insert(0, wanted - text.size(), '0');
    return text;
}

std::string HexText(std::uint32_t value, std::uint8_t digits) {
    std::string text(digits, '0');
    // Fills from the right, four bits a turn; higher digits are dropped, so 0x1A2F with 2 digits
    // gives "2F".
    for (std::size_t i = digits; i > 0; --i) {
        text[i - 1] = "0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    }
    return text;
}

bool FileExists(std::string_view name) {
    std::uint8_t attributes = 0;
    // Any DOS error counts as absence, not just a missing file.
    if (DosGetAttributes(name, attributes) != dos_ok) return false;
    return (attributes & (dos_attr_directory | dos_attr_volume_label)) == 0;
}

std::uint64_t GetFileLength(std::string_view name) {
    // Reading only: measuring must not need write access to the file.
    DosFile file;
    if (const DosError e = DosOpen(name, DosAccess::Read, file); e != dos_ok) DosErrorExit(e);
    std::uint64_t length = 0;
    if (const DosError e = DosFileLength(file, length); e != dos_ok) DosErrorExit(e);
    if (const DosError e = DosClose(file); e != dos_ok) DosErrorExit(e);
    return length;
}

std::int32_t GetFileSize(std::string_view name) {
    // A host file's length is an off_t: it fits 63 bits.
    return Fit32(static_cast<std::int64_t>(GetFileLength(name)));
}

namespace {

std::string_view DosErrorMeaning(std::uint16_t code) {
    switch (code) {
        case dos_file_not_found:
            return "file not found";
        case dos_path_not_found:
            return "path not found";
        case dos_too_many_open_files:
            return "too many open files";
        case dos_access_denied:
            return "access denied";
        case dos_invalid_handle:
            return "invalid handle";
        case dos_not_enough_memory:
            return "not enough memory";
        case dos_sharing_violation:
            return "in use by another program";
        default:
            return "unknown error";
    }
}

}  // namespace

std::string DosErrorText(std::uint16_t code) {
    return "DOS error " + std::to_string(code) + ": " + std::string(DosErrorMeaning(code));
}

void DosErrorExit(std::uint16_t code) {
    ErrorLine(DosErrorText(code));
    ProgramEnd(code);
}

void RangeError(std::int64_t value) {
    ErrorLine("range error: " + std::to_string(value) + " does not fit");
    ProgramEnd(range_error_status);
}

std::uint16_t Fit16(std::int64_t value) {
    // Tested at 64 bits, before the cast could wrap 65536 to 0.
    if (value < 0 || value > std::numeric_limits<std::uint16_t>::max()) RangeError(value);
    return static_cast<std::uint16_t>(value);
}

std::int32_t Fit32(std::int64_t value) {
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        RangeError(value);
    }
    return static_cast<std::int32_t>(value);
}
