// The progress line of long copies: on a terminal, for objects above 8 MiB,
// cleared before the next message; never in a pipe.
#include <gtest/gtest.h>

#include <string>

#include "loop_device.h"
#include "process.h"
#include "terminal.h"
#include "volume_builder.h"

using namespace y8test;

namespace {

// Runs objwrap and volstore through TerminalRun, which collects what a terminal would show, and
// through plain run, whose output goes to pipes, then checks the texts. Objects of 9 MiB bring the
// progress line out, one of 1 MiB does not. The volstore tests need volprep to lay out the image
// and objwrap to make the object first, so those two steps are asserted and end the test when they
// fail.
const std::string clear_line = "\r\x1b[K";

class Progress : public ImageFileTest {
protected:
    // Room for the table and the one 9 MiB object that the volstore tests put in.
    std::uint64_t image_size() const override { return 24u << 20; }
    std::string file(const std::string& name, std::size_t size) {
        const std::string path = dir.path + "/" + name;
        write_file(path, std::string(size, 'v'));
        return path;
    }
};

TEST_F(Progress, ObjwrapShowsItOnlyOnATerminalForLargeObjects) {
    const std::string big = file("big.bin", 9u << 20);
    const std::string out = dir.path + "/big.y8";
    {
        TerminalRun terminal("objwrap", {"-f", big, "-t", "DATA", "-o", out});
        ASSERT_TRUE(terminal.started());
        EXPECT_EQ(terminal.wait_exit(30000), 0);
        const std::string& shown = terminal.shown();
        EXPECT_NE(shown.find("MiB of 9.0 MiB ("), std::string::npos) << shown;
        EXPECT_NE(shown.find("MiB/s"), std::string::npos) << shown;
        // The clearing sequence must be the very last thing shown, so that whatever is printed
        // next starts on an empty line.
        EXPECT_EQ(shown.substr(shown.size() - clear_line.size()), clear_line) << "the line is cleared at the end";
    }
    const RunResult piped = run("objwrap", {"-f", big, "-t", "DATA", "-o", out});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");

    // 1 MiB stays under the threshold, so even a terminal gets nothing at all.
    TerminalRun small("objwrap", {"-f", file("small.bin", 1u << 20), "-t", "DATA", "-o", out});
    EXPECT_EQ(small.wait_exit(30000), 0);
    EXPECT_EQ(small.shown(), "");
}

TEST_F(Progress, VolstoreClearsItBeforeItsNextMessage) {
    ASSERT_EQ(run("volprep", {"-i", image, "16"}, {.input = "yes\n"}).status, 0);
    const std::string object = dir.path + "/big.y8";
    ASSERT_EQ(run("objwrap", {"-f", file("big.bin", 9u << 20), "-t", "DATA", "-n", "big", "-o", object}).status, 0);

    TerminalRun terminal("volstore", {"-i", image, "-f", object});
    ASSERT_TRUE(terminal.started());
    EXPECT_EQ(terminal.wait_exit(30000), 0);
    const std::string& shown = terminal.shown();
    // The terminal turns each newline into \r\n; the pipe test below sees the bare \n.
    const std::size_t saving = shown.find("Saving <" + object + "> as <big>.\r\n");
    const std::size_t progress = shown.find("MiB of 9.0 MiB (");
    // With clear_line directly before the text, a match proves that the line is wiped before the
    // message and not after it.
    const std::size_t updating = shown.find(clear_line + "Updating mhead structure.\r\nDone!\r\n");
    ASSERT_NE(saving, std::string::npos) << shown;
    ASSERT_NE(progress, std::string::npos) << shown;
    ASSERT_NE(updating, std::string::npos) << shown;
    EXPECT_LT(saving, progress);
    EXPECT_LT(progress, updating);
}

TEST_F(Progress, VolstoreInAPipeShowsOnlyItsMessages) {
    ASSERT_EQ(run("volprep", {"-i", image, "16"}, {.input = "yes\n"}).status, 0);
    const std::string object = dir.path + "/big.y8";
    ASSERT_EQ(run("objwrap", {"-f", file("big.bin", 9u << 20), "-t", "DATA", "-n", "big", "-o", object}).status, 0);
    const RunResult r = run("volstore", {"-i", image, "-f", object});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Saving <" + object + "> as <big>.\nUpdating mhead structure.\nDone!\n");
}

TEST_F(Progress, VolstoreQuietShowsNothingOnATerminal) {
    ASSERT_EQ(run("volprep", {"-y", "-i", image, "16"}).status, 0);
    const std::string object = dir.path + "/big.y8";
    ASSERT_EQ(run("objwrap", {"-f", file("big.bin", 9u << 20), "-t", "DATA", "-n", "big", "-o", object}).status, 0);
    TerminalRun terminal("volstore", {"-q", "-i", image, "-f", object});
    ASSERT_TRUE(terminal.started());
    EXPECT_EQ(terminal.wait_exit(30000), 0);
    EXPECT_EQ(terminal.shown(), "");
}

TEST_F(Progress, VolcompactShowsTheBytesMovedAndClearsItBeforeDone) {
    ASSERT_EQ(run("volprep", {"-y", "-i", image, "16"}).status, 0);
    for (const auto& [name, size] : {std::pair<std::string, std::size_t>{"a", 10u << 20}, {"b", 9u << 20}}) {
        const std::string object = dir.path + "/" + name + ".y8";
        ASSERT_EQ(run("objwrap", {"-f", file(name + ".bin", size), "-t", "DATA", "-n", name, "-o", object}).status, 0);
        ASSERT_EQ(run("volstore", {"-q", "-i", image, "-f", object}).status, 0);
    }
    ASSERT_EQ(run("volerase", {"-y", "-q", "-i", image, "-m", "a"}).status, 0);
    TerminalRun terminal("volcompact", {"-y", "-i", image});
    ASSERT_TRUE(terminal.started());
    EXPECT_EQ(terminal.wait_exit(30000), 0);
    const std::string& shown = terminal.shown();
    const std::size_t progress = shown.find("9.0 MiB of 9.0 MiB (100%)");
    const std::size_t done = shown.find(clear_line + "Done!\r\n");
    ASSERT_NE(progress, std::string::npos) << shown;
    ASSERT_NE(done, std::string::npos) << shown;
    EXPECT_LT(progress, done);

    TerminalRun quiet("volcompact", {"-y", "-q", "-i", image});
    EXPECT_EQ(quiet.wait_exit(30000), 0);
    EXPECT_EQ(quiet.shown(), "");
}

}  // namespace
