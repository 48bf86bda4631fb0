#include "store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>

#include "copy.h"
#include "options.h"
#include "unique_fd.h"
#include "y8fs.h"
#include "y8fs_layout.h"

namespace volstore {

namespace {

using namespace y8fs;

// Reads the object file's start from `in` and makes the entry it is stored
// as (live, under `request.name` when given, its run not chosen yet).
// Nothing after a message when the file or the new name will not do.
std::optional<mhead> entry_to_store(const Request& request, int in) {
    const char* self = request.self;
    // A new name replaces the header's, which then need not be one.
    y8fs_objfile_head head;
    switch (y8fs_read_objfile_head(in, head, request.name == nullptr)) {
        case y8fs_objfile_fault::none:
            break;
        case y8fs_objfile_fault::signature:
            std::fprintf(stderr, "%s: input file has wrong signature!\n", self);
            return std::nullopt;
        case y8fs_objfile_fault::version:
            std::fprintf(stderr, "%s: input file has wrong version! (%s)\n", self,
                         reinterpret_cast<const char*>(head.version.data()));
            return std::nullopt;
        case y8fs_objfile_fault::header:
            std::fprintf(stderr, "%s: could not read mhead structure!\n", self);
            return std::nullopt;
        case y8fs_objfile_fault::name:
            std::fprintf(stderr, "%s: input file has no valid name!\n", self);
            return std::nullopt;
    }
    if (request.name != nullptr && std::strlen(request.name) >= rec::name_size) {
        std::fprintf(stderr, "%s: proposed name <%s> is too long (max. %d chars)!\n", self, request.name,
                     static_cast<int>(rec::name_size));
        return std::nullopt;
    }
    // Stored live, whatever the file says.
    return y8fs_stored_record(head.header, request.name, 0);
}

}  // namespace

namespace {

void usage() { std::fprintf(stderr, "Usage: volstore -p <y8fs partition> -f <input-file> [-n <new name>\n"); }

}  // namespace

bool parse_command_line(int argc, char** argv, Request& request) {
    request.self = argv[0];
    for (int option; (option = ::getopt(argc, argv, "p:i:f:n:")) != -1;) {
        switch (option) {
            case 'p':
                y8tools::keep_volume(request.volume, optarg, y8fs_kind::device);
                break;
            case 'i':
                y8tools::keep_volume(request.volume, optarg, y8fs_kind::image);
                break;
            case 'f':
                y8tools::keep_option(request.input, optarg);
                break;
            case 'n':
                y8tools::keep_option(request.name, optarg);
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
    if (request.volume.path == nullptr || request.input == nullptr) {
        usage();
        return false;
    }
    return true;
}

int store(const Request& request) {
    const char* self = request.self;
    const char* partition = request.volume.path;
    y8fs_table_pass pass;  // the check before writing
    const y8fs_handle volume = y8tools::open_for_writing(self, request.volume, pass);
    if (volume == nullptr) return 1;
    const bool from_stdin = std::strcmp(request.input, "-") == 0;
    const unique_fd in(from_stdin ? STDIN_FILENO : ::open(request.input, O_RDONLY));
    if (in.fd < 0) {
        std::fprintf(stderr, "%s: could not open input file <%s> (%s)\n", self, request.input,
                     std::strerror(errno));
        return 1;
    }
    std::optional<mhead> stored = entry_to_store(request, in.fd);
    if (!stored) return 1;
    mhead& record = *stored;
    const char* name = reinterpret_cast<const char*>(record.data() + rec::name_offset);

    // The name check and the search for space: one pass over the table.
    const std::uint32_t sectors = get(record, rec::sectors);
    pass.name = name;
    pass.find_space = true;
    pass.sectors = sectors;
    if (y8fs_pass_table(*volume, partition, pass) != 0) return 1;
    if (pass.found >= 0) {
        std::fprintf(stderr, "%s: Movie <%s> already exists in %s\n", self, name, partition);
        return 1;
    }
    // An object larger than the whole data area is told apart from one that
    // merely finds no room now.
    if (const auto area = data_area_sectors(volume->counters); area && sectors > *area) {
        std::fprintf(stderr,
                     "%s: object too large for <%s>! (%" PRIu32 " sectors, the data area holds %" PRIu64 ")\n",
                     self, partition, sectors, *area);
        return 1;
    }
    std::uint32_t start = 0;
    const int slot = y8fs_findspace_after(volume.get(), partition, pass, &start);
    if (slot < 0) {
        std::fprintf(stderr, "%s: No space on <%s>!\n", self, partition);
        return 1;
    }
    std::fprintf(stderr, "Saving <%s> as <%s>.\n", request.input, name);

    // A file's shortfall is known before anything is written; a pipe's shows
    // only while copying, with the same message.
    if (const std::optional<std::uint32_t> missing = first_missing_sector(in.fd, sectors)) {
        std::fprintf(stderr, "%s: input file too short! (reading sector #%" PRIu32 ")\n", self, *missing);
        return 1;
    }
    const CopyResult copy = copy_data(in.fd, volume->fd, start, sectors);
    if (copy.outcome == CopyResult::Outcome::input_short) {
        std::fprintf(stderr, "%s: input file too short! (reading sector #%" PRIu32 ")\n", self, copy.sector);
        return 1;
    }
    if (copy.outcome == CopyResult::Outcome::write_failed) {
        std::fprintf(stderr, "%s: error writing to <%s>!\n", self, partition);
        return 1;
    }
    std::fprintf(stderr, "Updating mhead structure.\n");
    put(record, rec::start, start);
    if (y8fs_record_entry(volume.get(), record, slot) != 0) {
        std::fprintf(stderr, "Error updating mhead!\n");
        return 1;
    }
    std::fprintf(stderr, "Done!\n");
    return 0;
}

}  // namespace volstore
