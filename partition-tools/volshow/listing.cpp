#include "listing.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "volume_json.h"

namespace {

using y8tools::add_json_field;
using y8tools::add_json_text;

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

// The listing is built here and written in large blocks: a table of a
// million entries makes tens of megabytes of text, and a call per line
// would cost more than reading the table.
struct Text {
    static constexpr std::size_t block = std::size_t{1} << 20;
    std::FILE* out;
    std::string bytes;
    std::size_t used = 0;
    int write_error = 0;  // the errno value of the first failed write

    // Room for `size` more bytes at the end of what is built.
    char* room(std::size_t size) {
        if (bytes.size() < used + size) bytes.resize(std::max(used + size, 2 * bytes.size()));
        return bytes.data() + used;
    }
    void add(std::string_view part) { used = static_cast<std::size_t>(put(room(part.size()), part) - bytes.data()); }
    void add(std::uint64_t number) { used = static_cast<std::size_t>(put(room(20), number) - bytes.data()); }

    // The pieces of a line, written at `at`; each gives the end of what it wrote.
    static char* put(char* at, std::string_view part) {
        std::memcpy(at, part.data(), part.size());
        return at + part.size();
    }
    static char* put(char* at, std::uint64_t number) { return std::to_chars(at, at + 20, number).ptr; }
    // Hands what is built to `out` once a block is full (or at the end).
    void flush(bool at_end) {
        if (used != 0 && (at_end || used >= block)) {
            if (std::fwrite(bytes.data(), 1, used, out) != used && write_error == 0) write_error = errno;
            used = 0;
        }
        if (at_end && std::fflush(out) != 0 && write_error == 0) write_error = errno;
    }
};

// Appends what printf would make of `pattern` and `args`: for the summary
// and the movies' lines, which are few beside the plain entries.
template <typename... Args>
void add_formatted(Text& text, const char* pattern, Args... args) {
    char line[512];
    const int n = std::snprintf(line, sizeof line, pattern, args...);
    if (n <= 0) return;
    const auto length = static_cast<std::size_t>(n);
    if (length < sizeof line) {
        text.add(std::string_view(line, length));
        return;
    }
    std::string longer(length, '\0');  // a long path in the first line
    std::snprintf(longer.data(), length + 1, pattern, args...);
    text.add(longer);
}

// Stored bytes as the listing shows them: as they are, or escaped for a terminal.
std::string_view shown(std::string_view stored, bool escape, std::string& escaped) {
    if (!escape) return stored;
    escaped = y8fs_escaped(stored);
    return escaped;
}

// An entry's number as its decimal digits, counted up one at a time: a
// carry now and then costs less than a conversion for every line.
struct entry_number {
    static constexpr std::size_t width = 20;
    unsigned long n = 1;
    // The digits end at `width`; the bytes after them let a line take the
    // number in one copy of a fixed size.
    std::array<char, 2 * width> digits{'0', '0', '0', '0', '0', '0', '0', '0', '0', '0',
                                       '0', '0', '0', '0', '0', '0', '0', '0', '0', '1'};
    std::size_t first = width - 1;  // where the digits begin

    // Writes the number at `at` (room for `width` bytes); the end of it.
    char* put(char* at) const {
        std::memcpy(at, digits.data() + first, width);
        return at + (width - first);
    }
    void next() {
        ++n;
        std::size_t at = width;
        while (at > 0 && digits[at - 1] == '9') digits[--at] = '0';
        if (at == 0) return;  // no number has more digits
        ++digits[at - 1];
        first = std::min(first, at - 1);
    }
};

void add_entry(Text& text, const entry_number& number, std::span<const std::uint8_t, y8fs::mhead_size> entry,
               bool escape) {
    const unsigned long n = number.n;
    using namespace y8fs;
    // A plain entry's line: at most 1 + 20 + 2 + 64 + 8 + 4 + 3 + 10 + 10
    // bytes, or four bytes for each of the name's and the type's escaped.
    constexpr std::size_t longest_line = 128 + 3 * (rec::name_size + rec::type_size);
    if (is_deleted(entry)) {
        char* at = Text::put(Text::put(text.room(longest_line), "#"), n);
        text.used = static_cast<std::size_t>(Text::put(at, ": ***DELETED***\n") - text.bytes.data());
        return;
    }
    // A name that fills its field without a terminator is shown as its 64
    // bytes; the type is shown up to its first zero, as "%.4s" would.
    const char* name = reinterpret_cast<const char*>(entry.data() + rec::name_offset);
    const std::size_t name_len = stored_name(entry).size();
    const char* type = reinterpret_cast<const char*>(entry.data() + rec::type_offset);
    const std::uint32_t sectors = get(entry, rec::sectors);

    if (!is_movie(entry)) {
        std::size_t type_len = 0;
        while (type_len < rec::type_size && type[type_len] != 0) ++type_len;
        if (!escape) {
            // Name and type copied whole, in fixed sizes that need no call,
            // and the line goes on after the bytes shown.
            char* at = number.put(Text::put(text.room(longest_line), "#"));
            at = Text::put(at, ": ");
            std::memcpy(at, name, rec::name_size);
            at = Text::put(at + name_len, ". Type <");
            std::memcpy(at, type, rec::type_size);
            at = Text::put(Text::put(Text::put(at + type_len, ">. "), sectors), " sectors.\n");
            text.used = static_cast<std::size_t>(at - text.bytes.data());
            return;
        }
        std::string escaped_name, escaped_type;
        char* at = Text::put(Text::put(text.room(longest_line), "#"), n);
        at = Text::put(Text::put(at, ": "), shown(std::string_view(name, name_len), escape, escaped_name));
        at = Text::put(Text::put(at, ". Type <"), shown(std::string_view(type, type_len), escape, escaped_type));
        at = Text::put(Text::put(Text::put(at, ">. "), sectors), " sectors.\n");
        text.used = static_cast<std::size_t>(at - text.bytes.data());
        return;
    }
    std::string escaped_name;
    const std::string_view movie_name = shown(std::string_view(name, name_len), escape, escaped_name);
    add_formatted(text, "#%lu: %.*s. %" PRIu32 " frames. %" PRIu32 " sectors, starting at %" PRIu32 ". Created %s.\n",
                  n, static_cast<int>(movie_name.size()), movie_name.data(), get(entry, rec::frames), sectors,
                  get(entry, rec::start), created_text(get(entry, rec::created)).c_str());
    add_formatted(text, "  %u fps, img %uX%u\n", unsigned{get(entry, rec::fps)}, unsigned{get(entry, rec::width)},
                  unsigned{get(entry, rec::height)});
    const std::uint8_t audio = get(entry, rec::audio_flags);
    add_formatted(text, "  Audio: %u samples/s, %u bytes/f, %s, %d bits\n", unsigned{get(entry, rec::audio_rate)},
                  unsigned{get(entry, rec::audio_bytes)}, (audio & audio_stereo) ? "Stereo" : "Mono",
                  (audio & audio_16bit) ? 16 : 8);
}

// The type's bytes up to its first zero, at most four, as "%.4s" shows them.
std::string_view stored_type(const mhead& entry) {
    using namespace y8fs;
    const char* type = reinterpret_cast<const char*>(entry.data() + rec::type_offset);
    std::size_t length = 0;
    while (length < rec::type_size && type[length] != 0) ++length;
    return {type, length};
}

// One slot as a JSON object on a line of its own: every slot in use, the
// deleted ones too (their run is what a store may reuse). `json` is the
// caller's, kept from one entry to the next for its room.
void add_json_entry(Text& text, std::string& json, std::uint32_t slot, const mhead& entry, bool floppy) {
    using namespace y8fs;
    const std::int32_t created = get(entry, rec::created);
    json = "{\"slot\":";
    y8_json_number(json, slot);
    add_json_field(json, "number", std::uint64_t{slot} + 1);
    json += is_deleted(entry) ? ",\"deleted\":true," : ",\"deleted\":false,";
    add_json_text(json, "name", stored_name(entry));
    json += ',';
    add_json_text(json, "type", stored_type(entry));
    add_json_field(json, "start", get(entry, rec::start));
    add_json_field(json, "sectors", get(entry, rec::sectors));
    add_json_field(json, "length", y8fs_content_length(entry, floppy).bytes);
    add_json_field(json, "flags", get(entry, rec::flags));
    json += ",\"created\":";
    y8_json_signed(json, created);
    json += ",\"created_utc\":";
    y8_json_utc_time(json, created);
    if (is_movie(entry)) {
        const std::uint8_t audio = get(entry, rec::audio_flags);
        json += ",\"movie\":{\"frames\":";
        y8_json_number(json, get(entry, rec::frames));
        add_json_field(json, "fps", get(entry, rec::fps));
        add_json_field(json, "width", get(entry, rec::width));
        add_json_field(json, "height", get(entry, rec::height));
        add_json_field(json, "audio_rate", get(entry, rec::audio_rate));
        add_json_field(json, "audio_bytes", get(entry, rec::audio_bytes));
        json += (audio & audio_stereo) ? ",\"stereo\":true" : ",\"stereo\":false";
        add_json_field(json, "audio_bits", (audio & audio_16bit) ? 16 : 8);
        json += '}';
    } else {
        add_json_field(json, "frames", get(entry, rec::frames));
    }
    json += '}';
    text.add(json);
}

// Slot pieces read before they are listed: 8192 slots, a piece of y8fs_read_piece.
constexpr std::size_t slot_pieces_listed = 8192 / y8fs_slots_piece;

// The table's check, made beside the listing on a thread of its own (the
// pass over the table in parts): the same problems as the check of each
// piece as it is listed.
struct side_check {
    const y8fs_volume* volume = nullptr;
    const char* path = nullptr;
    std::vector<y8fs_problem> problems;
    int result = -1;
};

void* run_side_check(void* argument) {
    auto& check = *static_cast<side_check*>(argument);
    // A read that fails is the listing's to report: it reads the same sectors.
    (void)y8fs_keep_messages(true);
    y8fs_table_pass pass;
    pass.problems = &check.problems;
    check.result = y8fs_pass_table(*check.volume, check.path, pass);
    (void)y8fs_take_messages();
    return nullptr;
}

// The check of the table on the caller's thread, after a listing whose
// side check failed where the listing's own reads did not. 0, or -1 after
// the message of a table sector that cannot be read.
int check_in_line(const char* path, const y8fs_volume& volume, std::vector<y8fs_problem>& problems) {
    y8fs_table_pass pass;
    pass.problems = &problems;
    pass.threads = 1;
    return y8fs_pass_table(volume, path, pass);
}

}  // namespace

int print_listing(std::FILE* out, listing_form form, bool escape, const char* path, y8fs_kind kind,
                  const y8fs_volume& volume, std::vector<y8fs_problem>& problems) {
    using namespace y8fs;
    const y8fs_counters& counters = y8fs_volume_counters(volume);
    const bool floppy = y8fs_is_floppy(volume);
    const std::uint32_t max_objects = get(counters, counter::MaxObjects);
    const std::uint32_t cur_objects = get(counters, counter::CurObjects);
    const std::uint32_t max_sectors = get(counters, counter::MaxSectors);
    const std::uint32_t first_avail = get(counters, counter::FirstAvail);
    const std::int64_t size = y8fs_volume_sectors(volume);
    const std::uint64_t medium_sectors = size < 0 ? y8fs_size_unknown : static_cast<std::uint64_t>(size);

    y8fs_piece piece;
    // A table that would end beyond the medium fails to read on the way:
    // that is found before a line is printed, as when it is read whole.
    const std::uint64_t records_end = table_end(get(counters, counter::FirstDataSector), cur_objects);
    if (cur_objects != 0 && medium_sectors != y8fs_size_unknown && records_end > medium_sectors) {
        for (std::uint32_t first = 0; first < cur_objects; first += static_cast<std::uint32_t>(piece.records.size())) {
            if (y8fs_read_piece(volume, path, first, piece) != 0) return -1;
        }
    }

    Text text{out, std::string(Text::block + 4096, '\0')};
    const bool json = form == listing_form::json;
    std::string entry_json;
    if (json) {
        std::string head = "{";
        y8tools::add_json_volume(head, path, kind, volume);
        head += ",\n\"slots\":[";
        text.add(head);
    } else {
        add_formatted(text, "%s <%s>\n", kind == y8fs_kind::image ? "Image" : "Partition", path);
        add_formatted(text, "Max. objects: %" PRIu32 ". Currently used: %" PRIu32 " (%.1f%%)\n", max_objects,
                      cur_objects, percent(cur_objects, max_objects));
        add_formatted(text, "Max. sectors: %" PRIu32 ". Currently used: %" PRIu32 " (%.1f%%)\n", max_sectors,
                      first_avail, percent(first_avail, max_sectors));
    }
    side_check check;
    check.volume = &volume;
    check.path = path;
    pthread_t checking{};
    const bool beside = ::pthread_create(&checking, nullptr, run_side_check, &check) == 0;
    entry_number number;
    y8fs_free_space free;  // what one new object finds, shown after the entries
    int listed = 0;
    // The records are listed where they lie in the sectors read, a group
    // of slot pieces at a time: as many slots as a piece of the table
    // read whole, so that a sector that cannot be read stops the listing
    // after the same entries.
    std::array<y8fs_slots, slot_pieces_listed> group;
    for (std::uint64_t first = 0; first < cur_objects && listed == 0;) {
        std::size_t read = 0;
        for (; read < group.size() && first < cur_objects; ++read) {
            if (y8fs_read_slots(volume, path, static_cast<std::uint32_t>(first), group[read]) != 0) {
                listed = -1;
                break;
            }
            first += group[read].count;
        }
        if (listed != 0) break;
        for (std::size_t k = 0; k < read; ++k) {
            const y8fs_records records = group[k].records();
            y8fs_add_free_runs(free, records, y8fs_is_floppy(volume));
            for (std::size_t i = 0; i < records.size(); ++i) {
                if (json) {
                    text.add(number.n == 1 ? "\n" : ",\n");
                    mhead entry;
                    std::copy_n(records[i].begin(), entry.size(), entry.begin());
                    add_json_entry(text, entry_json, static_cast<std::uint32_t>(number.n - 1), entry, floppy);
                } else {
                    add_entry(text, number, records[i], escape);
                }
                number.next();
                text.flush(false);
            }
        }
        if (text.write_error != 0) break;  // nothing more can be shown
    }
    if (beside) (void)::pthread_join(checking, nullptr);
    if (listed != 0) return listed;
    if (json) {
        text.add("\n]}\n");
    } else {
        // Where the free sectors lie in several runs, what one new object
        // can take is less than they are together (on a sound volume: a
        // damaged one's runs tell nothing of what fits).
        y8fs_end_free_runs(free, y8fs_volume_counters(volume));
        if (beside && check.result == 0 && check.problems.empty() && free.largest < free.total) {
            add_formatted(text, "Free sectors: %" PRIu64 ", the largest run %" PRIu64 "\n", free.total, free.largest);
        }
    }
    text.flush(true);
    if (text.write_error != 0) {
        errno = text.write_error;
        return -2;
    }
    if (check.result == 0) {
        problems.insert(problems.end(), check.problems.begin(), check.problems.end());
        return 0;
    }
    return check_in_line(path, volume, problems);
}
