// A preload library for interruption tests: it counts the writes a program
// makes to its medium and interrupts the k-th of them.
//
//   Y8_FAULT_MEDIUM=path the medium: a block device or an image file; unset:
//                        every block device
//   Y8_FAULT_AT=k        the write to interrupt (1 = the first); 0 or unset: none
//   Y8_FAULT_MODE=kill   the process is killed (SIGKILL) before the k-th write
//   Y8_FAULT_MODE=fail   the k-th write and every later one fail with EIO
//   Y8_FAULT_COUNT=path  at exit, the number of writes to the medium is written there
//   Y8_FAULT_SYNCFS=fail every syncfs fails with EIO
//   Y8_SYNC_COUNT=path   at exit, the numbers of fsync and of syncfs calls are written there
//
// Only writes to descriptors that refer to the medium count (the same device
// or the same file, however the descriptor was had); writes to standard
// output, error and other files pass untouched.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long fault_at = -1;
bool fail_mode = false;
long writes_seen = 0;
const char* count_path = nullptr;
bool fail_syncfs = false;
long fsyncs_seen = 0;
long syncfs_seen = 0;
const char* sync_count_path = nullptr;
const char* medium_path = nullptr;
// What the medium is, once it could be looked up.
bool medium_known = false;
struct stat medium_stat {};

void write_count() {
    if (count_path == nullptr) return;
    if (std::FILE* f = std::fopen(count_path, "w")) {
        std::fprintf(f, "%ld\n", writes_seen);
        std::fclose(f);
    }
}

void write_sync_count() {
    if (std::FILE* f = std::fopen(sync_count_path, "w")) {
        std::fprintf(f, "%ld %ld\n", fsyncs_seen, syncfs_seen);
        std::fclose(f);
    }
}

__attribute__((constructor)) void init() {
    if (const char* at = std::getenv("Y8_FAULT_AT")) fault_at = std::strtol(at, nullptr, 10);
    if (const char* mode = std::getenv("Y8_FAULT_MODE")) fail_mode = std::strcmp(mode, "fail") == 0;
    count_path = std::getenv("Y8_FAULT_COUNT");
    if (count_path != nullptr) std::atexit(write_count);
    if (const char* mode = std::getenv("Y8_FAULT_SYNCFS")) fail_syncfs = std::strcmp(mode, "fail") == 0;
    sync_count_path = std::getenv("Y8_SYNC_COUNT");
    medium_path = std::getenv("Y8_FAULT_MEDIUM");
    if (sync_count_path != nullptr) std::atexit(write_sync_count);
}

bool is_medium(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (medium_path == nullptr) return S_ISBLK(st.st_mode);
    if (!medium_known) {
        if (::stat(medium_path, &medium_stat) != 0) return false;
        medium_known = true;
    }
    if (S_ISBLK(medium_stat.st_mode)) return S_ISBLK(st.st_mode) && st.st_rdev == medium_stat.st_rdev;
    return S_ISREG(st.st_mode) && st.st_dev == medium_stat.st_dev && st.st_ino == medium_stat.st_ino;
}

// True when this write must fail; does not return when it must be killed.
bool interrupt_here(int fd) {
    if (!is_medium(fd)) return false;
    ++writes_seen;
    if (fault_at <= 0 || writes_seen < fault_at) return false;
    if (!fail_mode) {
        write_count();
        ::raise(SIGKILL);
    }
    errno = EIO;
    return true;
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t count) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (interrupt_here(fd)) return -1;
    return real(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (interrupt_here(fd)) return -1;
    return real(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
    static auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    if (interrupt_here(fd)) return -1;
    return real(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
    static auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    if (interrupt_here(fd)) return -1;
    return real(fd, iov, iovcnt);
}

ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
    static auto real = next<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
    if (interrupt_here(fd)) return -1;
    return real(fd, iov, iovcnt, offset);
}

int fsync(int fd) {
    static auto real = next<int (*)(int)>("fsync");
    ++fsyncs_seen;
    return real(fd);
}

int syncfs(int fd) {
    static auto real = next<int (*)(int)>("syncfs");
    ++syncfs_seen;
    if (fail_syncfs) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

}  // extern "C"
