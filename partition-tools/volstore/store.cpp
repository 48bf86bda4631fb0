#include "store.h"

#include <fcntl.h>
#include <getopt.h>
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

// Reports what is wrong with the object file's start, or with the new name
// for it; true when neither is.
bool head_fits(const Request& request, y8fs_objfile_fault fault, const y8fs_objfile_head& head) {
    const char* self = request.self;
    switch (fault) {
        case y8fs_objfile_fault::none:
            break;
        case y8fs_objfile_fault::signature:
            std::fprintf(stderr, "%s: input file has wrong signature!\n", self);
            return false;
        case y8fs_objfile_fault::version:
            std::fprintf(stderr, "%s: input file has wrong version! (%s)\n", self,
                         reinterpret_cast<const char*>(head.version.data()));
            return false;
        case y8fs_objfile_fault::header:
            std::fprintf(stderr, "%s: could not read mhead structure!\n", self);
            return false;
        case y8fs_objfile_fault::name:
            std::fprintf(stderr, "%s: input file has no valid name!\n", self);
            return false;
    }
    if (request.name != nullptr && std::strlen(request.name) >= rec::name_size) {
        std::fprintf(stderr, "%s: proposed name <%s> is too long (max. %d chars)!\n", self, request.name,
                     static_cast<int>(rec::name_size));
        return false;
    }
    return true;
}

}  // namespace

namespace {

void usage() { std::fprintf(stderr, "%s\n", usage_text); }

constexpr option long_options[] = {
    {"quiet", no_argument, nullptr, 'q'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

bool parse_command_line(int argc, char** argv, Request& request) {
    request.self = argv[0];
    // Taken out before the rest is read: anywhere on the line.
    if (!y8tools::take_window_options(argc, argv, request.self, request.volume.window)) return false;
    for (int option; (option = ::getopt_long(argc, argv, "p:i:f:n:q", long_options, nullptr)) != -1;) {
        if (y8tools::take_volume_option(option, optarg, request.volume)) continue;
        switch (option) {
            case 'f':
                y8tools::keep_option(request.input, optarg);
                break;
            case 'n':
                y8tools::keep_option(request.name, optarg);
                break;
            case 'q':
                request.quiet = true;
                break;
            default:
                usage();
                return false;
        }
    }
    return y8tools::end_volume_options(request.self, request.volume, request.input != nullptr, usage_text);
}

int store(const Request& request) {
    const char* self = request.self;
    const char* partition = request.volume.path;
    const bool from_stdin = std::strcmp(request.input, "-") == 0;
    // The check before writing, the name check and the search for space
    // are one pass over the table when the object's head can be read
    // first: from a regular file, whose reading nobody sees. Its faults
    // are still reported after the volume's, in the order below. Any
    // other input (a pipe, a terminal) is read only once the volume is
    // known fit for writing, and the name and the space take a pass of
    // their own.
    unique_fd in(from_stdin ? -1 : open_regular_file(request.input));
    y8fs_objfile_head head;
    std::optional<y8fs_objfile_fault> fault;  // the head's, once read
    // A new name replaces the header's, which then need not be one.
    if (in.fd >= 0) fault = y8fs_read_objfile_head(in.fd, head, request.name == nullptr);
    const bool name_fits = request.name == nullptr || std::strlen(request.name) < rec::name_size;
    // Stored live, whatever the file says; its name is the one looked for.
    mhead record{};
    const char* name = reinterpret_cast<const char*>(record.data() + rec::name_offset);
    y8fs_table_pass pass;
    if (fault == y8fs_objfile_fault::none && name_fits) {
        record = y8fs_stored_record(head.header, request.name, 0);
        pass.name = name;
        pass.find_space = true;
        pass.sectors = get(record, rec::sectors);
    }
    const bool searched = pass.find_space;

    const y8fs_handle volume = y8tools::open_for_writing(self, request.volume, pass);
    if (volume == nullptr) return 1;
    if (!fault) {
        in.fd = from_stdin ? STDIN_FILENO : ::open(request.input, O_RDONLY);
        if (in.fd < 0) {
            std::fprintf(stderr, "%s: could not open input file <%s> (%s)\n", self, request.input,
                         std::strerror(errno));
            return 1;
        }
        fault = y8fs_read_objfile_head(in.fd, head, request.name == nullptr);
    }
    if (!head_fits(request, *fault, head)) return 1;
    if (!searched) record = y8fs_stored_record(head.header, request.name, 0);
    const std::uint32_t sectors = get(record, rec::sectors);
    if (!searched) {
        pass = {};
        pass.name = name;
        pass.find_space = true;
        pass.sectors = sectors;
        if (y8fs_pass_table(*volume, partition, pass) != 0) return 1;
    }
    if (pass.found >= 0) {
        std::fprintf(stderr, "%s: Movie <%s> already exists in %s\n", self, name, partition);
        return 1;
    }
    // An object larger than the whole data area is told apart from one that
    // merely finds no room now.
    if (const auto area = data_area_sectors(y8fs_volume_counters(*volume)); area && sectors > *area) {
        std::fprintf(stderr, "%s: object too large for <%s>! (%" PRIu32 " sectors, the data area holds %" PRIu64 ")\n",
                     self, partition, sectors, *area);
        return 1;
    }
    std::uint32_t start = 0;
    const int slot = y8fs_findspace_after(volume.get(), partition, pass, &start);
    if (slot < 0) {
        std::fprintf(stderr, "%s: No space on <%s>!\n", self, partition);
        y8tools::hint_compaction(self, *volume, request.volume);
        return 1;
    }
    // -q keeps these three lines and the progress line back, never an error.
    if (!request.quiet) std::fprintf(stderr, "Saving <%s> as <%s>.\n", request.input, name);

    // A file's shortfall is known before anything is written; a pipe's shows
    // only while copying, with the same message.
    if (const std::optional<std::uint32_t> missing = first_missing_sector(in.fd, sectors)) {
        std::fprintf(stderr, "%s: input file too short! (reading sector #%" PRIu32 ")\n", self, *missing);
        return 1;
    }
    y8fs_store_job job;
    job.in = in.fd;
    job.bytes = std::uint64_t{sectors} * sector_size;
    job.start = start;
    job.record = record;
    job.slot = slot;
    job.with_table = false;
    const CopyResult copy = copy_data(volume.get(), job, request.quiet);
    if (copy.outcome == CopyResult::Outcome::input_short) {
        std::fprintf(stderr, "%s: input file too short! (reading sector #%" PRIu32 ")\n", self, copy.sector);
        return 1;
    }
    if (copy.outcome == CopyResult::Outcome::write_failed) {
        std::fprintf(stderr, "%s: error writing to <%s>!\n", self, partition);
        return 1;
    }
    if (!request.quiet) std::fprintf(stderr, "Updating mhead structure.\n");
    if (y8fs_store_entry(volume.get(), job) != y8fs_store_outcome::done) {
        std::fprintf(stderr, "Error updating mhead!\n");
        return 1;
    }
    if (!request.quiet) std::fprintf(stderr, "Done!\n");
    return 0;
}

}  // namespace volstore
