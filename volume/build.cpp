// A new volume image written in one pass: a temporary file that takes its
// path only once it is complete and on the medium.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "y8fs.h"
#include "y8fs_build.h"
#include "y8fs_medium.h"

namespace {

using namespace y8fs;

// The mode a new file gets from open(..., 0666) under the process's umask.
mode_t new_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The bytes through this process, where the kernel cannot copy them itself.
bool copy_through(int in, std::uint64_t from, int out, std::uint64_t to, std::uint64_t bytes) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(transfer_size, bytes)));
    for (std::uint64_t done = 0; done < bytes;) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes - done));
        const ssize_t n = ::pread(in, buffer.data(), wanted, static_cast<off_t>(from + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;  // the input is shorter than it was
            return false;
        }
        if (!y8fs_medium_write(out, to + done, std::span(buffer).first(static_cast<std::size_t>(n)))) return false;
        done += static_cast<std::uint64_t>(n);
    }
    return true;
}

// The temporary file that an interrupting signal removes before the
// program ends as the signal would end it: a build cut short leaves nothing.
char pending_removal[4096];

void remove_and_end(int signal_number) {
    if (pending_removal[0] != '\0') ::unlink(pending_removal);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void remove_on_signal(const std::string& path) {
    constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    if (path.empty() || path.size() >= sizeof pending_removal) {
        pending_removal[0] = '\0';
        for (const int s : signals) std::signal(s, SIG_DFL);
        return;
    }
    std::memcpy(pending_removal, path.c_str(), path.size() + 1);
    for (const int s : signals) std::signal(s, remove_and_end);
}

}  // namespace

int y8fs_image_begin(y8fs_new_image& image, const char* path, std::uint64_t bytes, bool replace) {
    image = {};
    image.path = path;
    image.replace = replace;
    const std::size_t slash = image.path.rfind('/');
    image.directory = slash == std::string::npos ? "." : slash == 0 ? "/" : image.path.substr(0, slash);
    const std::string base = slash == std::string::npos ? image.path : image.path.substr(slash + 1);
    std::string name = image.directory + "/." + base + ".XXXXXX";
    image.fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (image.fd < 0) {
        y8fs_report("y8fs_image_begin: cannot make a file beside %s (%s)\n", path, std::strerror(errno));
        return -1;
    }
    image.temporary = name;
    remove_on_signal(image.temporary);
    (void)::fchmod(image.fd, new_file_mode());
    if (::ftruncate(image.fd, static_cast<off_t>(bytes)) != 0) {
        y8fs_report("y8fs_image_begin: cannot make %s %llu bytes long (%s)\n", path,
                    static_cast<unsigned long long>(bytes), std::strerror(errno));
        y8fs_image_discard(image);
        return -1;
    }
    return 0;
}

int y8fs_image_write(const y8fs_new_image& image, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (y8fs_medium_write(image.fd, offset, bytes)) return 0;
    y8fs_report("y8fs_image_write: %s (%s)\n", image.path.c_str(), std::strerror(errno));
    return -1;
}

int y8fs_image_write_table(const y8fs_new_image& image, std::uint32_t first_data_sector,
                           std::span<const mhead> records) {
    // A megabyte of table sectors at a time.
    constexpr std::size_t records_per_write = transfer_size / slot_size;
    std::vector<std::uint8_t> sectors;
    for (std::size_t first = 0; first < records.size(); first += records_per_write) {
        const std::size_t count = std::min(records_per_write, records.size() - first);
        sectors.assign(static_cast<std::size_t>(table_sectors(count)) * sector_size, 0);
        for (std::size_t i = 0; i < count; ++i) {
            std::copy(records[first + i].begin(), records[first + i].end(),
                      sectors.begin() + static_cast<std::ptrdiff_t>(i * slot_size));
        }
        const std::uint64_t offset =
            (std::uint64_t{first_data_sector} + first / slots_per_sector) * sector_size;
        if (y8fs_image_write(image, offset, sectors) != 0) return -1;
    }
    return 0;
}

int y8fs_image_copy(y8fs_new_image& image, std::uint64_t offset, int in, std::uint64_t from,
                    std::uint64_t bytes, const char* what) {
    // In pieces, each handed to the medium's writeback as soon as it is
    // copied, so that the sync at the end finds little left to write.
    constexpr std::uint64_t piece = std::uint64_t{32} << 20;
    for (std::uint64_t done = 0; done < bytes;) {
        const std::uint64_t n = std::min(piece, bytes - done);
        const int copied = y8fs_medium_copy_in(in, from + done, image.fd, offset + done, n);
        if (copied != 1 && !(copied == 0 && copy_through(in, from + done, image.fd, offset + done, n))) {
            y8fs_report(
                "y8fs_image_copy: %s into %s (%s)\n", what, image.path.c_str(),
                errno == EIO ? "the input is shorter than it was, or cannot be read" : std::strerror(errno));
            return -1;
        }
        done += n;
        image.written_to = std::max(image.written_to, offset + done);
        if (image.written_to - image.handed_over >= piece) {
            (void)::sync_file_range(image.fd, static_cast<off_t>(image.handed_over),
                                    static_cast<off_t>(image.written_to - image.handed_over),
                                    SYNC_FILE_RANGE_WRITE);
            image.handed_over = image.written_to;
        }
    }
    return 0;
}

int y8fs_image_end(y8fs_new_image& image) {
    if (y8fs_medium_sync(image.fd) != 0) {
        y8fs_report("y8fs_image_end: cannot sync %s (%s)\n", image.path.c_str(), std::strerror(errno));
        y8fs_image_discard(image);
        return -1;
    }
    // Without --force a file that appeared at the path meanwhile is kept:
    // link refuses to replace it, where rename would not.
    const bool placed = image.replace ? ::rename(image.temporary.c_str(), image.path.c_str()) == 0
                                      : ::link(image.temporary.c_str(), image.path.c_str()) == 0;
    if (!placed) {
        y8fs_report("y8fs_image_end: cannot %s %s (%s)\n", image.replace ? "replace" : "make",
                    image.path.c_str(), std::strerror(errno));
        y8fs_image_discard(image);
        return -1;
    }
    if (!image.replace) ::unlink(image.temporary.c_str());
    image.temporary.clear();
    remove_on_signal({});
    ::close(image.fd);
    image.fd = -1;
    // The new name on the medium too.
    const int directory = ::open(image.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        (void)::fsync(directory);
        ::close(directory);
    }
    return 0;
}

void y8fs_image_discard(y8fs_new_image& image) {
    if (image.fd >= 0) ::close(image.fd);
    image.fd = -1;
    if (!image.temporary.empty()) ::unlink(image.temporary.c_str());
    image.temporary.clear();
    remove_on_signal({});
}
