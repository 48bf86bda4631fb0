// The operations of a mounted volume as plain functions on a mount record:
// the file system's view of the object table (one regular file per live
// object in one directory), reads from the runs, and stores of files written
// through the mount. The FUSE adapters in fuse_ops.cpp only translate.
//
// Every function returns 0 (or a count) on success and a negative errno on
// failure, as the kernel expects it.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "y8fs.h"

namespace volmount {

// How the live objects of a table are shown as file names, without a
// string of each: per slot whether it is deleted, shown by its own name or
// spelled with its slot number (see spell_names), and a hash table of the
// slots shown by their own names. About 9 bytes a slot, made in one pass.
struct FileNames {
    std::vector<std::uint8_t> kind;     // per slot: 0 deleted, 1 its own name, 2 spelled with its slot
    std::vector<std::int32_t> buckets;  // slots of kind 1 by the hash of their name, -1 for none
};

// A file of the mount that is open. Readers read the run recorded at open;
// writers gather their bytes in an unnamed temporary file, stored as an
// object when the file is closed, except the one writer of a file written
// from its start front to back, whose bytes go straight onto the free run
// at the append point, where no entry names them until the store.
struct OpenFile {
    bool used = false;
    bool writing = false;
    int temp = -1;  // the temporary file of a writer
    // The writer whose bytes are the first `length` bytes of the run from
    // sector `run_start` on, which may take `run_room` bytes; it has no
    // temporary file until a write it cannot take there (see write_target).
    bool in_place = false;
    std::uint32_t run_start = 0;
    std::uint64_t run_room = 0;
    std::uint64_t length = 0;
    bool run_named = false;         // stored: the run is its entry's, never written in place again
    std::uint64_t handed_over = 0;  // the bytes of the run that the medium was asked to write already
    int slot = -1;                  // the object's slot, -1 for a new file not stored yet
    std::string name;               // the object's name (a writer's target)
    mhead record{};                 // a reader's entry as it was at open
    y8fs_type type{};               // a writer's type
    std::int64_t created = -1;      // a writer's creation time, -1 for the time of the store
    bool dirty = false;             // written since the last store
    bool unlinked = false;          // deleted or replaced by name meanwhile: never stored
    std::string shown;              // the file name it was opened by
    bool keep_cache = false;        // the kernel may keep what it holds of the file's bytes
    // The kernel is to pass every read and write of this handle to the mount,
    // bypassing its cache of the file's pages: the handle's bytes are not
    // those that other handles of the file have open (a writer's, or those
    // of another version), and one file's pages cannot hold two versions.
    bool direct = false;
    // The errno of the first write, truncate or temporary-file operation that
    // failed on the bytes this writer shares: such bytes are never stored.
    int failed = 0;
    bool wrote = false;  // written or truncated through this handle since it was opened
    // The processes that opened this handle for writing or wrote through it:
    // when one of them dies by a signal, its bytes are not a complete write.
    std::vector<pid_t> writers;
};

// A mounted volume: the open, locked volume, the mount's settings and the
// file names of the live objects.
struct Mount {
    y8fs_handle volume;              // closed with the mount record on every path
    std::uint64_t medium_bytes = 0;  // what the medium holds: a run beyond it cannot be read
    bool writable = false;
    std::string mountpoint;  // its real path, as the links of /proc/<pid>/fd show the files
    uid_t uid = 0;
    gid_t gid = 0;
    y8fs_type type{'D', 'A', 'T', 'A'};  // of new objects
    std::string temp_dir;                // where writers gather their bytes
    int temp_dir_fd = -1;                // that directory, opened before the mount hides anything
    std::int64_t root_time = 0;          // the time the root directory shows: the medium's
    FileNames names;                     // the file name of every slot, from the table
    std::vector<OpenFile> files;         // handle h is files[h - 1]
    // Read-write: by file name, the entry whose bytes the kernel's cache of
    // the file may hold, for files opened only by readers since the cache
    // was last dropped.
    std::unordered_map<std::string, mhead> cached;
    // Requests are served on several threads: those that only look (reads,
    // attributes, listings) hold this shared, every other one alone, since
    // a change rewrites the table and the counters that the others read.
    std::shared_mutex lock;
};

// The volume library's messages of one request, held for its scope: kept on
// the request's thread while it is served, then printed whole on standard
// error, unchanged, so that the lines of requests served side by side never
// mix. Within a scope that keeps them already, it leaves them to that one.
struct RequestMessages {
    RequestMessages();
    ~RequestMessages();
    RequestMessages(const RequestMessages&) = delete;
    RequestMessages& operator=(const RequestMessages&) = delete;
    bool outer;  // the thread kept its messages before
};

// --- names ------------------------------------------------------------------

// The object name of an entry: its name field up to the terminator, or all
// 64 bytes when it has none.
[[nodiscard]] std::string object_name(const mhead& record);

// The file name of every slot of `table` ("" for deleted ones). A live
// object's name is its file name when it can be one (not empty, not "." or
// "..", no '/', not beginning with '%') and no earlier slot shows it; every
// other live object is shown as "%<slot>%" and its name with '%' spelled
// "%25" and '/' spelled "%2F". The spellings are therefore all distinct, and
// the slot number and the name can be read back from each.
[[nodiscard]] std::vector<std::string> spell_names(std::span<const mhead> table);

// Whether `file_name` may name a new object, as a negative errno: -EINVAL for
// a name that the spelling reserves (beginning with '%'), -ENAMETOOLONG for
// one over 63 bytes; 0 when it may.
[[nodiscard]] int check_new_name(std::string_view file_name);

// The file names of `table`, in one pass over it.
[[nodiscard]] FileNames index_names(std::span<const mhead> table);
// The file name of `slot` ("" for a deleted one) as index_names shows it.
[[nodiscard]] std::string shown_name(std::span<const mhead> table, const FileNames& names, std::size_t slot);

// The slot that `file_name` shows in `names` of `table`, or -1.
[[nodiscard]] int find_name(std::span<const mhead> table, const FileNames& names, std::string_view file_name);

// Rebuilds the file names after the table has changed.
void refresh_names(Mount& mount);

// The slot shown as `file_name` ("/name" or "name"), or -1.
[[nodiscard]] int find_slot(const Mount& mount, std::string_view file_name);

// --- reading -------------------------------------------------------------------

// The attributes of the root directory, of the file `path` names, or -ENOENT.
[[nodiscard]] int get_attributes(const Mount& mount, std::string_view path, struct stat* st);

// The directory's entries one at a time, for a listing that the kernel
// resumes where it left off: the first entry at `position` or after it
// (0 is ".", 1 "..", then the slots in order, then the new files not yet
// stored), with the position to go on from, which stays valid while the
// directory changes. False when there is none.
[[nodiscard]] bool next_entry(const Mount& mount, std::uint64_t position, std::string* name, bool* directory,
                              std::uint64_t* next);

// The free sectors and slots as the file system's counts.
void get_statfs(const Mount& mount, struct statvfs* st);

// The attribute of the mount's directory that holds the process id of the
// process serving the mount, in decimal.
inline constexpr std::string_view daemon_attribute = "user.y8.pid";

// The extended attribute `attribute` of the file `path` as text, or a negative
// errno (-ENODATA when the file has no such attribute, -ENOTSUP for every
// name outside the user namespace).
[[nodiscard]] int get_attribute(const Mount& mount, std::string_view path, std::string_view attribute,
                                std::string* value);
// The names of the file's extended attributes.
[[nodiscard]] int list_attributes(const Mount& mount, std::string_view path, std::vector<std::string>* names);

// Opens the file `path`, for writing when `flags` ask for it (with O_TRUNC
// the content starts empty). The handle (1 or more) or a negative errno.
// The handle's keep_cache tells whether the kernel may keep the pages it
// holds of the file: always on a read-only mount, where nothing changes
// while it is mounted; on a read-write one, for a reader of the entry whose
// bytes the pages came from, with no writer of the file since then and no
// other handle of it open on other bytes.
// `pid` is the process that opens it, 0 for the mount itself.
[[nodiscard]] int open_file(Mount& mount, std::string_view path, int flags, pid_t pid);
// Creates the new file `path` for writing; nothing is stored before it is closed.
[[nodiscard]] int create_file(Mount& mount, std::string_view path, pid_t pid);

// Reads into `bytes` from byte `offset` of the open file: a reader straight
// from its run, a writer from its temporary file. The count or a negative errno.
[[nodiscard]] long read_file(Mount& mount, int handle, std::uint64_t offset, std::span<std::uint8_t> bytes);

// Where the bytes of the open file from `offset` on lie, for the kernel to
// move them itself (splice): `size` bytes at most from `position` of
// descriptor `fd`, or of the volume's medium (`on_medium`). 0, or a negative errno.
struct ByteSource {
    int fd = -1;
    std::uint64_t position = 0;
    std::size_t size = 0;
    bool on_medium = false;
};
[[nodiscard]] int read_source(const Mount& mount, int handle, std::uint64_t offset, std::size_t size,
                              ByteSource* source);

// read_file and read_source of a read-only mount's file `path` without a
// handle (where the kernel opens files itself): the entry it names, as a
// reader's handle of it reads it; -EBADF on a read-write mount.
[[nodiscard]] long read_file_at(const Mount& mount, std::string_view path, std::uint64_t offset,
                                std::span<std::uint8_t> bytes);
[[nodiscard]] int read_source_at(const Mount& mount, std::string_view path, std::uint64_t offset, std::size_t size,
                                 ByteSource* source);

// --- writing -----------------------------------------------------------------

// Where the writer's `size` bytes at byte `offset` of the file go, marked
// changed, written by process `pid`: the descriptor, with the position in
// `position`, or a negative errno. The bytes of a writer in place that
// follow its last one and fit its run go onto the run; at any other write
// (random writes, overwrites, a run too short) its bytes so far move into a
// temporary file first, which then takes them, as every other writer's.
// The writer that failed before gets its failure again.
[[nodiscard]] int write_target(Mount& mount, int handle, pid_t pid, std::uint64_t offset, std::size_t size,
                               std::uint64_t* position);
// What the write of `wanted` bytes into the write_target came to: `result`
// (a count or a negative errno) as the kernel is to be told it. A failed or
// short write fails the writer's bytes for good.
[[nodiscard]] long written(Mount& mount, int handle, long result, std::size_t wanted);

[[nodiscard]] long write_file(Mount& mount, int handle, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                              pid_t pid);
[[nodiscard]] int truncate_file(Mount& mount, int handle, std::uint64_t size);
// truncate of a file without an open handle: the object is replaced at once.
[[nodiscard]] int truncate_path(Mount& mount, std::string_view path, std::uint64_t size);

// Stores the open file's bytes as its object when they have changed: a new
// object, or the replacement of the old one. On the medium when it returns.
// Bytes that a failed operation left incomplete are never stored: their
// failure is the result, and the object keeps its old content.
[[nodiscard]] int store_file(Mount& mount, int handle);
// The close of a descriptor of the handle by process `pid`: the store of
// what was written through it (a handle not written through yet waits
// while that process has the file open on another descriptor, as after
// the shell's redirection dups and closes one), unless that process is dying by a signal and had opened the handle or
// written through it; then the bytes are taken as incomplete and never
// stored, by this handle or any other that shares them.
[[nodiscard]] int flush_file(Mount& mount, int handle, pid_t pid);

// Whether process `pid` is ending because a signal killed it (as its
// /proc/<pid>/stat shows: exiting, with a signal as its exit code). False
// where that cannot be seen.
[[nodiscard]] bool dying_by_signal(pid_t pid);
// Puts the medium's state on the medium: the open file's pending bytes
// stored first.
[[nodiscard]] int sync_file(Mount& mount, int handle);
// The last close of the handle: bytes never written through it (an opening
// that truncated, a new file left empty) are stored now, since no close of
// a descriptor did; pending bytes that could not be stored are dropped.
void release_file(Mount& mount, int handle);

[[nodiscard]] int unlink_path(Mount& mount, std::string_view path);
// `no_replace`: fail with -EEXIST when the target exists.
[[nodiscard]] int rename_path(Mount& mount, std::string_view from, std::string_view to, bool no_replace);
[[nodiscard]] int set_attribute(Mount& mount, std::string_view path, std::string_view attribute,
                                std::span<const std::uint8_t> value);
// A change of the permissions or the owner of the file `path` or the root,
// which the volume does not record: 0 (nothing changes), -ENOENT, or
// -EROFS on a read-only mount.
[[nodiscard]] int keep_attributes(const Mount& mount, std::string_view path);
// The time of the object (its creation time, which the file shows for all
// three); the root's time is the medium's and stays as it is.
[[nodiscard]] int set_time(Mount& mount, std::string_view path, std::int64_t seconds);

}  // namespace volmount

namespace volmount {

// What the command line asks for.
struct Settings {
    const char* volume = nullptr;
    y8fs_kind kind = y8fs_kind::device;
    std::optional<y8fs_window> window;  // --partition, --offset: the part of the image that holds the volume
    const char* mountpoint = nullptr;
    bool writable = false;
    bool uid_given = false;
    bool gid_given = false;
    uid_t uid = 0;
    gid_t gid = 0;
    y8fs_type type{'D', 'A', 'T', 'A'};
    std::string fuse_options;  // the -o options that are the mount's, not the volume's
    bool foreground = false;
    bool debug = false;
    bool single_thread = false;  // -s: one request at a time
};

// Takes one comma-separated -o list into `settings`: ro, rw, uid=, gid=,
// type= are volmount's own, the others go to the mount. False after a
// message for a bad value.
[[nodiscard]] bool take_options(Settings& settings, std::string_view list);

// Unmounts the Y8_FS mount on `path` and returns once the process that
// served it has ended, and with it the hold on the volume. The process
// status: 0, or 1 after a message.
[[nodiscard]] int unmount_and_wait(const char* path);

// Whether `path` can be the mount point: an existing directory on which no
// Y8_FS volume is mounted already. False after a message.
[[nodiscard]] bool check_mountpoint(const char* path);

// Checks the mount point (check_mountpoint), then opens and locks the volume for the mount (exclusive for rw, shared
// for ro) and fills `mount`. A read-write mount of a damaged or floppy volume becomes read-only, with a message. False
// after a message.
[[nodiscard]] bool open_mount(Mount& mount, const Settings& settings);

// Mounts, serves the mount's requests until it is unmounted, and closes the
// volume. The process status: 0, or 1 after a message.
[[nodiscard]] int serve(Mount& mount, const Settings& settings);

}  // namespace volmount
