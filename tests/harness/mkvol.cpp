// y8-mkvol <device> <max-objects>: writes an empty volume's first sector,
// for demos and manual tests before a volume is made the regular way.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "volume_builder.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: y8-mkvol <device> <max-objects> <sectors>\n");
        return 1;
    }
    y8test::SuperblockSpec sb;
    sb.max_objects = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    sb.max_sectors = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    try {
        y8test::write_volume(argv[1], sb, {});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "y8-mkvol: %s\n", e.what());
        return 1;
    }
    return 0;
}
