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

enum Option : int { size = 256, slots, sys16, sys32, type, manifest, objects, free_room, force, floppy, boot };

constexpr option long_options[] = {
    {"output", required_argument, nullptr, 'o'},  {"quiet", no_argument, nullptr, 'q'},
    {"size", required_argument, nullptr, size},   {"slots", required_argument, nullptr, slots},
    {"sys16", required_argument, nullptr, sys16}, {"sys32", required_argument, nullptr, sys32},
    {"type", required_argument, nullptr, type},   {"manifest", required_argument, nullptr, manifest},
    {"objects", no_argument, nullptr, objects},   {"free", required_argument, nullptr, free_room},
    {"force", no_argument, nullptr, force},       {"floppy", no_argument, nullptr, floppy},
    {"boot", required_argument, nullptr, boot},   {nullptr, 0, nullptr, 0}};

// What the options given tell beyond the request.
struct Given {
    bool type = false;            // --type
    bool partition_only = false;  // an option that a floppy has no use for
};

// The value of --size or --free in bytes, or of --slots. False after a message.
bool take_number(int option, const char* self, Request& request) {
    const std::optional<std::uint64_t> n = y8tools::read_size(optarg);
    if (option == slots) {
        if (!n || *n < 1 || *n > 0xFFFFFFFCu || std::strpbrk(optarg, "KMGkmg") != nullptr) {
            std::fprintf(stderr, "%s: <%s> is not a number of slots (1 to 4294967292)\n", self, optarg);
            return false;
        }
        request.slots = static_cast<std::uint32_t>(*n);
        return true;
    }
    if (!n) {
        std::fprintf(stderr, "%s: <%s> is not a size (bytes, or a number and K, M or G)\n", self, optarg);
        return false;
    }
    (option == size ? request.size : request.free) = *n;
    return true;
}

// One option of getopt_long's, and its argument in `optarg`, into the
// request. False after a message.
bool take_option(int option, const char* self, Request& request, Given& given) {
    switch (option) {
        case 'o':
            request.output = optarg;
            return true;
        case 'q':
            request.quiet = true;
            return true;
        case size:
        case free_room:
    case slots:
            given.partition_only = true;
            return take_number(option, self, request);
        case sys16:
            request.sys16 = optarg;
            given.partition_only = true;
            return true;
        case sys32:
            request.sys32 = optarg;
            given.partition_only = true;
            return true;
        case type:
            request.type = optarg;
            given.type = true;
            given.partition_only = true;
            return true;
        case manifest:
            request.manifest = optarg;
            return true;
        case objects:
            request.objects = true;
            given.partition_only = true;
            return true;
        case force:
            request.force = true;
            return true;
        case floppy:
            request.floppy = true;
            return true;
        case boot:
            request.boot = optarg;
            return true;
        default:
            usage();
            return false;
    }
}

// Whether the options given go together. False after a message.
bool options_fit(const char* self, const Request& request, const Given& given) {
    if (request.output.empty()) {
        usage();
        return false;
    }
    if (request.floppy && (request.boot.empty() || given.partition_only)) {
        std::fprintf(stderr,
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
    if (given.type && (request.type.empty() || request.type.size() > 4)) {
        std::fprintf(stderr, "%s: type <%s> is not 1 to 4 characters\n", self, request.type.c_str());
        return false;
    }
    return true;
}

// SOURCE_DATE_EPOCH, where set, as the time of every object. False after a message.
bool take_epoch(const char* self, Request& request) {
    const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
    if (epoch == nullptr || *epoch == '\0') return true;
    request.epoch = y8_creation_time(epoch);
    if (!request.epoch) {
        std::fprintf(stderr, "%s: SOURCE_DATE_EPOCH is not a time in seconds (%s)\n", self, epoch);
        return false;
    }
    return true;
}

}  // namespace

bool parse_command_line(int argc, char** argv, Request& request) {
    const char* self = argv[0];
    request.self = self;
    Given given;
    // Taken out before getopt reads the rest: anywhere on the line.
    if (!y8tools::take_window_options(argc, argv, self, request.window)) return false;
    if (y8tools::window_given(request.window)) given.partition_only = true;
    for (int option; (option = ::getopt_long(argc, argv, "o:q", long_options, nullptr)) != -1;) {
        if (!take_option(option, self, request, given)) return false;
    }
    for (int i = optind; i < argc; ++i) request.inputs.emplace_back(argv[i]);
    return options_fit(self, request, given) && take_epoch(self, request);
}

}  // namespace volbuild
