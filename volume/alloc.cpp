// Allocation that reports its failure: the caller gets nullptr after the
// message, and fails in turn as from any other error.
#include <cerrno>
#include <cstdlib>

#include "y8fs.h"

void* safalloc(std::size_t size) {
    if (size == 0) {
        y8fs_report("%s", y8fs_error_text(y8fs_error::zero_length_alloc));
        return nullptr;
    }
    void* block = std::malloc(size);
    if (block == nullptr) y8fs_report_errno("safalloc");
    return block;
}

void* safrealloc(void* block, std::size_t size) {
    if (block == nullptr) return safalloc(size);
    void* resized = std::realloc(block, size);
    if (resized == nullptr) y8fs_report_errno("safrealloc");
    return resized;
}
