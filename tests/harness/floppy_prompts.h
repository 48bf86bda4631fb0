// The disk prompts of the floppy programs, as the console shows them, for
// the tests' expected outputs.
#pragma once

#include <string>

namespace y8test {

inline const std::string read_prompt =
    "\nError Reading Sector...\n  Please Insert A Floppy and press enter.\n  Press ESC to cancel.\n";
inline const std::string write_prompt =
    "\nError Writing Sector...\n  Please Insert A Writable Floppy and press enter.\n  Press ESC to cancel.\n";

inline std::string repeat(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

}  // namespace y8test
