#include "prep.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "confirm.h"
#include "options.h"
#include "y8fs.h"

namespace volprep {

namespace {

void usage() { std::fprintf(stderr, "%s\n", usage_text); }

// A decimal number read the way sscanf's "%d" reads one: leading blanks and a
// sign are taken, whatever follows the digits is ignored; nothing when no
// digit starts the text. Values beyond the range of int are held at its ends.
std::optional<int> read_number(const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text) return std::nullopt;
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

template <typename... Args>
std::string format(const char* pattern, Args... args) {
    std::string text(static_cast<std::size_t>(std::snprintf(nullptr, 0, pattern, args...)), '\0');
    std::snprintf(text.data(), text.size() + 1, pattern, args...);
    return text;
}

}  // namespace

bool parse_command_line(int argc, char** argv, Request& request) {
    request.self = argv[0];
    // Taken out before the rest is read: anywhere on the line.
    if (!y8tools::take_window_options(argc, argv, request.self, request.medium.window)) return false;
    // Confirmed on the command line: for scripts, which have no one to answer.
    request.yes = y8tools::take_yes_arguments(argc, argv);
    request.quiet = y8tools::take_flag_argument(argc, argv, {"-q", "--quiet"});
    int rest = 0;
    if (!y8tools::take_positional_volume(argc, argv, 3, request.medium, rest) || argc < rest + 1) {
        if (request.medium.both) y8tools::report_both(request.self);
        usage();
        return false;
    }
    char** numbers = argv + rest;  // <max-objects> [<16-sects> <32-sects>]
    const int count = argc - rest;
    const std::optional<int> max_objects = read_number(numbers[0]);
    if (!max_objects) {
        std::fprintf(stderr, "Maxob <%s> ???\n", numbers[0]);
        usage();
        return false;
    }
    if (count > 1) {
        const std::optional<int> size16 = read_number(numbers[1]);
        const std::optional<int> size32 = count > 2 ? read_number(numbers[2]) : std::nullopt;
        if (!size16 || !size32) {
            usage();
            return false;
        }
        // The superblock holds one byte for each: the user is shown what is written.
        request.sys16 = static_cast<unsigned char>(*size16);
        request.sys32 = static_cast<unsigned char>(*size32);
    }
    if (*max_objects < 1) {
        std::fprintf(stderr, "%s: <max-objects> must be at least 1 (%d)\n", request.self, *max_objects);
        return false;
    }
    request.max_objects = *max_objects;
    return y8tools::resolve_window(request.self, request.medium);
}

int prep(const Request& request) {
    const char* partition = request.medium.path;
    const char* medium = y8tools::medium_word(request.medium.kind);
    const std::string question = format(
        "\n\n\n%s\nAbout to initialize %s *%s* for %d max objects. Sect16=%d. Sect32=%d\n"
        "Remember that the %s must be blanked before running this program.\n"
        "Please type \"yes\" to confirm:",
        request.self, medium, partition, request.max_objects, request.sys16, request.sys32, medium);
    if (y8tools::confirm_unless(request.yes, question, false) != y8tools::Answer::yes) return 0;

    if (y8fs_init_volume(partition,
                         y8tools::open_options(request.medium, 0, y8fs_table_read::none, y8fs_trust::trusted),
                         static_cast<std::uint32_t>(request.max_objects), request.sys16, request.sys32) != 0) {
        std::printf("Error!!\n");
        std::fflush(stdout);
        y8tools::hint_image_option(request.self, request.medium);
        return 1;
    }
    if (!request.quiet) std::printf("Done.\n");
    return 0;
}

}  // namespace volprep
