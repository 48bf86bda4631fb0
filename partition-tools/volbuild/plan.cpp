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
#include "y8_progress.h"
#include "y8fs.h"
#include "y8fs_build.h"
#include "y8fs_layout.h"

namespace volbuild {

namespace {

using namespace y8fs;

constexpr std::uint32_t floppy_sectors = 2880;     // a 1.44 MB floppy: 80 cylinders, 2 heads, 18 sectors
constexpr std::uint64_t max_system_sectors = 255;  // the superblock counts an area in one byte

// An object to be: where it comes from and what it is called.
struct Candidate {
    std::string name;
    std::string path;
    std::string type;          // as given
    bool object_file = false;  // stored as it is
    bool keep_name = false;    // an object file's own name
    bool movie = false;
    bool from_manifest = false;  // its type is the manifest's, not --type (checked once)
    bool measured = false;       // stat said what `path` is: a regular file of these
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    int fd = -1;  // open for reading since it was measured, or -1 (opened again to copy)
    std::array<std::uint64_t, 7>
        movie_fields{};  // frames, audio_flags, audio_rate, audio_bytes, width, height, fps
};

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

std::string base_name(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A regular file found while listing, measured, and open when `fd` is not -1.
Candidate listed_file(std::string name, std::string path, const struct stat& st, int fd) {
    return {.name = std::move(name),
            .path = std::move(path),
            .type = {},
            .measured = true,
            .size = static_cast<std::uint64_t>(st.st_size),
            .mtime = st.st_mtime,
            .fd = fd};
}

// Files stay open from the listing to their copy, which spares opening
// each twice and asking whether it may be read, up to 32,768 at a time and
// always leaving descriptors to spare for the image and for the files
// opened again: the rest are.
unsigned most_held_open = 0;
unsigned held_open = 0;

void allow_held_files() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) (void)::getrlimit(RLIMIT_NOFILE, &limit);
    }
    constexpr rlim_t spare = 64;
    most_held_open =
        limit.rlim_cur > spare ? static_cast<unsigned>(std::min<rlim_t>(32768, limit.rlim_cur - spare)) : 0;
}

// Opens the regular file `name` of directory `at` (AT_FDCWD for a path) to
// be held until its copy, and measures it. The descriptor; -1 with `st`
// filled when too many are held (it is measured by fstatat instead); -2
// with errno set when it cannot be opened or measured.
int open_held(int at, const char* name, struct stat& st) {
    if (held_open < most_held_open) {
        const int fd = ::openat(at, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            if (::fstat(fd, &st) == 0) {
                ++held_open;
                return fd;
            }
            const int error = errno;
            ::close(fd);
            errno = error;
            return -2;
        }
        if (errno != EMFILE && errno != ENFILE) return -2;
    }
    return ::fstatat(at, name, &st, 0) == 0 ? -1 : -2;
}

void release_held(int& fd) {
    if (fd < 0) return;
    ::close(fd);
    --held_open;
    fd = -1;
}

// The regular files of the command line's inputs, a directory's in it
// (not below it), in the order found: make_plan orders them by name. The
// image that `output` (if not null) names is refused as an input.
void collect_inputs(const Request& request, const struct stat* output, std::vector<Candidate>& found,
                    Problems& problems) {
    const auto is_output = [output](const struct stat& st) {
        return output != nullptr && st.st_dev == output->st_dev && st.st_ino == output->st_ino;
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
            const int fd = open_held(AT_FDCWD, input.c_str(), st);
            if (fd == -2) {
                problems.add("cannot read <%s> (%s)", input.c_str(), std::strerror(errno));
            } else {
                found.push_back(listed_file(base_name(input), input, st, fd));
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
        while (const dirent* entry = ::readdir(listing.get())) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = prefix + name;
            struct stat inner {};
            const int at = ::dirfd(listing.get());
            // A regular file is opened at once; anything else is looked at first.
            int fd = -1;
            if (entry->d_type == DT_REG) {
                fd = open_held(at, entry->d_name, inner);
            } else if (::fstatat(at, entry->d_name, &inner, 0) != 0) {
                fd = -2;
            } else if (S_ISREG(inner.st_mode)) {
                fd = open_held(at, entry->d_name, inner);
            }
            if (fd == -2) {
                problems.add("cannot read <%s> (%s)", path.c_str(), std::strerror(errno));
            } else if (S_ISDIR(inner.st_mode)) {
                problems.add("<%s> is a directory: a volume has no directories", path.c_str());
            } else if (!S_ISREG(inner.st_mode)) {
                release_held(fd);
                problems.add("<%s> is not a regular file", path.c_str());
            } else if (is_output(inner)) {
                release_held(fd);
                problems.add("<%s> is the image being replaced", path.c_str());
            } else {
                found.push_back(listed_file(name, path, inner, fd));
            }
        }
    }
    for (Candidate& c : found) {
        c.type = request.floppy ? "SYS." : request.type;
        c.object_file = request.objects;
        c.keep_name = request.objects;
    }
}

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
void read_manifest(const Request& request, std::vector<Candidate>& found, Problems& problems) {
    std::FILE* file = std::fopen(request.manifest.c_str(), "r");
    if (file == nullptr) {
        problems.add("cannot read manifest <%s> (%s)", request.manifest.c_str(), std::strerror(errno));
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
        Candidate c{.name = fields[0], .path = fields[2], .type = fields[1], .from_manifest = true};
        if (!c.path.empty() && c.path[0] != '/') c.path = base + c.path;
        if (c.type == "object") {
            c.object_file = true;
            c.keep_name = c.name == "-";
        }
        c.movie = c.type.size() == 4 && std::equal(c.type.begin(), c.type.end(), movie_type.begin());
        const std::size_t wanted = c.movie ? 10 : 3;
        if (fields.size() != wanted) {
            problems.add(
                c.movie ? "%s:%u: a movie wants name, type, path, frames, audio flags, audio rate, audio "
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
        if (fields_ok) found.push_back(c);
    }
    std::free(line);
    std::fclose(file);
}

std::int32_t creation_time(const Request& request, std::int64_t mtime) {
    if (request.epoch) return *request.epoch;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(mtime, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// A checked object: its record without its start, and the bytes to copy.
struct Checked {
    mhead record{};
    std::string path;
    std::uint64_t from = 0;
    std::uint64_t bytes = 0;
    std::uint64_t sectors = 0;
    int fd = -1;  // held open since the listing, or -1
};

// Whether `path` opens for reading; measures it when it is a regular file.
bool open_and_measure(const char* path, Candidate& c) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool opened = ::fstat(fd, &st) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    if (opened && S_ISREG(st.st_mode)) {
        c.measured = true;
        c.size = static_cast<std::uint64_t>(st.st_size);
        c.mtime = st.st_mtime;
    }
    return opened;
}

bool check_type(const std::string& type, const char* where, Problems& problems) {
    if (type.empty() || type.size() > rec::type_size) {
        problems.add("type <%s> of <%s> is not 1 to 4 characters", type.c_str(), where);
        return false;
    }
    return true;
}

// Opens, measures and describes every candidate; problems for what cannot be stored.
std::vector<Checked> check_candidates(const Request& request, std::vector<Candidate>& candidates,
                                      Problems& problems) {
    std::vector<Checked> checked;
    checked.reserve(candidates.size());
    for (Candidate& c : candidates) {
        const char* path = c.path.c_str();
        Checked out{.path = c.path};
        if (c.object_file) {
            if (request.floppy) {
                release_held(c.fd);
                problems.add("<%s>: a floppy holds files as flopput stores them, not object files", path);
                continue;
            }
            // Read from its start; a file held open stays so until its copy.
            const bool held = c.fd >= 0;
            const int fd = held ? c.fd : ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) std::perror(path);
            y8fs_objfile_head head;
            // A name from the manifest replaces the header's, as volstore -n does.
            const y8fs_objfile_fault fault =
                fd < 0 ? y8fs_objfile_fault::signature : y8fs_read_objfile_head(fd, head, c.keep_name);
            if (fd >= 0 && fault != y8fs_objfile_fault::none) y8fs_report_objfile_fault(path, fault, head);
            const mhead header = y8fs_stored_record(head.header, nullptr, 0);
            struct stat st {};
            const bool measured = fd >= 0 && ::fstat(fd, &st) == 0;
            if (held) {
                out.fd = fault == y8fs_objfile_fault::none ? c.fd : -1;
                if (out.fd < 0) release_held(c.fd);
                c.fd = -1;
            } else if (fd >= 0) {
                ::close(fd);
            }
            if (fd < 0 || fault != y8fs_objfile_fault::none) {
                problems.add("<%s> is not an object file that can be stored", path);
                continue;
            }
            if (c.keep_name) c.name = reinterpret_cast<const char*>(header.data() + rec::name_offset);
            const std::uint64_t sectors = get(header, rec::sectors);
            if (!measured || !S_ISREG(st.st_mode) ||
                static_cast<std::uint64_t>(st.st_size) < objfile_data_offset + sectors * sector_size) {
                problems.add("object file <%s> is shorter than the %" PRIu64 " data sectors its header says",
                             path, sectors);
                release_held(out.fd);
                continue;
            }
            if (c.name.size() >= rec::name_size) {
                problems.add("name <%s> of <%s> is longer than 63 characters", c.name.c_str(), path);
                release_held(out.fd);
                continue;
            }
            out.record = y8fs_stored_record(header, c.keep_name ? nullptr : c.name.c_str(), 0);
            out.from = objfile_data_offset;
            out.bytes = sectors * sector_size;
            out.sectors = sectors;
            checked.push_back(out);
            continue;
        }
        // Held open: it may be read. Measured: whether it may be read is all that is left to ask.
        const bool readable = c.fd >= 0 || (c.measured ? ::faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) == 0
                                                       : open_and_measure(path, c));
        if (!readable) {
            problems.add("cannot read <%s> (%s)", path, std::strerror(errno));
            continue;
        }
        if (!c.measured) {
            problems.add("<%s> is not a regular file", path);
            continue;
        }
        const std::uint64_t size = c.size;
        out.fd = c.fd;  // kept from here on by `out`, or closed with the candidates refused
        c.fd = -1;
        bool ok = true;
        if (c.name.empty()) {
            problems.add("<%s> is given an empty name", path);
            ok = false;
        } else if (c.name.size() >= rec::name_size) {
            problems.add("name <%s> of <%s> is longer than 63 characters", c.name.c_str(), path);
            ok = false;
        }
        if (request.floppy) {
            if (c.type != "SYS.") {
                problems.add("type <%s> of <%s>: a floppy holds files as flopput stores them, of type SYS.",
                             c.type.c_str(), path);
                ok = false;
            }
            if (!ok) continue;
            out.sectors = y8fs_floppy_sectors(size);
            out.bytes = size;
            if (out.sectors > floppy_sectors) {
                problems.add("<%s> (%" PRIu64 " bytes) is larger than a floppy", path, size);
                continue;
            }
            y8fs_fill_floppy_entry(out.record, static_cast<std::uint32_t>(out.sectors), 0, c.name, size,
                                   creation_time(request, c.mtime));
            checked.push_back(out);
            continue;
        }
        if (c.from_manifest && !check_type(c.type, path, problems)) ok = false;
        if (size > y8fs_max_content_size) {
            problems.add("<%s> is too large for an object (%" PRIu64 " bytes, at most %" PRIu64 ")", path,
                         size, y8fs_max_content_size);
            ok = false;
        }
        if (!ok) continue;
        const mhead header =
            y8fs_object_header(c.name.c_str(), c.type.c_str(), size, creation_time(request, c.mtime));
        out.record = y8fs_stored_record(header, nullptr, 0);
        if (c.movie) {
            put(out.record, rec::frames, static_cast<std::uint32_t>(c.movie_fields[0]));
            put(out.record, rec::audio_flags, static_cast<std::uint8_t>(c.movie_fields[1]));
            put(out.record, rec::audio_rate, static_cast<std::uint16_t>(c.movie_fields[2]));
            put(out.record, rec::audio_bytes, static_cast<std::uint16_t>(c.movie_fields[3]));
            put(out.record, rec::width, static_cast<std::uint16_t>(c.movie_fields[4]));
            put(out.record, rec::height, static_cast<std::uint16_t>(c.movie_fields[5]));
            put(out.record, rec::fps, static_cast<std::uint8_t>(c.movie_fields[6]));
        }
        out.bytes = size;
        out.sectors = get(out.record, rec::sectors);
        checked.push_back(out);
    }
    return checked;
}

// Every name given to more than one object, with all of its files.
void check_repeated_names(const std::vector<Checked>& checked, Problems& problems) {
    std::map<std::string, std::vector<std::size_t>> uses;
    for (std::size_t i = 0; i < checked.size(); ++i) {
        uses[reinterpret_cast<const char*>(checked[i].record.data() + rec::name_offset)].push_back(i);
    }
    for (const auto& [name, where] : uses) {
        if (where.size() < 2) continue;
        std::string files;
        for (const std::size_t i : where) files += (files.empty() ? "<" : ", <") + checked[i].path + ">";
        problems.add("name <%s> is given more than once: %s", name.c_str(), files.c_str());
    }
}

struct SystemFile {
    std::string path;
    std::uint64_t bytes = 0;
};

bool measure(const std::string& path, const char* what, SystemFile& file, Problems& problems) {
    file.path = path;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        problems.add("cannot read %s <%s> (%s)", what, path.c_str(),
                     fd < 0 ? std::strerror(errno) : "not a regular file");
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    file.bytes = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// The data runs one after another from `first`, as the append point moves on.
std::uint64_t place(Plan& plan, std::vector<Checked>& checked, std::uint64_t first) {
    std::uint64_t next = first;
    plan.records.reserve(checked.size());
    for (Checked& c : checked) {
        put(c.record, rec::start, static_cast<std::uint32_t>(next));
        plan.records.push_back(c.record);
        if (c.bytes > 0) {
            plan.copies.push_back({std::move(c.path), c.from, c.bytes, next * sector_size, c.fd});
        } else {
            release_held(c.fd);
        }
        plan.copy_bytes += c.bytes;
        next += c.sectors;
    }
    return next;
}

std::uint64_t total_sectors(const std::vector<Checked>& checked) {
    std::uint64_t sum = 0;
    for (const Checked& c : checked) sum += c.sectors;
    return sum;
}

bool plan_floppy(const Request& request, std::vector<Checked>& checked, Plan& plan, Problems& problems) {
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
        problems.add("<%s> is too large: %" PRIu64 " bytes, at most %" PRIu32 " fit", big.path.c_str(),
                     big.bytes, fit.most_bytes);
        return false;
    }
    if (checked.size() > bootflop::table_slots) {
        problems.add("%zu files do not fit the %" PRIu32 " entries of a floppy", checked.size(),
                     bootflop::table_slots);
        return false;
    }
    const std::uint64_t first = bootflop::first_avail(fit.areas);
    const std::uint64_t needed = first + total_sectors(checked);
    if (needed > floppy_sectors) {
        problems.add("the files take %" PRIu64 " sectors from sector %" PRIu64 ", beyond the %" PRIu32
                     " of a floppy",
                     needed - first, first, floppy_sectors);
        return false;
    }
    // Sector 0 as bootflop makes it, then counted as flopput leaves it.
    const std::span<std::uint8_t> sector0(plan.sector0);
    const int fd = ::open(boot.path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool read_whole =
        fd >= 0 && y8fs_read_full(fd, sector0.first(static_cast<std::size_t>(boot.bytes))) == boot.bytes;
    if (fd >= 0) ::close(fd);
    if (!read_whole) {
        problems.add("cannot read the boot file <%s>", boot.path.c_str());
        return false;
    }
    bootflop::write_counters(sector0, fit.areas);
    bootflop::write_medium_size(sector0, floppy_sectors);
    if (sys16.bytes > 0) plan.copies.push_back({sys16.path, 0, sys16.bytes, bootflop::system16_offset()});
    if (sys32.bytes > 0)
        plan.copies.push_back({sys32.path, 0, sys32.bytes, bootflop::system32_offset(fit.areas)});
    plan.copy_bytes = sys16.bytes + sys32.bytes;
    plan.first_data_sector = bootflop::first_data_sector(fit.areas);
    plan.max_objects = bootflop::table_slots;
    plan.max_sectors = floppy_sectors;
    const std::uint64_t end = place(plan, checked, first);
    plan.first_avail = static_cast<std::uint32_t>(end);
    const auto counters = sector0.subspan(counters_offset, counters_size);
    put(counters, counter::CurObjects, static_cast<std::uint32_t>(plan.records.size()));
    put(counters, counter::FirstAvail, plan.first_avail);
    plan.image_bytes = std::uint64_t{floppy_sectors} * sector_size;
    return true;
}

bool plan_partition(const Request& request, std::vector<Checked>& checked, Plan& plan, Problems& problems) {
    SystemFile sys16, sys32;
    bool ok = true;
    std::uint64_t sectors16 = 0, sectors32 = 0;
    for (auto [given, file, sectors, what] :
         {std::tuple{&request.sys16, &sys16, &sectors16, "System16 image"},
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
    const std::uint64_t count = checked.size();
    const std::uint64_t slots =
        request.slots ? *request.slots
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
    const std::uint64_t data_start =
        table_end(static_cast<std::uint32_t>(first_data), static_cast<std::uint32_t>(slots));
    const std::uint64_t data = total_sectors(checked);
    const std::uint64_t margin = request.free ? (*request.free + sector_size - 1) / sector_size : 0;
    const std::uint64_t needed = data_start + data + margin;
    std::uint64_t max_sectors = needed;
    if (request.size) {
        // As a partition's image of that length: its whole sectors, up to the last that 32 bits number.
        max_sectors = std::min<std::uint64_t>(*request.size / sector_size, 0xFFFFFFFFu);
        if (needed > max_sectors) {
            problems.add("the table and the objects%s need %" PRIu64 " bytes, --size gives %" PRIu64,
                         margin > 0 ? " and --free" : "", needed * sector_size, *request.size);
            return false;
        }
    } else if (needed > 0xFFFFFFFFu) {
        problems.add("the table and the objects need %" PRIu64 " sectors, more than a volume numbers",
                     needed);
        return false;
    }
    const y8fs_counters c =
        y8fs_new_counters(static_cast<std::uint32_t>(slots), static_cast<int>(sectors16),
                          static_cast<int>(sectors32), static_cast<std::uint32_t>(max_sectors));
    if (sys16.bytes > 0) plan.copies.push_back({sys16.path, 0, sys16.bytes, sector_size});
    if (sys32.bytes > 0) plan.copies.push_back({sys32.path, 0, sys32.bytes, (1 + sectors16) * sector_size});
    plan.copy_bytes = sys16.bytes + sys32.bytes;
    plan.first_data_sector = get(c, counter::FirstDataSector);
    plan.max_objects = static_cast<std::uint32_t>(slots);
    plan.max_sectors = static_cast<std::uint32_t>(max_sectors);
    const std::uint64_t end = place(plan, checked, get(c, counter::FirstAvail));
    plan.first_avail = static_cast<std::uint32_t>(end);
    y8fs_counters filled = c;
    put(filled, counter::CurObjects, static_cast<std::uint32_t>(plan.records.size()));
    put(filled, counter::FirstAvail, plan.first_avail);
    plan.sector0 = y8fs_first_sector(filled);
    plan.image_bytes = request.size ? *request.size : max_sectors * sector_size;
    return true;
}

}  // namespace

std::uint32_t default_slots(std::uint64_t objects, std::uint32_t first_data_sector) {
    const std::uint64_t slots = objects + std::max<std::uint64_t>(16, objects / 4);
    const std::uint64_t end = table_end(first_data_sector, 0) + (slots + 3) / 4;
    const std::uint64_t aligned = (end + data_alignment - 1) / data_alignment * data_alignment;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>((aligned - first_data_sector) * 4, 0xFFFFFFFCu));
}

bool make_plan(const Request& request, Plan& plan) {
    Problems problems{request.self};
    allow_held_files();
    struct stat out {};
    const bool exists = ::lstat(request.output.c_str(), &out) == 0;
    if (exists && !S_ISREG(out.st_mode)) {
        problems.add("<%s> exists and is not a regular file", request.output.c_str());
    } else if (exists && !request.force) {
        problems.add("<%s> exists: give --force to replace it", request.output.c_str());
    }
    std::vector<Checked> checked;
    {
        std::vector<Candidate> listed;
        if (!request.manifest.empty()) read_manifest(request, listed, problems);
        checked = check_candidates(request, listed, problems);
    }
    std::vector<Checked> inputs;
    {
        std::vector<Candidate> found;
        collect_inputs(request, exists ? &out : nullptr, found, problems);
        inputs = check_candidates(request, found, problems);
    }
    // The command line's objects in the byte order of their names (an
    // object file's name is its header's), after the manifest's in its order.
    std::stable_sort(inputs.begin(), inputs.end(), [](const Checked& a, const Checked& b) {
        return std::strcmp(reinterpret_cast<const char*>(a.record.data() + rec::name_offset),
                           reinterpret_cast<const char*>(b.record.data() + rec::name_offset)) < 0;
    });
    checked.insert(checked.end(), std::make_move_iterator(inputs.begin()),
                   std::make_move_iterator(inputs.end()));
    inputs = {};
    check_repeated_names(checked, problems);
    if (problems.count > 0) return false;
    const bool ok = request.floppy ? plan_floppy(request, checked, plan, problems)
                                   : plan_partition(request, checked, plan, problems);
    return ok && problems.count == 0;
}

bool write_image(const Request& request, const Plan& plan) {
    y8fs_new_image image;
    if (y8fs_image_begin(image, request.output.c_str(), plan.image_bytes, request.force) != 0) return false;
    y8_progress progress = y8_progress_start(request.quiet ? 0 : plan.copy_bytes);
    bool ok = y8fs_image_write(image, 0, plan.sector0) == 0 &&
              y8fs_image_write_table(image, plan.first_data_sector, plan.records) == 0;
    // Pieces of this size let the progress line move during a large file.
    constexpr std::uint64_t piece = std::uint64_t{64} << 20;
    std::uint64_t done = 0;
    for (std::size_t i = 0; ok && i < plan.copies.size(); ++i) {
        const Copy& copy = plan.copies[i];
        const int fd = copy.fd >= 0 ? copy.fd : ::open(copy.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "%s: cannot read <%s> (%s)\n", request.self, copy.path.c_str(),
                         std::strerror(errno));
            ok = false;
            break;
        }
        for (std::uint64_t at = 0; ok && at < copy.bytes;) {
            const std::uint64_t n = progress.active ? std::min(piece, copy.bytes - at) : copy.bytes - at;
            ok = y8fs_image_copy(image, copy.offset + at, fd, copy.from + at, n, copy.path.c_str()) == 0;
            at += n;
            done += n;
            y8_progress_update(progress, done);
        }
        ::close(fd);
    }
    y8_progress_clear(progress);
    if (!ok) {
        y8fs_image_discard(image);
        return false;
    }
    return y8fs_image_end(image) == 0;
}

}  // namespace volbuild
