// A file system of one file, for the tests of reads that fail: it serves
// the file `image` as <mountpoint>/<name of image>, byte for byte, except
// that every read touching the `length` bytes from `offset` fails with EIO,
// as a medium with an unreadable sector does. Writes go through to the file.
//
//   y8-faultfs image offset length mountpoint
//
// Returns once the mount is in place; fusermount3 -u ends it.
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Served {
    int fd = -1;
    std::string name;  // "/" and the image's file name
    off_t bad_start = 0;
    off_t bad_end = 0;
};

Served& served() { return *static_cast<Served*>(fuse_get_context()->private_data); }

void* on_init(fuse_conn_info*, fuse_config* cfg) {
    // Every read reaches this process: no page of the file is kept.
    cfg->direct_io = 1;
    cfg->entry_timeout = cfg->attr_timeout = cfg->negative_timeout = 0;
    return &served();
}

int on_getattr(const char* path, struct stat* st, fuse_file_info*) {
    if (std::strcmp(path, "/") == 0) {
        *st = {};
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (served().name != path) return -ENOENT;
    return ::fstat(served().fd, st) == 0 ? 0 : -errno;
}

int on_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) return -ENOTDIR;
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, served().name.c_str() + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int on_open(const char* path, fuse_file_info* fi) {
    if (served().name != path) return -ENOENT;
    fi->direct_io = 1;
    return 0;
}

int on_read(const char*, char* buffer, std::size_t size, off_t offset, fuse_file_info*) {
    const Served& s = served();
    if (size > 0 && offset < s.bad_end && offset + static_cast<off_t>(size) > s.bad_start) return -EIO;
    const ssize_t got = ::pread(s.fd, buffer, size, offset);
    return got < 0 ? -errno : static_cast<int>(got);
}

int on_write(const char*, const char* buffer, std::size_t size, off_t offset, fuse_file_info*) {
    const ssize_t put = ::pwrite(served().fd, buffer, size, offset);
    return put < 0 ? -errno : static_cast<int>(put);
}

int on_fsync(const char*, int, fuse_file_info*) { return ::fsync(served().fd) == 0 ? 0 : -errno; }

int on_truncate(const char*, off_t size, fuse_file_info*) { return ::ftruncate(served().fd, size) == 0 ? 0 : -errno; }

bool take_number(const char* text, off_t* value) {
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n < 0) return false;
    *value = static_cast<off_t>(n);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Served s;
    off_t length = 0;
    if (argc != 5 || !take_number(argv[2], &s.bad_start) || !take_number(argv[3], &length)) {
        std::fprintf(stderr, "usage: y8-faultfs image offset length mountpoint\n");
        return 2;
    }
    s.bad_end = s.bad_start + length;
    s.fd = ::open(argv[1], O_RDWR | O_CLOEXEC);
    if (s.fd < 0) {
        std::fprintf(stderr, "y8-faultfs: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const char* base = std::strrchr(argv[1], '/');
    s.name = std::string("/") + (base != nullptr ? base + 1 : argv[1]);

    fuse_operations ops{};
    ops.init = on_init;
    ops.getattr = on_getattr;
    ops.readdir = on_readdir;
    ops.open = on_open;
    ops.read = on_read;
    ops.write = on_write;
    ops.fsync = on_fsync;
    ops.truncate = on_truncate;
    std::string program = "y8-faultfs";
    std::string single = "-s";
    char* fuse_argv[] = {program.data(), single.data(), argv[4], nullptr};
    return fuse_main(3, fuse_argv, &ops, &s);
}
