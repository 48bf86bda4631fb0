// The FUSE side of the mount: each operation the kernel sends is handed to
// the plain function of mount.h that does it. libfuse calls these; nothing
// else in the tool set works by callbacks. A request that may reach the
// medium keeps the volume library's messages for itself (RequestMessages).
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "mount.h"

namespace volmount {

namespace {

// Transfers up to this size per request: the kernel's largest (1 MiB) less
// a page, so that a request with its header fits the 1 MiB pipe through
// which libfuse splices it (a larger one would be copied through memory).
constexpr unsigned transfer_limit = (1U << 20) - 4096;

// How long the kernel may keep what a read-only mount told it: a day, so
// long that no use of the mount waits on it again.
constexpr double read_only_timeout = 86400;

Mount& mount_of() { return *static_cast<Mount*>(fuse_get_context()->private_data); }

// A read-only mount where the kernel opens and closes files itself, without
// a request: its reads come without a handle and name the file by its path.
bool kernel_opens = false;

// The process whose request this is.
pid_t caller() { return fuse_get_context()->pid; }

void* on_init(fuse_conn_info* conn, fuse_config* cfg) {
    Mount& mount = mount_of();
    conn->max_write = transfer_limit;
    conn->max_read = transfer_limit;
    conn->max_readahead = transfer_limit;
    // O_TRUNC reaches open with the open, so that the old content stays
    // until the new one is stored at close.
    if ((conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) != 0) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    // Writes reach the mount as the program makes them, each one answered
    // only when its bytes are in the temporary file.
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
    cfg->use_ino = 0;
    if (mount.writable) {
        conn->want |= conn->capable & (FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
        // Names and sizes change with every store: the kernel asks each time.
        cfg->entry_timeout = 0;
        cfg->attr_timeout = 0;
        cfg->negative_timeout = 0;
    } else {
        // Requests are read from the device by plain reads, one call each
        // where taking them through a pipe costs two; no request brings
        // bytes that a pipe would save copying.
        conn->want &= ~static_cast<unsigned>(FUSE_CAP_SPLICE_READ);
        conn->want |= conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
        // Nothing changes under a read-only mount: the lock keeps writers
        // out, so names, attributes, missing names and pages stay true for
        // as long as it is mounted.
        cfg->kernel_cache = 1;
        cfg->entry_timeout = read_only_timeout;
        cfg->attr_timeout = read_only_timeout;
        cfg->negative_timeout = read_only_timeout;
        kernel_opens = (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) != 0;
    }
    return &mount;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info*) {
    std::shared_lock hold(mount_of().lock);
    return get_attributes(mount_of(), path, st);
}

// The listing from the offset the kernel gives, each entry with the offset
// to resume from, until the reply is full: every request costs what it
// lists, so a directory of n objects is listed in time linear in n. Each
// entry has its file type, and with the attributes too where the kernel
// asks for them (readdirplus), so that ls -l and find need no request per
// entry of their own.
int on_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset, fuse_file_info*,
               fuse_readdir_flags flags) {
    std::shared_lock hold(mount_of().lock);
    if (std::strcmp(path, "/") != 0) return -ENOTDIR;
    const Mount& mount = mount_of();
    const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
    std::string name;
    bool directory = false;
    std::uint64_t next = 0;
    for (auto position = static_cast<std::uint64_t>(offset); next_entry(mount, position, &name, &directory, &next);
         position = next) {
        struct stat st {};
        auto fill_flags = static_cast<fuse_fill_dir_flags>(0);
        // "." and ".." go without: libfuse looks up no node for them, and
        // an entry with inode 0 would be passed over as a deleted one.
        if (plus && !directory && get_attributes(mount, name, &st) == 0) {
            fill_flags = FUSE_FILL_DIR_PLUS;
        } else {
            st = {};
            st.st_mode = directory ? S_IFDIR : S_IFREG;
        }
        if (fill(buffer, name.c_str(), &st, static_cast<off_t>(next), fill_flags) != 0) break;
    }
    return 0;
}

int on_open(const char* path, fuse_file_info* fi) {
    // Not implemented, to a kernel that then opens every file itself: a
    // read-only file has no state of its own to keep here.
    if (kernel_opens) return -ENOSYS;
    const RequestMessages messages;
    std::unique_lock hold(mount_of().lock);
    Mount& mount = mount_of();
    const int handle = open_file(mount, path, fi->flags, caller());
    if (handle < 0) return handle;
    fi->fh = static_cast<std::uint64_t>(handle);
    const OpenFile& file = mount.files[static_cast<std::size_t>(handle) - 1];
    fi->keep_cache = file.keep_cache ? 1 : 0;
    fi->direct_io = file.direct ? 1 : 0;
    // A close of a reader of a read-only mount has nothing to store: no request.
    fi->noflush = mount.writable ? 0 : 1;
    return 0;
}

int on_create(const char* path, mode_t, fuse_file_info* fi) {
    const RequestMessages messages;
    std::unique_lock hold(mount_of().lock);
    Mount& mount = mount_of();
    const int handle = create_file(mount, path, caller());
    if (handle < 0) return handle;
    fi->fh = static_cast<std::uint64_t>(handle);
    fi->direct_io = mount.files[static_cast<std::size_t>(handle) - 1].direct ? 1 : 0;
    return 0;
}

// A read of the open file, or of the file `path` where the kernel opened it itself.
long read_bytes(Mount& mount, const char* path, int handle, std::uint64_t offset, std::span<std::uint8_t> bytes) {
    return handle != 0 ? read_file(mount, handle, offset, bytes) : read_file_at(mount, path, offset, bytes);
}

int on_read(const char* path, char* buffer, std::size_t size, off_t offset, fuse_file_info* fi) {
    const RequestMessages messages;
    std::shared_lock hold(mount_of().lock);
    return static_cast<int>(read_bytes(mount_of(), path, static_cast<int>(fi->fh), static_cast<std::uint64_t>(offset),
                                       {reinterpret_cast<std::uint8_t*>(buffer), size}));
}

// A pipe of each serving thread, through which the bytes of a run go on to
// the kernel: filled whole before the reply, so that a read that fails or
// meets the medium's end is an error and never a short count, and still
// moved by splice, without a copy through this process.
struct RunPipe {
    int read_end = -1;
    int write_end = -1;
    ~RunPipe() { drop(); }
    void drop() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
        read_end = write_end = -1;
    }
    // Empty and able to hold a whole transfer; false where it cannot be had.
    bool ready() {
        int pending = 0;
        if (read_end >= 0 && ::ioctl(read_end, FIONREAD, &pending) == 0 && pending == 0) return true;
        drop();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read_end = fds[0];
        write_end = fds[1];
        if (::fcntl(write_end, F_SETPIPE_SZ, static_cast<int>(transfer_limit + 4096)) <
            static_cast<int>(transfer_limit)) {
            drop();
            return false;
        }
        return true;
    }
};
thread_local RunPipe run_pipe;

// Bytes of a run below this go through memory: a read and the reply's copy
// cost less than the calls that fill the pipe and empty it (the reply of a
// few pages is copied out of it anyway).
constexpr std::size_t splice_worth = std::size_t{32} << 10;

// Moves `size` bytes from `position` of the volume's medium into the
// thread's pipe: 0, or -EIO when they cannot all be read; 1 when there is
// no pipe to use.
int fill_run_pipe(const y8fs_volume& volume, std::uint64_t position, std::size_t size) {
    if (!run_pipe.ready()) return 1;
    if (y8fs_splice_out(volume, position, size, run_pipe.write_end) != 0) {
        run_pipe.drop();
        return -EIO;
    }
    return 0;
}

// A writer's bytes move from the kernel into the temporary file (or onto
// the run, in place), and a reader's from the temporary file to the
// kernel, as descriptors and positions, so that libfuse moves them by splice without copying them
// through this process. The bytes of a run are read here whole first
// (into the thread's pipe, or into memory without one): a splice cut short
// by a failed read or the medium's end would reach the reader as a short
// count, never as the error it is.
int on_read_buf(const char* path, fuse_bufvec** result, std::size_t size, off_t offset, fuse_file_info* fi) {
    const RequestMessages messages;
    std::shared_lock hold(mount_of().lock);
    Mount& mount = mount_of();
    const int handle = static_cast<int>(fi->fh);
    ByteSource source;
    const auto at = static_cast<std::uint64_t>(offset);
    if (const int failed = handle != 0 ? read_source(mount, handle, at, size, &source)
                                       : read_source_at(mount, path, at, size, &source);
        failed != 0) {
        return failed;
    }
    auto* buffers = static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec)));  // libfuse frees it
    if (buffers == nullptr) return -ENOMEM;
    *buffers = FUSE_BUFVEC_INIT(source.size);
    if (source.on_medium && source.size >= splice_worth) {
        const int filled = fill_run_pipe(*mount.volume, source.position, source.size);
        if (filled < 0) {
            std::free(buffers);
            return filled;
        }
        if (filled == 0) {
            buffers->buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD);
            buffers->buf[0].fd = run_pipe.read_end;
            *result = buffers;
            return 0;
        }
    }
    if (source.on_medium) {
        void* bytes = source.size > 0 ? std::malloc(source.size) : nullptr;  // libfuse frees it
        if (source.size > 0 && bytes == nullptr) {
            std::free(buffers);
            return -ENOMEM;
        }
        const long got = read_bytes(mount, path, handle, at, {static_cast<std::uint8_t*>(bytes), source.size});
        if (got < 0) {
            std::free(bytes);
            std::free(buffers);
            return static_cast<int>(got);
        }
        buffers->buf[0].size = static_cast<std::size_t>(got);
        buffers->buf[0].mem = bytes;
        buffers->buf[0].flags = static_cast<fuse_buf_flags>(0);
        *result = buffers;
        return 0;
    }
    buffers->buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buffers->buf[0].fd = source.fd;
    buffers->buf[0].pos = static_cast<off_t>(source.position);
    *result = buffers;
    return 0;
}

int on_write_buf(const char*, fuse_bufvec* data, off_t offset, fuse_file_info* fi) {
    const RequestMessages messages;
    std::unique_lock hold(mount_of().lock);
    Mount& mount = mount_of();
    const int handle = static_cast<int>(fi->fh);
    const std::size_t size = fuse_buf_size(data);
    std::uint64_t position = 0;
    const int fd = write_target(mount, handle, caller(), static_cast<std::uint64_t>(offset), size, &position);
    if (fd < 0) return fd;
    fuse_bufvec target = FUSE_BUFVEC_INIT(size);
    target.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    target.buf[0].fd = fd;
    target.buf[0].pos = static_cast<off_t>(position);
    return static_cast<int>(written(
        mount, handle, static_cast<long>(fuse_buf_copy(&target, data, static_cast<fuse_buf_copy_flags>(0))), size));
}

int on_write(const char*, const char* buffer, std::size_t size, off_t offset, fuse_file_info* fi) {
    const RequestMessages messages;
    std::unique_lock hold(mount_of().lock);
    return static_cast<int>(write_file(mount_of(), static_cast<int>(fi->fh), static_cast<std::uint64_t>(offset),
                                       {reinterpret_cast<const std::uint8_t*>(buffer), size}, caller()));
}

// Every close of a descriptor: the store happens here, so that its failure
// is the failure of the program's close.
int on_flush(const char*, fuse_file_info* fi) {
    // Not implemented, on a read-only mount: the kernel sends no more.
    if (!mount_of().writable) return -ENOSYS;
    const RequestMessages messages;
    std::unique_lock hold(mount_of().lock);
    return flush_file(mount_of(), static_cast<int>(fi->fh), caller());
}

int on_release(const char*, fuse_file_info* fi) {
    const RequestMessages messages;
    std::unique_lock hold(mount_of().lock);
    release_file(mount_of(), static_cast<int>(fi->fh));
    return 0;
}

int on_fsync(const char*, int, fuse_file_info* fi) {
    if (fi->fh == 0) return 0;  // a file the kernel opened itself: read-only, nothing to store
    const RequestMessages messages;
    std::unique_lock hold(mount_of().lock);
    return sync_file(mount_of(), static_cast<int>(fi->fh));
}

int on_truncate(const char* path, off_t size, fuse_file_info* fi) {
    const RequestMessages messages;
    std::unique_lock hold(mount_of().lock);
    if (size < 0) return -EINVAL;
    Mount& mount = mount_of();
    if (fi != nullptr) return truncate_file(mount, static_cast<int>(fi->fh), static_cast<std::uint64_t>(size));
    return truncate_path(mount, path, static_cast<std::uint64_t>(size));
}

int on_unlink(const char* path) {
    const RequestMessages messages;
    std::unique_lock hold(mount_of().lock);
    return unlink_path(mount_of(), path);
}

int on_rename(const char* from, const char* to, unsigned int flags) {
    const RequestMessages messages;
    std::unique_lock hold(mount_of().lock);
    if ((flags & RENAME_EXCHANGE) != 0) return -EINVAL;
    return rename_path(mount_of(), from, to, (flags & RENAME_NOREPLACE) != 0);
}

int on_getxattr(const char* path, const char* name, char* value, std::size_t size) {
    std::shared_lock hold(mount_of().lock);
    std::string text;
    const int result = get_attribute(mount_of(), path, name, &text);
    if (result != 0) return result;
    if (size == 0) return static_cast<int>(text.size());
    if (size < text.size()) return -ERANGE;
    std::memcpy(value, text.data(), text.size());
    return static_cast<int>(text.size());
}

int on_listxattr(const char* path, char* list, std::size_t size) {
    std::shared_lock hold(mount_of().lock);
    std::vector<std::string> names;
    if (const int result = list_attributes(mount_of(), path, &names); result != 0) return result;
    std::string joined;
    for (const std::string& name : names) joined.append(name).push_back('\0');
    if (size == 0) return static_cast<int>(joined.size());
    if (size < joined.size()) return -ERANGE;
    std::memcpy(list, joined.data(), joined.size());
    return static_cast<int>(joined.size());
}

int on_setxattr(const char* path, const char* name, const char* value, std::size_t size, int) {
    const RequestMessages messages;
    std::unique_lock hold(mount_of().lock);
    return set_attribute(mount_of(), path, name, {reinterpret_cast<const std::uint8_t*>(value), size});
}

int on_removexattr(const char*, const char* name) {
    std::unique_lock hold(mount_of().lock);
    return std::strncmp(name, "user.y8.", 8) == 0 ? -EPERM : -ENOTSUP;
}

int on_statfs(const char*, struct statvfs* st) {
    std::shared_lock hold(mount_of().lock);
    get_statfs(mount_of(), st);
    return 0;
}

int on_utimens(const char* path, const timespec times[2], fuse_file_info*) {
    const RequestMessages messages;
    std::unique_lock hold(mount_of().lock);
    // The object keeps one time, its creation time, which the file shows as
    // its modification time.
    const timespec& modified = times[1];
    if (modified.tv_nsec == UTIME_OMIT) return 0;
    const std::int64_t seconds = modified.tv_nsec == UTIME_NOW ? std::time(nullptr) : modified.tv_sec;
    return set_time(mount_of(), path, seconds);
}

// Permissions and owners: the volume has no place for them, and the kernel
// has let through only what the caller may ask for. Copying programs set
// them on everything they make (cp -a, rsync -a, tar -x, install), so the
// request succeeds and changes nothing, as the manual page says.
int on_chmod(const char* path, mode_t, fuse_file_info*) {
    std::unique_lock hold(mount_of().lock);
    return keep_attributes(mount_of(), path);
}
int on_chown(const char* path, uid_t, gid_t, fuse_file_info*) {
    std::unique_lock hold(mount_of().lock);
    return keep_attributes(mount_of(), path);
}

// What a volume has no place for: directories, links, special files.
int on_mkdir(const char*, mode_t) { return -EPERM; }
int on_rmdir(const char*) { return -ENOTDIR; }
int on_mknod(const char*, mode_t, dev_t) { return -EPERM; }
int on_symlink(const char*, const char*) { return -EPERM; }
int on_link(const char*, const char*) { return -EPERM; }

fuse_operations operations() {
    fuse_operations ops{};
    ops.init = on_init;
    ops.getattr = on_getattr;
    ops.readdir = on_readdir;
    ops.open = on_open;
    ops.create = on_create;
    ops.read = on_read;
    ops.write = on_write;
    ops.read_buf = on_read_buf;
    ops.write_buf = on_write_buf;
    ops.flush = on_flush;
    ops.release = on_release;
    ops.fsync = on_fsync;
    ops.truncate = on_truncate;
    ops.unlink = on_unlink;
    ops.rename = on_rename;
    ops.getxattr = on_getxattr;
    ops.listxattr = on_listxattr;
    ops.setxattr = on_setxattr;
    ops.removexattr = on_removexattr;
    ops.statfs = on_statfs;
    ops.utimens = on_utimens;
    ops.chmod = on_chmod;
    ops.chown = on_chown;
    ops.mkdir = on_mkdir;
    ops.rmdir = on_rmdir;
    ops.mknod = on_mknod;
    ops.symlink = on_symlink;
    ops.link = on_link;
    return ops;
}

// An option value inside libfuse's comma-separated list.
std::string quoted_option(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ',' || *p == '\\') out += '\\';
        out += *p;
    }
    return out;
}

}  // namespace

int serve(Mount& mount, const Settings& settings) {
    std::string options = "fsname=" + quoted_option(settings.volume) + ",subtype=y8fs,default_permissions";
    options += ",max_read=" + std::to_string(transfer_limit);
    options += mount.writable ? ",rw" : ",ro";
    if (!settings.fuse_options.empty()) options += "," + settings.fuse_options;
    std::string program = "volmount";
    std::string dash_o = "-o";
    std::string dash_d = "-d";
    char* argv[] = {program.data(), dash_o.data(), options.data(), dash_d.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(settings.debug ? 4 : 3, argv);
    const fuse_operations ops = operations();
    fuse* session = fuse_new(&args, &ops, sizeof ops, &mount);
    if (session == nullptr) {
        std::fprintf(stderr, "volmount: could not set up the mount (options <%s>)\n", options.c_str());
        return 1;
    }
    if (fuse_mount(session, settings.mountpoint) != 0) {
        std::fprintf(stderr, "volmount: could not mount on <%s>\n", settings.mountpoint);
        fuse_destroy(session);
        return 1;
    }
    // The mount is in place before the starting process returns, so that the
    // mount point can be used as soon as volmount has ended.
    if (fuse_daemonize(settings.foreground || settings.debug ? 1 : 0) != 0 ||
        fuse_set_signal_handlers(fuse_get_session(session)) != 0) {
        fuse_unmount(session);
        fuse_destroy(session);
        return 1;
    }
    // Several threads, so that reads of many files (and the kernel's
    // read-ahead of one) are served side by side; Mount::lock keeps every
    // change to the volume alone. With -s one thread serves everything, to
    // compare the two.
    const int looped = settings.single_thread ? fuse_loop(session) : fuse_loop_mt(session, 0);
    fuse_remove_signal_handlers(fuse_get_session(session));
    fuse_unmount(session);
    fuse_destroy(session);
    // The directory of the temporary files goes before the volume's lock:
    // once the lock is free, nothing of the mount holds either.
    if (mount.temp_dir_fd >= 0) ::close(mount.temp_dir_fd);
    mount.temp_dir_fd = -1;
    const int closed = y8fs_sync_volume(*mount.volume) == 0 && y8fs_close(mount.volume) == 0 ? 0 : 1;
    return looped == 0 ? closed : 1;
}

}  // namespace volmount
