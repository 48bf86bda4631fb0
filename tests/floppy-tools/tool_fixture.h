// The floppy tools end to end: a floppy image in a fresh directory as drive
// A:, the tools run there with keys on standard input.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "floppy_image.h"
#include "loop_device.h"
#include "process.h"
#include "y8fs_format.h"

namespace y8test {

class FloppyTool : public ::testing::Test {
protected:
    RunResult tool(const std::string& program, const std::vector<std::string>& args, const std::string& keys = "",
                   int uid = -1) {
        return run(program, args, {.input = keys, .env = {{"Y8_DRIVE_A", image}}, .cwd = dir.path, .uid = uid});
    }
    // A file in the directory the tools run in; its name.
    std::string file(const std::string& name, const std::string& content) {
        write_file(dir.path + "/" + name, content);
        return name;
    }
    [[nodiscard]] std::vector<std::uint8_t> medium() const { return read_file(image); }
    template <typename T, std::size_t Offset>
    [[nodiscard]] static T counter(const std::vector<std::uint8_t>& m, y8fs::Field<T, Offset> field) {
        return y8fs::get(counters_of(m), field);
    }

    TempDir dir;
    std::string image = dir.path + "/a.img";
};

inline const std::string write_prompt =
    "\nError Writing Sector...\n  Please Insert A Writable Floppy and press enter.\n  Press ESC to cancel.\n";
inline const std::string read_prompt =
    "\nError Reading Sector...\n  Please Insert A Floppy and press enter.\n  Press ESC to cancel.\n";

}  // namespace y8test
