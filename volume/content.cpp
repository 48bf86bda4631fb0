// An object's content: how long it is (the entry records it by the rule of
// the program that made the entry), and reading it from its run.
#include <cerrno>
#include <cinttypes>

#include "y8fs.h"
#include "y8fs_medium.h"

y8fs_length y8fs_content_length(const mhead& record, bool floppy) {
    using namespace y8fs;
    const std::uint64_t sectors = get(record, rec::sectors);
    const std::uint64_t whole = sectors * sector_size;
    const std::uint32_t frames = get(record, rec::frames);
    if (is_movie(record)) return {whole, false};
    if (frames >= sector_size) return {whole, true};
    if (sectors == 0) return {0, false};
    // The floppy copy tool counts the bytes of the last sector, 0 included;
    // an object file's 0 means that its last sector is full.
    if (floppy || frames != 0) return {whole - sector_size + frames, false};
    return {whole, false};
}

int y8fs_read_content(const y8fs_volume* volume, const mhead& record, std::uint64_t offset,
                      std::span<std::uint8_t> bytes, y8fs_read_failure failure) {
    using namespace y8fs;
    const std::uint64_t run = std::uint64_t{get(record, rec::sectors)} * sector_size;
    if (offset > run || bytes.size() > run - offset) {
        y8fs_report(y8fs_error_text(y8fs_error::content_beyond_run), offset, bytes.size(), run);
        errno = EINVAL;
        return -1;
    }
    const std::int64_t got = y8fs_medium_read(volume->medium,
                                              std::uint64_t{get(record, rec::start)} * sector_size + offset, bytes);
    if (got == static_cast<std::int64_t>(bytes.size())) return 0;
    if (got >= 0) errno = EIO;
    if (failure == y8fs_read_failure::reported) y8fs_report_errno("y8fs_blk");
    return -1;
}
