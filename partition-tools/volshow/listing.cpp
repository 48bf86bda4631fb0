#include "listing.h"

#include <cinttypes>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Share of `part` in `whole`, in percent; 0 for an empty whole.
double percent(std::uint32_t part, std::uint32_t whole) {
    if (whole == 0) return 0.0;
    return static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

// The creation time as ctime shows it, without its line end.
std::string created_text(std::int32_t created) {
    const std::time_t t = created;
    const char* text = std::ctime(&t);
    if (text == nullptr) return "?";
    std::string s(text);
    if (!s.empty()) s.pop_back();
    return s;
}

void print_entry(std::FILE* out, unsigned long n, const mhead& entry) {
    using namespace y8fs;
    if (get(entry, rec::flags) & flag_deleted) {
        std::fprintf(out, "#%lu: ***DELETED***\n", n);
        return;
    }
    // A name that fills its field without a terminator is shown as its 64 bytes.
    const char* name = reinterpret_cast<const char*>(entry.data() + rec::name_offset);
    const int name_len = static_cast<int>(strnlen(name, rec::name_size));
    const char* type = reinterpret_cast<const char*>(entry.data() + rec::type_offset);
    const std::uint32_t sectors = get(entry, rec::sectors);

    if (std::memcmp(type, movie_type.data(), rec::type_size) != 0) {
        std::fprintf(out, "#%lu: %.*s. Type <%.4s>. %" PRIu32 " sectors.\n", n, name_len, name, type,
                     sectors);
        return;
    }
    std::fprintf(out, "#%lu: %.*s. %" PRIu32 " frames. %" PRIu32 " sectors, starting at %" PRIu32
                      ". Created %s.\n",
                 n, name_len, name, get(entry, rec::frames), sectors, get(entry, rec::start),
                 created_text(get(entry, rec::created)).c_str());
    std::fprintf(out, "  %u fps, img %uX%u\n", unsigned{get(entry, rec::fps)},
                 unsigned{get(entry, rec::width)}, unsigned{get(entry, rec::height)});
    const std::uint8_t audio = get(entry, rec::audio_flags);
    std::fprintf(out, "  Audio: %u samples/s, %u bytes/f, %s, %d bits\n",
                 unsigned{get(entry, rec::audio_rate)}, unsigned{get(entry, rec::audio_bytes)},
                 (audio & audio_stereo) ? "Stereo" : "Mono", (audio & audio_16bit) ? 16 : 8);
}

}  // namespace

void print_listing(std::FILE* out, const char* path, y8fs_kind kind, const y8fs_volume& volume) {
    using namespace y8fs;
    const std::uint32_t max_objects = get(volume.counters, counter::MaxObjects);
    const std::uint32_t cur_objects = get(volume.counters, counter::CurObjects);
    const std::uint32_t max_sectors = get(volume.counters, counter::MaxSectors);
    const std::uint32_t first_avail = get(volume.counters, counter::FirstAvail);

    std::fprintf(out, "%s <%s>\n", kind == y8fs_kind::image ? "Image" : "Partition", path);
    std::fprintf(out, "Max. objects: %" PRIu32 ". Currently used: %" PRIu32 " (%.1f%%)\n", max_objects,
                 cur_objects, percent(cur_objects, max_objects));
    std::fprintf(out, "Max. sectors: %" PRIu32 ". Currently used: %" PRIu32 " (%.1f%%)\n", max_sectors,
                 first_avail, percent(first_avail, max_sectors));
    unsigned long n = 1;
    for (const mhead& entry : y8fs_table(volume)) print_entry(out, n++, entry);
}
