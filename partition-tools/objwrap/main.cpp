// objwrap: wraps any file as a Y8_FS object file, ready for volstore.
#include <unistd.h>

#include <cstdio>

#include "options.h"
#include "wrap.h"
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
    // Kept until the process ends: the option copies are never freed.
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
    return objwrap::wrap({argv[0], options.input, options.type, options.output, options.name});
}
