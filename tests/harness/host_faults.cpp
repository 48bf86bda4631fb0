// A preload library for the floppy programs' tests on the host.
//
//   Y8_HOLD_READY=fifo, Y8_HOLD_GO=fifo
//       the program's first write to drive A: (the file that Y8_DRIVE_A
//       names) waits: the process id and a newline go to the first FIFO,
//       then one byte is read from the second before the write is made, so
//       that a test holds a program inside its writes for as long as it
//       needs another to run against it.
//   Y8_HOLD_DIR=dir (with the two FIFOs)
//       the first write to a regular file in that directory (an unnamed
//       one too) waits in the same way, in place of the write to drive A:.
//   Y8_FULL_DIR=dir
//       every write to a regular file in that directory fails with ENOSPC,
//       as on a full disk.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool held = false;

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Whether `fd` is a regular file in `dir`, as /proc names it.
bool in_directory(int fd, const char* dir) {
    struct stat st {};
    if (dir == nullptr || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char path[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    const std::size_t length = std::strlen(dir);
    return std::strncmp(path, dir, length) == 0 && path[length] == '/';
}

bool is_drive(int fd) {
    const char* drive = std::getenv("Y8_DRIVE_A");
    struct stat a {
    }, b{};
    return drive != nullptr && ::fstat(fd, &a) == 0 && ::stat(drive, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

void hold(int fd) {
    const char* ready = std::getenv("Y8_HOLD_READY");
    const char* go = std::getenv("Y8_HOLD_GO");
    if (held || ready == nullptr || go == nullptr) return;
    const char* hold_dir = std::getenv("Y8_HOLD_DIR");
    if (hold_dir != nullptr ? !in_directory(fd, hold_dir) : !is_drive(fd)) return;
    held = true;
    static auto real_write = next<ssize_t (*)(int, const void*, size_t)>("write");
    const std::string line = std::to_string(::getpid()) + "\n";
    const int out = ::open(ready, O_WRONLY | O_CLOEXEC);
    if (out >= 0) {
        (void)real_write(out, line.data(), line.size());
        ::close(out);
    }
    const int in = ::open(go, O_RDONLY | O_CLOEXEC);
    if (in >= 0) {
        char byte = 0;
        while (::read(in, &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(in);
    }
}

// True when the write must fail as on a full disk.
bool full(int fd) {
    if (!in_directory(fd, std::getenv("Y8_FULL_DIR"))) return false;
    errno = ENOSPC;
    return true;
}

bool intercept(int fd) {
    hold(fd);
    return full(fd);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t count) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (intercept(fd)) return -1;
    return real(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (intercept(fd)) return -1;
    return real(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
    static auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    if (intercept(fd)) return -1;
    return real(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
    static auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    if (intercept(fd)) return -1;
    return real(fd, iov, iovcnt);
}

}  // extern "C"
