// Option values of the partition tools: each a copy of its argument; when an
// option is given again, the last one counts.
#pragma once

#include <cstring>

#include "y8fs.h"

namespace y8tools {

inline void keep_option(char*& value, const char* argument) {
    const std::size_t size = std::strlen(argument) + 1;
    value = static_cast<char*>(safrealloc(value, size));
    std::memcpy(value, argument, size);
}

}  // namespace y8tools
