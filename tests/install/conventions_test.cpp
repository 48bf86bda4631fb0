// What every program answers alike: --help and --version.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

// Splits the comma-separated Y8_PROGRAMS at run time: "a,b" yields "a" and "b", each becoming one
// test parameter.
std::vector<std::string> programs() {
    std::vector<std::string> names;
    std::istringstream list(Y8_PROGRAMS);
    for (std::string name; std::getline(list, name, ',');) names.push_back(name);
    return names;
}

class Conventions : public testing::TestWithParam<std::string> {};

TEST_P(Conventions, VersionAndHelp) {
    const std::string& program = GetParam();
    const y8test::RunResult version = y8test::run(program, {"--version"});
    EXPECT_EQ(version.status, 0);
    // Y8_VERSION must be a string literal, since it is joined to its neighbours at compile time.
    EXPECT_EQ(version.out, program + " (y8tools) " Y8_VERSION "\n");
    EXPECT_EQ(version.err, "");

    const y8test::RunResult help = y8test::run(program, {"--help"});
    EXPECT_EQ(help.status, 0);
    // Searching back from position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(help.out.rfind("Usage: ", 0), 0u) << help.out;
    EXPECT_GT(std::count(help.out.begin(), help.out.end(), '\n'), 1) << "a line on what it does";
    EXPECT_EQ(help.err, "");
}

// The program name becomes the test's suffix, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(, Conventions, testing::ValuesIn(programs()),
                         [](const auto& row) { return row.param; });

}  // namespace
