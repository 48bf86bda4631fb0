#include "wrap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "input_file.h"
#include "new_file.h"
#include "options.h"
#include "unique_fd.h"
#include "y8_progress.h"
#include "y8_time.h"
#include "y8fs_layout.h"

namespace objwrap {

namespace {

using namespace y8fs;

std::uint64_t round_up_to_sector(std::uint64_t bytes) { return (bytes + sector_size - 1) / sector_size * sector_size; }

// One transfer and room to complete a started sector with zeros.
std::array<std::uint8_t, transfer_size + sector_size> buffer;

// The data sectors, after `lead` bytes of the object file already in the buffer.
WrapResult write_data(int in, int out, std::uint64_t total, std::size_t lead, y8_progress& progress) {
    std::uint64_t done = 0;  // data bytes written
    for (;;) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(transfer_size - lead, total - done));
        errno = 0;
        const std::size_t got = y8fs_read_full(in, std::span(buffer).subspan(lead, wanted));
        const int read_error = errno;
        // Where the input ends, the sector it started is completed with zero bytes.
        const auto filled = got < wanted ? static_cast<std::size_t>(round_up_to_sector(done + got) - done) : got;
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(lead + got),
                  buffer.begin() + static_cast<std::ptrdiff_t>(lead + filled), std::uint8_t{0});
        if (!y8fs_write_full(out, std::span(buffer).first(lead + filled))) {
            return {WrapResult::Outcome::write_failed, 0, errno};
        }
        done += filled;
        lead = 0;
        y8_progress_update(progress, done);
        if (done >= total) return {WrapResult::Outcome::done, 0, 0};
        if (got < wanted) {
            // The system has no error for an input that merely ended.
            return {WrapResult::Outcome::input_ended, static_cast<std::uint32_t>(done / sector_size) + 1,
                    read_error != 0 ? read_error : ENODATA};
        }
    }
}

// Whether the output path names the input open on `in`: under its own
// name, another name of the same file, or a link to it.
bool is_the_input(int in, const char* output) {
    struct stat input {};
    struct stat target {};
    struct stat link {};
    if (::fstat(in, &input) != 0) return false;
    return (::stat(output, &target) == 0 && y8tools::same_file(input, target)) ||
           (::lstat(output, &link) == 0 && y8tools::same_file(input, link));
}

// Writes the object file to `output`: a file through a temporary file
// beside it, renamed over it once whole, so that a failure leaves the old
// file (or none); a device or a FIFO (/dev/null, /dev/stdout) as it
// stands. Nothing, errno set, when the output cannot be opened.
std::optional<WrapResult> wrap_into(int in, const char* output, const mhead& header) {
    struct stat target {};
    if (::stat(output, &target) == 0 && !S_ISREG(target.st_mode)) {
        const int out = ::open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0) return std::nullopt;
        WrapResult result = write_object(in, out, header);
        if (::close(out) != 0 && result.outcome == WrapResult::Outcome::done) {
            result = {WrapResult::Outcome::write_failed, 0, errno};
        }
        return result;
    }
    const y8tools::PathParts parts = y8tools::split_path(output);
    if (parts.base.empty()) {
        errno = EISDIR;
        return std::nullopt;
    }
    const unique_fd directory(::open(parts.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.fd < 0) return std::nullopt;
    // A volume that another program holds is never replaced under it.
    y8tools::ReplacedLock lock = y8tools::lock_replaced(directory.fd, parts.base.c_str());
    if (lock.held) return WrapResult{WrapResult::Outcome::locked, 0, EWOULDBLOCK};
    y8tools::NewFile file = y8tools::create_beside(directory.fd, ".objwrap-", 0644);
    if (file.fd < 0) {
        const int error = errno;
        y8tools::release_replaced(lock);
        errno = error;
        return std::nullopt;
    }
    file.replaced = lock;
    WrapResult result = write_object(in, file.fd, header);
    if (result.outcome != WrapResult::Outcome::done) {
        y8tools::discard_new_file(directory.fd, file);
        return result;
    }
    int error = y8tools::finish_new_file(file);
    if (error == 0) {
        error = y8tools::place_new_file(directory.fd, file, parts.base.c_str(), true);
    } else {
        y8tools::discard_new_file(directory.fd, file);
    }
    if (error != 0) result = {WrapResult::Outcome::write_failed, 0, error};
    return result;
}

}  // namespace

mhead make_header(const char* name, const char* type, std::uint64_t size, std::int32_t created) {
    return y8fs_object_header(name, type, size, created);
}

WrapResult write_object(int in, int out, const mhead& header) {
    // The output goes in transfers that start at multiples of transfer_size:
    // the first holds signature, version and header before its data.
    std::size_t lead = objfile_data_offset;
    put_objfile_head(buffer, header);

    const std::uint64_t total = std::uint64_t{get(header, rec::sectors)} * sector_size;
    // On a terminal a large object shows its progress, cleared before the next message.
    y8_progress progress = y8_progress_start(total);
    const WrapResult result = write_data(in, out, total, lead, progress);
    y8_progress_clear(progress);
    return result;
}

namespace {

void usage() {
    std::fprintf(stderr, "Usage: objwrap -f <file name> -t <type (4 chars)> -o <output file> [-n <new name>]\n");
}

}  // namespace

bool parse_command_line(int argc, char** argv, Command& command) {
    command.self = argv[0];
    for (int option; (option = ::getopt(argc, argv, "f:t:o:n:")) != -1;) {
        switch (option) {
            case 'f':
                y8tools::keep_option(command.input, optarg);
                break;
            case 't':
                y8tools::keep_option(command.type, optarg);
                break;
            case 'o':
                y8tools::keep_option(command.output, optarg);
                break;
            case 'n':
                y8tools::keep_option(command.name, optarg);
                break;
            default:
                usage();
                return false;
        }
    }
    if (command.input == nullptr || command.type == nullptr || command.output == nullptr) {
        usage();
        return false;
    }
    return true;
}

int wrap(const Command& command) {
    const char* self = command.self;
    if (command.name != nullptr && std::strlen(command.name) >= y8fs::rec::name_size) {
        std::fprintf(stderr, "%s: The proposed name (%s) is too long to be used as movie name.\n", self, command.name);
        return 1;
    }
    if (command.name == nullptr && std::strlen(command.input) >= y8fs::rec::name_size) {
        std::fprintf(stderr,
                     "%s: The name of the input file (%s) is too long to be used as movie name. Use option -n.\n", self,
                     command.input);
        return 1;
    }

    // A reproducible build names the creation time of what it makes.
    const std::optional<std::int32_t> created = y8_creation_time(std::getenv("SOURCE_DATE_EPOCH"));
    if (!created) {
        std::fprintf(stderr, "%s: SOURCE_DATE_EPOCH is not a time in seconds (%s)\n", self,
                     std::getenv("SOURCE_DATE_EPOCH"));
        return 1;
    }

    // The header carries the sector count, so the size must be known before
    // anything is written: only a regular file has one. Anything else (a
    // pipe, a terminal, a device) is refused before it is read, and never
    // waited for.
    struct stat measured {};
    const unique_fd input(y8tools::open_input(AT_FDCWD, command.input, measured));
    const int in = input.fd;
    if (in == y8tools::not_regular) {
        std::fprintf(stderr, "%s: cannot measure input file <%s>\n", self, command.input);
        return 1;
    }
    if (in < 0) {
        std::fprintf(stderr, "%s: could not open input file <%s> (%s)\n", self, command.input, std::strerror(errno));
        return 1;
    }
    const off_t size = ::lseek(in, 0, SEEK_END);
    if (size < 0 || ::lseek(in, 0, SEEK_SET) != 0) {
        std::fprintf(stderr, "%s: cannot measure input file <%s>\n", self, command.input);
        return 1;
    }
    // A larger file would need a sector count that wraps 32 bits.
    if (static_cast<std::uint64_t>(size) > max_content_size) {
        std::fprintf(stderr, "%s: input file <%s> is too large (%jd bytes, max. %" PRIu64 ")\n", self, command.input,
                     static_cast<std::intmax_t>(size), max_content_size);
        return 1;
    }

    const bool to_stdout = std::strcmp(command.output, "-") == 0;
    if (!to_stdout && is_the_input(in, command.output)) {
        std::fprintf(stderr, "%s: output file <%s> is the input file <%s>: nothing written\n", self, command.output,
                     command.input);
        return 1;
    }
    // A reader that goes away is a failed write, reported like any other.
    std::signal(SIGPIPE, SIG_IGN);

    const mhead header = make_header(command.name != nullptr ? command.name : command.input, command.type,
                                     static_cast<std::uint64_t>(size), *created);
    std::optional<WrapResult> wrapped = to_stdout ? write_object(in, STDOUT_FILENO, header)
                                                  : wrap_into(in, command.output, header);
    if (!wrapped) {
        std::fprintf(stderr, "%s: could not open output file <%s> (%s)\n", self, command.output, std::strerror(errno));
        return 1;
    }
    const WrapResult result = *wrapped;
    switch (result.outcome) {
        case WrapResult::Outcome::done:
            return 0;
        case WrapResult::Outcome::input_ended:
            std::fprintf(stderr, "%s: error writing data sector #%u (%s)\n", self, unsigned{result.sector},
                         std::strerror(result.error));
            return 1;
        case WrapResult::Outcome::locked:
            std::fprintf(stderr, "%s: output file <%s> is locked by another program: not replaced\n", self,
                         command.output);
            return 1;
        case WrapResult::Outcome::write_failed:
            std::fprintf(stderr, "%s: error writing output file <%s> (%s)\n", self, command.output,
                         std::strerror(result.error));
            return 1;
    }
    return 1;
}

}  // namespace objwrap
