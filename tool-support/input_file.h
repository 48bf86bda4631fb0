// Input files opened as the programs open every file they read: only a
// regular file, looked at before it is opened and opened without waiting
// (a FIFO, a socket or a device swapped in between is refused, never read
// or waited for), and read through the descriptor that was checked; or,
// where a program cannot hold every input open, opened again only when it
// is still the very file that was measured.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace y8tools {

// open_input's result for a path that names no regular file (`st` says
// what it names).
inline constexpr int not_regular = -2;
// reopen_input's result for a file that is no longer the one measured.
inline constexpr int changed = -3;

// Opens the regular file `path` of `directory` (AT_FDCWD: from the
// current directory) for reading, its status in `st`. The descriptor; -1
// with errno set when it cannot be looked at or opened; not_regular when
// it is no regular file.
[[nodiscard]] inline int open_input(int directory, const char* path, struct stat& st) {
    if (::fstatat(directory, path, &st, 0) != 0) return -1;
    if (!S_ISREG(st.st_mode)) return not_regular;
    const int fd = ::openat(directory, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (!S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        ::close(fd);
        st = opened;
        return not_regular;
    }
    st = opened;
    const int status = ::fcntl(fd, F_GETFL);
    if (status != -1) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

// Whether `now` is still the file `was` measured: the same inode, length
// and modification time.
[[nodiscard]] inline bool unchanged(const struct stat& was, const struct stat& now) {
    return now.st_dev == was.st_dev && now.st_ino == was.st_ino && now.st_size == was.st_size &&
           now.st_mtim.tv_sec == was.st_mtim.tv_sec && now.st_mtim.tv_nsec == was.st_mtim.tv_nsec;
}

// Opens `path` again for reading, when it is still the file `was` measured
// (as open_input left it). The descriptor; -1 with errno set; changed.
[[nodiscard]] inline int reopen_input(const char* path, const struct stat& was) {
    struct stat now {};
    const int fd = open_input(AT_FDCWD, path, now);
    if (fd == not_regular) return changed;
    if (fd < 0) return fd;
    if (!unchanged(was, now)) {
        ::close(fd);
        return changed;
    }
    return fd;
}

}  // namespace y8tools
