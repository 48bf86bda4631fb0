// Allocation that never fails back to its caller: the tools cannot do their
// job without the memory, so running out ends the program.
#include <cstdio>
#include <cstdlib>

#include "y8fs.h"

void* safalloc(std::size_t size) {
    if (size == 0) {
        std::fprintf(stderr, "PEPPEREPPEEEEE!!! Zero-length alloc req.\n");
        std::exit(1);
    }
    void* block = std::malloc(size);
    if (block == nullptr) {
        std::perror("safalloc");
        std::exit(1);
    }
    return block;
}

void* safrealloc(void* block, std::size_t size) {
    if (block == nullptr) return safalloc(size);
    void* resized = std::realloc(block, size);
    if (resized == nullptr) {
        std::perror("safrealloc");
        std::exit(1);
    }
    return resized;
}
