// A preload library for crash-state tests: it records, in order, every write
// a program makes to one medium and every point at which those writes are
// made durable, so that a test can rebuild what a power cut leaves.
//
//   Y8_RECORD_MEDIUM=path  the medium: a block device or an image file
//   Y8_RECORD_LOG=path     the log, appended to (the test empties it first)
//
// A descriptor refers to the medium when it names the same device or the
// same file, however it was had (open, dup, inherited): each call asks the
// descriptor itself. Logged, each as a record of layout write_record.h:
//   write  every write, pwrite, writev, pwritev to it, with offset and bytes,
//          and every copy_file_range and splice into it, its bytes read
//          back after; a descriptor opened with O_SYNC or O_DSYNC adds a
//          barrier
//   sync   fsync, fdatasync, a sync_file_range of it that waits for the
//          writes; syncfs and sync (a sync_file_range that only starts
//          them makes nothing durable)
//   close  the close of a descriptor of it
//   trunc  an open with O_TRUNC or an ftruncate of it
#include "write_record.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using write_fn = ssize_t (*)(int, const void*, size_t);

write_fn real_write() {
    static const auto real = next<write_fn>("write");
    return real;
}

const char* medium_path = nullptr;
// Opened for each event: a program may close or reuse any descriptor number
// (a shell's redirection does), so none is kept open behind its back.
const char* log_path = nullptr;

// What the medium is, once it could be looked up.
bool medium_known = false;
struct stat medium_stat {};

__attribute__((constructor)) void init() {
    medium_path = std::getenv("Y8_RECORD_MEDIUM");
    log_path = std::getenv("Y8_RECORD_LOG");
}

bool same_medium(const struct stat& st) {
    if (!medium_known) {
        if (medium_path == nullptr || ::stat(medium_path, &medium_stat) != 0) return false;
        medium_known = true;
    }
    if (S_ISBLK(medium_stat.st_mode)) return S_ISBLK(st.st_mode) && st.st_rdev == medium_stat.st_rdev;
    return S_ISREG(st.st_mode) && st.st_dev == medium_stat.st_dev && st.st_ino == medium_stat.st_ino;
}

bool is_medium(int fd) {
    if (log_path == nullptr || fd < 0) return false;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && same_medium(st);
}

void append(int log_fd, const void* bytes, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    while (size > 0) {
        const ssize_t n = real_write()(log_fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::abort();  // a test must not trust a log with a hole in it
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void log_event(y8record::kind kind, std::uint64_t offset, const void* bytes, std::uint64_t size) {
    static const auto real_open = next<int (*)(const char*, int, ...)>("open");
    static const auto real_close = next<int (*)(int)>("close");
    const int saved = errno;
    const int log_fd = real_open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log_fd < 0) std::abort();
    const y8record::header h{static_cast<std::uint8_t>(kind), {}, offset, size};
    append(log_fd, &h, sizeof h);
    if (size > 0) append(log_fd, bytes, size);
    real_close(log_fd);
    errno = saved;
}

void log_written(int fd, std::uint64_t offset, const void* bytes, ssize_t written) {
    if (written <= 0) return;
    log_event(y8record::kind::write, offset, bytes, static_cast<std::uint64_t>(written));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & (O_SYNC | O_DSYNC)) != 0) log_event(y8record::kind::sync, 0, nullptr, 0);
}

// The bytes of an I/O vector, as far as `written` reaches.
std::vector<std::uint8_t> gather(const struct iovec* iov, int iovcnt, ssize_t written) {
    std::vector<std::uint8_t> bytes;
    std::size_t left = written > 0 ? static_cast<std::size_t>(written) : 0;
    for (int i = 0; i < iovcnt && left > 0; ++i) {
        const std::size_t take = iov[i].iov_len < left ? iov[i].iov_len : left;
        const auto* base = static_cast<const std::uint8_t*>(iov[i].iov_base);
        bytes.insert(bytes.end(), base, base + take);
        left -= take;
    }
    return bytes;
}

void log_barrier_if_medium(int fd, y8record::kind kind) {
    if (is_medium(fd)) log_event(kind, 0, nullptr, 0);
}

int after_open(int fd, int flags) {
    if (fd >= 0 && (flags & O_TRUNC) != 0) log_barrier_if_medium(fd, y8record::kind::trunc);
    return fd;
}

std::uint64_t position(int fd) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t count) {
    if (!is_medium(fd)) return real_write()(fd, buf, count);
    const std::uint64_t at = position(fd);
    const ssize_t n = real_write()(fd, buf, count);
    log_written(fd, at, buf, n);
    return n;
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    const ssize_t n = real(fd, buf, count, offset);
    if (is_medium(fd)) log_written(fd, static_cast<std::uint64_t>(offset), buf, n);
    return n;
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    const ssize_t n = real(fd, buf, count, offset);
    if (is_medium(fd)) log_written(fd, static_cast<std::uint64_t>(offset), buf, n);
    return n;
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
    static const auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    if (!is_medium(fd)) return real(fd, iov, iovcnt);
    const std::uint64_t at = position(fd);
    const ssize_t n = real(fd, iov, iovcnt);
    const auto bytes = gather(iov, iovcnt, n);
    log_written(fd, at, bytes.data(), n);
    return n;
}

ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
    static const auto real = next<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
    const ssize_t n = real(fd, iov, iovcnt, offset);
    if (is_medium(fd)) {
        const auto bytes = gather(iov, iovcnt, n);
        log_written(fd, static_cast<std::uint64_t>(offset), bytes.data(), n);
    }
    return n;
}

ssize_t pwritev64(int fd, const struct iovec* iov, int iovcnt, off64_t offset) {
    static const auto real = next<ssize_t (*)(int, const struct iovec*, int, off64_t)>("pwritev64");
    const ssize_t n = real(fd, iov, iovcnt, offset);
    if (is_medium(fd)) {
        const auto bytes = gather(iov, iovcnt, n);
        log_written(fd, static_cast<std::uint64_t>(offset), bytes.data(), n);
    }
    return n;
}

// Logs the `n` bytes that the kernel moved itself to `at` of the medium, read back from it.
void log_moved(int fd_out, std::uint64_t at, ssize_t n) {
    if (n <= 0) return;
    static const auto real_pread = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
    const int saved = errno;
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t got = real_pread(fd_out, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) std::abort();  // a write the log cannot hold: no log at all
        done += static_cast<std::size_t>(got);
    }
    errno = saved;
    log_written(fd_out, at, bytes.data(), n);
}

// The kernel copies the bytes itself: they are read back from the medium.
ssize_t copy_file_range(int fd_in, off64_t* off_in, int fd_out, off64_t* off_out, size_t len, unsigned int flags) {
    static const auto real = next<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned int)>("copy_file_range");
    if (!is_medium(fd_out)) return real(fd_in, off_in, fd_out, off_out, len, flags);
    const std::uint64_t at = off_out != nullptr ? static_cast<std::uint64_t>(*off_out) : position(fd_out);
    const ssize_t n = real(fd_in, off_in, fd_out, off_out, len, flags);
    log_moved(fd_out, at, n);
    return n;
}

// The same for bytes moved from a pipe (a mount's writes go so onto the medium).
ssize_t splice(int fd_in, off64_t* off_in, int fd_out, off64_t* off_out, size_t len, unsigned int flags) {
    static const auto real = next<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned int)>("splice");
    if (!is_medium(fd_out)) return real(fd_in, off_in, fd_out, off_out, len, flags);
    const std::uint64_t at = off_out != nullptr ? static_cast<std::uint64_t>(*off_out) : position(fd_out);
    const ssize_t n = real(fd_in, off_in, fd_out, off_out, len, flags);
    log_moved(fd_out, at, n);
    return n;
}

// A barrier is logged once the call has succeeded: a failed sync makes
// nothing durable.
int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    const int r = real(fd);
    if (r == 0) log_barrier_if_medium(fd, y8record::kind::sync);
    return r;
}

int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    const int r = real(fd);
    if (r == 0) log_barrier_if_medium(fd, y8record::kind::sync);
    return r;
}

int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
    static const auto real = next<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    const int r = real(fd, offset, nbytes, flags);
    if (r == 0 && (flags & SYNC_FILE_RANGE_WAIT_AFTER) != 0) log_barrier_if_medium(fd, y8record::kind::sync);
    return r;
}

int syncfs(int fd) {
    static const auto real = next<int (*)(int)>("syncfs");
    const int r = real(fd);
    if (r == 0 && log_path != nullptr) log_event(y8record::kind::sync, 0, nullptr, 0);
    return r;
}

void sync() {
    static const auto real = next<void (*)()>("sync");
    real();
    if (log_path != nullptr) log_event(y8record::kind::sync, 0, nullptr, 0);
}

int close(int fd) {
    static const auto real = next<int (*)(int)>("close");
    const bool medium = is_medium(fd);
    const int r = real(fd);
    if (medium) log_event(y8record::kind::close, 0, nullptr, 0);
    return r;
}

int ftruncate(int fd, off_t length) {
    static const auto real = next<int (*)(int, off_t)>("ftruncate");
    const int r = real(fd, length);
    if (r == 0) log_barrier_if_medium(fd, y8record::kind::trunc);
    return r;
}

int open(const char* path, int flags, ...) {
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
    va_end(args);
    return after_open(real(path, flags, mode), flags);
}

int open64(const char* path, int flags, ...) {
    static const auto real = next<int (*)(const char*, int, ...)>("open64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
    va_end(args);
    return after_open(real(path, flags, mode), flags);
}

int openat(int dirfd, const char* path, int flags, ...) {
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
    va_end(args);
    return after_open(real(dirfd, path, flags, mode), flags);
}

}  // extern "C"
