// A new volume image written in one pass into the caller's new file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transfer_all.h"
#include "y8fs.h"
#include "y8fs_build.h"
#include "y8fs_medium.h"

namespace {

using namespace y8fs;

// The bytes through this process, where the kernel cannot copy them itself.
bool copy_through(int in, std::uint64_t from, const y8fs_medium& out, std::uint64_t to, std::uint64_t bytes) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(transfer_size, bytes)));
    for (std::uint64_t done = 0; done < bytes;) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes - done));
        const std::span<std::uint8_t> piece = std::span(buffer).first(wanted);
        const transfer_done got = transfer_all(in, piece, from + done);
        if (got.done < wanted) {
            if (got.ended) errno = EIO;  // the input is shorter than it was
            return false;
        }
        if (!y8fs_medium_write(out, to + done, piece)) return false;
        done += wanted;
    }
    return true;
}

}  // namespace

int y8fs_image_begin(y8fs_new_image& image, int fd, const char* path, std::uint64_t bytes) {
    image = {};
    image.fd = fd;
    image.medium = y8fs_medium_of_fd(fd);
    image.path = path;
    if (::ftruncate(image.fd, static_cast<off_t>(bytes)) != 0) {
        y8fs_report(y8fs_error_text(y8fs_error::image_not_sized), path, static_cast<unsigned long long>(bytes),
                    std::strerror(errno));
        return -1;
    }
    return 0;
}

int y8fs_image_begin_at(y8fs_new_image& image, int fd, const char* path, std::uint64_t base, std::uint64_t bytes) {
    image = {};
    image.fd = fd;
    image.medium = y8fs_medium_of_fd(fd);
    image.path = path;
    image.base = base;
    // Freed blocks read as zero; where the file system cannot free them,
    // zeros are written.
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(base),
                    static_cast<off_t>(bytes)) == 0) {
        return 0;
    }
    const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(std::min<std::uint64_t>(transfer_size, bytes)), 0);
    for (std::uint64_t done = 0; done < bytes;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), bytes - done));
        if (!y8fs_medium_write(image.medium, base + done, std::span(zeros).first(n))) {
            y8fs_report(y8fs_error_text(y8fs_error::image_not_cleared), static_cast<unsigned long long>(bytes),
                        static_cast<unsigned long long>(base), path, std::strerror(errno));
            return -1;
        }
        done += n;
    }
    return 0;
}

int y8fs_image_write(const y8fs_new_image& image, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (y8fs_medium_write(image.medium, image.base + offset, bytes)) return 0;
    y8fs_report(y8fs_error_text(y8fs_error::image_not_written), image.path.c_str(), std::strerror(errno));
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
        const std::uint64_t offset = (std::uint64_t{first_data_sector} + first / slots_per_sector) * sector_size;
        if (y8fs_image_write(image, offset, sectors) != 0) return -1;
    }
    return 0;
}

int y8fs_image_copy(y8fs_new_image& image, std::uint64_t offset, int in, std::uint64_t from, std::uint64_t bytes,
                    const char* what) {
    // In pieces, each handed to the medium's writeback as soon as it is
    // copied, so that the sync at the end finds little left to write.
    constexpr std::uint64_t piece = std::uint64_t{32} << 20;
    for (std::uint64_t done = 0; done < bytes;) {
        const std::uint64_t n = std::min(piece, bytes - done);
        const std::uint64_t to = image.base + offset + done;
        const int copied = y8fs_medium_copy_in(in, from + done, image.medium, to, n);
        if (copied != 1 && !(copied == 0 && copy_through(in, from + done, image.medium, to, n))) {
            y8fs_report(y8fs_error_text(y8fs_error::image_not_copied), what, image.path.c_str(),
                        errno == EIO ? "the input is shorter than it was, or cannot be read" : std::strerror(errno));
            return -1;
        }
        done += n;
        image.written_to = std::max(image.written_to, offset + done);
        if (image.written_to - image.handed_over >= piece) {
            y8fs_medium_start_writeback(image.medium, image.base + image.handed_over,
                                        image.written_to - image.handed_over);
            image.handed_over = image.written_to;
        }
    }
    return 0;
}

int y8fs_image_end(y8fs_new_image& image) {
    if (y8fs_medium_sync(image.medium) != 0) {
        y8fs_report(y8fs_error_text(y8fs_error::image_not_synced), image.path.c_str(), std::strerror(errno));
        return -1;
    }
    return 0;
}
