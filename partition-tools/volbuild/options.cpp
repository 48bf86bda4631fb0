#include "options.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "y8_size.h"
#include "y8_time.h"

namespace volbuild {

namespace {

void usage() { std::fprintf(stderr, "%s\n", usage_text); }


enum Option : int {
    size = 256,
    slots,
    sys16,
    sys32,
    type,
    manifest,
    objects,
    free_room,
    force,
    floppy,
    boot
};

constexpr option long_options[] = {
    {"output", required_argument, nullptr, 'o'},  {"quiet", no_argument, nullptr, 'q'},
    {"size", required_argument, nullptr, size},   {"slots", required_argument, nullptr, slots},
    {"sys16", required_argument, nullptr, sys16}, {"sys32", required_argument, nullptr, sys32},
    {"type", required_argument, nullptr, type},   {"manifest", required_argument, nullptr, manifest},
    {"objects", no_argument, nullptr, objects},   {"free", required_argument, nullptr, free_room},
    {"force", no_argument, nullptr, force},       {"floppy", no_argument, nullptr, floppy},
    {"boot", required_argument, nullptr, boot},   {nullptr, 0, nullptr, 0}};

}  // namespace

bool parse_command_line(int argc, char** argv, Request& request) {
    const char* self = argv[0];
    request.self = self;
    bool have_type = false;
    bool partition_only = false;  // an option that a floppy has no use for
    // Taken out before getopt reads the rest: anywhere on the line.
    if (!y8tools::take_window_options(argc, argv, self, request.window)) return false;
    if (y8tools::window_given(request.window)) partition_only = true;
    for (int option; (option = ::getopt_long(argc, argv, "o:q", long_options, nullptr)) != -1;) {
        switch (option) {
            case 'o':
                request.output = optarg;
                break;
            case 'q':
                request.quiet = true;
                break;
            case size:
            case free_room: {
                const std::optional<std::uint64_t> bytes = y8tools::read_size(optarg);
                if (!bytes) {
                    std::fprintf(stderr, "%s: <%s> is not a size (bytes, or a number and K, M or G)\n", self,
                                 optarg);
                    return false;
                }
                (option == size ? request.size : request.free) = *bytes;
                partition_only = true;
                break;
            }
            case slots: {
                const std::optional<std::uint64_t> n = y8tools::read_size(optarg);
                if (!n || *n < 1 || *n > 0xFFFFFFFCu || std::strpbrk(optarg, "KMGkmg") != nullptr) {
                    std::fprintf(stderr, "%s: <%s> is not a number of slots (1 to 4294967292)\n", self,
                                 optarg);
                    return false;
                }
                request.slots = static_cast<std::uint32_t>(*n);
                partition_only = true;
                break;
            }
            case sys16:
                request.sys16 = optarg;
                partition_only = true;
                break;
            case sys32:
                request.sys32 = optarg;
                partition_only = true;
                break;
            case type:
                request.type = optarg;
                have_type = true;
                partition_only = true;
                break;
            case manifest:
                request.manifest = optarg;
                break;
            case objects:
                request.objects = true;
                partition_only = true;
                break;
            case force:
                request.force = true;
                break;
            case floppy:
                request.floppy = true;
                break;
            case boot:
                request.boot = optarg;
                break;
            default:
                usage();
                return false;
        }
    }
    for (int i = optind; i < argc; ++i) request.inputs.emplace_back(argv[i]);
    if (request.output.empty()) {
        usage();
        return false;
    }
    if (request.floppy && (request.boot.empty() || partition_only)) {
        std::fprintf(
            stderr,
            "%s: --floppy needs --boot <dir> and takes no --size, --slots, --sys16, --sys32, --type, "
            "--objects, --free, --partition or --offset\n",
            self);
        usage();
        return false;
    }
    if (!request.floppy && !request.boot.empty()) {
        std::fprintf(stderr, "%s: --boot is for --floppy\n", self);
        usage();
        return false;
    }
    if (have_type && (request.type.empty() || request.type.size() > 4)) {
        std::fprintf(stderr, "%s: type <%s> is not 1 to 4 characters\n", self, request.type.c_str());
        return false;
    }
    const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
    if (epoch != nullptr && *epoch != '\0') {
        request.epoch = y8_creation_time(epoch);
        if (!request.epoch) {
            std::fprintf(stderr, "%s: SOURCE_DATE_EPOCH is not a time in seconds (%s)\n", self, epoch);
            return false;
        }
    }
    return true;
}

}  // namespace volbuild
