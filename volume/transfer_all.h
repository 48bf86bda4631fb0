// A whole buffer moved through a descriptor, again after every short
// transfer and every interruption: the library's one loop for it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace y8fs {

// For transfer_all: at the descriptor's own position, not at an offset.
inline constexpr std::uint64_t at_position = ~std::uint64_t{0};

// What transfer_all moved: all the bytes, or fewer where the descriptor
// came to its end (`ended`: a read at the end of the file, a write that
// took nothing) or failed (errno tells).
struct transfer_done {
    std::size_t done = 0;
    bool ended = false;
};

// Reads into `bytes` (writable bytes) or writes them (const bytes), at byte
// `offset` of `fd` or at its position.
template <typename Byte>
[[nodiscard]] transfer_done transfer_all(int fd, std::span<Byte> bytes, std::uint64_t offset) {
    static_assert(sizeof(Byte) == 1);
    transfer_done t;
    while (t.done < bytes.size()) {
        Byte* at = bytes.data() + t.done;
        const std::size_t left = bytes.size() - t.done;
        const auto where = static_cast<off_t>(offset + t.done);
        ssize_t n = 0;
        if constexpr (std::is_const_v<Byte>) {
            n = offset == at_position ? ::write(fd, at, left) : ::pwrite(fd, at, left, where);
        } else {
            n = offset == at_position ? ::read(fd, at, left) : ::pread(fd, at, left, where);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            t.ended = n == 0;
            break;
        }
        t.done += static_cast<std::size_t>(n);
    }
    return t;
}

}  // namespace y8fs
