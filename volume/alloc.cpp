// Allocation that never fails back to its caller: the tools cannot do their
// job without the memory, so running out ends the program.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "y8fs.h"

namespace {

// The program ends after the next message: it goes to standard error even
// on a thread that keeps its messages, after what the thread kept, since no
// caller will take them now.
void stop_keeping() {
    const int error = errno;
    const std::string kept = y8fs_take_messages();
    (void)y8fs_keep_messages(false);
    if (!kept.empty()) y8fs_report("%s", kept.c_str());
    errno = error;
}

}  // namespace

void* safalloc(std::size_t size) {
    if (size == 0) {
        stop_keeping();
        y8fs_report("PEPPEREPPEEEEE!!! Zero-length alloc req.\n");
        std::exit(1);
    }
    void* block = std::malloc(size);
    if (block == nullptr) {
        stop_keeping();
        y8fs_report_errno("safalloc");
        std::exit(1);
    }
    return block;
}

void* safrealloc(void* block, std::size_t size) {
    if (block == nullptr) return safalloc(size);
    void* resized = std::realloc(block, size);
    if (resized == nullptr) {
        stop_keeping();
        y8fs_report_errno("safrealloc");
        std::exit(1);
    }
    return resized;
}
