// How long an object's content is: the entry records it by the rule of the
// program that made the entry.
#include "y8fs.h"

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
