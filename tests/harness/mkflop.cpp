// y8-mkflop <image>: writes an empty 1.44 MB Y8_FS floppy image, as a boot
// floppy would be made, for demos and manual tests.
#include <cstdio>
#include <exception>

#include "floppy_image.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: y8-mkflop <image>\n");
        return 1;
    }
    try {
        y8test::write_floppy(argv[1], y8test::FloppyPlan{}, {});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "y8-mkflop: %s\n", e.what());
        return 1;
    }
    return 0;
}
