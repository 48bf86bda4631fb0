#include "get.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "unique_fd.h"
#include "y8_progress.h"

namespace volget {

namespace {

using namespace y8fs;

// Data moves in transfers of this size; objects run to hundreds of MiB.
constexpr std::size_t transfer_size = std::size_t{1} << 20;
static_assert(transfer_size % sector_size == 0);

std::array<std::uint8_t, transfer_size> buffer;

// Signature, version, the header record and 20 zero bytes.
std::array<std::uint8_t, objfile_data_offset> object_file_head(const mhead& header) {
    std::array<std::uint8_t, objfile_data_offset> head{};
    std::copy(signature.begin(), signature.end(), head.begin() + objfile_signature_offset);
    std::copy(version.begin(), version.end(), head.begin() + objfile_version_offset);
    std::copy(header.begin(), header.end(), head.begin() + objfile_header_offset);
    return head;
}

bool is_movie(const mhead& record) {
    return std::equal(movie_type.begin(), movie_type.end(), record.begin() + rec::type_offset);
}

// The header objwrap makes for `bytes` bytes of content under the entry's
// name, type and time: whole sectors, at least one, and the bytes of the
// last; every other field zero.
mhead wrapped_header(const mhead& record, std::uint64_t bytes) {
    mhead header{};
    put(header, rec::created, get(record, rec::created));
    std::copy_n(record.begin() + rec::type_offset, rec::type_size, header.begin() + rec::type_offset);
    std::copy_n(record.begin() + rec::name_offset, rec::name_size, header.begin() + rec::name_offset);
    put(header, rec::sectors, static_cast<std::uint32_t>(bytes == 0 ? 1 : (bytes - 1) / sector_size + 1));
    put(header, rec::frames, static_cast<std::uint32_t>(bytes % sector_size));
    return header;
}

bool write_bytes(const Request& request, int out, const char* output, std::span<const std::uint8_t> bytes) {
    if (y8fs_write_full(out, bytes)) return true;
    std::fprintf(stderr, "%s: could not write <%s> (%s)\n", request.self, output, std::strerror(errno));
    return false;
}

// The first `bytes` bytes of the run of `record` to `out`, read in large transfers.
bool copy_run(const Request& request, const mhead& record, std::string_view name, int out, const char* output,
              std::uint64_t bytes, y8_progress& progress) {
    const int fd = request.volume->fd;
    if (bytes == 0) return true;
    if (y8fs_seek_sector(fd, get(record, rec::start)) != 0) {
        std::fprintf(stderr, "%s: could not read <%.*s> from <%s>\n", request.self, static_cast<int>(name.size()),
                     name.data(), request.medium);
        return false;
    }
    std::uint64_t done = 0;
    while (done < bytes) {
        const std::uint64_t left = bytes - done;
        // Whole sectors come from the medium; only what the content holds goes out.
        const auto wanted = static_cast<std::size_t>(
            std::min<std::uint64_t>(transfer_size, (left + sector_size - 1) / sector_size * sector_size));
        if (y8fs_read_blocks(fd, std::span(buffer).first(wanted)) != 0) {
            std::fprintf(stderr, "%s: could not read <%.*s> from <%s> (sector %" PRIu64 ")\n", request.self,
                         static_cast<int>(name.size()), name.data(), request.medium,
                         get(record, rec::start) + done / sector_size);
            return false;
        }
        const auto used = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, left));
        if (!write_bytes(request, out, output, std::span(buffer).first(used))) return false;
        done += used;
        y8_progress_update(progress, done);
    }
    return true;
}

// Writes into `directory` (open, shown as `directory_path`) the file `base`,
// shown as `path`, through a temporary file beside it.
bool save_in(const Request& request, const mhead& record, int directory, const char* directory_path,
             const char* base, const char* path) {
    struct stat st {};
    if (!request.force) {
        if (::fstatat(directory, base, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            std::fprintf(stderr, "%s: <%s> exists already (--force replaces it)\n", request.self, path);
            return false;
        }
        if (errno != ENOENT) {
            std::fprintf(stderr, "%s: could not write <%s> (%s)\n", request.self, path, std::strerror(errno));
            return false;
        }
    }
    // A name of our own beside the target, made only here (O_EXCL), never
    // through a link that another user placed there.
    std::string temporary;
    int out = -1;
    for (unsigned attempt = 0; out < 0; ++attempt) {
        temporary = ".volget-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        out = ::openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (out < 0 && (errno != EEXIST || attempt == 100)) {
            std::fprintf(stderr, "%s: could not create a file in <%s> (%s)\n", request.self, directory_path,
                         std::strerror(errno));
            return false;
        }
    }
    bool done = write_to(request, record, out, path);
    bool linked = false;
    if (done && ::fsync(out) != 0) {
        std::fprintf(stderr, "%s: could not write <%s> (%s)\n", request.self, path, std::strerror(errno));
        done = false;
    }
    if (::close(out) != 0 && done) {
        std::fprintf(stderr, "%s: could not write <%s> (%s)\n", request.self, path, std::strerror(errno));
        done = false;
    }
    if (done) {
        // Without --force, a file that appeared under the name meanwhile is
        // kept too; where the file system cannot rename on that condition, a
        // second link, which never replaces, does the same.
        int moved = request.force ? ::renameat(directory, temporary.c_str(), directory, base)
                                  : ::renameat2(directory, temporary.c_str(), directory, base, RENAME_NOREPLACE);
        if (moved != 0 && errno == EINVAL && !request.force) {
            moved = ::linkat(directory, temporary.c_str(), directory, base, 0);
            linked = moved == 0;
        }
        if (moved != 0) {
            if (errno == EEXIST) {
                std::fprintf(stderr, "%s: <%s> exists already (--force replaces it)\n", request.self, path);
            } else {
                std::fprintf(stderr, "%s: could not write <%s> (%s)\n", request.self, path, std::strerror(errno));
            }
            done = false;
        }
    }
    // Gone after a failure; after a link only the target's name is left.
    if (!done || linked) (void)::unlinkat(directory, temporary.c_str(), 0);
    if (!done) return false;
    // The new name on the medium too; a directory that cannot be synced
    // still holds the complete file.
    (void)::fsync(directory);
    return true;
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

bool usable_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::string_view record_name(const mhead& record) {
    const char* name = reinterpret_cast<const char*>(record.data() + rec::name_offset);
    const std::size_t length = strnlen(name, rec::name_size);
    if (length == rec::name_size) return {};
    return {name, length};
}

bool write_to(const Request& request, const mhead& record, int out, const char* output) {
    const std::string_view name = record_name(record);
    const std::uint64_t sectors = get(record, rec::sectors);
    const std::uint64_t start = get(record, rec::start);
    if (start + sectors > request.medium_sectors) {
        std::fprintf(stderr, "%s: the run of <%.*s> (%" PRIu64 " sectors from sector %" PRIu64
                             ") lies outside the %s <%s> (%" PRIu64 " sectors)\n",
                     request.self, static_cast<int>(name.size()), name.data(), sectors, start, request.medium_kind,
                     request.medium, request.medium_sectors);
        return false;
    }
    const y8fs_length length = y8fs_content_length(record, request.volume->floppy);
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
        if (request.volume->floppy && !is_movie(record) && !length.damaged) {
            header = wrapped_header(record, length.bytes);
            bytes = length.bytes;
            padding = static_cast<std::size_t>(get(header, rec::sectors) * sector_size - bytes);
        }
        if (!write_bytes(request, out, output, object_file_head(header))) return false;
    } else {
        if (length.damaged) {
            std::fprintf(stderr, "%s: warning: <%.*s> is damaged (%" PRIu32
                                 " bytes in its last sector): writing its whole run\n",
                         request.self, static_cast<int>(name.size()), name.data(), get(record, rec::frames));
        }
    }
    // On a terminal a large object shows its progress, cleared before the next message.
    y8_progress progress = y8_progress_start(bytes);
    const bool copied = copy_run(request, record, name, out, output, bytes, progress);
    y8_progress_clear(progress);
    static constexpr std::array<std::uint8_t, sector_size> zeros{};
    return copied && write_bytes(request, out, output, std::span(zeros).first(padding));
}

bool save_as(const Request& request, const mhead& record, const char* path) {
    const char* slash = std::strrchr(path, '/');
    const std::string directory_path = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
    const char* base = slash == nullptr ? path : slash + 1;
    if (*base == '\0') {
        std::fprintf(stderr, "%s: <%s> names a directory, not a file\n", request.self, path);
        return false;
    }
    const unique_fd directory(open_directory(request, directory_path.c_str()));
    if (directory.fd < 0) return false;
    return save_in(request, record, directory.fd, directory_path.c_str(), base, path);
}

long save_all(const Request& request, const char* directory_path) {
    const unique_fd directory(open_directory(request, directory_path));
    if (directory.fd < 0) return -1;
    const std::span<const mhead> table = y8fs_table(*request.volume);
    long failed = 0;
    for (std::size_t slot = 0; slot < table.size(); ++slot) {
        const mhead& record = table[slot];
        if ((get(record, rec::flags) & flag_deleted) != 0) continue;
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
                         file.c_str());
            ++failed;
            continue;
        }
        const std::string path = std::string(directory_path) + "/" + file;
        if (!save_in(request, record, directory.fd, directory_path, file.c_str(), path.c_str())) ++failed;
    }
    return failed;
}

}  // namespace volget
