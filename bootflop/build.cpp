#include "build.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "dos_services.h"
#include "floppy.h"
#include "image.h"
#include "output.h"
#include "workpath.h"

namespace bootflop {

namespace {

struct SystemFile {
    std::string_view name;   // as looked up
    std::string_view label;  // as reported
};
// The labels are padded to one width so that the search results line up; the report follows the
// order of system_files.
constexpr SystemFile boot_file{"BOOT.y8s", "Boot.y8s     search: "};
constexpr SystemFile system16_file{"SYSTEM16.y8s", "System16.y8s search: "};
constexpr SystemFile system32_file{"SYSTEM32.y8s", "System32.y8s search: "};
constexpr std::array system_files{boot_file, system16_file, system32_file};
constexpr std::string_view boot_disk_file = "BOOTDISK.IMG";

constexpr std::string_view help_text[] = {
    "One or more files are missing..",
    "",
    "This tool can make you a Y8_OS bootable floppy.",
    "Just run this tool in the path where these files are located:",
    "-Boot.y8s",
    "-System16.y8s",
    "-System32.y8s",
    "And insert a floppy in drive A:",
    "",
    "Press a key to exit...",
};

std::string Name(const std::string& work_path, const SystemFile& file) { return DosMatchName(work_path, file.name); }

std::string Number(std::uint32_t value) { return std::to_string(value); }

}  // namespace

void Bootflop(std::span<const std::string_view> arguments) {
    TextColour(colour::White);
    PrintLine("bootflop V1.3");
    TextColour(colour::LightGrey);

    const bool have_path = !arguments.empty();
    std::string WorkPath = work_path(have_path ? arguments.front() : std::string_view{});
    if (!names_fit(WorkPath)) {
        ErrorLine("work path too long: the file names formed from it would be longer than 255 characters");
        ProgramEnd(1);
    }

    ObtainDiskBuffer(buffer_size);
    // Every byte that no step sets is zero: the rest of sector 0, the tails of
    // the system areas, the sectors written beyond the image.
    std::fill(DiskBuffer.begin(), DiskBuffer.end(), std::uint8_t{0});

    if (!have_path) {
        WorkPath.clear();
    } else {
        PrintLine("WorkPath: " + WorkPath);
    }

    for (const SystemFile& file : system_files) {
        Print(file.label);
        const std::string name = Name(WorkPath, file);
        const bool exists = FileExists(name);
        Print(exists ? "TRUE" : "FALSE");
        if (exists) {
            Print(" - ");
            Print(std::to_string(GetFileSize(name)));
            Print(" Bytes");
        }
        PrintLine();
    }
    bool missing = false;
    for (const SystemFile& file : system_files) {
        if (!FileExists(Name(WorkPath, file))) missing = true;
    }
    if (missing) {
        for (const std::string_view line : help_text) PrintLine(line);
        WaitKey();
        ProgramEnd(1);
    }

    if (!have_path) {
        PrintLine("To make a Y8_OS boot floppy, put a disk in drive A:");
        PrintLine("and hit a key... All data on this floppy will be deleted !");
        PrintLine("Or press [ESC] to quit.");
        if (WaitKey() == key_esc) ProgramEnd(1);
    }

    const std::string boot_name = Name(WorkPath, boot_file);
    const std::int32_t boot_size = GetFileSize(boot_name);
    if (boot_size > static_cast<std::int32_t>(boot_file_limit)) {
        RefuseAfterKey("Boot.y8s is > 512 Bytes: " + std::to_string(boot_size) + " bytes.");
    }
    // Both system images must fit the buffer and their 8-bit sector counts.
    const std::string system16_name = Name(WorkPath, system16_file);
    const std::string system32_name = Name(WorkPath, system32_file);
    const auto size16 = static_cast<std::uint32_t>(GetFileSize(system16_name));
    const auto size32 = static_cast<std::uint32_t>(GetFileSize(system32_name));
    const Fit fit = fit_system_images(size16, size32);
    if (fit.file != Oversize::none) {
        const bool sys16 = fit.file == Oversize::system16;
        RefuseAfterKey(std::string(sys16 ? "System16.y8s" : "System32.y8s") + " is too large: " +
                       Number(sys16 ? size16 : size32) + " bytes, at most " + Number(fit.most_bytes) + " fit.");
    }
    const SystemAreas areas = fit.areas;
    // The saved image replaces BOOTDISK.IMG: never the floppy being made.
    const std::string boot_disk = WorkPath + std::string(boot_disk_file);
    if (IsDriveMedium(boot_disk)) {
        RefuseAfterKey("BOOTDISK.IMG is drive A:'s own image: saving it would destroy the floppy.");
    }
    // Nor a system file it is made from.
    for (const auto& [name, label] : {std::pair{&boot_name, "Boot.y8s"}, std::pair{&system16_name, "System16.y8s"},
                                      std::pair{&system32_name, "System32.y8s"}}) {
        if (DosSameFile(boot_disk, *name)) {
            RefuseAfterKey(std::string("BOOTDISK.IMG is ") + label + ": saving it would destroy the system file.");
        }
    }

    PrintLine("Preparing image...");
    const auto sector0 = DiskBuffer.first(sector_size);
    ReadSystemFile(boot_name, sector0.first(static_cast<std::size_t>(boot_size)));
    PrintLine("Boot.y8s        : 1 Sector");
    PrintLine("System16.y8s    : " + Number(areas.Sys16Sectr) + " Sector");
    PrintLine("System32.y8s    : " + Number(areas.Sys32Sectr) + " Sector");
    write_counters(sector0, areas);

    DriveParameters drive{};
    if (!BiosDriveParameters(drive)) {
        PrintLine("Err:");
        ProgramEnd(1);
    }
    const DriveGeometry geometry{.cylinders = drive.highest_cylinder + 1u,
                                 .heads = drive.highest_head + 1u,
                                 .sectors_per_track = drive.sectors_per_track};
    const std::uint32_t total = total_sectors(geometry);
    PrintLine("Disk Geometry in CHS: " + Number(geometry.cylinders) + " " + Number(geometry.heads) + " " +
              Number(geometry.sectors_per_track) + " Sectors: " + Number(total) +
              " Space: " + Number(total * static_cast<std::uint32_t>(sector_size)));
    // The superblock says the floppy holds `total` sectors: a medium of
    // another size would be described wrongly.
    std::uint64_t medium_bytes = 0;
    if (DriveMediumSize(medium_bytes) && medium_bytes != std::uint64_t{total} * sector_size) {
        RefuseAfterKey("The disk in drive A: holds " + std::to_string(medium_bytes) + " bytes, not the " +
                       Number(total * static_cast<std::uint32_t>(sector_size)) + " of this drive's floppies.");
    }
    write_medium_size(sector0, total);

    PrintLine("Adding System16...");
    ReadSystemFile(system16_name, DiskBuffer.subspan(system16_offset(), size16));
    PrintLine("Adding System32...");
    ReadSystemFile(system32_name, DiskBuffer.subspan(system32_offset(areas), size32));

    WritePosition position;
    Print("Writing to disk ");
    // Sector 0, which says the floppy is empty, goes first and alone, and is
    // on the medium before any transfer overwrites the old floppy's table:
    // the first half track holds both, and a cut inside it could otherwise
    // leave the old sector 0 over a table that is partly system image.
    WriteSector(0);
    FlushDisk();
    for (std::uint32_t i = 0; i < transfer_count(areas); ++i) {
        WriteHalfTrack(DiskBuffer, position);
        Print(".");
    }
    FlushDisk();
    PrintLine("OK.");

    const auto image = DiskBuffer.first(image_sectors(areas) * sector_size);
    if (!SaveBootDisk(boot_disk, image)) ProgramEnd(1);
    PrintLine("BootDisk Created.");
    PrintLine("Cyl: " + Number(position.cylinder) + " Head: " + Number(position.head) +
              " Sector: " + Number(position.sector) + "  a total of " + Number(position.counter) + " Sectors");
    PrintLine("Y8_OS is now " + Number(static_cast<std::uint32_t>(image.size() / 1024)) + "Kb");

    ReleaseDiskBuffer();
    ProgramEnd(0);
}

}  // namespace bootflop
