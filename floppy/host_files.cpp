// DOS files on Linux: host files, names taken exactly as given. The DOS
// error code of a failure comes from errno.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "dos_services.h"
#include "input_file.h"
#include "new_file.h"

namespace {

// Implements the DOS file calls on one host descriptor per DosFile, turning errno values into DOS
// codes through this switch. Reads and writes pass `position` to pread and pwrite, so the
// descriptor's own offset plays no part and a seek only stores a number. DosRead keeps a
// read-ahead window in the DosFile, which DosWrite empties. A safe replacement runs
// DosCreateBeside, then writes, then DosCommit; until the commit, the destructor deletes the
// temporary file. DosMatchName stands apart and only works out a name to open.
DosError DosErrorOf(int error) {
    switch (error) {
        case ENOENT:
            return dos_file_not_found;
        case ENOTDIR:
        case ENAMETOOLONG:
            return dos_path_not_found;
        case EMFILE:
        case ENFILE:
            return dos_too_many_open_files;
        case EBADF:
            return dos_invalid_handle;
        case ENOMEM:
            return dos_not_enough_memory;
        default:
            return dos_access_denied;  // EACCES, EPERM, EROFS, EISDIR and the rest
    }
}

DosError OpenWith(std::string_view name, int flags, DosFile& file) {
    if (file.handle >= 0) return dos_invalid_handle;
    const std::string path(name);
    // A file to read is a regular file, opened without waiting: a FIFO, a
    // socket or a device is refused before it is read.
    struct stat input {};
    const int fd = flags == O_RDONLY ? y8tools::open_input(AT_FDCWD, path.c_str(), input)
                                     : ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd == y8tools::not_regular) return DosErrorOf(S_ISDIR(input.st_mode) ? EISDIR : EACCES);
    if (fd < 0) return DosErrorOf(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {  // DOS opens no directory
        const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return DosErrorOf(error);
    }
    file.handle = fd;
    file.position = 0;
    file.ahead_size = 0;
    return dos_ok;
}

}  // namespace

DosFile::~DosFile() {
    if (directory >= 0) {
        y8tools::NewFile made{handle, beside, {replaced, false}};
        y8tools::discard_new_file(directory, made);
        ::close(directory);
        return;
    }
    if (handle >= 0) ::close(handle);
}

DosError DosGetAttributes(std::string_view name, std::uint8_t& attributes) {
    const std::string path(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return DosErrorOf(errno);
    attributes = S_ISDIR(st.st_mode) ? dos_attr_directory : dos_attr_archive;
    // Read-only means that nobody has a write bit: mode 0444 sets it, 0644 does not, whatever this
    // user may do.
    if ((st.st_mode & 0222) == 0) attributes |= dos_attr_read_only;
    return dos_ok;
}

DosError DosOpen(std::string_view name, DosAccess access, DosFile& file) {
    const int flags = access == DosAccess::Read ? O_RDONLY : access == DosAccess::Write ? O_WRONLY : O_RDWR;
    return OpenWith(name, flags, file);
}

DosError DosCreate(std::string_view name, DosFile& file) { return OpenWith(name, O_WRONLY | O_CREAT | O_TRUNC, file); }

namespace {

// The directory part of `path` ("" for the current one), ending in '/'.
std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

DosError DosCreateBeside(std::string_view name, DosFile& file) {
    if (file.handle >= 0) return dos_invalid_handle;
    const std::string path(name);
    if (path.empty() || path.back() == '/') return DosErrorOf(EISDIR);
    // What DOS could not create over stays refused: a directory, a file
    // without write permission, a device. A symbolic link is replaced.
    struct stat st {};
    bool replaces_file = false;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return DosErrorOf(errno);
    } else if (S_ISDIR(st.st_mode)) {
        return DosErrorOf(EISDIR);
    } else if (!S_ISLNK(st.st_mode)) {
        if (!S_ISREG(st.st_mode)) return DosErrorOf(EACCES);
        if (::access(path.c_str(), W_OK) != 0) return DosErrorOf(errno);
        replaces_file = true;
    }
    // Named from the current directory, as DOS names are.
    const std::string directory_path = DirectoryOf(path);
    const int directory = ::open(directory_path.empty() ? "." : directory_path.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return DosErrorOf(errno);
    const std::string base = path.substr(directory_path.size());
    // A volume image that another program holds is never replaced under it.
    const y8tools::ReplacedLock lock = y8tools::lock_replaced(directory, base.c_str());
    if (lock.held) {
        ::close(directory);
        return dos_sharing_violation;
    }
    const std::string prefix = "." + base + ".";
    y8tools::NewFile made = y8tools::create_beside(directory, prefix.c_str(), 0666, ".new");
    if (made.fd < 0) {
        const int error = errno;
        y8tools::ReplacedLock unused = lock;
        y8tools::release_replaced(unused);
        ::close(directory);
        return DosErrorOf(error);
    }
    // The file it replaces keeps its permissions, as when overwritten in place.
    if (replaces_file) (void)::fchmod(made.fd, st.st_mode & 07777);
    file.handle = made.fd;
    file.position = 0;
    file.ahead_size = 0;
    file.directory = directory;
    file.beside = made.temporary;
    file.target = base;
    file.replaced = lock.fd;
    return dos_ok;
}

bool DosSameFile(std::string_view a, std::string_view b) {
    const std::string first(a);
    const std::string second(b);
    struct stat other {};
    if (::stat(second.c_str(), &other) != 0) return false;
    struct stat st {};
    if (::lstat(first.c_str(), &st) == 0 && y8tools::same_file(st, other)) return true;
    return ::stat(first.c_str(), &st) == 0 && y8tools::same_file(st, other);
}

DosError DosCommit(DosFile& file) {
    if (file.handle < 0 || file.directory < 0) return dos_invalid_handle;
    // The temporary name it takes, if any, is the one DosCreateBeside gives.
    const std::string prefix = "." + file.target + ".";
    y8tools::NewFile made{file.handle, file.beside, {file.replaced, false}, prefix.c_str(), ".new"};
    const int directory = file.directory;
    file.handle = -1;
    file.directory = -1;
    file.replaced = -1;
    file.beside.clear();
    int error = y8tools::finish_new_file(made);
    if (error == 0) {
        error = y8tools::place_new_file(directory, made, file.target.c_str(), true);
    } else {
        y8tools::discard_new_file(directory, made);
    }
    // The new name on the disk too.
    if (error == 0 && ::fsync(directory) != 0 && errno != EINVAL) error = errno;
    ::close(directory);
    if (error != 0) return DosErrorOf(error);
    return dos_ok;
}

// A closed file needs no check of its own: fstat on -1 gives EBADF, hence dos_invalid_handle.
DosError DosFileLength(DosFile& file, std::uint64_t& length) {
    struct stat st {};
    if (::fstat(file.handle, &st) != 0) return DosErrorOf(errno);
    length = static_cast<std::uint64_t>(st.st_size);
    return dos_ok;
}

DosError DosReadByte(DosFile& file, std::uint8_t& byte) { return DosRead(file, {&byte, 1}); }

DosError DosRead(DosFile& file, std::span<std::uint8_t> bytes) {
    if (file.handle < 0) return dos_invalid_handle;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const bool ahead = file.position >= file.ahead_start && file.position < file.ahead_start + file.ahead_size;
        if (!ahead && bytes.size() - i >= file.ahead.size()) {
            // A long read goes straight into the caller's bytes.
            ssize_t n = -1;
            do {
                n = ::pread(file.handle, bytes.data() + i, bytes.size() - i, static_cast<off_t>(file.position));
            } while (n < 0 && errno == EINTR);
            if (n < 0) return DosErrorOf(errno);
            if (n == 0) {
                std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end(), std::uint8_t{0x1A});
                return dos_ok;
            }
            file.position += static_cast<std::uint64_t>(n);
            i += static_cast<std::size_t>(n);
            continue;
        }
        if (!ahead) {
            ssize_t n = -1;
            do {
                n = ::pread(file.handle, file.ahead.data(), file.ahead.size(), static_cast<off_t>(file.position));
            } while (n < 0 && errno == EINTR);
            if (n < 0) return DosErrorOf(errno);
            file.ahead_start = file.position;
            file.ahead_size = static_cast<std::size_t>(n);
            if (n == 0) {  // the end of the file: the position stays there
                std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end(), std::uint8_t{0x1A});
                return dos_ok;
            }
        }
        bytes[i++] = file.ahead[file.position - file.ahead_start];
        ++file.position;
    }
    return dos_ok;
}

DosError DosWriteByte(DosFile& file, std::uint8_t byte) { return DosWrite(file, {&byte, 1}); }

DosError DosWrite(DosFile& file, std::span<const std::uint8_t> bytes) {
    if (file.handle < 0) return dos_invalid_handle;
    file.ahead_size = 0;  // what was read ahead may be overwritten now
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(file.handle, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(file.position + done));
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno, so EIO stands in for it; continuing instead could loop
        // forever.
        if (n <= 0) return DosErrorOf(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    // Moved only once everything is written: after an error the position is still the start of the
    // run, though part of it may be in the file.
    file.position += done;
    return dos_ok;
}

// Positions beyond the end are accepted. The read-ahead window stays valid, because DosRead tests
// the position against it.
DosError DosSeek(DosFile& file, std::uint64_t position) {
    if (file.handle < 0) return dos_invalid_handle;
    file.position = position;
    return dos_ok;
}

DosError DosClose(DosFile& file) {
    if (file.handle < 0) return dos_invalid_handle;
    const int fd = file.handle;
    // Forgotten before the close, so that a failed close is not repeated on a number that may by
    // then belong to another file. `beside` is kept: closing instead of committing still discards
    // the temporary file.
    file.handle = -1;
    return ::close(fd) == 0 ? dos_ok : DosErrorOf(errno);
}

// --- names matched without regard to case ----------------------------------------

namespace {

// Folds A to Z only, so bytes of accented letters must match exactly. The size test comes first
// because std::equal reads as many bytes from `b` as `a` has.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

struct DirectoryCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::string DosMatchName(const std::string& directory, std::string_view name) {
    std::string exact = directory + std::string(name);
    std::uint8_t attributes = 0;
    if (DosGetAttributes(exact, attributes) == dos_ok) return exact;

    const std::unique_ptr<DIR, DirectoryCloser> listing(::opendir(directory.empty() ? "." : directory.c_str()));
    if (!listing) return exact;
    std::string found;
    int matches = 0;
    while (const dirent* entry = ::readdir(listing.get())) {
        if (SameIgnoringCase(entry->d_name, name)) {
            found = entry->d_name;
            ++matches;
        }
    }
    return matches == 1 ? directory + found : exact;
}
