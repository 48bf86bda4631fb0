#include "mount.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

#include "unique_fd.h"
#include "volume_arg.h"

namespace volmount {

RequestMessages::RequestMessages() : outer(y8fs_keep_messages(true)) {}

RequestMessages::~RequestMessages() {
    if (outer) return;
    (void)y8fs_keep_messages(false);
    const std::string text = y8fs_take_messages();
    // One write under the stream's lock: no other thread's line comes between.
    if (!text.empty()) (void)std::fwrite(text.data(), 1, text.size(), stderr);
}

namespace {

using namespace y8fs;

// What stat shows as the preferred transfer size, so that programs such as
// cp move the data in large pieces.
constexpr auto preferred_block = static_cast<blksize_t>(transfer_size);

std::string_view strip_slash(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return path;
}

bool can_be_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.front() != '%';
}

std::string escaped(std::string_view name) {
    std::string out;
    for (const char c : name) {
        if (c == '%') {
            out += "%25";
        } else if (c == '/') {
            out += "%2F";
        } else {
            out += c;
        }
    }
    return out;
}

const OpenFile* file_of(const Mount& mount, int handle) {
    if (handle < 1 || static_cast<std::size_t>(handle) > mount.files.size()) return nullptr;
    const OpenFile& file = mount.files[static_cast<std::size_t>(handle) - 1];
    return file.used ? &file : nullptr;
}

OpenFile* file_of(Mount& mount, int handle) {
    return const_cast<OpenFile*>(file_of(static_cast<const Mount&>(mount), handle));
}

// A handle slot for a new open file.
int new_handle(Mount& mount) {
    for (std::size_t i = 0; i < mount.files.size(); ++i) {
        if (!mount.files[i].used) {
            mount.files[i] = OpenFile{};
            mount.files[i].used = true;
            return static_cast<int>(i + 1);
        }
    }
    mount.files.push_back(OpenFile{});
    mount.files.back().used = true;
    return static_cast<int>(mount.files.size());
}

// The open writer of a new file named `name` that is not stored yet.
const OpenFile* pending_named(const Mount& mount, std::string_view name) {
    for (const OpenFile& f : mount.files) {
        if (f.used && f.writing && f.slot < 0 && !f.unlinked && f.name == name) return &f;
    }
    return nullptr;
}

// An open writer of the object in `slot`.
const OpenFile* writer_of(const Mount& mount, int slot) {
    for (const OpenFile& f : mount.files) {
        if (f.used && f.writing && f.slot == slot && !f.unlinked) return &f;
    }
    return nullptr;
}

// Every open writer whose target is the object in `slot` or the new file
// `name` when slot is -1.
template <typename Change>
void for_writers(Mount& mount, int slot, std::string_view name, Change change) {
    for (OpenFile& f : mount.files) {
        if (!f.used || !f.writing || f.unlinked) continue;
        if (slot >= 0 ? f.slot == slot : (f.slot < 0 && f.name == name)) change(f);
    }
}

// An unnamed temporary file in the mount's directory for them, through the
// descriptor opened before the mount: a directory under the mount point
// stays reachable, and no path of the mount's own is ever asked for.
int make_temp(const Mount& mount) {
    int fd = ::openat(mount.temp_dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    // A file system without unnamed files: a named one, unlinked at once.
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string name = "volmount-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
        fd = ::openat(mount.temp_dir_fd, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::unlinkat(mount.temp_dir_fd, name.c_str(), 0);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Fails the bytes that `file` writes with `error`, for every open writer
// that shares them: none of them is ever stored.
void fail_bytes(Mount& mount, OpenFile& file, int error) {
    if (file.failed == 0) file.failed = error;
    for (OpenFile& f : mount.files) {
        if (!f.used || !f.writing || f.failed != 0) continue;
        if (file.slot >= 0 ? f.slot == file.slot : (f.slot < 0 && f.name == file.name)) f.failed = error;
    }
}

void add_writer(OpenFile& file, pid_t pid) {
    if (pid > 0 && std::find(file.writers.begin(), file.writers.end(), pid) == file.writers.end()) {
        file.writers.push_back(pid);
    }
}

int temp_size(int fd, std::uint64_t* size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -errno;
    *size = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

std::uint64_t content_bytes(const Mount& mount, const mhead& record) {
    return y8fs_content_length(record, y8fs_is_floppy(*mount.volume)).bytes;
}

// Reads the object's content from `offset` on into `bytes`, straight from its run.
long read_run(const Mount& mount, const mhead& record, std::uint64_t offset, std::span<std::uint8_t> bytes) {
    const std::uint64_t length = content_bytes(mount, record);
    if (offset >= length) return 0;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), length - offset));
    // The reader is told by the error; the daemon has nothing to add.
    if (y8fs_read_content(mount.volume.get(), record, offset, bytes.first(wanted), y8fs_read_failure::quiet) != 0) {
        return -EIO;
    }
    return static_cast<long>(wanted);
}

// Where the object's content from `offset` on lies on the medium, up to `size` bytes.
int run_source(const Mount& mount, const mhead& record, std::uint64_t offset, std::size_t size, ByteSource* source) {
    const std::uint64_t length = content_bytes(mount, record);
    *source = {-1, std::uint64_t{get(record, rec::start)} * sector_size + offset,
               static_cast<std::size_t>(offset < length ? std::min<std::uint64_t>(size, length - offset) : 0), true};
    if (source->size > 0 && source->position + source->size > mount.medium_bytes) return -EIO;  // as read_run
    return 0;
}

// Copies the first `limit` bytes of the object's content into `fd`.
int copy_content(const Mount& mount, const mhead& record, int fd, std::uint64_t limit) {
    std::vector<std::uint8_t> buffer(transfer_size);
    const std::uint64_t length = std::min(limit, content_bytes(mount, record));
    for (std::uint64_t done = 0; done < length;) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(transfer_size, length - done));
        const long got = read_run(mount, record, done, std::span(buffer).first(wanted));
        if (got <= 0) return got < 0 ? static_cast<int>(got) : -EIO;
        if (!y8fs_write_full(fd, std::span(buffer).first(static_cast<std::size_t>(got)))) return -errno;
        done += static_cast<std::uint64_t>(got);
    }
    return 0;
}

std::string type_text(const std::uint8_t* type) {
    std::string text(reinterpret_cast<const char*>(type), rec::type_size);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

// Rewrites the entry of `slot` with `change` applied.
template <typename Change>
int rewrite_entry(Mount& mount, int slot, Change change) {
    mhead record = y8fs_table(*mount.volume)[slot];
    change(record);
    if (y8fs_update_mhead(mount.volume.get(), record, slot) != 0) return -EIO;
    return 0;
}

// The writer in place's bytes so far copied from its run into a temporary
// file of its own, which takes its bytes from then on, as every other
// writer's: for what cannot be written in place. A failure fails its bytes.
int leave_run(Mount& mount, OpenFile& file) {
    if (!file.in_place) return 0;
    file.in_place = false;
    const int temp = make_temp(mount);
    int result = temp < 0 ? -errno : 0;
    std::vector<std::uint8_t> buffer(result == 0 ? transfer_size : 0);
    const std::uint64_t first = std::uint64_t{file.run_start} * sector_size;
    for (std::uint64_t done = 0; result == 0 && done < file.length;) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), file.length - done));
        const std::span<std::uint8_t> part = std::span(buffer).first(wanted);
        if (y8fs_read_at(mount.volume.get(), first + done, part) != static_cast<std::int64_t>(wanted)) {
            result = -EIO;
        } else if (!y8fs_write_full(temp, part)) {
            result = errno != 0 ? -errno : -EIO;
        }
        done += wanted;
    }
    if (result != 0) {
        if (temp >= 0) ::close(temp);
        fail_bytes(mount, file, -result);
        return result;
    }
    file.temp = temp;
    return 0;
}

// Lets `file`, a writer that starts empty, write in place when no other
// writer does (one whose bytes are stored already no longer does) and the
// free run at the append point, inside MaxSectors and on the medium as it
// is now, holds a sector at least.
void begin_in_place(const Mount& mount, OpenFile& file) {
    if (std::any_of(mount.files.begin(), mount.files.end(),
                    [](const OpenFile& f) { return f.used && f.in_place && !f.run_named; })) {
        return;
    }
    const y8fs_counters& counters = y8fs_volume_counters(*mount.volume);
    const std::uint32_t first_avail = get(counters, counter::FirstAvail);
    const std::int64_t medium = y8fs_volume_sectors(*mount.volume);
    int fd = -1;
    std::uint64_t position = 0;
    // A medium with no descriptor is written through the temporary file.
    if (medium < 0 || !y8fs_volume_place(*mount.volume, 0, &fd, &position)) return;
    const std::uint64_t end = std::min<std::uint64_t>(get(counters, counter::MaxSectors),
                                                      static_cast<std::uint64_t>(medium));
    if (first_avail >= end) return;
    file.in_place = true;
    file.run_start = first_avail;
    file.run_room = (end - first_avail) * sector_size;
    file.length = 0;
}

// Reads the writer in place's bytes from `offset` on into `bytes`.
long read_in_place(const Mount& mount, const OpenFile& file, std::uint64_t offset, std::span<std::uint8_t> bytes) {
    if (offset >= file.length) return 0;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), file.length - offset));
    const std::int64_t got = y8fs_read_at(mount.volume.get(), std::uint64_t{file.run_start} * sector_size + offset,
                                          bytes.first(wanted));
    return got == static_cast<std::int64_t>(wanted) ? static_cast<long>(wanted) : -EIO;
}

// The slot that now holds the object a writer writes: the one it opened
// unless that entry has gone or been renamed away, then the first live
// entry of its name.
int current_slot(const Mount& mount, const OpenFile& file) {
    const std::span<const mhead> table = y8fs_table(*mount.volume.get());
    if (file.slot >= 0 && static_cast<std::size_t>(file.slot) < table.size() &&
        !is_deleted(table[static_cast<std::size_t>(file.slot)]) &&
        object_name(table[static_cast<std::size_t>(file.slot)]) == file.name) {
        return file.slot;
    }
    return y8fs_lookup(mount.volume.get(), file.name.c_str(), nullptr);
}

// Before the run of `record` is freed (its object deleted or replaced), the
// readers that have it open get its bytes in a temporary file of their own,
// as an unlinked open file keeps its blocks: the run may go to another
// object at once, and they go on reading the version they opened, whole.
// A reader whose copy cannot be made gets errors from then on, never
// another object's bytes.
void detach_readers(Mount& mount, const mhead& record) {
    const std::uint32_t start = get(record, rec::start);
    const std::uint32_t sectors = get(record, rec::sectors);
    // A writer whose stored bytes are that run takes them along as well
    // (bytes not stored yet are no entry's run).
    for (OpenFile& f : mount.files) {
        if (f.used && f.in_place && f.run_named && f.run_start == start) (void)leave_run(mount, f);
    }
    int copy = -1;
    int error = 0;
    for (OpenFile& f : mount.files) {
        if (!f.used || f.writing || f.temp >= 0 || f.failed != 0) continue;
        if (get(f.record, rec::start) != start || get(f.record, rec::sectors) != sectors) continue;
        if (copy < 0 && error == 0) {
            copy = make_temp(mount);
            if (copy < 0) {
                error = errno;
            } else if (const int failed = copy_content(mount, f.record, copy,
                                                       std::numeric_limits<std::uint64_t>::max());
                       failed != 0) {
                ::close(copy);
                copy = -1;
                error = -failed;
            }
        }
        if (error == 0) f.temp = ::fcntl(copy, F_DUPFD_CLOEXEC, 0);
        if (f.temp < 0) f.failed = error != 0 ? error : errno;
    }
    if (copy >= 0) ::close(copy);
}

}  // namespace

// --- names ------------------------------------------------------------------

namespace {

constexpr std::uint8_t name_deleted = 0;
constexpr std::uint8_t name_own = 1;
constexpr std::uint8_t name_spelled = 2;

// The name field up to its terminator, in place.
std::string_view name_field(const mhead& record) { return stored_name(record); }

std::uint64_t name_hash(std::string_view name) {
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (const char c : name) hash = (hash ^ static_cast<std::uint8_t>(c)) * 1099511628211ULL;
    return hash;
}

// The bucket where `name` is, or the empty one where it would go.
std::size_t name_bucket(std::span<const mhead> table, const FileNames& names, std::string_view name) {
    const std::size_t mask = names.buckets.size() - 1;
    for (std::size_t at = name_hash(name) & mask;; at = (at + 1) & mask) {
        const std::int32_t slot = names.buckets[at];
        if (slot < 0 || name_field(table[static_cast<std::size_t>(slot)]) == name) return at;
    }
}

// The slot of a spelled file name "%<slot>%<escaped name>" when it is one.
int spelled_slot(std::span<const mhead> table, const FileNames& names, std::string_view file_name) {
    const std::size_t end = file_name.find('%', 1);
    if (end == std::string_view::npos || end == 1 || end > 11 || (file_name[1] == '0' && end != 2)) return -1;
    std::uint64_t slot = 0;
    for (std::size_t i = 1; i < end; ++i) {
        if (file_name[i] < '0' || file_name[i] > '9') return -1;
        slot = slot * 10 + static_cast<std::uint64_t>(file_name[i] - '0');
    }
    if (slot >= names.kind.size() || names.kind[slot] != name_spelled) return -1;
    if (escaped(name_field(table[slot])) != file_name.substr(end + 1)) return -1;
    return static_cast<int>(slot);
}

}  // namespace

std::string object_name(const mhead& record) { return std::string(name_field(record)); }

FileNames index_names(std::span<const mhead> table) {
    FileNames names;
    names.kind.assign(table.size(), name_deleted);
    std::size_t buckets = 16;
    while (buckets < 2 * table.size()) buckets *= 2;
    names.buckets.assign(buckets, -1);
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (is_deleted(table[i])) continue;
        const std::string_view name = name_field(table[i]);
        names.kind[i] = name_spelled;
        if (!can_be_file_name(name)) continue;
        const std::size_t at = name_bucket(table, names, name);
        if (names.buckets[at] >= 0) continue;  // an earlier slot shows this name
        names.buckets[at] = static_cast<std::int32_t>(i);
        names.kind[i] = name_own;
    }
    return names;
}

std::string shown_name(std::span<const mhead> table, const FileNames& names, std::size_t slot) {
    if (slot >= names.kind.size() || names.kind[slot] == name_deleted) return {};
    if (names.kind[slot] == name_own) return std::string(name_field(table[slot]));
    std::string spelled(1, '%');
    spelled += std::to_string(slot);
    spelled += '%';
    spelled += escaped(name_field(table[slot]));
    return spelled;
}

std::vector<std::string> spell_names(std::span<const mhead> table) {
    const FileNames names = index_names(table);
    std::vector<std::string> shown(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) shown[i] = shown_name(table, names, i);
    return shown;
}

int check_new_name(std::string_view file_name) {
    if (file_name.size() >= rec::name_size) return -ENAMETOOLONG;
    if (!can_be_file_name(file_name)) return -EINVAL;
    return 0;
}

void refresh_names(Mount& mount) {
    mount.names = {};  // the old index goes before the new one is made
    mount.names = index_names(y8fs_table(*mount.volume.get()));
}

int find_name(std::span<const mhead> table, const FileNames& names, std::string_view file_name) {
    if (names.buckets.empty() || names.kind.size() != table.size() || file_name.empty()) return -1;
    if (file_name.front() == '%') return spelled_slot(table, names, file_name);
    return names.buckets[name_bucket(table, names, file_name)];
}

int find_slot(const Mount& mount, std::string_view file_name) {
    return find_name(y8fs_table(*mount.volume.get()), mount.names, strip_slash(file_name));
}

// --- reading -------------------------------------------------------------------

int get_attributes(const Mount& mount, std::string_view path, struct stat* st) {
    *st = {};
    st->st_uid = mount.uid;
    st->st_gid = mount.gid;
    const std::string_view name = strip_slash(path);
    if (name.empty()) {
        st->st_mode = S_IFDIR | (mount.writable ? 0755 : 0555);
        st->st_nlink = 2;
        st->st_atim.tv_sec = st->st_mtim.tv_sec = st->st_ctim.tv_sec = static_cast<std::time_t>(mount.root_time);
        return 0;
    }
    st->st_mode = S_IFREG | (mount.writable ? 0644 : 0444);
    st->st_nlink = 1;
    st->st_blksize = preferred_block;
    const int slot = find_slot(mount, name);
    const OpenFile* writer = slot >= 0 ? writer_of(mount, slot) : pending_named(mount, name);
    if (slot < 0 && writer == nullptr) return -ENOENT;
    std::uint64_t size = 0;
    std::time_t time = std::time(nullptr);
    if (slot >= 0) {
        const mhead& record = y8fs_table(*mount.volume)[slot];
        size = content_bytes(mount, record);
        time = get(record, rec::created);
    }
    if (writer != nullptr && writer->in_place) {
        size = writer->length;
        if (writer->created >= 0) time = static_cast<std::time_t>(writer->created);
    } else if (writer != nullptr) {
        if (const int failed = temp_size(writer->temp, &size); failed != 0) return failed;
        if (writer->created >= 0) time = static_cast<std::time_t>(writer->created);
    }
    st->st_size = static_cast<off_t>(size);
    st->st_blocks = static_cast<blkcnt_t>((size + sector_size - 1) / sector_size);
    st->st_atim.tv_sec = st->st_mtim.tv_sec = st->st_ctim.tv_sec = time;
    return 0;
}

bool next_entry(const Mount& mount, std::uint64_t position, std::string* name, bool* directory, std::uint64_t* next) {
    // New files not yet stored come after every slot, numbered by handle.
    constexpr std::uint64_t pending_base = std::uint64_t{1} << 62;
    if (position < 2) {
        *name = position == 0 ? "." : "..";
        *directory = true;
        *next = position + 1;
        return true;
    }
    *directory = false;
    if (position < pending_base) {
        const std::span<const mhead> table = y8fs_table(*mount.volume.get());
        for (std::uint64_t slot = position - 2; slot < mount.names.kind.size(); ++slot) {
            if (mount.names.kind[slot] == name_deleted) continue;
            *name = shown_name(table, mount.names, slot);
            *next = slot + 3;
            return true;
        }
        position = pending_base;
    }
    for (std::uint64_t h = position - pending_base; h < mount.files.size(); ++h) {
        const OpenFile& f = mount.files[h];
        if (!f.used || !f.writing || f.slot >= 0 || f.unlinked || find_slot(mount, f.name) >= 0) continue;
        if (pending_named(mount, f.name) != &f) continue;  // one entry for the writers of one new file
        *name = f.name;
        *next = pending_base + h + 1;
        return true;
    }
    return false;
}

void get_statfs(const Mount& mount, struct statvfs* st) {
    const y8fs_counters& counters = y8fs_volume_counters(*mount.volume);
    const std::uint32_t max_sectors = get(counters, counter::MaxSectors);
    const std::uint32_t max_objects = get(counters, counter::MaxObjects);
    std::uint64_t free_slots = max_objects - std::min(max_objects, get(counters, counter::CurObjects));
    for (const mhead& record : y8fs_table(*mount.volume.get())) free_slots += is_deleted(record) ? 1 : 0;
    // Every object is one run: what a new file can take is the largest free
    // run, which is what `df` shows as available; free counts every sector.
    y8fs_free_space free;
    y8fs_add_free_runs(free, y8fs_table(*mount.volume), y8fs_is_floppy(*mount.volume));
    y8fs_end_free_runs(free, counters);
    *st = {};
    st->f_bsize = sector_size;
    st->f_frsize = sector_size;
    st->f_blocks = max_sectors;
    st->f_bfree = std::min<std::uint64_t>(free.total, max_sectors);
    st->f_bavail = std::min<std::uint64_t>(free.largest, max_sectors);
    st->f_files = max_objects;
    st->f_ffree = st->f_favail = std::min<std::uint64_t>(free_slots, max_objects);
    st->f_namemax = rec::name_size - 1;
    st->f_flag = mount.writable ? 0 : ST_RDONLY;
}

namespace {

constexpr std::string_view attribute_prefix = "user.y8.";
constexpr const char* plain_attributes[] = {"type", "slot", "start", "sectors"};
constexpr const char* movie_attributes[] = {"frames",     "width",       "height",     "fps",
                                            "audio_rate", "audio_bytes", "audio_flags"};

std::string attribute_of(const mhead& record, int slot, std::string_view key) {
    if (key == "type") return type_text(record.data() + rec::type_offset);
    if (key == "slot") return std::to_string(slot);
    if (key == "start") return std::to_string(get(record, rec::start));
    if (key == "sectors") return std::to_string(get(record, rec::sectors));
    if (!is_movie(record)) return {};
    if (key == "frames") return std::to_string(get(record, rec::frames));
    if (key == "width") return std::to_string(get(record, rec::width));
    if (key == "height") return std::to_string(get(record, rec::height));
    if (key == "fps") return std::to_string(get(record, rec::fps));
    if (key == "audio_rate") return std::to_string(get(record, rec::audio_rate));
    if (key == "audio_bytes") return std::to_string(get(record, rec::audio_bytes));
    if (key == "audio_flags") return std::to_string(get(record, rec::audio_flags));
    return {};
}

}  // namespace

int get_attribute(const Mount& mount, std::string_view path, std::string_view attribute, std::string* value) {
    // The volume keeps no security labels, access control lists or other
    // names outside the user namespace, for any file. "Not supported" (not
    // "none here") lets ls -l and the copying programs stop asking for them
    // after the first file, where "none here" costs every file two requests.
    // It must not be ENOSYS: the kernel would then send no name at all.
    if (!attribute.starts_with("user.")) return -ENOTSUP;
    const std::string_view name = strip_slash(path);
    if (name.empty()) {
        // The directory has none but the serving process, which volmount -u
        // waits for; it is not listed, so copies of the directory leave it.
        if (attribute != daemon_attribute) return -ENODATA;
        *value = std::to_string(::getpid());
        return 0;
    }
    const int slot = find_slot(mount, name);
    const OpenFile* pending = slot < 0 ? pending_named(mount, name) : nullptr;
    if (slot < 0 && pending == nullptr) return -ENOENT;
    if (!attribute.starts_with(attribute_prefix)) return -ENODATA;
    const std::string_view key = attribute.substr(attribute_prefix.size());
    const OpenFile* writer = pending != nullptr ? pending : writer_of(mount, slot);
    if (key == "type" && writer != nullptr) {
        *value = type_text(writer->type.data());
        return 0;
    }
    if (slot < 0) return -ENODATA;
    *value = attribute_of(y8fs_table(*mount.volume)[slot], slot, key);
    return value->empty() && key != "type" ? -ENODATA : 0;
}

int list_attributes(const Mount& mount, std::string_view path, std::vector<std::string>* names) {
    const std::string_view name = strip_slash(path);
    const int slot = find_slot(mount, name);
    names->clear();
    if (name.empty()) return 0;
    if (slot < 0) {
        if (pending_named(mount, name) == nullptr) return -ENOENT;
        names->push_back(std::string(attribute_prefix) + "type");
        return 0;
    }
    for (const char* key : plain_attributes) names->push_back(std::string(attribute_prefix) + key);
    if (is_movie(y8fs_table(*mount.volume)[slot])) {
        for (const char* key : movie_attributes) names->push_back(std::string(attribute_prefix) + key);
    }
    return 0;
}

namespace {

// Whether the kernel may keep its pages of the file that `file` opens, and
// what they hold from now on (see open_file).
bool keeps_cache(Mount& mount, OpenFile& file) {
    if (!mount.writable) return true;
    const bool reader = !file.writing && file.temp < 0;
    const bool other_bytes = std::any_of(mount.files.begin(), mount.files.end(), [&file](const OpenFile& f) {
        return f.used && f.shown == file.shown && (f.temp >= 0 || f.in_place || f.record != file.record);
    });
    if (!reader || other_bytes) {
        mount.cached.erase(file.shown);
        file.direct = true;
        return false;
    }
    const auto held = mount.cached.find(file.shown);
    const bool keep = held != mount.cached.end() && held->second == file.record;
    mount.cached[file.shown] = file.record;
    return keep;
}

}  // namespace

int open_file(Mount& mount, std::string_view path, int flags, pid_t pid) {
    const std::string_view name = strip_slash(path);
    const bool for_writing = (flags & O_ACCMODE) != O_RDONLY;
    if (for_writing && !mount.writable) return -EROFS;
    const int slot = find_slot(mount, name);
    const OpenFile* pending = slot < 0 ? pending_named(mount, name) : nullptr;
    if (slot < 0 && pending == nullptr) return -ENOENT;
    if (for_writing && slot >= 0 && is_movie(y8fs_table(*mount.volume)[slot])) return -EPERM;

    // A file that a writer has open shows the writer's bytes to every other open.
    const OpenFile* writer = pending != nullptr ? pending : writer_of(mount, slot);
    OpenFile file;
    file.used = true;
    file.writing = for_writing;
    file.slot = slot;
    file.name = slot >= 0 ? object_name(y8fs_table(*mount.volume)[slot]) : std::string(name);
    if (writer != nullptr) {
        // Two handles share the bytes: they leave the run for a temporary file.
        if (const int left = leave_run(mount, *const_cast<OpenFile*>(writer)); left != 0) return left;
        file.temp = ::fcntl(writer->temp, F_DUPFD_CLOEXEC, 0);
        if (file.temp < 0) return -errno;
        file.type = writer->type;
        file.created = writer->created;
    } else if (for_writing) {
        const mhead& record = y8fs_table(*mount.volume)[slot];
        std::copy_n(record.begin() + rec::type_offset, rec::type_size, file.type.begin());
        if ((flags & O_TRUNC) != 0) begin_in_place(mount, file);
        if (!file.in_place) file.temp = make_temp(mount);
        if (!file.in_place && file.temp < 0) return -errno;
        if ((flags & O_TRUNC) == 0) {
            if (const int failed = copy_content(mount, record, file.temp, std::numeric_limits<std::uint64_t>::max());
                failed != 0) {
                ::close(file.temp);
                return failed;
            }
        }
    } else {
        file.record = y8fs_table(*mount.volume)[slot];
    }
    file.shown = std::string(name);
    file.keep_cache = keeps_cache(mount, file);
    if (for_writing && (flags & O_TRUNC) != 0) {
        if (!file.in_place && ::ftruncate(file.temp, 0) != 0) {
            const int failed = -errno;
            ::close(file.temp);
            return failed;
        }
        file.dirty = true;
    }
    if (for_writing) {
        add_writer(file, pid);
        // Bytes shared with a writer whose write failed stay failed.
        if (writer != nullptr) file.failed = writer->failed;
    }
    const int handle = new_handle(mount);
    mount.files[static_cast<std::size_t>(handle) - 1] = std::move(file);
    return handle;
}

namespace {

// Whether the table has a slot for one more new file besides those that
// open writers are to store: a slot never used, or a deleted one (the
// data's room is known only at the store).
bool slot_for_new_file(const Mount& mount) {
    std::uint64_t wanted = 1;
    for (const OpenFile& f : mount.files) {
        if (f.used && f.writing && f.slot < 0 && !f.unlinked && pending_named(mount, f.name) == &f) ++wanted;
    }
    const y8fs_counters& counters = y8fs_volume_counters(*mount.volume);
    const std::uint32_t max_objects = get(counters, counter::MaxObjects);
    std::uint64_t free_slots = max_objects - std::min(max_objects, get(counters, counter::CurObjects));
    for (const mhead& record : y8fs_table(*mount.volume.get())) {
        if (free_slots >= wanted) break;
        if (is_deleted(record)) ++free_slots;
    }
    return free_slots >= wanted;
}

}  // namespace

int create_file(Mount& mount, std::string_view path, pid_t pid) {
    if (!mount.writable) return -EROFS;
    const std::string_view name = strip_slash(path);
    if (find_slot(mount, name) >= 0 || pending_named(mount, name) != nullptr) {
        return open_file(mount, path, O_WRONLY | O_TRUNC, pid);
    }
    if (const int refused = check_new_name(name); refused != 0) return refused;
    // Refused at the open, where the program sees it (a shell's redirection
    // included), rather than at a close that few programs check.
    if (!slot_for_new_file(mount)) return -ENOSPC;
    OpenFile file;
    file.used = true;
    begin_in_place(mount, file);
    if (!file.in_place) {
        file.temp = make_temp(mount);
        if (file.temp < 0) return -errno;
    }
    file.writing = true;
    file.name = std::string(name);
    file.shown = std::string(name);
    file.type = mount.type;
    file.dirty = true;  // an empty new file is stored too
    file.direct = true;
    add_writer(file, pid);
    mount.cached.erase(file.shown);
    const int handle = new_handle(mount);
    mount.files[static_cast<std::size_t>(handle) - 1] = std::move(file);
    return handle;
}

long read_file(Mount& mount, int handle, std::uint64_t offset, std::span<std::uint8_t> bytes) {
    const OpenFile* file = file_of(mount, handle);
    if (file == nullptr) return -EBADF;
    if (!file->writing && file->failed != 0) return -EIO;
    if (file->in_place) return read_in_place(mount, *file, offset, bytes);
    if (file->temp < 0) return read_run(mount, file->record, offset, bytes);
    const ssize_t got = ::pread(file->temp, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    return got < 0 ? -errno : static_cast<long>(got);
}

int read_source(const Mount& mount, int handle, std::uint64_t offset, std::size_t size, ByteSource* source) {
    const OpenFile* file = file_of(mount, handle);
    if (file == nullptr) return -EBADF;
    if (!file->writing && file->failed != 0) return -EIO;
    if (file->in_place) {
        *source = {
            -1, std::uint64_t{file->run_start} * sector_size + offset,
            static_cast<std::size_t>(offset < file->length ? std::min<std::uint64_t>(size, file->length - offset) : 0),
            true};
        return 0;
    }
    if (file->temp >= 0) {
        std::uint64_t length = 0;
        if (const int failed = temp_size(file->temp, &length); failed != 0) return failed;
        *source = {file->temp, offset,
                   static_cast<std::size_t>(offset < length ? std::min<std::uint64_t>(size, length - offset) : 0)};
        return 0;
    }
    return run_source(mount, file->record, offset, size, source);
}

long read_file_at(const Mount& mount, std::string_view path, std::uint64_t offset, std::span<std::uint8_t> bytes) {
    if (mount.writable) return -EBADF;
    const int slot = find_slot(mount, strip_slash(path));
    if (slot < 0) return -ENOENT;
    return read_run(mount, y8fs_table(*mount.volume)[slot], offset, bytes);
}

int read_source_at(const Mount& mount, std::string_view path, std::uint64_t offset, std::size_t size,
                   ByteSource* source) {
    if (mount.writable) return -EBADF;
    const int slot = find_slot(mount, strip_slash(path));
    if (slot < 0) return -ENOENT;
    return run_source(mount, y8fs_table(*mount.volume)[slot], offset, size, source);
}

// --- writing -----------------------------------------------------------------

namespace {

// How many bytes a writer in place gathers before the medium is asked to write them.
constexpr std::uint64_t writeback_step = std::uint64_t{8} << 20;

}  // namespace

int write_target(Mount& mount, int handle, pid_t pid, std::uint64_t offset, std::size_t size, std::uint64_t* position) {
    OpenFile* file = file_of(mount, handle);
    if (file == nullptr || !file->writing) return -EBADF;
    if (file->failed != 0) return -file->failed;
    if (file->in_place) {
        const std::uint64_t at = std::uint64_t{file->run_start} * sector_size + offset;
        // The medium is never grown: an image that shrank under the mount ends the run.
        const std::int64_t medium = y8fs_volume_sectors(*mount.volume);
        const bool fits = offset == file->length && size <= file->run_room - file->length && medium >= 0 &&
                          at + size <= static_cast<std::uint64_t>(medium) * sector_size;
        if (file->run_named || !fits) {
            if (const int left = leave_run(mount, *file); left != 0) return left;
        }
    }
    add_writer(*file, pid);
    file->dirty = true;
    file->wrote = true;
    if (file->in_place) {
        int fd = -1;
        if (!y8fs_volume_place(*mount.volume, std::uint64_t{file->run_start} * sector_size + offset, &fd, position)) {
            return -EIO;  // begin_in_place takes no such medium
        }
        return fd;
    }
    *position = offset;
    return file->temp;
}

long written(Mount& mount, int handle, long result, std::size_t wanted) {
    OpenFile* file = file_of(mount, handle);
    if (file == nullptr) return -EBADF;
    // A short write into a regular file means it is full.
    if (result >= 0 && static_cast<std::size_t>(result) < wanted) result = -ENOSPC;
    if (result < 0) {
        fail_bytes(mount, *file, static_cast<int>(-result));
    } else if (file->in_place) {
        file->length += static_cast<std::uint64_t>(result);
        // The medium starts writing the bytes while more arrive, so that the
        // store's sync at the close finds little left to wait for.
        if (file->length - file->handed_over >= writeback_step) {
            y8fs_start_writeback(mount.volume.get(), std::uint64_t{file->run_start} * sector_size + file->handed_over,
                                 file->length - file->handed_over);
            file->handed_over = file->length;
        }
    }
    return result;
}

long write_file(Mount& mount, int handle, std::uint64_t offset, std::span<const std::uint8_t> bytes, pid_t pid) {
    std::uint64_t position = 0;
    const int fd = write_target(mount, handle, pid, offset, bytes.size(), &position);
    if (fd < 0) return fd;
    std::size_t done = 0;
    long result = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(position + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            result = n < 0 ? -errno : -ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return written(mount, handle, result < 0 ? result : static_cast<long>(done), bytes.size());
}

int truncate_file(Mount& mount, int handle, std::uint64_t size) {
    OpenFile* file = file_of(mount, handle);
    if (file == nullptr || !file->writing) return -EBADF;
    if (file->failed != 0) return -file->failed;
    if (file->in_place && (file->run_named || size != file->length)) {
        if (const int left = leave_run(mount, *file); left != 0) return left;
    }
    if (!file->in_place && ::ftruncate(file->temp, static_cast<off_t>(size)) != 0) {
        const int error = errno;
        fail_bytes(mount, *file, error);
        return -error;
    }
    file->dirty = true;
    file->wrote = true;
    return 0;
}

int truncate_path(Mount& mount, std::string_view path, std::uint64_t size) {
    if (!mount.writable) return -EROFS;
    const std::string_view name = strip_slash(path);
    const int slot = find_slot(mount, name);
    // An open writer's bytes are truncated and stored when it closes.
    OpenFile* writer = nullptr;
    for_writers(mount, slot, name, [&writer](OpenFile& f) { writer = &f; });
    if (writer != nullptr) {
        if (writer->failed != 0) return -writer->failed;
        if (writer->in_place && (writer->run_named || size != writer->length)) {
            if (const int left = leave_run(mount, *writer); left != 0) return left;
        }
        if (!writer->in_place && ::ftruncate(writer->temp, static_cast<off_t>(size)) != 0) {
            const int error = errno;
            fail_bytes(mount, *writer, error);
            return -error;
        }
        writer->dirty = true;
        return 0;
    }
    if (slot < 0) return -ENOENT;
    const mhead& record = y8fs_table(*mount.volume)[slot];
    if (is_movie(record)) return -EPERM;
    const int handle = open_file(mount, path, O_WRONLY | O_TRUNC, 0);
    if (handle < 0) return handle;
    OpenFile& file = mount.files[static_cast<std::size_t>(handle) - 1];
    int result = leave_run(mount, file);  // the old bytes up to `size` go to a temporary file
    if (result == 0) result = copy_content(mount, record, file.temp, size);
    if (result == 0 && ::ftruncate(file.temp, static_cast<off_t>(size)) != 0) result = -errno;
    if (result == 0) result = store_file(mount, handle);
    release_file(mount, handle);
    return result;
}

int store_file(Mount& mount, int handle) {
    OpenFile* file = file_of(mount, handle);
    if (file == nullptr) return -EBADF;
    if (!file->writing) return 0;
    if (file->failed != 0) return -file->failed;
    if (!file->dirty || file->unlinked) return 0;
    std::uint64_t length = file->length;
    if (!file->in_place) {
        if (const int failed = temp_size(file->temp, &length); failed != 0) return failed;
    }
    const std::uint64_t sectors = (length + sector_size - 1) / sector_size;
    if (sectors > std::numeric_limits<std::uint32_t>::max()) return -EFBIG;

    const int old = current_slot(mount, *file);
    if (old >= 0) detach_readers(mount, y8fs_table(*mount.volume)[old]);
    const y8fs_counters& counters = y8fs_volume_counters(*mount.volume);
    const std::uint32_t first_avail = get(counters, counter::FirstAvail);
    std::uint32_t start = 0;
    int slot = -1;
    if (old < 0 && file->in_place && first_avail == file->run_start &&
        get(counters, counter::CurObjects) < get(counters, counter::MaxObjects)) {
        // A new file written in place stays where it is: at the append
        // point, in a slot never used, without a byte moved.
        slot = static_cast<int>(get(counters, counter::CurObjects));
        start = first_avail;
    } else {
        slot = old >= 0 ? y8fs_replace_space(mount.volume.get(), old, static_cast<std::uint32_t>(sectors), &start)
                        : y8fs_findspace(mount.volume.get(), static_cast<std::uint32_t>(sectors), &start);
    }
    if (slot < 0) {
        y8fs_free_space free;
        if (y8fs_free_space_of(*mount.volume, "", free) == 0 && free.total > free.largest && free.slots != 0) {
            y8fs_report(
                "volmount: the largest free run holds %llu sectors, of %llu free: unmount and run volcompact "
                "to gather them into one\n",
                static_cast<unsigned long long>(free.largest), static_cast<unsigned long long>(free.total));
        }
        return -ENOSPC;
    }
    // The run must lie on the medium as it is now: an image file that has
    // shrunk under the mount is never grown by a write past its end.
    const std::int64_t medium = y8fs_volume_sectors(*mount.volume);
    if (medium < 0 || std::uint64_t{start} + sectors > static_cast<std::uint64_t>(medium)) return -EIO;
    // A run that reaches into the free run at the append point: the other
    // writer in place there moves its bytes out first. This one's bytes stay
    // where they are where the run chosen for them is theirs, are copied
    // from there into a run that lies wholly before theirs (a deleted
    // slot's), and move out into a temporary file first for any other.
    for (OpenFile& f : mount.files) {
        if (f.used && f.in_place && !f.run_named && &f != file && std::uint64_t{start} + sectors > f.run_start) {
            (void)leave_run(mount, f);
        }
    }
    const bool stays = file->in_place && start == file->run_start && first_avail == file->run_start;
    const bool copied_from_run = file->in_place && !stays && std::uint64_t{start} + sectors <= file->run_start;
    if (file->in_place && !stays && !copied_from_run) {
        if (const int left = leave_run(mount, *file); left != 0) return left;
    }

    y8fs_store_job job;
    job.on_run = stays;
    job.in = file->temp;
    job.from = 0;
    if (copied_from_run &&
        !y8fs_volume_place(*mount.volume, std::uint64_t{file->run_start} * sector_size, &job.in, &job.from)) {
        return -EIO;  // begin_in_place takes no such medium
    }
    job.positioned = true;
    job.bytes = length;
    job.start = start;
    job.slot = slot;
    job.replaces = old;
    mhead& record = job.record;
    put(record, rec::created,
        static_cast<std::int32_t>(file->created >= 0 ? file->created : static_cast<std::int64_t>(std::time(nullptr))));
    put(record, rec::sectors, static_cast<std::uint32_t>(sectors));
    std::copy(file->type.begin(), file->type.end(), record.begin() + rec::type_offset);
    std::copy(file->name.begin(), file->name.end(), record.begin() + rec::name_offset);
    put(record, rec::frames, static_cast<std::uint32_t>(length % sector_size));
    const y8fs_store_outcome stored = y8fs_store(mount.volume.get(), job);
    if (stored == y8fs_store_outcome::input_short || stored == y8fs_store_outcome::data_failed) {
        return errno == ENOSPC ? -ENOSPC : -EIO;
    }
    refresh_names(mount);
    if (stored != y8fs_store_outcome::done) return -EIO;
    // Every writer of the object, this one included, now writes the new entry.
    for_writers(mount, old, file->name, [slot](OpenFile& f) { f.slot = slot; });
    file->slot = slot;
    file->dirty = false;
    if (file->in_place) {
        // From now on its bytes are those of its entry's run.
        file->run_start = start;
        file->run_named = true;
    }
    return 0;
}

namespace {

// Whether process `pid` has the mount's file `name` open on a descriptor.
bool still_open_by(const Mount& mount, pid_t pid, const std::string& name) {
    if (pid <= 0 || mount.mountpoint.empty()) return false;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    const std::string target = mount.mountpoint + "/" + name;
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    char link[4096];
    while (!found) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, link, sizeof link);
        found = n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == target;
    }
    ::closedir(dir);
    return found;
}

}  // namespace

bool dying_by_signal(pid_t pid) {
    if (pid <= 0) return false;
    std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (stat == nullptr) return false;
    char line[2048];
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    if (!read) return false;
    // The fields after the command name, which ends at the last ')': the
    // state is field 3, the task's flags field 9, its exit code field 52.
    const char* p = std::strrchr(line, ')');
    if (p == nullptr) return false;
    ++p;
    unsigned long long flags = 0;
    long long exit_code = 0;
    for (int field = 3; field <= 52; ++field) {
        while (*p == ' ') ++p;
        if (*p == '\0' || *p == '\n') return false;
        char* end = nullptr;
        if (field == 9) flags = std::strtoull(p, &end, 10);
        if (field == 52) exit_code = std::strtoll(p, &end, 10);
        p = std::strchr(p, ' ');
        if (p == nullptr) p = line + std::strlen(line);
    }
    constexpr unsigned long long exiting = 0x4;  // the kernel's PF_EXITING
    return (flags & exiting) != 0 && (exit_code & 0x7f) != 0;
}

int flush_file(Mount& mount, int handle, pid_t pid) {
    OpenFile* file = file_of(mount, handle);
    if (file == nullptr) return -EBADF;
    // The kernel closes a dying process's descriptors too: a writer killed
    // in the middle has written only a part of what it meant to.
    if (file->writing && file->failed == 0 &&
        std::find(file->writers.begin(), file->writers.end(), pid) != file->writers.end() && dying_by_signal(pid)) {
        fail_bytes(mount, *file, EIO);
    }
    // Nothing written through the handle yet (a truncating open, a new
    // file): the store waits while the closing process has the file open on
    // another descriptor, as after a shell's dup of a redirection, whose
    // writes are still to come; else it is made now, so that its failure is
    // the close's.
    if (file->writing && !file->wrote && file->failed == 0 && still_open_by(mount, pid, file->shown)) return 0;
    return store_file(mount, handle);
}

int sync_file(Mount& mount, int handle) {
    if (const int failed = store_file(mount, handle); failed != 0) return failed;
    if (mount.writable && y8fs_sync_volume(*mount.volume) != 0) return -EIO;
    return 0;
}

void release_file(Mount& mount, int handle) {
    OpenFile* file = file_of(mount, handle);
    if (file == nullptr) return;
    if (file->writing) (void)store_file(mount, handle);
    if (file->temp >= 0) ::close(file->temp);
    *file = OpenFile{};
}

int unlink_path(Mount& mount, std::string_view path) {
    if (!mount.writable) return -EROFS;
    const std::string_view name = strip_slash(path);
    const int slot = find_slot(mount, name);
    if (slot < 0) {
        if (pending_named(mount, name) == nullptr) return -ENOENT;
        for_writers(mount, -1, name, [](OpenFile& f) { f.unlinked = true; });
        return 0;
    }
    detach_readers(mount, y8fs_table(*mount.volume)[slot]);
    const int erased = y8fs_erase_slot(mount.volume.get(), slot);
    refresh_names(mount);
    if (erased != 0) return -EIO;
    for_writers(mount, slot, name, [](OpenFile& f) { f.unlinked = true; });
    return 0;
}

int rename_path(Mount& mount, std::string_view from, std::string_view to, bool no_replace) {
    if (!mount.writable) return -EROFS;
    const std::string_view source = strip_slash(from);
    const std::string target(strip_slash(to));
    const int slot = find_slot(mount, source);
    const bool source_pending = slot < 0 && pending_named(mount, source) != nullptr;
    if (slot < 0 && !source_pending) return -ENOENT;
    if (source == target) return 0;
    if (const int refused = check_new_name(target); refused != 0) return refused;
    const int replaced = find_slot(mount, target);
    const bool target_pending = pending_named(mount, target) != nullptr;
    if (no_replace && (replaced >= 0 || target_pending)) return -EEXIST;

    if (replaced >= 0) detach_readers(mount, y8fs_table(*mount.volume)[replaced]);
    int result = 0;
    if (source_pending) {
        if (replaced >= 0 && y8fs_erase_slot(mount.volume.get(), replaced) != 0) result = -EIO;
    } else if (y8fs_rename(mount.volume.get(), slot, target.c_str(), replaced) != 0) {
        result = -EIO;
    }
    refresh_names(mount);
    if (result != 0) return result;
    if (replaced >= 0) for_writers(mount, replaced, target, [](OpenFile& f) { f.unlinked = true; });
    if (target_pending) for_writers(mount, -1, target, [](OpenFile& f) { f.unlinked = true; });
    for_writers(mount, source_pending ? -1 : slot, source, [&target](OpenFile& f) { f.name = target; });
    return 0;
}

int set_attribute(Mount& mount, std::string_view path, std::string_view attribute,
                  std::span<const std::uint8_t> value) {
    const std::string_view name = strip_slash(path);
    // Only the volume's own attributes exist; other names (access control
    // lists, security labels) are not supported, which copying programs
    // take as "none to keep".
    if (!attribute.starts_with(attribute_prefix)) return -ENOTSUP;
    if (name.empty()) return -EPERM;
    const int slot = find_slot(mount, name);
    if (slot < 0 && pending_named(mount, name) == nullptr) return -ENOENT;
    if (attribute.substr(attribute_prefix.size()) != "type") return -EPERM;
    if (!mount.writable) return -EROFS;
    if (value.size() != rec::type_size) return -EINVAL;
    y8fs_type type{};
    std::copy(value.begin(), value.end(), type.begin());
    // A movie's entry and frame index come from its object file; a file made
    // here cannot become one, nor a movie anything else.
    if (type == movie_type || (slot >= 0 && is_movie(y8fs_table(*mount.volume)[slot]))) return -EPERM;
    for_writers(mount, slot, name, [&type](OpenFile& f) { f.type = type; });
    if (slot < 0) return 0;
    return rewrite_entry(mount, slot, [&type](mhead& record) {
        std::copy(type.begin(), type.end(), record.begin() + rec::type_offset);
    });
}

int keep_attributes(const Mount& mount, std::string_view path) {
    struct stat st {};
    if (const int missing = get_attributes(mount, path, &st); missing != 0) return missing;
    return mount.writable ? 0 : -EROFS;
}

int set_time(Mount& mount, std::string_view path, std::int64_t seconds) {
    if (!mount.writable) return -EROFS;
    const std::string_view name = strip_slash(path);
    if (name.empty()) return 0;
    const int slot = find_slot(mount, name);
    if (slot < 0 && pending_named(mount, name) == nullptr) return -ENOENT;
    if (seconds < std::numeric_limits<std::int32_t>::min() || seconds > std::numeric_limits<std::int32_t>::max()) {
        return -EINVAL;
    }
    for_writers(mount, slot, name, [seconds](OpenFile& f) { f.created = seconds; });
    if (slot < 0) return 0;
    return rewrite_entry(mount, slot,
                         [seconds](mhead& record) { put(record, rec::created, static_cast<std::int32_t>(seconds)); });
}

}  // namespace volmount

namespace volmount {

namespace {

bool take_id(std::string_view text, unsigned* id) {
    if (text.empty() || text.size() > 10) return false;
    unsigned long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > std::numeric_limits<unsigned>::max() - 1) return false;  // -1 means "no change" to the kernel
    *id = static_cast<unsigned>(value);
    return true;
}

}  // namespace

bool take_options(Settings& settings, std::string_view list) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view option = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (option.empty()) continue;
        if (option == "ro" || option == "rw") {
            settings.writable = option == "rw";
        } else if (option.starts_with("uid=")) {
            unsigned id = 0;
            if (!take_id(option.substr(4), &id)) {
                std::fprintf(stderr, "volmount: bad option <%.*s>: uid= takes a number\n",
                             static_cast<int>(option.size()), option.data());
                return false;
            }
            settings.uid = id;
            settings.uid_given = true;
        } else if (option.starts_with("gid=")) {
            unsigned id = 0;
            if (!take_id(option.substr(4), &id)) {
                std::fprintf(stderr, "volmount: bad option <%.*s>: gid= takes a number\n",
                             static_cast<int>(option.size()), option.data());
                return false;
            }
            settings.gid = id;
            settings.gid_given = true;
        } else if (option.starts_with("type=")) {
            const std::string_view type = option.substr(5);
            if (type.size() != rec::type_size || std::equal(type.begin(), type.end(), movie_type.begin())) {
                std::fprintf(stderr, "volmount: bad option <%.*s>: type= takes four characters, not Mbuz\n",
                             static_cast<int>(option.size()), option.data());
                return false;
            }
            std::copy(type.begin(), type.end(), settings.type.begin());
        } else {
            if (!settings.fuse_options.empty()) settings.fuse_options += ',';
            settings.fuse_options += option;
        }
    }
    return true;
}

namespace {

// A mount point field of /proc/self/mountinfo with its escapes (\040 for a
// space and the like) read back.
std::string unescaped(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Whether a mount of this program's kind is on `directory` (a real path).
bool mounted_here(const std::string& directory) {
    std::FILE* info = std::fopen("/proc/self/mountinfo", "re");
    if (info == nullptr) return false;
    bool found = false;
    char line[8192];
    while (!found && std::fgets(line, sizeof line, info) != nullptr) {
        const std::string_view text(line);
        // id parent major:minor root mount-point options ... - type source ...
        std::size_t at = 0;
        std::string_view point;
        for (int field = 0; field < 5; ++field) {
            const std::size_t end = text.find(' ', at);
            if (end == std::string_view::npos) break;
            if (field == 4) point = text.substr(at, end - at);
            at = end + 1;
        }
        const std::size_t dash = text.find(" - ");
        if (dash == std::string_view::npos) continue;
        const std::string_view rest = text.substr(dash + 3);
        found = rest.starts_with("fuse.y8fs ") && unescaped(point) == directory;
    }
    std::fclose(info);
    return found;
}

}  // namespace

bool check_mountpoint(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) {
        std::fprintf(stderr, "volmount: cannot mount on <%s>: %s\n", path, std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "volmount: cannot mount on <%s>: not a directory\n", path);
        return false;
    }
    char* resolved = ::realpath(path, nullptr);
    const bool stacked = resolved != nullptr && mounted_here(resolved);
    std::free(resolved);
    if (stacked) {
        std::fprintf(stderr, "volmount: cannot mount on <%s>: a Y8_FS volume is mounted there already\n", path);
        return false;
    }
    return true;
}

namespace {

// A descriptor that becomes readable once process `pid` has ended, or -1
// where the system has none.
int watch_process(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Whether process `pid` has ended: gone, or a zombie left for its parent.
bool process_ended(pid_t pid) {
    std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (stat == nullptr) return true;
    char line[512];
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    const char* state = read ? std::strrchr(line, ')') : nullptr;
    return state == nullptr || state[1] == '\0' || state[2] == 'Z' || state[2] == 'X';
}

// Waits for the end of process `pid`, watched on `watch` when it is not -1.
void wait_for_end(pid_t pid, int watch) {
    if (watch >= 0) {
        pollfd ended{watch, POLLIN, 0};
        while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
        }
        return;
    }
    while (!process_ended(pid)) {
        const timespec pause{0, 2'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

// Ends the mount on `directory`: root by the system call, any other user
// through fusermount3, which unmounts a user's own mount (and says why it
// cannot). False after a message.
bool detach(const std::string& directory, const char* shown) {
    if (::geteuid() == 0) {
        if (::umount2(directory.c_str(), 0) == 0) return true;
        std::fprintf(stderr, "volmount: cannot unmount <%s>: %s\n", shown, std::strerror(errno));
        return false;
    }
    std::string program = "fusermount3";
    std::string unmount = "-u";
    std::string point = directory;
    char* argv[] = {program.data(), unmount.data(), point.data(), nullptr};
    pid_t child = 0;
    if (::posix_spawnp(&child, "fusermount3", nullptr, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "volmount: cannot unmount <%s>: fusermount3 cannot be run\n", shown);
        return false;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int unmount_and_wait(const char* path) {
    char* resolved = ::realpath(path, nullptr);
    if (resolved == nullptr) {
        std::fprintf(stderr, "volmount: cannot unmount <%s>: %s\n", path, std::strerror(errno));
        return 1;
    }
    const std::string directory = resolved;
    std::free(resolved);
    if (!mounted_here(directory)) {
        std::fprintf(stderr, "volmount: <%s> is not a mounted Y8_FS volume\n", path);
        return 1;
    }
    // The serving process is asked before the mount goes, and watched from
    // then on, so that its number cannot name another process meanwhile.
    char text[32] = "";
    const ssize_t length = ::getxattr(directory.c_str(), std::string(daemon_attribute).c_str(), text, sizeof text - 1);
    const long pid = length > 0 ? std::strtol(text, nullptr, 10) : 0;
    const y8fs::unique_fd watch(pid > 0 ? watch_process(static_cast<pid_t>(pid)) : -1);
    if (!detach(directory, path)) return 1;
    if (pid <= 0) {
        // Another user's mount, say, which answers nobody else.
        std::fprintf(stderr,
                     "volmount: the process that served <%s> cannot be told: its volume may be held a moment longer\n",
                     path);
        return 0;
    }
    wait_for_end(static_cast<pid_t>(pid), watch.fd);
    return 0;
}

namespace {

// The open of the mount's volume: the table whole and checked, in the
// window of the image when the command line names one.
y8fs_open_options open_options(const Settings& settings, std::uint8_t readonly) {
    y8fs_open_options options = y8fs_options(settings.kind, readonly, y8fs_table_read::whole, y8fs_trust::checked);
    options.window = settings.window;
    return options;
}

}  // namespace

bool open_mount(Mount& mount, const Settings& settings) {
    if (!check_mountpoint(settings.mountpoint)) return false;
    if (char* real = ::realpath(settings.mountpoint, nullptr); real != nullptr) {
        mount.mountpoint = real;
        std::free(real);
    }
    const char* path = settings.volume;
    const char* medium_word = settings.kind == y8fs_kind::image ? "image" : "partition";
    y8fs_handle volume;
    bool writable = settings.writable;
    if (writable) {
        // The mount's writes assume a table that checks clean: any problem
        // at all keeps it read-only, as a floppy volume does.
        y8fs_writable opened = y8fs_open_for_writing(path, open_options(settings, 0), y8fs_write_rule::sound);
        switch (opened.refused) {
            case y8fs_refusal::none:
                volume = std::move(opened.volume);
                break;
            case y8fs_refusal::not_opened:
                std::fprintf(stderr, "volmount: error opening y8fs %s <%s>\n", medium_word, path);
                if (!settings.window) y8tools::hint_image_option("volmount", path, settings.kind);
                return false;
            case y8fs_refusal::floppy:
                std::fprintf(stderr,
                             "volmount: <%s> is a floppy volume: mounted read-only (flopput and flopdrop change it)\n",
                             path);
                break;
            case y8fs_refusal::damaged:
                std::fprintf(stderr,
                             "volmount: the volume on <%s> is damaged (%s): mounted read-only; run volcheck --repair\n",
                             path, y8fs_problem_line(opened.problem).c_str());
                break;
        }
        if (volume == nullptr) {
            // Read-only, the volume is held under a shared lock like any reader's.
            volume.reset(y8fs_open(path, open_options(settings, 1)));
            if (volume == nullptr) {
                std::fprintf(stderr, "volmount: error opening y8fs volume <%s>\n", path);
                return false;
            }
            writable = false;
        }
    } else {
        volume.reset(y8fs_open(path, open_options(settings, 1)));
        if (volume == nullptr) {
            std::fprintf(stderr, "volmount: error opening y8fs %s <%s>\n", medium_word, path);
            if (!settings.window) y8tools::hint_image_option("volmount", path, settings.kind);
            return false;
        }
    }
    const std::int64_t sectors = y8fs_volume_sectors(*volume);
    mount.medium_bytes = sectors > 0 ? static_cast<std::uint64_t>(sectors) * sector_size : 0;
    mount.writable = writable;
    mount.uid = settings.uid_given ? settings.uid : ::getuid();
    mount.gid = settings.gid_given ? settings.gid : ::getgid();
    mount.type = settings.type;
    struct stat medium {};
    mount.root_time = y8fs_volume_stat(*volume, medium) == 0 ? medium.st_mtim.tv_sec : 0;
    if (writable) {
        // Opened now, before the mount is made: a TMPDIR inside the mount
        // point is the directory under it, never a path through the mount.
        const char* temp = std::getenv("TMPDIR");
        mount.temp_dir = temp != nullptr && *temp != '\0' ? temp : "/tmp";
        mount.temp_dir_fd = ::open(mount.temp_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (mount.temp_dir_fd < 0) {
            std::fprintf(stderr, "volmount: cannot keep temporary files in <%s>: %s\n", mount.temp_dir.c_str(),
                         std::strerror(errno));
            return false;
        }
    }
    // From here the mount holds the volume; serve closes it, and reports a failed close.
    mount.volume = std::move(volume);
    refresh_names(mount);
    return true;
}

}  // namespace volmount
