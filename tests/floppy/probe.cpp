// y8-floppy-probe: drives the floppy access unit from the command line for
// the tests.
//   read <sector>            reads the sector, shows its first 16 bytes in hex
//   write <sector> <byte>    writes the sector filled with the byte (decimal)
//   copy <from> <to>         reads one sector and writes it to another
//   keys                     shows the code of every key until ESC
#include <cstdlib>
#include <string>

#include "floppy.h"

namespace {

std::int64_t Number(std::string_view text) { return std::strtoll(std::string(text).c_str(), nullptr, 10); }

void ShowSector(std::int64_t sector) {
    std::string line = "sector " + std::to_string(sector) + ":";
    for (std::size_t i = 0; i < 16; ++i) line += " " + HexText(DiskBuffer[i], 2);
    PrintLine(line);
}

}  // namespace

int main(int argc, char** argv) {
    InitFloppyUnit();
    const auto args = TakeArguments(argc, argv);
    if (args.empty()) return 2;
    if (args[0] == "keys") {
        TextColour(colour::White);
        PrintLine("keys:");
        TextColour(colour::LightGrey);
        for (;;) {
            const std::uint8_t key = WaitKey();
            PrintLine("key " + std::to_string(key));
            if (key == key_esc) return 0;
        }
    }
    ObtainDiskBuffer();
    if (args[0] == "read" && args.size() == 2) {
        ReadSector(Number(args[1]));
        ShowSector(Number(args[1]));
    } else if (args[0] == "write" && args.size() == 3) {
        std::fill(DiskBuffer.begin(), DiskBuffer.end(), static_cast<std::uint8_t>(Number(args[2])));
        WriteSector(Number(args[1]));
        PrintLine("written");
    } else if (args[0] == "copy" && args.size() == 3) {
        ReadSector(Number(args[1]));
        WriteSector(Number(args[2]));
        ShowSector(Number(args[2]));
    } else {
        return 2;
    }
    ReleaseDiskBuffer();
    return 0;
}
