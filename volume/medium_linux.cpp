// The real medium under the seam: an image file or a block device, as the
// system reads and writes it.
#include "medium_system.h"
#include "y8fs_medium.h"

std::int64_t y8fs_medium_read(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes) {
    return y8fs::system_medium::read(fd, offset, bytes);
}

std::int64_t y8fs_medium_read_held(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes) {
    return y8fs::system_medium::read_held(fd, offset, bytes);
}

bool y8fs_medium_write(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    return y8fs::system_medium::write(fd, offset, bytes);
}

int y8fs_medium_sync(int fd) { return y8fs::system_medium::sync(fd); }

std::int64_t y8fs_medium_size(int fd) { return y8fs::system_medium::size(fd); }

int y8fs_medium_copy_in(int in, std::uint64_t from, int fd, std::uint64_t to, std::uint64_t bytes) {
    return y8fs::system_medium::copy_in(in, from, fd, to, bytes);
}
