#include "copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "y8_progress.h"
#include "y8fs.h"

namespace volstore {

int open_regular_file(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<std::uint64_t> data_area_sectors(const y8fs_counters& counters) {
    using namespace y8fs;
    const std::uint64_t data_start = y8fs::data_start(counters);
    const std::uint64_t max_sectors = get(counters, counter::MaxSectors);
    if (data_start > max_sectors) return std::nullopt;
    return max_sectors - data_start;
}

std::optional<std::uint32_t> first_missing_sector(int in, std::uint32_t sectors) {
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const off_t position = ::lseek(in, 0, SEEK_CUR);
    if (position < 0) return std::nullopt;
    const std::uint64_t held = st.st_size > position
                                   ? static_cast<std::uint64_t>(st.st_size - position) / y8fs::sector_size
                                   : 0;
    if (held >= sectors) return std::nullopt;
    return static_cast<std::uint32_t>(held) + 1;
}

CopyResult copy_data(y8fs_volume* volume, y8fs_store_job& job, bool quiet) {
    // On a terminal a large object shows its progress, cleared before the next message.
    y8_progress progress = y8_progress_start(job.bytes);
    if (quiet) progress.active = false;
    CopyResult result{CopyResult::Outcome::done, 0};
    // A transfer at a time so that the progress line moves; the last step is the sync.
    while (!job.synced) {
        const std::uint64_t before = job.copied;
        const y8fs_store_outcome step = y8fs_store_run(volume, job, y8fs::transfer_size);
        if (step == y8fs_store_outcome::input_short) {
            result = {CopyResult::Outcome::input_short, static_cast<std::uint32_t>(job.read / y8fs::sector_size) + 1};
            break;
        }
        if (step != y8fs_store_outcome::done) {
            result = {CopyResult::Outcome::write_failed, 0};
            break;
        }
        if (job.copied != before) y8_progress_update(progress, job.copied);
    }
    y8_progress_clear(progress);
    return result;
}

}  // namespace volstore
