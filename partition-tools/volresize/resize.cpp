#include "resize.h"

#include <getopt.h>

#include <cinttypes>
#include <cstdio>

#include "y8_size.h"
#include "y8fs.h"

namespace volresize_tool {

namespace {

enum : int { max_option = 256, size_option };

constexpr option long_options[] = {
    {"max", no_argument, nullptr, max_option},
    {"size", required_argument, nullptr, size_option},
    {"quiet", no_argument, nullptr, 'q'},
    {nullptr, 0, nullptr, 0},
};

void usage() { std::fprintf(stderr, "%s\n", usage_text); }

}  // namespace

bool parse_command_line(int argc, char** argv, Request& request) {
    request.self = argv[0];
    // Taken out before the rest is read: anywhere on the line.
    if (!y8tools::take_window_options(argc, argv, request.self, request.volume.window)) return false;
    for (int option; (option = ::getopt_long(argc, argv, "p:i:q", long_options, nullptr)) != -1;) {
        if (y8tools::take_volume_option(option, optarg, request.volume)) continue;
        switch (option) {
            case max_option:
                request.to_max = true;
                break;
            case size_option: {
                const std::optional<std::uint64_t> bytes = y8tools::read_size(optarg);
                if (!bytes) {
                    std::fprintf(stderr, "%s: <%s> is not a size (bytes, or a number and K, M or G)\n",
                                 request.self, optarg);
                    return false;
                }
                if (*bytes % y8fs::sector_size != 0) {
                    std::fprintf(stderr, "%s: <%s> is no whole number of 512-byte sectors\n", request.self, optarg);
                    return false;
                }
                request.bytes = *bytes;
                request.sized = true;
                break;
            }
            case 'q':
                request.quiet = true;
                break;
            default:
                usage();
                return false;
        }
    }
    if (request.volume.both) {
        y8tools::report_both(request.self);
        usage();
        return false;
    }
    if (request.volume.path == nullptr || optind != argc || request.to_max == request.sized) {
        usage();
        return false;
    }
    return y8tools::resolve_window(request.self, request.volume);
}

int resize(const Request& request) {
    const char* self = request.self;
    const char* path = request.volume.path;
    y8fs_writable opened = y8fs_open_for_writing(
        path, y8tools::open_options(request.volume, 0, y8fs_table_read::whole, y8fs_trust::checked),
        y8fs_write_rule::sound);
    if (opened.refused == y8fs_refusal::floppy) {
        std::fprintf(stderr, "%s: <%s> is a floppy volume: its size is that of its disk\n", self, path);
        return 1;
    }
    y8tools::report_refusal(self, request.volume, opened);
    if (opened.refused != y8fs_refusal::none) return 1;
    y8fs_volume* volume = opened.volume.get();
    const std::uint32_t old = y8fs::get(y8fs_volume_counters(*volume), y8fs::counter::MaxSectors);
    std::uint64_t sectors = request.bytes / y8fs::sector_size;
    if (request.to_max) {
        const std::int64_t medium = y8fs_volume_sectors(*volume);
        sectors = medium < 0 ? 0 : static_cast<std::uint64_t>(medium);
        if (sectors > 0xFFFFFFFFu) sectors = 0xFFFFFFFFu;  // the most a volume counts
    }
    if (y8fs_resize(volume, sectors) != 0) {
        std::fprintf(stderr, "%s: <%s> keeps its %" PRIu32 " sectors\n", self, path, old);
        return 1;
    }
    if (!request.quiet) std::printf("MaxSectors: %" PRIu32 " -> %" PRIu64 "\n", old, sectors);
    return 0;
}

}  // namespace volresize_tool
