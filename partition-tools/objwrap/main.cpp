// objwrap: wraps any file as a Y8_FS object file, ready for volstore.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ctime>

#include "new_file.h"
#include "options.h"
#include "unique_fd.h"
#include "wrap.h"
#include "y8_time.h"
#include "y8_tool.h"

namespace {

struct Options {
    char* input = nullptr;
    char* type = nullptr;
    char* output = nullptr;
    char* name = nullptr;
};

void usage() {
    std::fprintf(stderr,
                 "Usage: objwrap -f <file name> -t <type (4 chars)> -o <output file> [-n <new name>]\n");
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
std::optional<objwrap::WrapResult> wrap_into(int in, const char* output, const mhead& header) {
    struct stat target {};
    if (::stat(output, &target) == 0 && !S_ISREG(target.st_mode)) {
        const int out = ::open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0) return std::nullopt;
        objwrap::WrapResult result = objwrap::write_object(in, out, header);
        if (::close(out) != 0 && result.outcome == objwrap::WrapResult::Outcome::done) {
            result = {objwrap::WrapResult::Outcome::write_failed, 0, errno};
        }
        return result;
    }
    const y8tools::PathParts parts = y8tools::split_path(output);
    if (parts.base.empty()) {
        errno = EISDIR;
        return std::nullopt;
    }
    const y8fs::unique_fd directory(::open(parts.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.fd < 0) return std::nullopt;
    y8tools::NewFile file = y8tools::create_beside(directory.fd, ".objwrap-", 0644);
    if (file.fd < 0) return std::nullopt;
    objwrap::WrapResult result = objwrap::write_object(in, file.fd, header);
    if (result.outcome != objwrap::WrapResult::Outcome::done) {
        y8tools::discard_new_file(directory.fd, file);
        return result;
    }
    int error = y8tools::finish_new_file(file);
    if (error == 0) {
        error = y8tools::place_new_file(directory.fd, file, parts.base.c_str(), true);
    } else {
        (void)::unlinkat(directory.fd, file.temporary.c_str(), 0);
    }
    if (error != 0) result = {objwrap::WrapResult::Outcome::write_failed, 0, error};
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (y8_answer_help_or_version(
            argc, argv, "objwrap",
            "Usage: objwrap -f <file name> -t <type (4 chars)> -o <output file> [-n <new name>]",
            "Wraps a file as a Y8_FS object file: signature, version, a header with its\n"
            "name, type, time and size, then its content in whole 512-byte sectors.\n"
            "\"-\" as the output file writes to standard output.\n")) {
        return 0;
    }
    // Kept until the process ends.
    static Options options;
    for (int option; (option = ::getopt(argc, argv, "f:t:o:n:")) != -1;) {
        switch (option) {
            case 'f':
                y8tools::keep_option(options.input, optarg);
                break;
            case 't':
                y8tools::keep_option(options.type, optarg);
                break;
            case 'o':
                y8tools::keep_option(options.output, optarg);
                break;
            case 'n':
                y8tools::keep_option(options.name, optarg);
                break;
            default:
                usage();
                return 1;
        }
    }
    if (options.input == nullptr || options.type == nullptr || options.output == nullptr) {
        usage();
        return 1;
    }
    if (options.name != nullptr && std::strlen(options.name) >= y8fs::rec::name_size) {
        std::fprintf(stderr, "%s: The proposed name (%s) is too long to be used as movie name.\n", argv[0],
                     options.name);
        return 1;
    }
    if (options.name == nullptr && std::strlen(options.input) >= y8fs::rec::name_size) {
        std::fprintf(
            stderr,
            "%s: The name of the input file (%s) is too long to be used as movie name. Use option -n.\n",
            argv[0], options.input);
        return 1;
    }

    // A reproducible build names the creation time of what it makes.
    const std::optional<std::int32_t> created = y8_creation_time(std::getenv("SOURCE_DATE_EPOCH"));
    if (!created) {
        std::fprintf(stderr, "%s: SOURCE_DATE_EPOCH is not a time in seconds (%s)\n", argv[0],
                     std::getenv("SOURCE_DATE_EPOCH"));
        return 1;
    }

    const int in = ::open(options.input, O_RDONLY);
    if (in < 0) {
        std::fprintf(stderr, "%s: could not open input file <%s> (%s)\n", argv[0], options.input,
                     std::strerror(errno));
        return 1;
    }
    // The header carries the sector count, so the size must be known before
    // anything is written: an input that cannot seek (a pipe, a terminal) has none.
    const off_t size = ::lseek(in, 0, SEEK_END);
    if (size < 0 || ::lseek(in, 0, SEEK_SET) != 0) {
        std::fprintf(stderr, "%s: cannot measure input file <%s>\n", argv[0], options.input);
        return 1;
    }
    // A larger file would need a sector count that wraps 32 bits.
    if (static_cast<std::uint64_t>(size) > objwrap::max_content_size) {
        std::fprintf(stderr, "%s: input file <%s> is too large (%jd bytes, max. %" PRIu64 ")\n", argv[0],
                     options.input, static_cast<std::intmax_t>(size), objwrap::max_content_size);
        return 1;
    }

    const bool to_stdout = std::strcmp(options.output, "-") == 0;
    if (!to_stdout && is_the_input(in, options.output)) {
        std::fprintf(stderr, "%s: output file <%s> is the input file <%s>: nothing written\n", argv[0],
                     options.output, options.input);
        return 1;
    }
    // A reader that goes away is a failed write, reported like any other.
    std::signal(SIGPIPE, SIG_IGN);

    const mhead header = objwrap::make_header(options.name != nullptr ? options.name : options.input,
                                              options.type, static_cast<std::uint64_t>(size), *created);
    std::optional<objwrap::WrapResult> wrapped =
        to_stdout ? objwrap::write_object(in, STDOUT_FILENO, header) : wrap_into(in, options.output, header);
    ::close(in);
    if (!wrapped) {
        std::fprintf(stderr, "%s: could not open output file <%s> (%s)\n", argv[0], options.output,
                     std::strerror(errno));
        return 1;
    }
    const objwrap::WrapResult result = *wrapped;
    switch (result.outcome) {
        case objwrap::WrapResult::Outcome::done:
            return 0;
        case objwrap::WrapResult::Outcome::input_ended:
            std::fprintf(stderr, "%s: error writing data sector #%u (%s)\n", argv[0], unsigned{result.sector},
                         std::strerror(result.error));
            return 1;
        case objwrap::WrapResult::Outcome::write_failed:
            std::fprintf(stderr, "%s: error writing output file <%s> (%s)\n", argv[0], options.output,
                         std::strerror(result.error));
            return 1;
    }
    return 1;
}
