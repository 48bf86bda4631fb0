// The program's dialogue on the fake devices: what it does to the screen,
// which keys it waits for, and the memory check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exe_builder.h"
#include "floppy_fake.h"
#include "loop_device.h"
#include "program.h"

using namespace y8test;

namespace {

int RunWith(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "peconv");
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    return RunPeconv(static_cast<int>(arguments.size()), argv.data());
}

const std::string help =
    "This tool converts an executable made by, for example Microsoft Visual C++, into"
    "an Y8_OS compatible application... The input executable must a 32Bit EXE, like  most WIN32 applications are... "
    "\n   Usage: peconv <exefile> <output>\n";

class Peconv : public ::testing::Test {
protected:
    void SetUp() override { y8fake::reset(); }
    TempDir dir;
};

}  // namespace

// Any count but two: the banner, the help text, one key read, status 1, and
// nothing read or written.
TEST_F(Peconv, HelpTextWaitsForOneKey) {
    const std::vector<std::vector<std::string>> counts = {{}, {dir.path + "/a.exe"}, {"a", "b", "c"}};
    for (const auto& arguments : counts) {
        y8fake::reset();
        y8fake::machine().keys = {'x', 'y'};
        EXPECT_EQ(RunWith(arguments), 1) << arguments.size();
        EXPECT_EQ(y8fake::machine().screen, "{text mode}{clear}PECONV V1.0\n" + help) << arguments.size();
        EXPECT_EQ(y8fake::machine().keys_read, 1) << arguments.size();
    }
}

// Refused memory: the screen reset to 80 x 25, "Heap overflow", and a wait
// that leaves the key queued.
TEST_F(Peconv, HeapOverflowLeavesTheKeyQueued) {
    y8fake::machine().refuse_memory = true;
    y8fake::machine().keys = {'x'};
    EXPECT_EQ(RunWith({dir.path + "/missing.exe", dir.path + "/out.app"}), 1);
    EXPECT_EQ(y8fake::machine().screen, "{text mode}{clear}PECONV V1.0\n{video mode 3}Heap overflow\n");
    EXPECT_EQ(y8fake::machine().keys_read, 0);
    EXPECT_EQ(y8fake::machine().keys.size(), 1u);
}

// A conversion and a refusal of the old format run without a key.
TEST_F(Peconv, ConversionAndRefusalReadNoKey) {
    const std::string exe = dir.path + "/in.exe";
    const std::string out = dir.path + "/out.app";
    write_file(exe, build_exe({.sections = {{.name = ".text", .data = pattern(0x200, 1)}}}).bytes);
    EXPECT_EQ(RunWith({exe, out}), 0);
    EXPECT_EQ(y8fake::machine().keys_read, 0);
    EXPECT_EQ(y8fake::machine().console.substr(y8fake::machine().console.size() - 28),
              "Fixing addresses...\nDone...\n");

    y8fake::reset();
    write_file(exe, "MZ");
    EXPECT_EQ(RunWith({exe, out}), 1);
    EXPECT_EQ(y8fake::machine().keys_read, 0);
}
