#include "copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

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

namespace {

// The copy from the device's current position on, a transfer at a time
// so that the progress line moves.
CopyResult copy_run(int in, int device, std::uint32_t sectors, y8_progress& progress) {
    static std::array<std::uint8_t, y8fs::transfer_size> buffer;
    std::uint32_t copied = 0;
    while (copied < sectors) {
        const std::uint64_t wanted =
            std::min<std::uint64_t>(y8fs::transfer_size, std::uint64_t{sectors - copied} * y8fs::sector_size);
        const y8fs_copied copy = y8fs_copy_onto_device(in, nullptr, device, wanted, buffer);
        if (copy.result == y8fs_copied::outcome::input_short) {
            return {CopyResult::Outcome::input_short,
                    copied + static_cast<std::uint32_t>(copy.read / y8fs::sector_size) + 1};
        }
        if (copy.result == y8fs_copied::outcome::write_failed) return {CopyResult::Outcome::write_failed, 0};
        copied += static_cast<std::uint32_t>(wanted / y8fs::sector_size);
        y8_progress_update(progress, std::uint64_t{copied} * y8fs::sector_size);
    }
    // The entry that points at the data is written only once the data is on the medium.
    if (y8fs_sync(device) != 0) return {CopyResult::Outcome::write_failed, 0};
    return {CopyResult::Outcome::done, 0};
}

}  // namespace

std::optional<std::uint64_t> data_area_sectors(const y8fs_counters& counters) {
    using namespace y8fs;
    const std::uint64_t data_start =
        table_end(get(counters, counter::FirstDataSector), get(counters, counter::MaxObjects));
    const std::uint64_t max_sectors = get(counters, counter::MaxSectors);
    if (data_start > max_sectors) return std::nullopt;
    return max_sectors - data_start;
}

std::optional<std::uint32_t> first_missing_sector(int in, std::uint32_t sectors) {
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const off_t position = ::lseek(in, 0, SEEK_CUR);
    if (position < 0) return std::nullopt;
    const std::uint64_t held =
        st.st_size > position ? static_cast<std::uint64_t>(st.st_size - position) / y8fs::sector_size : 0;
    if (held >= sectors) return std::nullopt;
    return static_cast<std::uint32_t>(held) + 1;
}

CopyResult copy_data(int in, int device, std::uint32_t start, std::uint32_t sectors, bool quiet) {
    // After a failed positioning nothing may be written: it would land
    // outside the run from start.
    if (y8fs_seek_sector(device, start) != 0) return {CopyResult::Outcome::write_failed, 0};
    // On a terminal a large object shows its progress, cleared before the next message.
    y8_progress progress = y8_progress_start(std::uint64_t{sectors} * y8fs::sector_size);
    if (quiet) progress.active = false;
    const CopyResult result = copy_run(in, device, sectors, progress);
    y8_progress_clear(progress);
    return result;
}

}  // namespace volstore
