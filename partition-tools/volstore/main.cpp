// volstore: stores an object file, from a file or standard input, into a
// Y8_FS volume on a disk partition.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>

#include "copy.h"
#include "options.h"
#include "volume_arg.h"
#include "y8_tool.h"
#include "y8fs.h"
#include "y8fs_layout.h"

namespace {

struct Options {
    y8tools::VolumeArg volume;
    char* input = nullptr;
    char* name = nullptr;
};

void usage() { std::fprintf(stderr, "Usage: volstore -p <y8fs partition> -f <input-file> [-n <new name>\n"); }

}  // namespace

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(argc, argv, "volstore",
                                  "Usage: volstore -p <y8fs partition> -f <input-file> [-n <new name>\n"
                                  "       volstore -i <image file> -f <input-file> [-n <new name>]",
                                  "Stores an object file made by objwrap into the Y8_FS volume on a disk\n"
                                  "partition or in an image file, in the best-fitting deleted entry or at the\n"
                                  "end. \"-\" as the input file reads standard input.\n")) {
        return 0;
    }
    using namespace y8fs;
    // Kept until the process ends, which releases the device and its lock.
    static Options options;
    static y8fs_volume* volume = nullptr;
    for (int option; (option = ::getopt(argc, argv, "p:i:f:n:")) != -1;) {
        switch (option) {
            case 'p':
                y8tools::keep_volume(options.volume, optarg, y8fs_kind::device);
                break;
            case 'i':
                y8tools::keep_volume(options.volume, optarg, y8fs_kind::image);
                break;
            case 'f':
                y8tools::keep_option(options.input, optarg);
                break;
            case 'n':
                y8tools::keep_option(options.name, optarg);
                break;
            default:
                usage();
                return 1;
        }
    }
    const char* self = argv[0];
    if (options.volume.both) {
        y8tools::report_both(self);
        usage();
        return 1;
    }
    if (options.volume.path == nullptr || options.input == nullptr) {
        usage();
        return 1;
    }
    const char* partition = options.volume.path;

    // The check before writing, the name check and the search for space
    // are one pass over the table when the object's head can be read
    // first: from a regular file, whose reading nobody sees. Its faults
    // are still reported after the volume's, in the order below. Any
    // other input (a pipe, a terminal) is read only once the volume is
    // known fit for writing, and the name and the space take a pass of
    // their own.
    y8fs_table_pass pass;
    y8fs_objfile_head head;
    std::optional<y8fs_objfile_fault> fault;  // the head's, once read
    int in = std::strcmp(options.input, "-") == 0 ? -1 : volstore::open_regular_file(options.input);
    if (in >= 0) fault = y8fs_read_objfile_head(in, head, options.name == nullptr);
    const bool name_fits = options.name == nullptr || std::strlen(options.name) < rec::name_size;
    // Stored live, whatever the file says; its name is the one looked for.
    mhead record{};
    const char* name = reinterpret_cast<const char*>(record.data() + rec::name_offset);
    if (fault == y8fs_objfile_fault::none && name_fits) {
        record = y8fs_stored_record(head.header, options.name, 0);
        pass.name = name;
        pass.find_space = true;
        pass.sectors = get(record, rec::sectors);
    }
    const bool searched = pass.find_space;

    volume = y8tools::open_for_writing_in_pieces(self, options.volume, pass);
    if (volume == nullptr) return 1;
    if (!fault) {
        in = std::strcmp(options.input, "-") == 0 ? STDIN_FILENO : ::open(options.input, O_RDONLY);
        if (in < 0) {
            std::fprintf(stderr, "%s: could not open input file <%s> (%s)\n", self, options.input,
                         std::strerror(errno));
            return 1;
        }
        // A new name replaces the header's, which then need not be one.
        fault = y8fs_read_objfile_head(in, head, options.name == nullptr);
    }
    switch (*fault) {
        case y8fs_objfile_fault::none:
            break;
        case y8fs_objfile_fault::signature:
            std::fprintf(stderr, "%s: input file has wrong signature!\n", self);
            return 1;
        case y8fs_objfile_fault::version:
            std::fprintf(stderr, "%s: input file has wrong version! (%s)\n", self,
                         reinterpret_cast<const char*>(head.version.data()));
            return 1;
        case y8fs_objfile_fault::header:
            std::fprintf(stderr, "%s: could not read mhead structure!\n", self);
            return 1;
        case y8fs_objfile_fault::name:
            std::fprintf(stderr, "%s: input file has no valid name!\n", self);
            return 1;
    }
    if (!name_fits) {
        std::fprintf(stderr, "%s: proposed name <%s> is too long (max. %d chars)!\n", self, options.name,
                     static_cast<int>(rec::name_size));
        return 1;
    }
    if (!searched) record = y8fs_stored_record(head.header, options.name, 0);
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
    if (const auto area = volstore::data_area_sectors(volume->counters); area && sectors > *area) {
        std::fprintf(
            stderr, "%s: object too large for <%s>! (%" PRIu32 " sectors, the data area holds %" PRIu64 ")\n",
            self, partition, sectors, *area);
        return 1;
    }
    std::uint32_t start = 0;
    const int slot = y8fs_findspace_after(volume, partition, pass, &start);
    if (slot < 0) {
        std::fprintf(stderr, "%s: No space on <%s>!\n", self, partition);
        return 1;
    }
    std::fprintf(stderr, "Saving <%s> as <%s>.\n", options.input, name);

    // A file's shortfall is known before anything is written; a pipe's shows
    // only while copying, with the same message.
    if (const std::optional<std::uint32_t> missing = volstore::first_missing_sector(in, sectors)) {
        std::fprintf(stderr, "%s: input file too short! (reading sector #%" PRIu32 ")\n", self, *missing);
        return 1;
    }
    const volstore::CopyResult copy = volstore::copy_data(in, volume->fd, start, sectors);
    if (copy.outcome == volstore::CopyResult::Outcome::input_short) {
        std::fprintf(stderr, "%s: input file too short! (reading sector #%" PRIu32 ")\n", self, copy.sector);
        return 1;
    }
    if (copy.outcome == volstore::CopyResult::Outcome::write_failed) {
        std::fprintf(stderr, "%s: error writing to <%s>!\n", self, partition);
        return 1;
    }
    ::close(in);
    std::fprintf(stderr, "Updating mhead structure.\n");
    put(record, rec::start, start);
    if (y8fs_record_entry(volume, record, slot) != 0) {
        std::fprintf(stderr, "Error updating mhead!\n");
        return 1;
    }
    std::fprintf(stderr, "Done!\n");
    return 0;
}
