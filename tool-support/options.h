// Option values of the partition tools: each a copy of its argument; when an
// option is given again, the last one counts.
#pragma once

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "y8fs.h"

namespace y8tools {

// Without the memory for it the program ends, after the library's message.
inline void keep_option(char*& value, const char* argument) {
    const std::size_t size = std::strlen(argument) + 1;
    auto* kept = static_cast<char*>(safrealloc(value, size));
    if (kept == nullptr) std::exit(1);
    value = kept;
    std::memcpy(value, argument, size);
}

// Takes every argument spelled as one of `spellings` out of argv (a flag of
// a tool whose other arguments are positional, or that getopt should not
// see): true when there was one. argc is made to match.
[[nodiscard]] inline bool take_flag_argument(int& argc, char** argv,
                                             std::initializer_list<std::string_view> spellings) {
    bool found = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        bool matches = false;
        for (const std::string_view spelling : spellings) matches = matches || spelling == argv[i];
        if (matches) {
            found = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    return found;
}

}  // namespace y8tools
