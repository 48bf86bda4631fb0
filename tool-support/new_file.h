// Files that appear under their names only once complete: written under a
// temporary name in the target's directory, then renamed over the target,
// so that a failure or a crash leaves the old file or none, never part of
// the new one. Shared by the tools that write files (objwrap, volget) and
// the floppy programs' host files (bootflop, peconv).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace y8tools {

// Whether two file statuses are one file: the same inode, or two nodes of
// the same block device.
[[nodiscard]] inline bool same_file(const struct stat& a, const struct stat& b) {
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
    return S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev;
}

// A path cut into its directory ("." when it has none) and its last name
// (empty when the path ends in "/").
struct PathParts {
    std::string directory;
    std::string base;
};

[[nodiscard]] inline PathParts split_path(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return {".", path};
    return {slash == path ? "/" : std::string(path, slash), slash + 1};
}

// A file being written under a temporary name in an open directory.
struct NewFile {
    int fd = -1;           // open for writing; -1 when it could not be made
    std::string temporary; // its name in the directory
};

// Makes a new, empty temporary file in `directory` (AT_FDCWD: names are
// paths from the current directory), named `prefix` with the process and a
// number, then `suffix`: made only here (O_EXCL), never through a link that
// another user placed there. fd -1, errno set, when it cannot be made.
[[nodiscard]] inline NewFile create_beside(int directory, const char* prefix, mode_t mode,
                                           const char* suffix = "") {
    // One sequence for the process: the files of one run never try each
    // other's names.
    static unsigned long sequence = 0;
    NewFile file;
    for (unsigned attempt = 0;; ++attempt) {
        file.temporary = std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(sequence++) + suffix;
        file.fd = ::openat(directory, file.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           mode);
        if (file.fd >= 0 || errno != EEXIST || attempt == 100) return file;
    }
}

// Syncs and closes the temporary file: its data on the medium before any
// name but its own can show it. 0, or the errno value of the failure; the
// descriptor is closed either way.
[[nodiscard]] inline int finish_new_file(NewFile& file) {
    int error = ::fsync(file.fd) == 0 ? 0 : errno;
    if (::close(file.fd) != 0 && error == 0) error = errno;
    file.fd = -1;
    return error;
}

// Gives the finished temporary file the name `base` in `directory`:
// replacing what has that name when `replace`, else never (and where the
// file system cannot rename on that condition, a second link, which never
// replaces, does the same). 0, or the errno value (EEXIST: a file has the
// name). The temporary name is gone afterwards, whatever the result.
[[nodiscard]] inline int place_new_file(int directory, const NewFile& file, const char* base, bool replace) {
    int moved = replace ? ::renameat(directory, file.temporary.c_str(), directory, base)
                        : ::renameat2(directory, file.temporary.c_str(), directory, base, RENAME_NOREPLACE);
    bool linked = false;
    if (moved != 0 && errno == EINVAL && !replace) {
        moved = ::linkat(directory, file.temporary.c_str(), directory, base, 0);
        linked = moved == 0;
    }
    const int error = moved == 0 ? 0 : errno;
    if (error != 0 || linked) (void)::unlinkat(directory, file.temporary.c_str(), 0);
    return error;
}

// Removes an unfinished temporary file.
inline void discard_new_file(int directory, NewFile& file) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    (void)::unlinkat(directory, file.temporary.c_str(), 0);
}

}  // namespace y8tools
