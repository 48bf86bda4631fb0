// Reads the counters of a volume image's first sector with the installed
// format header, and opens a path with the installed library.
#include <y8fs.h>

#include <cstdio>

int main(int argc, char** argv) {
    std::array<std::uint8_t, y8fs::sector_size> sector{};
    std::copy(y8fs::signature.begin(), y8fs::signature.end(), sector.begin() + y8fs::signature_offset);
    std::span<std::uint8_t> counters(sector.data() + y8fs::counters_offset, y8fs::counters_size);
    y8fs::put(counters, y8fs::counter::FirstDataSector, 42u);
    std::printf("FirstDataSector %u\n", y8fs::get(counters, y8fs::counter::FirstDataSector));
    if (argc > 1 && y8fs_open(argv[1], 1) == nullptr) return 2;
    return 0;
}
