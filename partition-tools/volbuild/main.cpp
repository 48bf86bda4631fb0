// volbuild: builds a whole Y8_FS volume image from files in one pass,
// reproducibly and without root: a partition volume of any size, or a boot
// floppy as bootflop and flopput make it.
#include <getopt.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "plan.h"
#include "y8_time.h"
#include "y8_tool.h"

namespace {

constexpr const char* usage_text =
    "Usage: volbuild -o <image> [--size <bytes|K|M|G>] [--slots <n>] [--sys16 <file>] [--sys32 <file>]\n"
    "                [--type <TYPE>] [--manifest <file>] [--objects] [--free <size>] [--force] [-q]\n"
    "                [<file or directory>...]\n"
    "       volbuild --floppy --boot <dir> -o <image> [--manifest <file>] [--force] [-q]\n"
    "                [<file or directory>...]";

void usage() { std::fprintf(stderr, "%s\n", usage_text); }

// A size in bytes: digits, then K, M or G for KiB, MiB or GiB.
std::optional<std::uint64_t> read_size(const char* text) {
    std::uint64_t value = 0;
    const char* p = text;
    if (*p < '0' || *p > '9') return std::nullopt;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (value > (~std::uint64_t{0} - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    unsigned shift = 0;
    if (*p == 'K' || *p == 'k') shift = 10;
    if (*p == 'M' || *p == 'm') shift = 20;
    if (*p == 'G' || *p == 'g') shift = 30;
    if (shift != 0) ++p;
    if (*p != '\0' || value > (~std::uint64_t{0} >> shift)) return std::nullopt;
    return value << shift;
}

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

}  // namespace

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(
            argc, argv, "volbuild", usage_text,
            "Builds the Y8_FS volume image <image> from files: each regular file (a\n"
            "directory's, not below it) becomes an object named by its file name, in the\n"
            "byte order of the names, or as a manifest lists them. Without --size the image\n"
            "is as small as the table and the objects allow. With --floppy, a 1.44 MB boot\n"
            "floppy from BOOT.y8s, SYSTEM16.y8s and SYSTEM32.y8s in <dir>, the files stored\n"
            "as flopput stores them. Creation times come from SOURCE_DATE_EPOCH when it is\n"
            "set, so the same inputs give the same image.\n")) {
        return 0;
    }
    const char* self = argv[0];
    volbuild::Request request;
    request.self = self;
    bool have_type = false;
    bool partition_only = false;  // an option that a floppy has no use for
    static const option long_options[] = {
        {"output", required_argument, nullptr, 'o'},  {"quiet", no_argument, nullptr, 'q'},
        {"size", required_argument, nullptr, size},   {"slots", required_argument, nullptr, slots},
        {"sys16", required_argument, nullptr, sys16}, {"sys32", required_argument, nullptr, sys32},
        {"type", required_argument, nullptr, type},   {"manifest", required_argument, nullptr, manifest},
        {"objects", no_argument, nullptr, objects},   {"free", required_argument, nullptr, free_room},
        {"force", no_argument, nullptr, force},       {"floppy", no_argument, nullptr, floppy},
        {"boot", required_argument, nullptr, boot},   {nullptr, 0, nullptr, 0}};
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
                const std::optional<std::uint64_t> bytes = read_size(optarg);
                if (!bytes) {
                    std::fprintf(stderr, "%s: <%s> is not a size (bytes, or a number and K, M or G)\n", self,
                                 optarg);
                    return 1;
                }
                (option == size ? request.size : request.free) = *bytes;
                partition_only = true;
                break;
            }
        case slots: {
                const std::optional<std::uint64_t> n = read_size(optarg);
                if (!n || *n < 1 || *n > 0xFFFFFFFCu || std::strpbrk(optarg, "KMGkmg") != nullptr) {
                    std::fprintf(stderr, "%s: <%s> is not a number of slots (1 to 4294967292)\n", self,
                                 optarg);
                    return 1;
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
                return 1;
        }
    }
    for (int i = optind; i < argc; ++i) request.inputs.emplace_back(argv[i]);
    if (request.output.empty()) {
        usage();
        return 1;
    }
    if (request.floppy && (request.boot.empty() || partition_only)) {
        std::fprintf(
            stderr,
            "%s: --floppy needs --boot <dir> and takes no --size, --slots, --sys16, --sys32, --type, "
            "--objects or --free\n",
            self);
        usage();
        return 1;
    }
    if (!request.floppy && !request.boot.empty()) {
        std::fprintf(stderr, "%s: --boot is for --floppy\n", self);
        usage();
        return 1;
    }
    if (have_type && (request.type.empty() || request.type.size() > 4)) {
        std::fprintf(stderr, "%s: type <%s> is not 1 to 4 characters\n", self, request.type.c_str());
        return 1;
    }
    const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
    if (epoch != nullptr && *epoch != '\0') {
        request.epoch = y8_creation_time(epoch);
        if (!request.epoch) {
            std::fprintf(stderr, "%s: SOURCE_DATE_EPOCH is not a time in seconds (%s)\n", self, epoch);
            return 1;
        }
    }

    volbuild::Plan plan;
    if (!volbuild::make_plan(request, plan)) {
        std::fprintf(stderr, "%s: nothing written\n", self);
        return 1;
    }
    if (!volbuild::write_image(request, plan)) return 1;
    if (!request.quiet) {
        std::printf("%s: %zu objects in %" PRIu32 " slots, %" PRIu32 " of %" PRIu32 " sectors in use\n",
                    request.output.c_str(), plan.objects.size(), plan.max_objects, plan.first_avail,
                    plan.max_sectors);
    }
    return 0;
}
