// Files that appear under their names only once complete, the one way the
// programs write an output file (objwrap, volget, volbuild, and the floppy
// programs' host files for bootflop and peconv): made unnamed in the
// target's directory (O_TMPFILE) where the file system allows, else under a
// temporary name, synced, then linked into place over the target, so that
// a failure or a crash leaves the old file or none, never part of the new
// one, and a program killed midway leaves nothing behind: an unnamed file
// goes with its last descriptor, and a named one (of a file system without
// unnamed files, or in the moment between its link and its rename) is
// removed by the next run that writes into that directory, once no living
// program holds it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "y8fs.h"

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

// The lock of the file that an output is about to replace. A volume that a
// program holds (a read-write mount, a store) is locked by the library, and
// replacing it would leave that program writing into a file no name shows:
// the writer takes the same lock, without waiting, and keeps it until the
// new file has the name.
struct ReplacedLock {
    int fd = -1;        // held on the file to be replaced, or -1 when there is nothing to hold
    bool held = false;  // another program holds it: the output must not be written
};

// Takes the lock of the regular file `base` in `directory` (AT_FDCWD: a
// path from the current directory). Nothing is held for a name that is
// free, a symbolic link (the link is replaced, not what it leads to) or no
// regular file (never opened, so that no device or FIFO is touched).
[[nodiscard]] inline ReplacedLock lock_replaced(int directory, const char* base) {
    ReplacedLock lock;
    struct stat named {};
    if (::fstatat(directory, base, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) return lock;
    const int fd = ::openat(directory, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // A file this user cannot open is one no program of this user holds.
    if (fd < 0) return lock;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        ::close(fd);
        return lock;
    }
    if (y8fs_lock_medium(fd, 0) != 0) {
        ::close(fd);
        lock.held = errno == EWOULDBLOCK;
        return lock;
    }
    lock.fd = fd;
    return lock;
}

inline void release_replaced(ReplacedLock& lock) {
    if (lock.fd >= 0) ::close(lock.fd);
    lock.fd = -1;
}

// A file being written in an open directory.
struct NewFile {
    int fd = -1;              // open for writing; -1 when it could not be made or is closed
    std::string temporary;    // its name in the directory, empty while it has none
    ReplacedLock replaced;    // the lock of the file it is to replace
    const char* prefix = "";  // of the temporary names it may take
    const char* suffix = "";
};

namespace detail {

// Whether `name` is `prefix`, a process number, '-', a number and `suffix`:
// the name a run gives its temporary files; the process number in `pid`.
[[nodiscard]] inline bool temporary_name(std::string_view name, std::string_view prefix, std::string_view suffix,
                                         pid_t& pid) {
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() < prefix.size() + suffix.size()) {
        return false;
    }
    const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const std::size_t dash = middle.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == middle.size() || dash > 9) return false;
    long number = 0;
    for (std::size_t i = 0; i < middle.size(); ++i) {
        const char c = middle[i];
        if (i == dash) continue;
        if (c < '0' || c > '9') return false;
        if (i < dash) number = number * 10 + (c - '0');
    }
    pid = static_cast<pid_t>(number);
    return number > 0;
}

// Removes what earlier runs killed midway left in `directory` under the
// names `prefix` and `suffix` make: only this user's regular files, only
// where that run's process is gone, and only when no program holds the
// file (a run holds its temporary file locked while it writes it, so that
// a program of the same number in another process namespace is safe too).
inline void remove_leftovers(int directory, const char* prefix, const char* suffix) {
    const int listed = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listed), &::closedir);
    if (!listing) {
        ::close(listed);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing.get())) {
        pid_t pid = 0;
        if (entry->d_name[0] == '.' && temporary_name(entry->d_name, prefix, suffix, pid) && ::kill(pid, 0) != 0 &&
            errno == ESRCH) {
            names.emplace_back(entry->d_name);
        }
    }
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid()) {
            continue;
        }
        const int fd = ::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {};
        if (::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            (void)::unlinkat(directory, name.c_str(), 0);
        }
        ::close(fd);
    }
}

// Once per directory and prefix in a run.
inline void remove_leftovers_once(int directory, const char* prefix, const char* suffix) {
    struct Swept {
        dev_t dev;
        ino_t ino;
        std::string prefix;
    };
    static std::vector<Swept> swept;
    struct stat st {};
    if (::fstat(directory, &st) != 0) return;
    for (const Swept& s : swept) {
        if (s.dev == st.st_dev && s.ino == st.st_ino && s.prefix == prefix) return;
    }
    swept.push_back({st.st_dev, st.st_ino, prefix});
    remove_leftovers(directory, prefix, suffix);
}

// A name for the file in `directory`: `prefix`, the process, a number of
// its own, `suffix`.
[[nodiscard]] inline std::string next_temporary_name(const char* prefix, const char* suffix) {
    // One sequence for the process: the files of one run never try each other's names.
    static unsigned long sequence = 0;
    return std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(sequence++) + suffix;
}

}  // namespace detail

// Makes a new, empty file to be written in `directory` (AT_FDCWD: names
// are paths from the current directory), with `mode` under the umask:
// unnamed where the file system can, else named `prefix` (which begins
// with '.'), the process and a number, then `suffix`, made only here
// (O_EXCL), never through a link that another user placed there. First
// removes what killed runs left there under such names. fd -1, errno set,
// when it cannot be made.
[[nodiscard]] inline NewFile create_beside(int directory, const char* prefix, mode_t mode, const char* suffix = "") {
    detail::remove_leftovers_once(directory, prefix, suffix);
    NewFile file;
    file.prefix = prefix;
    file.suffix = suffix;
    // The link into place goes through /proc: without it, a named file.
    if (::access("/proc/self/fd", X_OK) == 0) {
        file.fd = ::openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    }
    for (unsigned attempt = 0; file.fd < 0; ++attempt) {
        file.temporary = detail::next_temporary_name(prefix, suffix);
        file.fd = ::openat(directory, file.temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (file.fd >= 0) break;
        if (errno != EEXIST || attempt == 100) {
            file.temporary.clear();
            return file;
        }
    }
    // Held while it lives: a later run sees that it is no leftover.
    (void)::flock(file.fd, LOCK_EX | LOCK_NB);
    return file;
}

// Puts the new file's data on the medium before any name but its own can
// show it. 0, or the errno value of the failure; the file stays open, for
// place_new_file.
[[nodiscard]] inline int finish_new_file(const NewFile& file) { return ::fsync(file.fd) == 0 ? 0 : errno; }

// Gives the finished file the name `base` in `directory`: replacing what
// has that name when `replace`, else never (a link never replaces). The
// file is closed and the lock of what it replaced let go afterwards,
// whatever the result, and no temporary name is left. 0, or the errno
// value (EEXIST: a file has the name).
[[nodiscard]] inline int place_new_file(int directory, NewFile& file, const char* base, bool replace) {
    int error = 0;
    if (file.temporary.empty()) {
        // An unnamed file takes a name by a link from its descriptor.
        const std::string self = "/proc/self/fd/" + std::to_string(file.fd);
        if (!replace) {
            error = ::linkat(AT_FDCWD, self.c_str(), directory, base, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
        } else {
            for (unsigned attempt = 0; error == 0 || error == EEXIST; ++attempt) {
                // Named only from the link to the rename; locked meanwhile.
                file.temporary = detail::next_temporary_name(file.prefix, file.suffix);
                error = ::linkat(AT_FDCWD, self.c_str(), directory, file.temporary.c_str(), AT_SYMLINK_FOLLOW) == 0
                            ? 0
                            : errno;
                if (error == 0) break;
                file.temporary.clear();
                if (attempt == 100) break;
            }
            if (error == 0) error = ::renameat(directory, file.temporary.c_str(), directory, base) == 0 ? 0 : errno;
            if (error == 0) file.temporary.clear();
        }
    } else if (replace) {
        error = ::renameat(directory, file.temporary.c_str(), directory, base) == 0 ? 0 : errno;
        if (error == 0) file.temporary.clear();
    } else {
        // Where the file system cannot rename on that condition, a second
        // link, which never replaces, does the same.
        error = ::renameat2(directory, file.temporary.c_str(), directory, base, RENAME_NOREPLACE) == 0 ? 0 : errno;
        if (error == 0) {
            file.temporary.clear();
        } else if (error == EINVAL) {
            error = ::linkat(directory, file.temporary.c_str(), directory, base, 0) == 0 ? 0 : errno;
        }
    }
    // A name the file still has (after a failure, or beside the second link) goes.
    if (!file.temporary.empty()) (void)::unlinkat(directory, file.temporary.c_str(), 0);
    file.temporary.clear();
    if (::close(file.fd) != 0 && error == 0) error = errno;
    file.fd = -1;
    release_replaced(file.replaced);
    return error;
}

// Drops an unfinished file: nothing of it is left.
inline void discard_new_file(int directory, NewFile& file) {
    if (!file.temporary.empty()) (void)::unlinkat(directory, file.temporary.c_str(), 0);
    file.temporary.clear();
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    release_replaced(file.replaced);
}

}  // namespace y8tools
