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

    // An output that is the input would replace the very bytes being read.
    const bool to_stdout = std::strcmp(options.output, "-") == 0;
    struct stat input {};
    struct stat target {};
    struct stat link {};
    const bool exists = !to_stdout && ::stat(options.output, &target) == 0;
    const bool named = !to_stdout && ::lstat(options.output, &link) == 0;
    if (::fstat(in, &input) == 0 &&
        ((exists && y8tools::same_file(input, target)) || (named && y8tools::same_file(input, link)))) {
        std::fprintf(stderr, "%s: output file <%s> is the input file <%s>: nothing written\n", argv[0],
                     options.output, options.input);
        return 1;
    }
    // A file is written beside its target and renamed over it once whole;
    // a device or a FIFO (/dev/null, /dev/stdout) is written as it stands.
    const bool direct = to_stdout || (exists && !S_ISREG(target.st_mode));
    const y8tools::PathParts parts = y8tools::split_path(options.output);
    const y8fs::unique_fd directory(direct ? -1 : ::open(parts.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int directory_error = errno;
    y8tools::NewFile file;
    if (to_stdout) {
        file.fd = STDOUT_FILENO;
    } else if (direct) {
        file.fd = ::open(options.output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } else if (directory.fd >= 0 && !parts.base.empty()) {
        file = y8tools::create_beside(argv[0], directory.fd, parts.directory.c_str(), ".objwrap-", 0644);
        if (file.fd < 0) return 1;
    } else {
        errno = parts.base.empty() ? EISDIR : directory_error;
    }
    if (file.fd < 0) {
        std::fprintf(stderr, "%s: could not open output file <%s> (%s)\n", argv[0], options.output,
                     std::strerror(errno));
        return 1;
    }
    // A reader that goes away is a failed write, reported like any other.
    std::signal(SIGPIPE, SIG_IGN);

    const mhead header = objwrap::make_header(options.name != nullptr ? options.name : options.input,
                                              options.type, static_cast<std::uint64_t>(size), *created);
    objwrap::WrapResult result = objwrap::write_object(in, file.fd, header);
    ::close(in);
    if (direct) {
        if (::close(file.fd) != 0 && result.outcome == objwrap::WrapResult::Outcome::done) {
            result = {objwrap::WrapResult::Outcome::write_failed, 0, errno};
        }
    } else if (result.outcome != objwrap::WrapResult::Outcome::done) {
        y8tools::discard_new_file(directory.fd, file);
    } else {
        int error = y8tools::finish_new_file(file);
        if (error == 0) {
            error = y8tools::place_new_file(directory.fd, file, parts.base.c_str(), true);
        } else {
            (void)::unlinkat(directory.fd, file.temporary.c_str(), 0);
        }
        if (error != 0) result = {objwrap::WrapResult::Outcome::write_failed, 0, error};
    }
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
