#include "plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <sstream>

#include "dos_services.h"
#include "image.h"
#include "input_file.h"
#include "new_file.h"
#include "unique_fd.h"
#include "y8_progress.h"
#include "y8fs.h"
#include "y8fs_build.h"
#include "y8fs_layout.h"

namespace volbuild {

namespace {

using namespace y8fs;

constexpr std::uint32_t floppy_sectors = 2880;     // a 1.44 MB floppy: 80 cylinders, 2 heads, 18 sectors
constexpr std::uint64_t max_system_sectors = 255;  // the superblock counts an area in one byte

// Prints each problem at once and counts it, so that checking can go on to the next file;
// make_plan reads the count to decide whether to stop. The arguments go straight to fprintf, so
// each must match its conversion: a std::string needs c_str(), and a 64-bit value PRIu64.
struct Problems {
    const char* self;
    std::size_t count = 0;
    template <typename... Args>
    void add(const char* format, Args... args) {
        std::fprintf(stderr, "%s: ", self);
        std::fprintf(stderr, format, args...);
        std::fputc('\n', stderr);
        ++count;
    }
};

// Trailing slashes are dropped first, so "a/b/" gives "b" and not an empty name. The size test
// keeps a lone "/" from being emptied, and that path then yields an empty name.
std::string base_name(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Keeps the slash, so that a relative path can be appended directly: "x/y.txt" gives "x/". A path
// without a slash gives an empty string, which leaves the appended path relative to the working
// directory.
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

const char* record_name(const mhead& record) { return reinterpret_cast<const char*>(record.data() + rec::name_offset); }

// The path an entry's bytes are read from.
std::string entry_path(const std::vector<Source>& sources, const Entry& entry) {
    // A directory source is shared by its files and its path ends in '/', so the file name has to
    // come from the record. This holds after check_entry too, since a file of a directory source
    // is stored under the name it was listed with.
    const Source& source = sources[entry.source];
    return source.directory ? source.path + record_name(entry.record) : source.path;
}

// Saturates instead of wrapping: a time past the 32-bit range, 2,147,483,648 for example, becomes
// 2,147,483,647 and not a negative number.
std::int32_t clamped_time(std::int64_t seconds) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(seconds, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// A regular file found while listing, measured, and open when `fd` is not
// -1; `name` is written into its record when not empty.
Entry listed_file(std::uint32_t source, std::string_view name, const struct stat& st, int fd) {
    Entry entry{
        .fd = fd, .source = source, .flags = entry_flag::measured, .bytes = static_cast<std::uint64_t>(st.st_size)};
    std::copy(name.begin(), name.end(), entry.record.begin() + rec::name_offset);
    put(entry.record, rec::created, clamped_time(st.st_mtime));
    return entry;
}

// The image being replaced, if any: no input may be it, by any road.
bool replacing = false;
struct stat replaced_image {};

bool is_replaced(const struct stat& st) { return replacing && y8tools::same_file(st, replaced_image); }

// Files stay open from the listing to their copy, which spares opening
// each twice and asking whether it may be read, up to 32,768 at a time and
// always leaving descriptors to spare for the image and for the files
// opened again: the rest are.
unsigned most_held_open = 0;
// Raised by open_held and lowered by release_held, and compared with most_held_open before a
// further file is kept open.
unsigned held_open = 0;

void allow_held_files() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) (void)::getrlimit(RLIMIT_NOFILE, &limit);
    }
    constexpr rlim_t spare = 64;
    most_held_open = limit.rlim_cur > spare ? static_cast<unsigned>(std::min<rlim_t>(32768, limit.rlim_cur - spare))
                                            : 0;
}

// Opens the regular file `name` of directory `at` (AT_FDCWD for a path) to
// be held until its copy, and measures it; what is no regular file is
// never opened, nor waited for. The descriptor; -1 with `st` filled when
// it is no regular file; not_held(i) when too many are held (it is
// measured by fstatat instead, its identity kept in `plan` to be checked
// when it is opened again); -2 with errno set when it cannot be opened or
// measured.
int open_held(Plan& plan, int at, const char* name, struct stat& st) {
    if (held_open < most_held_open) {
        const int fd = y8tools::open_input(at, name, st);
        if (fd >= 0) {
            ++held_open;
            return fd;
        }
        if (fd == y8tools::not_regular) return -1;
        if (errno != EMFILE && errno != ENFILE) return -2;
    }
    if (::fstatat(at, name, &st, 0) != 0) return -2;
    if (!S_ISREG(st.st_mode)) return -1;
    plan.identities.push_back(st);
    return not_held(plan.identities.size() - 1);
}

void release_held(int& fd) {
    // Does nothing for a file that is not held, and sets the descriptor to -1 after closing, so a
    // second call neither closes a reused number nor lowers the count twice.
    if (fd < 0) return;
    ::close(fd);
    --held_open;
    fd = -1;
}

// A source of the command line: a directory, or one file named `name`.
Source listed_source(const Request& request, std::string path, bool directory, std::string name) {
    return {.path = std::move(path),
            .directory = directory,
            .name = std::move(name),
            .type = request.floppy ? "SYS." : request.type,
            .object_file = request.objects,
            .keep_name = request.objects};
}

// Entries refer to their source by this index and not by pointer, so the vector may grow and move
// while entries already point into it.
std::uint32_t add_source(Plan& plan, Source source) {
    plan.sources.push_back(std::move(source));
    return static_cast<std::uint32_t>(plan.sources.size() - 1);
}

// The regular files of the command line's inputs, a directory's in it
// (not below it), in the order found: make_plan orders them by name. The
// image that `output` (if not null) names is refused as an input.
void collect_inputs(const Request& request, const struct stat* output, Plan& plan, Problems& problems) {
    const auto is_output = [output](const struct stat& st) {
        return output != nullptr && y8tools::same_file(st, *output);
    };
    for (const std::string& input : request.inputs) {
        struct stat st {};
        if (::stat(input.c_str(), &st) != 0) {
            problems.add("cannot read <%s> (%s)", input.c_str(), std::strerror(errno));
            continue;
        }
        if (S_ISREG(st.st_mode) && is_output(st)) {
            problems.add("<%s> is the image being replaced", input.c_str());
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            int fd = open_held(plan, AT_FDCWD, input.c_str(), st);
            if (fd == -2) {
                problems.add("cannot read <%s> (%s)", input.c_str(), std::strerror(errno));
            } else if (!S_ISREG(st.st_mode)) {
                problems.add("<%s> is not a regular file", input.c_str());
            } else if (is_output(st)) {
                release_held(fd);
                problems.add("<%s> is the image being replaced", input.c_str());
            } else {
                const std::uint32_t source = add_source(plan, listed_source(request, input, false, base_name(input)));
                plan.objects.push_back(listed_file(source, {}, st, fd));
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            problems.add("<%s> is not a regular file", input.c_str());
            continue;
        }
        const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(input.c_str()), &::closedir);
        if (!listing) {
            problems.add("cannot read directory <%s> (%s)", input.c_str(), std::strerror(errno));
            continue;
        }
        const std::string prefix = input.back() == '/' ? input : input + "/";
        const std::uint32_t directory = add_source(plan, listed_source(request, prefix, true, {}));
        while (const dirent* entry = ::readdir(listing.get())) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat inner {};
            const int at = ::dirfd(listing.get());
            // A regular file is opened at once; anything else is looked at first.
            int fd = -1;
            if (entry->d_type == DT_REG) {
                fd = open_held(plan, at, entry->d_name, inner);
            } else if (::fstatat(at, entry->d_name, &inner, 0) != 0) {
                fd = -2;
            } else if (S_ISREG(inner.st_mode)) {
                fd = open_held(plan, at, entry->d_name, inner);
            }
            if (fd == -2) {
                problems.add("cannot read <%s%s> (%s)", prefix.c_str(), entry->d_name, std::strerror(errno));
            } else if (S_ISDIR(inner.st_mode)) {
                problems.add("<%s%s> is a directory: a volume has no directories", prefix.c_str(), entry->d_name);
            } else if (!S_ISREG(inner.st_mode)) {
                release_held(fd);
                problems.add("<%s%s> is not a regular file", prefix.c_str(), entry->d_name);
            } else if (is_output(inner)) {
                release_held(fd);
                problems.add("<%s%s> is the image being replaced", prefix.c_str(), entry->d_name);
            } else if (request.objects || name.size() >= rec::name_size) {
                // Named otherwise than its entry will be: a source of its own.
                const std::uint32_t source = add_source(
                    plan, listed_source(request, prefix + entry->d_name, false, std::string(name)));
                plan.objects.push_back(listed_file(source, {}, inner, fd));
            } else {
                plan.objects.push_back(listed_file(directory, name, inner, fd));
            }
        }
    }
}

// Takes decimal digits only: no sign, no blanks. With a limit of 255, "256" runs through 2, 25 and
// 256 and is refused at the last digit. As the value is compared after each digit, it is at most
// the limit before the next multiplication, which cannot overflow 64 bits for the limits of up to
// 32 bits used here. On failure `value` may hold a partial number.
bool read_unsigned(const std::string& text, std::uint64_t most, std::uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    value = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(ch - '0');
        if (value > most) return false;
    }
    return true;
}

// Lines of "<name> <type> <path>", and for a movie ("Mbuz") its frames,
// audio flags, audio rate, audio bytes per frame, width, height and
// frames per second; "object" for a type stores the path as an object
// file, under its own name when the name is "-". Paths are relative to the
// manifest's directory. Blank lines and lines that begin with '#' are skipped.
void read_manifest(const Request& request, Plan& plan, Problems& problems) {
    struct stat st {};
    const int fd = y8tools::open_input(AT_FDCWD, request.manifest.c_str(), st);
    if (fd == y8tools::not_regular) {
        problems.add("cannot read manifest <%s> (not a regular file)", request.manifest.c_str());
        return;
    }
    if (fd >= 0 && is_replaced(st)) {
        ::close(fd);
        problems.add("manifest <%s> is the image being replaced", request.manifest.c_str());
        return;
    }
    std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "r");
    if (file == nullptr) {
        problems.add("cannot read manifest <%s> (%s)", request.manifest.c_str(), std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return;
    }
    const std::string base = directory_of(request.manifest);
    char* line = nullptr;
    std::size_t room = 0;
    unsigned number = 0;
    static constexpr std::uint64_t movie_most[7] = {0xFFFFFFFF, 0xFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFF};
    for (ssize_t length; (length = ::getline(&line, &room, file)) >= 0;) {
        ++number;
        std::istringstream words(std::string(line, static_cast<std::size_t>(length)));
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(word);
        if (fields.empty() || fields[0][0] == '#') continue;
        const char* where = request.manifest.c_str();
        if (fields.size() < 3) {
            problems.add("%s:%u: wants a name, a type and a path", where, number);
            continue;
        }
        Source c{.path = fields[2], .name = fields[0], .type = fields[1], .from_manifest = true};
        if (!c.path.empty() && c.path[0] != '/') c.path = base + c.path;
        if (c.type == "object") {
            c.object_file = true;
            c.keep_name = c.name == "-";
        }
        c.movie = c.type.size() == 4 && std::equal(c.type.begin(), c.type.end(), movie_type.begin());
        const std::size_t wanted = c.movie ? 10 : 3;
        if (fields.size() != wanted) {
            problems.add(c.movie ? "%s:%u: a movie wants name, type, path, frames, audio flags, audio rate, audio "
                                   "bytes, width, height and fps"
                                 : "%s:%u: wants a name, a type and a path, nothing more",
                         where, number);
            continue;
        }
        bool fields_ok = true;
        for (std::size_t i = 0; c.movie && i < 7; ++i) {
            if (!read_unsigned(fields[3 + i], movie_most[i], c.movie_fields[i])) {
                problems.add("%s:%u: movie field <%s> is not a number up to %" PRIu64, where, number,
                             fields[3 + i].c_str(), movie_most[i]);
                fields_ok = false;
            }
        }
        if (fields_ok) plan.objects.push_back({.source = add_source(plan, std::move(c))});
    }
    std::free(line);
    std::fclose(file);
}

// A given epoch replaces the modification time, so the records do not depend on when the files
// were last written.
std::int32_t creation_time(const Request& request, std::int32_t mtime) {
    return request.epoch ? *request.epoch : mtime;
}

// Opens the manifest's file at `path` to be held until its copy, and
// measures it when it is a regular file (what is not stays unmeasured,
// never opened). False with errno set when it cannot be opened or measured.
bool open_and_measure(Plan& plan, const char* path, Entry& entry) {
    struct stat st {};
    const int fd = open_held(plan, AT_FDCWD, path, st);
    if (fd == -2) return false;
    if (S_ISREG(st.st_mode)) {
        const std::uint8_t flags = entry.flags;
        entry = listed_file(entry.source, {}, st, fd);
        entry.flags |= flags;
    }
    return true;
}

// A descriptor to read the entry's file from its start now: the one held,
// or the file opened again when it is still the one measured, or opened
// for the first time (an object file of the manifest). The descriptor, and
// whether it is the held one; -1 with errno set; y8tools::changed.
int open_to_read(Plan& plan, Entry& e, const char* path, bool& held) {
    held = false;
    if (e.fd == -1) {
        struct stat st {};
        const int fd = open_held(plan, AT_FDCWD, path, st);
        if (fd == -2) return -1;
        if (fd == -1) {
            errno = EINVAL;
            return y8tools::not_regular;
        }
        e.fd = fd;
    }
    if (e.fd >= 0) {
        held = true;
        return e.fd;
    }
    return y8tools::reopen_input(path, plan.identities[identity_index(e.fd)]);
}

// Takes 1 to rec::type_size characters. The length is the only test, so "SYS." and "a" both pass.
bool check_type(const std::string& type, const char* where, Problems& problems) {
    if (type.empty() || type.size() > rec::type_size) {
        problems.add("type <%s> of <%s> is not 1 to 4 characters", type.c_str(), where);
        return false;
    }
    return true;
}

// The header of the object file of `e`, read from the file's start, and
// in `st` its measure (all zero when it cannot be measured): the file held
// open stays so until its copy. False after a problem, the file let go.
bool read_object_head(Plan& plan, Entry& e, const Source& c, const char* path, y8fs_objfile_head& head, struct stat& st,
                      Problems& problems) {
    bool held = false;
    const int fd = open_to_read(plan, e, path, held);
    if (fd == y8tools::not_regular || fd == y8tools::changed) {
        problems.add(fd == y8tools::changed ? "<%s> changed while it was being read" : "<%s> is not a regular file",
                     path);
        return false;
    }
    if (fd < 0) std::perror(path);
    struct stat identity {};
    if (fd >= 0 && ::fstat(fd, &identity) == 0 && is_replaced(identity)) {
        if (held)
            release_held(e.fd);
        else
            ::close(fd);
        problems.add("<%s> is the image being replaced", path);
        return false;
    }
    // A name from the manifest replaces the header's, as volstore -n does.
    const y8fs_objfile_fault fault = fd < 0 ? y8fs_objfile_fault::signature
                                            : y8fs_read_objfile_head(fd, head, c.keep_name);
    if (fd >= 0 && fault != y8fs_objfile_fault::none) y8fs_report_objfile_fault(path, fault, head);
    if (fd < 0 || ::fstat(fd, &st) != 0) st = {};
    if (held) {
        if (fault != y8fs_objfile_fault::none) release_held(e.fd);
    } else if (fd >= 0) {
        ::close(fd);
    }
    if (fd < 0 || fault != y8fs_objfile_fault::none) {
        problems.add("<%s> is not an object file that can be stored", path);
        return false;
    }
    return true;
}

// Checks and describes the object file `e` of `c`, to be stored as it is
// (as `name`, unless it keeps its own): its record and the bytes to copy,
// or a problem and the file let go.
void check_object_file(const Request& request, Plan& plan, Entry& e, const Source& c, const char* path,
                       std::string name, Problems& problems) {
    if (request.floppy) {
        release_held(e.fd);
        problems.add("<%s>: a floppy holds files as flopput stores them, not object files", path);
        return;
    }
    y8fs_objfile_head head;
    struct stat st {};
    if (!read_object_head(plan, e, c, path, head, st, problems)) return;
    const mhead header = y8fs_stored_record(head.header, nullptr, 0);
    if (c.keep_name) name = record_name(header);
    const std::uint64_t sectors = get(header, rec::sectors);
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < objfile_data_offset + sectors * sector_size) {
        problems.add("object file <%s> is shorter than the %" PRIu64 " data sectors its header says", path, sectors);
        release_held(e.fd);
        return;
    }
    if (name.size() >= rec::name_size) {
        problems.add("name <%s> of <%s> is longer than 63 characters", name.c_str(), path);
        release_held(e.fd);
        return;
    }
    e.record = y8fs_stored_record(header, c.keep_name ? nullptr : name.c_str(), 0);
    e.flags = entry_flag::object_data;
    e.bytes = sectors * sector_size;
}

// Whether the listed file `e` of `c` may be read, is still a regular
// file and is not the image being replaced. False after a problem.
bool check_readable(Plan& plan, Entry& e, const Source& c, const char* path, Problems& problems) {
    // Held open: it may be read. Measured: whether it may be read is all that is left to ask.
    const bool readable = e.fd >= 0 ||
                          ((e.flags & entry_flag::measured) != 0 ? ::faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) == 0
                                                                 : open_and_measure(plan, path, e));
    if (!readable) {
        problems.add("cannot read <%s> (%s)", path, std::strerror(errno));
        return false;
    }
    if ((e.flags & entry_flag::measured) == 0) {
        problems.add("<%s> is not a regular file", path);
        return false;
    }
    // The manifest's files: the command line's were compared when listed.
    if (c.from_manifest && e.fd >= 0) {
        struct stat identity {};
        if (::fstat(e.fd, &identity) == 0 && is_replaced(identity)) {
            release_held(e.fd);
            problems.add("<%s> is the image being replaced", path);
            return false;
        }
    } else if (c.from_manifest && is_not_held(e.fd) && is_replaced(plan.identities[identity_index(e.fd)])) {
        problems.add("<%s> is the image being replaced", path);
        return false;
    }
    return true;
}

// Whether `name` may name the object of the file at `path`; false after a problem.
bool check_name(const std::string& name, const char* path, Problems& problems) {
    if (name.empty()) {
        problems.add("<%s> is given an empty name", path);
        return false;
    }
    if (name.size() >= rec::name_size) {
        problems.add("name <%s> of <%s> is longer than 63 characters", name.c_str(), path);
        return false;
    }
    return true;
}

// The file `e` of `c` as a floppy's entry, with `size` bytes modified at
// `mtime`, when `ok` (its name passed) and it passes the floppy's rules.
void describe_floppy_file(const Request& request, Entry& e, const Source& c, const char* path, const std::string& name,
                          std::uint64_t size, std::int32_t mtime, bool ok, Problems& problems) {
    if (c.type != "SYS.") {
        problems.add("type <%s> of <%s>: a floppy holds files as flopput stores them, of type SYS.", c.type.c_str(),
                     path);
        ok = false;
    }
    if (!ok) return;
    const std::uint64_t sectors = y8fs_floppy_sectors(size);
    if (sectors > floppy_sectors) {
        problems.add("<%s> (%" PRIu64 " bytes) is larger than a floppy", path, size);
        return;
    }
    y8fs_fill_floppy_entry(e.record, static_cast<std::uint32_t>(sectors), 0, name, size, creation_time(request, mtime));
    e.flags = 0;
    e.bytes = size;
}

// The file `e` of `c` as a partition volume's entry, with `size` bytes
// modified at `mtime`, when `ok` (its name passed) and it passes the
// rules of its type and size.
void describe_file(const Request& request, Entry& e, const Source& c, const char* path, const std::string& name,
                   std::uint64_t size, std::int32_t mtime, bool ok, Problems& problems) {
    if (c.from_manifest && !check_type(c.type, path, problems)) ok = false;
    if (size > y8fs_max_content_size) {
        problems.add("<%s> is too large for an object (%" PRIu64 " bytes, at most %" PRIu64 ")", path, size,
                     y8fs_max_content_size);
        ok = false;
    }
    if (!ok) return;
    const mhead header = y8fs_object_header(name.c_str(), c.type.c_str(), size, creation_time(request, mtime));
    e.record = y8fs_stored_record(header, nullptr, 0);
    if (c.movie) {
        put(e.record, rec::frames, static_cast<std::uint32_t>(c.movie_fields[0]));
        put(e.record, rec::audio_flags, static_cast<std::uint8_t>(c.movie_fields[1]));
        put(e.record, rec::audio_rate, static_cast<std::uint16_t>(c.movie_fields[2]));
        put(e.record, rec::audio_bytes, static_cast<std::uint16_t>(c.movie_fields[3]));
        put(e.record, rec::width, static_cast<std::uint16_t>(c.movie_fields[4]));
        put(e.record, rec::height, static_cast<std::uint16_t>(c.movie_fields[5]));
        put(e.record, rec::fps, static_cast<std::uint8_t>(c.movie_fields[6]));
    }
    e.flags = 0;
    e.bytes = size;
}

// Checks and describes the listed entry `e`: its record without its start
// and the bytes to copy, or a problem for what cannot be stored and the
// entry marked refused.
void check_entry(const Request& request, Plan& plan, Entry& e, Problems& problems) {
    const Source& c = plan.sources[e.source];
    const std::string path_text = entry_path(plan.sources, e);
    const char* path = path_text.c_str();
    std::string name = c.directory ? record_name(e.record) : c.name;
    e.flags |= entry_flag::refused;  // until it passes
    if (c.object_file) {
        check_object_file(request, plan, e, c, path, std::move(name), problems);
        return;
    }
    if (!check_readable(plan, e, c, path, problems)) return;
    const std::uint64_t size = e.bytes;
    const std::int32_t mtime = get(e.record, rec::created);
    e.record = {};
    const bool named = check_name(name, path, problems);
    if (request.floppy) {
        describe_floppy_file(request, e, c, path, name, size, mtime, named, problems);
    } else {
        describe_file(request, e, c, path, name, size, mtime, named, problems);
    }
}

// Entries `first` to the end, checked in turn.
void check_entries(const Request& request, Plan& plan, std::size_t first, Problems& problems) {
    for (std::size_t i = first; i < plan.objects.size(); ++i) check_entry(request, plan, plan.objects[i], problems);
}

// The entries from `first` on, in the byte order of their names, equal
// names in the order found: sorted as indices, then moved into place, so
// that no second copy of the entries is made.
void sort_by_name(std::deque<Entry>& entries, std::size_t first) {
    // Indices count from the start of the whole deque, not from `first`, so they can be used on
    // entries directly; `first` is subtracted wherever one is used on `order`.
    std::vector<std::uint32_t> order(entries.size() - first);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(first + i);
    std::stable_sort(order.begin(), order.end(), [&entries](std::uint32_t a, std::uint32_t b) {
        return std::strcmp(record_name(entries[a].record), record_name(entries[b].record)) < 0;
    });
    // Position first + i takes the entry now at order[i]: each cycle of the
    // permutation moves along with one entry held aside.
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i] == first + i) continue;
        // Example: first is 2 and positions 2, 3, 4 hold C, A, B, so order is 3, 4, 2. C is held
        // aside, A moves to 2, B to 3, and C goes into 4.
        Entry held = entries[first + i];
        std::size_t j = i;
        while (order[j] != first + i) {
            const std::size_t k = order[j] - first;
            entries[first + j] = entries[first + k];
            // Marks the position as settled by making it point to itself, so the outer loop skips
            // it later and a cycle is moved only once.
            order[j] = static_cast<std::uint32_t>(first + j);
            j = k;
        }
        entries[first + j] = held;
        order[j] = static_cast<std::uint32_t>(first + j);
    }
}

// Every name given to more than one object, with all of its files.
void check_repeated_names(const Plan& plan, Problems& problems) {
    std::vector<std::uint32_t> order;
    for (std::size_t i = 0; i < plan.objects.size(); ++i) {
        // Refused entries are left out, since their records may have been cleared and would
        // compare equal under an empty name.
        if ((plan.objects[i].flags & entry_flag::refused) == 0) order.push_back(static_cast<std::uint32_t>(i));
    }
    const auto name_of = [&plan](std::uint32_t i) { return record_name(plan.objects[i].record); };
    std::stable_sort(order.begin(), order.end(),
                     [&name_of](std::uint32_t a, std::uint32_t b) { return std::strcmp(name_of(a), name_of(b)) < 0; });
    // Equal names are neighbours after the sort, so each run from i to end is one name. For A, B,
    // B, C the run of B is 1 to 3 and gives one problem naming both files, in plan order.
    for (std::size_t i = 0; i < order.size();) {
        std::size_t end = i + 1;
        while (end < order.size() && std::strcmp(name_of(order[i]), name_of(order[end])) == 0) ++end;
        if (end - i > 1) {
            std::string files;
            for (std::size_t k = i; k < end; ++k) {
                files += (files.empty() ? "<" : ", <") + entry_path(plan.sources, plan.objects[order[k]]) + ">";
            }
            problems.add("name <%s> is given more than once: %s", name_of(order[i]), files.c_str());
        }
        i = end;
    }
}

// A system file, open from its measure to its copy.
struct SystemFile {
    std::string path;
    std::uint64_t bytes = 0;
    int fd = -1;
};

bool measure(const std::string& path, const char* what, SystemFile& file, Problems& problems) {
    file.path = path;
    struct stat st {};
    const int fd = y8tools::open_input(AT_FDCWD, path.c_str(), st);
    if (fd < 0) {
        problems.add("cannot read %s <%s> (%s)", what, path.c_str(),
                     fd == y8tools::not_regular ? "not a regular file" : std::strerror(errno));
        return false;
    }
    if (is_replaced(st)) {
        ::close(fd);
        problems.add("%s <%s> is the image being replaced", what, path.c_str());
        return false;
    }
    file.fd = fd;
    file.bytes = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// The data runs one after another from `first`, as the append point moves on.
// The data runs one after another from `first`, as the append point moves on.
std::uint64_t place(Plan& plan, std::uint64_t first) {
    // With first at 100 and objects of 3, 1 and 5 sectors, the starts are 100, 103 and 104, and
    // 109 is returned as the new append point. Callers make sure beforehand that the end fits the
    // volume, so that the 32-bit start cannot wrap.
    std::uint64_t next = first;
    for (Entry& e : plan.objects) {
        put(e.record, rec::start, static_cast<std::uint32_t>(next));
        // write_image skips objects without bytes, so nothing later would close their file.
        if (e.bytes == 0) release_held(e.fd);
        // Adds to what is there: the callers set copy_bytes to the system images' size before
        // calling, and the sum is the progress line's total.
        plan.copy_bytes += e.bytes;
        next += get(e.record, rec::sectors);
    }
    return next;
}

// The same sum that place runs through, taken beforehand so that a layout too large is refused
// before a start is written.
std::uint64_t total_sectors(const Plan& plan) {
    std::uint64_t sum = 0;
    for (const Entry& e : plan.objects) sum += get(e.record, rec::sectors);
    return sum;
}

bool plan_floppy(const Request& request, Plan& plan, Problems& problems) {
    const std::string dir = request.boot.back() == '/' ? request.boot : request.boot + "/";
    SystemFile boot, sys16, sys32;
    bool ok = measure(DosMatchName(dir, "BOOT.y8s"), "the boot file", boot, problems);
    ok = measure(DosMatchName(dir, "SYSTEM16.y8s"), "the System16 image", sys16, problems) && ok;
    ok = measure(DosMatchName(dir, "SYSTEM32.y8s"), "the System32 image", sys32, problems) && ok;
    if (!ok) return false;
    if (boot.bytes > bootflop::boot_file_limit) {
        problems.add("the boot file <%s> is > 512 Bytes: %" PRIu64 " bytes", boot.path.c_str(), boot.bytes);
        return false;
    }
    const bootflop::Fit fit = bootflop::fit_system_images(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(sys16.bytes, 0xFFFFFFFF)),
        static_cast<std::uint32_t>(std::min<std::uint64_t>(sys32.bytes, 0xFFFFFFFF)));
    if (fit.file != bootflop::Oversize::none) {
        const SystemFile& big = fit.file == bootflop::Oversize::system16 ? sys16 : sys32;
        problems.add("<%s> is too large: %" PRIu64 " bytes, at most %" PRIu32 " fit", big.path.c_str(), big.bytes,
                     fit.most_bytes);
        return false;
    }
    if (plan.objects.size() > bootflop::table_slots) {
        problems.add("%zu files do not fit the %" PRIu32 " entries of a floppy", plan.objects.size(),
                     bootflop::table_slots);
        return false;
    }
    const std::uint64_t first = bootflop::first_avail(fit.areas);
    const std::uint64_t needed = first + total_sectors(plan);
    if (needed > floppy_sectors) {
        problems.add("the files take %" PRIu64 " sectors from sector %" PRIu64 ", beyond the %" PRIu32 " of a floppy",
                     needed - first, first, floppy_sectors);
        return false;
    }
    // Sector 0 as bootflop makes it, then counted as flopput leaves it.
    const std::span<std::uint8_t> sector0(plan.sector0);
    const bool read_whole = y8fs_read_full(boot.fd, sector0.first(static_cast<std::size_t>(boot.bytes))) == boot.bytes;
    ::close(boot.fd);
    if (!read_whole) {
        problems.add("cannot read the boot file <%s>", boot.path.c_str());
        return false;
    }
    bootflop::write_counters(sector0, fit.areas);
    bootflop::write_medium_size(sector0, floppy_sectors);
    if (sys16.bytes > 0) plan.copies.push_back({sys16.path, sys16.fd, 0, sys16.bytes, bootflop::system16_offset()});
    if (sys32.bytes > 0)
        plan.copies.push_back({sys32.path, sys32.fd, 0, sys32.bytes, bootflop::system32_offset(fit.areas)});
    plan.copy_bytes = sys16.bytes + sys32.bytes;
    plan.first_data_sector = bootflop::first_data_sector(fit.areas);
    plan.max_objects = bootflop::table_slots;
    plan.max_sectors = floppy_sectors;
    const std::uint64_t end = place(plan, first);
    plan.first_avail = static_cast<std::uint32_t>(end);
    const auto counters = sector0.subspan(counters_offset, counters_size);
    put(counters, counter::CurObjects, static_cast<std::uint32_t>(plan.objects.size()));
    put(counters, counter::FirstAvail, plan.first_avail);
    plan.image_bytes = std::uint64_t{floppy_sectors} * sector_size;
    return true;
}

// What the messages call the window of the existing image.
std::string window_name(const Request& request) {
    if (request.window.partition) return "partition " + std::to_string(*request.window.partition);
    return "the window at byte " + std::to_string(request.window.offset.value_or(0));
}

bool plan_partition(const Request& request, Plan& plan, Problems& problems) {
    SystemFile sys16, sys32;
    bool ok = true;
    std::uint64_t sectors16 = 0, sectors32 = 0;
    for (auto [given, file, sectors, what] : {std::tuple{&request.sys16, &sys16, &sectors16, "System16 image"},
                                              std::tuple{&request.sys32, &sys32, &sectors32, "System32 image"}}) {
        if (given->empty()) continue;
        if (!measure(*given, what, *file, problems)) {
            ok = false;
            continue;
        }
        *sectors = (file->bytes + sector_size - 1) / sector_size;
        if (*sectors > max_system_sectors) {
            problems.add("%s <%s> is too large: %" PRIu64 " bytes, at most %" PRIu64 " fit its area", what,
                         given->c_str(), file->bytes, max_system_sectors * sector_size);
            ok = false;
        }
    }
    const std::uint64_t count = plan.objects.size();
    const std::uint64_t slots = request.slots
                                    ? *request.slots
                                    : default_slots(count, static_cast<std::uint32_t>(1 + sectors16 + sectors32));
    if (count > slots) {
        problems.add("%" PRIu64 " objects do not fit %" PRIu64 " slots", count, slots);
        ok = false;
    }
    if (slots > 0xFFFFFFFFu) {
        problems.add("%" PRIu64 " objects are too many for one volume", count);
        ok = false;
    }
    if (!ok) return false;

    const std::uint64_t first_data = 1 + sectors16 + sectors32;
    const std::uint64_t data_start = table_end(static_cast<std::uint32_t>(first_data),
                                               static_cast<std::uint32_t>(slots));
    const std::uint64_t data = total_sectors(plan);
    const std::uint64_t margin = request.free ? (*request.free + sector_size - 1) / sector_size : 0;
    const std::uint64_t needed = data_start + data + margin;
    std::uint64_t max_sectors = needed;
    const std::uint64_t window_bytes = plan.window_bytes;
    if (window_bytes != 0 && request.size && *request.size > window_bytes) {
        problems.add("--size %" PRIu64 " is larger than %s of <%s> (%" PRIu64 " bytes)", *request.size,
                     window_name(request).c_str(), request.output.c_str(), window_bytes);
        return false;
    }
    if (window_bytes != 0 && !request.size) {
        // The whole window, up to the last sector that 32 bits number.
        max_sectors = std::min<std::uint64_t>(window_bytes / sector_size, 0xFFFFFFFFu);
        if (needed > max_sectors) {
            problems.add("the table and the objects%s need %" PRIu64 " bytes, %s of <%s> holds %" PRIu64,
                         margin > 0 ? " and --free" : "", needed * sector_size, window_name(request).c_str(),
                         request.output.c_str(), window_bytes);
            return false;
        }
    } else if (request.size) {
        // As a partition's image of that length: its whole sectors, up to the last that 32 bits number.
        max_sectors = std::min<std::uint64_t>(*request.size / sector_size, 0xFFFFFFFFu);
        if (needed > max_sectors) {
            problems.add("the table and the objects%s need %" PRIu64 " bytes, --size gives %" PRIu64,
                         margin > 0 ? " and --free" : "", needed * sector_size, *request.size);
            return false;
        }
    } else if (needed > 0xFFFFFFFFu) {
        problems.add("the table and the objects need %" PRIu64 " sectors, more than a volume numbers", needed);
        return false;
    }
    const y8fs_counters c = y8fs_new_counters(static_cast<std::uint32_t>(slots), static_cast<int>(sectors16),
                                              static_cast<int>(sectors32), static_cast<std::uint32_t>(max_sectors));
    if (sys16.bytes > 0) plan.copies.push_back({sys16.path, sys16.fd, 0, sys16.bytes, sector_size});
    if (sys32.bytes > 0) plan.copies.push_back({sys32.path, sys32.fd, 0, sys32.bytes, (1 + sectors16) * sector_size});
    plan.copy_bytes = sys16.bytes + sys32.bytes;
    plan.first_data_sector = get(c, counter::FirstDataSector);
    plan.max_objects = static_cast<std::uint32_t>(slots);
    plan.max_sectors = static_cast<std::uint32_t>(max_sectors);
    const std::uint64_t end = place(plan, get(c, counter::FirstAvail));
    plan.first_avail = static_cast<std::uint32_t>(end);
    y8fs_counters filled = c;
    put(filled, counter::CurObjects, static_cast<std::uint32_t>(plan.objects.size()));
    put(filled, counter::FirstAvail, plan.first_avail);
    plan.sector0 = y8fs_first_sector(filled);
    plan.image_bytes = request.size ? *request.size : max_sectors * sector_size;
    return true;
}

}  // namespace

std::uint32_t default_slots(std::uint64_t objects, std::uint32_t first_data_sector) {
    const std::uint64_t slots = objects + std::max<std::uint64_t>(16, objects / 4);
    const std::uint64_t end = table_end(first_data_sector, slots);
    const std::uint64_t aligned = (end + data_alignment - 1) / data_alignment * data_alignment;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>((aligned - first_data_sector) * 4, 0xFFFFFFFCu));
}

bool make_plan(const Request& request, Plan& plan) {
    Problems problems{request.self};
    allow_held_files();
    struct stat out {};
    const bool exists = ::lstat(request.output.c_str(), &out) == 0;
    if (y8tools::window_given(request.window)) {
        // Into a part of an existing disk image, in place: nothing replaced.
        y8tools::WindowArg found = request.window;
        if (!exists || !S_ISREG(out.st_mode)) {
            problems.add(
                "<%s> is no existing disk image: --partition and --offset write into one made before "
                "(truncate -s, sfdisk)",
                request.output.c_str());
        } else if (!y8tools::find_window(request.output.c_str(), found)) {
            ++problems.count;
        } else {
            plan.window = found.window;
            plan.window_bytes = y8fs_window_length(found.window,
                                                   static_cast<std::uint64_t>(out.st_size) / sector_size * sector_size);
            if (plan.window_bytes < sector_size) {
                problems.add("%s of <%s> holds no whole sector", window_name(request).c_str(), request.output.c_str());
            }
        }
        plan.disk = out;
    } else if (exists && !S_ISREG(out.st_mode)) {
        problems.add("<%s> exists and is not a regular file", request.output.c_str());
    } else if (exists && !request.force) {
        problems.add("<%s> exists: give --force to replace it", request.output.c_str());
    } else if (exists) {
        replacing = true;
        replaced_image = out;
        // A volume that another program holds is never replaced under it:
        // its lock is held from here until the new image has the name.
        const y8tools::ReplacedLock lock = y8tools::lock_replaced(AT_FDCWD, request.output.c_str());
        if (lock.held) problems.add("<%s> is locked by another program: not replaced", request.output.c_str());
        plan.replaced_lock = lock.fd;
    }
    if (!request.manifest.empty()) read_manifest(request, plan, problems);
    check_entries(request, plan, 0, problems);
    const std::size_t listed = plan.objects.size();
    collect_inputs(request, exists ? &out : nullptr, plan, problems);
    check_entries(request, plan, listed, problems);
    // The command line's objects in the byte order of their names (an
    // object file's name is its header's), after the manifest's in its order.
    sort_by_name(plan.objects, listed);
    check_repeated_names(plan, problems);
    if (problems.count > 0) return false;
    const bool ok = request.floppy ? plan_floppy(request, plan, problems) : plan_partition(request, plan, problems);
    return ok && problems.count == 0;
}

namespace {

// Copies `bytes` bytes from byte `from` of the file at `path` (open as
// `held`, or when not held opened again, as long as it is still the file
// measured) to byte `offset` of the image, closing it.
bool copy_file(const Request& request, const Plan& plan, y8fs_new_image& image, y8_progress& progress,
               std::uint64_t& done, const std::string& path, int held, std::uint64_t from, std::uint64_t bytes,
               std::uint64_t offset) {
    // Pieces of this size let the progress line move during a large file.
    constexpr std::uint64_t piece = std::uint64_t{64} << 20;
    int fd = held;
    if (is_not_held(held)) fd = y8tools::reopen_input(path.c_str(), plan.identities[identity_index(held)]);
    if (fd == y8tools::changed) {
        std::fprintf(stderr, "%s: <%s> changed after it was checked: no image written\n", request.self, path.c_str());
        return false;
    }
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot read <%s> (%s)\n", request.self, path.c_str(),
                     held == -1 ? "not held open" : std::strerror(errno));
        return false;
    }
    bool ok = true;
    for (std::uint64_t at = 0; ok && at < bytes;) {
        const std::uint64_t n = progress.active ? std::min(piece, bytes - at) : bytes - at;
        ok = y8fs_image_copy(image, offset + at, fd, from + at, n, path.c_str()) == 0;
        at += n;
        done += n;
        y8_progress_update(progress, done);
    }
    ::close(fd);
    return ok;
}

// The table from the entries, a megabyte of slots at a time.
bool write_table(const y8fs_new_image& image, const Plan& plan) {
    constexpr std::size_t slots_per_write = transfer_size / slot_size;
    // Each batch must begin on a sector boundary, or the division that gives its first sector
    // would round down and a batch would overwrite slots of the one before it.
    static_assert(slots_per_write % slots_per_sector == 0);
    std::vector<mhead> records;
    for (std::size_t first = 0; first < plan.objects.size(); first += slots_per_write) {
        // The last batch is usually shorter. Only slots with an object are written here, not the
        // free ones after them.
        const std::size_t count = std::min(slots_per_write, plan.objects.size() - first);
        records.clear();
        for (std::size_t i = first; i < first + count; ++i) records.push_back(plan.objects[i].record);
        const auto sector = static_cast<std::uint32_t>(plan.first_data_sector + first / slots_per_sector);
        if (y8fs_image_write_table(image, sector, records) != 0) return false;
    }
    return true;
}

// Writes the volume's bytes through `image`: the first sector, the table,
// the system images and every object's data.
bool write_volume(const Request& request, const Plan& plan, y8fs_new_image& image) {
    y8_progress progress = y8_progress_start(request.quiet ? 0 : plan.copy_bytes);
    bool ok = y8fs_image_write(image, 0, plan.sector0) == 0 && write_table(image, plan);
    std::uint64_t done = 0;
    for (std::size_t i = 0; ok && i < plan.copies.size(); ++i) {
        const Copy& copy = plan.copies[i];
        ok = copy_file(request, plan, image, progress, done, copy.path, copy.fd, copy.from, copy.bytes, copy.offset);
    }
    for (std::size_t i = 0; ok && i < plan.objects.size(); ++i) {
        const Entry& e = plan.objects[i];
        if (e.bytes == 0) continue;
        const std::uint64_t from = (e.flags & entry_flag::object_data) != 0 ? objfile_data_offset : 0;
        ok = copy_file(request, plan, image, progress, done, entry_path(plan.sources, e), e.fd, from, e.bytes,
                       std::uint64_t{get(e.record, rec::start)} * sector_size);
    }
    y8_progress_clear(progress);
    return ok;
}

// Writes the volume into its window of the existing disk image, in place:
// the file is neither replaced nor truncated, and no byte outside the
// volume's part of the window is written. The window's bytes are locked
// for writing (an open file description's byte-range lock, so that
// programs on other partitions of the image go on), and the whole image
// for reading, so that no program holding the whole image for writing is
// written under, nor can take it meanwhile.
bool write_in_window(const Request& request, const Plan& plan) {
    const char* output = request.output.c_str();
    const unique_fd disk(::open(output, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (disk.fd < 0 || ::fstat(disk.fd, &opened) != 0) {
        std::fprintf(stderr, "%s: cannot open <%s> for writing (%s)\n", request.self, output, std::strerror(errno));
        return false;
    }
    if (!S_ISREG(opened.st_mode) || !y8tools::same_file(opened, plan.disk)) {
        std::fprintf(stderr, "%s: <%s> changed after it was checked: nothing written\n", request.self, output);
        return false;
    }
    const int status = ::fcntl(disk.fd, F_GETFL);
    if (status != -1) (void)::fcntl(disk.fd, F_SETFL, status & ~O_NONBLOCK);
    if (y8fs_lock_medium(disk.fd, 1) != 0) {
        std::fprintf(stderr, "%s: <%s> is locked by another program: nothing written\n", request.self, output);
        return false;
    }
    if (y8fs_lock_range(disk.fd, true, plan.window.offset, plan.window_bytes) < 0) {
        std::fprintf(stderr, "%s: %s of <%s> is locked by another program: nothing written\n", request.self,
                     window_name(request).c_str(), output);
        return false;
    }
    if (static_cast<std::uint64_t>(opened.st_size) < plan.window.offset + plan.image_bytes) {
        std::fprintf(stderr, "%s: <%s> is shorter than when it was checked: nothing written\n", request.self, output);
        return false;
    }
    y8fs_new_image image;
    if (y8fs_image_begin_at(image, disk.fd, output, plan.window.offset, plan.image_bytes) != 0) return false;
    return write_volume(request, plan, image) && y8fs_image_end(image) == 0;
}

}  // namespace

bool write_image(const Request& request, const Plan& plan) {
    if (y8tools::window_given(request.window)) return write_in_window(request, plan);
    const char* output = request.output.c_str();
    const y8tools::PathParts parts = y8tools::split_path(output);
    const unique_fd directory(::open(parts.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    y8tools::NewFile file;
    if (directory.fd >= 0 && !parts.base.empty()) file = y8tools::create_beside(directory.fd, ".volbuild-", 0666);
    file.replaced.fd = plan.replaced_lock;
    if (file.fd < 0) {
        std::fprintf(stderr, "%s: cannot make a file beside <%s> (%s)\n", request.self, output,
                     parts.base.empty() ? std::strerror(EISDIR) : std::strerror(errno));
        y8tools::release_replaced(file.replaced);
        return false;
    }
    y8fs_new_image image;
    const bool ok = y8fs_image_begin(image, file.fd, output, plan.image_bytes) == 0 &&
                    write_volume(request, plan, image);
    if (!ok || y8fs_image_end(image) != 0) {
        y8tools::discard_new_file(directory.fd, file);
        return false;
    }
    // Without --force a file that appeared at the path meanwhile is kept.
    const int error = y8tools::place_new_file(directory.fd, file, parts.base.c_str(), request.force);
    if (error != 0) {
        std::fprintf(stderr, "%s: cannot %s <%s> (%s)\n", request.self, request.force ? "replace" : "make", output,
                     std::strerror(error));
        return false;
    }
    // The new name on the medium too.
    (void)::fsync(directory.fd);
    return true;
}

}  // namespace volbuild
