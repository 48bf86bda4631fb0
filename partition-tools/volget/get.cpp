#include "get.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "new_file.h"
#include "options.h"
#include "unique_fd.h"
#include "y8_progress.h"
#include "y8fs_layout.h"

namespace volget {

namespace {

using namespace y8fs;

// Text from the volume (a name, or a path made of one) as the messages
// show it: escaped on a terminal, as the listings show names, so that a
// name can neither drive the terminal nor forge a line; as stored elsewhere.
std::string shown(std::string_view text) {
    static const bool terminal = ::isatty(STDERR_FILENO) == 1;
    return terminal ? y8fs_escaped(text) : std::string(text);
}

// Data moves in whole transfers; objects run to hundreds of MiB.
std::array<std::uint8_t, transfer_size> buffer;

// Signature, version, the header record and 20 zero bytes.
std::array<std::uint8_t, objfile_data_offset> object_file_head(const mhead& header) {
    std::array<std::uint8_t, objfile_data_offset> head{};
    put_objfile_head(head, header);
    return head;
}

// The header objwrap makes for `bytes` bytes of content under the entry's
// name, type and time: the whole sectors it fills (none when empty) and the
// bytes of the last; every other field zero.
mhead wrapped_header(const mhead& record, std::uint64_t bytes) {
    mhead header{};
    put(header, rec::created, get(record, rec::created));
    std::copy_n(record.begin() + rec::type_offset, rec::type_size, header.begin() + rec::type_offset);
    std::copy_n(record.begin() + rec::name_offset, rec::name_size, header.begin() + rec::name_offset);
    put(header, rec::sectors, static_cast<std::uint32_t>(y8fs_object_sectors(bytes)));
    put(header, rec::frames, static_cast<std::uint32_t>(bytes % sector_size));
    return header;
}

bool write_bytes(const Request& request, int out, const char* output, std::span<const std::uint8_t> bytes) {
    if (y8fs_write_full(out, bytes)) return true;
    std::fprintf(stderr, "%s: could not write <%s> (%s)\n", request.self, shown(output).c_str(), std::strerror(errno));
    return false;
}

// The first `bytes` bytes of the run of `record` to `out`, read in large transfers.
bool copy_run(const Request& request, const mhead& record, std::string_view name, int out, const char* output,
              std::uint64_t bytes, y8_progress& progress) {
    std::uint64_t done = 0;
    while (done < bytes) {
        const std::uint64_t left = bytes - done;
        // Whole sectors come from the medium; only what the content holds goes out.
        const auto wanted = static_cast<std::size_t>(
            std::min<std::uint64_t>(transfer_size, (left + sector_size - 1) / sector_size * sector_size));
        if (y8fs_read_content(request.volume, record, done, std::span(buffer).first(wanted)) != 0) {
            std::fprintf(stderr, "%s: could not read <%s> from <%s> (sector %" PRIu64 ")\n", request.self,
                         shown(name).c_str(), request.medium, get(record, rec::start) + done / sector_size);
            return false;
        }
        const auto used = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, left));
        if (!write_bytes(request, out, output, std::span(buffer).first(used))) return false;
        done += used;
        y8_progress_update(progress, done);
    }
    return true;
}

// Whether `st` is the volume being read: never an output, even with --force.
bool is_the_volume(const Request& request, const struct stat& st) {
    struct stat medium {};
    return y8fs_volume_stat(*request.volume, medium) == 0 && y8tools::same_file(st, medium);
}

// Whether the file `base` in `directory` (shown as `path`) may be written:
// never the volume itself (nor a link to it), never over a node that is
// not a regular file (a device, FIFO, socket or directory keeps its
// place), and over an existing file only with --force. False after a message.
bool may_write(const Request& request, int directory, const char* base, const char* path) {
    struct stat link {};
    if (::fstatat(directory, base, &link, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        std::fprintf(stderr, "%s: could not write <%s> (%s)\n", request.self, shown(path).c_str(),
                     std::strerror(errno));
        return false;
    }
    struct stat target = link;  // what a link leads to; a dangling link is the link
    if (S_ISLNK(link.st_mode) && ::fstatat(directory, base, &target, 0) != 0) target = link;
    if (is_the_volume(request, link) || is_the_volume(request, target)) {
        std::fprintf(stderr, "%s: <%s> is the %s <%s> being read: not written\n", request.self, shown(path).c_str(),
                     request.medium_kind, request.medium);
        return false;
    }
    if (!S_ISREG(target.st_mode) && !S_ISLNK(target.st_mode)) {
        std::fprintf(stderr, "%s: <%s> is not a regular file: not replaced (-o - writes standard output)\n",
                     request.self, shown(path).c_str());
        return false;
    }
    if (!request.force) {
        std::fprintf(stderr, "%s: <%s> exists already (--force replaces it)\n", request.self, shown(path).c_str());
        return false;
    }
    return true;
}

// An object written under a temporary name, waiting for its own name.
struct Pending {
    y8tools::NewFile file;  // still open: an unnamed file lives by its descriptor
    std::string base;
    std::string shown;  // the path the messages name; empty for the directory's path and `base`
};

// Writes the object of `record` into a new temporary file in `directory`
// (shown as `directory_path`), meant to become `base` (shown as `path`).
// True with the file, still open, in `pending`, or false after a message
// with nothing left.
bool write_pending(const Request& request, const mhead& record, int directory, const char* directory_path,
                   const char* base, const char* path, Pending& pending) {
    if (!may_write(request, directory, base, path)) return false;
    // A volume that another program holds is never replaced under it.
    y8tools::ReplacedLock lock = y8tools::lock_replaced(directory, base);
    if (lock.held) {
        std::fprintf(stderr, "%s: <%s> is locked by another program: not replaced\n", request.self,
                     shown(path).c_str());
        return false;
    }
    pending.file = y8tools::create_beside(directory, ".volget-", 0666);
    if (pending.file.fd < 0) {
        std::fprintf(stderr, "%s: could not create a file in <%s> (%s)\n", request.self, directory_path,
                     std::strerror(errno));
        y8tools::release_replaced(lock);
        return false;
    }
    pending.file.replaced = lock;
    if (!write_to(request, record, pending.file.fd, path)) {
        y8tools::discard_new_file(directory, pending.file);
        return false;
    }
    pending.base = base;
    return true;
}

// Makes the data of the pending file durable: by its own sync, unless
// `synced` says that the file system has been synced since the file was
// written. 0, or the errno value of the failure.
int make_durable(const Pending& p, bool synced) {
    if (synced) return 0;
    return y8tools::finish_new_file(p.file);
}

// Makes the written files durable and gives each its name: no name ever
// shows a file whose data may not all be on the medium. With `synced`
// the data are there already; otherwise each file is synced before any
// is renamed. The directory itself is synced by the caller, once. The
// number of files that failed, each after a message and without a trace.
long place_pending(const Request& request, int directory, const char* directory_path, std::vector<Pending>& pending,
                   bool synced) {
    // All syncs first, then all renames: a sync then finds the others'
    // data already written with its own, where a rename between two syncs
    // would start the file system's next commit.
    std::vector<int> errors(pending.size());
    for (std::size_t i = 0; i < pending.size(); ++i) errors[i] = make_durable(pending[i], synced);
    long failed = 0;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        Pending& p = pending[i];
        int error = errors[i];
        if (error == 0)
            error = y8tools::place_new_file(directory, p.file, p.base.c_str(), request.force);
        else
            y8tools::discard_new_file(directory, p.file);
        if (error == 0) continue;
        const std::string path = p.shown.empty() ? std::string(directory_path) + "/" + p.base : p.shown;
        if (error == EEXIST) {
            // Without --force, a file that appeared under the name meanwhile is kept.
            std::fprintf(stderr, "%s: <%s> exists already (--force replaces it)\n", request.self, shown(path).c_str());
        } else {
            std::fprintf(stderr, "%s: could not write <%s> (%s)\n", request.self, shown(path).c_str(),
                         std::strerror(error));
        }
        ++failed;
    }
    pending.clear();
    return failed;
}

// The directory's descriptor, or -1 after a message.
int open_directory(const Request& request, const char* path) {
    const int directory = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        std::fprintf(stderr, "%s: could not open directory <%s> (%s)\n", request.self, path, std::strerror(errno));
    }
    return directory;
}

}  // namespace

int scan_table(const y8fs_volume& volume, const char* path, const char* name, Scan& scan) {
    // The check and the library's lookup, in one pass over the table.
    y8fs_table_pass pass;
    pass.problems = &scan.problems;
    pass.name = name;
    if (y8fs_pass_table(volume, path, pass) != 0) return -1;
    scan.found = pass.found >= 0;
    if (scan.found) {
        scan.slot = static_cast<std::uint32_t>(pass.found);
        scan.record = pass.record;
    }
    return 0;
}

bool usable_file_name(std::string_view name) {
    const bool control = std::any_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos && !control;
}

std::string_view record_name(const mhead& record) { return terminated_name(record).value_or(std::string_view()); }

bool write_to(const Request& request, const mhead& record, int out, const char* output) {
    const std::string_view name = record_name(record);
    const std::uint64_t sectors = get(record, rec::sectors);
    const std::uint64_t start = get(record, rec::start);
    if (start + sectors > request.medium_sectors) {
        std::fprintf(stderr,
                     "%s: the run of <%s> (%" PRIu64 " sectors from sector %" PRIu64
                     ") lies outside the %s <%s> (%" PRIu64 " sectors)\n",
                     request.self, shown(name).c_str(), sectors, start, request.medium_kind, request.medium,
                     request.medium_sectors);
        return false;
    }
    const y8fs_length length = y8fs_content_length(record, y8fs_is_floppy(*request.volume));
    std::uint64_t bytes = length.bytes;  // from the run
    std::size_t padding = 0;             // zero bytes after them
    if (request.object_file) {
        // The entry as it came from its object file: placed nowhere, live.
        mhead header = record;
        put(header, rec::start, std::uint32_t{0});
        put(header, rec::flags, std::uint8_t{0});
        bytes = sectors * sector_size;
        // A floppy entry keeps the floppy copy tool's length rule, which an
        // object file does not: it becomes the object file that objwrap
        // makes of the same content.
        if (y8fs_is_floppy(*request.volume) && !is_movie(record) && !length.damaged) {
            header = wrapped_header(record, length.bytes);
            bytes = length.bytes;
            padding = static_cast<std::size_t>(get(header, rec::sectors) * sector_size - bytes);
        }
        if (!write_bytes(request, out, output, object_file_head(header))) return false;
    } else {
        if (length.damaged) {
            std::fprintf(stderr,
                         "%s: warning: <%s> is damaged (%" PRIu32 " bytes in its last sector): writing its whole run\n",
                         request.self, shown(name).c_str(), get(record, rec::frames));
        }
    }
    // On a terminal a large object shows its progress, cleared before the next message.
    y8_progress progress = y8_progress_start(bytes);
    const bool copied = copy_run(request, record, name, out, output, bytes, progress);
    y8_progress_clear(progress);
    static constexpr std::array<std::uint8_t, sector_size> zeros{};
    return copied && write_bytes(request, out, output, std::span(zeros).first(padding));
}

bool write_to_standard_output(const Request& request, const mhead& record) {
    struct stat out {};
    if (::fstat(STDOUT_FILENO, &out) == 0 && is_the_volume(request, out)) {
        std::fprintf(stderr, "%s: standard output is the %s <%s> being read: not written\n", request.self,
                     request.medium_kind, request.medium);
        return false;
    }
    return write_to(request, record, STDOUT_FILENO, "standard output");
}

bool save_as(const Request& request, const mhead& record, const char* path) {
    // A name of standard output itself (/dev/stdout, or the file it was
    // sent to) asks for standard output, not for a file in its place.
    struct stat named {};
    struct stat out {};
    if (::stat(path, &named) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 && y8tools::same_file(named, out)) {
        return write_to_standard_output(request, record);
    }
    const y8tools::PathParts parts = y8tools::split_path(path);
    if (parts.base.empty()) {
        std::fprintf(stderr, "%s: <%s> names a directory, not a file\n", request.self, path);
        return false;
    }
    const unique_fd directory(open_directory(request, parts.directory.c_str()));
    if (directory.fd < 0) return false;
    std::vector<Pending> pending(1);
    if (!write_pending(request, record, directory.fd, parts.directory.c_str(), parts.base.c_str(), path,
                       pending.front())) {
        return false;
    }
    pending.front().shown = path;
    // One file: its own sync is the least that makes it durable.
    if (place_pending(request, directory.fd, parts.directory.c_str(), pending, false) != 0) return false;
    // The new name on the medium too; a directory that cannot be synced
    // still holds the complete file.
    (void)::fsync(directory.fd);
    return true;
}

namespace {

// How many written files wait for their names at a time: each holds its
// descriptor (an unnamed file lives by it) and perhaps the lock of the file
// it replaces, and descriptors are left to spare.
std::size_t files_held_at_once() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 16;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) (void)::getrlimit(RLIMIT_NOFILE, &limit);
    }
    constexpr rlim_t spare = 32;
    const rlim_t usable = limit.rlim_cur > spare ? (limit.rlim_cur - spare) / 2 : 0;
    return static_cast<std::size_t>(std::clamp<rlim_t>(usable, 1, 4096));
}

}  // namespace

long save_all(const Request& request, const char* directory_path) {
    // A directory that is not there yet is made (its parent must be); what
    // stands at that path already, a dangling link too, is opened as it is
    // and refused there unless it is a directory.
    if (::mkdir(directory_path, 0777) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "%s: could not make directory <%s> (%s)\n", request.self, directory_path,
                     std::strerror(errno));
        return -1;
    }
    const unique_fd directory(open_directory(request, directory_path));
    if (directory.fd < 0) return -1;
    // The files are written a batch at a time, kept open, then one sync of
    // the file system makes the batch durable at once, then each takes its
    // name, and at the end the directory is synced. A sync per file would
    // cost a commit of the file system's journal each. Where the file
    // system cannot be synced as a whole, each file is synced by itself.
    const std::size_t batch = files_held_at_once();
    std::vector<Pending> pending;
    const auto place_batch = [&]() {
        const bool synced = !pending.empty() && ::syncfs(directory.fd) == 0;
        return place_pending(request, directory.fd, directory_path, pending, synced);
    };
    long failed = 0;
    const std::uint32_t count = get(y8fs_volume_counters(*request.volume), counter::CurObjects);
    y8fs_piece piece;
    for (std::uint32_t first = 0; first < count; first += static_cast<std::uint32_t>(piece.records.size())) {
        if (y8fs_read_piece(*request.volume, request.medium, first, piece) != 0) {
            // Read once already: only a failing medium comes here. The rest
            // of the table is not written.
            std::fprintf(stderr, "%s: the entries from slot %" PRIu32 " on are not written\n", request.self, first);
            failed += static_cast<long>(count - first);
            break;
        }
        for (std::size_t k = 0; k < piece.records.size(); ++k) {
            const mhead& record = piece.records[k];
            const std::size_t slot = first + k;
            if (is_deleted(record)) continue;
            const std::string_view name = record_name(record);
            if (name.empty() && record[rec::name_offset] != 0) {
                std::fprintf(stderr, "%s: the entry in slot %zu has no terminated name: not written\n", request.self,
                             slot);
                ++failed;
                continue;
            }
            const std::string file(name);
            if (!usable_file_name(name)) {
                std::fprintf(stderr, "%s: the object name <%s> cannot be a file name: not written\n", request.self,
                             shown(file).c_str());
                ++failed;
                continue;
            }
            const std::string path = std::string(directory_path) + "/" + file;
            Pending next;
            if (!write_pending(request, record, directory.fd, directory_path, file.c_str(), path.c_str(), next)) {
                ++failed;
                continue;
            }
            // Its data are left to the batch's sync: writing them out file
            // by file costs more than that sync.
            pending.push_back(std::move(next));
            if (pending.size() >= batch) failed += place_batch();
        }
    }
    failed += place_batch();
    (void)::fsync(directory.fd);
    return failed;
}

namespace {

void usage() { std::fprintf(stderr, "%s\n", usage_text); }

enum : int { option_object = 256, option_all, option_force };

constexpr option long_options[] = {
    {"object", no_argument, nullptr, option_object},
    {"all", no_argument, nullptr, option_all},
    {"force", no_argument, nullptr, option_force},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

bool parse_command_line(int argc, char** argv, Command& command) {
    command.self = argv[0];
    // Taken out before the rest is read: anywhere on the line.
    if (!y8tools::take_window_options(argc, argv, command.self, command.volume.window)) return false;
    bool all = false;
    for (int option; (option = ::getopt_long(argc, argv, "p:i:m:o:", long_options, nullptr)) != -1;) {
        if (y8tools::take_volume_option(option, optarg, command.volume)) continue;
        switch (option) {
            case 'm':
                y8tools::keep_option(command.name, optarg);
                break;
            case 'o':
                y8tools::keep_option(command.output, optarg);
                break;
            case option_object:
                command.object_file = true;
                break;
            case option_all:
                all = true;
                break;
            case option_force:
                command.force = true;
                break;
            default:
                usage();
                return false;
        }
    }
    if (command.volume.both) {
        y8tools::report_both(command.self);
        usage();
        return false;
    }
    const bool to_stdout = command.output != nullptr && std::strcmp(command.output, "-") == 0;
    // One object by name, or all of them into a directory.
    const bool one = command.name != nullptr && !all;
    command.every = all && command.name == nullptr && command.output != nullptr && !to_stdout;
    if (command.volume.path == nullptr || optind != argc || (!one && !command.every)) {
        usage();
        return false;
    }
    return y8tools::resolve_window(command.self, command.volume);
}

int get(const Command& command) {
    const char* self = command.self;
    const char* medium = command.volume.path;
    const char* medium_kind = y8tools::medium_word(command.volume.kind);
    // The table is read in pieces, once to check it and find the entry,
    // so that memory does not grow with it; a damaged volume is read all
    // the same, with a warning.
    const y8fs_handle volume(
        y8fs_open(medium, y8tools::open_options(command.volume, 1, y8fs_table_read::pieces, y8fs_trust::checked)));
    Scan scan;
    if (volume == nullptr || scan_table(*volume, medium, command.every ? nullptr : command.name, scan) != 0) {
        std::fprintf(stderr, "%s: error opening y8fs %s <%s>\n", self, medium_kind, medium);
        y8tools::hint_image_option(self, command.volume);
        return 1;
    }
    y8tools::warn_damaged(self, command.volume, scan.problems);
    const std::int64_t medium_sectors = y8fs_volume_sectors(*volume);
    if (medium_sectors < 0) {
        std::fprintf(stderr, "%s: could not get the size of <%s> (%s)\n", self, medium, std::strerror(errno));
        return 1;
    }
    // A reader that goes away is a failed write, reported like any other.
    std::signal(SIGPIPE, SIG_IGN);
    const Request request{self,
                          volume.get(),
                          medium,
                          medium_kind,
                          static_cast<std::uint64_t>(medium_sectors),
                          command.object_file,
                          command.force};

    if (command.every) {
        const long failed = save_all(request, command.output);
        if (failed > 0) {
            std::fprintf(stderr, "%s: %ld object%s not written\n", self, failed, failed == 1 ? "" : "s");
        }
        return failed == 0 ? 0 : 1;
    }
    if (!scan.found) {
        std::fprintf(stderr, "%s: no object named <%s> in <%s>\n", self, shown(command.name).c_str(), medium);
        return 1;
    }
    const mhead& record = scan.record;
    if (command.output != nullptr && std::strcmp(command.output, "-") == 0) {
        return write_to_standard_output(request, record) ? 0 : 1;
    }
    if (command.output == nullptr && !usable_file_name(command.name)) {
        std::fprintf(stderr, "%s: the object name <%s> cannot be a file name: name the output with -o\n", self,
                     shown(command.name).c_str());
        return 1;
    }
    return save_as(request, record, command.output != nullptr ? command.output : command.name) ? 0 : 1;
}

}  // namespace volget
