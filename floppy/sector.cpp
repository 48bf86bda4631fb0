// Sector access to drive A:, the disk buffer and the start-up step.
#include <algorithm>
#include <string>

#include "dos_services.h"
#include "floppy.h"
#include "y8fs_format.h"

std::span<std::uint8_t> DiskBuffer;

void InitFloppyUnit() {
    StartServices();
    SetTypematic(0, 0);  // repeat after 250 ms, 30 times a second
}

std::vector<std::string_view> TakeArguments(int argc, char** argv) {
    std::vector<std::string_view> arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.size() > dos_string_max) {
            ErrorLine("argument too long (more than 255 characters): " + std::string(argument.substr(0, 40)) + "...");
            ProgramEnd(1);
        }
        arguments.push_back(argument);
    }
    return arguments;
}

void ObtainDiskBuffer(std::size_t size) {
    // Keys typed before the program is ready must not answer its first question.
    DiscardTypeahead();
    std::uint8_t* block = DosAllocate(size);
    if (block == nullptr) {
        PrintLine("Allocation Of DiskBuffer Failed...");
        WaitKey();
        ProgramEnd(1);
    }
    DiskBuffer = {block, size};
}

void ReleaseDiskBuffer() {
    DosFree(DiskBuffer.data());
    DiskBuffer = {};
}

Chs SectorToChs(std::int64_t sector) {
    const std::uint16_t number = Fit16(sector);
    using y8fs::floppy_heads, y8fs::floppy_sectors_per_track;
    const int cylinder = number / (floppy_sectors_per_track * floppy_heads);
    if (cylinder > 255) RangeError(cylinder);  // the cylinder is 8 bits wide
    return {static_cast<std::uint8_t>(cylinder),
            static_cast<std::uint8_t>(number / floppy_sectors_per_track % floppy_heads),
            static_cast<std::uint8_t>(number % floppy_sectors_per_track + 1)};
}

namespace {

void Prompt(std::string_view failure, std::string_view request) {
    ReportDiskFailure();
    PrintLine();
    PrintLine(failure);
    PrintLine(request);
    PrintLine("  Press ESC to cancel.");
    if (WaitKey() == key_esc) ProgramEnd(1);
}

// One series of attempts, back to back: no reset and no pause between them.
bool Series(bool write, const Chs& at, std::span<std::uint8_t> sector) {
    for (int attempt = 0; attempt < attempts_per_series; ++attempt) {
        const bool ok = write ? BiosDiskWrite(1, at.cylinder, at.head, at.sector, sector)
                              : BiosDiskRead(1, at.cylinder, at.head, at.sector, sector);
        if (ok) return true;
    }
    return false;
}

// The sector of DiskBuffer at `offset` (as much of it as the buffer holds).
std::span<std::uint8_t> BufferSector(std::size_t offset) {
    const std::size_t from = std::min(offset, DiskBuffer.size());
    return DiskBuffer.subspan(from, std::min(DiskBuffer.size() - from, y8fs::sector_size));
}

}  // namespace

void ReadPrompt() { Prompt("Error Reading Sector...", "  Please Insert A Floppy and press enter."); }
void WritePrompt() { Prompt("Error Writing Sector...", "  Please Insert A Writable Floppy and press enter."); }

void ReadSector(std::int64_t sector) {
    const Chs at = SectorToChs(sector);
    while (!Series(false, at, BufferSector(0))) ReadPrompt();
}

void WriteSector(std::int64_t sector) { WriteSectorFrom(sector, 0); }

void WriteSectorFrom(std::int64_t sector, std::size_t offset) {
    const Chs at = SectorToChs(sector);
    while (!Series(true, at, BufferSector(offset))) WritePrompt();
}

bool TryWriteRun(std::int64_t first, std::size_t count) {
    if (count == 0) return true;
    // Every sector of the run must have a number and a cylinder.
    (void)SectorToChs(first);
    (void)SectorToChs(first + static_cast<std::int64_t>(count) - 1);
    const auto run = DiskBuffer.first(std::min(DiskBuffer.size(), count * y8fs::sector_size));
    return DiskWriteRun(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(count), run);
}

void FlushDisk() {
    if (DiskFlush()) return;
    ReportDiskFailure();
    PrintLine();
    PrintLine("Error Writing Sector...");
    ProgramEnd(1);
}
