// What every program answers alike: --help and --version.
#include <gtest/gtest.h>

#include <algorithm>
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

INSTANTIATE_TEST_SUITE_P(, Conventions, testing::ValuesIn(programs()), [](const auto& row) { return row.param; });

// The usage lines at the start of a --help answer: "Usage: " and the
// indented lines that go on with it.
std::string usage_lines(const std::string& help) {
    std::string lines;
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Usage: ") && !line.starts_with("       ")) break;
        lines += line + "\n";
    }
    return lines;
}

// A usage error shows the same lines as --help, whole: every bracket
// closed, and for a program of a volume both the partition and the image.
TEST(PartitionPrograms, UsageErrorShowsTheCompleteLinesOfHelp) {
    const std::vector<std::pair<std::string, bool>> rows = {
        {"volshow", true},    {"volprep", true},   {"volstore", true}, {"volerase", true},
        {"volcompact", true}, {"volresize", true}, {"volget", true},   {"volcheck", true},
        {"volmount", true},   {"objwrap", false},  {"volbuild", false}};
    for (const auto& [program, volume] : rows) {
        SCOPED_TRACE(program);
        const std::string usage = usage_lines(y8test::run(program, {"--help"}).out);
        ASSERT_FALSE(usage.empty());
        const y8test::RunResult error = y8test::run(program, {}, {.argv0 = program});
        EXPECT_NE(error.status, 0);
        EXPECT_TRUE(error.err.ends_with(usage)) << error.err;
        for (const auto& [open, close] : {std::pair{'[', ']'}, std::pair{'(', ')'}, std::pair{'<', '>'}}) {
            EXPECT_EQ(std::count(usage.begin(), usage.end(), open), std::count(usage.begin(), usage.end(), close))
                << usage;
        }
        if (volume) {
            EXPECT_NE(usage.find("partition"), std::string::npos) << usage;
            EXPECT_NE(usage.find("-i <image"), std::string::npos) << usage;
        }
    }
}

}  // namespace
