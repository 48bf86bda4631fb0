// Drive A: shared by programs at once: the writers' exclusive claim, the
// reader's shared one, refused at once and changing nothing.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "terminal.h"
#include "tool_fixture.h"
#include "y8fs.h"

using namespace y8test;
namespace f = y8fs;

namespace {

// A program running alongside the test: its output in a file, its error
// stream in a pipe that ends when the program does.
struct Running {
    pid_t pid = -1;
    int err = -1;
    std::string out_file;
    std::string err_text;
    bool ended = false;
    int status = -1;
};

Running start(const std::string& program, const std::vector<std::string>& args, const RunOptions& options,
              const std::string& out_file) {
    Running r;
    r.out_file = out_file;
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return r;
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    r.pid = ::fork();
    if (r.pid == 0) exec_program(program, args, options, in, out, err[1]);
    ::close(err[1]);
    ::close(out);
    ::close(in);
    r.err = err[0];
    return r;
}

// Reads what the program wrote on its error stream; at its end, marks it ended.
void take_errors(Running& r) {
    char buffer[512];
    const ssize_t n = ::read(r.err, buffer, sizeof buffer);
    if (n > 0) {
        r.err_text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        ::close(r.err);
        r.err = -1;
        r.ended = true;
    }
}

int finish(Running& r) {
    while (!r.ended) take_errors(r);
    int status = 0;
    while (::waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The floppy's counters and records in use.
std::vector<y8fs_problem> floppy_problems(const std::vector<std::uint8_t>& m) {
    y8fs_counters counters{};
    std::copy_n(m.begin() + f::counters_offset, counters.size(), counters.begin());
    std::vector<mhead> table(f::get(counters, f::counter::CurObjects));
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto slot = slot_of(m, static_cast<std::uint32_t>(i));
        std::copy_n(slot.begin(), table[i].size(), table[i].begin());
    }
    std::vector<y8fs_problem> problems;
    y8fs_check_table(counters, table, true, floppy_sectors, problems);
    return problems;
}

class DriveLock : public FloppyTool {
protected:
    std::string in_use() const { return "drive A: (" + image + "): in use by another program\n"; }
};

// Two flopputs started together, each held at its first write to the floppy
// until the test has seen what the other did: one holds the drive through
// its writes, the other is refused without writing, and the floppy holds the
// first one's object alone and checks clean.
TEST_F(DriveLock, TwoWritersAtOnceOneIsRefused) {
    write_floppy(image, {}, {{.name = "OLD", .type = "SYS.", .sectors = 2, .start = 38}});
    const std::string ready = dir.path + "/ready", go = dir.path + "/go";
    ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    // Open for both directions: no open of the programs waits for the test.
    const int ready_fd = ::open(ready.c_str(), O_RDWR | O_CLOEXEC);
    const int go_fd = ::open(go.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(ready_fd, 0);
    ASSERT_GE(go_fd, 0);
    const std::map<std::string, std::string> contents = {{"ONE", std::string(700, '1')},
                                                         {"TWO", std::string(900, '2')}};
    RunOptions options{.env = {{"Y8_DRIVE_A", image}}, .cwd = dir.path};
    add_host_faults(options, ready, go, "");
    std::map<std::string, Running> programs;
    for (const auto& [name, content] : contents) {
        programs[name] = start("flopput", {file(name + ".txt", content), name}, options,
                               dir.path + "/" + name + ".out");
        ASSERT_GT(programs[name].pid, 0);
    }

    // Until one is inside its writes and the other has ended, or both are
    // inside their writes at once.
    std::string held;
    int writing = 0;
    for (;;) {
        const bool one_ended = programs["ONE"].ended || programs["TWO"].ended;
        if (writing >= 2 || (writing == 1 && one_ended) || (programs["ONE"].ended && programs["TWO"].ended)) break;
        pollfd fds[3] = {{ready_fd, POLLIN, 0}, {programs["ONE"].err, POLLIN, 0}, {programs["TWO"].err, POLLIN, 0}};
        // Not a timing: only what ends a test that would otherwise hang.
        const int n = ::poll(fds, 3, 120000);
        ASSERT_GT(n, 0) << "neither program went on";
        if (fds[0].revents & POLLIN) {
            char buffer[64];
            const ssize_t got = ::read(ready_fd, buffer, sizeof buffer);
            ASSERT_GT(got, 0);
            held.append(buffer, static_cast<std::size_t>(got));
            writing = static_cast<int>(std::count(held.begin(), held.end(), '\n'));
        }
        if (fds[1].revents != 0) take_errors(programs["ONE"]);
        if (fds[2].revents != 0) take_errors(programs["TWO"]);
    }
    EXPECT_EQ(writing, 1) << "both programs wrote the floppy at once";
    for (int i = 0; i < writing; ++i) ASSERT_EQ(::write(go_fd, "g", 1), 1);
    for (auto& [name, program] : programs) finish(program);
    ::close(ready_fd);
    ::close(go_fd);

    const std::string winner = programs["ONE"].status == 0 ? "ONE" : "TWO";
    const std::string loser = winner == "ONE" ? "TWO" : "ONE";
    EXPECT_EQ(held, std::to_string(programs[winner].pid) + "\n");
    EXPECT_EQ(programs[winner].status, 0) << programs[winner].err_text;
    EXPECT_TRUE(read_text(programs[winner].out_file).ends_with("Done...\n"));
    EXPECT_EQ(programs[loser].status, 1);
    EXPECT_EQ(programs[loser].err_text, in_use());
    EXPECT_EQ(read_text(programs[loser].out_file), "");

    const auto m = medium();
    EXPECT_TRUE(floppy_problems(m).empty()) << y8fs_problem_line(floppy_problems(m).front());
    EXPECT_EQ(counter(m, f::counter::CurObjects), 2u);
    const auto entry = slot_of(m, 1);
    EXPECT_EQ(std::string(entry.begin() + f::rec::name_offset, entry.begin() + f::rec::name_offset + 4), winner + '\0');
    const std::string& content = contents.at(winner);
    EXPECT_EQ(std::string(m.begin() + 40 * 512, m.begin() + 40 * 512 + static_cast<std::ptrdiff_t>(content.size())),
              content);
}

// A lock held by another program on the floppy, as the volume library
// takes it: readers share it, a writer has it alone. Whoever is refused
// says so at once and leaves the floppy as it was.
TEST_F(DriveLock, ReadersShareWritersDoNot) {
    write_floppy(image, {}, {{.name = "OLD", .type = "SYS.", .sectors = 2, .start = 38}});
    file("in.txt", "data");
    const auto before = medium();
    const std::string listing =
        "floplist V1.0\nFirstDataSector: 4\nFiles: 1/128\n"
        "001 SYS. [OLD]\n    Size: 2 Sector(s) = 1Kb  Ofs: 38\n";
    for (const int held : {LOCK_SH, LOCK_EX}) {
        SCOPED_TRACE(held == LOCK_SH ? "shared lock held" : "exclusive lock held");
        const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(fd, held), 0);
        const RunResult list = tool("floplist", {});
        if (held == LOCK_SH) {
            EXPECT_EQ(list.status, 0) << list.err;
            EXPECT_EQ(list.out, listing);
        } else {
            EXPECT_EQ(list.status, 1);
            EXPECT_EQ(list.out, "");
            EXPECT_EQ(list.err, in_use());
        }
        for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
                 {"flopput", {"in.txt", "NEW"}}, {"flopdrop", {"OLD"}}}) {
            const RunResult r = tool(program, args);
            EXPECT_EQ(r.status, 1) << program;
            EXPECT_EQ(r.out, "") << program;
            EXPECT_EQ(r.err, in_use()) << program;
        }
        EXPECT_EQ(medium(), before);
        ::close(fd);
    }
    EXPECT_EQ(tool("flopdrop", {"OLD"}).status, 0);
}

// A disk put in at the prompt is claimed before it is used: one that
// another program holds is refused, not written.
TEST_F(DriveLock, DiskInsertedLaterIsClaimedToo) {
    file("in.txt", "data");
    const std::string later = dir.path + "/later.img";
    write_floppy(later, {}, {});
    const auto before = read_file(later);
    TerminalRun t("flopput", {"in.txt", "NEW"}, {.env = {{"Y8_DRIVE_A", image}}, .cwd = dir.path});
    ASSERT_TRUE(t.wait_for("Press ESC to cancel.")) << t.shown();
    const int fd = ::open(later.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    ASSERT_EQ(::rename(later.c_str(), image.c_str()), 0);
    t.type("\r");
    EXPECT_EQ(t.wait_exit(), 1);
    EXPECT_NE(t.shown().find(in_use().substr(0, in_use().size() - 1)), std::string::npos) << t.shown();
    EXPECT_EQ(medium(), before);
    ::close(fd);
}

}  // namespace
