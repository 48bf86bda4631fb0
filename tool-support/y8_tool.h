// What every program of the tool set answers alike: a command line that is
// only "--help" or only "--version".
#pragma once

#include <cstdio>
#include <cstring>

#ifndef Y8_VERSION
#define Y8_VERSION "0.0.0"
#endif

// Answers "--help" (the usage line and what the program does) or
// "--version" on standard output. True when the command line was one of
// them and the program should end with status 0; every other command line
// is left to the program.
[[nodiscard]] inline bool y8_answer_help_or_version(int argc, char** argv, const char* program, const char* usage,
                                                    const char* about) {
    if (argc != 2) return false;
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s (y8tools) %s\n", program, Y8_VERSION);
        return true;
    }
    if (std::strcmp(argv[1], "--help") == 0) {
        std::printf("%s\n%s", usage, about);
        return true;
    }
    return false;
}
