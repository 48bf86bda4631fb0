// A descriptor closed when it goes out of scope: the library's own
// short-lived opens, and the programs' inputs and directories.
#pragma once

#include <unistd.h>

namespace y8fs {

struct unique_fd {
    int fd = -1;

    explicit unique_fd(int descriptor) : fd(descriptor) {}
    ~unique_fd() {
        if (fd >= 0) ::close(fd);
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    // Hands the descriptor over; it is no longer closed here.
    [[nodiscard]] int release() {
        const int descriptor = fd;
        fd = -1;
        return descriptor;
    }
};

}  // namespace y8fs
