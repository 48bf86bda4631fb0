#include "resize.h"

#include <getopt.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "y8_size.h"
#include "y8fs.h"

namespace volresize_tool {

namespace {

enum : int { max_option = 256, size_option, min_option, slots_option };

constexpr option long_options[] = {
    {"max", no_argument, nullptr, max_option},
    {"min", no_argument, nullptr, min_option},
    {"slots", required_argument, nullptr, slots_option},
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
            case min_option:
                request.to_min = true;
                break;
            case slots_option: {
                char* end = nullptr;
                errno = 0;
                const unsigned long long n = std::strtoull(optarg, &end, 10);
                if (optarg[0] < '0' || optarg[0] > '9' || *end != '\0' || errno != 0 || n == 0 || n > 0xFFFFFFFFull) {
                    std::fprintf(stderr, "%s: <%s> is not a number of slots (1 to 4294967295)\n", request.self, optarg);
                    return false;
                }
                request.slots = static_cast<std::uint32_t>(n);
                request.slotted = true;
                break;
            }
            case size_option: {
                const std::optional<std::uint64_t> bytes = y8tools::read_size(optarg);
                if (!bytes) {
                    std::fprintf(stderr, "%s: <%s> is not a size (bytes, or a number and K, M or G)\n", request.self,
                                 optarg);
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
    const int forms = (request.to_max ? 1 : 0) + (request.sized ? 1 : 0) + (request.to_min ? 1 : 0) +
                      (request.slotted ? 1 : 0);
    return y8tools::end_volume_options(request.self, request.volume, optind == argc && forms == 1, usage_text);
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
    if (request.slotted) {
        const y8fs_counters before = y8fs_volume_counters(*volume);
        const std::uint32_t had = y8fs::get(before, y8fs::counter::MaxObjects);
        if (y8fs_set_slots(volume, request.slots) != 0) {
            const std::uint32_t now = y8fs::get(y8fs_volume_counters(*volume), y8fs::counter::MaxObjects);
            if (y8fs_volume_counters(*volume) == before) {
                std::fprintf(stderr, "%s: <%s> keeps its %" PRIu32 " slots\n", self, path, had);
            } else {
                // Cut short while the runs moved: each still has its entry.
                std::fprintf(stderr,
                             "%s: <%s> stopped with %" PRIu32
                             " slots while its objects moved; each object keeps an "
                             "entry: run \"%s --repair\", then volcompact\n",
                             self, path, now, y8tools::volcheck_command(request.volume).c_str());
            }
            return 1;
        }
        if (!request.quiet) std::printf("MaxObjects: %" PRIu32 " -> %" PRIu32 "\n", had, request.slots);
        return 0;
    }
    const std::uint32_t old = y8fs::get(y8fs_volume_counters(*volume), y8fs::counter::MaxSectors);
    std::uint64_t sectors = request.bytes / y8fs::sector_size;
    if (request.to_max) {
        const std::int64_t medium = y8fs_volume_sectors(*volume);
        sectors = medium < 0 ? 0 : static_cast<std::uint64_t>(medium);
        if (sectors > 0xFFFFFFFFu) sectors = 0xFFFFFFFFu;  // the most a volume counts
    }
    if (request.to_min) sectors = y8fs_least_sectors(*volume);
    if (y8fs_resize(volume, sectors) != 0) {
        std::fprintf(stderr, "%s: <%s> keeps its %" PRIu32 " sectors\n", self, path, old);
        return 1;
    }
    if (!request.quiet) std::printf("MaxSectors: %" PRIu32 " -> %" PRIu64 "\n", old, sectors);
    // The image file follows the volume down; a device, or the partition
    // of a disk image, keeps its size.
    if (request.to_min && request.volume.kind == y8fs_kind::image) {
        const std::int64_t had = y8fs_volume_sectors(*volume);
        if (y8fs_cut_image(volume) != 0) {
            std::fprintf(stderr, "%s: <%s> keeps its length; the volume is %" PRIu64 " sectors\n", self, path, sectors);
            return 1;
        }
        const std::int64_t now = y8fs_volume_sectors(*volume);
        if (!request.quiet && had > 0 && now >= 0 && now < had) {
            std::printf("Image cut: %" PRId64 " -> %" PRId64 " sectors\n", had, now);
        }
    }
    return 0;
}

}  // namespace volresize_tool
